#pragma once

#include "platform/ica/ICADevice.h"

#include <memory>
#include <vector>

/// A camera device without hardware, for tests: it records every request, and the test answers
/// them (or reports things the camera did by itself) with the methods below, on the main thread.
class FakeICADevice : public ICADevice {
public:
    FakeICADevice(QString name, QStringList capabilities, bool tetheredCapture = true);

    QString name() const override { return name_; }
    QStringList capabilities() const override { return capabilities_; }
    QString description() const override;

    void requestOpenSession() override { ++sessionRequests; }
    void requestEnableTethering() override { ++tetheringRequests; }
    bool tetheredCaptureEnabled() const override { return tetheredCapture_; }
    void requestTakePicture() override { ++pictureRequests; }
    void requestDownloadFile(const ICACameraFile &file) override { downloadRequests.push_back(file); }
    void requestDeleteFiles(const std::vector<ICACameraFile> &files) override;

    void becomeReady();
    void failToOpenSession(const QString &error);
    void addItem(const ICACameraFile &item);
    void failToTakePicture(const QString &error);
    /// Ends a download with the bytes, saved under the name.
    void finishDownload(const ICACameraFile &file, const QByteArray &data, const QString &savedName);
    void failDownload(const ICACameraFile &file, const QString &error);

    int sessionRequests = 0;
    int tetheringRequests = 0;
    int pictureRequests = 0;
    std::vector<ICACameraFile> downloadRequests;
    std::vector<ICACameraFile> deleteRequests;

private:
    const QString name_;
    const QStringList capabilities_;
    const bool tetheredCapture_;
};

/// A device browser whose devices come and go when the test says so.
class FakeICADeviceBrowser : public ICADeviceBrowser {
public:
    void start() override { started = true; }
    void add(const std::shared_ptr<ICADevice> &device);
    void remove(const std::shared_ptr<ICADevice> &device);

    bool started = false;
};
