#pragma once

#include <QString>

/// Asks the desktop's file manager to show the file selected in its folder
/// (org.freedesktop.FileManager1.ShowItems on the session bus); when no file manager answers, opens
/// the folder through the desktop's URL handler instead. Never runs a program itself. Main thread;
/// returns at once, the answer is awaited in the event loop.
void showInFileBrowser(const QString &path);
