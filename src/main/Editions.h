/*
 * Declares one edition factory per camera brand, each returning a filled-in Edition.
 */
#pragma once

#include "app/Edition.h"

[[nodiscard]] Edition canonEdition();
[[nodiscard]] Edition nikonEdition();
