/*
 * Tests the floating panel helpers. A panel that is made becomes a Qt::Tool child of its window,
 * and showing it applies the stored "hidePanels" flag. The watcher hides flagged, visible panels
 * while the application is inactive and shows them again when it returns.
 */
#include "app/FloatingPanels.h"

#include "EventLoop.h"
#include "Settings.h"
#include "support/Defaults.h"

#include <QMainWindow>
#include <gtest/gtest.h>

namespace {

class FloatingPanels : public ::testing::Test {
protected:
    // Both panels are made before the window is shown; each test then sets their flags or shows
    // them as it needs.
    FloatingPanels()
    {
        makeFloatingPanel(&hiding, &window);
        makeFloatingPanel(&staying, &window);
        window.show();
    }
    testkit::ScopedSettings settings;
    QMainWindow window;
    QWidget hiding;
    QWidget staying;
};

TEST_F(FloatingPanels, AreToolWindowsOfTheirWindowShownWithTheStoredFlag)
{
    EXPECT_EQ(hiding.windowType(), Qt::Tool);
    EXPECT_EQ(hiding.parentWidget(), &window);
    showFloatingPanel(&hiding);
    EXPECT_TRUE(hiding.isVisible());
    EXPECT_TRUE(hidesOnDeactivate(&hiding)) << "\"hidePanels\" is on by default";
    defaults().setBool(false, QStringLiteral("hidePanels"));
    // The flag is read when a panel is shown, so hiding keeps its earlier value until
    // applyHidePanels is called.
    showFloatingPanel(&staying);
    EXPECT_FALSE(hidesOnDeactivate(&staying));
    // Confirming the preferences applies the flag anew.
    applyHidePanels(&hiding);
    EXPECT_FALSE(hidesOnDeactivate(&hiding));
}

TEST_F(FloatingPanels, WatcherHidesFlaggedPanelsWhileInactive)
{
    QWidget closedByUser;
    // Flagged but never shown, so the watcher must leave it hidden when the application becomes
    // active again.
    makeFloatingPanel(&closedByUser, &window);
    setHidesOnDeactivate(&closedByUser, true);
    showFloatingPanel(&hiding);
    setHidesOnDeactivate(&staying, false);
    staying.show();

    FloatingPanelWatcher watcher;
    watcher.applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(hiding.isVisible());
    EXPECT_TRUE(staying.isVisible());
    EXPECT_TRUE(window.isVisible());

    watcher.applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(hiding.isVisible());
    EXPECT_TRUE(staying.isVisible());
    EXPECT_FALSE(closedByUser.isVisible()) << "a panel that was closed stays closed";
}

} // namespace
