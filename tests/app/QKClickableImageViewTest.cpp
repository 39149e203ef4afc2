/*
 * Tests the clickable image view and its centering clip view. Presses, drags and releases become
 * selected, dragged and deselected reports in coordinates with the origin at the bottom left, and
 * drags are clamped to the picture. The clip view centres a small picture and scrolls a large one.
 */
#include "app/QKCenteringClipView.h"
#include "app/QKClickableImageView.h"

#include "EventLoop.h"
#include "QtPrinters.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScrollBar>
#include <gtest/gtest.h>

namespace {

// Writes each report as text so a test can compare the whole sequence at once.
class RecordingDelegate : public QKClickableImageViewDelegate {
public:
    void selected(QPointF point) override { calls << QStringLiteral("selected %1,%2").arg(point.x()).arg(point.y()); }
    void dragged(QRectF r, bool finished) override
    {
        calls << QStringLiteral("dragged %1,%2 %3x%4 %5")
                     .arg(r.x())
                     .arg(r.y())
                     .arg(r.width())
                     .arg(r.height())
                     .arg(finished ? QStringLiteral("finished") : QStringLiteral("dragging"));
    }
    void deselected() override { calls << QStringLiteral("deselected"); }
    void moved(QPointF point) override { calls << QStringLiteral("moved %1,%2").arg(point.x()).arg(point.y()); }
    void exited() override { calls << QStringLiteral("exited"); }
    QStringList calls;
};

// A 200 x 100 view; positions below are Qt's (origin top left), the delegate hears (x, 100 - y).
class ImageView : public ::testing::Test {
protected:
    // The view is expected to size itself to this 200 by 100 picture.
    ImageView()
    {
        QImage picture(200, 100, QImage::Format_RGB32);
        picture.fill(Qt::darkGray);
        view.setImage(picture);
        view.setDelegate(&delegate);
    }
    // Sends a synthetic mouse event straight to the view, with the global position worked out from
    // the local one.
    void send(QEvent::Type type, QPointF position, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, position, view.mapToGlobal(position), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
    }
    void press(QPointF p, Qt::MouseButton button = Qt::LeftButton) { send(QEvent::MouseButtonPress, p, button, button); }
    // A move with the left button held is a drag; the same move with no button held is a hover.
    void drag(QPointF p) { send(QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton); }
    void release(QPointF p) { send(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton); }
    void hover(QPointF p) { send(QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton); }

    QKClickableImageView view;
    RecordingDelegate delegate;
};

TEST_F(ImageView, TakesThePicturesSizeAndTracksThePointer)
{
    EXPECT_EQ(view.size(), QSize(200, 100));
    EXPECT_TRUE(view.hasMouseTracking());
    // viewPoint flips y: the top left corner is (0, 100) and the bottom right is (200, 0).
    EXPECT_EQ(view.viewPoint(QPointF(0, 0)), QPointF(0, 100));
    EXPECT_EQ(view.viewPoint(QPointF(200, 100)), QPointF(200, 0));
}

TEST_F(ImageView, ClickWithoutMovingSelectsThePressPoint)
{
    press({50, 30});
    release({50, 30});
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("selected 50,70")});
}

TEST_F(ImageView, DragBackToTheStartEndsAsASelection)
{
    press({50, 30});
    // The press at (50,30) is (50,70) in view terms, and the move to (60,20) is (60,80), so the
    // view reports a 10 by 10 rectangle from the press point.
    drag({60, 20});
    drag({50, 30});
    // Released where it began, the gesture ends as a selection instead of a finished drag.
    release({50, 30});
    EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("dragged 50,70 10x10 dragging"),
                                           QStringLiteral("dragged 50,70 0x0 dragging"), QStringLiteral("selected 50,70")}));
}

TEST_F(ImageView, DragsLeftwardAndDownwardGiveAPositiveRectangleFromTheCurrentPoint)
{
    press({50, 30});
    // The rectangle starts at the smaller corner: (20,50) against (50,70) gives origin 20,50 and
    // size 30x20, and the release at (10,40) gives 10,40 and 40x30.
    drag({20, 50});
    release({10, 60});
    EXPECT_EQ(delegate.calls,
              (QStringList{QStringLiteral("dragged 20,50 30x20 dragging"), QStringLiteral("dragged 10,40 40x30 finished")}));
}

