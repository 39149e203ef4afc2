#pragma once

#include "DriverAPI/CameraAPI.h"
#include "indi/devices/INDICamera.h"
#include "indi/devices/INDIDeviceDriver.h"

#include <memory>

/// Offers the CCDs of every INDI server the INDI window controller is connected to.
class INDICameraDriver : public INDIDeviceDriver<QKCameraDriver, INDICamera>,
                         public std::enable_shared_from_this<INDICameraDriver> {
public:
    /// Makes the driver and registers it with the controller; none without a controller.
    [[nodiscard]] static std::shared_ptr<INDICameraDriver> create(QKDriverDelegate &delegate, INDIController *controller)
    {
        return registered<INDICameraDriver>(delegate, controller);
    }

    [[nodiscard]] QString name() const override { return QStringLiteral("INDI Camera Driver"); }
    /// The camera kept for the alias, announced or not; none when there is none.
    [[nodiscard]] std::shared_ptr<INDICamera> camera(const QString &alias) const { return followed(alias); }

protected:
    explicit INDICameraDriver(QKDriverDelegate &delegate) : INDIDeviceDriver(delegate, INDICCDInterface, QStringLiteral("INDICameraDriver")) {}
};
