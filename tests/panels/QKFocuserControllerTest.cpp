/*
 * Tests the focuser window's controller against fake focusers and drivers: how announced focusers
 * are listed, chosen and connected, how the in and out buttons turn presses into continuous or
 * stepped moves with backlash on reversal, and how position, step and speed are shown, stored and
 * published to a recording server. Removal and disconnection must leave the window without a
 * focuser. The fixture builds a window, a status controller, a recording server and the controller
 * with three fake driver factories. Its helpers announce a focuser, pick it in the popup and
 * report it connected, running the event loop after each notification before anything is checked.
 */
#include "panels/QKFocuserController.h"

#include "DriverKit.h"
#include "EventLoop.h"
#include "LogRecorder.h"
#include "RecordingFocuserServer.h"
#include "Settings.h"
#include "app/QKStatusController.h"
#include "panels/FocuserWindow.h"
#include "support/Defaults.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testkit::RecordingFocuserServer;

namespace {

/// A focuser that records what the window asks of it; the test sends its notifications.
class FakeFocuser : public QKFocuser {
public:
    FakeFocuser(QString name, QKFocuserType type) : name_(std::move(name)), type_(type) {}
    QString name() const override { return name_; }
    QKFocuserType type() const override { return type_; }
    double speed() const override { return speed_; }
    // QString::arg prints the double in short form, so a speed of 0.3 is recorded as "speed 0.3",
    // which the speed tests compare against.
    void setSpeed(double speed) override
    {
        speed_ = speed;
        calls << QStringLiteral("speed %1").arg(speed);
    }
    int64_t position() const override { return position_; }
    // Records the call, then runs the base class's connect so the delegate is attached as usual.
    bool connectWithDelegate(QKFocuserDelegate &delegate) override
    {
        calls << QStringLiteral("connect");
        return QKFocuser::connectWithDelegate(delegate);
    }
    void disconnect() override
    {
        calls << QStringLiteral("disconnect");
        QKFocuser::disconnect();
    }
    // The moves only record; position_ changes only when a test sets it.
    void moveIn() override { calls << QStringLiteral("moveIn"); }
    void moveOut() override { calls << QStringLiteral("moveOut"); }
    void stop() override { calls << QStringLiteral("stop"); }
    void moveIn(int64_t amount) override { calls << QStringLiteral("moveIn %1").arg(amount); }
    void moveOut(int64_t amount) override { calls << QStringLiteral("moveOut %1").arg(amount); }

    /// The moves and stops only.
    QStringList moves() const { return calls.filter(QRegularExpression(QStringLiteral("^(move|stop)"))); }

    // Every request in order; helpers clear it so a test sees only its own steps.
    QStringList calls;
    // What position() reports; tests set it to what the focuser should read after a stop.
    int64_t position_ = 0;

private:
    QString name_;
    QKFocuserType type_;
    double speed_ = 0;
};

class FakeDriver : public QKFocuserDriver {
public:
    // The delegate goes to the base class, so a test can check that each made driver's delegate is
    // the controller.
    FakeDriver(QKDriverDelegate &delegate, QString name) : QKFocuserDriver(delegate), name_(std::move(name)) {}
    QString name() const override { return name_; }

private:
    QString name_;
};

FocuserDriverFactory fakeFactory(const QString &name)
{
    // Captures the name by value, so each factory keeps its own name after the caller's string is
    // gone.
    return [name](QKDriverDelegate &delegate) { return std::make_shared<FakeDriver>(delegate, name); };
}

class QKFocuserControllerTest : public ::testing::Test {
protected:
    // Members are built in declaration order: the status needs the window's status text, and the
    // controller needs pointers to window, status and server, so the declarations must stay in
    // this order.
    QKFocuserControllerTest()
        : status(window.statusText()),
          controller(&window, &status, &server,
                     {fakeFactory(QStringLiteral("simulator")), fakeFactory(QStringLiteral("shoestring")),
                      fakeFactory(QStringLiteral("indi"))})
    {
    }

