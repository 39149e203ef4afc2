/*
 * Tests the Canon camera driver against the VirtualEdsdk fake. attach plugs virtual camera bodies
 * into the fake, and failNext makes chosen SDK calls fail. startDriver starts the driver, whose
 * device notifications the RecordingDelegate window records by entry name. The fake logs every SDK
 * call and counts installed handlers, so tests check call order, handler cleanup and which devices
 * were added or removed.
 */
#include "CanonFixture.h"

namespace {

// Collects device names from the recorded notifications of one entry, in the order they arrived.
QStringList deviceNames(const RecordingDelegate &window, const QString &entry)
{
    QStringList names;
    for (const auto &n : window.named(entry))
        names << n.device->name();
    return names;
}

} // namespace

using CanonCameraDriverTest = CanonFixture;

// Each listed camera is fetched and given its state handler before the next one. The arrival
// handler is installed only after all of them.
TEST_F(CanonCameraDriverTest, CamerasAtStartAreReportedInListOrderEachThenGivenItsStateHandler)
{
    attach("Canon EOS 60D");
    attach("Canon EOS 450D", true);
    VirtualEdsdk::clearCalls();
    startDriver();
    EXPECT_EQ(driver->name(), "Canon Camera Driver");
    EXPECT_EQ(deviceNames(window, "driverNotificationDeviceAdded"), QStringList({"Canon EOS 60D", "Canon EOS 450D"}));
    QStringList order;
    for (const QString &call : VirtualEdsdk::calls())
        if (call.startsWith("EdsGetChildAtIndex") || call.startsWith("EdsSetCameraStateEventHandler") ||
            call.startsWith("EdsSetCameraAddedHandler"))
            order << call;
    EXPECT_EQ(order, QStringList({"EdsGetChildAtIndex(0)", "EdsSetCameraStateEventHandler(0x300, set)", "EdsGetChildAtIndex(1)",
                                  "EdsSetCameraStateEventHandler(0x300, set)", "EdsSetCameraAddedHandler(set)"}));
    // A camera is reported before it has a session.
    EXPECT_TRUE(VirtualEdsdk::calls("EdsOpenSession").isEmpty());
    EXPECT_EQ(driver->devices().size(), 2u);
}

// waitFor with a count of 2 waits for the second added notification. A direct arrival call after
// that finds no unknown camera and adds nothing.
TEST_F(CanonCameraDriverTest, PluggingInAddsOnlyTheNewCamera)
{
    attach("Canon EOS 60D");
    startDriver();
    testkit::LogRecorder log;
    attach("Canon EOS 7D");
    EXPECT_TRUE(window.waitFor("driverNotificationDeviceAdded", 2));
    EXPECT_EQ(deviceNames(window, "driverNotificationDeviceAdded"), QStringList({"Canon EOS 60D", "Canon EOS 7D"}));
    EXPECT_TRUE(log.contains("handleCameraAddEvent()"));
    // An arrival event while every camera is known reports nothing.
    driver->cameraAdded();
    EXPECT_EQ(window.count("driverNotificationDeviceAdded"), 2u);
}

// Detaching a body delivers a state event. The driver then rereads the camera list and removes
// only the device that is gone.
TEST_F(CanonCameraDriverTest, ShutdownRemovesOnlyTheMissingCamera)
{
    attach("Canon EOS 60D");
    const auto second = attach("Canon EOS 6D");
    startDriver();
    testkit::LogRecorder log;
    VirtualEdsdk::detach(second);
    ASSERT_TRUE(window.waitFor("driverNotificationDeviceRemoved"));
    ASSERT_TRUE(VirtualEdsdk::drain());
    EXPECT_EQ(deviceNames(window, "driverNotificationDeviceRemoved"), QStringList({"Canon EOS 6D"}));
    EXPECT_EQ(driver->devices().size(), 1u);
    EXPECT_TRUE(log.contains("handleStateEvent(0x00000301, 0x00000000)"));
}

