#include "drivers/simulator/SIFocuser.h"

#include "DriverKit.h"
#include "EventLoop.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testkit::ManualClock;
using testkit::RecordingDelegate;

namespace {

const QString POSITION = QStringLiteral("focuserNotificationPosition");

class SIFocuserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver = SIFocuserDriver::create(windowDelegate);
        ASSERT_EQ(windowDelegate.count("driverNotificationDeviceAdded"), 1u);
        focuser = std::dynamic_pointer_cast<SIFocuser>(
            windowDelegate.named("driverNotificationDeviceAdded").front().device);
        ASSERT_TRUE(focuser);
        focuser->setClock(clock);
    }

    void TearDown() override
    {
        if (focuser)
            focuser->disconnect();
    }

    // Position notifications as integers, in arrival order.
    std::vector<qint64> positions() const
    {
        std::vector<qint64> result;
        for (const QVariant &value : delegate.values(POSITION))
            result.push_back(value.toLongLong());
        return result;
    }

    /// Lets the main queue run the focuser's deferred gate close.
    static void drainMainQueue() { testkit::runFor(30ms); }

    RecordingDelegate windowDelegate;
    RecordingDelegate delegate;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SIFocuserDriver> driver;
    std::shared_ptr<SIFocuser> focuser;
};

TEST_F(SIFocuserTest, DriverReportsOneIdleTimedFocuserBeforeItReturns)
{
    EXPECT_EQ(driver->name(), "Focuser Simulator Driver");
    const auto added = windowDelegate.named("driverNotificationDeviceAdded").front();
    // The device comes from this driver and is announced on the creating thread before create
    // returns.
    EXPECT_EQ(added.sender, driver.get());
    EXPECT_EQ(added.thread, std::this_thread::get_id());
    EXPECT_EQ(focuser->name(), "Focuser Simulator");
    EXPECT_EQ(focuser->type(), QKFocuserType::Timed);
    EXPECT_EQ(focuser->speed(), 1.0);
}

TEST_F(SIFocuserTest, ConnectResetsPositionAndStepsOnlyWhenAsked)
{
    simulatedFocuserPosition = 42;
    EXPECT_TRUE(focuser->connectWithDelegate(delegate));
    EXPECT_EQ(delegate.values("focuserNotificationConnected"), QVariantList{true});
    // Connecting starts at 0 whatever the shared simulated position held.
    EXPECT_EQ(focuser->position(), 0);
    testkit::runFor(50ms);
    // No pause recorded means the worker stays idle until a move is ordered.
    EXPECT_TRUE(clock->pauses().empty()) << "the worker stepped without a move";
    EXPECT_EQ(delegate.count(POSITION), 0u);
}

TEST_F(SIFocuserTest, MoveOutByFiveReportsEachStepFromTheWorkerThenStays)
{
    focuser->connectWithDelegate(delegate);
    focuser->moveOut(5);
    ASSERT_TRUE(clock->waitForSleepers(1));
    // The first step comes before the first pause, so four further 10 ms steps give five
    // positions.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(clock->step(10ms));
    EXPECT_EQ(positions(), (std::vector<qint64>{1, 2, 3, 4, 5}));
    for (const auto &n : delegate.named(POSITION)) {
        // The second argument is false for every step of this move.
        EXPECT_EQ(n.arguments.at(1), false);
        EXPECT_NE(n.thread, std::this_thread::get_id());
    }
    for (const auto pause : clock->pauses())
        EXPECT_EQ(pause, 10ms);

    // Once the gate has closed the worker neither steps nor pauses any more.
    drainMainQueue();
    // With the gate closed, advancing the clock must produce no new pauses.
    clock->advance(10ms);
    testkit::runFor(30ms);
    const size_t pauses = clock->pauses().size();
    clock->advance(10ms);
    testkit::runFor(30ms);
    EXPECT_EQ(clock->pauses().size(), pauses);
    EXPECT_EQ(focuser->position(), 5);
    EXPECT_EQ(delegate.count(POSITION), 5u);
}

