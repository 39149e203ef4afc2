#pragma once

#include "DriverAPI/CameraAPI.h"
#include "drivers/canon/CanonHelper.h"

#include <map>
#include <memory>
#include <mutex>

class CanonCamera;

/// Finds the Canon cameras the SDK lists, reports each as a CanonCamera, and reports a camera
/// removed when the SDK no longer lists it after a shutdown.
class CanonCameraDriver : public QKCameraDriver, public CanonEventTarget {
public:
    /// Starts the SDK and reports the cameras already attached before returning; a driver whose
    /// SDK does not start finds no camera.
    [[nodiscard]] static std::shared_ptr<CanonCameraDriver> create(QKDriverDelegate &delegate);
    ~CanonCameraDriver() override;

    [[nodiscard]] QString name() const override;
    /// The cameras found and not yet removed, by SDK reference.
    [[nodiscard]] std::map<EdsCameraRef, std::shared_ptr<CanonCamera>> devices() const;

    void cameraAdded() override;
    void cameraRemoved() override;

private:
    using QKCameraDriver::QKCameraDriver;

    mutable std::mutex devicesLock_;
    std::map<EdsCameraRef, std::shared_ptr<CanonCamera>> devices_;
    // Arrivals and removals one at a time, so their reports keep the SDK's order.
    std::mutex eventsLock_;
    void *token_ = nullptr;
};
