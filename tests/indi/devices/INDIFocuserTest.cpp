/*
 * Tests INDIFocuser, INDIFocuserDriver and the shared INDIDriverSupport helpers. Focuser tests
 * feed items through defined() and updated() and check the requests and notifications the fixture
 * records. Continuous moves send timer "legs" from a leg thread paced by a ManualClock, and
 * LegHoldingWriter stops that thread in the middle of a send so the tests can check what stop and
 * disconnect wait for. The reconnection test runs two parser connections through a fake controller
 * to check which focuser each connection's items and end reach.
 */
#include "indi/devices/INDIDriverSupport.h"
#include "indi/devices/INDIFocuser.h"
#include "indi/devices/INDIFocuserDriver.h"

#include "DriverKit.h"
#include "../INDIClientTestSupport.h"
#include "FedConnection.h"
#include "INDIDeviceFixture.h"
#include "EventLoop.h"
#include "LogRecorder.h"
#include "Settings.h"
#include "indi/INDIController.h"
#include "indi/INDIDevice.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"
#include "indi/INDIParser.h"
#include "indi/INDIWriter.h"
#include "indi/QKStream.h"
#include "support/Defaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

QString switchRequest(const QString &property, const QString &item)
{
    return QStringLiteral("<newSwitchVector device='Focuser' name='%1'><oneSwitch name='%2'>On</oneSwitch></newSwitchVector>")
        .arg(property, item);
}

QString numberRequest(const QString &property, const QString &item, const QString &value)
{
    return QStringLiteral("<newNumberVector device='Focuser' name='%1'><oneNumber name='%2'>%3</oneNumber></newNumberVector>")
        .arg(property, item, value);
}

// Requests reused across the tests below, for the device named Focuser.
const QString connect = switchRequest(QStringLiteral("CONNECTION"), QStringLiteral("CONNECT"));
const QString configLoad = switchRequest(QStringLiteral("CONFIG_PROCESS"), QStringLiteral("CONFIG_LOAD"));
const QString inward = switchRequest(QStringLiteral("FOCUS_MOTION"), QStringLiteral("FOCUS_INWARD"));
const QString outward = switchRequest(QStringLiteral("FOCUS_MOTION"), QStringLiteral("FOCUS_OUTWARD"));
const QString abort = switchRequest(QStringLiteral("FOCUS_ABORT_MOTION"), QStringLiteral("ABORT"));

// The FOCUS_TIMER request carrying one leg's length, in milliseconds as text.
QString timer(const QString &ms) { return numberRequest(QStringLiteral("FOCUS_TIMER"), QStringLiteral("FOCUS_TIMER_VALUE"), ms); }

class FocuserFixture : public INDIDeviceFixture {
protected:
    FocuserFixture() : INDIDeviceFixture(QStringLiteral("Focuser")) {}
};

using INDIFocuserTest = FocuserFixture;

// Connecting writes CONFIG_LOAD, then DEVICE_PORT only when the devicePort setting is non-empty,
// then CONNECT; no connected notification is sent yet.
TEST_F(INDIFocuserTest, ConnectLoadsTheConfigurationSetsThePortWhenGivenAndAsksToConnect)
{
    const QString port = QStringLiteral("<newTextVector device='Focuser' name='DEVICE_PORT'><oneText "
                                        "name='PORT'>/dev/ttyUSB0</oneText></newTextVector>");
    for (const auto &[devicePort, expected] : std::vector<std::pair<QString, QStringList>>{
             {QString(), {configLoad, connect}}, {QStringLiteral("/dev/ttyUSB0"), {configLoad, port, connect}}}) {
        SCOPED_TRACE(devicePort.toStdString());
        defaults().setObject(devicePort, QStringLiteral("devicePort"));
        writer->clear();
        auto focuser = std::make_shared<INDIFocuser>(device);
        EXPECT_TRUE(focuser->connectWithDelegate(delegate));
        EXPECT_EQ(writer->texts(), expected);
        EXPECT_EQ(focuser->delegate(), &delegate);
        EXPECT_EQ(delegate.count(QStringLiteral("focuserNotificationConnected")), 0u);
    }
}

