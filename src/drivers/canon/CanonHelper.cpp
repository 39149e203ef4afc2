/*
 * Wraps the Canon SDK calls made by the driver and the cameras, and routes the SDK's callbacks
 * back to them. Handlers get an integer token from registerTarget as their context; each callback
 * looks it up in a locked map of weak pointers and does nothing once the target is gone. Captures
 * and bulb exposures send files to the computer and lock the camera's controls around the shutter
 * commands. The file then comes through the object handler: transfer downloads it into a memory
 * stream, and downloadImage turns the bytes into a FITSImage and reads the temperature from its
 * maker note. CanonLiveViewFetch keeps one stream and image reference across repeated frame tries.
 */
#include "drivers/canon/CanonHelper.h"

#include "DriverAPI/DeviceClock.h"
#include "image/FITSImage.h"

#include <QDebug>

#include <exiv2/exiv2.hpp>

#include <chrono>
#include <map>
#include <mutex>

std::atomic<bool> canonSaveOriginal = false;

namespace {

using namespace std::chrono_literals;

// With finish waiting 100 ms between tries, a fetch gives up at its 100th failed try, about ten
// seconds after its first.
constexpr int LIVE_VIEW_TRIES = 100;
// Files come to the computer, which claims 8 GiB free so the camera never refuses a shot.
const EdsCapacity HOST_CAPACITY{0x1000000, 0x200, 1};

// Tokens count up from 1 and are never reused, so a stale context finds no entry rather than a
// later target, and a null context never matches.
struct Targets {
    std::mutex lock;
    std::map<uintptr_t, std::weak_ptr<CanonEventTarget>> byToken;
    uintptr_t next = 1;
};

Targets &targets()
{
    static Targets instance;
    return instance;
}

EdsError handleCameraAddEvent(EdsVoid *context)
{
    qInfo("handleCameraAddEvent()");
    if (const auto target = CanonHelper::targetOf(context))
        target->cameraAdded();
    return EDS_ERR_OK;
}

EdsError handleStateEvent(EdsStateEvent event, EdsUInt32 eventData, EdsVoid *context)
{
    qInfo("handleStateEvent(0x%08x, 0x%08x)", event, eventData);
    // Only a shutdown reaches the target; every other state event is just logged.
    if (event == kEdsStateEvent_Shutdown)
        if (const auto target = CanonHelper::targetOf(context))
            target->cameraRemoved();
    return EDS_ERR_OK;
}

EdsError handlePropertyEvent(EdsPropertyEvent event, EdsPropertyID property, EdsUInt32 parameter, EdsVoid *context)
{
    qInfo("handlePropertyEvent(0x%08x, 0x%08x, 0x%08x)", event, property, parameter);
    if (event == kEdsPropertyEvent_PropertyChanged)
        if (const auto target = CanonHelper::targetOf(context))
            target->propertyChanged(property, parameter);
    return EDS_ERR_OK;
}

// Each step runs only after every earlier one succeeded; a skipped step logs itself with the code
// of the step that failed. A file the target does not want is transferred all the same, so the
// camera lets it go.
void transfer(CanonEventTarget &target, EdsDirectoryItemRef item, bool wanted)
{
    EdsDirectoryItemInfo info{};
    EdsStreamRef stream = nullptr;
    EdsError result = EdsGetDirectoryItemInfo(item, &info);
    if (result == EDS_ERR_OK) {
        qInfo("name = %s size = %llu format = 0x%08x", info.szFileName, (unsigned long long)info.size, info.format);
        result = EdsCreateMemoryStream(0, &stream);
    } else {
        qWarning("EdsCreateMemoryStream() -> 0x%08x", result);
    }
    if (result == EDS_ERR_OK)
        result = EdsDownload(item, info.size, stream);
    else
        qWarning("EdsDownload() -> 0x%08x", result);
    if (result == EDS_ERR_OK)
        result = EdsDownloadComplete(item);
    else
        qWarning("EdsDownloadComplete() -> 0x%08x", result);
    if (wanted) {
        if (result == EDS_ERR_OK)
            CanonHelper::downloadImage(target, stream, &info);
        else
            target.imageFailed(QStringLiteral("Failed to download image"));
    }
    // The stream is released on every path; it is null only when its creation failed.
    if (stream)
        EdsRelease(stream);
}

EdsError handleObjectEvent(EdsObjectEvent event, EdsBaseRef item, EdsVoid *context)
{
    qInfo("handleObjectEvent(0x%08x)", event);
    // Only a transfer request is acted on; any other object event just releases its item below.
    if (event == kEdsObjectEvent_DirItemRequestTransfer)
        if (const auto target = CanonHelper::targetOf(context))
            transfer(*target, item, target->wantsFile());
    // The item is released for every event, whether or not it was transferred.
    if (item)
        EdsRelease(item);
    return EDS_ERR_OK;
}

} // namespace

