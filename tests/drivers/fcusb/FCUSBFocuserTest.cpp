/*
 * Drives the FCUSB focuser driver over a fake HID backend that records each output report with its
 * time and whether it reached a device. The driver looks for controllers when it is created and on
 * each checkDevices call, and reports each one to the window as a timed focuser. The focuser turns
 * speed, moves, stops and disconnects into three-byte reports whose last byte is the motor power.
 * Timed moves schedule a stop, which is checked against later moves, unplugging and the focuser
 * being released. Failures to open a controller or to start HID access are checked through the
 * log.
 */
#include "drivers/fcusb/FCUSBFocuser.h"

#include "DriverKit.h"
#include "EventLoop.h"
#include "LogRecorder.h"
#include "platform/hid/FakeHIDBackend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;
using testkit::RecordingDelegate;
using Bytes = std::vector<uint8_t>;

namespace {

class FCUSBFocuserTest : public ::testing::Test {
protected:
    /// Plugs one controller, makes the driver and returns the focuser it reported.
    std::shared_ptr<FCUSBFocuser> plugAndFind(uint16_t product = 0x9023)
    {
        // The plugged controller's path is kept so sent() can read its reports.
        path = backend->plug(FCUSB_VENDOR, product);
        driver = FCUSBFocuserDriver::create(window, backend);
        const auto added = window.named("driverNotificationDeviceAdded");
        // Any count but one means the lookup went wrong, and the caller gets nullptr.
        if (added.size() != 1)
            return nullptr;
        return std::dynamic_pointer_cast<FCUSBFocuser>(added.front().device);
    }

    std::vector<Bytes> sent() const
    {
        std::vector<Bytes> result;
        for (const auto &report : backend->reports(path))
            result.push_back(report.bytes);
        return result;
    }

