/*
 * Exposes a camera reached through a NikonSource as a QKCamera. Settings are read and written as
 * capabilities through NikonHelper, mostly with one retry, and mapped to the labels the windows
 * use. Exposures take one of three paths: a preview fetches one live-view frame in the background;
 * a duration of 0 or less lets the camera time the capture; a positive duration runs a bulb
 * exposure. For the bulb, startBulb, tick, disconnect and a worker thread share bulb_,
 * closeOnceOpen_ and connected_ under bulbLock_. The worker ticks the remaining time and closes
 * the shutter. Images arrive through imageReceived.
 */
#include "drivers/nikon/NikonCamera.h"

#include "DriverAPI/ShutterWork.h"
#include "drivers/nikon/NikonHelper.h"
#include "image/FITSImage.h"
#include "support/Defaults.h"
#include "support/Dispatch.h"

#include <QDebug>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

using namespace std::chrono_literals;

namespace {

// Returned for a value that has no label and for a read that fails on both attempts.
const QString UNDEFINED = QStringLiteral("Undefined");
// Joins compression and size into one quality label: compression "A" with size "B" gives "A / B",
// which setQuality splits again.
const QString QUALITY_SEPARATOR = QStringLiteral(" / ");
// Any compression whose text contains "RAW" collapses to this single label, and sizes are never
// combined with it.
const QString RAW = QStringLiteral("RAW");
// reportMode makes attempts 0 to 3: up to four reads of the exposure mode, with a half-second wait
// between each.
constexpr int MODE_RETRIES = 3;

struct Sensor {
    QKResolution resolution;
    double pixelSize;
};

// Built once, on first use, by inverting the rows. An unknown camera type gives sensor 0; for
// example, type 49 gives sensor 17.
int32_t sensorOf(int32_t cameraType)
{
    static const std::map<int32_t, int32_t> sensors = [] {
        std::map<int32_t, int32_t> table;
        const std::vector<std::pair<int32_t, std::vector<int32_t>>> rows = {{12, {32, 36, 37, 38, 43, 44, 45}},
                                                                            {13, {33, 39, 40, 41, 42}},
                                                                            {16, {46, 47}},
                                                                            {17, {49, 55, 57}},
                                                                            {18, {63, 65}},
                                                                            {20, {64}},
                                                                            {21, {66}},
                                                                            {23, {51, 56}},
                                                                            {25, {52, 53, 54, 60, 61}},
                                                                            {36, {48, 50, 58, 62}}};
        for (const auto &[sensor, types] : rows)
            for (int32_t type : types)
                table[type] = sensor;
        return table;
    }();
    const auto found = sensors.find(cameraType);
    return found == sensors.end() ? 0 : found->second;
}

// Sensor 0, and any key without a row, give 1024 x 768 with pixel size 1.0. Sensor 17 gives 4928 x
// 3280 with pixel size 7.3.
const Sensor &sensorData(int32_t sensor)
{
    static const std::map<int32_t, Sensor> sensors = {
        {0, {{1024, 768}, 1.0}},    {12, {{4256, 2832}, 8.45}}, {13, {{4288, 2848}, 5.5}},  {16, {{4928, 3264}, 4.78}},
        {17, {{4928, 3280}, 7.3}},  {18, {{5232, 3488}, 2.52}}, {20, {{5568, 3712}, 6.4}},  {21, {{5568, 3712}, 4.23}},
        {23, {{6016, 4016}, 5.95}}, {24, {{6048, 4032}, 5.95}}, {25, {{6000, 4000}, 3.92}}, {36, {{7360, 4912}, 4.88}}};
    const auto found = sensors.find(sensor);
    return found == sensors.end() ? sensors.at(0) : found->second;
}

QString labelOf(const std::map<int64_t, QString> &table, int64_t value)
{
    const auto found = table.find(value);
    return found == table.end() ? UNDEFINED : found->second;
}

const std::map<int64_t, QString> &meteringTable()
{
    static const std::map<int64_t, QString> table = {
        {0, "Matrix"}, {1, "Center-weighted"}, {2, "Spot"}, {3, "AF Spot"}, {4, "High Light"}};
    return table;
}

const std::map<int64_t, QString> &exposureModeTable()
{
    static const std::map<int64_t, QString> table = {{0, "Program mode"}, {1, "Aperture Priority"}, {2, "Shutter Priority"},
                                                     {3, "Manual"},       {4, "Disable"},           {5, "Auto"},
                                                     {6, "Portrait"},     {7, "Landscape"},         {8, "Close up"},
                                                     {9, "Sport"},        {10, "Night Portrait"},   {11, "Night View"},
                                                     {12, "Child"},       {13, "Flash Off"},        {14, "Scene"},
                                                     {15, "User Mode 1"}, {16, "User Mode 2"},      {17, "Special Effects"}};
    return table;
}

const std::map<int64_t, QString> &focusingTable()
{
    static const std::map<int64_t, QString> table = {{0, "MF"},   {1, "AF-S"}, {2, "AF-C"},   {3, "AF-A"},
                                                     {4, "AF-F"}, {16, "AF"},  {17, "Macro"}, {18, "Infinity"}};
    return table;
}

// All or nothing: a single value without text makes the whole list none, so callers retry instead
// of showing a partial list.
std::optional<QStringList> textList(const std::optional<std::vector<NikonValue>> &values)
{
    if (!values)
        return std::nullopt;
    QStringList texts;
    for (const NikonValue &value : *values) {
        const auto text = textOf(value);
        if (!text)
            return std::nullopt;
        texts << *text;
    }
    return texts;
}

std::optional<std::vector<double>> realList(const std::optional<std::vector<NikonValue>> &values)
{
    if (!values)
        return std::nullopt;
    std::vector<double> reals;
    for (const NikonValue &value : *values) {
        const auto real = realOf(value);
        if (!real)
            return std::nullopt;
        reals.push_back(*real);
    }
    return reals;
}

// For example, 0.04 gives "0.0", -0.33 gives "-0.3", and 0.67 gives "0.7".
QString compensationText(double value)
{
    // -0.03 would read "-0.0".
    if (std::lround(value * 10.0) == 0)
        return QStringLiteral("0.0");
    return QString::asprintf("%.1f", value);
}

// The label's value in the table, among the values offered.
std::optional<int64_t> valueOfLabel(const std::map<int64_t, QString> &table, int64_t last, const QString &label)
{
    for (int64_t value = 0; value <= last; ++value)
        if (labelOf(table, value) == label)
            return value;
    return std::nullopt;
}

} // namespace

