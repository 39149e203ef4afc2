/*
 * Keeps the driver's map of Canon cameras in step with the list the SDK reports. create starts the
 * SDK, registers the driver as a weak handler target, scans the list once and then installs the
 * arrival handler. Each arrival or shutdown event rescans the whole list under eventsLock_.
 * cameraAdded makes a CanonCamera for each reference not yet mapped and installs its state
 * handler; a shutdown then leads to cameraRemoved, which drops every mapped camera the list no
 * longer holds. devices_ is touched only under devicesLock_, and the delegate is told after that
 * lock is released.
 */
#include "drivers/canon/CanonCameraDriver.h"

#include "drivers/canon/CanonCamera.h"

#include <QDebug>

#include <algorithm>
#include <functional>
#include <vector>

std::shared_ptr<CanonCameraDriver> CanonCameraDriver::create(QKDriverDelegate &delegate)
{
    // The driver is held by a shared_ptr before it registers, so a weak_ptr to it can go into the
    // handler map and a callback never keeps it alive.
    std::shared_ptr<CanonCameraDriver> driver(new CanonCameraDriver(delegate));
    // When the SDK does not start, token_ stays null; the destructor reads that as nothing to
    // undo, and no camera is ever reported.
    if (EdsInitializeSDK() != EDS_ERR_OK)
        return driver;
    driver->token_ = CanonHelper::registerTarget(std::weak_ptr<CanonEventTarget>(driver));
    driver->cameraAdded();
    CanonHelper::setCameraAddedHandler(driver->token_);
    return driver;
}

CanonCameraDriver::~CanonCameraDriver()
{
    if (!token_)
        return;
    // Every handler is removed before the token is unregistered, the order registerTarget asks
    // for.
    CanonHelper::removeCameraAddedHandler();
    for (const auto &[ref, camera] : devices())
        CanonHelper::removeStateEventHandler(ref);
    CanonHelper::unregisterTarget(token_);
}

QString CanonCameraDriver::name() const
{
    return QStringLiteral("Canon Camera Driver");
}

std::map<EdsCameraRef, std::shared_ptr<CanonCamera>> CanonCameraDriver::devices() const
{
    // A copy is returned, so callers can iterate it without holding devicesLock_ while handlers
    // change the map.
    std::lock_guard guard(devicesLock_);
    return devices_;
}

namespace {

// Calls `visit` with each camera the SDK lists, in list order; the visitor owns the reference it
// is given. False when the list cannot be read.
bool forEachListedCamera(const std::function<void(EdsCameraRef)> &visit)
{
    EdsCameraListRef list = nullptr;
    if (EdsGetCameraList(&list) != EDS_ERR_OK || !list)
        return false;
    EdsUInt32 count = 0;
    // A failed count read leaves count at 0: nothing is visited, yet the list still counts as
    // read.
    EdsGetChildCount(list, &count);
    for (EdsUInt32 index = 0; index < count; ++index) {
        EdsCameraRef ref = nullptr;
        // A reference that cannot be fetched is logged and skipped; the rest of the list is still
        // visited.
        if (const EdsError result = EdsGetChildAtIndex(list, EdsInt32(index), &ref); result != EDS_ERR_OK || !ref) {
            qWarning("EdsGetChildAtIndex(%u) -> 0x%08x", index, result);
            continue;
        }
        visit(ref);
    }
    EdsRelease(list);
    return true;
}

} // namespace

void CanonCameraDriver::cameraAdded()
{
    std::lock_guard events(eventsLock_);
    forEachListedCamera([this](EdsCameraRef ref) {
        std::shared_ptr<CanonCamera> camera;
        {
            std::lock_guard guard(devicesLock_);
            // The lookup matches by reference value, so a camera is recognised as known only when
            // the SDK hands back the same reference.
            if (!devices_.contains(ref))
                camera = devices_[ref] = CanonCamera::create(ref);
        }
        if (!camera) {
            // Known already: the camera keeps the reference it was made with.
            EdsRelease(ref);
            return;
        }
        // The delegate is called outside devicesLock_, so it can call devices() without blocking
        // on the lock this thread holds.
        delegate().driverNotificationDeviceAdded(this, camera);
        CanonHelper::setStateEventHandler(token_, ref);
    });
}

void CanonCameraDriver::cameraRemoved()
{
    std::lock_guard events(eventsLock_);
    std::vector<EdsCameraRef> missing;
    // Every known camera starts out as missing; each one the SDK still lists is struck off below.
    for (const auto &[ref, camera] : devices())
        missing.push_back(ref);
    const bool listed = forEachListedCamera([&missing](EdsCameraRef ref) {
        if (const auto it = std::find(missing.begin(), missing.end(), ref); it != missing.end())
            missing.erase(it);
        // This scan keeps no reference, so every listed one is released; each camera holds its
        // own.
        EdsRelease(ref);
    });
    // An unreadable list removes nothing, instead of treating every camera as gone.
    if (!listed)
        return;
    for (EdsCameraRef ref : missing) {
        std::shared_ptr<CanonCamera> camera;
        {
            std::lock_guard guard(devicesLock_);
            if (const auto it = devices_.find(ref); it != devices_.end()) {
                camera = it->second;
                devices_.erase(it);
            }
        }
        if (!camera)
            continue;
        CanonHelper::removeStateEventHandler(ref);
        delegate().driverNotificationDeviceRemoved(this, camera);
    }
}
