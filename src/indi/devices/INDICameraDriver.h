#pragma once

#include "DriverAPI/CameraAPI.h"
#include "indi/INDIClientDelegate.h"

#include <QHash>

#include <memory>
#include <mutex>

class INDIController;
class INDICamera;

/// Offers the CCDs of every INDI server the INDI window controller is connected to. It keeps one
/// camera for each device it sees, and announces a device once its driver says it is a CCD.
class INDICameraDriver : public QKCameraDriver,
                          public INDIClientDelegate,
                          public std::enable_shared_from_this<INDICameraDriver> {
public:
    /// Makes the driver and registers it with the controller; none without a controller.
    [[nodiscard]] static std::shared_ptr<INDICameraDriver> create(QKDriverDelegate &delegate, INDIController *controller);

    [[nodiscard]] QString name() const override;
    /// The camera kept for the alias, announced or not; none when there is none.
    [[nodiscard]] std::shared_ptr<INDICamera> camera(const QString &alias) const;

    void connected(const std::shared_ptr<INDIClient> &client) override;
    void messageReceived(const std::shared_ptr<INDIDevice> &device, const QString &message) override;
    void deviceAdded(const std::shared_ptr<INDIDevice> &device) override;
    void groupAdded(const std::shared_ptr<INDIGroup> &group) override;
    void propertyDefined(const std::shared_ptr<INDIProperty> &property) override;
    void itemDefined(const std::shared_ptr<INDIItem> &item) override;
    void propertyUpdated(const std::shared_ptr<INDIProperty> &property) override;
    void itemUpdated(const std::shared_ptr<INDIItem> &item) override;
    void deviceRemoved(const std::shared_ptr<INDIDevice> &device) override;
    void groupRemoved(const std::shared_ptr<INDIGroup> &group) override;
    void propertyRemoved(const std::shared_ptr<INDIProperty> &property) override;
    void disconnected(const std::shared_ptr<INDIClient> &client, const QString &message) override;

protected:
    using QKCameraDriver::QKCameraDriver;

private:
    [[nodiscard]] std::shared_ptr<INDICamera> cameraOfItem(const INDIItem &item) const;

    // Entries come from parser threads under the controller's lock; the lock of its own lets tests and the
    // main thread read the table as well.
    mutable std::mutex lock_;
    QHash<QString, std::shared_ptr<INDICamera>> devices_;
};
