// A 24-megapixel camera file from the SDK's transfer event to the frame the window receives.
#include "drivers/canon/CanonCamera.h"
#include "drivers/canon/CanonCameraDriver.h"
#include "image/FITSImage.h"
#include "platform/edsdk/VirtualEdsdk.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <condition_variable>

namespace {

class FrameWaiter : public QKDriverDelegate, public QKCameraDelegate {
public:
    std::shared_ptr<QKDevice> camera;

    /// The next frame, or nullptr when none came within a minute.
    std::shared_ptr<FITSImage> next()
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(1), [&] { return arrived_; });
        // Clearing the flag readies the next wait; the move leaves image_ null, so a later
        // timed-out wait also returns null.
        arrived_ = false;
        return std::move(image_);
    }

    // Transfer reads this right after create returns and skips the run when it is still empty.
    void driverNotificationDeviceAdded(QKDriver *, std::shared_ptr<QKDevice> device) override { camera = device; }
    void driverNotificationDeviceRemoved(QKDriver *, std::shared_ptr<QKDevice>) override {}
    void driverNotificationMessage(QKDriver *, const QString &) override {}
    // A device notification wakes next with no frame, so Transfer stops with an error instead of
    // waiting out the minute.
    void deviceNotification(QKDevice *, bool, const QString &) override { deliver(nullptr); }
    void guiderNotification(QKGuider *, bool) override {}
    void cameraNotificationConnected(QKCamera *, bool) override {}
    void cameraNotificationTemperature(QKCamera *, std::optional<double>) override {}
    void cameraNotificationRemainingTime(QKCamera *, double) override {}
    void cameraNotificationImage(QKCamera *, std::shared_ptr<FITSImage> image) override { deliver(std::move(image)); }
    void cameraNotificationBatteryLevel(QKCamera *, int64_t) override {}
    void cameraNotificationIsoChanged(QKCamera *, bool, bool, bool, bool, bool, bool, bool, bool) override {}
    void cameraNotificationMode(QKCamera *, const QString &, bool, bool, bool, bool, bool, bool, bool, bool, bool, bool) override
    {
    }

private:
    void deliver(std::shared_ptr<FITSImage> image)
    {
        // Image and flag change under the mutex that next waits with, so the predicate never sees
        // one without the other.
        std::lock_guard lock(mutex_);
        image_ = std::move(image);
        arrived_ = true;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    std::shared_ptr<FITSImage> image_;
};

void Transfer(benchmark::State &state, bool raw)
{
    static int argc = 1;
    static char name[] = "bench";
    static char *argv[] = {name, nullptr};
    static QGuiApplication *app = new QGuiApplication(argc, argv); // image plug-ins need one
    (void)app;

    // Clears the virtual SDK and attaches one body; the file, a DNG or a JPEG at 6000 x 4000, is
    // built once and only queued inside the loop.
    edsdk::VirtualEdsdk::reset();
    auto body = std::make_shared<edsdk::VirtualCanonCamera>("Canon EOS 80D", false);
    body->setShotTimeFactor(0.0);
    edsdk::VirtualEdsdk::attach(body);
    const QByteArray file =
        raw ? edsdk::cameraDng(6000, 4000, "Canon EOS 80D") : edsdk::cameraJpeg(6000, 4000, "Canon EOS 80D", 148);
    FrameWaiter waiter;
    auto driver = CanonCameraDriver::create(waiter);
    auto camera = std::dynamic_pointer_cast<CanonCamera>(waiter.camera);
    if (!camera || !camera->connectWithDelegate(waiter)) {
        state.SkipWithError("no virtual camera");
        return;
    }
    for (auto _ : state) {
        // Each iteration queues the file under a name whose extension matches its kind, then
        // starts an exposure and waits for the decoded frame.
        body->queueFile(file, raw ? "IMG_0001.DNG" : "IMG_0001.JPG");
        camera->startExposure(0, false, false);
        const auto image = waiter.next();
        // A null frame or a width other than 6000 ends the loop; the bytes reported afterwards use
        // only the iterations counted so far.
        if (!image || image->width() != 6000) {
            state.SkipWithError("no frame arrived");
            break;
        }
        // Reading the red plane keeps the decoded result in use.
        benchmark::DoNotOptimize(image->red());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * file.size());
    // Every reference to the camera and the driver, the waiter's included, is dropped before the
    // body is detached and the virtual SDK drained.
    camera->disconnect();
    camera.reset();
    driver.reset();
    waiter.camera.reset();
    edsdk::VirtualEdsdk::detach(body);
    (void)edsdk::VirtualEdsdk::drain();
}

} // namespace

// The same measurement for a raw DNG and for a JPEG.
BENCHMARK_CAPTURE(Transfer, Dng24MP, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Transfer, Jpeg24MP, false)->Unit(benchmark::kMillisecond)->UseRealTime();
