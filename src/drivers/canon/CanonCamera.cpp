/*
 * Drives one camera through the SDK helper: SDK events reach it through a registered weak target,
 * and a worker thread started at connection times bulb exposures and polls the battery.
 * startExposure takes one of three paths: a bulb the worker ends when its time is up, a frame the
 * camera times itself, or a live-view frame. A live-view frame that is not ready at once is waited
 * for on its own thread. That wait is cancelled by a generation counter that each new exposure,
 * abort or disconnect raises. Bulb state is shared under bulbLock_, and files of aborted bulbs are
 * counted so that wantsFile drops them.
 */
#include "drivers/canon/CanonCamera.h"

#include "image/FITSImage.h"
#include "support/Defaults.h"

#include <QDebug>

#include <cmath>
#include <utility>

using namespace std::chrono_literals;

namespace {

// The battery level is read on every tenth regular worker step, which is about every 10 s at the
// worker's 1 s pause.
constexpr int BATTERY_STEPS = 10;

// Rounds to the nearest microsecond, e.g. 2.5 s gives 2 500 000 µs.
std::chrono::microseconds seconds(double value)
{
    return std::chrono::microseconds(std::llround(value * 1e6));
}

} // namespace

// The helper holds only a weak pointer, so its events never keep the camera alive. The token it
// returns is what the event handlers are installed with and what the destructor unregisters.
std::shared_ptr<CanonCamera> CanonCamera::create(EdsCameraRef camera)
{
    std::shared_ptr<CanonCamera> result(new CanonCamera(camera));
    result->token_ = CanonHelper::registerTarget(std::weak_ptr<CanonEventTarget>(result));
    return result;
}

// The chip and processor types come from the model table keyed by the camera's name; resolution
// and pixel size come from the chip's entry.
CanonCamera::CanonCamera(EdsCameraRef camera)
    : camera_(camera), name_(CanonHelper::nameOf(camera)), chip_(canonModel(name_).chip), proc_(canonModel(name_).proc),
      resolution_(canonChip(chip_).resolution), pixelSize_(canonChip(chip_).pixelSize)
{
}

// Both threads are stopped before the handlers go, so none of them can call into the camera while
// it is being released.
CanonCamera::~CanonCamera()
{
    stopLiveViewRetries();
    stopWorkerThread(thread_);
    // No event may reach this object once it is gone: its handlers go, and so does its token.
    CanonHelper::removePropertyEventHandler(camera_);
    CanonHelper::removeObjectEventHandler(camera_);
    CanonHelper::unregisterTarget(token_);
    EdsRelease(camera_);
}

QString CanonCamera::name() const
{
    return name_;
}

QKBinning CanonCamera::binning() const
{
    return CANON_BINNING;
}

// Binning is fixed at CANON_BINNING; a requested binning is ignored.
void CanonCamera::setBinning(QKBinning) {}

QKResolution CanonCamera::resolution() const
{
    return resolution_;
}

QKPizelSize CanonCamera::pixelSize() const
{
    return pixelSize_;
}

// On a failed session the base connection is undone and false returned. Processors below type 4
// use legacy mode for bulb and image calls. Any earlier worker is stopped before a new one starts.
bool CanonCamera::connectWithDelegate(QKCameraDelegate &delegate)
{
    QKCamera::connectWithDelegate(delegate);
    if (const EdsError result = EdsOpenSession(camera_)) {
        qWarning("EdsOpenSession() -> 0x%08x", result);
        delegate.deviceNotification(this, true, QStringLiteral("Failed to connect camera"));
        QKCamera::disconnect();
        return false;
    }
    qInfo("EdsOpenSession");
    delegate.cameraNotificationConnected(this, true);
    qInfo("chip type %d proc type %d", chip_, proc_);
    legacy_.store(proc_ < 4);
    if (legacy_.load())
        qInfo("Using legacy mode");
    reportMode(true);
    CanonHelper::setPropertyEventHandler(token_, camera_);
    CanonHelper::setObjectEventHandler(token_, camera_);
    stopWorkerThread(thread_);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    return true;
}

// The worker is stopped before the bulb is ended, so only this call can end it. endBulb does
// nothing when no bulb is open.
void CanonCamera::disconnect()
{
    stopLiveViewRetries();
    stopWorkerThread(thread_);
    // The shutter must not stay open, nor the camera's controls locked, after we let go.
    endBulb(true);
    // A file the camera never offered is not waited for past the session.
    filesToDrop_.store(0);
    remainingTime_.store(0.0);
    aborted_.store(false);
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationConnected(this, false);
    EdsCloseSession(camera_);
    QKCamera::disconnect();
}

