/*
 * Keeps an INDICamera for each INDI device the controller reports, in devices_ keyed by alias
 * under lock_, and hands every item definition and update of a kept device to its camera. A device
 * is announced to the delegate only once its DRIVER_INFO.DRIVER_INTERFACE item carries
 * INDICCDInterface; a device whose interface lacks that bit is dropped from the table. Removal
 * takes the entry out and tells the delegate, and server messages pass on only for devices still
 * kept. The driver comes only from create, which registers it with the controller so these
 * callbacks start to arrive.
 */
#include "indi/devices/INDICameraDriver.h"

#include "indi/INDIController.h"
#include "indi/INDIDevice.h"
#include "indi/INDIItem.h"
#include "indi/devices/INDIDriverSupport.h"
#include "indi/devices/INDICamera.h"

std::shared_ptr<INDICameraDriver> INDICameraDriver::create(QKDriverDelegate &delegate, INDIController *controller)
{
    // Without a controller nothing could feed the driver, so none is made.
    if (!controller)
        return nullptr;
    // The local subclass gives make_shared a public constructor while the driver's own stays
    // protected.
    struct Made : INDICameraDriver {
        explicit Made(QKDriverDelegate &delegate) : INDICameraDriver(delegate) {}
    };
    auto driver = std::make_shared<Made>(delegate);
    controller->addDelegate(driver);
    return driver;
}

QString INDICameraDriver::name() const { return QStringLiteral("INDI Camera Driver"); }

std::shared_ptr<INDICamera> INDICameraDriver::camera(const QString &alias) const
{
    std::lock_guard guard(lock_);
    // An alias not in the table yields an empty pointer.
    return devices_.value(alias);
}

std::shared_ptr<INDICamera> INDICameraDriver::cameraOfItem(const INDIItem &item) const
{
    const auto device = deviceOfItem(item);
    return device ? camera(device->alias()) : nullptr;
}

void INDICameraDriver::connected(const std::shared_ptr<INDIClient> &) {}

void INDICameraDriver::messageReceived(const std::shared_ptr<INDIDevice> &device, const QString &message)
{
    if (device && camera(device->alias()))
        delegate().driverNotificationMessage(this, message);
}

void INDICameraDriver::deviceAdded(const std::shared_ptr<INDIDevice> &device)
{
    const QString alias = device->alias();
    // The maker's own devices get no entry, so every later item and message of theirs is ignored.
    if (isMakersOwnINDIDevice(alias))
        return;
    {
        std::lock_guard guard(lock_);
        // insert replaces any camera kept under the same alias.
        devices_.insert(alias, std::make_shared<INDICamera>(device));
    }
    if (isTracingINDI())
        traceINDI(QStringLiteral("INDICameraDriver.added "), alias);
}

void INDICameraDriver::groupAdded(const std::shared_ptr<INDIGroup> &) {}

void INDICameraDriver::propertyDefined(const std::shared_ptr<INDIProperty> &) {}

void INDICameraDriver::itemDefined(const std::shared_ptr<INDIItem> &item)
{
    const auto camera = cameraOfItem(*item);
    if (!camera)
        return;
    // Every item reaches the camera before the interface check, even one of a device about to be
    // dropped.
    camera->defined(*item);
    if (item->key() != QStringLiteral("DRIVER_INFO.DRIVER_INTERFACE"))
        return;
    // For example, the text "6" gives bits 6, which hold 2, so the camera is announced; "8" or a
    // text that is no number gives no CCD bit and the entry is removed.
    camera->setMask(driverInterfaceBits(item->valueText()));
    if (camera->mask() & INDICCDInterface) {
        delegate().driverNotificationDeviceAdded(this, camera);
        return;
    }
    const QString alias = camera->name();
    {
        std::lock_guard guard(lock_);
        devices_.remove(alias);
    }
    if (isTracingINDI())
        traceINDI(QStringLiteral("INDICameraDriver.ignored "), alias);
}

void INDICameraDriver::propertyUpdated(const std::shared_ptr<INDIProperty> &) {}

void INDICameraDriver::itemUpdated(const std::shared_ptr<INDIItem> &item)
{
    if (const auto camera = cameraOfItem(*item))
        camera->updated(*item);
}

void INDICameraDriver::deviceRemoved(const std::shared_ptr<INDIDevice> &device)
{
    const QString alias = device->alias();
    std::shared_ptr<INDICamera> removed;
    {
        std::lock_guard guard(lock_);
        // take yields an empty pointer for an alias never kept or already dropped, and then no
        // removal is reported.
        removed = devices_.take(alias);
    }
    if (!removed)
        return;
    // The delegate hears of the removal after the lock is released.
    delegate().driverNotificationDeviceRemoved(this, removed);
    if (isTracingINDI())
        traceINDI(QStringLiteral("INDICameraDriver.removed "), alias);
}

void INDICameraDriver::groupRemoved(const std::shared_ptr<INDIGroup> &) {}

void INDICameraDriver::propertyRemoved(const std::shared_ptr<INDIProperty> &) {}

void INDICameraDriver::disconnected(const std::shared_ptr<INDIClient> &, const QString &message)
{
    // Forwarded for every connection, whatever devices it had.
    delegate().driverNotificationMessage(this, message);
}
