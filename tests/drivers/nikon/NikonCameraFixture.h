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

#include <atomic>
#include <thread>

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

/// A manual clock whose wall time can also be stepped, as NTP does, while its steady time goes on unmoved.
class SteppedWallClock : public testkit::ManualClock {
public:
    [[nodiscard]] QDateTime now() const override { return ManualClock::now().addMSecs(wallStep_.load()); }
    void stepWallClock(std::chrono::milliseconds step) { wallStep_ += step.count(); }

private:
    std::atomic<qint64> wallStep_ = 0;
};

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
        standIn.release();
        for (std::thread &thread : beside)
            thread.join();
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

    /// Waits for the condition without running the main loop: while the stand-in holds a request, the
    /// module's poll on this thread would wait for it as well.
    [[nodiscard]] static bool waitWithoutPolling(const std::function<bool()> &condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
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

    /// Starts a bulb exposure and waits until its shutter opened and the worker sleeps towards its first
    /// step. A camera slow to open holds the open request while the clock moves on by `opening`.
    void openBulb(double duration, std::chrono::milliseconds opening = std::chrono::milliseconds(0))
    {
        ASSERT_TRUE(clock->waitForSleepers(1));
        if (opening.count() > 0)
            standIn.holdNext(kNkMAIDCommand_CapStart, kNkMAIDCapability_BulbStart);
        // Once its countdown is set, the opener wakes the worker, which goes back to sleep.
        size_t pauses = clock->pauses().size();
        camera->startExposure(duration, false, false);
        if (opening.count() > 0) {
            ASSERT_TRUE(waitWithoutPolling([&] { return standIn.held() == 1; }));
            ASSERT_TRUE(clock->step(opening));
            pauses = clock->pauses().size();
            standIn.release();
        }
        ASSERT_TRUE(testkit::runUntil([&] {
            int64_t opened = -1;
            standIn.bulbTimes(1, &opened, nullptr);
            return opened >= 0 && bulbLength() < 0 && clock->pauses().size() > pauses;
        }));
        ASSERT_TRUE(clock->waitForSleepers(1));
    }

    /// Connects and starts a bulb exposure whose open request the camera holds until `standIn.release()`.
    void startBulbHeldAtItsOpen(double duration)
    {
        connect();
        ASSERT_TRUE(clock->waitForSleepers(1));
        standIn.clearCalls();
        standIn.holdNext(kNkMAIDCommand_CapStart, kNkMAIDCapability_BulbStart);
        camera->startExposure(duration, false, false);
        ASSERT_TRUE(waitWithoutPolling([&] { return standIn.held() == 1; }));
    }

    /// The countdown, the shutter's time and the frame of a 3 s bulb that ran to its end.
    void expectFullThreeSecondBulb()
    {
        EXPECT_EQ(delegate.values(REMAINING), (QVariantList{2.0, 1.0, 0.0}));
        EXPECT_EQ(bulbLength(), 3000000);
        ASSERT_TRUE(pollForImages(1));
        ASSERT_TRUE(delegate.named(IMAGE)[0].image);
        EXPECT_EQ(card(*delegate.named(IMAGE)[0].image, "EXPTIME"), "EXPTIME =                3.000 / Exposure time [s]");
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
    std::shared_ptr<SteppedWallClock> clock = std::make_shared<SteppedWallClock>();
    std::vector<std::thread> beside; // calls that wait on a held request; joined after the release
    std::shared_ptr<NikonCameraDriver> driver;
    std::shared_ptr<NikonCamera> camera;
};

} // namespace nikontest
