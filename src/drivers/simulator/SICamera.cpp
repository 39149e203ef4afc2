/*
 * Simulates a camera from sample FITS files. Connecting starts a worker thread that calls tick
 * once a second; exposures of 1 s or more are counted down there through remainingTime_, while
 * shorter ones run exposeShort on the background queue, tagged with the connection count taken at
 * start. Both paths take the requested binning and frame with takeRequest, build the image with
 * makeFrame and report it to the camera delegate, and the abort flag is consumed by whichever path
 * owns the exposure. create checks the samples once and reports one camera sized from Mono.fits.
 */
#include "drivers/simulator/SICamera.h"

#include "drivers/simulator/SIFocuser.h"
#include "image/FITSImage.h"
#include "support/Dispatch.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

using namespace std::chrono_literals;

namespace {

const QKPizelSize PIXEL_SIZE{4.54, 4.54};

// For example folder /data and name Mono give /data/Mono.fits.
QString samplePath(const QString &folder, const QString &name)
{
    return folder + u'/' + name + QStringLiteral(".fits");
}

} // namespace

// Requested and last frame start as the whole sensor, so an exposure without setFrame is full
// size.
SICamera::SICamera(QString sampleFolder, QKResolution resolution)
    : sampleFolder_(std::move(sampleFolder)),
      resolution_(resolution),
      lastFrame_{0, 0, resolution.width, resolution.height},
      requestedFrame_{0, 0, resolution.width, resolution.height}
{
}

SICamera::~SICamera() = default;

QString SICamera::name() const
{
    return QStringLiteral("CCD Simulator");
}

std::vector<QKBinning> SICamera::supportedBinning() const
{
    return {{1, 1}, {2, 2}};
}

QKBinning SICamera::binning() const
{
    std::lock_guard lock(requestLock_);
    return lastBinning_;
}

void SICamera::setBinning(QKBinning binning)
{
    std::lock_guard lock(requestLock_);
    requestedBinning_ = binning;
}

QKResolution SICamera::resolution() const
{
    return resolution_;
}

QKPizelSize SICamera::pixelSize() const
{
    return PIXEL_SIZE;
}

QKFrame SICamera::frame() const
{
    std::lock_guard lock(requestLock_);
    return lastFrame_;
}

void SICamera::setFrame(QKFrame frame)
{
    std::lock_guard lock(requestLock_);
    requestedFrame_ = frame;
}

bool SICamera::canSubframe() const
{
    return true;
}

std::optional<double> SICamera::temperature() const
{
    return 20.0;
}

// Any earlier worker is stopped before the new one starts, so one camera never has two tick loops.
bool SICamera::connectWithDelegate(QKCameraDelegate &delegate)
{
    QKCamera::connectWithDelegate(delegate);
    stopWorkerThread(thread_);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    delegate.cameraNotificationConnected(this, true);
    delegate.cameraNotificationMode(this, QStringLiteral("Simulation"), true, true, false, false, false, false,
                                    false, false, false, false);
    delegate.cameraNotificationTemperature(this, temperature());
    return true;
}

void SICamera::disconnect()
{
    // The worker is stopped first so no tick runs while the state below is reset.
    stopWorkerThread(thread_);
    // The exposure ends with the connection: a later connection must not receive its frame.
    ++connection_;
    remainingTime_.store(0.0);
    aborted_.store(false);
    QKCamera::disconnect();
}

void SICamera::startExposure(double duration, bool dark, bool preview)
{
    markExposureStart();
    dark_.store(dark);
    // An abort sent while idle (a window stopping between frames) belongs to no exposure: left armed,
    // it would end this one.
    aborted_.store(false);
    // Example: 0.5 s goes to the background queue, 1.0 s to the worker. The running count is
    // raised before the task is queued, so tick leaves any abort to it; a task whose camera is
    // gone does nothing.
    if (duration < 1.0) {
        ++shortExposures_;
        std::weak_ptr<QKDevice> weak = weak_from_this();
        runInBackground([weak, duration, connection = connection_.load()] {
            if (const auto self = std::static_pointer_cast<SICamera>(weak.lock())) {
                self->exposeShort(duration, connection);
                --self->shortExposures_;
            }
        });
        return;
    }
    duration_.store(duration);
    remainingTime_.store(duration);
}

void SICamera::abortExposure()
{
    aborted_.store(true);
}

void SICamera::run(std::stop_token stop)
{
    qInfo().noquote() << QStringLiteral("Thread for %1 started").arg(name());
    while (!stop.stop_requested()) {
        tick(stop);
        clock().sleepFor(1s, stop);
    }
    qInfo().noquote() << QStringLiteral("Thread for %1 finished").arg(name());
}