void *CanonHelper::registerTarget(std::weak_ptr<CanonEventTarget> target)
{
    Targets &all = targets();
    std::lock_guard guard(all.lock);
    const uintptr_t token = all.next++;
    all.byToken[token] = std::move(target);
    // The integer travels as the SDK's context pointer and is turned back into the map key in
    // targetOf and unregisterTarget.
    return reinterpret_cast<void *>(token);
}

void CanonHelper::unregisterTarget(void *token)
{
    Targets &all = targets();
    std::lock_guard guard(all.lock);
    all.byToken.erase(reinterpret_cast<uintptr_t>(token));
}

std::shared_ptr<CanonEventTarget> CanonHelper::targetOf(void *token)
{
    Targets &all = targets();
    std::lock_guard guard(all.lock);
    const auto it = all.byToken.find(reinterpret_cast<uintptr_t>(token));
    // An expired weak_ptr yields null. The returned shared_ptr keeps the target alive until the
    // callback that holds it returns.
    return it == all.byToken.end() ? nullptr : it->second.lock();
}

QString CanonHelper::nameOf(EdsCameraRef camera)
{
    EdsDeviceInfo info{};
    if (const EdsError result = EdsGetDeviceInfo(camera, &info)) {
        qWarning("EdsGetDeviceInfo() -> 0x%08x", result);
        return QStringLiteral("");
    }
    // A terminator is forced into the last slot, so fromLatin1 stops inside the buffer even when
    // the camera fills it.
    info.szDeviceDescription[EDS_MAX_NAME - 1] = 0;
    return QString::fromLatin1(info.szDeviceDescription);
}

std::vector<int64_t> CanonHelper::supportedValuesOf(EdsPropertyID property, EdsCameraRef camera)
{
    EdsPropertyDesc desc{};
    if (const EdsError result = EdsGetPropertyDesc(camera, property, &desc)) {
        qWarning("EdsGetPropertyDesc(0x%08x) -> 0x%08x", property, result);
        return {};
    }
    // The element count is clamped before copying: e.g. -5 gives an empty list and 200 gives the
    // first 128 values.
    const int count = std::clamp(desc.numElements, 0, 128);
    return std::vector<int64_t>(desc.propDesc, desc.propDesc + count);
}

int64_t CanonHelper::getProperty(EdsPropertyID property, EdsCameraRef camera)
{
    EdsUInt32 value = 0;
    // Exactly four unsigned bytes are read, so any real value is 0 or more and -1 is free to mean
    // failure.
    if (const EdsError result = EdsGetPropertyData(camera, property, 0, sizeof value, &value)) {
        qWarning("EdsGetPropertyData(0x%08x) -> 0x%08x", property, result);
        return -1;
    }
    return int64_t(value);
}

bool CanonHelper::setProperty(EdsPropertyID property, int64_t value, EdsCameraRef camera)
{
    // Only the low 32 bits are written: e.g. -1 goes out as 0xFFFFFFFF.
    const EdsUInt32 bytes = EdsUInt32(uint64_t(value) & 0xFFFFFFFFu);
    if (const EdsError result = EdsSetPropertyData(camera, property, 0, sizeof bytes, &bytes)) {
        qWarning("EdsSetPropertyData(0x%08x, %lld) -> 0x%08x", property, (long long)value, result);
        return false;
    }
    return true;
}

