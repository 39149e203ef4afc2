// libgphoto2's "Directory Browse" camera shows a folder as a camera's contents: it lets the real
// back-end open a session, download and delete without hardware.
#include "platform/ica/GPhotoBrowser.h"

#include "DriverKit.h"
#include "EventLoop.h"
#include "LogRecorder.h"
#include "drivers/ica/ICACamera.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using testkit::RecordingDelegate;
using testkit::runUntil;

namespace {

// The libgphoto2 model name of the camera that shows a folder as its contents.
const QString MODEL = QStringLiteral("Directory Browse");

/// Keeps what a browser and its devices report, and whether any report came off the main thread.
class Recorder : public ICADeviceBrowserDelegate, public ICADeviceDelegate {
public:
    void deviceBrowserDidAddDevice(ICADeviceBrowser *, const std::shared_ptr<ICADevice> &device) override
    {
        checkThread();
        devices.push_back(device);
    }
    void deviceBrowserDidRemoveDevice(ICADeviceBrowser *, const std::shared_ptr<ICADevice> &) override
    {
        checkThread();
        ++removals;
    }
    void deviceDidBecomeReady(ICADevice *) override
    {
        checkThread();
        ++ready;
    }
    void deviceDidFailToOpenSession(ICADevice *, const QString &error) override
    {
        checkThread();
        errors << error;
    }
    void cameraDeviceDidAddItem(ICADevice *, const ICACameraFile &item) override
    {
        checkThread();
        items.push_back(item);
    }
    void cameraDeviceDidFailToTakePicture(ICADevice *, const QString &error) override
    {
        checkThread();
        errors << error;
    }
    void didDownloadFile(ICADevice *, const ICACameraFile &, const ICADownload &download) override
    {
        checkThread();
        downloads.push_back(download);
    }
    // Compares against the application object's thread; one report from anywhere else sets
    // offMainThread for good.
    void checkThread() { offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread(); }

    bool offMainThread = false;