TEST_F(INDIFocuserTest, NamesComeFromTheDevice)
{
    INDIFocuser focuser(device);
    EXPECT_EQ(focuser.name(), QStringLiteral("Focuser [example.org]"));
    EXPECT_EQ(focuser.baseName(), QStringLiteral("Focuser"));
    EXPECT_TRUE(focuser.isINDI());
    // Without a relative-position property the focuser is Timed.
    EXPECT_EQ(focuser.type(), QKFocuserType::Timed);
}

TEST_F(INDIFocuserTest, StepMovesByStepsOrByTimeInTheButtonsDirection)
{
    struct Case {
        bool stepper;
        bool in;
        int64_t amount;
        QStringList expected;
    };
    const QString relative120 = numberRequest(QStringLiteral("REL_FOCUS_POSITION"), QStringLiteral("FOCUS_RELATIVE_POSITION"), QStringLiteral("120.0"));
    const QString relative5 = numberRequest(QStringLiteral("REL_FOCUS_POSITION"), QStringLiteral("FOCUS_RELATIVE_POSITION"), QStringLiteral("5.0"));
    // A stepper sends the direction and then the size of the move, so −5 given to moveOut goes as
    // 5 with FOCUS_OUTWARD; a timed focuser sends the amount unchanged, even −5.0.
    for (const Case &c : {Case{true, true, 120, {inward, relative120}}, Case{true, false, -5, {outward, relative5}},
                          Case{false, true, 120, {inward, timer(QStringLiteral("120.0"))}},
                          Case{false, true, -5, {inward, timer(QStringLiteral("-5.0"))}}}) {
        SCOPED_TRACE(testing::Message() << c.stepper << c.in << c.amount);
        auto focuser = std::make_shared<INDIFocuser>(device);
        if (c.stepper)
            focuser->defined(*number(QStringLiteral("REL_FOCUS_POSITION.FOCUS_RELATIVE_POSITION"), 0, 0, 50000));
        EXPECT_EQ(focuser->type(), c.stepper ? QKFocuserType::Stepper : QKFocuserType::Timed);
        (void)focuser->connectWithDelegate(delegate);
        writer->clear();
        delegate.clear();
        if (c.in)
            focuser->moveIn(c.amount);
        else
            focuser->moveOut(c.amount);
        EXPECT_EQ(writer->texts(), c.expected);
        ASSERT_EQ(delegate.count(QStringLiteral("focuserNotificationPosition")), 1u);
        // Each step reports position 0 with the second argument true, as a BUSY position report
        // does.
        EXPECT_EQ(delegate.named(QStringLiteral("focuserNotificationPosition"))[0].arguments, (QVariantList{0, true}));
    }
}

TEST_F(INDIFocuserTest, SpeedMapsOntoTheDevicesRange)
{
    INDIFocuser focuser(device);
    EXPECT_EQ(focuser.speed(), 0.0);   // no range yet
    focuser.setSpeed(0.7);
    // With no range known, the speed reads 0 and any setSpeed sends 0.0.
    EXPECT_EQ(writer->texts().last(), numberRequest(QStringLiteral("FOCUS_SPEED"), QStringLiteral("FOCUS_SPEED_VALUE"), QStringLiteral("0.0")));

    focuser.defined(*number(QStringLiteral("FOCUS_SPEED.FOCUS_SPEED_VALUE"), 5, 0, 10));
    EXPECT_DOUBLE_EQ(focuser.speed(), 0.5);
    focuser.setSpeed(0.2);
    // The fraction maps linearly onto the range 0 to 10: 5 reads as 0.5, and setSpeed(0.2) sends 0
    // + 0.2 × 10 = 2.0 and reads back 0.2 before any echo.
    EXPECT_EQ(writer->texts().last(), numberRequest(QStringLiteral("FOCUS_SPEED"), QStringLiteral("FOCUS_SPEED_VALUE"), QStringLiteral("2.0")));
    EXPECT_DOUBLE_EQ(focuser.speed(), 0.2);
}

