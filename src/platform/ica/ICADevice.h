#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

/// Capabilities of a camera device: it takes a picture on request, or only by its own shutter release.
extern const QString ICCameraDeviceCanTakePicture;
extern const QString ICCameraDeviceCanTakePictureUsingShutterReleaseOnCamera;

/// A file on a camera.
struct ICACameraFile {
    QString folder; // the camera's folder, e.g. "/store_00010001/DCIM/100CANON"
    QString name;   // e.g. "IMG_0001.CR2"
    bool operator==(const ICACameraFile &) const = default;
};

/// What a download gave: the file's bytes, kept in memory, and the name it was saved under.
struct ICADownload {
    std::optional<QByteArray> data; // none when the download failed
    QString savedName;
    QString error; // why it failed
};

class ICADevice;

/// What a camera device reports, always on the main thread.
class ICADeviceDelegate {
public:
    virtual ~ICADeviceDelegate() = default;
    /// The session asked for by requestOpenSession is open.
    virtual void deviceDidBecomeReady(ICADevice *device) = 0;
    virtual void deviceDidFailToOpenSession(ICADevice *device, const QString &error) = 0;
    /// A picture arrived among the camera's files.
    virtual void cameraDeviceDidAddItem(ICADevice *device, const ICACameraFile &item) = 0;
    /// The camera refused the picture asked for by requestTakePicture.
    virtual void cameraDeviceDidFailToTakePicture(ICADevice *device, const QString &error) = 0;
    virtual void didDownloadFile(ICADevice *device, const ICACameraFile &file, const ICADownload &download) = 0;
};

/// A local camera as the system offers it. Requests return at once; their results reach the
/// delegate later on the main thread. Main thread only.
class ICADevice {
public:
    virtual ~ICADevice();

    [[nodiscard]] virtual QString name() const = 0;
    [[nodiscard]] virtual QStringList capabilities() const = 0;
    /// One line for the log: model and port.
    [[nodiscard]] virtual QString description() const = 0;

    /// The delegate is held weakly: reports to one that is gone are dropped.
    void setDelegate(std::weak_ptr<ICADeviceDelegate> delegate) { delegate_ = std::move(delegate); }
    [[nodiscard]] std::shared_ptr<ICADeviceDelegate> delegate() const { return delegate_.lock(); }

    virtual void requestOpenSession() = 0;
    virtual void requestEnableTethering() = 0;
    [[nodiscard]] virtual bool tetheredCaptureEnabled() const = 0;
    virtual void requestTakePicture() = 0;
    /// The bytes stay in memory: no file is written.
    virtual void requestDownloadFile(const ICACameraFile &file) = 0;
    virtual void requestDeleteFiles(const std::vector<ICACameraFile> &files) = 0;

private:
    std::weak_ptr<ICADeviceDelegate> delegate_;
};

class ICADeviceBrowser;

/// What a device browser reports, on the main thread.
class ICADeviceBrowserDelegate {
public:
    virtual ~ICADeviceBrowserDelegate() = default;
    virtual void deviceBrowserDidAddDevice(ICADeviceBrowser *browser, const std::shared_ptr<ICADevice> &device) = 0;
    virtual void deviceBrowserDidRemoveDevice(ICADeviceBrowser *browser, const std::shared_ptr<ICADevice> &device) = 0;
};

/// Finds the local cameras and reports each once when it comes and once when it goes.
class ICADeviceBrowser {
public:
    virtual ~ICADeviceBrowser();
    /// The owner of the browser, which outlives it.
    void setDelegate(ICADeviceBrowserDelegate *delegate) { delegate_ = delegate; }
    virtual void start() = 0;

protected:
    [[nodiscard]] ICADeviceBrowserDelegate *delegate() const { return delegate_; }

private:
    ICADeviceBrowserDelegate *delegate_ = nullptr;
};
