/*
 * Drives a segmented control with simulated mouse clicks on its buttons, and uses a signal spy on
 * clicked to check which segment indexes it reports and what selection it keeps in each tracking
 * mode. The default mode is left unset in the first two tests; it reports clicks without leaving
 * any button checked. SelectOne keeps exactly one segment selected, and SelectAny toggles each
 * segment independently.
 */
#include "app/QKSegmentedControl.h"

#include "QtPrinters.h"

#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// Turns each recorded emission into its first argument, the segment index, so a run of clicks
// compares as a list such as {2, 0}.
QList<int> clickedSegments(const QSignalSpy &spy)
{
    QList<int> segments;
    for (const QList<QVariant> &arguments : spy)
        segments << arguments.at(0).toInt();
    return segments;
}

TEST(SegmentedControl, MomentaryReportsEachClickAndKeepsNoSelection)
{
    QKSegmentedControl control;
    control.setLabels({QStringLiteral("<"), QStringLiteral("Show"), QStringLiteral(">")});
    QSignalSpy spy(&control, &QKSegmentedControl::clicked);
    QTest::mouseClick(control.button(2), Qt::LeftButton);
    // In the default mode selectedSegment still follows the last clicked segment, even though no
    // button stays checked.
    EXPECT_EQ(control.selectedSegment(), 2);
    QTest::mouseClick(control.button(0), Qt::LeftButton);
    EXPECT_EQ(clickedSegments(spy), (QList<int>{2, 0}));
    EXPECT_EQ(control.selectedSegment(), 0);
    EXPECT_FALSE(control.button(0)->isChecked());
}

TEST(SegmentedControl, ADisabledSegmentOrControlReportsNothing)
{
    QKSegmentedControl control;
    control.setLabels({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    QSignalSpy spy(&control, &QKSegmentedControl::clicked);
    control.setSegmentEnabled(0, false);
    EXPECT_FALSE(control.isSegmentEnabled(0));
    EXPECT_TRUE(control.isSegmentEnabled(1));
    QTest::mouseClick(control.button(0), Qt::LeftButton);
    control.setEnabled(false);
    QTest::mouseClick(control.button(1), Qt::LeftButton);
    // Neither the segment disabled on its own nor the whole disabled control emits clicked, so the
    // spy stays empty.
    EXPECT_TRUE(spy.isEmpty());
    // The segment keeps its own state under the control's.
    control.setEnabled(true);
    EXPECT_FALSE(control.isSegmentEnabled(0));
    EXPECT_TRUE(control.isSegmentEnabled(1));
}

TEST(SegmentedControl, SelectOneKeepsOneSegmentSelected)
{
    QKSegmentedControl control;
    control.setTrackingMode(QKSegmentedControl::SelectOne);
    control.setLabels({QStringLiteral("in"), QStringLiteral("1:1"), QStringLiteral("fit"), QStringLiteral("out")});
    QSignalSpy spy(&control, &QKSegmentedControl::clicked);
    control.setSelected(2, true);
    EXPECT_TRUE(spy.isEmpty()) << "code that selects is no click";
    QTest::mouseClick(control.button(1), Qt::LeftButton);
    // Clicking the segment that is already selected still emits clicked, and it leaves that
    // segment selected rather than clearing it.
    QTest::mouseClick(control.button(1), Qt::LeftButton);
    EXPECT_EQ(clickedSegments(spy), (QList<int>{1, 1}));
    EXPECT_EQ(control.selectedSegment(), 1);
    EXPECT_TRUE(control.isSelectedForSegment(1));
    EXPECT_FALSE(control.isSelectedForSegment(2));
}

TEST(SegmentedControl, SelectAnyTogglesEachSegmentAlone)
{
    QKSegmentedControl control;
    control.setLabels({QStringLiteral("auto")});
    control.setTrackingMode(QKSegmentedControl::SelectAny);
    QSignalSpy spy(&control, &QKSegmentedControl::clicked);
    QTest::mouseClick(control.button(0), Qt::LeftButton);
    EXPECT_TRUE(control.isSelectedForSegment(0));
    EXPECT_EQ(control.selectedSegment(), 0);
    QTest::mouseClick(control.button(0), Qt::LeftButton);
    EXPECT_FALSE(control.isSelectedForSegment(0));
    // With no segment selected, selectedSegment answers -1.
    EXPECT_EQ(control.selectedSegment(), -1);
    EXPECT_EQ(spy.size(), 2);
}

} // namespace
