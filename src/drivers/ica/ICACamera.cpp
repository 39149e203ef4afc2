/*
 * Turns a camera found by the system's device browser into an exposure source that takes one
 * picture per exposure and delivers the downloaded file as a frame. On connect, the camera becomes
 * its device's delegate. The device's ready callback reports the connection and the tethering
 * mode. An exposure sets capturing_ and requests a picture; the next item the camera adds is
 * downloaded. The download callback builds the frame, hands it over, and then asks the device to
 * delete the file. The driver owns the browser, acts as its delegate, and keeps a map from device
 * to camera so that removals can be matched.
 */
#include "drivers/ica/ICACamera.h"

#include "image/FITSImage.h"
#include "platform/ica/GPhotoBrowser.h"

#include <QDebug>

ICACamera::ICACamera(std::shared_ptr<ICADevice> device) : device_(std::move(device)) {}

QString ICACamera::name() const
{
    return device_->name();
}

QKResolution ICACamera::resolution() const
{
    return {};
}

QKPizelSize ICACamera::pixelSize() const
{
    return {};
}

bool ICACamera::connectWithDelegate(QKCameraDelegate &delegate)
{
    QKCamera::connectWithDelegate(delegate);
    // This is an aliasing pointer: it shares ownership of the whole camera but points at its
    // ICADeviceDelegate part, so whoever holds the delegate keeps the camera alive.
    device_->setDelegate(std::shared_ptr<ICADeviceDelegate>(shared_from_this(), this));
    device_->requestOpenSession();
    return true;
}

void ICACamera::disconnect()
{
    QKCamera::disconnect();
}

void ICACamera::startExposure(double, bool, bool)
{
    markExposureStart();
    // Set before the request so that the item the picture adds is recognised as the one asked for.
    capturing_ = true;
    device_->requestTakePicture();
}

void ICACamera::abortExposure()
{
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationImage(this, nullptr);
}

void ICACamera::deviceDidBecomeReady(ICADevice *)
{
    // The driver also admits cameras that can only be released from the camera itself; those end
    // up in the "No tethering" branch.
    tetheringAvailable_ = device_->capabilities().contains(ICCameraDeviceCanTakePicture);
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    delegate->cameraNotificationConnected(this, true);
    if (tetheringAvailable_) {
        device_->requestEnableTethering();
        delegate->cameraNotificationMode(this, QStringLiteral("Basic tethering"), device_->tetheredCaptureEnabled(), true, false,
                                         false, false, false, false, false, false, false);
    } else {
        delegate->cameraNotificationMode(this, QStringLiteral("No tethering"), false, false, false, false, false, false, false,
                                         false, false, false);
    }
}

void ICACamera::deviceDidFailToOpenSession(ICADevice *, const QString &error)
{
    qWarning().noquote() << QStringLiteral("%1: the camera's session did not open: %2").arg(name(), error);
    reportError(QStringLiteral("Failed to open camera"));
}

void ICACamera::cameraDeviceDidAddItem(ICADevice *, const ICACameraFile &item)
{
    // Pictures taken on the camera by hand are left alone.
    if (!capturing_)
        return;
    // Cleared before the download is requested, so only the first item added after a request is
    // downloaded.
    capturing_ = false;
    device_->requestDownloadFile(item);
}

void ICACamera::cameraDeviceDidFailToTakePicture(ICADevice *, const QString &error)
{
    capturing_ = false;
    qWarning().noquote() << QStringLiteral("%1: the camera did not take the picture: %2").arg(name(), error);
    reportError(QStringLiteral("Failed to take picture"));
}

