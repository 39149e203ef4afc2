#include "app/WindowPlacement.h"

#include <QEvent>
#include <QMargins>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <utility>

namespace {

// A window manager that never maps the window must not hold the start-up for good; one that is only
// slow (a loaded machine at login) must still have framed the window before its neighbour is placed.
constexpr int exposureWaitMs = 10000;

// Sets where the window manager is to put the frame, before the window is first shown. The window takes
// its final size first: resized by its layout while it is shown, it would have its client area placed
// there instead, and its title bar would lie above the screen.
void moveFrame(QWidget &window, QPoint topLeft)
{
    if (!window.testAttribute(Qt::WA_Resized)) {
        window.adjustSize();
        window.resize(window.size());
    }
    window.move(topLeft);
}

QMargins frameMargins(const QWidget &window)
{
    const QRect frame = window.frameGeometry();
    const QRect client = window.geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

/// Calls its work once, at the window's first exposure or when the wait runs out, whichever comes first.
class ExposureWatch : public QObject {
public:
    ExposureWatch(QWindow *window, std::function<void()> work) : QObject(window), work_(std::move(work))
    {
        window->installEventFilter(this);
        QTimer::singleShot(window->isExposed() ? 0 : exposureWaitMs, this, [this] { finish(); });
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed())
            QTimer::singleShot(0, this, [this] { finish(); }); // after the window has handled it
        return false;
    }

private:
    void finish()
    {
        if (auto work = std::exchange(work_, nullptr))
            work();
        deleteLater();
    }

    std::function<void()> work_;
};

} // namespace

QRect frameBeside(const QRect &leftFrame, QSize frameSize, QSize minimumFrameSize, const QRect &area)
{
    const QPoint topLeft(leftFrame.right() + 1, area.top());
    const QSize room(area.right() + 1 - topLeft.x(), area.height());
    return {topLeft, frameSize.boundedTo(room).expandedTo(minimumFrameSize)};
}

void showSideBySide(QWidget *left, QWidget *right, std::function<void()> shown)
{
    const QRect area = left->screen()->availableGeometry();
    moveFrame(*left, area.topLeft());
    left->show();
    auto placeRight = [left = QPointer(left), right = QPointer(right), area, shown = std::move(shown)] {
        if (left && right) {
            // The right window is not framed before it shows; a normal window gets the left one's frame.
            const QMargins margins = frameMargins(*left);
            const QSize minimum = right->minimumSizeHint().expandedTo(right->minimumSize());
            const QRect frame =
                frameBeside(left->frameGeometry(), right->size().grownBy(margins), minimum.grownBy(margins), area);
            right->resize(frame.size().shrunkBy(margins));
            moveFrame(*right, frame.topLeft());
            right->show();
        }
        shown();
    };
    new ExposureWatch(left->windowHandle(), std::move(placeRight));
}
