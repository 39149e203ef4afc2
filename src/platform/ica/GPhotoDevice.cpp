/*
 * Adapts a GPhotoCamera to the ICADevice interface. Each request queues one camera call, and that
 * call's callback, running on the camera's thread, wraps the outcome in a report. report() posts
 * the report to the main queue for the delegate, holding the device only weakly, so results
 * arriving after the device is destroyed are dropped.
 */
#include "platform/ica/GPhotoDevice.h"

#include "support/Dispatch.h"

#include <gphoto2/gphoto2-result.h>

// camera_ is declared after model_ and port_, so it is built from members that are already
// initialized.
GPhotoDevice::GPhotoDevice(QString model, QString port, const CameraAbilities &abilities)
    : model_(std::move(model)), port_(std::move(port)), canCapture_((abilities.operations & GP_OPERATION_CAPTURE_IMAGE) != 0),
      camera_(model_, port_, abilities)
{
}

QStringList GPhotoDevice::capabilities() const
{
    return canCapture_ ? QStringList{ICCameraDeviceCanTakePicture} : QStringList{};
}

QString GPhotoDevice::description() const
{
    return QStringLiteral("%1 on %2").arg(model_, port_);
}

void GPhotoDevice::report(const std::weak_ptr<GPhotoDevice> &device, Report report)
{
    runOnMainQueue([weak = device, report = std::move(report)] {
        const auto self = weak.lock();
        if (!self)
            return;
        if (const auto delegate = self->delegate())
            report(*self, *delegate);
    });
}

void GPhotoDevice::requestOpenSession()
{
    // weak_from_this is empty unless a shared_ptr owns the device; without one, every report from
    // this call is dropped.
    camera_.init([weak = weak_from_this()](int result) {
        report(weak, [result](GPhotoDevice &device, ICADeviceDelegate &delegate) {
            if (result < GP_OK)
                delegate.deviceDidFailToOpenSession(&device, gphotoResultText(result));
            else
                delegate.deviceDidBecomeReady(&device);
        });
    });
}

void GPhotoDevice::requestTakePicture()
{
    camera_.capture([weak = weak_from_this()](int result, QString folder, QString name) {
        report(weak, [result, file = ICACameraFile{folder, name}](GPhotoDevice &device, ICADeviceDelegate &delegate) {
            if (result < GP_OK)
                delegate.cameraDeviceDidFailToTakePicture(&device, gphotoResultText(result));
            else
                delegate.cameraDeviceDidAddItem(&device, file);
        });
    });
}

void GPhotoDevice::requestDownloadFile(const ICACameraFile &file)
{
    camera_.fileGet(file.folder, file.name, [weak = weak_from_this(), file](int result, QByteArray data) {
        ICADownload download;
        // On failure only the error is set. On success the saved name is the camera's own file
        // name and the error stays empty.
        if (result < GP_OK)
            download.error = gphotoResultText(result);
        else
            download = {std::move(data), file.name, {}};
        report(weak, [file, download](GPhotoDevice &device, ICADeviceDelegate &delegate) {
            delegate.didDownloadFile(&device, file, download);
        });
    });
}

void GPhotoDevice::requestDeleteFiles(const std::vector<ICACameraFile> &files)
{
    // A failure is logged by the camera's thread; nobody waits for the outcome.
    for (const ICACameraFile &file : files)
        camera_.fileDelete(file.folder, file.name, [](int) {});
}