bool CanonHelper::sendCommand(EdsCameraCommand command, int64_t parameter, EdsCameraRef camera)
{
    // The parameter is narrowed the same way: its low 32 bits, reinterpreted as the signed
    // EdsInt32.
    if (const EdsError result = EdsSendCommand(camera, command, EdsInt32(uint32_t(uint64_t(parameter))))) {
        qWarning("EdsSendCommand(0x%08x, %lld) -> 0x%08x", command, (long long)parameter, result);
        return false;
    }
    return true;
}

bool CanonHelper::sendStatusCommand(EdsCameraStatusCommand command, int64_t parameter, EdsCameraRef camera)
{
    if (const EdsError result = EdsSendStatusCommand(camera, command, EdsInt32(uint32_t(uint64_t(parameter))))) {
        qWarning("EdsSendStatusCommand(0x%08x, %lld) -> 0x%08x", command, (long long)parameter, result);
        return false;
    }
    return true;
}

bool CanonHelper::setLiveViewZoom(bool on, EdsCameraRef camera)
{
    return setProperty(kEdsPropID_Evf_Zoom, on ? kEdsEvfZoom_x5 : kEdsEvfZoom_Fit, camera);
}

bool CanonHelper::setLiveView(bool on, EdsCameraRef camera)
{
    // An unreadable output device counts as no output at all; the write then names only ours.
    const int64_t read = getProperty(kEdsPropID_Evf_OutputDevice, camera);
    const int64_t device = read < 0 ? 0 : read;
    // Live-view mode is switched on before output is routed to the computer; turning off leaves
    // the mode as it is.
    if (on)
        setProperty(kEdsPropID_Evf_Mode, 1, camera);
    // Bits above the low two are kept as read; the low two are cleared, then PC or TFT is set.
    // E.g. a read of 7 keeps 4 and adds the chosen flag.
    const int64_t wanted = (device & ~int64_t(3)) | (on ? kEdsEvfOutputDevice_PC : kEdsEvfOutputDevice_TFT);
    return setProperty(kEdsPropID_Evf_OutputDevice, wanted, camera);
}

bool CanonHelper::geImage(bool legacy, EdsCameraRef camera)
{
    // A refused SaveTo does not skip the lock and unlock below, but through `host` it keeps any
    // shutter command from being sent.
    const bool host = setProperty(kEdsPropID_SaveTo, kEdsSaveTo_Host, camera);
    // A refused capacity returns before the UI lock, so there is nothing to unlock.
    if (const EdsError capacity = EdsSetCapacity(camera, HOST_CAPACITY)) {
        qWarning("EdsSetCapacity() -> 0x%08x", capacity);
        return false;
    }
    sendStatusCommand(kEdsCameraStatusCommand_UILock, 0, camera);
    bool result = false;
    // Legacy cameras shoot with one TakePicture; others get a full press that is released at once.
    if (legacy) {
        result = host && sendCommand(kEdsCameraCommand_TakePicture, 0, camera);
    } else {
        result = host && sendCommand(kEdsCameraCommand_PressShutterButton, kEdsCameraCommand_ShutterButton_Completely, camera);
        // Released in every case, so the button is never left held down.
        sendCommand(kEdsCameraCommand_PressShutterButton, kEdsCameraCommand_ShutterButton_OFF, camera);
    }
    // The controls are unlocked whatever the shot's result.
    sendStatusCommand(kEdsCameraStatusCommand_UIUnLock, 0, camera);
    return result;
}

