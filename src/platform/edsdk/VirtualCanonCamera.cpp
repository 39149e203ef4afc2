/*
 * Acts as a software Canon camera body behind the CameraBackend interface, holding property values
 * and the lists of values each property accepts. SDK calls go through setProperty, command and
 * evfImage, while the test-side setters change the same state directly. Shots and bulbs count
 * themselves and get a file from nextFile, which offer either keeps in heldFiles_ or passes to
 * events_->fileReady. Every public method takes lock_, and the private helpers expect the caller
 * to hold it already. No event or file goes out until setEvents has supplied a receiver.
 */
#include "platform/edsdk/VirtualEdsdk.h"

#include <cmath>
#include <utility>

namespace edsdk {
namespace {

// With Tv at this code, TakePicture is refused and a full shutter-button press opens a bulb
// instead.
constexpr EdsUInt32 TV_BULB = 0x0C;
// When ImageQuality holds this value, nextFile makes a DNG; any other value gives a JPEG.
constexpr EdsUInt32 QUALITY_RAW = 0x0064FF0F;

// Seconds of the shutter codes the virtual body offers.
double shutterSeconds(EdsUInt32 code)
{
    // Codes not in the table, including TV_BULB and any code added through setAllowedValues, give
    // 0 seconds, so their file is offered at once; 0x40, for example, gives 0.5.
    static const std::map<EdsUInt32, double> seconds{
        {0x10, 30},       {0x18, 15},        {0x20, 8},         {0x28, 4},         {0x2C, 3},          {0x30, 2},
        {0x38, 1},        {0x40, 0.5},       {0x48, 0.25},      {0x50, 0.125},     {0x58, 1.0 / 15},   {0x60, 1.0 / 30},
        {0x68, 1.0 / 60}, {0x70, 1.0 / 125}, {0x78, 1.0 / 250}, {0x80, 1.0 / 500}, {0x88, 1.0 / 1000}, {0x98, 1.0 / 4000}};
    const auto it = seconds.find(code);
    return it == seconds.end() ? 0.0 : it->second;
}

// Bulb comes first, followed by the same codes as the table in shutterSeconds; the two lists must
// change together.
std::vector<EdsInt32> shutterCodes()
{
    std::vector<EdsInt32> codes{EdsInt32(TV_BULB)};
    for (EdsUInt32 code :
         {0x10, 0x18, 0x20, 0x28, 0x2C, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58, 0x60, 0x68, 0x70, 0x78, 0x80, 0x88, 0x98})
        codes.push_back(EdsInt32(code));
    return codes;
}

// The default clock for bulb times; only differences between its values carry meaning.
std::chrono::microseconds steadyNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

} // namespace

VirtualCanonCamera::VirtualCanonCamera(QString description, bool legacyCommands)
    : description_(std::move(description)), legacyCommands_(legacyCommands), clock_(steadyNow)
{
    // Properties missing from this map are reported unavailable by property and refused by
    // setProperty. SaveTo starts at Camera, so shots make no file until it is changed.
    values_ = {{kEdsPropID_BatteryLevel, 80},
               {kEdsPropID_SaveTo, kEdsSaveTo_Camera},
               {kEdsPropID_ImageQuality, 0x0013FF0F},
               {kEdsPropID_WhiteBalance, 0x00},
               {kEdsPropID_ISOSpeed, 0x48},
               {kEdsPropID_MeteringMode, 0x03},
               {kEdsPropID_AFMode, 0x03},
               {kEdsPropID_Av, 0x30},
               {kEdsPropID_Tv, 0x38},
               {kEdsPropID_ExposureCompensation, 0x00},
               {kEdsPropID_AEModeSelect, 0x03},
               {kEdsPropID_Evf_OutputDevice, kEdsEvfOutputDevice_TFT},
               {kEdsPropID_Evf_Mode, 0},
               {kEdsPropID_Evf_Zoom, kEdsEvfZoom_Fit}};
    // setProperty rejects values outside these lists; Evf_OutputDevice and Evf_Mode have no list
    // and take any value.
    allowed_ = {
        {kEdsPropID_ISOSpeed, {0x00, 0x48, 0x50, 0x58, 0x60, 0x68, 0x70, 0x78}},
        {kEdsPropID_Tv, shutterCodes()},
        // 0x2B and 0x2C both read "4.5": bodies offer one of them, this one the second.
        {kEdsPropID_Av, {0x20, 0x28, 0x2C, 0x30, 0x38, 0x40, 0x48, 0x50}},
        {kEdsPropID_ExposureCompensation, {0xF0, 0xF8, 0xFD, 0x00, 0x03, 0x08, 0x10}},
        {kEdsPropID_MeteringMode, {0x01, 0x03, 0x04, 0x05}},
        {kEdsPropID_AFMode, {0x00, 0x01, 0x02, 0x03}},
        {kEdsPropID_WhiteBalance, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x09}},
        {kEdsPropID_ImageQuality, {EdsInt32(0x0013FF0F), EdsInt32(0x0012FF0F), EdsInt32(0x0113FF0F), EdsInt32(QUALITY_RAW)}},
        {kEdsPropID_SaveTo, {1, 2, 3}},
        {kEdsPropID_Evf_Zoom, {1, 5}}};
}