    std::shared_ptr<FakeFocuser> announce(const QString &name, QKFocuserType type)
    {
        auto focuser = std::make_shared<FakeFocuser>(name, type);
        // The test then waits on the controller's list, because the added focuser shows up there
        // only after the event loop has run.
        controller.driverNotificationDeviceAdded(nullptr, focuser);
        EXPECT_TRUE(testkit::runUntil([&] { return controller.devices().contains(focuser); }));
        return focuser;
    }
    void select(int index)
    {
        controller.focuserPopup()->setCurrentIndex(index);
        // focuserSelected is called explicitly after changing the index, so selection does not
        // depend on a signal connection.
        controller.focuserSelected();
    }
    void reportConnected(const std::shared_ptr<FakeFocuser> &focuser, bool connected)
    {
        controller.focuserNotificationConnected(focuser.get(), connected);
        testkit::runFor(20ms);
    }
    /// A focuser of the type, chosen and connected.
    std::shared_ptr<FakeFocuser> connected(QKFocuserType type)
    {
        auto focuser = announce(QStringLiteral("Focuser"), type);
        // Popup item 0 is the no-focuser entry, so the focuser at list index i is item i + 1.
        select(controller.devices().indexOf(focuser) + 1);
        reportConnected(focuser, true);
        EXPECT_TRUE(controller.focuserConnected());
        // Cleared so the test sees only what happens after the connection.
        server.calls.clear();
        focuser->calls.clear();
        return focuser;
    }