    std::vector<std::shared_ptr<ICADevice>> devices;
    int removals = 0;
    int ready = 0;
    QStringList errors;
    std::vector<ICACameraFile> items;
    std::vector<ICADownload> downloads;
};

/// Every byte value, NUL and line ends included: the download must change none of them.
QByteArray pictureBytes()
{
    // Starts with the bytes that open a JPEG file.
    QByteArray bytes("\xff\xd8\xff\xe0", 4);
    // 37 is odd, so i * 37 mod 256 runs through all 256 byte values every 256 steps (e.g. i = 7
    // gives 259 & 0xff = 3); 3000 steps cover each value several times.
    for (int i = 0; i < 3000; ++i)
        bytes.append(char((i * 37) & 0xff));
    return bytes;
}

class GPhotoDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp ends the test before its body runs.
        ASSERT_TRUE(folder.isValid());
        picture = pictureBytes();
        QFile file(folder.filePath("IMG_0001.JPG"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The whole picture must reach the file, or the later byte comparison would test a short
        // copy.
        ASSERT_EQ(file.write(picture), picture.size());
    }

    // The folder camera's port names the folder, e.g. disk:/tmp/abc.
    QString port() const { return QStringLiteral("disk:") + folder.path(); }

    /// Starts the browser with the folder's camera and returns the device it reports, or nullptr.
    std::shared_ptr<ICADevice> browseFolderCamera()
    {
        // The delegate is set before the camera is added and the browser started, so the add
        // report cannot slip by.
        browser.setDelegate(recorder.get());
        browser.addCamera(MODEL, port());
        browser.start();
        // Waits for runUntil's default time-out; nullptr means no device was reported.
        if (!runUntil([&] { return !recorder->devices.empty(); }))
            return nullptr;
        return recorder->devices.front();
    }

    QTemporaryDir folder;
    QByteArray picture;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    // Built without a detection function, so it reports only the cameras that addCamera gives it.
    GPhotoBrowser browser{nullptr}; // no detection: only the cameras given
};

TEST_F(GPhotoDirectoryTest, DownloadsAPictureByteForByteAndDeletesIt)
{
    const std::shared_ptr<ICADevice> device = browseFolderCamera();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), MODEL);
    EXPECT_TRUE(device->capabilities().isEmpty());
    EXPECT_FALSE(device->tetheredCaptureEnabled());

    // Set before the session is requested so that neither its readiness nor its failure is missed.
    device->setDelegate(recorder);
    device->requestOpenSession();
    // Stops on either outcome, then insists on readiness and prints the errors if it is missing.
    ASSERT_TRUE(runUntil([&] { return recorder->ready + recorder->errors.size() > 0; }));
    ASSERT_EQ(recorder->ready, 1) << recorder->errors.join("; ").toStdString();

    const ICACameraFile file{QStringLiteral("/"), QStringLiteral("IMG_0001.JPG")};
    device->requestDownloadFile(file);
    // A file that does not exist, to check that a failed download is reported too.
    device->requestDownloadFile({QStringLiteral("/"), QStringLiteral("IMG_0404.JPG")});
    ASSERT_TRUE(runUntil([&] { return recorder->downloads.size() == 2; }));
    // The reports are expected to follow the order of the requests, so the first one is the
    // existing file.
    const ICADownload &found = recorder->downloads[0];
    ASSERT_TRUE(found.data) << found.error.toStdString();
    EXPECT_EQ(*found.data, picture);
    EXPECT_EQ(found.savedName, "IMG_0001.JPG");
    // The missing file yields no data but a non-empty error.
    EXPECT_FALSE(recorder->downloads[1].data);
    EXPECT_FALSE(recorder->downloads[1].error.isEmpty());
    // Downloads stay in memory.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{"IMG_0001.JPG"});

    device->requestDeleteFiles({file});
    EXPECT_TRUE(runUntil([&] { return !QFile::exists(folder.filePath("IMG_0001.JPG")); }));
    // Deleting a picture must not report the camera itself as removed.
    EXPECT_EQ(recorder->removals, 0);
    EXPECT_FALSE(recorder->offMainThread);
}

TEST_F(GPhotoDirectoryTest, PictureTheCameraCannotTakeIsReportedRefused)
{
    const std::shared_ptr<ICADevice> device = browseFolderCamera();
    ASSERT_TRUE(device);
    device->setDelegate(recorder);
    device->requestTakePicture();
    ASSERT_TRUE(runUntil([&] { return !recorder->errors.isEmpty(); }));
    EXPECT_TRUE(recorder->items.empty());
    // The folder camera cannot capture; the refusal comes back as this error and no item is added.
    EXPECT_EQ(recorder->errors, QStringList{"Unsupported operation"});
}

TEST_F(GPhotoDirectoryTest, DriverDoesNotOfferACameraThatCannotTakePictures)
{
    testkit::LogRecorder log;
    // A browser of its own, moved into the driver, which then owns it; the fixture's browser goes
    // unused in this test.
    auto browser = std::make_unique<GPhotoBrowser>(nullptr);
    browser->addCamera(MODEL, port());
    // A model libgphoto2 does not know, at a port that does not exist.
    browser->addCamera(QStringLiteral("No Such Camera Model"), QStringLiteral("disk:/nowhere"));
    RecordingDelegate window;
    const auto driver = ICACameraDriver::create(window, std::move(browser));
    // The log must name the folder camera by model and port, e.g. Directory Browse on
    // disk:/tmp/abc.
    ASSERT_TRUE(runUntil([&] { return log.contains("Directory Browse on " + port()); })) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(runUntil([&] { return log.contains("No Such Camera Model"); }));
    // A short extra run gives a late add notification the chance to arrive before the count.
    testkit::runFor(std::chrono::milliseconds(50));
    // The folder camera cannot take pictures, so the driver must announce no device.
    EXPECT_EQ(window.count("driverNotificationDeviceAdded"), 0u);
}

} // namespace