TEST_F(INDIFocuserTest, PositionsAreReportedUnlessBusy)
{
    auto focuser = std::make_shared<INDIFocuser>(device);
    const QString key = QStringLiteral("ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION");
    focuser->updated(*number(key, 77, 0, 0, INDIState::OK));
    EXPECT_EQ(focuser->position(), 0);   // without a delegate nothing happens

    (void)focuser->connectWithDelegate(delegate);
    focuser->updated(*number(key, 900, 0, 0, INDIState::BUSY));
    // A BUSY report keeps the stored position and reports it with true; an OK report of 1234567.9
    // is truncated to 1234567 and reported with false.
    focuser->updated(*number(key, 1234567.9, 0, 0, INDIState::OK));
    // A definition is reported like an update.
    focuser->defined(*number(key, 42, 0, 0, INDIState::IDLE));
    EXPECT_EQ(delegate.values(QStringLiteral("focuserNotificationPosition")).size(), 3);
    const auto positions = delegate.named(QStringLiteral("focuserNotificationPosition"));
    EXPECT_EQ(positions[0].arguments, (QVariantList{0, true}));
    EXPECT_EQ(positions[1].arguments, (QVariantList{1234567, false}));
    EXPECT_EQ(positions[2].arguments, (QVariantList{42, false}));
    EXPECT_EQ(focuser->position(), 42);
}

TEST_F(INDIFocuserTest, ConnectionIsReportedHalfASecondLateEvenAfterADisconnect)
{
    auto focuser = std::make_shared<INDIFocuser>(device);
    (void)focuser->connectWithDelegate(delegate);
    const auto start = std::chrono::steady_clock::now();
    focuser->updated(*switchItem(QStringLiteral("CONNECTION.CONNECT"), true));
    // The connection is reported only after a delay of about half a second, even though
    // disconnect() in between reports false at once; the delayed true still follows.
    focuser->disconnect();
    EXPECT_EQ(delegate.values(QStringLiteral("focuserNotificationConnected")), QVariantList{false});
    ASSERT_TRUE(delegate.waitFor(QStringLiteral("focuserNotificationConnected"), 2));
    // 450 ms leaves a margin below the half-second delay for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_EQ(delegate.values(QStringLiteral("focuserNotificationConnected")), (QVariantList{false, true}));

    // The server's DISCONNECT is reported at once; switches that are off say nothing.
    delegate.clear();
    (void)focuser->connectWithDelegate(delegate);
    // A CONNECT switch that is off starts no delayed report, so 600 ms later only the false from
    // DISCONNECT is present.
    focuser->updated(*switchItem(QStringLiteral("CONNECTION.CONNECT"), false));
    focuser->updated(*switchItem(QStringLiteral("CONNECTION.DISCONNECT"), true));
    EXPECT_EQ(delegate.values(QStringLiteral("focuserNotificationConnected")), QVariantList{false});
    testkit::runFor(600ms);
    EXPECT_EQ(delegate.values(QStringLiteral("focuserNotificationConnected")), QVariantList{false});
}

TEST_F(INDIFocuserTest, ContinuousMoveRunsLegsUntilStop)
{
    auto clock = std::make_shared<testkit::ManualClock>();
    auto focuser = std::make_shared<INDIFocuser>(device);
    focuser->setClock(clock);
    // The timer maximum of 5000 sets each leg to 5000 ms.
    focuser->defined(*number(QStringLiteral("FOCUS_TIMER.FOCUS_TIMER_VALUE"), 0, 0, 5000));
    (void)focuser->connectWithDelegate(delegate);
    writer->clear();
    const auto legs = [&] { return writer->texts().count(timer(QStringLiteral("5000.0"))); };
    const auto report = [&](INDIState state) {
        focuser->updated(*number(QStringLiteral("FOCUS_TIMER.FOCUS_TIMER_VALUE"), 0, 0, 5000, state));
    };

    focuser->moveIn();
    EXPECT_EQ(writer->texts(), (QStringList{inward, timer(QStringLiteral("5000.0"))}));
    // A server that answers at once with Ok: the next leg waits for the leg's time.
    report(INDIState::OK);
    testkit::runFor(50ms);
    EXPECT_EQ(legs(), 1);
    clock->advance(4999ms);
    testkit::runFor(50ms);
    // After an immediate OK the next leg waits for the full leg time on the clock: at 4999 ms
    // there is still one leg, and at 5000 ms a second is sent.
    EXPECT_EQ(legs(), 1);
    clock->advance(1ms);
    ASSERT_TRUE(testkit::runUntil([&] { return legs() == 2; }));

    // A server that stays busy for the leg's time: the next leg waits for it.
    report(INDIState::BUSY);
    clock->advance(6000ms);
    testkit::runFor(50ms);
    // While the server reports BUSY, no leg follows even after 6000 ms; the OK report then
    // releases the next one.
    EXPECT_EQ(legs(), 2);
    report(INDIState::OK);
    ASSERT_TRUE(testkit::runUntil([&] { return legs() == 3; }));

    focuser->stop();
    EXPECT_EQ(writer->texts().last(), abort);
    report(INDIState::OK);
    clock->advance(10000ms);
    testkit::runFor(50ms);
    // After stop() the abort is the last request, and no OK or clock advance brings another leg.
    EXPECT_EQ(legs(), 3);
}