// Bulb when not a preview and the duration is positive; otherwise the camera times the frame
// itself, or live view supplies it. A duration of 0 without preview therefore takes the
// camera-timed path.
void CanonCamera::startExposure(double duration, bool dark, bool preview)
{
    canonSaveOriginal.store(defaults().boolForKey(QStringLiteral("saveOriginalFormat"), false));
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    // A new exposure no longer waits for a live-view frame.
    stopLiveViewRetries();
    preview_.store(preview);
    if (!preview && duration > 0) {
        if (!CanonHelper::setBulb(true, legacy_.load(), camera_)) {
            delegate->deviceNotification(this, true, QStringLiteral("Failed to start exposure"));
            return;
        }
        markExposureStart();
        aborted_.store(false);
        duration_.store(duration);
        remainingTime_.store(duration);
        {
            std::lock_guard guard(bulbLock_);
            bulbOpen_ = true;
            bulbStart_ = clock().steadyTime();
            bulbSteps_ = 0;
        }
        // The worker may be asleep for up to 1 s; waking it makes it compute its pause from the
        // new bulb at once.
        wakeWorker();
        return;
    }
    // Frames timed by the camera, live view included, carry the shutter setting, not a duration.
    duration_.store(0.0);
    markExposureStart();
    if (!preview) {
        if (!CanonHelper::geImage(legacy_.load(), camera_))
            delegate->deviceNotification(this, true, QStringLiteral("Failed to start exposure"));
    } else if (liveView_.load()) {
        // The generation is taken now, so a stop that comes before the frame discards this fetch.
        fetchLiveViewFrame(liveViewStops(), true);
    } else {
        // The first frame comes when the camera reports live view on, unless a stop comes first.
        {
            std::lock_guard guard(liveViewLock_);
            // propertyChanged fetches for this generation once the camera reports live view on; a
            // stop in between raises liveViewStops_ and leaves the request stale.
            liveViewRequest_ = liveViewStops_;
        }
        if (!CanonHelper::setLiveView(true, camera_))
            delegate->deviceNotification(this, true, QStringLiteral("Can't start LiveView in this mode"));
    }
}

// Reports "no image" first. For a preview it turns live view off. For a running bulb it only flags
// the abort and wakes the worker, which ends the bulb in step.
void CanonCamera::abortExposure()
{
    // No live-view frame may follow the report that none comes.
    stopLiveViewRetries();
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationImage(this, nullptr);
    if (preview_.load()) {
        CanonHelper::setLiveView(false, camera_);
        return;
    }
    bool running = false;
    {
        std::lock_guard guard(bulbLock_);
        running = bulbOpen_;
    }
    if (running) {
        aborted_.store(true);
        wakeWorker();
    }
}

// Each call flips between zoomed and not zoomed.
void CanonCamera::zoomPreview()
{
    const bool zoom = !zoom_.load();
    zoom_.store(zoom);
    CanonHelper::setLiveViewZoom(zoom, camera_);
}

// Empty until an image arrives with a temperature, and again after an image without one.
std::optional<double> CanonCamera::temperature() const
{
    if (!hasTemperature_.load())
        return std::nullopt;
    return temperature_.load();
}

