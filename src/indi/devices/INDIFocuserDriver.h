#pragma once

#include "DriverAPI/FocuserAPI.h"
#include "indi/devices/INDIDeviceDriver.h"
#include "indi/devices/INDIFocuser.h"

#include <memory>

/// Offers the focusers of every INDI server the INDI window controller is connected to.
class INDIFocuserDriver : public INDIDeviceDriver<QKFocuserDriver, INDIFocuser>,
                          public std::enable_shared_from_this<INDIFocuserDriver> {
public:
    /// Makes the driver and registers it with the controller; none without a controller.
    [[nodiscard]] static std::shared_ptr<INDIFocuserDriver> create(QKDriverDelegate &delegate, INDIController *controller)
    {
        return registered<INDIFocuserDriver>(delegate, controller);
    }

    [[nodiscard]] QString name() const override { return QStringLiteral("INDI Focuser Driver"); }
    /// The focuser kept for the alias, announced or not; none when there is none.
    [[nodiscard]] std::shared_ptr<INDIFocuser> focuser(const QString &alias) const { return followed(alias); }

protected:
    explicit INDIFocuserDriver(QKDriverDelegate &delegate) : INDIDeviceDriver(delegate, INDIFocuserInterface, QStringLiteral("INDIFocuserDriver")) {}
};