void SICamera::tick(std::stop_token stop)
{
    // Only with no short exposure running: then any abort, counting down or not, clears the
    // countdown and reports an image notification without an image.
    if (shortExposures_.load() == 0 && aborted_.exchange(false)) {
        remainingTime_.store(0.0);
        if (QKCameraDelegate *delegate = this->delegate())
            delegate->cameraNotificationImage(this, nullptr);
        return;
    }
    const double remaining = remainingTime_.load();
    if (remaining <= 0)
        return;
    // Example: 2.5 s goes 1.5, 0.5, then 0 (clamped), each value reported; the frame follows the
    // tick that reaches 0.
    const double left = std::max(remaining - 1.0, 0.0);
    remainingTime_.store(left);
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationRemainingTime(this, left);
    if (left > 0)
        return;
    // A false result from the 100 ms readout pause ends the tick without a frame; with the
    // countdown already 0 the exposure is dropped.
    if (!clock().sleepFor(100ms, stop))
        return;
    // Binning and frame are read at readout, so changes made during the countdown still apply.
    const Request request = takeRequest();
    std::shared_ptr<FITSImage> image;
    synchronized(this, [&] { image = makeFrame(request, duration_.load()); });
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationImage(this, std::move(image));
}

QKCameraDelegate *SICamera::delegateOf(uint64_t connection) const
{
    return connection_.load() == connection ? delegate() : nullptr;
}

void SICamera::exposeShort(double duration, uint64_t connection)
{
    // Checked before takeRequest so a task from an ended connection leaves the last binning and
    // frame untouched.
    if (!delegateOf(connection))
        return;
    const Request request = takeRequest();
    duration_.store(duration);
    if (QKCameraDelegate *delegate = delegateOf(connection))
        delegate->cameraNotificationRemainingTime(this, duration);
    // Negative durations sleep 0; 0.25 s becomes 250000 µs.
    clock().sleepFor(std::chrono::microseconds(std::llround(std::max(duration, 0.0) * 1e6)));
    // If the connection ended during the sleep, the exposure ends with no report.
    if (QKCameraDelegate *delegate = delegateOf(connection))
        delegate->cameraNotificationRemainingTime(this, 0.0);
    else
        return;
    // An abort ends this exposure here, so no stray "no image" reaches a later exposure.
    if (aborted_.exchange(false)) {
        if (QKCameraDelegate *delegate = delegateOf(connection))
            delegate->cameraNotificationImage(this, nullptr);
        return;
    }
    std::shared_ptr<FITSImage> image;
    synchronized(this, [&] { image = makeFrame(request, duration); });
    if (QKCameraDelegate *delegate = delegateOf(connection))
        delegate->cameraNotificationImage(this, std::move(image));
}

SICamera::Request SICamera::takeRequest()
{
    std::lock_guard lock(requestLock_);
    lastBinning_ = requestedBinning_;
    lastFrame_ = requestedFrame_;
    return {lastBinning_, lastFrame_};
}

std::shared_ptr<FITSImage> SICamera::makeFrame(const Request &request, double duration)
{
    // Only the horizontal binning counts, at least 1, and any factor other than 1 picks the 2x2
    // sample.
    const int64_t factor = std::max<int64_t>(request.binning.horizontal, 1);
    const QString path = samplePath(sampleFolder_, factor == 1 ? QStringLiteral("Mono") : QStringLiteral("Mono_2x2"));
    std::shared_ptr<FITSImage> image = FITSImage::initWithPath(path);
    if (!image) {
        qWarning().noquote() << QStringLiteral("Camera simulator cannot load its sample %1").arg(path);
        return nullptr;
    }
    const QKFrame &frame = request.frame;
    // Coordinates use integer division before conversion: at binning 2, left 101 and width 501
    // become 50 and 250.
    image->subframe(QRectF(double(frame.left / factor), double(frame.top / factor), double(frame.width / factor),
                           double(frame.height / factor)));
    // A focuser at 0 gives no blur; otherwise the blur amount is the distance from 0, capped at
    // the int32_t maximum.
    const int64_t position = simulatedFocuserPosition.load();
    if (position != 0)
        image->blur(int32_t(std::min<int64_t>(std::llabs(position), std::numeric_limits<int32_t>::max())));
    image->randomNoise(dark_.load());
    addHeaders(*image, duration);
    return image;
}

std::shared_ptr<SICameraDriver> SICameraDriver::create(QKDriverDelegate &delegate, const QString &sampleFolder)
{
    std::shared_ptr<SICameraDriver> driver(new SICameraDriver(delegate));
    const QString mono = samplePath(sampleFolder, QStringLiteral("Mono"));
    const QString binned = samplePath(sampleFolder, QStringLiteral("Mono_2x2"));
    // Mono_2x2.fits is only checked for existence; Mono.fits is loaded and must have a positive
    // size, which becomes the camera's resolution.
    const std::shared_ptr<FITSImage> sample = QFileInfo::exists(binned) ? FITSImage::initWithPath(mono) : nullptr;
    if (!sample || sample->width() < 1 || sample->height() < 1) {
        const QString message = QStringLiteral("Camera simulator's sample frames are missing in %1").arg(sampleFolder);
        qWarning().noquote() << message;
        delegate.driverNotificationMessage(driver.get(), message);
        // With samples missing, the driver is still returned but offers no camera.
        return driver;
    }
    const QKResolution resolution{int64_t(sample->width()), int64_t(sample->height())};
    delegate.driverNotificationDeviceAdded(driver.get(), std::make_shared<SICamera>(sampleFolder, resolution));
    return driver;
}

QString SICameraDriver::name() const
{
    return QStringLiteral("Camera Simulator Driver");
}

QString SICameraDriver::defaultSampleFolder()
{
    return QCoreApplication::applicationDirPath();
}