// Each setting pairs an SDK property with its label table: supported lists the labels of the
// values the camera offers, the getter labels the current value, and the setter writes the codes
// behind a label.
QStringList CanonCamera::supportedISO() const
{
    return supported(kEdsPropID_ISOSpeed, CANON_ISO_LABELS);
}
QString CanonCamera::ISO() const
{
    return label(kEdsPropID_ISOSpeed, CANON_ISO_LABELS);
}
void CanonCamera::setISO(const QString &value)
{
    write(kEdsPropID_ISOSpeed, CANON_ISO_LABELS, value);
}
QStringList CanonCamera::supportedShutter() const
{
    return supported(kEdsPropID_Tv, CANON_SHUTTER_LABELS);
}
QString CanonCamera::shutter() const
{
    return label(kEdsPropID_Tv, CANON_SHUTTER_LABELS);
}
void CanonCamera::setShutter(const QString &value)
{
    write(kEdsPropID_Tv, CANON_SHUTTER_LABELS, value);
}
QStringList CanonCamera::supportedAperture() const
{
    return supported(kEdsPropID_Av, CANON_APERTURE_LABELS);
}
QString CanonCamera::aperture() const
{
    return label(kEdsPropID_Av, CANON_APERTURE_LABELS);
}
void CanonCamera::setAperture(const QString &value)
{
    write(kEdsPropID_Av, CANON_APERTURE_LABELS, value);
}
QStringList CanonCamera::supportedExposureCompensation() const
{
    return supported(kEdsPropID_ExposureCompensation, CANON_EXPOSURE_COMPENSATION_LABELS);
}
QString CanonCamera::exposureCompensation() const
{
    return label(kEdsPropID_ExposureCompensation, CANON_EXPOSURE_COMPENSATION_LABELS);
}
void CanonCamera::setExposureCompensation(const QString &value)
{
    write(kEdsPropID_ExposureCompensation, CANON_EXPOSURE_COMPENSATION_LABELS, value);
}
QStringList CanonCamera::supportedMetering() const
{
    return supported(kEdsPropID_MeteringMode, CANON_METERING_LABELS);
}
QString CanonCamera::metering() const
{
    return label(kEdsPropID_MeteringMode, CANON_METERING_LABELS);
}
void CanonCamera::setMetering(const QString &value)
{
    write(kEdsPropID_MeteringMode, CANON_METERING_LABELS, value);
}
QStringList CanonCamera::supportedFocusing() const
{
    return supported(kEdsPropID_AFMode, CANON_FOCUSING_LABELS);
}
QString CanonCamera::focusing() const
{
    return label(kEdsPropID_AFMode, CANON_FOCUSING_LABELS);
}
void CanonCamera::setFocusing(const QString &value)
{
    write(kEdsPropID_AFMode, CANON_FOCUSING_LABELS, value);
}
QStringList CanonCamera::supportedWhiteBalance() const
{
    return supported(kEdsPropID_WhiteBalance, CANON_WHITE_BALANCE_LABELS);
}
QString CanonCamera::whiteBalance() const
{
    return label(kEdsPropID_WhiteBalance, CANON_WHITE_BALANCE_LABELS);
}
void CanonCamera::setWhiteBalance(const QString &value)
{
    write(kEdsPropID_WhiteBalance, CANON_WHITE_BALANCE_LABELS, value);
}
QStringList CanonCamera::supportedQuality() const
{
    return supported(kEdsPropID_ImageQuality, CANON_QUALITY_LABELS);
}
QString CanonCamera::quality() const
{
    return label(kEdsPropID_ImageQuality, CANON_QUALITY_LABELS);
}
void CanonCamera::setQuality(const QString &value)
{
    write(kEdsPropID_ImageQuality, CANON_QUALITY_LABELS, value);
}

// Any exposure-setting change re-reports the mode and the controls' enabled states to the
// delegate; the new value itself is not used.
void CanonCamera::propertyChanged(uint32_t property, uint32_t)
{
    switch (property) {
    case kEdsPropID_ISOSpeed:
    case kEdsPropID_MeteringMode:
    case kEdsPropID_AFMode:
    case kEdsPropID_Av:
    case kEdsPropID_Tv:
    case kEdsPropID_ExposureCompensation:
    case kEdsPropID_AEModeSelect:
    case kEdsPropID_WhiteBalance:
        if (delegate())
            reportMode(false);
        break;
    case kEdsPropID_Evf_OutputDevice: {
        // An unreadable output device counts as no output: live view is off.
        const int64_t read = CanonHelper::getProperty(kEdsPropID_Evf_OutputDevice, camera_);
        // A negative read becomes 0, so the PC output bit is clear.
        const uint32_t device = read < 0 ? 0 : uint32_t(read);
        const bool on = (device & kEdsEvfOutputDevice_PC) != 0;
        liveView_.store(on);
        qInfo("live view %s (%08x)", on ? "on" : "off", device);
        // Not on this thread: the SDK's other events would wait, and a stop could not end a try here.
        if (on) {
            uint64_t requested = 0;
            {
                std::lock_guard guard(liveViewLock_);
                requested = liveViewRequest_;
            }
            // firstTryHere is false, so the wait goes straight to the retry thread.
            fetchLiveViewFrame(requested, false);
        }
        break;
    }
    default:
        break;
    }
}

// Returns false for each file still owed to an aborted bulb, using up one count per file.
bool CanonCamera::wantsFile()
{
    if (!takeFileToDrop())
        return true;
    qInfo("Image of an aborted bulb exposure dropped");
    return false;
}

