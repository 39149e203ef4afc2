/*
 * Keeps an INDIFocuser for each INDI device the controller reports, in devices_ keyed by alias
 * under lock_, and forwards each item definition and update of a kept device to it. A focuser is
 * announced to the delegate once its DRIVER_INFO.DRIVER_INTERFACE item has INDIFocuserInterface
 * set, and is dropped from the table otherwise. Removal takes the entry out and tells the
 * delegate; server messages pass on only for kept devices. Only create makes the driver,
 * registering it with the controller so its callbacks arrive.
 */
#include "indi/devices/INDIFocuserDriver.h"

#include "indi/INDIController.h"
#include "indi/INDIDevice.h"
#include "indi/INDIItem.h"
#include "indi/devices/INDIDriverSupport.h"
#include "indi/devices/INDIFocuser.h"

std::shared_ptr<INDIFocuserDriver> INDIFocuserDriver::create(QKDriverDelegate &delegate, INDIController *controller)
{
    // None without a controller, as nothing would deliver callbacks.
    if (!controller)
        return nullptr;
    // Made has a public constructor for make_shared; the driver's own stays protected.
    struct Made : INDIFocuserDriver {
        explicit Made(QKDriverDelegate &delegate) : INDIFocuserDriver(delegate) {}
    };
    auto driver = std::make_shared<Made>(delegate);
    controller->addDelegate(driver);
    return driver;
}

QString INDIFocuserDriver::name() const { return QStringLiteral("INDI Focuser Driver"); }

std::shared_ptr<INDIFocuser> INDIFocuserDriver::focuser(const QString &alias) const
{
    std::lock_guard guard(lock_);
    return devices_.value(alias);
}

std::shared_ptr<INDIFocuser> INDIFocuserDriver::focuserOfItem(const INDIItem &item) const
{
    const auto device = deviceOfItem(item);
    // The lookup is by alias alone; an item whose property or group is gone finds none.
    return device ? focuser(device->alias()) : nullptr;
}

void INDIFocuserDriver::connected(const std::shared_ptr<INDIClient> &) {}

void INDIFocuserDriver::messageReceived(const std::shared_ptr<INDIDevice> &device, const QString &message)
{
    if (device && focuser(device->alias()))
        delegate().driverNotificationMessage(this, message);
}

void INDIFocuserDriver::deviceAdded(const std::shared_ptr<INDIDevice> &device)
{
    const QString alias = device->alias();
    // The maker's own devices get no entry, so their later items and messages are ignored.
    if (isMakersOwnINDIDevice(alias))
        return;
    {
        std::lock_guard guard(lock_);
        // insert replaces any focuser kept under the same alias.
        devices_.insert(alias, std::make_shared<INDIFocuser>(device));
    }
    if (isTracingINDI())
        traceINDI(QStringLiteral("INDIFocuserDriver.added "), alias);
}

void INDIFocuserDriver::groupAdded(const std::shared_ptr<INDIGroup> &) {}

void INDIFocuserDriver::propertyDefined(const std::shared_ptr<INDIProperty> &) {}

void INDIFocuserDriver::itemDefined(const std::shared_ptr<INDIItem> &item)
{
    const auto focuser = focuserOfItem(*item);
    if (!focuser)
        return;
    // Every item reaches the focuser before the interface check, so its limits are read even if it
    // is dropped next.
    focuser->defined(*item);
    if (item->key() != QStringLiteral("DRIVER_INFO.DRIVER_INTERFACE"))
        return;
    // For example, "10" holds bit 8 and the focuser is announced; "2" or a text that is no number
    // lacks it and the focuser is removed.
    if (driverInterfaceBits(item->valueText()) & INDIFocuserInterface) {
        delegate().driverNotificationDeviceAdded(this, focuser);
        return;
    }
    const QString alias = focuser->name();
    {
        std::lock_guard guard(lock_);
        devices_.remove(alias);
    }
    if (isTracingINDI())
        traceINDI(QStringLiteral("INDIFocuserDriver.ignored "), alias);
}

void INDIFocuserDriver::propertyUpdated(const std::shared_ptr<INDIProperty> &) {}

void INDIFocuserDriver::itemUpdated(const std::shared_ptr<INDIItem> &item)
{
    if (const auto focuser = focuserOfItem(*item))
        focuser->updated(*item);
}

void INDIFocuserDriver::deviceRemoved(const std::shared_ptr<INDIDevice> &device)
{
    const QString alias = device->alias();
    std::shared_ptr<INDIFocuser> removed;
    {
        std::lock_guard guard(lock_);
        // take yields an empty pointer for an alias never kept or already dropped, and then no
        // removal is reported.
        removed = devices_.take(alias);
    }
    if (!removed)
        return;
    delegate().driverNotificationDeviceRemoved(this, removed);
    if (isTracingINDI())
        traceINDI(QStringLiteral("INDIFocuserDriver.removed "), alias);
}

void INDIFocuserDriver::groupRemoved(const std::shared_ptr<INDIGroup> &) {}

void INDIFocuserDriver::propertyRemoved(const std::shared_ptr<INDIProperty> &) {}

void INDIFocuserDriver::disconnected(const std::shared_ptr<INDIClient> &, const QString &message)
{
    // Forwarded for every connection, whatever devices it had.
    delegate().driverNotificationMessage(this, message);
}