// Skips the read-only and allowed-value checks, and can add a new property, which setProperty then
// accepts as well. The property event fires only when the value actually changes.
void VirtualCanonCamera::setCameraProperty(EdsPropertyID property, EdsUInt32 value)
{
    std::lock_guard guard(lock_);
    if (store(property, value) && events_)
        events_->propertyChanged(property);
}

EdsUInt32 VirtualCanonCamera::cameraProperty(EdsPropertyID property) const
{
    std::lock_guard guard(lock_);
    const auto it = values_.find(property);
    // Unknown properties read as 0.
    return it == values_.end() ? 0 : it->second;
}

void VirtualCanonCamera::setAllowedValues(EdsPropertyID property, std::vector<EdsInt32> values)
{
    std::lock_guard guard(lock_);
    // An empty list makes every setProperty call on that property fail with
    // EDS_ERR_INVALID_PARAMETER.
    allowed_[property] = std::move(values);
}

void VirtualCanonCamera::setShotTimeFactor(double factor)
{
    std::lock_guard guard(lock_);
    // Negative factors are clamped to 0, which delivers files at once; with Tv 0x38 (1 s) and a
    // factor of 0.01, the delay is 10000 µs.
    shotTimeFactor_ = std::max(factor, 0.0);
}

void VirtualCanonCamera::setClock(std::function<std::chrono::microseconds()> clock)
{
    std::lock_guard guard(lock_);
    // An empty function brings back the steady clock.
    clock_ = clock ? std::move(clock) : steadyNow;
}

void VirtualCanonCamera::setTemperatureCode(int code)
{
    std::lock_guard guard(lock_);
    temperatureCode_ = code;
}

void VirtualCanonCamera::queueFile(QByteArray bytes, QString name)
{
    std::lock_guard guard(lock_);
    // Queued files are used first-in, first-out ahead of made files, with format 0.
    queuedFiles_.push_back({std::move(name), std::move(bytes), 0});
}

void VirtualCanonCamera::setFailedEvfTries(int count)
{
    std::lock_guard guard(lock_);
    failedEvfTries_ = count;
}

void VirtualCanonCamera::holdFiles(bool hold)
{
    std::lock_guard guard(lock_);
    // filesHeld_ is cleared before the loop, so offer passes each waiting file on instead of
    // keeping it again.
    filesHeld_ = hold;
    if (hold)
        return;
    // The held list is swapped out empty before offering, so the files go out in shot order; with
    // no receiver set, they are dropped.
    for (auto &[file, delay] : std::exchange(heldFiles_, {}))
        offer(std::move(file), delay);
}

bool VirtualCanonCamera::isUILocked() const
{
    std::lock_guard guard(lock_);
    return uiLocked_;
}

bool VirtualCanonCamera::isShutterOpen() const
{
    std::lock_guard guard(lock_);
    return bulbOpen_;
}

std::vector<std::pair<std::chrono::microseconds, std::chrono::microseconds>> VirtualCanonCamera::bulbs() const
{
    std::lock_guard guard(lock_);
    return bulbs_;
}

int VirtualCanonCamera::shots() const
{
    std::lock_guard guard(lock_);
    return shots_;
}

std::optional<EdsCapacity> VirtualCanonCamera::capacity() const
{
    std::lock_guard guard(lock_);
    return capacity_;
}

