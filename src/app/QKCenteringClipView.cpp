/*
 * Configures the scroll area: centered, unresized content under a crosshair pointer.
 */
#include "app/QKCenteringClipView.h"

QKCenteringClipView::QKCenteringClipView(QWidget *parent) : QScrollArea(parent)
{
    setAlignment(Qt::AlignCenter);
    setWidgetResizable(false);
    viewport()->setCursor(Qt::CrossCursor);
}