std::shared_ptr<NikonCamera> NikonCamera::initWithCamera(std::shared_ptr<NikonSource> camera, int32_t type, const QString &name)
{
    // Without a source there is no camera.
    if (!camera)
        return nullptr;
    std::shared_ptr<NikonCamera> created(new NikonCamera(camera, type, name));
    // The source holds the camera only weakly, so it does not keep the camera alive. This is done
    // after construction because a weak pointer needs the owning shared_ptr.
    camera->setDelegate(std::weak_ptr<NikonSourceDelegate>(created));
    return created;
}

NikonCamera::NikonCamera(std::shared_ptr<NikonSource> camera, int32_t type, const QString &name)
    : camera_(std::move(camera)), name_(QStringLiteral("Nikon ") + name), type_(type), chip_(sensorOf(type)),
      resolution_(sensorData(chip_).resolution), pixelSize_{sensorData(chip_).pixelSize, sensorData(chip_).pixelSize}
{
}

NikonCamera::~NikonCamera()
{
    // The worker's lambda captures this, so the worker has to be stopped before the members it
    // reads are destroyed.
    stopWorkerThread(thread_);
}

QString NikonCamera::name() const
{
    return name_;
}
QKBinning NikonCamera::binning() const
{
    return {1, 1};
}
// Binning is fixed at 1 x 1, and requests to change it are ignored.
void NikonCamera::setBinning(QKBinning) {}
QKResolution NikonCamera::resolution() const
{
    return resolution_;
}
QKPizelSize NikonCamera::pixelSize() const
{
    return pixelSize_;
}
std::optional<double> NikonCamera::temperature() const
{
    return std::nullopt;
}