void ICACamera::didDownloadFile(ICADevice *, const ICACameraFile &file, const ICADownload &download)
{
    qInfo().noquote() << QStringLiteral("Downloaded %1/%2 from %3").arg(file.folder, file.name, name());
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate) {
        qInfo().noquote() << QStringLiteral("%1/%2 stays on the camera: nobody waits for it").arg(file.folder, file.name);
        return;
    }
    // The picture may be the only copy: it leaves the camera only once it became a frame.
    std::shared_ptr<FITSImage> frame = download.data ? FITSImage::initWithData(*download.data) : nullptr;
    if (!frame) {
        qWarning().noquote() << QStringLiteral("%1/%2 of %3 was not turned into a frame and stays on the camera%4")
                                    .arg(file.folder, file.name, name(),
                                         download.error.isEmpty() ? QString() : QStringLiteral(": ") + download.error);
        reportError(QStringLiteral("Failed to download image"));
        return;
    }
    frame->setRawImage(*download.data);
    frame->setRawImageFileType(originalFileType(download.savedName));
    // The camera never tells its exposure time: 0 leaves SHUTTER 'Undefined' and writes no EXPOSURE.
    addHeaders(*frame, 0);
    delegate->cameraNotificationImage(this, frame);
    // The delete is requested only after the frame has been handed to the delegate.
    device_->requestDeleteFiles({file});
}

QString ICACamera::originalFileType(const QString &savedName)
{
    // For example, "IMG.JPG" gives ".JPG", "a.tar.gz" gives ".gz", "name." and "name" give an
    // empty string, and ".raw" gives ".raw".
    const qsizetype dot = savedName.lastIndexOf(u'.');
    if (dot < 0 || dot == savedName.size() - 1)
        return {};
    return savedName.mid(dot);
}

void ICACamera::reportError(const QString &message)
{
    // Without a delegate the message is dropped; the callers have already logged the details.
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->deviceNotification(this, true, message);
}

ICACameraDriver::ICACameraDriver(QKDriverDelegate &delegate, std::unique_ptr<ICADeviceBrowser> browser)
    : QKCameraDriver(delegate), browser_(std::move(browser))
{
}

std::shared_ptr<ICACameraDriver> ICACameraDriver::create(QKDriverDelegate &delegate, std::unique_ptr<ICADeviceBrowser> browser)
{
    if (!browser)
        browser = std::make_unique<GPhotoBrowser>();
    std::shared_ptr<ICACameraDriver> driver(new ICACameraDriver(delegate, std::move(browser)));
    // The browser receives a raw pointer; the destructor clears it so that no callback reaches a
    // destroyed driver.
    driver->browser_->setDelegate(driver.get());
    driver->browser_->start();
    return driver;
}

ICACameraDriver::~ICACameraDriver()
{
    browser_->setDelegate(nullptr);
}

QString ICACameraDriver::name() const
{
    return QStringLiteral("ICA Camera Driver");
}

void ICACameraDriver::deviceBrowserDidAddDevice(ICADeviceBrowser *, const std::shared_ptr<ICADevice> &device)
{
    // The camera is made before the capability check and is dropped when the device can take
    // pictures in neither way.
    auto camera = std::make_shared<ICACamera>(device);
    qInfo().noquote() << QStringLiteral("Image Capture device: %1").arg(device->description());
    const QStringList capabilities = device->capabilities();
    if (!capabilities.contains(ICCameraDeviceCanTakePicture) &&
        !capabilities.contains(ICCameraDeviceCanTakePictureUsingShutterReleaseOnCamera))
        return;
    devices_[device.get()] = camera;
    delegate().driverNotificationDeviceAdded(this, camera);
}

void ICACameraDriver::deviceBrowserDidRemoveDevice(ICADeviceBrowser *, const std::shared_ptr<ICADevice> &device)
{
    const auto found = devices_.find(device.get());
    if (found == devices_.end())
        return;
    const std::shared_ptr<ICACamera> camera = found->second;
    // The local shared_ptr keeps the camera alive while it is being reported and after its map
    // entry is erased.
    delegate().driverNotificationDeviceRemoved(this, camera);
    devices_.erase(camera->device().get());
}
