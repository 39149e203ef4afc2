#pragma once

#include "DriverAPI/CameraAPI.h"
#include "platform/ica/ICADevice.h"

#include <map>
#include <memory>

/// A local camera that the system can trigger: each exposure asks it for one picture, which is
/// downloaded into memory, turned into a frame with the camera's file attached as the original, and
/// deleted from the camera once the frame was handed over. It offers no settings: the exposure is
/// whatever the camera is set to. Main thread only.
class ICACamera : public QKCamera, public ICADeviceDelegate {
public:
    explicit ICACamera(std::shared_ptr<ICADevice> device);

    [[nodiscard]] QString name() const override;
    /// All zero: the system does not tell.
    [[nodiscard]] QKResolution resolution() const override;
    [[nodiscard]] QKPizelSize pixelSize() const override;
    [[nodiscard]] const std::shared_ptr<ICADevice> &device() const { return device_; }

    /// Asks the device for a session; connected is reported once it is ready.
    bool connectWithDelegate(QKCameraDelegate &delegate) override;
    /// The device's session is left open.
    void disconnect() override;
    /// Asks the device for one picture; duration, dark and preview are ignored.
    void startExposure(double duration, bool dark, bool preview) override;
    /// Ends the window's wait with no image; the picture already asked for still arrives.
    void abortExposure() override;

    void deviceDidBecomeReady(ICADevice *device) override;
    void deviceDidFailToOpenSession(ICADevice *device, const QString &error) override;
    void cameraDeviceDidAddItem(ICADevice *device, const ICACameraFile &item) override;
    void cameraDeviceDidFailToTakePicture(ICADevice *device, const QString &error) override;
    void didDownloadFile(ICADevice *device, const ICACameraFile &file, const ICADownload &download) override;

    /// The type of the original camera file saved under the name: "." and its last extension, or
    /// empty when the name has none.
    [[nodiscard]] static QString originalFileType(const QString &savedName);

private:
    void reportError(const QString &message);

    const std::shared_ptr<ICADevice> device_;
    bool tetheringAvailable_ = false;
    bool capturing_ = false;
};

/// Offers the local cameras that can be triggered, as the system's device browser finds them.
class ICACameraDriver : public QKCameraDriver, public ICADeviceBrowserDelegate {
public:
    /// Makes the driver and starts the browser; cameras are reported on the main thread as they are
    /// found. By default the browser is libgphoto2's. Must be called on the main thread.
    [[nodiscard]] static std::shared_ptr<ICACameraDriver> create(QKDriverDelegate &delegate,
                                                                 std::unique_ptr<ICADeviceBrowser> browser = nullptr);
    ~ICACameraDriver() override;

    [[nodiscard]] QString name() const override;
    void deviceBrowserDidAddDevice(ICADeviceBrowser *browser, const std::shared_ptr<ICADevice> &device) override;
    /// Reports the camera removed without disconnecting it.
    void deviceBrowserDidRemoveDevice(ICADeviceBrowser *browser, const std::shared_ptr<ICADevice> &device) override;

private:
    ICACameraDriver(QKDriverDelegate &delegate, std::unique_ptr<ICADeviceBrowser> browser);

    std::map<ICADevice *, std::shared_ptr<ICACamera>> devices_;
    std::unique_ptr<ICADeviceBrowser> browser_;
};