QString NikonCamera::exposureModeLabel(int64_t value)
{
    return labelOf(exposureModeTable(), value);
}
QString NikonCamera::meteringLabel(int64_t value)
{
    return labelOf(meteringTable(), value);
}
QString NikonCamera::focusingLabel(int64_t value)
{
    return labelOf(focusingTable(), value);
}

int64_t NikonCamera::steadyMilliseconds() const
{
    // All bulb timing uses these milliseconds of the device clock's steady time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().steadyTime()).count();
}

bool NikonCamera::connectWithDelegate(QKCameraDelegate &delegate)
{
    QKCamera::connectWithDelegate(delegate);
    {
        std::lock_guard lock(bulbLock_);
        // Set under bulbLock_ because startBulb reads it under the same lock before opening the
        // shutter.
        connected_ = true;
    }
    delegate.cameraNotificationConnected(this, true);
    setMode();
    if (const auto level = integerOf(NikonHelper::getCapability(kNkMAIDCapability_BatteryLevel, *camera_)))
        delegate.cameraNotificationBatteryLevel(this, *level);
    // Reset before reading, so a camera without zoom values keeps zoomPreview at 0; otherwise the
    // last supported value is the top of the zoom cycle.
    zoomMax_.store(0);
    if (const auto zooms = NikonHelper::supportedValuesOf(kNkMAIDCapability_LiveViewZoom, *camera_); zooms && !zooms->empty())
        zoomMax_.store(integerOf(zooms->back()).value_or(0));
    if (NikonHelper::hasCapability(kNkMAIDCapability_BulbEnd, *camera_)) {
        bulbSupport_.store(true);
        // A worker from an earlier connection is stopped before the new one starts, so two workers
        // never tick at once.
        stopWorkerThread(thread_);
        thread_ = std::jthread([this](std::stop_token stop) { thread(stop); });
    }
    return true;
}

void NikonCamera::disconnect()
{
    // A bulb still open would expose until the battery runs out; one still opening is closed by its opener.
    bool close = false;
    {
        std::lock_guard lock(bulbLock_);
        connected_ = false;
        // Read in the same locked step as the state change, so the shutter is closed once, either
        // here or by its opener, never by both.
        close = bulb_ == Bulb::Open;
        if (bulb_ == Bulb::Opening)
            closeOnceOpen_ = true;
        else
            bulb_ = Bulb::Closed;
    }
    if (close)
        NikonHelper::setBulb(false, *camera_);
    remainingTime_.store(0.0);
    // A worker exists only when bulb end was supported at connect.
    if (bulbSupport_.load() && thread_.joinable())
        stopWorkerThread(thread_);
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationConnected(this, false);
    QKCamera::disconnect();
}

void NikonCamera::setMode()
{
    reportMode(0);
}

void NikonCamera::reportMode(int attempt)
{
    const std::optional<int64_t> mode = integerOf(NikonHelper::getCapability(kNkMAIDCapability_ExposureMode, *camera_));
    if (!mode) {
        if (attempt >= MODE_RETRIES) {
            qWarning().noquote() << QStringLiteral("%1: the exposure mode cannot be read; no mode reported").arg(name_);
            return;
        }
        // Half a second on the device clock, then again on the main queue: no deeper stack, no busy main thread.
        std::weak_ptr<QKDevice> weak = weak_from_this();
        // If no camera is left after the sleep, the retry on the main queue finds none either and
        // does nothing.
        runInBackground([weak, attempt] {
            if (const auto self = weak.lock())
                self->clock().sleepFor(500ms);
            runOnMainQueue([weak, attempt] {
                if (const auto self = std::static_pointer_cast<NikonCamera>(weak.lock()))
                    self->reportMode(attempt + 1);
            });
        });
        return;
    }
    const int64_t m = *mode;
    qInfo("mode = %d", int(m));
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationMode(this, exposureModeLabel(m), true, m != 17, m != 5 && m != 13 && m != 17,
                                         m == 2 || m == 3, m == 1 || m == 3, m < 4, m != 14 && m != 17, false, m < 4, true);
}

