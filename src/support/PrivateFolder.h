#pragma once

#include <QString>

/// The process's own temporary folder (mode 0700, removed at exit), made on first use; every temporary
/// file of the program lives in it. Empty when it could not be made (logged).
[[nodiscard]] QString privateFolder();
