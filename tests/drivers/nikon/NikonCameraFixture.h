#pragma once

#include "StandInControl.h"

#include "DriverKit.h"
#include "EventLoop.h"
#include "Settings.h"
#include "drivers/nikon/NikonCamera.h"
#include "drivers/nikon/NikonCameraDriver.h"
#include "image/FITSImage.h"
#include "support/Defaults.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace nikontest {

inline const QString ADDED = QStringLiteral("driverNotificationDeviceAdded");
inline const QString REMOVED = QStringLiteral("driverNotificationDeviceRemoved");
inline const QString IMAGE = QStringLiteral("cameraNotificationImage");
inline const QString REMAINING = QStringLiteral("cameraNotificationRemainingTime");
inline const QString MESSAGE = QStringLiteral("deviceNotification");
inline const QString MODE = QStringLiteral("cameraNotificationMode");

inline QString card(const FITSImage &image, const QString &keyword)
{
    return image.header().filter(QRegularExpression("^" + QRegularExpression::escape(keyword))).value(0);
}

/// The Nikon driver over the stand-in module beside the program, with camera 1 ("D810", type 48)
/// attached before the driver starts.
class NikonCameraFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        standIn.attach(1, 48, "D810");
        driver = NikonCameraDriver::create(window);
        ASSERT_EQ(window.count(ADDED), 1u);
        camera = std::dynamic_pointer_cast<NikonCamera>(window.named(ADDED).front().device);
        ASSERT_TRUE(camera);
    }

    void TearDown() override
    {
        for (const auto &[source, device] : driver->devices())
            device->disconnect();
        nikontest::unloadModules();
        standIn.reset();
    }

    /// Cameras and the module count time on the test's clock from now on.
    void useClock()
    {
        camera->setClock(clock);
        standIn.follow(*clock);
    }

    void connect() { ASSERT_TRUE(camera->connectWithDelegate(delegate)); }

    /// One poll of the module: events and items arrive inside it.
    void poll()
    {
        ASSERT_EQ(NikonHelper::modules().size(), 1u);
        NikonHelper::modules().front()->async();
    }

    /// Polls until `count` image notifications arrived.
    [[nodiscard]] bool pollForImages(size_t count)
    {
        return testkit::runUntil([&] {
            poll();
            return delegate.count(IMAGE) >= count;
        });
    }

    /// A camera attached now, with capabilities changed before its client reads them.
    std::shared_ptr<NikonCamera> attachCamera(uint32_t id, uint32_t type, const char *name,
                                              const std::function<void()> &prepare = {})
    {
        standIn.attach(id, type, name);
        if (prepare)
            prepare();
        const size_t before = window.count(ADDED);
        poll();
        EXPECT_EQ(window.count(ADDED), before + 1);
        return std::dynamic_pointer_cast<NikonCamera>(window.named(ADDED).back().device);
    }

    /// Starts a bulb exposure and waits until its shutter opened and the worker sleeps towards its first step.
    void openBulb(double duration)
    {
        ASSERT_TRUE(clock->waitForSleepers(1));
        camera->startExposure(duration, false, false);
        ASSERT_TRUE(testkit::runUntil([&] {
            int64_t opened = -1;
            standIn.bulbTimes(1, &opened, nullptr);
            return opened >= 0 && bulbLength() < 0;
        }));
        ASSERT_TRUE(clock->waitForSleepers(1));
    }

    [[nodiscard]] int64_t bulbLength()
    {
        int64_t opened = -1, closed = -1;
        standIn.bulbTimes(1, &opened, &closed);
        return opened < 0 || closed < 0 ? -1 : closed - opened;
    }

    testkit::ScopedSettings settings;
    StandIn standIn{NikonHelper::resourceFolder() + QStringLiteral("/Type0018 Module.bundle")};
    testkit::RecordingDelegate window;
    testkit::RecordingDelegate delegate;
    std::shared_ptr<testkit::ManualClock> clock = std::make_shared<testkit::ManualClock>();
    std::shared_ptr<NikonCameraDriver> driver;
    std::shared_ptr<NikonCamera> camera;
};

} // namespace nikontest