void NikonCamera::changed(uint32_t capability)
{
    qInfo("%d changed", int(capability));
}

void NikonCamera::changedValue(uint32_t capability)
{
    qInfo("%d value changed", int(capability));
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    // Exactly one of eight flags is set per change: 0 ISO, 1 shutter, 2 aperture, 3 compensation,
    // 4 metering, 6 white balance, 7 quality or size.
    const auto settingChanged = [&](int flag) {
        bool flags[8] = {};
        flags[flag] = true;
        delegate->cameraNotificationIsoChanged(this, flags[0], flags[1], flags[2], flags[3], flags[4], flags[5], flags[6],
                                               flags[7]);
    };
    switch (capability) {
    case kNkMAIDCapability_ImageQuality:
    case kNkMAIDCapability_ImageSize:
        settingChanged(7);
        break;
    case kNkMAIDCapability_ExposureMode:
        setMode();
        break;
    case kNkMAIDCapability_ShutterSpeed:
        settingChanged(1);
        break;
    case kNkMAIDCapability_Aperture:
        settingChanged(2);
        break;
    case kNkMAIDCapability_ExposureCompensation:
        settingChanged(3);
        break;
    case kNkMAIDCapability_Metering:
        settingChanged(4);
        break;
    case kNkMAIDCapability_Sensitivity:
        settingChanged(0);
        break;
    case kNkMAIDCapability_WhiteBalance:
        settingChanged(6);
        break;
    case kNkMAIDCapability_BatteryLevel:
        if (const auto level = integerOf(NikonHelper::getCapability(kNkMAIDCapability_BatteryLevel, *camera_)))
            delegate->cameraNotificationBatteryLevel(this, *level);
        break;
    default:
        break;
    }
}

QStringList NikonCamera::texts(uint32_t capability) const
{
    // A failed list read is tried once more; after two failures the list is empty.
    for (int attempt = 0; attempt < 2; ++attempt)
        if (const auto list = textList(NikonHelper::supportedValuesOf(capability, *camera_)))
            return *list;
    return {};
}

QString NikonCamera::text(uint32_t capability) const
{
    for (int attempt = 0; attempt < 2; ++attempt)
        if (const auto value = textOf(NikonHelper::getCapability(capability, *camera_)))
            return *value;
    return UNDEFINED;
}

std::optional<int64_t> NikonCamera::integerTwice(uint32_t capability) const
{
    for (int attempt = 0; attempt < 2; ++attempt)
        if (const auto value = integerOf(NikonHelper::getCapability(capability, *camera_)))
            return value;
    return std::nullopt;
}

void NikonCamera::writeTwice(uint32_t capability, const NikonValue &value)
{
    // A failed first write is retried once, and the second result is not examined.
    if (!NikonHelper::setCapability(capability, value, *camera_))
        NikonHelper::setCapability(capability, value, *camera_);
}

QStringList NikonCamera::supportedISO() const
{
    return texts(kNkMAIDCapability_Sensitivity);
}
QString NikonCamera::ISO() const
{
    return text(kNkMAIDCapability_Sensitivity);
}
void NikonCamera::setISO(const QString &value)
{
    writeTwice(kNkMAIDCapability_Sensitivity, value);
}
QStringList NikonCamera::supportedShutter() const
{
    return texts(kNkMAIDCapability_ShutterSpeed);
}
QString NikonCamera::shutter() const
{
    return text(kNkMAIDCapability_ShutterSpeed);
}
void NikonCamera::setShutter(const QString &value)
{
    writeTwice(kNkMAIDCapability_ShutterSpeed, value);
}
QStringList NikonCamera::supportedAperture() const
{
    return texts(kNkMAIDCapability_Aperture);
}
QString NikonCamera::aperture() const
{
    return text(kNkMAIDCapability_Aperture);
}
void NikonCamera::setAperture(const QString &value)
{
    writeTwice(kNkMAIDCapability_Aperture, value);
}
QStringList NikonCamera::supportedWhiteBalance() const
{
    return texts(kNkMAIDCapability_WhiteBalance);
}
QString NikonCamera::whiteBalance() const
{
    return text(kNkMAIDCapability_WhiteBalance);
}
void NikonCamera::setWhiteBalance(const QString &value)
{
    writeTwice(kNkMAIDCapability_WhiteBalance, value);
}

