#pragma once

// A clean camera SDK for each test: virtual cameras on a clock the test moves, a driver and a
// recording window; at the end every SDK reference must be released and every handler removed.
#include "drivers/canon/CanonCamera.h"
#include "drivers/canon/CanonCameraDriver.h"
#include "platform/edsdk/VirtualEdsdk.h"

#include "DriverKit.h"
#include "EventLoop.h"
#include "LogRecorder.h"
#include "Settings.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using edsdk::VirtualCanonCamera;
using edsdk::VirtualEdsdk;
using testkit::ManualClock;
using testkit::RecordingDelegate;

class CanonFixture : public ::testing::Test {
protected:
    void SetUp() override { VirtualEdsdk::reset(); }

    void TearDown() override
    {
        if (camera && camera->delegate())
            camera->disconnect();
        camera.reset();
        driver.reset();
        window.clear();
        delegate.clear();
        for (const auto &attached : VirtualEdsdk::cameras())
            VirtualEdsdk::detach(attached);
        EXPECT_TRUE(VirtualEdsdk::drain());
        EXPECT_EQ(VirtualEdsdk::liveReferences(), 0);
        EXPECT_EQ(VirtualEdsdk::installedHandlers(), 0);
        VirtualEdsdk::reset();
    }

    /// A body whose shots take no real time and whose bulbs are timed on the test's clock.
    std::shared_ptr<VirtualCanonCamera> attach(const QString &description, bool legacy = false)
    {
        auto body = std::make_shared<VirtualCanonCamera>(description, legacy);
        body->setShotTimeFactor(0.0);
        body->setClock([clock = clock] { return clock->steadyTime(); });
        VirtualEdsdk::attach(body);
        EXPECT_TRUE(VirtualEdsdk::drain());
        return body;
    }

    /// The driver over the attached bodies; its first camera becomes `camera`.
    void startDriver()
    {
        driver = CanonCameraDriver::create(window);
        const auto added = window.named("driverNotificationDeviceAdded");
        if (!added.empty()) {
            camera = std::dynamic_pointer_cast<CanonCamera>(added.front().device);
            camera->setClock(clock);
        }
    }

    /// One body, its driver and the camera connected to `delegate`, the worker asleep.
    std::shared_ptr<VirtualCanonCamera> connectBody(const QString &description = QStringLiteral("Canon EOS 60D"),
                                                    bool legacy = false)
    {
        auto body = attach(description, legacy);
        startDriver();
        EXPECT_TRUE(camera);
        if (!camera)
            return body;
        EXPECT_TRUE(camera->connectWithDelegate(delegate));
        EXPECT_TRUE(clock->waitForSleepers(1));
        EXPECT_TRUE(VirtualEdsdk::drain());
        delegate.clear();
        return body;
    }

    /// Moves the clock until the worker has taken the step that falls after `duration`.
    void tick(std::chrono::microseconds duration) { ASSERT_TRUE(clock->step(duration)); }

    /// Moves the clock 100 ms at a time while a live-view fetch retries, until `done` holds.
    bool retryUntil(const std::function<bool()> &done)
    {
        for (int i = 0; i < 150 && !done(); ++i) {
            clock->advance(100ms);
            if (!testkit::runUntil([&] { return done() || clock->waitForSleepers(2, 0ms); }))
                return false;
        }
        return done();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    testkit::ScopedSettings settings;
    RecordingDelegate window;
    RecordingDelegate delegate;
    std::shared_ptr<CanonCameraDriver> driver;
    std::shared_ptr<CanonCamera> camera;
};