TEST_F(INDIFocuserTest, ADisconnectEndsTheContinuousMove)
{
    auto clock = std::make_shared<testkit::ManualClock>();
    auto focuser = std::make_shared<INDIFocuser>(device);
    focuser->setClock(clock);
    focuser->defined(*number(QStringLiteral("FOCUS_TIMER.FOCUS_TIMER_VALUE"), 0, 0, 5000));
    (void)focuser->connectWithDelegate(delegate);
    focuser->moveIn();
    focuser->disconnect();
    focuser->updated(*number(QStringLiteral("FOCUS_TIMER.FOCUS_TIMER_VALUE"), 0, 0, 5000, INDIState::ALERT));
    clock->advance(20s);
    testkit::runFor(50ms);
    // The disconnect must end the move, so only the first leg is ever sent.
    EXPECT_EQ(writer->texts().count(timer(QStringLiteral("5000.0"))), 1);
}

/// Keeps the requests, and holds a leg that the leg thread sends (not one of the test's thread) on its way
/// out until released: the leg thread stands where it has read the leg's length and not yet sent it.
class LegHoldingWriter : public RecordingWriter {
public:
    // Only FOCUS_TIMER requests from threads other than the one that built the writer are held;
    // each waits until release() and is recorded only afterwards.
    void write(const QString &text) override
    {
        if (text.contains(QStringLiteral("'FOCUS_TIMER'")) && std::this_thread::get_id() != testThread_) {
            std::unique_lock lock(holdLock_);
            held_ = true;
            holdChanged_.notify_all();
            holdChanged_.wait(lock, [this] { return released_; });
        }
        RecordingWriter::write(text);
    }
    // Gives up after 10 s, so a leg that never comes fails the test instead of hanging it.
    [[nodiscard]] bool waitUntilHeld()
    {
        std::unique_lock lock(holdLock_);
        return holdChanged_.wait_for(lock, 10s, [this] { return held_; });
    }
    // released_ is never reset, so after one release every later leg write passes straight
    // through.
    void release()
    {
        std::lock_guard lock(holdLock_);
        released_ = true;
        holdChanged_.notify_all();
    }

private:
    // Captured when the writer is constructed, which is on the test's thread.
    const std::thread::id testThread_ = std::this_thread::get_id();
    std::mutex holdLock_;
    std::condition_variable holdChanged_;
    bool held_ = false;
    bool released_ = false;
};