QStringList NikonCamera::supportedExposureCompensation() const
{
    for (int attempt = 0; attempt < 2; ++attempt)
        if (const auto reals = realList(NikonHelper::supportedValuesOf(kNkMAIDCapability_ExposureCompensation, *camera_))) {
            QStringList list;
            for (double value : *reals)
                list << compensationText(value);
            return list;
        }
    return {};
}

QString NikonCamera::exposureCompensation() const
{
    for (int attempt = 0; attempt < 2; ++attempt)
        if (const auto value = realOf(NikonHelper::getCapability(kNkMAIDCapability_ExposureCompensation, *camera_)))
            return compensationText(*value);
    return UNDEFINED;
}

void NikonCamera::setExposureCompensation(const QString &value)
{
    writeTwice(kNkMAIDCapability_ExposureCompensation, value.trimmed().toDouble());
}

QStringList NikonCamera::supportedMetering() const
{
    // Lists values 0 to 2 only.
    return {meteringLabel(0), meteringLabel(1), meteringLabel(2)};
}

QString NikonCamera::metering() const
{
    const auto value = integerTwice(kNkMAIDCapability_Metering);
    return value ? meteringLabel(*value) : UNDEFINED;
}

void NikonCamera::setMetering(const QString &value)
{
    if (const auto number = valueOfLabel(meteringTable(), 4, value))
        writeTwice(kNkMAIDCapability_Metering, uint32_t(*number));
}

QStringList NikonCamera::supportedFocusing() const
{
    QStringList labels;
    // Lists values 0 to 4 (MF to AF-F), while setFocusing also accepts the labels for 16 to 18.
    for (int64_t value = 0; value <= 4; ++value)
        labels << focusingLabel(value);
    return labels;
}

QString NikonCamera::focusing() const
{
    const auto value = integerTwice(kNkMAIDCapability_FocusMode);
    return value ? focusingLabel(*value) : UNDEFINED;
}

void NikonCamera::setFocusing(const QString &value)
{
    // The label is matched across the whole table; a label not found in it writes nothing.
    for (const auto &[number, label] : focusingTable())
        if (label == value) {
            writeTwice(kNkMAIDCapability_FocusMode, uint32_t(number));
            return;
        }
}

QStringList NikonCamera::supportedQuality() const
{
    // Each list is read once, without the retry the other settings get; if either read fails,
    // there are no qualities.
    const auto first = textList(NikonHelper::supportedValuesOf(kNkMAIDCapability_ImageQuality, *camera_));
    const auto second = textList(NikonHelper::supportedValuesOf(kNkMAIDCapability_ImageSize, *camera_));
    if (!first || !second)
        return {};
    QStringList qualities;
    for (const QString &compression : *first) {
        // For example, compressions "A" and "RAW" with sizes "L" and "M" give "A / L", "A / M" and
        // a final "RAW".
        if (compression.contains(RAW))
            continue;
        for (const QString &size : *second)
            qualities << compression + QUALITY_SEPARATOR + size;
    }
    qualities << RAW;
    return qualities;
}

QString NikonCamera::quality() const
{
    const auto size = textOf(NikonHelper::getCapability(kNkMAIDCapability_ImageSize, *camera_));
    const auto compression = textOf(NikonHelper::getCapability(kNkMAIDCapability_ImageQuality, *camera_));
    if (!size || !compression)
        return UNDEFINED;
    return compression->contains(RAW) ? RAW : *compression + QUALITY_SEPARATOR + *size;
}

void NikonCamera::setQuality(const QString &value)
{
    if (value.contains(RAW)) {
        // Written once, without a retry, and the size is left unchanged.
        NikonHelper::setCapability(kNkMAIDCapability_ImageQuality, RAW, *camera_);
        return;
    }
    const qsizetype separator = value.indexOf(QUALITY_SEPARATOR);
    // A label without the separator writes nothing.
    if (separator < 0)
        return;
    writeTwice(kNkMAIDCapability_ImageQuality, value.left(separator));
    writeTwice(kNkMAIDCapability_ImageSize, value.mid(separator + QUALITY_SEPARATOR.size()));
}