TEST_F(SIFocuserTest, PauseBetweenStepsFollowsTheSpeed)
{
    // The three cases fit 10 ms plus 100 ms times (1 - speed): 1.0 gives 10, 0.5 gives 60, 0.0
    // gives 110.
    const std::pair<double, std::chrono::microseconds> cases[] = {{1.0, 10ms}, {0.5, 60ms}, {0.0, 110ms}};
    for (const auto &[speed, pause] : cases) {
        SCOPED_TRACE(speed);
        focuser->connectWithDelegate(delegate);
        focuser->setSpeed(speed);
        focuser->moveOut(1);
        ASSERT_TRUE(clock->waitForSleepers(1));
        EXPECT_EQ(clock->pauses().back(), pause);
        focuser->disconnect();
    }
}

TEST_F(SIFocuserTest, NegativeAmountMovesTheOtherWay)
{
    focuser->connectWithDelegate(delegate);
    // A negative inward amount moves outward: positions rise 1, 2, 3.
    focuser->moveIn(-3);
    ASSERT_TRUE(clock->waitForSleepers(1));
    ASSERT_TRUE(clock->step(10ms));
    ASSERT_TRUE(clock->step(10ms));
    EXPECT_EQ(positions(), (std::vector<qint64>{1, 2, 3}));
}

TEST_F(SIFocuserTest, StopEndsAContinuousMotionWhereItIs)
{
    focuser->connectWithDelegate(delegate);
    // With no amount the motion continues until stopped; it goes -1, -2, -3 over two pauses.
    focuser->moveIn();
    ASSERT_TRUE(clock->waitForSleepers(1));
    ASSERT_TRUE(clock->step(10ms));
    ASSERT_TRUE(clock->step(10ms));
    focuser->stop();
    const int64_t stopped = focuser->position();
    EXPECT_EQ(stopped, -3);
    clock->advance(50ms);
    testkit::runFor(30ms);
    focuser->stop();   // a second stop does nothing
    clock->advance(50ms);
    testkit::runFor(30ms);
    EXPECT_EQ(focuser->position(), stopped);
    EXPECT_EQ(positions(), (std::vector<qint64>{-1, -2, -3}));
}

TEST_F(SIFocuserTest, AMoveByZeroStepsLeavesTheWorkerAsleep)
{
    focuser->connectWithDelegate(delegate);
    // Zero-step orders in either direction must not start the worker.
    focuser->moveOut(0);
    focuser->moveIn(0);
    testkit::runFor(50ms);
    EXPECT_TRUE(clock->pauses().empty()) << "the worker went on stepping idly";

    focuser->moveOut(2);
    ASSERT_TRUE(clock->waitForSleepers(1));
    ASSERT_TRUE(clock->step(10ms));
    EXPECT_EQ(positions(), (std::vector<qint64>{1, 2}));
}

TEST_F(SIFocuserTest, NewMoveOrderedBeforeTheDeferredCloseIsNotSwallowed)
{
    focuser->connectWithDelegate(delegate);
    focuser->moveOut(1);
    // One step needs no pause, so the single sleeper is the worker after it has posted the close.
    ASSERT_TRUE(clock->waitForSleepers(1));   // last step done, gate close posted
    focuser->moveOut(2);                      // ordered before the main queue ran the close
    drainMainQueue();
    ASSERT_TRUE(clock->step(10ms));
    ASSERT_TRUE(clock->step(10ms));
    // The second order is kept and continues from 1 to 3 instead of being closed off.
    EXPECT_EQ(positions(), (std::vector<qint64>{1, 2, 3}));
}

TEST_F(SIFocuserTest, DisconnectDuringMotionEndsTheWorkerAndForgetsTheMotion)
{
    focuser->connectWithDelegate(delegate);
    focuser->moveOut(100);
    ASSERT_TRUE(clock->waitForSleepers(1));
    // Disconnect mid-move, after the first of 100 steps.
    focuser->disconnect();
    EXPECT_EQ(delegate.values("focuserNotificationConnected"), (QVariantList{true, false}));
    EXPECT_EQ(focuser->delegate(), nullptr);
    clock->advance(1s);
    testkit::runFor(30ms);
    // Only the first step was reported; the rest of the order is gone.
    EXPECT_EQ(positions(), (std::vector<qint64>{1}));

    // Connecting again starts idle: the old order does not come back.
    const size_t pauses = clock->pauses().size();
    focuser->connectWithDelegate(delegate);
    clock->advance(1s);
    testkit::runFor(30ms);
    // Reconnecting starts idle at 0: no pauses, and the old order is not resumed.
    EXPECT_EQ(clock->pauses().size(), pauses);
    EXPECT_EQ(focuser->position(), 0);
}

} // namespace
