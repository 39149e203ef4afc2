#pragma once

#include <QRect>
#include <QSize>

#include <functional>

class QWidget;

/// The frame of a window put to the right of `leftFrame` inside `area`: its top at the area's top, its
/// size `frameSize` cut to the room the area leaves, but never below `minimumFrameSize`.
[[nodiscard]] QRect frameBeside(const QRect &leftFrame, QSize frameSize, QSize minimumFrameSize, const QRect &area);

/// Shows `left` at the top left of its screen's available area and, once the window manager has put its
/// frame around it, `right` beside that frame; then calls `shown`. The program sets both positions, as
/// every window manager honours them.
void showSideBySide(QWidget *left, QWidget *right, std::function<void()> shown);
