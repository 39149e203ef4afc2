#pragma once

#include <QScrollArea>

/// The scroll area of the image window: a picture smaller than the visible area sits in its middle,
/// a larger one scrolls; the pointer is a crosshair over it.
class QKCenteringClipView : public QScrollArea {
    Q_OBJECT
public:
    explicit QKCenteringClipView(QWidget *parent = nullptr);
};