bool CanonHelper::setBulb(bool start, bool legacy, EdsCameraRef camera)
{
    if (!start) {
        // The result is the end command's alone; the unlock is sent either way.
        const bool ended = legacy
                               ? sendCommand(kEdsCameraCommand_BulbEnd, 0, camera)
                               : sendCommand(kEdsCameraCommand_PressShutterButton, kEdsCameraCommand_ShutterButton_OFF, camera);
        sendStatusCommand(kEdsCameraStatusCommand_UIUnLock, 0, camera);
        return ended;
    }
    // Here, unlike geImage, a refused SaveTo or capacity ends the start before the controls are
    // locked.
    if (!setProperty(kEdsPropID_SaveTo, kEdsSaveTo_Host, camera) || EdsSetCapacity(camera, HOST_CAPACITY) != EDS_ERR_OK)
        return false;
    sendStatusCommand(kEdsCameraStatusCommand_UILock, 0, camera);
    const bool started =
        legacy ? sendCommand(kEdsCameraCommand_BulbStart, 0, camera)
               : sendCommand(kEdsCameraCommand_PressShutterButton, kEdsCameraCommand_ShutterButton_Completely, camera);
    // A failed start unlocks at once, since no end call will follow it.
    if (!started)
        sendStatusCommand(kEdsCameraStatusCommand_UIUnLock, 0, camera);
    return started;
}

bool CanonHelper::getLiveViewImage(CanonEventTarget &target, DeviceClock &clock, EdsCameraRef camera)
{
    // With no stop token, finish runs until the fetch is over; the stream and image reference are
    // released when the call returns.
    CanonLiveViewFetch fetch(target, camera);
    return fetch.finish(clock);
}

bool CanonHelper::downloadImage(CanonEventTarget &target, EdsStreamRef stream, const EdsDirectoryItemInfo *info)
{
    EdsVoid *pointer = nullptr;
    EdsUInt64 length = 0;
    QByteArray bytes;
    // The bytes are copied out of the stream's memory, so they outlive the stream; a failed
    // pointer or length read leaves them empty.
    if (EdsGetPointer(stream, &pointer) == EDS_ERR_OK && EdsGetLength(stream, &length) == EDS_ERR_OK && pointer)
        bytes = QByteArray(static_cast<const char *>(pointer), qsizetype(length));
    // Empty bytes skip both decoders and end in the failure branch below.
    const std::optional<double> temperature = bytes.isEmpty() ? std::nullopt : temperatureOf(bytes);
    std::shared_ptr<FITSImage> image = bytes.isEmpty() ? nullptr : FITSImage::initWithData(bytes);
    if (!image) {
        qWarning("Camera file of %lld bytes does not decode", (long long)bytes.size());
        target.imageFailed(QStringLiteral("Failed to download image"));
        return false;
    }
    // Live-view frames pass no info, so only transferred files keep an original. Its type is the
    // name from the last dot: "IMG_0001.CR2" gives ".CR2", a name without a dot gives an empty
    // type.
    if (info && canonSaveOriginal.load()) {
        const QString name = QString::fromLatin1(info->szFileName);
        const qsizetype dot = name.lastIndexOf(u'.');
        image->setRawImage(bytes);
        image->setRawImageFileType(dot < 0 ? QString() : name.mid(dot));
    }
    target.imageReceived(std::move(image), temperature);
    return true;
}

std::optional<double> CanonHelper::temperatureOf(const QByteArray &file)
{
    // exiv2's one-time set-up is not safe to race; live view and transfers may read at once.
    static std::mutex exiv2Lock;
    // The lock is held for the whole parse, not only the open.
    std::lock_guard guard(exiv2Lock);
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(file.constData()), long(file.size()));
        image->readMetadata();
        const Exiv2::ExifData &exif = image->exifData();
        const auto it = exif.findKey(Exiv2::ExifKey("Exif.CanonSi.CameraTemperature"));
        // A missing tag, a tag without values, or any exiv2 error gives no temperature. E.g. a
        // stored 153 gives 25.0.
        if (it == exif.end() || it->count() < 1)
            return std::nullopt;
        // The camera stores degrees Celsius plus 128.
        return double(it->toLong() - 128);
    } catch (const Exiv2::AnyError &) {
        return std::nullopt;
    }
}

void CanonHelper::setCameraAddedHandler(void *token)
{
    // The token, not an object pointer, is the SDK context; handlers turn it back through
    // targetOf.
    EdsSetCameraAddedHandler(handleCameraAddEvent, token);
}

