#pragma once

#include <QString>

/// The folder batches go to without asking ("defaultFolder", default the home folder), with a
/// leading "~" expanded: the setting keeps the text as the user typed it.
[[nodiscard]] QString defaultFolderPath();
