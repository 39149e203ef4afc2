#pragma once

#include "DriverAPI/DriverAPI.h"
#include "indi/INDIClientDelegate.h"
#include "indi/INDIController.h"
#include "indi/INDIDevice.h"
#include "indi/INDIItem.h"
#include "indi/devices/INDIDriverSupport.h"

#include <QHash>

#include <memory>
#include <mutex>

/// A driver of the device API fed by the INDI window controller. It keeps one Device for each INDI device it
/// sees (the maker's own excepted), and announces it once the device's driver declares the interface bit;
/// a device without the bit is dropped. Each connection's items and removals reach only the Device made for
/// its own INDI device, also while a newer connection to the same server has one of the same alias.
template <class Base, class Device>
class INDIDeviceDriver : public Base, public INDIClientDelegate {
public:
    /// The device kept for the alias, announced or not; none when there is none.
    [[nodiscard]] std::shared_ptr<Device> followed(const QString &alias) const
    {
        std::lock_guard guard(lock_);
        return devices_.value(alias);
    }

    void connected(const std::shared_ptr<INDIClient> &) override {}
    void messageReceived(const std::shared_ptr<INDIDevice> &device, const QString &message) override
    {
        if (device && madeFor(device))
            this->delegate().driverNotificationMessage(this, message);
    }
    void deviceAdded(const std::shared_ptr<INDIDevice> &device) override
    {
        const QString alias = device->alias();
        if (isMakersOwnINDIDevice(alias))
            return;
        {
            std::lock_guard guard(lock_);
            // A server added again elsewhere: the old connection's device stays until that connection removes it.
            const std::shared_ptr<Device> earlier = devices_.value(alias);
            if (earlier && earlier->device() != device)
                superseded_.append(earlier);
            devices_.insert(alias, std::make_shared<Device>(device));
        }
        if (isTracingINDI())
            traceINDI(traceName_ + QStringLiteral(".added "), alias);
    }
    void groupAdded(const std::shared_ptr<INDIGroup> &) override {}
    void propertyDefined(const std::shared_ptr<INDIProperty> &) override {}
    void itemDefined(const std::shared_ptr<INDIItem> &item) override
    {
        const auto device = ofItem(*item);
        if (!device)
            return;
        device->defined(*item);
        if (item->key() != QStringLiteral("DRIVER_INFO.DRIVER_INTERFACE"))
            return;
        const int64_t bits = driverInterfaceBits(item->valueText());
        if constexpr (requires { device->setMask(bits); })
            device->setMask(bits);
        if (bits & interfaceBit_) {
            this->delegate().driverNotificationDeviceAdded(this, device);
            return;
        }
        const QString alias = device->name();
        forget(device);
        if (isTracingINDI())
            traceINDI(traceName_ + QStringLiteral(".ignored "), alias);
    }
    void propertyUpdated(const std::shared_ptr<INDIProperty> &) override {}
    void itemUpdated(const std::shared_ptr<INDIItem> &item) override
    {
        if (const auto device = ofItem(*item))
            device->updated(*item);
    }
    void deviceRemoved(const std::shared_ptr<INDIDevice> &device) override
    {
        const QString alias = device->alias();
        const std::shared_ptr<Device> removed = madeFor(device);
        if (!removed)
            return;
        forget(removed);
        this->delegate().driverNotificationDeviceRemoved(this, removed);
        if (isTracingINDI())
            traceINDI(traceName_ + QStringLiteral(".removed "), alias);
    }
    void groupRemoved(const std::shared_ptr<INDIGroup> &) override {}
    void propertyRemoved(const std::shared_ptr<INDIProperty> &) override {}
    void disconnected(const std::shared_ptr<INDIClient> &, const QString &message) override
    {
        this->delegate().driverNotificationMessage(this, message);
    }

protected:
    INDIDeviceDriver(QKDriverDelegate &delegate, int64_t interfaceBit, QString traceName)
        : Base(delegate), interfaceBit_(interfaceBit), traceName_(std::move(traceName))
    {
    }

    /// Makes a driver of the derived class and registers it with the controller; none without a controller.
    template <class Driver>
    [[nodiscard]] static std::shared_ptr<Driver> registered(QKDriverDelegate &delegate, INDIController *controller)
    {
        if (!controller)
            return nullptr;
        struct Made : Driver {
            explicit Made(QKDriverDelegate &delegate) : Driver(delegate) {}
        };
        auto driver = std::make_shared<Made>(delegate);
        controller->addDelegate(driver);
        return driver;
    }

private:
    [[nodiscard]] std::shared_ptr<Device> ofItem(const INDIItem &item) const
    {
        const auto device = deviceOfItem(item);
        return device ? madeFor(device) : nullptr;
    }
    /// The Device kept for exactly this INDI device; none when there is none.
    [[nodiscard]] std::shared_ptr<Device> madeFor(const std::shared_ptr<INDIDevice> &device) const
    {
        std::lock_guard guard(lock_);
        if (const auto current = devices_.value(device->alias()); current && current->device() == device)
            return current;
        for (const auto &earlier : superseded_)
            if (earlier->device() == device)
                return earlier;
        return nullptr;
    }
    void forget(const std::shared_ptr<Device> &kept)
    {
        std::lock_guard guard(lock_);
        superseded_.removeOne(kept);
        const QString alias = kept->device()->alias();
        if (devices_.value(alias) != kept)
            return;
        devices_.remove(alias);
        // The alias goes back to the device of another connection that still has one under it.
        for (qsizetype i = superseded_.size() - 1; i >= 0; --i) {
            if (superseded_[i]->device()->alias() == alias) {
                devices_.insert(alias, superseded_.takeAt(i));
                return;
            }
        }
    }

    const int64_t interfaceBit_;
    const QString traceName_;
    // Entries come from parser threads under the controller's lock; the lock of its own lets tests and the
    // main thread read the table as well.
    mutable std::mutex lock_;
    QHash<QString, std::shared_ptr<Device>> devices_;
    // Devices of a connection that a newer one to the same server has replaced under their alias.
    QList<std::shared_ptr<Device>> superseded_;
};