void NikonCamera::startExposure(double duration, bool dark, bool preview)
{
    // Read on every start, so a changed preference applies to the next image.
    NikonSource::setKeepOriginal(defaults().boolForKey(QStringLiteral("saveOriginalFormat"), false));
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    std::weak_ptr<QKDevice> weak = weak_from_this();
    // An injected queue replaces runInBackground for all three paths.
    const auto queue = backgroundQueue_ ? backgroundQueue_ : runInBackground;
    // queue is captured by reference, which is sound because inBackground is only called before
    // this method returns.
    const auto inBackground = [weak, &queue](void (NikonCamera::*work)()) {
        queue([weak, work] {
            if (const auto self = std::static_pointer_cast<NikonCamera>(weak.lock()))
                (self.get()->*work)();
        });
    };
    // For example, duration 30 without preview runs a bulb; duration 0 lets the camera time the
    // capture; any preview fetches one live-view frame, whatever the duration.
    if (!preview && duration > 0) {
        if (!bulbSupport_.load()) {
            delegate->deviceNotification(this, true, QStringLiteral("BULB exposure is not supported"));
            return;
        }
        bool free = false;
        {
            // Marked here, before the start is queued: an abort or a disconnect from now on is left to
            // the opener, and a second start cannot take over the shutter of this one.
            std::lock_guard lock(bulbLock_);
            free = bulb_ == Bulb::Closed;
            if (free) {
                bulb_ = Bulb::Opening;
                closeOnceOpen_ = false;
                // Any abort left over from an earlier exposure is cleared for this one.
                aborted_.store(false);
            }
        }
        if (!free) {
            delegate->deviceNotification(this, true, QStringLiteral("Failed to start exposure"));
            return;
        }
        // Until the open has returned, and the shutter been closed if an abort or a disconnect came
        // meanwhile, quitting waits for this start.
        queue([weak, duration, work = ShutterWork::begin()] {
            if (const auto self = std::static_pointer_cast<NikonCamera>(weak.lock()))
                self->startBulb(duration);
            work->end();
        });
    } else if (!preview) {
        // Set to 0 so that the headers of a camera-timed image carry no bulb duration.
        duration_.store(0.0);
        inBackground(&NikonCamera::startTimed);
    } else {
        // Counted before queuing, so an abort that arrives before the frame job starts still takes
        // the live-view path.
        ++previewsInFlight_;
        inBackground(&NikonCamera::liveViewFrame);
    }
}

void NikonCamera::startBulb(double duration)
{
    {
        std::lock_guard lock(bulbLock_);
        // An abort or a disconnect came before the open: the abort is reported already, and a shutter
        // opened now would expose with no one waiting for it.
        if (!connected_ || closeOnceOpen_) {
            bulb_ = Bulb::Closed;
            closeOnceOpen_ = false;
            return;
        }
    }
    // Stored before opening because tick reads it as the bulb length and imageReceived writes it
    // into the headers.
    duration_.store(duration);
    remainingTime_.store(duration);
    // The blocking open runs outside the lock, so abort and disconnect can set closeOnceOpen_ in
    // the meantime.
    const bool opened = NikonHelper::setBulb(true, *camera_);
    bool close = false;
    {
        std::lock_guard lock(bulbLock_);
        close = opened && closeOnceOpen_;
        closeOnceOpen_ = false;
        bulb_ = opened && !close ? Bulb::Open : Bulb::Closed;
        if (bulb_ == Bulb::Open) {
            // Counted from the shutter's opening on steady time: the bulb lasts exactly its duration,
            // whatever the wall clock does meanwhile.
            bulbOpened_ = steadyMilliseconds();
            // The first step comes after one second, or at the end for a shorter bulb: 2.5 s gives
            // 1000 ms, and 0.4 s gives 400 ms.
            bulbNextStep_ = bulbOpened_ + std::min<int64_t>(1000, std::llround(duration * 1000.0));
        }
    }
    if (!opened) {
        remainingTime_.store(0.0);
        if (QKCameraDelegate *delegate = this->delegate())
            delegate->deviceNotification(this, true, QStringLiteral("Failed to start exposure"));
        return;
    }
    if (close) {
        // An abort or a disconnect came while the shutter was opening.
        NikonHelper::setBulb(false, *camera_);
        return;
    }
    markExposureStart();
    // Wakes the worker so it recomputes its sleep against the new step instead of waiting out its
    // default second.
    wakeWorker();
}

