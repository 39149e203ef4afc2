/*
 * Paints one picture, optionally magnified with an overlay drawn on top, and turns presses, drags,
 * moves and exits into delegate calls in lower-left-origin coordinates. The widget's fixed size
 * follows the picture, so the surrounding scroll area decides what is visible. A left press
 * records downPoint_. Later moves with the left button held report a growing rectangle. The
 * release reports either a click or the finished rectangle, then clears downPoint_.
 */
#include "app/QKClickableImageView.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

QKClickableImageView::QKClickableImageView(QWidget *parent) : QWidget(parent)
{
    // Tracking is on so moves without a button still reach mouseMoveEvent and the delegate's
    // moved().
    setMouseTracking(true);
    setFixedSize(0, 0);
}

void QKClickableImageView::setImage(const QImage &image)
{
    setImage(image, 1.0, {});
}

void QKClickableImageView::setImage(const QImage &image, double magnification, std::function<void(QPainter &)> overlay)
{
    image_ = image;
    // Magnifications below 1, such as 0.5, are raised to 1, so the picture is never shown smaller
    // than its own size.
    magnification_ = magnification >= 1.0 ? magnification : 1.0;
    overlay_ = std::move(overlay);
    if (magnification_ == 1.0) {
        setFixedSize(image.deviceIndependentSize().toSize());
    } else {
        const QSizeF size = image.deviceIndependentSize() * magnification_;
        // Example: a 3×2 picture at 2.5 gives 7.5×5, which rounds to 8×5; the max keeps each side
        // at least 1.
        setFixedSize(std::max(1, int(std::lround(size.width()))), std::max(1, int(std::lround(size.height()))));
    }
    update();
}

QPointF QKClickableImageView::viewPoint(QPointF widgetPosition) const
{
    // Flips y against the height: in a 100-high view, widget y 30 becomes 70.
    return {widgetPosition.x(), height() - widgetPosition.y()};
}

void QKClickableImageView::paintEvent(QPaintEvent *event)
{
    if (image_.isNull())
        return;
    QPainter painter(this);
    if (magnification_ == 1.0) {
        painter.drawImage(rect(), image_);
    } else {
        // A magnified camera frame is far larger than the screen: only the exposed part is filled.
        painter.setClipRect(event->rect());
        const QSizeF size = image_.deviceIndependentSize() * magnification_;
        painter.drawImage(QRectF(QPointF(0, 0), size), image_);
    }
    if (overlay_)
        overlay_(painter);
}

void QKClickableImageView::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (!delegate_)
        return;
    if (event->button() == Qt::LeftButton)
        downPoint_ = viewPoint(event->position());
    else if (event->button() == Qt::RightButton)
        delegate_->deselected();
}

void QKClickableImageView::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    if (!delegate_)
        return;
    const QPointF point = viewPoint(event->position());
    if (event->buttons() == Qt::NoButton) {
        delegate_->moved(point);
        return;
    }
    // Drags with only other buttons held, or a left drag whose press was not recorded here, report
    // nothing.
    if (!(event->buttons() & Qt::LeftButton) || !downPoint_)
        return;
    delegate_->dragged(rectangleTo(clamped(point)), false);
}

void QKClickableImageView::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    if (!delegate_ || event->button() != Qt::LeftButton || !downPoint_)
        return;
    const QPointF point = viewPoint(event->position());
    // Exact equality: any movement at all turns the release into a finished drag.
    if (point == *downPoint_)
        delegate_->selected(*downPoint_);
    else
        delegate_->dragged(rectangleTo(clamped(point)), true);
    downPoint_.reset();
}

void QKClickableImageView::leaveEvent(QEvent *)
{
    if (delegate_)
        delegate_->exited();
}

QPointF QKClickableImageView::clamped(QPointF point) const
{
    return {std::clamp(point.x(), 0.0, double(width())), std::clamp(point.y(), 0.0, double(height()))};
}

QRectF QKClickableImageView::rectangleTo(QPointF point) const
{
    const QPointF down = *downPoint_;
    return {std::min(point.x(), down.x()), std::min(point.y(), down.y()), std::fabs(point.x() - down.x()),
            std::fabs(point.y() - down.y())};
}