    std::shared_ptr<FakeHIDBackend> backend = std::make_shared<FakeHIDBackend>();
    RecordingDelegate window; // driver reports and focuser reports, in one order
    std::shared_ptr<FCUSBFocuserDriver> driver;
    std::string path;
};

TEST_F(FCUSBFocuserTest, MatchesTheThreeProductsOfTheVendorOnly)
{
    for (const uint16_t product : FCUSB_PRODUCTS)
        backend->plug(FCUSB_VENDOR, product);
    // A wrong product from the right vendor and the right product from another vendor are both
    // passed over.
    backend->plug(FCUSB_VENDOR, 0x9025);
    backend->plug(0x134B, 0x9023);
    driver = FCUSBFocuserDriver::create(window, backend);

    EXPECT_EQ(driver->name(), "FCUSB Focuser Driver");
    const auto added = window.named("driverNotificationDeviceAdded");
    ASSERT_EQ(added.size(), 3u);
    for (const auto &report : added) {
        EXPECT_EQ(report.sender, driver.get());
        const auto focuser = std::dynamic_pointer_cast<QKFocuser>(report.device);
        ASSERT_TRUE(focuser);
        EXPECT_EQ(focuser->name(), "FCUSB Focuser");
        EXPECT_EQ(focuser->type(), QKFocuserType::Timed);
        EXPECT_EQ(focuser->position(), 0);
        EXPECT_EQ(focuser->speed(), 1.0);
    }

    // One plugged in later is found by the next look.
    backend->plug(FCUSB_VENDOR, 0x9024);
    // The controller plugged after the driver was made appears on the next checkDevices.
    driver->checkDevices();
    EXPECT_EQ(window.count("driverNotificationDeviceAdded"), 4u);
}

TEST_F(FCUSBFocuserTest, SpeedIsTheMotorPowerOver255)
{
    const auto focuser = plugAndFind();
    ASSERT_TRUE(focuser);
    struct Case {
        double speed;
        uint8_t power;
    };
    // Power is speed × 255 cut to an integer and held within 0–255: 0.5 gives 127.5 → 127, 0.999
    // gives 254.7 → 254, 1.7 gives 255, and −0.2 and NaN give 0; speed then reads back as power /
    // 255.
    const Case cases[] = {
        {0.5, 127}, {1.0, 255}, {0.0, 0}, {0.999, 254}, {1.7, 255}, {-0.2, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const Case &c : cases) {
        focuser->setSpeed(c.speed);
        EXPECT_DOUBLE_EQ(focuser->speed(), c.power / 255.0) << "speed " << c.speed;
        focuser->moveIn();
        EXPECT_EQ(sent().back(), (Bytes{0x00, 0x31, c.power})) << "speed " << c.speed;
    }
}

TEST_F(FCUSBFocuserTest, ConnectStopsTheMotorAndDisconnectSendsTheZeroReport)
{
    const auto focuser = plugAndFind();
    ASSERT_TRUE(focuser);
    RecordingDelegate delegate;
    EXPECT_TRUE(focuser->connectWithDelegate(delegate));
    EXPECT_EQ(delegate.values("focuserNotificationConnected"), QVariantList{true});
    // Connecting sends a stop with power 0 and leaves speed at 0.
    EXPECT_EQ(focuser->speed(), 0.0);

    focuser->setSpeed(0.5);
    focuser->moveIn();
    focuser->moveOut();
    focuser->stop();
    focuser->disconnect();
    EXPECT_EQ(focuser->speed(), 0.0);
    EXPECT_EQ(delegate.values("focuserNotificationConnected"), (QVariantList{true, false}));
    // In order: the stop at connect, then in, out and stop each carrying power 127, then the
    // all-zero report of the disconnect.
    EXPECT_EQ(sent(), (std::vector<Bytes>{
                          {0x00, 0x20, 0x00}, {0x00, 0x31, 127}, {0x00, 0x32, 127}, {0x00, 0x20, 127}, {0x00, 0x00, 0x00}}));
}

TEST_F(FCUSBFocuserTest, TimedMoveStopsAfterItsTimeAndEndsALaterMoveToo)
{
    const auto focuser = plugAndFind();
    ASSERT_TRUE(focuser);
    RecordingDelegate delegate;
    focuser->connectWithDelegate(delegate);
    focuser->setSpeed(0.5);

    // The argument is a duration: the stop report must come at least 50 ms after the move.
    focuser->moveIn(50);
    ASSERT_TRUE(testkit::runUntil([&] { return sent().size() == 3; }));
    auto reports = backend->reports(path);
    EXPECT_EQ(reports[1].bytes, (Bytes{0x00, 0x31, 127}));
    EXPECT_EQ(reports[2].bytes, (Bytes{0x00, 0x20, 127}));
    EXPECT_GE(reports[2].time - reports[1].time, 50ms);

    // The stop of a timed move falls due whatever was ordered meanwhile.
    focuser->moveOut(50);
    focuser->moveIn();
    // Reports four to six are the out move, the in move and the out move's stop; the count must
    // stay at six afterwards, so no second stop follows.
    ASSERT_TRUE(testkit::runUntil([&] { return sent().size() == 6; }));
    EXPECT_EQ(sent()[5], (Bytes{0x00, 0x20, 127}));
    testkit::runFor(100ms);
    EXPECT_EQ(sent().size(), 6u);
}

TEST_F(FCUSBFocuserTest, UnpluggingReportsDisconnectedThenRemovedAndPendingStopsTouchNothing)
{
    const auto focuser = plugAndFind();
    ASSERT_TRUE(focuser);
    focuser->connectWithDelegate(window);
    focuser->setSpeed(1.0);
    // Two timed moves leave two stops pending when the controller is unplugged.
    focuser->moveIn(20);
    focuser->moveOut(30);

    backend->unplug(path);
    // Unplugging alone reports nothing; the next checkDevices disconnects the focuser and then
    // removes it, in that order in the window.
    driver->checkDevices();
    std::vector<QString> order;
    for (const auto &n : window.notifications())
        order.push_back(n.name);
    EXPECT_EQ(order, (std::vector<QString>{"driverNotificationDeviceAdded", "focuserNotificationConnected",
                                           "focuserNotificationConnected", "driverNotificationDeviceRemoved"}));
    EXPECT_EQ(window.values("focuserNotificationConnected"), (QVariantList{true, false}));
    EXPECT_EQ(window.named("driverNotificationDeviceRemoved").front().device, focuser);
    // An open count of zero shows the handle was released.
    EXPECT_EQ(backend->openCount(path), 0);
    // The zero report of the disconnect went out before the release (to a device already gone).
    EXPECT_EQ(sent().back(), (Bytes{0x00, 0x00, 0x00}));
    EXPECT_FALSE(backend->reports(path).back().delivered);

    // The stops fall due with the handle released; the window still holds the focuser.
    const size_t before = sent().size();
    // 80 ms covers both pending stops, at 20 and 30 ms.
    testkit::runFor(80ms);
    EXPECT_EQ(sent().size(), before);
    // After removal a move sends nothing either.
    focuser->moveIn();
    EXPECT_EQ(sent().size(), before);

    // A second look finds nothing more to report.
    driver->checkDevices();
    EXPECT_EQ(window.count("driverNotificationDeviceRemoved"), 1u);
}

TEST_F(FCUSBFocuserTest, PendingStopOfAFocuserNobodyHoldsAnyMoreIsDropped)
{
    auto focuser = plugAndFind();
    ASSERT_TRUE(focuser);
    focuser->moveIn(10);
    window.clear();
    // With the focuser and driver dropped, only the moveIn report exists; the stop due after 10 ms
    // sends nothing.
    focuser.reset();
    driver.reset(); // closes the controller
    EXPECT_EQ(backend->openCount(path), 0);
    testkit::runFor(50ms);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(FCUSBFocuserTest, ControllerThatCannotBeOpenedIsLoggedOnceAndNotOffered)
{
    testkit::LogRecorder log;
    // The false argument plugs a controller that cannot be opened.
    const std::string locked = backend->plug(FCUSB_VENDOR, 0x903F, false);
    driver = FCUSBFocuserDriver::create(window, backend);
    // Three looks in all, counting creation, still log the failure once, and that line names the
    // device path and the rules file.
    driver->checkDevices();
    driver->checkDevices();
    EXPECT_EQ(window.count("driverNotificationDeviceAdded"), 0u);
    const QStringList lines = log.linesContaining(QString::fromStdString(locked));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.front().contains("70-queltvor-fcusb.rules")) << lines.front().toStdString();
}

TEST_F(FCUSBFocuserTest, HIDAccessThatCannotStartIsLoggedForEachProduct)
{
    testkit::LogRecorder log;
    // With HID access failing with −1, which the log shows as 0xffffffff, one line is logged for
    // each of the three products and nothing is offered.
    backend->setInitResult(-1);
    backend->plug(FCUSB_VENDOR, 0x9023);
    driver = FCUSBFocuserDriver::create(window, backend);
    EXPECT_EQ(window.count("driverNotificationDeviceAdded"), 0u);
    EXPECT_EQ(log.linesContaining("Failed to open HID manager (0xffffffff)").size(), 3);
}

} // namespace
