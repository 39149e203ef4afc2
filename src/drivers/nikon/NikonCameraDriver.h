#pragma once

#include "DriverAPI/CameraAPI.h"
#include "drivers/nikon/NikonModule.h"

#include <QString>

#include <map>
#include <memory>
#include <mutex>

class NikonCamera;

/// The camera driver of the Nikon edition: loads the MAID3 modules of the module type chosen in the
/// preferences ("nikonModuleType", 0 = every module) and turns each camera source a module reports
/// into a NikonCamera.
class NikonCameraDriver : public QKCameraDriver, public NikonModuleDelegate {
public:
    /// Makes the driver and loads the modules from `folder` (the program's own folder unless a test
    /// gives another); cameras already attached are reported before it returns.
    [[nodiscard]] static std::shared_ptr<NikonCameraDriver> create(QKDriverDelegate &delegate, const QString &folder = {});

    [[nodiscard]] QString name() const override;
    /// The cameras by their source.
    [[nodiscard]] std::map<NikonSource *, std::shared_ptr<NikonCamera>> devices() const;

    void added(const std::shared_ptr<NikonSource> &source) override;
    void removed(const std::shared_ptr<NikonSource> &source) override;

private:
    using QKCameraDriver::QKCameraDriver;

    mutable std::mutex devicesLock_;
    std::map<NikonSource *, std::shared_ptr<NikonCamera>> devices_;
};