    // Declared first, so the test's own settings store is in place before the window and
    // controller are built.
    testkit::ScopedSettings settings;
    FocuserWindow window;
    QKStatusController status;
    RecordingFocuserServer server;
    QKFocuserController controller;
};

TEST_F(QKFocuserControllerTest, InitializeCreatesTheDriversTheSettingsAskFor)
{
    struct Case {
        bool simulator, shoestring;
        QStringList drivers;
    };
    for (const Case &c : {Case{true, true, {"simulator", "shoestring", "indi"}}, Case{false, true, {"shoestring", "indi"}},
                          Case{true, false, {"simulator", "indi"}}, Case{false, false, {"indi"}}}) {
        // Each case gets its own settings store and window, so one case's flags do not carry into
        // the next.
        testkit::ScopedSettings own;
        defaults().setBool(c.simulator, QStringLiteral("useSimulator"));
        defaults().setBool(c.shoestring, QStringLiteral("useShoestring"));
        FocuserWindow window;
        QKFocuserController made(&window, &status, &server,
                                 {fakeFactory(QStringLiteral("simulator")), fakeFactory(QStringLiteral("shoestring")),
                                  fakeFactory(QStringLiteral("indi"))});
        made.initialize();
        QStringList names;
        for (const auto &driver : made.drivers()) {
            names << driver->name();
            EXPECT_EQ(&driver->delegate(), &made);
        }
        // The indi driver is made in every case; the flags only switch the simulator and
        // shoestring drivers, in factory order.
        EXPECT_EQ(names, c.drivers);
    }
    controller.initialize();
    // With nothing stored, both flags count as on; the slider runs 0 to 1000, so slider value 300
    // stands for speed 0.3.
    EXPECT_EQ(controller.drivers().size(), 3u);   // both on by default
    EXPECT_EQ(controller.speedSlider()->minimum(), 0);
    EXPECT_EQ(controller.speedSlider()->maximum(), 1000);
}

TEST_F(QKFocuserControllerTest, AFocuserAnnouncedTwiceIsListedOnce)
{
    auto focuser = announce(QStringLiteral("Focuser Simulator"), QKFocuserType::Timed);
    // The same shared pointer announced again must not add a row, publish defFocuser again or
    // change the detection message.
    controller.driverNotificationDeviceAdded(nullptr, focuser);
    testkit::runFor(20ms);
    EXPECT_EQ(controller.devices().size(), 1);
    ASSERT_EQ(controller.focuserPopup()->count(), 2);
    EXPECT_EQ(controller.focuserPopup()->itemText(1), QStringLiteral("Focuser Simulator"));
    EXPECT_EQ(server.callsOf(QStringLiteral("defFocuser")).size(), 1);
    EXPECT_EQ(status.lastMessage(), QStringLiteral("Focuser Simulator detected"));
}

TEST_F(QKFocuserControllerTest, EachItemFollowsItsOwnFocuserThroughRemovals)
{
    // Two controllers of one make, an INDI focuser between them.
    auto first = announce(QStringLiteral("FCUSB Focuser"), QKFocuserType::Timed);
    auto indi = announce(QStringLiteral("Focuser Simulator [local]"), QKFocuserType::Stepper);
    auto second = announce(QStringLiteral("FCUSB Focuser"), QKFocuserType::Timed);
    const auto titles = [&] {
        QStringList titles;
        for (int item = 1; item < controller.focuserPopup()->count(); ++item)
            titles << controller.focuserPopup()->itemText(item);
        return titles;
    };
    // A second focuser with a title already listed gets " (2)" appended, while the INDI focuser
    // between them keeps its own title.
    EXPECT_EQ(titles(), (QStringList{"FCUSB Focuser", "Focuser Simulator [local]", "FCUSB Focuser (2)"}));
    EXPECT_EQ(status.lastMessage(), QStringLiteral("FCUSB Focuser detected"));

    controller.driverNotificationDeviceRemoved(nullptr, second);
    ASSERT_TRUE(testkit::runUntil([&] { return controller.devices().size() == 2; }));
    EXPECT_EQ(titles(), (QStringList{"FCUSB Focuser", "Focuser Simulator [local]"}));
    EXPECT_EQ(status.lastMessage(), QStringLiteral("FCUSB Focuser removed"));
    select(controller.focuserPopup()->findText(QStringLiteral("Focuser Simulator [local]")));
    EXPECT_EQ(controller.device(), indi);
    // Choosing an item connects only that focuser; the others see no calls.
    EXPECT_EQ(indi->calls, QStringList{"connect"});
    EXPECT_TRUE(first->calls.isEmpty());

    // An item before the chosen one goes: the choice stays where it was.
    controller.driverNotificationDeviceRemoved(nullptr, first);
    ASSERT_TRUE(testkit::runUntil([&] { return controller.devices().size() == 1; }));
    EXPECT_EQ(titles(), QStringList{"Focuser Simulator [local]"});
    EXPECT_EQ(controller.focuserPopup()->currentIndex(), 1);
    EXPECT_EQ(controller.focuserIndex(), 1);
    EXPECT_EQ(controller.device(), indi);
    EXPECT_EQ(indi->calls, QStringList{"connect"});
}

TEST_F(QKFocuserControllerTest, ConnectionShowsTheStoredStepAndSpeed)
{
    defaults().setDouble(50, QStringLiteral("speedMax"));
    defaults().setDouble(1.0, QStringLiteral("Focuser.speed"));
    controller.initialize();
    auto focuser = announce(QStringLiteral("Focuser"), QKFocuserType::Stepper);
    focuser->position_ = 1500;
    // Selection calls connect, but the controller counts as connected only after the focuser
    // reports it.
    select(1);
    EXPECT_EQ(status.lastMessage(), QStringLiteral("Focuser selected"));
    EXPECT_EQ(focuser->calls, QStringList{"connect"});
    EXPECT_FALSE(controller.focuserConnected());
    EXPECT_EQ(server.calls.last(), QStringLiteral("setFocuser"));

    reportConnected(focuser, true);
    EXPECT_TRUE(controller.focuserConnected());
    EXPECT_EQ(status.lastMessage(), QStringLiteral("Focuser connected"));
    EXPECT_EQ(controller.stepField()->text(), QStringLiteral("1"));
    EXPECT_EQ(controller.focuserPosition()->text(), QStringLiteral("Focuser position 1500"));
    EXPECT_DOUBLE_EQ(controller.speedValue(), 0.5);
    EXPECT_DOUBLE_EQ(focuser->speed(), 0.5);
    EXPECT_TRUE(controller.inButton()->isEnabled());
    EXPECT_TRUE(controller.stepField()->isEnabled());
    EXPECT_EQ(server.calls.last(), QStringLiteral("setFocuser"));

    // The preferences show the stored step, 100 when there is none.
    controller.savePreferences();
    // Saving the preferences shows the stored step, or 100 when none is stored.
    EXPECT_EQ(controller.stepField()->text(), QStringLiteral("100"));
}

TEST_F(QKFocuserControllerTest, ATimedFocuserOutsideStepModeShowsNoStepOrPosition)
{
    auto focuser = connected(QKFocuserType::Timed);
    // A timed focuser without stepper mode has no steps, so the field shows N/A and is disabled,
    // and positions are neither shown nor published.
    EXPECT_EQ(controller.stepField()->text(), QStringLiteral("N/A"));
    EXPECT_FALSE(controller.stepField()->isEnabled());
    controller.focuserNotificationPosition(focuser.get(), 12, false);
    testkit::runFor(20ms);
    EXPECT_TRUE(controller.focuserPosition()->text().isEmpty());
    EXPECT_TRUE(server.calls.isEmpty());
}

TEST_F(QKFocuserControllerTest, ButtonsMoveWhileHeldOrByAStepOnRelease)
{
    struct Case {
        QKFocuserType type;
        bool stepperMode;
        QString step;
        bool pressed;
        QStringList moves;
        QStringList published;
    };
    const auto T = QKFocuserType::Timed;
    const auto S = QKFocuserType::Stepper;
    const QStringList held{"move 1 0"};
    const QStringList pair{"move 1 0", "move 0 0"};
    // Each row reads type, stepper mode, step text, pressed, then expected focuser calls and
    // published messages. A move is stepped when the step is a positive number and the focuser is
    // a stepper or stepper mode is on: the press does nothing to the focuser and the release moves
    // by the step. Otherwise the press starts a continuous move and the release stops. Only a
    // continuous press publishes just "move 1 0"; every other call publishes "move 1 0" then "move
    // 0 0".
    const std::vector<Case> cases{
        {T, false, "100", true, {"moveIn"}, held},       {T, false, "100", false, {"stop"}, pair},
        {T, false, "N/A", true, {"moveIn"}, held},       {T, false, "0", false, {"stop"}, pair},
        {T, true, "100", true, {}, pair},                {T, true, "100", false, {"moveIn 100"}, pair},
        {T, true, "0", true, {"moveIn"}, held},          {T, true, "N/A", false, {"stop"}, pair},
        {S, false, "100", true, {}, pair},               {S, false, "100", false, {"moveIn 100"}, pair},
        {S, false, "0", true, {"moveIn"}, held},         {S, false, "N/A", false, {"stop"}, pair},
        {S, true, "100", false, {"moveIn 100"}, pair},   {S, true, "0", true, {"moveIn"}, held},
    };
    for (const Case &c : cases) {
        // The rows have no names, so failures are labelled with the case fields.
        SCOPED_TRACE(testing::Message() << int(c.type) << c.stepperMode << c.step.toStdString() << c.pressed);
        testkit::ScopedSettings own;
        defaults().setBool(c.stepperMode, QStringLiteral("useStepperMode"));
        FocuserWindow window;
        RecordingFocuserServer server;
        // No driver factories: only the window's handling of one announced focuser is under test.
        QKFocuserController made(&window, &status, &server, {});
        auto focuser = std::make_shared<FakeFocuser>(QStringLiteral("Focuser"), c.type);
        made.driverNotificationDeviceAdded(nullptr, focuser);
        testkit::runFor(10ms);
        made.focuserPopup()->setCurrentIndex(1);
        made.focuserSelected();
        made.focuserNotificationConnected(focuser.get(), true);
        testkit::runFor(10ms);
        made.stepField()->setText(c.step);
        server.calls.clear();
        made.moveIn(c.pressed);
        EXPECT_EQ(focuser->moves(), c.moves);
        EXPECT_EQ(server.callsOf(QStringLiteral("move")), c.published);

        // The mirror image outward.
        focuser->calls.clear();
        server.calls.clear();
        made.moveOut(c.pressed);
        QStringList outwardMoves = c.moves;
        outwardMoves.replaceInStrings(QStringLiteral("moveIn"), QStringLiteral("moveOut"));
        QStringList outwardPublished = c.published;
        outwardPublished.replaceInStrings(QStringLiteral("move 1 0"), QStringLiteral("move 0 1"));
        EXPECT_EQ(focuser->moves(), outwardMoves);
        EXPECT_EQ(server.callsOf(QStringLiteral("move")), outwardPublished);
    }
}

TEST_F(QKFocuserControllerTest, TheButtonsActOnPressAndRelease)
{
    auto focuser = connected(QKFocuserType::Timed);
    // Real mouse presses and releases on the in button must act like moveIn(true) and
    // moveIn(false).
    QTest::mousePress(controller.inButton(), Qt::LeftButton);
    EXPECT_EQ(focuser->moves(), QStringList{"moveIn"});
    EXPECT_EQ(server.calls, QStringList{"move 1 0"});
    QTest::mouseRelease(controller.inButton(), Qt::LeftButton);
    EXPECT_EQ(focuser->moves(), (QStringList{"moveIn", "stop"}));
    EXPECT_EQ(server.calls.last(), QStringLiteral("move 0 0"));
}

TEST_F(QKFocuserControllerTest, AReversalGetsTheBacklash)
{
    defaults().setInteger(5, QStringLiteral("backlash"));
    auto focuser = connected(QKFocuserType::Stepper);
    controller.stepField()->setText(QStringLiteral("100"));
    controller.moveIn(false);
    controller.moveIn(false);
    controller.moveOut(false);
    controller.moveOut(false);
    controller.moveIn(false);
    // Backlash 5, step 100: two inward steps, then the first outward step is 105, the next outward
    // plain 100, and turning back inward adds 5 again, leaving the last direction at 1 (inward).
    EXPECT_EQ(focuser->moves(), (QStringList{"moveIn 100", "moveIn 100", "moveOut 105", "moveOut 100", "moveIn 105"}));
    EXPECT_EQ(controller.lastMove(), 1);
    // Continuous moves leave the last direction alone.
    controller.stepField()->setText(QStringLiteral("0"));
    // A continuous outward move leaves the remembered direction inward, so the next inward step
    // gets no backlash.
    controller.moveOut(true);
    controller.moveOut(false);
    controller.stepField()->setText(QStringLiteral("100"));
    controller.moveIn(false);
    EXPECT_EQ(focuser->moves().last(), QStringLiteral("moveIn 100"));
}

TEST_F(QKFocuserControllerTest, NothingMovesBeforeTheFocuserReportsConnected)
{
    auto focuser = announce(QStringLiteral("Focuser"), QKFocuserType::Stepper);
    select(1);
    controller.stepField()->setText(QStringLiteral("100"));
    server.calls.clear();
    controller.moveIn(true);
    controller.moveIn(false);
    controller.stop();
    // Before the connection report, the focuser gets nothing, yet the held press publishes "move 1
    // 0", the stepped release a pair, and stop "move 0 0".
    EXPECT_EQ(server.calls, (QStringList{"move 1 0", "move 0 0", "move 1 0", "move 0 0", "move 0 0"}));
    // An INDI client's MOVE leaves MOVE as it was.
    server.calls.clear();
    // The no-argument moves, as an INDI client's MOVE, publish nothing and move nothing while
    // unconnected.
    controller.moveIn();
    controller.moveOut();
    EXPECT_TRUE(server.calls.isEmpty());
    EXPECT_TRUE(focuser->moves().isEmpty());
}

TEST_F(QKFocuserControllerTest, AnINDIClientsMoveIsOneStepMove)
{
    defaults().setInteger(5, QStringLiteral("backlash"));
    auto focuser = connected(QKFocuserType::Timed);
    controller.stepField()->setText(QStringLiteral("30"));   // used whatever the focuser's type
    controller.moveIn();
    controller.moveOut();
    // The INDI move is one step of the field's size even on a timed focuser, with the backlash
    // added on reversal: 30, then 35 outward.
    EXPECT_EQ(focuser->moves(), (QStringList{"moveIn 30", "moveOut 35"}));
    EXPECT_EQ(server.calls, (QStringList{"move 1 0", "move 0 0", "move 0 1", "move 0 0"}));
}

TEST_F(QKFocuserControllerTest, StopStopsAndShowsThePosition)
{
    auto focuser = connected(QKFocuserType::Stepper);
    focuser->position_ = 4711;
    controller.stop();
    // Stop reads the focuser's position after stopping, shows it and publishes "move 0 0".
    EXPECT_EQ(focuser->moves(), QStringList{"stop"});
    EXPECT_EQ(controller.focuserPosition()->text(), QStringLiteral("Focuser position 4711"));
    EXPECT_EQ(server.calls, QStringList{"move 0 0"});
}

TEST_F(QKFocuserControllerTest, BusyPositionsAreIgnored)
{
    auto focuser = connected(QKFocuserType::Stepper);
    controller.focuserNotificationPosition(focuser.get(), 0, true);
    testkit::runFor(20ms);
    // A position reported while busy is neither published nor shown; the next idle one is
    // published as "position N".
    EXPECT_TRUE(server.calls.isEmpty());
    controller.focuserNotificationPosition(focuser.get(), 49880, false);
    testkit::runFor(20ms);
    EXPECT_EQ(server.calls, QStringList{"position 49880"});
    EXPECT_EQ(controller.focuserPosition()->text(), QStringLiteral("Focuser position 49880"));
}

TEST_F(QKFocuserControllerTest, ReportsOfAFocuserNoLongerChosenChangeNothing)
{
    auto first = connected(QKFocuserType::Stepper);
    auto second = announce(QStringLiteral("Second"), QKFocuserType::Stepper);
    select(2);
    // Choosing another focuser disconnects the first and disables the buttons until the new one
    // reports connected.
    EXPECT_EQ(first->calls, QStringList{"disconnect"});
    EXPECT_FALSE(controller.inButton()->isEnabled());
    server.calls.clear();
    // The first focuser's late connection and a position of it.
    reportConnected(first, true);
    controller.focuserNotificationPosition(first.get(), 7, false);
    testkit::runFor(20ms);
    EXPECT_FALSE(controller.focuserConnected());
    EXPECT_TRUE(server.calls.isEmpty());
    // The stored speed is applied only when the chosen focuser reports connected, so the second
    // has no speed call yet.
    EXPECT_TRUE(second->calls.filter(QStringLiteral("speed")).isEmpty());
    reportConnected(second, true);
    EXPECT_TRUE(controller.focuserConnected());
    EXPECT_EQ(status.lastMessage(), QStringLiteral("Second connected"));
}

TEST_F(QKFocuserControllerTest, RemovingTheChosenFocuserLeavesTheWindowWithoutOne)
{
    auto focuser = connected(QKFocuserType::Stepper);
    testkit::LogRecorder log;
    controller.driverNotificationDeviceRemoved(nullptr, focuser);
    ASSERT_TRUE(testkit::runUntil([&] { return !controller.focuserConnected(); }));
    testkit::runFor(20ms);
    EXPECT_FALSE(controller.device());
    EXPECT_TRUE(controller.devices().isEmpty());
    EXPECT_EQ(controller.focuserPopup()->count(), 1);
    // Expected log order: the window loses its choice, the removal is reported, the choice is
    // cleared once more, then the disconnection.
    EXPECT_EQ(log.lines().filter(QRegularExpression(QStringLiteral("selected|removed|disconnected"))),
              (QStringList{"No focuser selected", "Focuser removed", "No focuser selected", "Focuser disconnected"}));
    EXPECT_FALSE(controller.inButton()->isEnabled());
    // A removed focuser is not asked to disconnect.
    EXPECT_TRUE(focuser->calls.filter(QStringLiteral("disconnect")).isEmpty());
}

TEST_F(QKFocuserControllerTest, AServerSideDisconnectionLeavesTheWindowWithoutAFocuser)
{
    auto focuser = connected(QKFocuserType::Stepper);
    reportConnected(focuser, false);
    EXPECT_FALSE(controller.device());
    EXPECT_EQ(controller.focuserPopup()->currentIndex(), 0);
    EXPECT_EQ(status.lastMessage(), QStringLiteral("Focuser disconnected"));
    // A connection lost on the focuser's side resets the popup to item 0, and the controller still
    // calls disconnect on the focuser.
    EXPECT_EQ(focuser->calls, QStringList{"disconnect"});
}

TEST_F(QKFocuserControllerTest, StepAndSpeedAreStoredPerFocuser)
{
    controller.initialize();
    auto focuser = connected(QKFocuserType::Stepper);
    controller.stepField()->setText(QStringLiteral("250"));
    controller.stepChanged();
    // Step and speed are stored under keys prefixed with the focuser's name, here "Focuser.".
    EXPECT_EQ(defaults().integerForKey(QStringLiteral("Focuser.step")), 250);
    EXPECT_EQ(server.calls, QStringList{"setStep"});
    controller.speedSlider()->setValue(300);
    controller.speedChanged();
    EXPECT_DOUBLE_EQ(defaults().doubleForKey(QStringLiteral("Focuser.speed")), 0.3);
    EXPECT_EQ(focuser->calls.last(), QStringLiteral("speed 0.3"));
}

/// The centre of the slider's handle, where a drag starts.
QPoint handleCentre(QSlider &slider)
{
    // The option mirrors the slider's orientation, range and position, since the style computes
    // the handle rectangle from them.
    QStyleOptionSlider option;
    option.initFrom(&slider);
    option.orientation = slider.orientation();
    option.minimum = slider.minimum();
    option.maximum = slider.maximum();
    option.sliderPosition = slider.sliderPosition();
    option.sliderValue = slider.value();
    return slider.style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, &slider).center();
}

