#pragma once

#include "platform/ica/GPhotoCamera.h"
#include "platform/ica/ICADevice.h"

#include <memory>

/// A camera that libgphoto2 drives. Its calls run on the camera's own thread; their results are
/// handed to the main thread, where the delegate gets them.
class GPhotoDevice : public ICADevice, public std::enable_shared_from_this<GPhotoDevice> {
public:
    GPhotoDevice(QString model, QString port, const CameraAbilities &abilities);

    /// The model.
    QString name() const override { return model_; }
    /// Takes pictures on request when libgphoto2 can capture with it; libgphoto2 knows of no
    /// camera that takes them only by its own shutter release.
    QStringList capabilities() const override;
    QString description() const override;
    [[nodiscard]] const QString &port() const { return port_; }

    void requestOpenSession() override;
    /// Nothing to enable: a camera that can capture is always tethered.
    void requestEnableTethering() override {}
    bool tetheredCaptureEnabled() const override { return canCapture_; }
    void requestTakePicture() override;
    void requestDownloadFile(const ICACameraFile &file) override;
    void requestDeleteFiles(const std::vector<ICACameraFile> &files) override;

private:
    using Report = std::function<void(GPhotoDevice &, ICADeviceDelegate &)>;
    /// Runs the report on the main thread if the device and its delegate still exist then. Called on
    /// the camera's thread, which may outlive the device: hence no `this`.
    static void report(const std::weak_ptr<GPhotoDevice> &device, Report report);

    const QString model_;
    const QString port_;
    const bool canCapture_;
    GPhotoCamera camera_;
};