void NikonCamera::startTimed()
{
    markExposureStart();
    if (!NikonHelper::captureFromCamera(*camera_))
        if (QKCameraDelegate *delegate = this->delegate())
            delegate->deviceNotification(this, true, QStringLiteral("Failed to start exposure"));
}

void NikonCamera::liveViewFrame()
{
    // The abort count at the start; any later abort changes it, and the frame is then dropped.
    const uint64_t aborts = liveViewAborts_.load();
    struct InFlight {
        std::atomic<int> &count;
        // Decrements on every return path, so abortExposure sees no preview in flight once this
        // one ends.
        ~InFlight() { --count; }
    } inFlight{previewsInFlight_};
    const auto abortedSince = [&] { return liveViewAborts_.load() != aborts; };
    if (!liveView_.load()) {
        const bool on = NikonHelper::setCapability(kNkMAIDCapability_LiveViewStatus, uint32_t(1), *camera_);
        liveView_.store(on);
        // Gives live view 100 ms to settle before the abort check; a zoom change waits the same
        // time.
        clock().sleepFor(100ms);
        if (abortedSince()) {
            // The abort came while live view was being switched on: it stays off.
            if (on)
                NikonHelper::setCapability(kNkMAIDCapability_LiveViewStatus, uint32_t(0), *camera_);
            liveView_.store(false);
            return;
        }
        if (!liveView_.load()) {
            if (QKCameraDelegate *delegate = this->delegate())
                delegate->deviceNotification(this, true, QStringLiteral("Can't start LiveView in this mode"));
            return;
        }
    }
    // The zoom is sent only when zoomPreview has asked for a different step.
    if (zoomReq_.load() != zoom_.load()) {
        zoom_.store(zoomReq_.load());
        NikonHelper::setCapability(kNkMAIDCapability_LiveViewZoom, uint32_t(zoom_.load()), *camera_);
        clock().sleepFor(100ms);
    }
    std::shared_ptr<FITSImage> image = NikonHelper::getLiveViewImageFromCamera(*camera_);
    // A frame fetched after an abort is dropped, since the abort has already reported that there
    // is no image.
    if (abortedSince())
        return;
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationImage(this, std::move(image));
}

void NikonCamera::setBackgroundQueue(std::function<void(std::function<void()>)> queue)
{
    backgroundQueue_ = std::move(queue);
}

void NikonCamera::zoomPreview()
{
    // Cycles from 0 to zoomMax_: with a maximum of 3 it goes 0, 1, 2, 3, 0; with a maximum of 0 it
    // stays at 0.
    zoomReq_.store((zoomReq_.load() + 1) % (zoomMax_.load() + 1));
}

void NikonCamera::abortExposure()
{
    QKCameraDelegate *delegate = this->delegate();
    // The preview path applies when live view is on or a frame job is pending; otherwise the abort
    // reaches the worker through aborted_.
    if (liveView_.load() || previewsInFlight_.load() > 0) {
        // Reported here, once, and without the abort flag: a worker tick while live view is switched off
        // would report it again and end a bulb. A frame still in flight stays silent.
        ++liveViewAborts_;
        NikonHelper::setCapability(kNkMAIDCapability_LiveViewStatus, uint32_t(0), *camera_);
        liveView_.store(false);
        if (delegate)
            delegate->cameraNotificationImage(this, nullptr);
        return;
    }
    // Consumed by the exchange in tick or in imageReceived, whichever runs first; that one reports
    // the empty image.
    aborted_.store(true);
    if (delegate)
        delegate->deviceNotification(this, false, QStringLiteral(" Aborting..."));
    wakeWorker();
}

