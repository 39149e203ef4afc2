/*
 * Connects the module client to the host. `create` loads the modules with this driver as their
 * delegate. Each module then calls `added` and `removed` as cameras come and go. Each call updates
 * the source-to-camera map under `devicesLock_` and then notifies the driver delegate outside the
 * lock.
 */
#include "drivers/nikon/NikonCameraDriver.h"

#include "drivers/nikon/NikonCamera.h"
#include "drivers/nikon/NikonHelper.h"
#include "drivers/nikon/NikonSource.h"
#include "support/Defaults.h"

#include <QDebug>

#include <limits>

std::shared_ptr<NikonCameraDriver> NikonCameraDriver::create(QKDriverDelegate &delegate, const QString &folder)
{
    std::shared_ptr<NikonCameraDriver> driver(new NikonCameraDriver(delegate));
    qint64 moduleType = defaults().integerForKey(QStringLiteral("nikonModuleType"), 0);
    // A stored value outside the int32 range falls back to 0, which loads every module;
    // 5000000000, for example, is logged and replaced.
    if (moduleType < std::numeric_limits<int32_t>::min() || moduleType > std::numeric_limits<int32_t>::max()) {
        qWarning("NikonCameraDriver: nikonModuleType %lld is no module type; every module is loaded", (long long)moduleType);
        moduleType = 0;
    }
    // An empty folder means the program's own folder.
    NikonHelper::initialize(driver, int32_t(moduleType), folder.isEmpty() ? NikonHelper::resourceFolder() : folder);
    return driver;
}

QString NikonCameraDriver::name() const
{
    return QStringLiteral("Nikon Camera Driver");
}

std::map<NikonSource *, std::shared_ptr<NikonCamera>> NikonCameraDriver::devices() const
{
    std::lock_guard lock(devicesLock_);
    // Returns a copy taken under the lock, so callers can walk it while cameras come and go.
    return devices_;
}

void NikonCameraDriver::added(const std::shared_ptr<NikonSource> &source)
{
    // A source the module could not name still gets a name the user can tell apart.
    QString name = source->name();
    if (name.isEmpty())
        name = QStringLiteral("Camera %1").arg(source->childID());
    std::shared_ptr<NikonCamera> camera = NikonCamera::initWithCamera(source, source->type(), name);
    {
        std::lock_guard lock(devicesLock_);
        // Keyed by the raw source pointer, which `removed` looks up again with `source.get()`; a
        // second add of the same source replaces the earlier camera.
        devices_[source.get()] = camera;
    }
    // The delegate is called only after the lock is released.
    delegate().driverNotificationDeviceAdded(this, camera);
}

void NikonCameraDriver::removed(const std::shared_ptr<NikonSource> &source)
{
    std::shared_ptr<NikonCamera> camera;
    {
        std::lock_guard lock(devicesLock_);
        const auto found = devices_.find(source.get());
        // A source never added, or removed twice, is ignored without notifying the delegate.
        if (found == devices_.end())
            return;
        camera = found->second;
        devices_.erase(found);
    }
    delegate().driverNotificationDeviceRemoved(this, camera);
}