// When the list cannot be read, the driver keeps every device rather than treating them all as
// gone.
TEST_F(CanonCameraDriverTest, UnreadableListAtShutdownRemovesNothing)
{
    const auto body = attach("Canon EOS 60D");
    startDriver();
    VirtualEdsdk::failNext("EdsGetCameraList", 1, EDS_ERR_DEVICE_BUSY);
    VirtualEdsdk::detach(body);
    ASSERT_TRUE(VirtualEdsdk::drain());
    EXPECT_EQ(window.count("driverNotificationDeviceRemoved"), 0u);
    EXPECT_EQ(driver->devices().size(), 1u);
}

// The failed first child is logged and skipped, and the next arrival call reports it after the
// camera already known.
TEST_F(CanonCameraDriverTest, FailedChildIsSkipped)
{
    attach("Canon EOS 60D");
    attach("Canon EOS 80D");
    VirtualEdsdk::failNext("EdsGetChildAtIndex", 1, EDS_ERR_INVALID_PARAMETER);
    testkit::LogRecorder log;
    startDriver();
    EXPECT_EQ(deviceNames(window, "driverNotificationDeviceAdded"), QStringList({"Canon EOS 80D"}));
    EXPECT_TRUE(log.contains("EdsGetChildAtIndex(0) -> 0x00000060"));
    // The next arrival finds the camera that was skipped.
    driver->cameraAdded();
    EXPECT_EQ(deviceNames(window, "driverNotificationDeviceAdded"), QStringList({"Canon EOS 80D", "Canon EOS 60D"}));
}

// When SDK start-up fails, no handler is installed, so a camera plugged in later goes unreported.
TEST_F(CanonCameraDriverTest, SdkThatDoesNotStartFindsNothingAndInstallsNothing)
{
    attach("Canon EOS 60D");
    VirtualEdsdk::failNext("EdsInitializeSDK", 1, EDS_ERR_INTERNAL_ERROR);
    startDriver();
    EXPECT_EQ(window.count("driverNotificationDeviceAdded"), 0u);
    EXPECT_EQ(VirtualEdsdk::installedHandlers(), 0);
    attach("Canon EOS 7D");
    EXPECT_EQ(window.count("driverNotificationDeviceAdded"), 0u);
}

// Reattaching the same body yields a new device object, and the detached one is no longer counted.
TEST_F(CanonCameraDriverTest, ReattachedCameraComesBackAsANewCamera)
{
    const auto body = attach("Canon EOS 60D");
    startDriver();
    const auto first = window.named("driverNotificationDeviceAdded").front().device;
    VirtualEdsdk::detach(body);
    ASSERT_TRUE(window.waitFor("driverNotificationDeviceRemoved"));
    VirtualEdsdk::attach(body);
    ASSERT_TRUE(window.waitFor("driverNotificationDeviceAdded", 2));
    EXPECT_NE(window.named("driverNotificationDeviceAdded").back().device, first);
    EXPECT_EQ(driver->devices().size(), 1u);
}

TEST_F(CanonCameraDriverTest, DroppedDriverAndCameraReceiveNoEvents)
{
    const auto body = connectBody();
    // Events queued for a camera that is then dropped must find nobody: handlers are gone and
    // their contexts no longer resolve (run under ASan to see any stray call).
    VirtualEdsdk::holdEvents(true);
    body->setCameraProperty(kEdsPropID_AEModeSelect, 0x02);
    body->setCameraProperty(kEdsPropID_ISOSpeed, 0x60);
    camera->startExposure(0, false, false);
    camera->disconnect();
    std::weak_ptr<CanonCamera> weak = camera;
    camera.reset();
    driver.reset();
    window.clear();
    delegate.clear();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(VirtualEdsdk::installedHandlers(), 0);
    testkit::LogRecorder log;
    VirtualEdsdk::attach(std::make_shared<VirtualCanonCamera>("Canon EOS 7D", false));
    VirtualEdsdk::detach(body);
    VirtualEdsdk::holdEvents(false);
    ASSERT_TRUE(VirtualEdsdk::drain());
    EXPECT_EQ(log.count("handle"), 0) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(window.notifications().empty());
    EXPECT_TRUE(delegate.notifications().empty());
}