// Decrements only while the count is positive. On a failed exchange, due is reloaded, so of two
// callers racing on a count of 1 only one sees true.
bool CanonCamera::takeFileToDrop()
{
    int due = filesToDrop_.load();
    while (due > 0 && !filesToDrop_.compare_exchange_weak(due, due - 1)) {
    }
    return due > 0;
}

// The temperature is stored before its flag. duration_ is 0 for camera-timed frames, so their
// headers carry no bulb duration.
void CanonCamera::imageReceived(std::shared_ptr<FITSImage> image, std::optional<double> temperature)
{
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate || !image)
        return;
    temperature_.store(temperature.value_or(0.0));
    hasTemperature_.store(temperature.has_value());
    delegate->cameraNotificationTemperature(this, temperature);
    addHeaders(*image, duration_.load());
    delegate->cameraNotificationImage(this, std::move(image));
}

void CanonCamera::imageFailed(const QString &message)
{
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->deviceNotification(this, true, message);
}

// The generation is checked twice, before the fetch is built and again under the lock before its
// thread is installed, so a stop that lands between the two checks still wins.
void CanonCamera::fetchLiveViewFrame(uint64_t generation, bool firstTryHere)
{
    if (liveViewStops() != generation)
        return;
    auto fetch = std::make_unique<CanonLiveViewFetch>(*this, camera_);
    if (firstTryHere && fetch->tryOnce())
        return;
    // No frame ready yet (live view still coming up, or going off): waiting up to about 10 s for one
    // must hold neither the window nor the SDK's events.
    std::jthread previous;
    {
        std::lock_guard guard(liveViewLock_);
        if (liveViewStops_ != generation)
            return;
        previous =
            std::exchange(liveViewRetries_,
                          std::jthread([this, fetch = std::move(fetch)](std::stop_token stop) { fetch->finish(clock(), stop); }));
    }
    // The replaced retry thread is stopped and joined outside the lock, for the same reason given
    // in stopLiveViewRetries.
    stopWorkerThread(previous);
}

// Raising the generation makes every pending request and fetch with an older number return without
// effect.
void CanonCamera::stopLiveViewRetries()
{
    std::jthread retries;
    {
        std::lock_guard guard(liveViewLock_);
        ++liveViewStops_;
        retries = std::move(liveViewRetries_);
    }
    // Joined outside the lock: the retries' thread may report to a delegate that starts the next frame.
    stopWorkerThread(retries);
}

uint64_t CanonCamera::liveViewStops()
{
    std::lock_guard guard(liveViewLock_);
    return liveViewStops_;
}

// The mode code c decides which controls are enabled; nothing is reported without a label or a
// delegate. For example, c = 3 gives basic, shutter and aperture true and compensation false.
void CanonCamera::reportMode(bool atConnection)
{
    const int64_t c = CanonHelper::getProperty(kEdsPropID_AEModeSelect, camera_);
    const std::optional<QString> mode = canonLabel(CANON_AE_MODE_LABELS, c);
    QKCameraDelegate *delegate = this->delegate();
    if (!mode || !delegate)
        return;
    const bool basic = c < 8;
    const bool shutter = c == 1 || c == 3;
    // In Bulb the aperture is offered only once the camera reports a change.
    const bool aperture = c == 2 || c == 3 || c == 8 || (!atConnection && c == 4);
    const bool compensation = c == 0 || c == 1 || c == 2 || c == 5 || c == 6;
    delegate->cameraNotificationMode(this, *mode, true, basic, basic, shutter, aperture, compensation, basic, basic, basic, true);
}

// A value of -1 becomes code 4294967295 (0xFFFFFFFF). Values without a label are skipped, and only
// unknown image qualities are logged.
QStringList CanonCamera::supported(EdsPropertyID property, CanonLabels table) const
{
    QStringList labels;
    for (const int64_t value : CanonHelper::supportedValuesOf(property, camera_)) {
        // The camera describes values as signed 32-bit numbers; the tables hold them unsigned.
        const int64_t code = int64_t(uint32_t(value));
        if (const std::optional<QString> text = canonLabel(table, code))
            labels << *text;
        else if (property == kEdsPropID_ImageQuality)
            qInfo("Unknown image quality 0x%08x", uint32_t(code));
    }
    return labels;
}

// A value that is unreadable or has no label in the table reads as "Undefined".
QString CanonCamera::label(EdsPropertyID property, CanonLabels table) const
{
    return canonLabel(table, CanonHelper::getProperty(property, camera_)).value_or(QStringLiteral("Undefined"));
}