TEST_F(QKFocuserControllerTest, EveryChangeAPersonMakesToTheSpeedIsAppliedAndStoredOnce)
{
    struct Case {
        const char *gesture;
        std::function<void(QSlider &)> make;
    };
    const std::vector<Case> cases{
        {"wheel",
         [](QSlider &slider) {
             const QPointF at = QRectF(slider.rect()).center();
             QWheelEvent wheel(at, slider.mapToGlobal(at), {}, {0, 120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
             QApplication::sendEvent(&slider, &wheel);
         }},
        {"arrow key", [](QSlider &slider) { QTest::keyClick(&slider, Qt::Key_Right); }},
        {"page key", [](QSlider &slider) { QTest::keyClick(&slider, Qt::Key_PageUp); }},
        {"click on the groove",
         [](QSlider &slider) { QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(slider.width() - 2, slider.height() / 2)); }},
        {"click that sets the handle",
         [](QSlider &slider) { QTest::mouseClick(&slider, Qt::MiddleButton, {}, QPoint(slider.width() * 3 / 4, slider.height() / 2)); }},
        {"drag",
         [](QSlider &slider) {
             const QPoint from = handleCentre(slider);
             QTest::mousePress(&slider, Qt::LeftButton, {}, from);
             QTest::mouseMove(&slider, from + QPoint(20, 0));
             QTest::mouseMove(&slider, from + QPoint(40, 0));
             QTest::mouseRelease(&slider, Qt::LeftButton, {}, from + QPoint(40, 0));
         }},
    };
    controller.initialize();
    // Shown and widened so the mouse gestures act on real geometry with room for the handle to
    // move.
    window.resize(400, window.sizeHint().height());
    window.show();
    QSlider &slider = *controller.speedSlider();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gesture);
        // Reset before each case, so the slider starts at 250 on connection.
        defaults().setDouble(0.25, QStringLiteral("Focuser.speed"));
        auto focuser = connected(QKFocuserType::Stepper);
        ASSERT_TRUE(slider.isEnabled());
        ASSERT_EQ(slider.value(), 250);
        c.make(slider);
        ASSERT_NE(slider.value(), 250) << "the gesture moved the slider";
        const QStringList speeds = focuser->calls.filter(QStringLiteral("speed"));
        // Compared with a one-element list, so a gesture that applied intermediate values, such as
        // a drag, fails.
        EXPECT_EQ(speeds, QStringList{QStringLiteral("speed %1").arg(slider.value() / 1000.0)});
        EXPECT_DOUBLE_EQ(defaults().doubleForKey(QStringLiteral("Focuser.speed")), slider.value() / 1000.0);
        // Removed so each case starts with an empty list and connected() announces a fresh
        // focuser.
        controller.driverNotificationDeviceRemoved(nullptr, focuser);
        ASSERT_TRUE(testkit::runUntil([&] { return controller.devices().isEmpty(); }));
    }
}

TEST_F(QKFocuserControllerTest, TextsFromDevicesAreShownAsTheyAre)
{
    // Texts with printf-style markers must reach the status exactly as sent.
    controller.driverNotificationMessage(nullptr, QStringLiteral("100%d %@ done"));
    ASSERT_TRUE(testkit::runUntil([&] { return status.lastMessage() == QStringLiteral("100%d %@ done"); }));
    controller.deviceNotification(nullptr, true, QStringLiteral("%s failed"));
    ASSERT_TRUE(testkit::runUntil([&] { return status.lastMessage() == QStringLiteral("%s failed"); }));
}

} // namespace
