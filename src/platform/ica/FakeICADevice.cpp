/*
 * Stands in for a camera and its browser in tests. Each ICADevice request only bumps a counter or
 * appends to a public list, and each answer method forwards one event synchronously to the current
 * delegate. Nothing is queued, so an answer given while no delegate is set is lost.
 */
#include "platform/ica/FakeICADevice.h"

FakeICADevice::FakeICADevice(QString name, QStringList capabilities, bool tetheredCapture)
    : name_(std::move(name)), capabilities_(std::move(capabilities)), tetheredCapture_(tetheredCapture)
{
}

QString FakeICADevice::description() const
{
    return name_ + QStringLiteral(" (fake)");
}

void FakeICADevice::requestDeleteFiles(const std::vector<ICACameraFile> &files)
{
    // Appends in the given order and keeps earlier requests, so a file asked for twice appears
    // twice.
    deleteRequests.insert(deleteRequests.end(), files.begin(), files.end());
}

void FakeICADevice::becomeReady()
{
    if (const auto delegate = this->delegate())
        delegate->deviceDidBecomeReady(this);
}

void FakeICADevice::failToOpenSession(const QString &error)
{
    if (const auto delegate = this->delegate())
        delegate->deviceDidFailToOpenSession(this, error);
}

void FakeICADevice::addItem(const ICACameraFile &item)
{
    if (const auto delegate = this->delegate())
        delegate->cameraDeviceDidAddItem(this, item);
}

void FakeICADevice::failToTakePicture(const QString &error)
{
    if (const auto delegate = this->delegate())
        delegate->cameraDeviceDidFailToTakePicture(this, error);
}

void FakeICADevice::finishDownload(const ICACameraFile &file, const QByteArray &data, const QString &savedName)
{
    // The empty last field means no error; failDownload instead passes std::nullopt for the bytes
    // and puts the error last.
    if (const auto delegate = this->delegate())
        delegate->didDownloadFile(this, file, {data, savedName, {}});
}

void FakeICADevice::failDownload(const ICACameraFile &file, const QString &error)
{
    if (const auto delegate = this->delegate())
        delegate->didDownloadFile(this, file, {std::nullopt, {}, error});
}

void FakeICADeviceBrowser::add(const std::shared_ptr<ICADevice> &device)
{
    // Both conditions are checked at the moment of the call: a device added before start() is
    // dropped, not replayed once the browser starts.
    if (ICADeviceBrowserDelegate *delegate = this->delegate(); delegate && started)
        delegate->deviceBrowserDidAddDevice(this, device);
}

void FakeICADeviceBrowser::remove(const std::shared_ptr<ICADevice> &device)
{
    if (ICADeviceBrowserDelegate *delegate = this->delegate(); delegate && started)
        delegate->deviceBrowserDidRemoveDevice(this, device);
}