int VirtualCanonCamera::evfFrames() const
{
    std::lock_guard guard(lock_);
    return evfFrames_;
}

QString VirtualCanonCamera::description() const
{
    return description_;
}

void VirtualCanonCamera::setEvents(CameraEvents *events)
{
    std::lock_guard guard(lock_);
    events_ = events;
}

EdsError VirtualCanonCamera::propertyDesc(EdsPropertyID property, std::vector<EdsInt32> &allowed) const
{
    std::lock_guard guard(lock_);
    const auto it = allowed_.find(property);
    if (it == allowed_.end())
        return EDS_ERR_NOT_SUPPORTED;
    allowed = it->second;
    return EDS_ERR_OK;
}

EdsError VirtualCanonCamera::property(EdsPropertyID property, EdsUInt32 &value) const
{
    std::lock_guard guard(lock_);
    const auto it = values_.find(property);
    if (it == values_.end())
        return EDS_ERR_PROPERTIES_UNAVAILABLE;
    value = it->second;
    return EDS_ERR_OK;
}

EdsError VirtualCanonCamera::setProperty(EdsPropertyID property, EdsUInt32 value)
{
    std::lock_guard guard(lock_);
    // Checks run in this order: read-only or unknown property gives NOT_SUPPORTED, then a value
    // outside the list gives INVALID_PARAMETER. Setting the current value again returns OK with no
    // event.
    if (property == kEdsPropID_BatteryLevel || property == kEdsPropID_AEModeSelect || !values_.contains(property))
        return EDS_ERR_NOT_SUPPORTED;
    const auto allowed = allowed_.find(property);
    if (allowed != allowed_.end() &&
        std::find(allowed->second.begin(), allowed->second.end(), EdsInt32(value)) == allowed->second.end())
        return EDS_ERR_INVALID_PARAMETER;
    if (store(property, value) && events_)
        events_->propertyChanged(property);
    return EDS_ERR_OK;
}

EdsError VirtualCanonCamera::command(EdsCameraCommand command, EdsInt32 parameter)
{
    std::lock_guard guard(lock_);
    switch (command) {
    case kEdsCameraCommand_TakePicture:
        // Both command sets accept TakePicture; it fails only when Tv is Bulb.
        return shoot() ? EDS_ERR_OK : EDS_ERR_INVALID_PARAMETER;
    case kEdsCameraCommand_BulbStart:
        if (!legacyCommands_)
            return EDS_ERR_NOT_SUPPORTED;
        // A second BulbStart while the bulb is open, or any BulbStart when Tv is not Bulb, reports
        // busy.
        if (bulbOpen_ || values_[kEdsPropID_Tv] != TV_BULB)
            return EDS_ERR_DEVICE_BUSY;
        openBulb();
        return EDS_ERR_OK;
    case kEdsCameraCommand_BulbEnd:
        if (!legacyCommands_)
            return EDS_ERR_NOT_SUPPORTED;
        if (!bulbOpen_)
            return EDS_ERR_INVALID_PARAMETER;
        closeBulb();
        return EDS_ERR_OK;
    case kEdsCameraCommand_PressShutterButton:
        if (legacyCommands_)
            return EDS_ERR_NOT_SUPPORTED;
        // A full press while the button is still down reports busy, and OFF releases it and closes
        // an open bulb. Any other parameter changes nothing and returns OK.
        if (parameter == kEdsCameraCommand_ShutterButton_Completely) {
            if (buttonPressed_)
                return EDS_ERR_DEVICE_BUSY;
            buttonPressed_ = true;
            if (values_[kEdsPropID_Tv] == TV_BULB)
                openBulb();
            else
                shoot();
        } else if (parameter == kEdsCameraCommand_ShutterButton_OFF) {
            buttonPressed_ = false;
            if (bulbOpen_)
                closeBulb();
        }
        return EDS_ERR_OK;
    default:
        return EDS_ERR_NOT_SUPPORTED;
    }
}

EdsError VirtualCanonCamera::statusCommand(EdsCameraStatusCommand command, EdsInt32 parameter)
{
    std::lock_guard guard(lock_);
    if (command == kEdsCameraStatusCommand_UILock)
        uiLocked_ = true;
    else if (command == kEdsCameraStatusCommand_UIUnLock)
        uiLocked_ = false;
    else
        return EDS_ERR_NOT_SUPPORTED;
    return EDS_ERR_OK;
}