// Writes every code the table maps the label to, in turn; an unknown label writes nothing.
void CanonCamera::write(EdsPropertyID property, CanonLabels table, const QString &value)
{
    for (const uint32_t code : canonCodes(table, value))
        CanonHelper::setProperty(property, code, camera_);
}

// The wake count is noted before each step. If it changed by the time the pause is set, the loop
// runs again at once with regular false, so the battery counter is not advanced. Otherwise a fresh
// stop source becomes wake_ for wakeWorker, the thread's own stop is forwarded into it, and
// sleepFor's result sets regular for the next step.
void CanonCamera::run(std::stop_token stop)
{
    qInfo("Thread for %s started", qUtf8Printable(name_));
    bool regular = true;
    while (!stop.stop_requested()) {
        uint64_t seen = 0;
        {
            std::lock_guard guard(wakeLock_);
            seen = wakeups_;
        }
        step(regular);
        std::chrono::microseconds pause = 1s;
        {
            std::lock_guard guard(bulbLock_);
            if (bulbOpen_) {
                // Steps fall whole seconds after the shutter opened; the last one when the time is up.
                const auto due = std::min<std::chrono::microseconds>((bulbSteps_ + 1) * 1s, seconds(duration_.load()));
                pause = std::max<std::chrono::microseconds>(due - bulbElapsed(), 0us);
            }
        }
        std::stop_source source;
        {
            std::lock_guard guard(wakeLock_);
            // A wake between the snapshot and the install of wake_ would have stopped the old
            // source and been lost; the counter check catches it.
            if (wakeups_ != seen) {
                regular = false;
                continue;
            }
            wake_ = source;
        }
        std::stop_callback forward(stop, [&source] { source.request_stop(); });
        regular = clock().sleepFor(pause, source.get_token());
    }
    qInfo("Thread for %s finished", qUtf8Printable(name_));
}

// Bulb progress is decided under bulbLock_, while the delegate is called and the bulb ended
// outside it.
void CanonCamera::step(bool regular)
{
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    if (regular) {
        counter_ = (counter_ + 1) % BATTERY_STEPS;
        if (counter_ == 0) {
            const int64_t level = CanonHelper::getProperty(kEdsPropID_BatteryLevel, camera_);
            if (level >= 0)
                delegate->cameraNotificationBatteryLevel(this, level);
        }
    }
    std::optional<double> remaining;
    bool end = false;
    bool early = false;
    {
        std::lock_guard guard(bulbLock_);
        if (!bulbOpen_)
            return;
        const double duration = duration_.load();
        const auto elapsed = bulbElapsed();
        if (aborted_.exchange(false)) {
            // The abort has reported its image none already; a second one could end the next exposure.
            end = early = true;
        } else if (elapsed >= seconds(duration)) {
            remaining = 0.0;
            end = true;
        } else if (elapsed >= (bulbSteps_ + 1) * 1s) {
            // Example: a 5 s bulb at 2.3 s elapsed with 1 step done passes 2 s, so the step count
            // becomes 2 and the remaining time 3.
            bulbSteps_ = int(elapsed / 1s);
            remaining = duration - bulbSteps_;
        }
    }
    if (remaining) {
        remainingTime_.store(*remaining);
        delegate->cameraNotificationRemainingTime(this, *remaining);
    }
    if (end) {
        remainingTime_.store(0.0);
        endBulb(early);
    }
}

// Clearing bulbOpen_ under the lock lets only one caller send the end; it returns false when no
// bulb was open.
bool CanonCamera::endBulb(bool early)
{
    {
        std::lock_guard guard(bulbLock_);
        if (!bulbOpen_)
            return false;
        bulbOpen_ = false;
    }
    // Counted before the end is sent: the camera may offer the file at once. An end the camera refused
    // makes no file, so its count is taken back, unless files that came meanwhile have used it up.
    if (early)
        ++filesToDrop_;
    if (!CanonHelper::setBulb(false, legacy_.load(), camera_) && early)
        takeFileToDrop();
    return true;
}

// The count and the stop request change under the same lock run reads them with, so no wake falls
// between them.
void CanonCamera::wakeWorker()
{
    std::lock_guard guard(wakeLock_);
    ++wakeups_;
    wake_.request_stop();
}

// Reads bulbStart_, which both callers hold bulbLock_ for.
std::chrono::microseconds CanonCamera::bulbElapsed() const
{
    return clock().steadyTime() - bulbStart_;
}