TEST_F(INDIFocuserTest, NoLegIsSentAfterStopOrDisconnect)
{
    const QString disconnect = switchRequest(QStringLiteral("CONNECTION"), QStringLiteral("DISCONNECT"));
    for (const bool disconnecting : {false, true}) {
        SCOPED_TRACE(disconnecting ? "disconnect" : "stop");
        auto held = std::make_shared<LegHoldingWriter>();
        auto clock = std::make_shared<testkit::ManualClock>();
        auto focuser = std::make_shared<INDIFocuser>(std::make_shared<INDIDevice>(held, QStringLiteral("Focuser")));
        focuser->setClock(clock);
        focuser->defined(*number(QStringLiteral("FOCUS_TIMER.FOCUS_TIMER_VALUE"), 0, 0, 5000));
        (void)focuser->connectWithDelegate(delegate);
        focuser->moveIn();
        focuser->updated(*number(QStringLiteral("FOCUS_TIMER.FOCUS_TIMER_VALUE"), 0, 0, 5000, INDIState::OK));
        // Advanced before the leg thread sleeps, the clock would leave it sleeping a leg too long.
        ASSERT_TRUE(clock->waitForSleepers(1));
        clock->advance(5000ms);
        ASSERT_TRUE(held->waitUntilHeld());

        // Ending the move from another thread: a stop that does not wait for the held leg has returned
        // long before the leg is let go.
        std::atomic<bool> ended = false;
        std::thread ending([&] {
            if (disconnecting)
                focuser->disconnect();
            else
                focuser->stop();
            ended = true;
        });
        (void)testkit::runUntil([&] { return ended.load(); }, 500ms);
        held->release();
        ending.join();
        const QString last = disconnecting ? disconnect : abort;
        // The held leg is the second timer request, and the stop or disconnect request must come
        // after it, which shows the ending call waited for the leg in flight.
        ASSERT_TRUE(testkit::runUntil([&] { return held->texts().count(timer(QStringLiteral("5000.0"))) == 2; }));
        EXPECT_EQ(held->texts().last(), last);

        // Nor later, whatever the server reports.
        focuser->updated(*number(QStringLiteral("FOCUS_TIMER.FOCUS_TIMER_VALUE"), 0, 0, 5000, INDIState::OK));
        clock->advance(20s);
        testkit::runFor(50ms);
        EXPECT_EQ(held->texts().last(), last);
    }
}

// With no FOCUS_TIMER defined the leg length is 0: one leg of 0.0 is sent and no more follow.
TEST_F(INDIFocuserTest, ContinuousMoveWithoutATimerSendsOneEmptyLeg)
{
    auto focuser = std::make_shared<INDIFocuser>(device);
    (void)focuser->connectWithDelegate(delegate);
    writer->clear();
    focuser->moveOut();
    focuser->updated(*number(QStringLiteral("FOCUS_TIMER.FOCUS_TIMER_VALUE"), 0, 0, 0, INDIState::OK));
    testkit::runFor(50ms);
    EXPECT_EQ(writer->texts(), (QStringList{outward, timer(QStringLiteral("0.0"))}));
}

/// A driver made without a controller, for calling its entries directly.
class LooseDriver : public INDIFocuserDriver {
public:
    explicit LooseDriver(QKDriverDelegate &delegate) : INDIFocuserDriver(delegate) {}
};

class INDIFocuserDriverTest : public FocuserFixture {
protected:
    std::shared_ptr<LooseDriver> driver = std::make_shared<LooseDriver>(delegate);
};

TEST_F(INDIFocuserDriverTest, AnnouncesOnlyDevicesWithTheFocuserInterface)
{
    struct Case {
        QString interfaceText;
        bool announced;
    };
    // The announced values 8 and 12 = 8 + 4 share the bit of 8; 2, a non-number and inf do not.
    for (const Case &c : {Case{QStringLiteral("8"), true}, Case{QStringLiteral("12"), true}, Case{QStringLiteral("2"), false},
                          Case{QStringLiteral("abc"), false}, Case{QStringLiteral("inf"), false}}) {
        SCOPED_TRACE(c.interfaceText.toStdString());
        testkit::LogRecorder log;
        defaults().setBool(true, QStringLiteral("debugINDI"));
        delegate.clear();
        driver->deviceAdded(device);
        ASSERT_TRUE(driver->focuser(device->alias()));
        driver->itemDefined(text(QStringLiteral("DRIVER_INFO.DRIVER_INTERFACE"), c.interfaceText));
        EXPECT_EQ(delegate.count(QStringLiteral("driverNotificationDeviceAdded")), c.announced ? 1u : 0u);
        EXPECT_EQ(driver->focuser(device->alias()) != nullptr, c.announced);
        EXPECT_EQ(log.count(QStringLiteral("INDIFocuserDriver.ignored Focuser [example.org]")), c.announced ? 0 : 1);
        EXPECT_EQ(log.count(QStringLiteral("INDIFocuserDriver.added Focuser [example.org]")), 1);
    }
}