struct EdgeCase {
    QPointF end;      // Qt position of the moving end, outside the view
    const char *drag; // what the delegate hears
};

class ImageViewEdges : public ImageView, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(ImageViewEdges, TheMovingEndIsClampedThePressPointStays)
{
    press({50, 30});
    drag(GetParam().end);
    release(GetParam().end);
    EXPECT_EQ(delegate.calls, (QStringList{QString::fromUtf8(GetParam().drag) + QStringLiteral(" dragging"),
                                           QString::fromUtf8(GetParam().drag) + QStringLiteral(" finished")}));
}

// Worked clamps: x 250 becomes 200, giving width 150; Qt y -40 is view y 140, cut to 100, giving
// height 30; x -30 becomes 0; Qt y 180 is view y -80, cut to 0, giving height 70.
INSTANTIATE_TEST_SUITE_P(EachEdge, ImageViewEdges,
                         ::testing::Values(EdgeCase{{250, 30}, "dragged 50,70 150x0"}, // beyond the right
                                           EdgeCase{{50, -40}, "dragged 50,70 0x30"},  // beyond the top
                                           EdgeCase{{-30, 30}, "dragged 0,70 50x0"},   // left of 0
                                           EdgeCase{{50, 180}, "dragged 50,0 0x70"},   // below 0
                                           EdgeCase{{-5, 130}, "dragged 0,0 50x70"})); // both

TEST_F(ImageView, RightClickDeselectsMoveReportsUnclampedLeaveReportsExit)
{
    press({10, 10}, Qt::RightButton);
    hover({30, 40});
    // Hovering reports the flipped point without clamping: (-3,105) becomes (-3,-5).
    hover({-3, 105});
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&view, &leave);
    EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("deselected"), QStringLiteral("moved 30,60"),
                                           QStringLiteral("moved -3,-5"), QStringLiteral("exited")}));
}

TEST_F(ImageView, WithoutADelegateOrAPressNothingIsReported)
{
    view.setDelegate(nullptr);
    press({50, 30});
    drag({60, 40});
    hover({60, 40});
    press({60, 40}, Qt::RightButton);
    // The press above was not kept: a release after the delegate comes back has no start.
    view.setDelegate(&delegate);
    release({70, 40});
    drag({80, 40});
    EXPECT_TRUE(delegate.calls.isEmpty()) << delegate.calls.join(u';').toStdString();
}

TEST_F(ImageView, ANewPressStartsAfterARelease)
{
    press({50, 30});
    release({60, 30});
    delegate.calls.clear();
    // A second release has no press to end, so nothing is reported.
    release({70, 30});
    EXPECT_TRUE(delegate.calls.isEmpty());
}

TEST(CenteringClipView, ASmallPictureSitsInTheMiddleALargeOneScrolls)
{
    QKCenteringClipView clip;
    clip.resize(400, 300);
    auto *view = new QKClickableImageView;
    QImage small(100, 50, QImage::Format_RGB32);
    small.fill(Qt::gray);
    view->setImage(small);
    clip.setWidget(view);
    clip.show();
    // Waits for the clip view to be shown, so that its layout has placed the picture.
    ASSERT_TRUE(testkit::runUntil([&] { return clip.isVisible(); }));
    const QRect viewport = clip.viewport()->rect();
    EXPECT_EQ(view->geometry().center(), viewport.center());
    EXPECT_EQ(clip.horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(clip.viewport()->cursor().shape(), Qt::CrossCursor);
    EXPECT_EQ(view->cursor().shape(), Qt::CrossCursor);

    QImage large(1000, 800, QImage::Format_RGB32);
    large.fill(Qt::gray);
    view->setImage(large);
    // A zero-length run of the event loop lets the clip view lay out the larger picture.
    testkit::runFor(std::chrono::milliseconds(0));
    EXPECT_EQ(view->pos(), QPoint(0, 0));
    // The scroll range is the picture's size less the viewport's, and scrolling moves the picture
    // the opposite way.
    EXPECT_EQ(clip.horizontalScrollBar()->maximum(), 1000 - clip.viewport()->width());
    EXPECT_EQ(clip.verticalScrollBar()->maximum(), 800 - clip.viewport()->height());
    clip.horizontalScrollBar()->setValue(100);
    EXPECT_EQ(view->pos().x(), -100);
}

} // namespace