void CanonHelper::setStateEventHandler(void *token, EdsCameraRef camera)
{
    EdsSetCameraStateEventHandler(camera, kEdsStateEvent_All, handleStateEvent, token);
}

void CanonHelper::setPropertyEventHandler(void *token, EdsCameraRef camera)
{
    EdsSetPropertyEventHandler(camera, kEdsPropertyEvent_All, handlePropertyEvent, token);
}

void CanonHelper::setObjectEventHandler(void *token, EdsCameraRef camera)
{
    EdsSetObjectEventHandler(camera, kEdsObjectEvent_All, handleObjectEvent, token);
}

void CanonHelper::removeCameraAddedHandler()
{
    EdsSetCameraAddedHandler(nullptr, nullptr);
}

void CanonHelper::removeStateEventHandler(EdsCameraRef camera)
{
    EdsSetCameraStateEventHandler(camera, kEdsStateEvent_All, nullptr, nullptr);
}

void CanonHelper::removePropertyEventHandler(EdsCameraRef camera)
{
    EdsSetPropertyEventHandler(camera, kEdsPropertyEvent_All, nullptr, nullptr);
}

void CanonHelper::removeObjectEventHandler(EdsCameraRef camera)
{
    EdsSetObjectEventHandler(camera, kEdsObjectEvent_All, nullptr, nullptr);
}

CanonLiveViewFetch::CanonLiveViewFetch(CanonEventTarget &target, EdsCameraRef camera) : target_(target), camera_(camera)
{
    // When the stream cannot be made, both references stay null; when only the image fails, the
    // stream is kept for the destructor and the null image makes the first try fail at once.
    if (EdsCreateMemoryStream(0, &stream_) != EDS_ERR_OK)
        stream_ = nullptr;
    else if (EdsCreateEvfImageRef(stream_, &image_) != EDS_ERR_OK)
        image_ = nullptr;
}

CanonLiveViewFetch::~CanonLiveViewFetch()
{
    if (stream_)
        EdsRelease(stream_);
    if (image_)
        EdsRelease(image_);
}

bool CanonLiveViewFetch::tryOnce()
{
    // A finished fetch makes no further SDK call and tells the target nothing more.
    if (over_)
        return true;
    if (!image_) {
        fail();
        return true;
    }
    // Tries are counted before the call, so the try that fails as the 100th ends the fetch.
    ++tries_;
    const EdsError error = EdsDownloadEvfImage(camera_, image_);
    // over_ is set before the frame is handed over; delivered_ records whether the bytes decoded,
    // and downloadImage tells a decode failure itself.
    if (error == EDS_ERR_OK) {
        over_ = true;
        delivered_ = CanonHelper::downloadImage(target_, stream_, nullptr);
        return true;
    }
    // A closed session or a camera that is gone gives no frame however long we wait; a live-view
    // event that arrives while the camera is disconnected would otherwise hold the SDK's thread.
    const bool hopeless =
        error == EDS_ERR_SESSION_NOT_OPEN || error == EDS_ERR_DEVICE_NOT_FOUND || error == EDS_ERR_INVALID_HANDLE;
    // Any other error leaves the fetch open for the next try.
    if (tries_ == LIVE_VIEW_TRIES || hopeless)
        fail();
    return over_;
}

bool CanonLiveViewFetch::finish(DeviceClock &clock, std::stop_token stop)
{
    // The first try runs here only when none has run yet, so a fetch whose first try ran on
    // another thread goes straight to waiting.
    if (tries_ == 0)
        tryOnce();
    while (!over_) {
        // False from sleepFor means the stop was requested: the fetch ends unfinished and fail()
        // is not called, so the target hears nothing.
        if (!clock.sleepFor(100ms, stop))
            return false;
        tryOnce();
    }
    return delivered_;
}

void CanonLiveViewFetch::fail()
{
    // over_ is set before the target is told, so a later tryOnce returns at once and no second
    // failure is reported.
    over_ = true;
    target_.imageFailed(QStringLiteral("Failed to get LiveView image"));
}
