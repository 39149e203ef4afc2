/*
 * Runs the focuser panel against a real indiserver that hosts the INDI focuser simulator.
 * FocuserSession builds the stack in order: a private server, a connector aimed at its port, the
 * INDI window, and a focuser controller whose INDI driver factory makes drivers on this session's
 * INDI controller. Adding "localhost" by hand in the INDI window then makes the simulator appear
 * in the focuser popup. Each test waits for the entry with listed(), connects with choose(), and
 * then drives buttons and the slider. It checks the position label, the simulator's own
 * properties, the publisher's recorded calls and the saved defaults.
 */
#include "indi/devices/INDIFocuser.h"
#include "indi/devices/INDIFocuserDriver.h"
#include "panels/QKFocuserController.h"

#include "../indi/INDIControllerTestSupport.h"
#include "../panels/RecordingFocuserServer.h"
#include "DriverKit.h"
#include "EventLoop.h"
#include "LogRecorder.h"
#include "PrivateINDIServer.h"
#include "Settings.h"
#include "app/QKStatusController.h"
#include "indi/INDIController.h"
#include "indi/INDIWindow.h"
#include "panels/FocuserWindow.h"
#include "support/Defaults.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The device name the simulator reports, used to build property keys such as FOCUS_SPEED and
// FOCUS_TIMER.
const QString simulator = QStringLiteral("Focuser Simulator");
// How the popup lists the simulator when its server runs on this machine; listed(), choose() and
// the speed default key all match on this text.
const QString alias = QStringLiteral("Focuser Simulator [local]");

// indiserver with the focuser simulator, and the focuser window with only the INDI driver, whose INDI
// window controller has the server added by hand as "localhost".
struct FocuserSession {
    // Built in the initializer list from connector->step(), which works because connector is
    // declared before indi and is therefore already constructed.
    FocuserSession() : indi(false, INDIController::Options{10s, connector->step()})
    {
        (void)defaults().initialize();   // the names of this machine, which make the alias " [local]"
        // Points the connector at the private server's port, so the controller reaches this
        // indiserver.
        connector->keepTo(server.port());
        indi.setWindow(&indiWindow);
        FocuserDriverFactories factories;
        // The only factory this session fills in, so the focusers the controller creates here are
        // INDI ones bound to this session's INDI controller.
        factories.indi = [this](QKDriverDelegate &delegate) { return INDIFocuserDriver::create(delegate, &indi); };
        controller = std::make_unique<QKFocuserController>(&window, &status, &publisher, std::move(factories));
        controller->initialize();
        indiWindow.hostText()->setText(QStringLiteral("localhost"));
        indiWindow.portText()->setText(QString::number(server.port()));
        // Adding the server starts the connection; the simulator shows up in the popup only some
        // time later, which listed() waits for.
        indiWindow.addButton()->click();
    }

    [[nodiscard]] bool listed() const
    {
        // The test is > 0, not >= 0, so the alias must appear after the popup's first entry.
        const bool found = testkit::runUntil([&] { return controller->focuserPopup()->findText(alias) > 0; }, 20s);
        // On timeout every listed entry is reported, to show which names the popup holds instead.
        for (int item = 0; !found && item < controller->focuserPopup()->count(); ++item)
            ADD_FAILURE() << "listed: " << controller->focuserPopup()->itemText(item).toStdString();
        return found;
    }
    [[nodiscard]] bool choose()
    {
        // Selecting the entry and calling focuserSelected() stands in for the user's choice; the
        // connection completes later, so it is polled for up to 20 s.
        controller->focuserPopup()->setCurrentIndex(controller->focuserPopup()->findText(alias));
        controller->focuserSelected();
        return testkit::runUntil([&] { return controller->focuserConnected(); }, 20s);
    }
    void click(QPushButton *button)
    {
        // A press and a release as separate events, the same pair the timed test splits apart to
        // hold the button.
        QTest::mousePress(button, Qt::LeftButton);
        QTest::mouseRelease(button, Qt::LeftButton);
    }

    testkit::ScopedSettings settings;
    // The server runs only the focuser simulator driver.
    PrivateINDIServer server{{QStringLiteral("indi_simulator_focus")}};
    std::shared_ptr<controllertest::Connector> connector = std::make_shared<controllertest::Connector>();
    FocuserWindow window;
    QKStatusController status{window.statusText()};
    testkit::RecordingFocuserServer publisher;
    std::unique_ptr<QKFocuserController> controller;
    // Last: its parser threads end before the window they report to.
    INDIWindow indiWindow;
    // Constructed after connector, whose step its options take.
    INDIController indi;
};