// Adding, defining and removing a device that isMakersOwnINDIDevice accepts must produce no
// notification of any kind.
TEST_F(INDIFocuserDriverTest, TheMakersOwnDevicesAreNeverKept)
{
    auto own = std::make_shared<INDIDevice>(writer, QStringLiteral("Queltvor"));
    driver->deviceAdded(own);
    EXPECT_FALSE(driver->focuser(own->alias()));
    auto ownGroup = std::make_shared<INDIGroup>(own, QStringLiteral("Main"));
    auto property = std::make_shared<INDITextProperty>(ownGroup, QStringLiteral("DRIVER_INFO"), INDIState::IDLE, INDIPermission::RO);
    auto item = std::make_shared<INDITextItem>(property, QStringLiteral("DRIVER_INTERFACE"));
    item->setValue(QStringLiteral("8"));
    driver->itemDefined(item);
    driver->deviceRemoved(own);
    EXPECT_TRUE(delegate.notifications().empty());
}

TEST_F(INDIFocuserDriverTest, ForwardsItemsMessagesAndRemovals)
{
    driver->deviceAdded(device);
    const auto focuser = driver->focuser(device->alias());
    // A definition passed through the driver reaches the focuser and makes it a stepper.
    driver->itemDefined(number(QStringLiteral("REL_FOCUS_POSITION.FOCUS_RELATIVE_POSITION"), 0, 0, 1000));
    EXPECT_EQ(focuser->type(), QKFocuserType::Stepper);
    (void)focuser->connectWithDelegate(delegate);
    driver->itemUpdated(number(QStringLiteral("ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION"), 321));
    EXPECT_EQ(focuser->position(), 321);

    driver->messageReceived(device, QStringLiteral("50% done"));
    driver->messageReceived(nullptr, QStringLiteral("server wide"));
    driver->messageReceived(std::make_shared<INDIDevice>(writer, QStringLiteral("Other")), QStringLiteral("not ours"));
    driver->disconnected(nullptr, QStringLiteral(" lost"));
    // Only the focuser's own messages and the disconnect are forwarded; messages from no device or
    // another device are dropped.
    EXPECT_EQ(delegate.values(QStringLiteral("driverNotificationMessage")), (QVariantList{QStringLiteral("50% done"), QStringLiteral(" lost")}));

    driver->deviceRemoved(device);
    driver->deviceRemoved(device);
    ASSERT_EQ(delegate.count(QStringLiteral("driverNotificationDeviceRemoved")), 1u);
    // The single removal names the focuser that was kept.
    EXPECT_EQ(delegate.named(QStringLiteral("driverNotificationDeviceRemoved"))[0].device, focuser);
    // Items of a device no longer kept change nothing.
    driver->itemUpdated(number(QStringLiteral("ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION"), 5));
    EXPECT_EQ(focuser->position(), 321);
}

// The range is 0 to 10, so the focuser's speed reads value / 10: 2 gives 0.2, 5 gives 0.5, and 1
// gives 0.1.
QByteArray speedDefinition(int value)
{
    return "<defNumberVector device='Focuser' name='FOCUS_SPEED' group='Main' state='Idle' perm='rw'>"
           "<defNumber name='FOCUS_SPEED_VALUE' format='%g' min='0' max='10' step='1'>" +
           QByteArray::number(value) + "</defNumber></defNumberVector>";
}

