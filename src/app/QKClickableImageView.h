#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QWidget>

class QPainter;

#include <functional>
#include <optional>

/// What the image view reports. Points and rectangles are in view coordinates: origin at the lower
/// left corner, y upward, in the view's units (one per pixel of the image it shows).
class QKClickableImageViewDelegate {
public:
    virtual ~QKClickableImageViewDelegate() = default;
    /// The left button went up exactly where it went down.
    virtual void selected(QPointF point) = 0;
    /// A rectangle dragged out with the left button: while dragging (finished false) and once at the
    /// release (finished true). Only the moving corner is kept inside the view.
    virtual void dragged(QRectF rectangle, bool finished) = 0;
    /// The right button went down.
    virtual void deselected() = 0;
    /// The pointer moved over the view without a button held; the point is not clamped.
    virtual void moved(QPointF point) = 0;
    /// The pointer left the view.
    virtual void exited() = 0;
};

/// Shows one picture at its own size and turns the mouse into the delegate's notifications.
class QKClickableImageView : public QWidget {
    Q_OBJECT
public:
    explicit QKClickableImageView(QWidget *parent = nullptr);

    [[nodiscard]] QKClickableImageViewDelegate *delegate() const { return delegate_; }
    /// Non-owning; without one, nothing is reported.
    void setDelegate(QKClickableImageViewDelegate *delegate) { delegate_ = delegate; }
    [[nodiscard]] QImage image() const { return image_; }
    /// View units per pixel of the picture: 1 unless the picture is shown magnified.
    [[nodiscard]] double magnification() const { return magnification_; }
    /// Shows the picture; the view takes the picture's size.
    void setImage(const QImage &image);
    /// Shows the picture magnified (1 or more) with its pixels kept sharp, painting only the part
    /// that is exposed, then lets `overlay` draw over it in the view's own pixels (origin top left).
    /// The view's size is the picture's size times the magnification, rounded.
    void setImage(const QImage &image, double magnification, std::function<void(QPainter &)> overlay);

    /// A position in Qt's widget coordinates (origin top left) as a view point (origin lower left).
    [[nodiscard]] QPointF viewPoint(QPointF widgetPosition) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    [[nodiscard]] QPointF clamped(QPointF point) const;
    [[nodiscard]] QRectF rectangleTo(QPointF point) const;

    QKClickableImageViewDelegate *delegate_ = nullptr;
    QImage image_;
    double magnification_ = 1.0;
    std::function<void(QPainter &)> overlay_;
    std::optional<QPointF> downPoint_; // where the left button went down; none when no press is under way
};