EdsError VirtualCanonCamera::setCapacity(const EdsCapacity &capacity)
{
    std::lock_guard guard(lock_);
    capacity_ = capacity;
    return EDS_ERR_OK;
}

EdsError VirtualCanonCamera::evfImage(QByteArray &frame)
{
    {
        std::lock_guard guard(lock_);
        // Frames come only while the output-device bit for the PC is set; failed tries are used up
        // before any frame is counted.
        if (!(values_[kEdsPropID_Evf_OutputDevice] & kEdsEvfOutputDevice_PC))
            return EDS_ERR_OBJECT_NOTREADY;
        if (failedEvfTries_ > 0) {
            --failedEvfTries_;
            return EDS_ERR_OBJECT_NOTREADY;
        }
        ++evfFrames_;
    }
    // Live-view frames are small JPEGs without maker notes; a zoomed view shows a fifth of the field.
    const bool zoomed = cameraProperty(kEdsPropID_Evf_Zoom) == kEdsEvfZoom_x5;
    // Frames are 96 by 64, or 64 by 48 when zoomed, with no model and temperature code 0.
    frame = cameraJpeg(zoomed ? 64 : 96, zoomed ? 48 : 64, {}, 0);
    return EDS_ERR_OK;
}

bool VirtualCanonCamera::shoot()
{
    const EdsUInt32 tv = values_[kEdsPropID_Tv];
    if (tv == TV_BULB)
        return false;
    // The shot is counted even when no file follows, which happens when SaveTo is Camera or no
    // receiver is set.
    ++shots_;
    if (events_ && values_[kEdsPropID_SaveTo] != kEdsSaveTo_Camera) {
        // The delay is the shutter time times the factor, rounded to microseconds: Tv 0x48 at
        // factor 2 gives 0.5 s, or 500000 µs.
        const double seconds = shutterSeconds(tv) * shotTimeFactor_;
        offer(nextFile(), std::chrono::microseconds(std::llround(seconds * 1e6)));
    }
    return true;
}

void VirtualCanonCamera::openBulb()
{
    bulbOpen_ = true;
    // Stores the opening time for closeBulb to pair with the closing time.
    bulbOpenedAt_ = clock_();
}

void VirtualCanonCamera::closeBulb()
{
    bulbOpen_ = false;
    // Each closed bulb adds one open/close pair and one shot, and its file is offered without
    // delay.
    bulbs_.push_back({bulbOpenedAt_, clock_()});
    ++shots_;
    if (events_ && values_[kEdsPropID_SaveTo] != kEdsSaveTo_Camera)
        offer(nextFile(), {});
}

CameraFile VirtualCanonCamera::nextFile()
{
    // The counter also advances for queued files, so queuing one file and shooting twice gives the
    // queued file and then IMG_0002.
    ++fileNumber_;
    if (!queuedFiles_.empty()) {
        CameraFile file = std::move(queuedFiles_.front());
        queuedFiles_.erase(queuedFiles_.begin());
        return file;
    }
    // Numbers are padded to four digits, for example IMG_0007.
    const QString stem = QStringLiteral("IMG_%1").arg(fileNumber_, 4, 10, QLatin1Char('0'));
    if (values_[kEdsPropID_ImageQuality] == QUALITY_RAW)
        return {stem + QStringLiteral(".DNG"), cameraDng(96, 64, description_), 0xB108};
    return {stem + QStringLiteral(".JPG"), cameraJpeg(120, 80, description_, temperatureCode_), 0x3801};
}

void VirtualCanonCamera::offer(CameraFile file, std::chrono::microseconds delay)
{
    // Holding takes precedence over delivery; with no receiver set, the file is lost.
    if (filesHeld_)
        heldFiles_.emplace_back(std::move(file), delay);
    else if (events_)
        events_->fileReady(std::move(file), delay);
}

bool VirtualCanonCamera::store(EdsPropertyID property, EdsUInt32 value)
{
    const auto it = values_.find(property);
    // Returns true when the property is new or its value differs.
    if (it != values_.end() && it->second == value)
        return false;
    values_[property] = value;
    return true;
}

} // namespace edsdk
