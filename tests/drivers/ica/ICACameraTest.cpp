/*
 * Checks the ICA camera driver with a fake device browser and fake devices that record each
 * request and let the test deliver session, capture, item and download events by hand. The driver
 * offers a camera for each device that can take pictures, whether by host or by the camera's own
 * shutter release, and reports its mode once the session is ready. An exposure asks for one
 * picture, downloads only the next item to appear, builds a frame from the decoded bytes with the
 * camera's file kept under its own type, and deletes the item only after that succeeds. Failures,
 * aborts, disconnects, removal and session errors are checked for what they report and what they
 * leave on the camera.
 */
#include "drivers/ica/ICACamera.h"

#include "DriverKit.h"
#include "image/FITSImage.h"
#include "platform/ica/FakeICADevice.h"
#include "support/PrivateFolder.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

using testkit::RecordingDelegate;

namespace {

// Folder and file name of the item the fake camera hands in after a capture.
const ICACameraFile PICTURE{QStringLiteral("/store_00010001/DCIM/100CANON"), QStringLiteral("IMG_0001.CR2")};

/// A small decodable picture; the camera's file name decides nothing about how it is decoded.
QByteArray pictureBytes()
{
    // A 24 × 16 picture in PNG form; the frame width checked later comes from these bytes.
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(qRgb(40, 90, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

/// The value text of the card with the keyword, or empty when there is none.
QString cardValue(const FITSImage &image, const QString &keyword)
{
    // A card matches when the keyword padded to eight columns is followed by '='; the value starts
    // at index 10 and ends at the first '/', so "ISO     = 'Undefined'" gives "'Undefined'".
    for (const QString &card : image.header())
        if (card.startsWith(keyword.leftJustified(8, u' ') + u'='))
            return card.mid(10).section(u'/', 0, 0).trimmed();
    return {};
}

class ICACameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The raw pointer is taken before the fake is moved into the driver, so tests can still
        // add and remove devices through it.
        auto fake = std::make_unique<FakeICADeviceBrowser>();
        browser = fake.get();
        driver = ICACameraDriver::create(window, std::move(fake));
    }

    /// Plugs a device and returns the camera the driver offered for it, or nullptr.
    std::shared_ptr<ICACamera> plug(const std::shared_ptr<FakeICADevice> &device)
    {
        // The window is cleared first so the lookup sees only this device's report.
        window.clear();
        browser->add(device);
        const auto added = window.named("driverNotificationDeviceAdded");
        return added.empty() ? nullptr : std::dynamic_pointer_cast<ICACamera>(added.front().device);
    }

    /// A connected camera that can take pictures, its device and the frame of one exposure.
    std::shared_ptr<ICACamera> connectedCamera()
    {
        // Each call replaces the fixture's device, so later steps act on the newest camera.
        device = std::make_shared<FakeICADevice>("EOS 80D", QStringList{ICCameraDeviceCanTakePicture});
        auto camera = plug(device);
        if (camera) {
            camera->connectWithDelegate(delegate);
            // The camera counts as connected only once the session becomes ready.
            device->becomeReady();
        }
        return camera;
    }

    RecordingDelegate window;
    RecordingDelegate delegate;
    FakeICADeviceBrowser *browser = nullptr;
    std::shared_ptr<ICACameraDriver> driver;
    std::shared_ptr<FakeICADevice> device;
};

TEST_F(ICACameraTest, OffersOnlyCamerasThatCanBeTriggeredAndReportsTheirMode)
{
    EXPECT_EQ(driver->name(), "ICA Camera Driver");
    EXPECT_TRUE(browser->started);
    // A device without a take-picture capability is not offered.
    EXPECT_FALSE(plug(std::make_shared<FakeICADevice>("Scanner", QStringList{"ICCameraDeviceCanDeleteOneFile"})));

    struct Case {
        QString capability;
        QVariantList mode;
    };
    // A camera that fires only by its own shutter release reports no tethering with every flag
    // false; host triggering sets the first two flags.
    const Case cases[] = {
        {ICCameraDeviceCanTakePictureUsingShutterReleaseOnCamera,
         {"No tethering", false, false, false, false, false, false, false, false, false, false}},
        {ICCameraDeviceCanTakePicture, {"Basic tethering", true, true, false, false, false, false, false, false, false, false}},
    };
    for (const Case &c : cases) {
        const auto fake = std::make_shared<FakeICADevice>("Camera", QStringList{c.capability});
        const auto camera = plug(fake);
        ASSERT_TRUE(camera) << c.capability.toStdString();
        EXPECT_EQ(camera->name(), "Camera");
        RecordingDelegate connection;
        EXPECT_TRUE(camera->connectWithDelegate(connection));
        EXPECT_EQ(fake->sessionRequests, 1);
        // Nothing is reported while the session request is open.
        EXPECT_TRUE(connection.notifications().empty()) << "connected before the session is ready";
        fake->becomeReady();
        EXPECT_EQ(connection.values("cameraNotificationConnected"), QVariantList{true});
        ASSERT_EQ(connection.count("cameraNotificationMode"), 1u);
        EXPECT_EQ(connection.named("cameraNotificationMode").front().arguments, c.mode) << c.capability.toStdString();
        camera->disconnect();
        EXPECT_EQ(connection.values("cameraNotificationConnected"), (QVariantList{true, false}));
    }
}

TEST_F(ICACameraTest, ExposureTakesDownloadsAndDeletesOnePicture)
{
    const auto camera = connectedCamera();
    ASSERT_TRUE(camera);
    camera->startExposure(30.0, false, false);
    EXPECT_EQ(device->pictureRequests, 1);
    device->addItem(PICTURE);
    // The item appearing after the capture request is downloaded at once, and nothing is deleted
    // before its bytes arrive.
    ASSERT_EQ(device->downloadRequests, std::vector<ICACameraFile>{PICTURE});
    EXPECT_TRUE(device->deleteRequests.empty());

    const QByteArray bytes = pictureBytes();
    device->finishDownload(PICTURE, bytes, "IMG_0001.CR2");
    ASSERT_EQ(delegate.count("cameraNotificationImage"), 1u);
    const auto frame = delegate.named("cameraNotificationImage").front().image;
    ASSERT_TRUE(frame);
    // The item is deleted only after its bytes were decoded into a frame.
    EXPECT_EQ(device->deleteRequests, std::vector<ICACameraFile>{PICTURE});
    EXPECT_EQ(frame->width(), 24);
    EXPECT_EQ(frame->rawImage(), bytes);
    // The type comes from the name given at download, not from the bytes.
    EXPECT_EQ(frame->rawImageFileType(), ".CR2");
    // Settings the device does not give show as 'Undefined' and the pixel size as 0.000; the
    // exposure, time and temperature cards are absent, while the date card is present.
    EXPECT_EQ(cardValue(*frame, "ISO"), "'Undefined'");
    EXPECT_EQ(cardValue(*frame, "APERTURE"), "'Undefined'");
    EXPECT_EQ(cardValue(*frame, "SHUTTER"), "'Undefined'");
    EXPECT_EQ(cardValue(*frame, "INSTRUME"), "'EOS 80D'");
    EXPECT_EQ(cardValue(*frame, "XPIXSZ"), "0.000");
    EXPECT_EQ(cardValue(*frame, "EXPOSURE"), "");
    EXPECT_EQ(cardValue(*frame, "EXPTIME"), "");
    EXPECT_EQ(cardValue(*frame, "CCD-TEMP"), "");
    EXPECT_NE(cardValue(*frame, "DATE-OBS"), "");

    // Another picture coming in afterwards is not the camera's business.
    device->addItem({"/store", "IMG_0002.CR2"});
    // With the exposure done, a new item is ignored.
    EXPECT_EQ(device->downloadRequests.size(), 1u);
}

TEST_F(ICACameraTest, OriginalFileTypeIsTheLastExtension)
{
    const std::pair<QString, QString> cases[] = {
        {"IMG_0001.JPG", ".JPG"}, {"a.b.JPG", ".JPG"}, {"DSC0001", ""}, {"IMG.", ""}, {".hidden", ".hidden"}};
    for (const auto &[name, type] : cases)
        EXPECT_EQ(ICACamera::originalFileType(name), type) << name.toStdString();
}

TEST_F(ICACameraTest, PictureTakenByHandIsNeitherDownloadedNorDeleted)
{
    const auto camera = connectedCamera();
    ASSERT_TRUE(camera);
    device->addItem(PICTURE);
    // With no exposure pending, a new item is left alone.
    EXPECT_TRUE(device->downloadRequests.empty());
    EXPECT_TRUE(device->deleteRequests.empty());
    EXPECT_EQ(delegate.count("cameraNotificationImage"), 0u);
}

TEST_F(ICACameraTest, FailuresReportTheirErrorAndKeepThePicture)
{
    struct Case {
        const char *what;
        std::function<void(FakeICADevice &)> fail;
        QString message;
        size_t downloads;
    };
    // Expected downloads count the failed one itself: a refused capture downloads nothing, and the
    // other two download only their own picture.
    const Case cases[] = {
        {"refused capture", [](FakeICADevice &d) { d.failToTakePicture("I/O problem"); }, "Failed to take picture", 0},
        {"failed download",
         [](FakeICADevice &d) {
             d.addItem(PICTURE);
             d.failDownload(PICTURE, "I/O problem");
         },
         "Failed to download image", 1},
        {"undecodable bytes",
         [](FakeICADevice &d) {
             d.addItem(PICTURE);
             d.finishDownload(PICTURE, "not a picture", "IMG_0001.CR2");
         },
         "Failed to download image", 1},
    };
    for (const Case &c : cases) {
        delegate.clear();
        // connectedCamera makes a new device for each row, so request counts start from zero.
        const auto camera = connectedCamera();
        ASSERT_TRUE(camera);
        camera->startExposure(0, false, false);
        c.fail(*device);
        EXPECT_EQ(delegate.named("deviceNotification").size(), 1u) << c.what;
        for (const auto &n : delegate.named("deviceNotification"))
            EXPECT_EQ(n.arguments, (QVariantList{true, c.message})) << c.what;
        // A failed run never deletes, so the picture stays on the camera.
        EXPECT_TRUE(device->deleteRequests.empty()) << c.what;
        EXPECT_EQ(delegate.count("cameraNotificationImage"), 0u) << c.what;
        // Nothing is left waiting: a later picture by hand is not taken for this exposure's.
        device->addItem({"/store", "IMG_0009.JPG"});
        EXPECT_EQ(device->downloadRequests.size(), c.downloads) << c.what;
    }
}

TEST_F(ICACameraTest, AbortEndsTheWaitAndTheRequestedPictureStillArrives)
{
    const auto camera = connectedCamera();
    ASSERT_TRUE(camera);
    camera->startExposure(0, false, false);
    camera->abortExposure();
    // Abort reports a missing image at once.
    EXPECT_EQ(delegate.values("cameraNotificationImage"), QVariantList{false});

    device->addItem(PICTURE);
    device->finishDownload(PICTURE, pictureBytes(), "IMG_0001.CR2");
    // The picture requested before the abort still arrives, is reported as a second image
    // notification and is deleted.
    EXPECT_EQ(delegate.values("cameraNotificationImage"), (QVariantList{false, true}));
    EXPECT_EQ(device->deleteRequests.size(), 1u);
}

TEST_F(ICACameraTest, PictureArrivingAfterDisconnectStaysOnTheCamera)
{
    const auto camera = connectedCamera();
    ASSERT_TRUE(camera);
    camera->startExposure(0, false, false);
    device->addItem(PICTURE);
    camera->disconnect();
    // A download finishing after disconnect is neither reported nor deleted.
    device->finishDownload(PICTURE, pictureBytes(), "IMG_0001.CR2");
    EXPECT_EQ(delegate.count("cameraNotificationImage"), 0u);
    EXPECT_TRUE(device->deleteRequests.empty());
}

TEST_F(ICACameraTest, RemovalIsReportedOnceWithoutDisconnecting)
{
    const auto camera = connectedCamera();
    ASSERT_TRUE(camera);
    window.clear();
    browser->remove(device);
    // A second removal of the same device reports nothing more, and the delegate hears no
    // disconnection.
    browser->remove(device);
    ASSERT_EQ(window.count("driverNotificationDeviceRemoved"), 1u);
    EXPECT_EQ(window.named("driverNotificationDeviceRemoved").front().device, camera);
    EXPECT_EQ(delegate.values("cameraNotificationConnected"), QVariantList{true});
}

TEST_F(ICACameraTest, SessionThatDoesNotOpenIsReported)
{
    device = std::make_shared<FakeICADevice>("EOS 80D", QStringList{ICCameraDeviceCanTakePicture});
    const auto camera = plug(device);
    ASSERT_TRUE(camera);
    camera->connectWithDelegate(delegate);
    // A failed session is reported as a notification instead of a connection.
    device->failToOpenSession("Could not claim the USB device");
    EXPECT_EQ(delegate.count("cameraNotificationConnected"), 0u);
    ASSERT_EQ(delegate.count("deviceNotification"), 1u);
    EXPECT_EQ(delegate.named("deviceNotification").front().arguments, (QVariantList{true, "Failed to open camera"}));
}

TEST_F(ICACameraTest, SavedFramePassesFitsverify)
{
    const auto camera = connectedCamera();
    ASSERT_TRUE(camera);
    camera->startExposure(0, false, false);
    device->addItem(PICTURE);
    device->finishDownload(PICTURE, pictureBytes(), "IMG_0001.CR2");
    const auto frame = delegate.named("cameraNotificationImage").front().image;
    ASSERT_TRUE(frame);

    const std::optional<QString> saved = frame->saveTo(privateFolder() + "/ica-frame.fits", true);
    ASSERT_TRUE(saved);
    QProcess fitsverify;
    fitsverify.setProcessChannelMode(QProcess::MergedChannels);
    fitsverify.start("fitsverify", {*saved});
    // fitsverify must finish within 60 s, exit with 0 and report no warnings or errors.
    ASSERT_TRUE(fitsverify.waitForFinished(60000)) << fitsverify.errorString().toStdString();
    const QString verdict = QString::fromLocal8Bit(fitsverify.readAll());
    EXPECT_EQ(fitsverify.exitCode(), 0) << verdict.toStdString();
    EXPECT_TRUE(verdict.contains("0 warning(s) and 0 error(s)")) << verdict.toStdString();
    // The camera's file went beside it, under its own type.
    QString original = *saved;
    // The FITS path with ".fits" turned into ".CR2" names the camera's file, whose bytes must
    // equal the frame's.
    original.replace(".fits", ".CR2");
    QFile beside(original);
    ASSERT_TRUE(beside.open(QIODevice::ReadOnly)) << original.toStdString();
    EXPECT_EQ(beside.readAll(), frame->rawImage());
}

} // namespace
