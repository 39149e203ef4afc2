#pragma once

#include "app/TelescopeService.h"
#include "indi/devices/INDIApplicationClient.h"

#include <mutex>

/// The client of the telescope-control application "Queltmar": syncs and slews its telescope and tells
/// it the camera's field of view. The last field of view is kept and sent again whenever a connection to
/// the application comes up, so an application that starts later still learns it.
class QMClient : public INDIApplicationClient, public TelescopeService {
public:
    explicit QMClient(QObject *parent = nullptr);

    void sync(double ra, double dec) override;
    void slew(double ra, double dec) override;
    /// Keeps the width and height (the angle stays as last sent) and sends them.
    void setFOV(double width, double height) override;
    /// Keeps all three and sends them.
    void setFOV(double width, double height, double angle) override;

    /// The message of a "FOV" request: arcminutes to two decimals, the angle to whole degrees.
    [[nodiscard]] static QString fovMessage(double width, double height);
    [[nodiscard]] static QString fovMessage(double width, double height, double angle);

protected:
    void connected() override;

private:
    void sendPosition(const QString &property, double ra, double dec);

    mutable std::mutex fovMutex_;
    double width_ = 0;   // degrees, guarded by fovMutex_
    double height_ = 0;  // degrees, guarded by fovMutex_
    double angle_ = 0;   // degrees, guarded by fovMutex_
};