void NikonCamera::imageReceived(std::shared_ptr<FITSImage> image)
{
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    // duration_ holds the bulb length, or 0 for a camera-timed capture.
    if (image)
        addHeaders(*image, duration_.load());
    delegate->cameraNotificationImage(this, std::move(image));
    // During a camera-timed capture, an abort lets the image through and then ends the wait with
    // an empty image; clearing the flag keeps tick from reporting it a second time.
    if (aborted_.exchange(false))
        delegate->cameraNotificationImage(this, nullptr);
}

void NikonCamera::thread(std::stop_token stop)
{
    qInfo().noquote() << QStringLiteral("Thread for %1 started").arg(name_);
    while (!stop.stop_requested()) {
        tick();
        sleepUntilNextTick(stop);
    }
    qInfo().noquote() << QStringLiteral("Thread for %1 finished").arg(name_);
}

void NikonCamera::tick()
{
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    if (aborted_.exchange(false)) {
        delegate->cameraNotificationImage(this, nullptr);
        remainingTime_.store(0.0);
        bool closeNow = true;
        {
            std::lock_guard lock(bulbLock_);
            // The end is sent even without a bulb, as for an exposure timed by the camera; a shutter
            // still opening is closed by its opener, and one that fails to open is not closed at all.
            if (bulb_ == Bulb::Opening) {
                closeOnceOpen_ = true;
                closeNow = false;
            } else {
                bulb_ = Bulb::Closed;
            }
        }
        if (closeNow)
            NikonHelper::setBulb(false, *camera_);
        return;
    }
    double left = 0.0;
    bool close = false;
    {
        std::lock_guard lock(bulbLock_);
        // Only an open bulb counts down; in any other state a tick does nothing here.
        if (bulb_ != Bulb::Open)
            return;
        const int64_t now = steadyMilliseconds();
        if (now < bulbNextStep_)
            return;
        // For example, a 2.5 s bulb opened at 0 ticks at 1000 (1.5 left, next step 2000), at 2000
        // (0.5 left, next step 2500) and at 2500 (0 left, closed).
        const int64_t elapsed = now - bulbOpened_;
        const auto length = int64_t(std::llround(duration_.load() * 1000.0));
        left = double(std::max<int64_t>(length - elapsed, 0)) / 1000.0;
        close = elapsed >= length;
        if (close)
            bulb_ = Bulb::Closed;
        else
            bulbNextStep_ = bulbOpened_ + std::min<int64_t>((elapsed / 1000 + 1) * 1000, length);
    }
    remainingTime_.store(left);
    delegate->cameraNotificationRemainingTime(this, left);
    // Sent outside the lock because closing the shutter is a blocking camera call.
    if (close)
        NikonHelper::setBulb(false, *camera_);
}

void NikonCamera::sleepUntilNextTick(std::stop_token stop)
{
    // Each sleep gets a fresh source, published under wakeLock_, so wakeWorker interrupts only the
    // current sleep.
    std::stop_source wake;
    {
        std::lock_guard lock(wakeLock_);
        wake_ = wake;
    }
    // Stopping the thread also ends the sleep at once.
    std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    // Without a delegate nothing is reported or ended: tick once a second.
    const bool reporting = delegate() != nullptr;
    // A pending abort skips the sleep so that tick reports it at once.
    if (reporting && aborted_.load())
        return;
    auto wait = std::chrono::microseconds(1s);
    if (reporting) {
        std::lock_guard lock(bulbLock_);
        if (bulb_ == Bulb::Open)
            wait = std::chrono::milliseconds(std::max<int64_t>(bulbNextStep_ - steadyMilliseconds(), 0));
    }
    clock().sleepFor(wait, wake.get_token());
}

void NikonCamera::wakeWorker()
{
    std::lock_guard lock(wakeLock_);
    // A wake between two sleeps only stops the old source; the next sleep still catches an abort
    // at its check and an open bulb's step when it computes its wait.
    wake_.request_stop();
}
