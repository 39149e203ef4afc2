/*
 * Tests place two main windows side by side. frameBeside computes the right window's frame from
 * the left frame, the wanted size, a minimum size and the screen area. showSideBySide shows the
 * left window first and places and shows the right one before it runs the start-up callback once.
 */
#include "app/WindowPlacement.h"

#include "EventLoop.h"

#include <QLabel>
#include <QMainWindow>
#include <QScreen>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The right frame starts at left.right() + 1 = 337 on the area's top. Its size is the wanted size
// cut to the area, though never below the minimum. The area ending at x 1279 leaves 943 px of
// width, while one ending at 799 leaves 463, so the minimum of 636 wins.
TEST(WindowPlacement, TheRightFrameTakesTheRoomTheAreaLeavesAndNoLess)
{
    struct Case {
        const char *name;
        QRect area;
        QSize minimum;
        QRect expected;
    };
    const QRect left(20, 30, 317, 515);
    const QSize wanted(1182, 845);
    const std::vector<Case> cases{
        {"room enough", QRect(20, 30, 1580, 960), QSize(636, 392), QRect(337, 30, 1182, 845)},
        {"cut to the area", QRect(20, 30, 1260, 680), QSize(636, 392), QRect(337, 30, 943, 680)},
        {"never below the minimum", QRect(20, 30, 780, 300), QSize(636, 392), QRect(337, 30, 636, 392)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frameBeside(left, wanted, c.minimum, c.area), c.expected);
    }
}

// The right window is sized far beyond any screen. It must still be cut to the available area, be
// visible when the callback runs, and be placed flush with the left window's frame.
TEST(WindowPlacement, TheLeftWindowGoesTopLeftAndTheRightBesideItBeforeTheStartUpGoesOn)
{
    QMainWindow left;
    left.setCentralWidget(new QLabel(QStringLiteral("sized by its layout")));
    QMainWindow right;
    right.resize(5000, 5000);
    int shown = 0;
    bool rightShownFirst = false;
    showSideBySide(&left, &right, [&] {
        ++shown;
        rightShownFirst = right.isVisible();
    });
    EXPECT_TRUE(left.isVisible());
    EXPECT_FALSE(right.isVisible()) << "placed only once the left window is framed";
    ASSERT_TRUE(testkit::runUntil([&] { return shown > 0; }));
    EXPECT_TRUE(rightShownFirst);

    const QRect area = left.screen()->availableGeometry();
    EXPECT_EQ(left.frameGeometry().topLeft(), area.topLeft());
    EXPECT_EQ(right.frameGeometry().topLeft(), QPoint(left.frameGeometry().right() + 1, area.top()));
    EXPECT_TRUE(area.contains(right.frameGeometry())) << "cut to the screen";
    // The extra wait shows the callback runs exactly once.
    testkit::runFor(50ms);
    EXPECT_EQ(shown, 1);
}

} // namespace