// A server added again by hand on another port is connected there at once; the old connection may end only
// after the new one has defined the same devices under the same alias, and may even define its own after
// them. What the old connection still says, and its end, reach only the focuser it announced; the new
// connection's focuser is the one kept under the alias.
TEST(INDIFocuserDriverReconnection, TheOldConnectionsLateEndRemovesItsOwnFocuserAndKeepsTheNewOne)
{
    const QString alias = QStringLiteral("Focuser [localhost]");
    const QString added = QStringLiteral("driverNotificationDeviceAdded");
    const QString removed = QStringLiteral("driverNotificationDeviceRemoved");
    const QByteArray focuserDefinition =
        "<defTextVector device='Focuser' name='DRIVER_INFO' group='General' state='Idle' perm='ro'>"
        "<defText name='DRIVER_INTERFACE'>8</defText></defTextVector>";
    for (const bool oldDefinesFirst : {true, false}) {
        SCOPED_TRACE(oldDefinesFirst ? "the old connection defines first" : "the old connection defines last");
        testkit::ScopedSettings settings;
        clienttest::FakeController controller;
        testkit::RecordingDelegate window;
        const auto driver = std::make_shared<LooseDriver>(window);
        controller.addDelegate(driver);
        // Both parsers stay inside their streams while the other one defines its devices.
        auto old = std::make_unique<Connection>(controller);
        Connection renewed(controller);
        // Feeds one focuser definition with its speed and waits until exactly one more added
        // notification arrives.
        const auto define = [&](Connection &connection, int speed) {
            const size_t before = window.count(added);
            connection.source.feed(focuserDefinition + speedDefinition(speed));
            ASSERT_TRUE(testkit::runUntil([&] { return window.count(added) == before + 1; }));
        };
        std::shared_ptr<INDIFocuser> oldFocuser;
        std::shared_ptr<INDIFocuser> newFocuser;
        // Both orders are tried, so the result cannot depend on which connection defined the alias
        // first.
        ASSERT_NO_FATAL_FAILURE(define(oldDefinesFirst ? *old : renewed, oldDefinesFirst ? 2 : 5));
        (oldDefinesFirst ? oldFocuser : newFocuser) = driver->focuser(alias);
        ASSERT_NO_FATAL_FAILURE(define(oldDefinesFirst ? renewed : *old, oldDefinesFirst ? 5 : 2));
        (oldDefinesFirst ? newFocuser : oldFocuser) = driver->focuser(alias);
        ASSERT_TRUE(oldFocuser && newFocuser);
        ASSERT_NE(oldFocuser, newFocuser);

        // The old connection's late speed of 1 must reach only its own focuser (0.1), leaving the
        // new one at 0.5.
        old->source.feed(speedDefinition(1));
        old.reset();
        // Destroying the old Connection must bring exactly one removal, for oldFocuser, while the
        // alias keeps newFocuser.
        ASSERT_EQ(window.count(removed), 1u);
        EXPECT_EQ(window.named(removed)[0].device, oldFocuser);
        EXPECT_EQ(driver->focuser(alias), newFocuser);
        EXPECT_DOUBLE_EQ(newFocuser->speed(), 0.5);
        EXPECT_DOUBLE_EQ(oldFocuser->speed(), 0.1);
    }
}

TEST(INDIFocuserDriverCreation, RegistersWithTheControllerAndNeedsOne)
{
    testkit::ScopedSettings settings;
    testkit::RecordingDelegate delegate;
    // create fails without a controller; with one it registers the driver among the controller's
    // delegates.
    EXPECT_FALSE(INDIFocuserDriver::create(delegate, nullptr));
    INDIController controller(false);
    const auto driver = INDIFocuserDriver::create(delegate, &controller);
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->name(), QStringLiteral("INDI Focuser Driver"));
    EXPECT_TRUE(controller.delegates().contains(driver));
}

TEST(INDIDriverSupport, InterfaceTextsAreReadAsIntegers)
{
    // Leading space is skipped and the fraction dropped (" 12.9" gives 12); non-numbers, empty
    // text, nan, the out-of-range 1e300 and −inf all give 0.
    for (const auto &[text, bits] : std::vector<std::pair<QString, int64_t>>{
             {QStringLiteral("8"), 8}, {QStringLiteral(" 12.9"), 12}, {QStringLiteral("abc"), 0}, {QStringLiteral(""), 0},
             {QStringLiteral("nan"), 0}, {QStringLiteral("1e300"), 0}, {QStringLiteral("-inf"), 0}})
        EXPECT_EQ(driverInterfaceBits(text), bits) << text.toStdString();
    EXPECT_TRUE(isMakersOwnINDIDevice(QStringLiteral("Queltbris [local]")));
    EXPECT_FALSE(isMakersOwnINDIDevice(QStringLiteral("Focuser Simulator [local]")));
}

} // namespace