// Follows one device through its whole life: listing, connecting, moving in and out, changing
// speed, and disappearing when the server stops.
TEST(INDIFocuserPeerTest, TheSimulatorIsListedConnectedMovedAndDropped)
{
    testkit::LogRecorder log;
    FocuserSession s;
    ASSERT_TRUE(s.server.isRunning());
    ASSERT_TRUE(s.listed());
    ASSERT_TRUE(s.choose());
    // The log must show that the simulator found no saved configuration while connecting.
    EXPECT_FALSE(log.linesContaining(QStringLiteral("No previous configuration found")).isEmpty());
    // The simulator starts as a stepper focuser, so the step field is usable.
    EXPECT_EQ(s.controller->device()->type(), QKFocuserType::Stepper);
    EXPECT_TRUE(s.controller->stepField()->isEnabled());

    // Moving in by 120 steps gives 49880, so the simulator starts at 50000.
    s.controller->stepField()->setText(QStringLiteral("120"));
    s.click(s.controller->inButton());
    EXPECT_TRUE(testkit::runUntil(
        [&] { return s.controller->focuserPosition()->text() == QStringLiteral("Focuser position 49880"); }, 20s))
        << s.controller->focuserPosition()->text().toStdString();
    // Set before the out move: with a backlash of 5, moving out by 120 from 49880 ends at 50005,
    // five steps past the plain 50000.
    defaults().setInteger(5, QStringLiteral("backlash"));
    s.click(s.controller->outButton());
    EXPECT_TRUE(testkit::runUntil(
        [&] { return s.controller->focuserPosition()->text() == QStringLiteral("Focuser position 50005"); }, 20s))
        << s.controller->focuserPosition()->text().toStdString();
    // The last position the publisher received must match what the panel shows.
    EXPECT_EQ(s.publisher.calls.filter(QStringLiteral("position")).last(), QStringLiteral("position 50005"));

    // The slider value 500 is saved as 0.5 under the alias's speed key, and the simulator then
    // reports a FOCUS_SPEED value of 3.
    s.controller->speedSlider()->setValue(500);
    s.controller->speedChanged();
    EXPECT_TRUE(testkit::runUntil(
        [&] { return s.server.getprop(simulator + QStringLiteral(".FOCUS_SPEED.FOCUS_SPEED_VALUE")) == QStringLiteral("3"); }, 20s));
    EXPECT_DOUBLE_EQ(defaults().doubleForKey(alias + QStringLiteral(".speed")), 0.5);

    // Stopping the server must remove the entry and drop the device; the 100 ms run after the
    // entry vanishes lets the controller finish releasing it.
    s.server.stop();
    EXPECT_TRUE(testkit::runUntil([&] { return s.controller->focuserPopup()->findText(alias) < 0; }, 20s));
    testkit::runFor(100ms);
    EXPECT_FALSE(s.controller->device());
    EXPECT_FALSE(s.controller->focuserConnected());
    EXPECT_TRUE(s.controller->devices().isEmpty());
}

/// Lines indi_getprop prints while it watches one item.
class Watch {
public:
    // indi_getprop in monitor mode (-m) with a 120 s limit prints a line each time the watched
    // value is reported.
    Watch(int port, const QString &key)
    {
        // Line-buffered, or the lines arrive only when it ends.
        process_.start(QStringLiteral("stdbuf"),
                       {QStringLiteral("-oL"), QStringLiteral("indi_getprop"), QStringLiteral("-p"), QString::number(port), QStringLiteral("-m"), QStringLiteral("-t"), QStringLiteral("120"), key});
        process_.waitForStarted();
    }
    ~Watch()
    {
        // Killed because the monitor would otherwise run until its 120 s limit.
        process_.kill();
        process_.waitForFinished();
    }
    int lines()
    {
        // Output is accumulated, so the count covers every line since the start, not only the
        // lines read now.
        text_ += QString::fromUtf8(process_.readAllStandardOutput());
        return text_.count(QLatin1Char('\n'));
    }

private:
    QProcess process_;
    QString text_;
};

TEST(INDIFocuserPeerTest, AHeldButtonOfATimedFocuserAsksForOneLegPerTimerLength)
{
    FocuserSession s;
    ASSERT_TRUE(s.server.isRunning());
    ASSERT_TRUE(s.listed());
    QProcess setprop;
    // Switches the simulator to its timer mode before connecting, so the controller sees a timed
    // focuser.
    setprop.start(QStringLiteral("indi_setprop"), {QStringLiteral("-p"), QString::number(s.server.port()),
                                                  simulator + QStringLiteral(".Mode.Timer=On")});
    ASSERT_TRUE(setprop.waitForFinished(15000));
    ASSERT_EQ(setprop.exitCode(), 0);
    ASSERT_TRUE(s.choose());
    auto *focuser = dynamic_cast<INDIFocuser *>(s.controller->device().get());
    ASSERT_TRUE(focuser);
    EXPECT_EQ(focuser->type(), QKFocuserType::Timed);
    // A timed focuser has no step count, so the step field shows N/A.
    EXPECT_EQ(s.controller->stepField()->text(), QStringLiteral("N/A"));

    // The simulator runs each leg for real and reports the timer when the leg has ended. Held for 12 s,
    // legs of 5 s start at 0, 5 and 10 s; a leg asked for after the release would end 8 s after it at most.
    Watch watch(s.server.port(), simulator + QStringLiteral(".FOCUS_TIMER.FOCUS_TIMER_VALUE"));
    ASSERT_TRUE(testkit::runUntil([&] { return watch.lines() >= 1; }, 20s));   // the value as it stands
    // Lets any further reports of the initial value arrive before the baseline count is taken.
    testkit::runFor(300ms);
    const int before = watch.lines();
    QTest::mousePress(s.controller->inButton(), Qt::LeftButton);
    testkit::runFor(12s);
    // The legs ending at 5 and 10 s give at least two reports while the button is held.
    EXPECT_GE(watch.lines() - before, 2);
    QTest::mouseRelease(s.controller->inButton(), Qt::LeftButton);
    testkit::runFor(9s);
    // After the release only the leg begun at 10 s may still end, at 15 s, which makes three; a
    // leg asked for after the release would add a fourth within the 9 s.
    EXPECT_LE(watch.lines() - before, 3);
    // The publisher must record two "move 1 0" calls while the button is held, then "move 0 0"
    // after the release, in that order.
    EXPECT_EQ(s.publisher.calls.filter(QStringLiteral("move")), (QStringList{"move 1 0", "move 1 0", "move 0 0"}));
}

} // namespace
