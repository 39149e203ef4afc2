/*
 * Tests INDICamera and INDICameraDriver by feeding hand-made items to a camera through defined()
 * and updated(), then checking two records: the requests the fixture's writer kept, and the
 * notifications the fixture's delegate kept. Image payloads are small FITS files written into
 * temporary folders, and the camera is expected to load each one and then delete it. Exposure
 * tests vary the stored settings, whether the device is local, and which properties it defines,
 * then compare the exact sequence of request texts. Driver tests call the driver's entries
 * directly, so no controller or server is involved.
 */
#include "indi/devices/INDICamera.h"
#include "indi/devices/INDICameraDriver.h"

#include "DriverKit.h"
#include "INDIDeviceFixture.h"
#include "LogRecorder.h"
#include "image/FITSImage.h"
#include "indi/INDIController.h"
#include "support/Defaults.h"
#include "support/PrivateFolder.h"
#include "support/TextConversions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Builds the exact text a camera should write to turn one switch On for the device named CCD;
// tests compare whole strings, so quoting and element order must match character for character.
QString switchRequest(const QString &property, const QString &item)
{
    return QStringLiteral("<newSwitchVector device='CCD' name='%1'><oneSwitch name='%2'>On</oneSwitch></newSwitchVector>")
        .arg(property, item);
}

// Every startExposure(1, ...) in these tests is expected to end with this one-second request.
const QString exposure1 = QStringLiteral(
    "<newNumberVector device='CCD' name='CCD_EXPOSURE'><oneNumber name='CCD_EXPOSURE_VALUE'>1.0</oneNumber></newNumberVector>");
// The frame-type and upload-mode requests, built once and reused as expected entries in the
// exposure cases.
const QString light = switchRequest(QStringLiteral("CCD_FRAME_TYPE"), QStringLiteral("FRAME_LIGHT"));
const QString dark = switchRequest(QStringLiteral("CCD_FRAME_TYPE"), QStringLiteral("FRAME_DARK"));
const QString uploadClient = switchRequest(QStringLiteral("UPLOAD_MODE"), QStringLiteral("UPLOAD_CLIENT"));
const QString uploadLocal = switchRequest(QStringLiteral("UPLOAD_MODE"), QStringLiteral("UPLOAD_LOCAL"));

/// A 4 × 3 16-bit FITS file.
void writeFITS(const QString &path)
{
    // Each card is padded to 80 characters, and the six cards (480 bytes) are then padded with
    // spaces to one 2880-byte block; the data is one zero block, of which 4 × 3 pixels × 2 bytes =
    // 24 bytes are used.
    QByteArray header;
    for (const char *card : {"SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
                             "NAXIS1  =                    4", "NAXIS2  =                    3", "END"})
        header += QByteArray(card).leftJustified(80, ' ');
    header = header.leftJustified(2880, ' ');
    QFile file(path);
    // An ASSERT in a void helper returns only from writeFITS; the calling test goes on and fails
    // later when the file is missing.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(header + QByteArray(2880, '\0'));
}

// Fixture on a device named CCD, with helpers for the camera items and payloads these tests need.
class INDICameraTest : public INDIDeviceFixture {
protected:
    INDICameraTest() : INDIDeviceFixture(QStringLiteral("CCD")) {}

    // The connection result is ignored, and the writer and delegate are cleared afterwards, so
    // later expectations see only what the test itself causes and not the CONNECT request or
    // connection notifications.
    std::shared_ptr<INDICamera> connectedCamera()
    {
        auto made = std::make_shared<INDICamera>(device);
        (void)made->connectWithDelegate(delegate);
        writer->clear();
        delegate.clear();
        return made;
    }
    // switchItem always gives its property the OK state; this variant sets the state the test
    // wants, such as OK for an abort report with the switch off.
    std::shared_ptr<INDISwitchItem> switchIn(const QString &key, bool on, INDIState state)
    {
        auto item = switchItem(key, on);
        item->property()->setState(state);
        return item;
    }
    // The path reported for local uploads; OK means the file is ready, while BUSY is treated as
    // not yet written.
    std::shared_ptr<INDITextItem> filePath(const QString &path, INDIState state = INDIState::OK)
    {
        auto item = text(QStringLiteral("CCD_FILE_PATH.FILE_PATH"), path);
        item->property()->setState(state);
        return item;
    }
    // A BLOB item named CCD1 carrying a file path, or nullopt for a payload without a file; the
    // property goes into kept so it lives as long as the fixture, like the properties the other
    // helpers make.
    std::shared_ptr<INDIBLOBItem> payload(const std::optional<QString> &path)
    {
        auto made = std::make_shared<INDIBLOBProperty>(group, QStringLiteral("CCD1"), INDIState::OK, INDIPermission::RO);
        kept.push_back(made);
        auto item = std::make_shared<INDIBLOBItem>(made, QStringLiteral("CCD1"));
        item->setValue(path);
        return item;
    }
    // The image notifications in order: true for an image that loaded, false for an exposure that
    // ended without one.
    QVariantList images() const { return delegate.values(QStringLiteral("cameraNotificationImage")); }
};

// Each expected list holds the powers of two up to the maximum: 3 gives 1 and 2, and 8 gives 1, 2
// and 4; when both axes are defined the later one wins, and a NaN maximum leaves only 1 × 1.
TEST_F(INDICameraTest, BinningListFollowsTheLastMaximumDefined)
{
    struct Case {
        std::vector<std::pair<QString, double>> maxima;
        std::vector<QKBinning> expected;
    };
    const QString hor = QStringLiteral("CCD_BINNING.HOR_BIN");
    const QString ver = QStringLiteral("CCD_BINNING.VER_BIN");
    for (const Case &c : {Case{{{hor, 1}}, {{1, 1}}}, Case{{{hor, 3}}, {{1, 1}, {2, 2}}},
                          Case{{{ver, 8}}, {{1, 1}, {2, 2}, {4, 4}}}, Case{{{hor, 4}, {ver, 2}}, {{1, 1}, {2, 2}}},
                          Case{{{hor, std::nan("")}}, {{1, 1}}}}) {
        SCOPED_TRACE(c.maxima.size());
        // A fresh camera per case, so no maximum from an earlier case carries over.
        INDICamera camera(device);
        for (const auto &[key, max] : c.maxima)
            camera.defined(*number(key, 1, 1, max));
        EXPECT_EQ(camera.supportedBinning(), c.expected);
    }
}

TEST_F(INDICameraTest, SensorAndPixelSizeComeFromDefinitionsAndUpdates)
{
    auto camera = connectedCamera();
    // Only the X members are defined; the Y members arrive as updates alone and are still expected
    // to be taken.
    camera->defined(*number(QStringLiteral("CCD_INFO.CCD_MAX_X"), 0));
    camera->defined(*number(QStringLiteral("CCD_INFO.CCD_PIXEL_SIZE_X"), 0));
    camera->updated(*number(QStringLiteral("CCD_INFO.CCD_MAX_X"), 4000));
    camera->updated(*number(QStringLiteral("CCD_INFO.CCD_MAX_Y"), 3000));
    camera->updated(*number(QStringLiteral("CCD_INFO.CCD_PIXEL_SIZE_X"), 5.2));
    camera->updated(*number(QStringLiteral("CCD_INFO.CCD_PIXEL_SIZE_Y"), 4.8));
    EXPECT_EQ(camera->resolution(), (QKResolution{4000, 3000}));
    EXPECT_EQ(camera->pixelSize(), (QKPizelSize{5.2, 4.8}));

    // Before any image the requested frame follows the sensor; after one only the sensor changes.
    QTemporaryDir dir;
    writeFITS(dir.filePath(QStringLiteral("a.fits")));
    camera->updated(*payload(dir.filePath(QStringLiteral("a.fits"))));
    // The first image sets the frame to the whole 4000 × 3000 sensor, because no frame was
    // requested earlier.
    EXPECT_EQ(camera->frame(), (QKFrame{0, 0, 4000, 3000}));
    camera->updated(*number(QStringLiteral("CCD_INFO.CCD_MAX_X"), 5000));
    writeFITS(dir.filePath(QStringLiteral("b.fits")));
    camera->updated(*payload(dir.filePath(QStringLiteral("b.fits"))));
    // After the sensor width changes to 5000, the next image leaves the frame at its old size,
    // while the resolution follows the sensor.
    EXPECT_EQ(camera->frame(), (QKFrame{0, 0, 4000, 3000}));
    EXPECT_EQ(camera->resolution(), (QKResolution{5000, 3000}));
}

// The frame top is measured from opposite edges by the camera and by the server: the request Y is
// 1000 − 100 − 200 = 700, and the server's 700 is read back as 1000 − 700 − 200 = 100.
TEST_F(INDICameraTest, FrameTopIsCountedFromTheOtherEdgeBothWays)
{
    auto camera = connectedCamera();
    camera->defined(*number(QStringLiteral("CCD_INFO.CCD_MAX_Y"), 1000));
    camera->setFrame({10, 100, 300, 200});
    // The request lists the members as HEIGHT, WIDTH, X, Y, and that order is part of the expected
    // text.
    EXPECT_EQ(writer->texts().last(),
              QStringLiteral("<newNumberVector device='CCD' name='CCD_FRAME'><oneNumber name='HEIGHT'>200.0</oneNumber>"
                             "<oneNumber name='WIDTH'>300.0</oneNumber><oneNumber name='X'>10.0</oneNumber>"
                             "<oneNumber name='Y'>700.0</oneNumber></newNumberVector>"));
    // The server echoes what it was sent; the frame read after the image is the one asked for.
    for (const auto &[key, value] : std::vector<std::pair<QString, double>>{
             {QStringLiteral("CCD_FRAME.X"), 10}, {QStringLiteral("CCD_FRAME.Y"), 700},
             {QStringLiteral("CCD_FRAME.WIDTH"), 300}, {QStringLiteral("CCD_FRAME.HEIGHT"), 200}})
        camera->updated(*number(key, value));
    EXPECT_EQ(camera->frame(), (QKFrame{}));   // changes only with an image
    QTemporaryDir dir;
    writeFITS(dir.filePath(QStringLiteral("a.fits")));
    camera->updated(*payload(dir.filePath(QStringLiteral("a.fits"))));
    // Only once an image arrives does the frame become the requested one, converted back to a top
    // of 100.
    EXPECT_EQ(camera->frame(), (QKFrame{10, 100, 300, 200}));

    // Binning follows the same rule: the requested 2 × 2 is reported only after the next image.
    camera->setBinning({2, 2});
    EXPECT_EQ(camera->binning(), (QKBinning{1, 1}));
    writeFITS(dir.filePath(QStringLiteral("b.fits")));
    camera->updated(*payload(dir.filePath(QStringLiteral("b.fits"))));
    EXPECT_EQ(camera->binning(), (QKBinning{2, 2}));
}

// In each case, local is whether the device counts as local and offered is whether UPLOAD_LOCAL is
// defined; setting is the stored useINDILocalUploadMode, with an empty value meaning no setting
// was stored.
TEST_F(INDICameraTest, ExposureSendsItsRequestsInOrder)
{
    struct Case {
        bool local;
        bool offered;
        std::optional<bool> setting;
        bool dark;
        QStringList compression;   // members "CCD_COMPRESSION" defines
        QStringList expected;      // before the exposure request; "LOCAL" stands for the upload settings
    };
    const QString disabled = switchRequest(QStringLiteral("CCD_COMPRESSION"), QStringLiteral("INDI_DISABLED"));
    const QString raw = switchRequest(QStringLiteral("CCD_COMPRESSION"), QStringLiteral("CCD_RAW"));
    const QString local = QStringLiteral("LOCAL");
    // Traced cases: a remote device sends only the frame type; a local device that offers local
    // upload, with no setting stored, switches to local upload, sends the folder, and picks
    // INDI_DISABLED for compression; a stored false sends UPLOAD_CLIENT and falls back to CCD_RAW;
    // without the offer no upload request is sent, and INDI_DISABLED is preferred over CCD_RAW.
    for (const Case &c : {Case{false, true, {}, false, {}, {light}},
                          Case{true, true, {}, true, {QStringLiteral("INDI_ENABLED"), QStringLiteral("INDI_DISABLED")}, {uploadLocal, local, disabled, dark}},
                          Case{true, true, false, false, {QStringLiteral("CCD_RAW")}, {uploadClient, raw, light}},
                          Case{true, false, {}, false, {QStringLiteral("CCD_RAW"), QStringLiteral("INDI_DISABLED")}, {disabled, light}}}) {
        SCOPED_TRACE(testing::Message() << c.local << c.offered << c.dark);
        testkit::ScopedSettings own;
        if (c.setting)
            defaults().setBool(*c.setting, QStringLiteral("useINDILocalUploadMode"));
        device->setIsLocal(c.local);
        testkit::LogRecorder log;
        auto camera = connectedCamera();
        for (const QString &member : c.compression)
            camera->defined(*switchItem(QStringLiteral("CCD_COMPRESSION.") + member, false));
        if (c.offered)
            camera->defined(*switchItem(QStringLiteral("UPLOAD_MODE.UPLOAD_LOCAL"), false));
        // The local-upload log line is expected once, and only when the device is local and offers
        // the switch.
        EXPECT_EQ(log.count(QStringLiteral("CCD [example.org] can use local upload mode")), c.local && c.offered ? 1 : 0);
        camera->startExposure(1, c.dark, false);
        QStringList expected = c.expected;
        // The folder and prefix are known only after the exposure starts, so the "LOCAL"
        // placeholder is replaced here with the UPLOAD_SETTINGS request built from them.
        const qsizetype at = expected.indexOf(local);
        if (at >= 0) {
            const QString folder = camera->uploadFolder();
            EXPECT_TRUE(QFileInfo(folder).isDir());
            // The upload folder must sit directly inside privateFolder().
            EXPECT_EQ(QFileInfo(folder).path(), privateFolder());
            // The round trip holds only for a non-empty string of decimal digits with no sign or
            // leading zero: an empty prefix gives "0", and "007" gives "7".
            EXPECT_EQ(camera->uploadPrefix(), QString::number(camera->uploadPrefix().toULongLong()));
            expected[at] = QStringLiteral("<newTextVector device='CCD' name='UPLOAD_SETTINGS'><oneText name='UPLOAD_DIR'>%1</oneText>"
                                          "<oneText name='UPLOAD_PREFIX'>%2</oneText></newTextVector>")
                               .arg(folder, camera->uploadPrefix());
        }
        expected << exposure1;
        EXPECT_EQ(writer->texts(), expected);
    }
}

TEST_F(INDICameraTest, RemainingTimeOnlyWhileBusyAndTheEndsOfAnExposure)
{
    auto camera = connectedCamera();
    const QString key = QStringLiteral("CCD_EXPOSURE.CCD_EXPOSURE_VALUE");
    camera->startExposure(1, false, false);
    // Only BUSY reports are forwarded as remaining time (0.8 and 0.3); the OK and IDLE reports
    // that follow send none and leave the last value at 0.3.
    camera->updated(*number(key, 0.8, 0, 0, INDIState::BUSY));
    camera->updated(*number(key, 0.3, 0, 0, INDIState::BUSY));
    camera->updated(*number(key, 0.1, 0, 0, INDIState::OK));
    camera->updated(*number(key, 0.2, 0, 0, INDIState::IDLE));
    EXPECT_EQ(delegate.values(QStringLiteral("cameraNotificationRemainingTime")), (QVariantList{0.8, 0.3}));
    EXPECT_EQ(camera->lastRemainingTime(), 0.3);

    // A refused exposure (Alert) ends once with no image.
    camera->updated(*number(key, 0, 0, 0, INDIState::ALERT));
    // The repeated ALERT must not end the exposure a second time, so exactly one false image
    // notification follows.
    camera->updated(*number(key, 0, 0, 0, INDIState::ALERT));
    EXPECT_EQ(images(), (QVariantList{false}));

    // Any report of the abort ends the exposure, even with the switch off; so does a payload without a file.
    camera->abortExposure();
    // abortExposure writes only the ABORT switch request.
    EXPECT_EQ(writer->texts().last(), switchRequest(QStringLiteral("CCD_ABORT_EXPOSURE"), QStringLiteral("ABORT")));
    camera->updated(*switchIn(QStringLiteral("CCD_ABORT_EXPOSURE.ABORT"), false, INDIState::OK));
    camera->updated(*payload(std::nullopt));
    // The three false entries come from the ALERT, the abort report, and the payload without a
    // file.
    EXPECT_EQ(images(), (QVariantList{false, false, false}));
}

TEST_F(INDICameraTest, PayloadIsLoadedThenDeleted)
{
    auto camera = connectedCamera();
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.fits"));
    const QString bad = dir.filePath(QStringLiteral("bad.fits"));
    writeFITS(good);
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a FITS file");
    file.close();
    camera->updated(*payload(good));
    // The file that is not FITS yields false, and both files are deleted whether or not they
    // loaded.
    camera->updated(*payload(bad));
    EXPECT_EQ(images(), (QVariantList{true, false}));
    // The width of 4 comes from NAXIS1 in the header written by writeFITS.
    EXPECT_EQ(delegate.named(QStringLiteral("cameraNotificationImage"))[0].image->width(), 4);
    EXPECT_FALSE(QFile::exists(good));
    EXPECT_FALSE(QFile::exists(bad));
}

// With local upload, only a file in the camera's upload folder whose name starts with the upload
// prefix is accepted, and only once.
TEST_F(INDICameraTest, LocalUploadTakesOnlyItsOwnFilesOnce)
{
    device->setIsLocal(true);
    auto camera = connectedCamera();
    camera->defined(*switchItem(QStringLiteral("UPLOAD_MODE.UPLOAD_LOCAL"), false));
    const QString folder = camera->uploadFolder();
    const QString prefix = camera->uploadPrefix();
    QTemporaryDir elsewhere;
    // outside has the right name but sits in another folder; link has the right name inside the
    // folder but points to outside; foreign is inside the folder without the prefix.
    const QString outside = elsewhere.filePath(prefix + QStringLiteral(".fits"));
    const QString link = folder + u'/' + prefix + QStringLiteral("_link.fits");
    const QString foreign = folder + QStringLiteral("/other.fits");
    const QString own = folder + u'/' + prefix + QStringLiteral(".fits");
    // A later camera at the same address gets this folder again and must find none of these in it.
    const auto cleanUp = qScopeGuard([&] {
        for (const QString &path : {link, foreign, own})
            QFile::remove(path);
    });
    writeFITS(outside);
    writeFITS(foreign);
    ASSERT_TRUE(QFile::link(outside, link));
    // The fourth path leads back into the upload folder through "..", naming a file that is never
    // written; like the other three it must give only a false image.
    for (const QString &path : {outside, link, foreign, folder + QStringLiteral("/../") + QFileInfo(folder).fileName() + u'/' + prefix + QStringLiteral("_none.fits")}) {
        SCOPED_TRACE(path.toStdString());
        delegate.clear();
        camera->startExposure(1, false, false);
        camera->updated(*filePath(path));
        EXPECT_EQ(images(), (QVariantList{false}));
    }
    // None of the refused files may be deleted or changed, and link must still be a symbolic link.
    EXPECT_TRUE(QFile::exists(outside));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFile::exists(foreign));

    // A path of megabytes, or of many lines, is logged as one bounded line.
    for (const QString &path : {u'/' + QString(4 << 20, u'p'), QStringLiteral("/tmp/x\nThe server named nothing")}) {
        testkit::LogRecorder log;
        delegate.clear();
        camera->startExposure(1, false, false);
        camera->updated(*filePath(path));
        EXPECT_EQ(images(), (QVariantList{false}));
        const QStringList lines = log.linesContaining(QStringLiteral("outside the upload folder"));
        ASSERT_EQ(lines.size(), 1);
        // The single log line must end with what boundedLine makes of the path at loggedLineLength
        // and stay within 100 characters of that length, and no text after the newline may appear
        // anywhere in the log.
        EXPECT_TRUE(lines.first().endsWith(boundedLine(path, loggedLineLength))) << lines.first().right(80).toStdString();
        EXPECT_LT(lines.first().size(), loggedLineLength + 100);
        EXPECT_FALSE(log.contains(QStringLiteral("named nothing")));
    }

    delegate.clear();
    camera->startExposure(1, false, false);
    writeFITS(own);
    camera->updated(*filePath(own, INDIState::BUSY));   // not yet written
    EXPECT_TRUE(images().isEmpty());
    camera->updated(*filePath(own));
    EXPECT_EQ(images(), (QVariantList{true}));
    // The accepted file is deleted after loading.
    EXPECT_FALSE(QFile::exists(own));
    writeFITS(own);
    camera->updated(*filePath(own));   // repeated report
    EXPECT_EQ(images(), (QVariantList{true}));
    // The repeated report gives no second image, and the rewritten file is left in place.
    EXPECT_TRUE(QFile::exists(own));
}

TEST_F(INDICameraTest, ConnectionReportsAndTemperature)
{
    auto camera = std::make_shared<INDICamera>(device);
    EXPECT_TRUE(camera->connectWithDelegate(delegate));
    // Connecting writes only the CONNECT request.
    EXPECT_EQ(writer->texts(), QStringList{switchRequest(QStringLiteral("CONNECTION"), QStringLiteral("CONNECT"))});
    camera->updated(*switchItem(QStringLiteral("CONNECTION.CONNECT"), true));
    // The server's CONNECT switch does not produce the notification right away; it arrives later
    // and is waited for.
    EXPECT_EQ(delegate.count(QStringLiteral("cameraNotificationConnected")), 0u);
    ASSERT_TRUE(delegate.waitFor(QStringLiteral("cameraNotificationConnected")));
    EXPECT_EQ(delegate.values(QStringLiteral("cameraNotificationConnected")), (QVariantList{true}));
    camera->updated(*number(QStringLiteral("CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE"), -10.5));
    EXPECT_EQ(delegate.values(QStringLiteral("cameraNotificationTemperature")), (QVariantList{-10.5}));

    camera->disconnect();
    camera->updated(*switchItem(QStringLiteral("CONNECTION.DISCONNECT"), true));
    // A server DISCONNECT is reported at once as false, and the DISCONNECT request is the last
    // text written.
    EXPECT_EQ(delegate.values(QStringLiteral("cameraNotificationConnected")), (QVariantList{true, false}));
    EXPECT_EQ(writer->texts().last(), switchRequest(QStringLiteral("CONNECTION"), QStringLiteral("DISCONNECT")));
}

TEST_F(INDICameraTest, CoolerIsSeenFromItsProperties)
{
    // Either cooler property means a cooler even when read-only, while the temperature means one
    // only when writable.
    for (const auto &[key, writable, expected] : std::vector<std::tuple<QString, bool, bool>>{
             {QStringLiteral("CCD_COOLER.COOLER_ON"), false, true},
             {QStringLiteral("COOLER_CONNECTION.CONNECT_COOLER"), false, true},
             {QStringLiteral("CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE"), true, true},
             {QStringLiteral("CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE"), false, false}}) {
        SCOPED_TRACE(key.toStdString());
        INDICamera camera(device);
        auto item = number(key, 0);
        item->property()->setPermission(writable ? INDIPermission::RW : INDIPermission::RO);
        camera.defined(*item);
        EXPECT_EQ(camera.hasCooler(), expected);
    }
}

// Built from a delegate alone, so the tests call deviceAdded, itemDefined and the other entries by
// hand.
class LooseDriver : public INDICameraDriver {
public:
    explicit LooseDriver(QKDriverDelegate &delegate) : INDICameraDriver(delegate) {}
};

class INDICameraDriverTest : public INDICameraTest {
protected:
    // The driver shares the fixture's delegate, so driver and camera notifications land in one
    // recorder.
    std::shared_ptr<LooseDriver> driver = std::make_shared<LooseDriver>(delegate);
};

TEST_F(INDICameraDriverTest, AnnouncesOnlyDevicesWithTheCCDInterface)
{
    // Every announced value has the bit of 2 set (2, 3 = 2 + 1, 10 = 8 + 2), and none of 8, 0 or a
    // non-number has it.
    for (const auto &[interfaceText, announced] : std::vector<std::pair<QString, bool>>{
             {QStringLiteral("2"), true}, {QStringLiteral("3"), true}, {QStringLiteral("10"), true},
             {QStringLiteral("8"), false}, {QStringLiteral("0"), false}, {QStringLiteral("x"), false}}) {
        SCOPED_TRACE(interfaceText.toStdString());
        testkit::LogRecorder log;
        // With debugINDI set, the added, ignored and defined lines are expected in the log.
        defaults().setBool(true, QStringLiteral("debugINDI"));
        delegate.clear();
        driver->deviceAdded(device);
        // A camera is kept as soon as the device is added, before its interface is known; an
        // interface without the bit removes it again.
        ASSERT_TRUE(driver->camera(device->alias()));
        driver->itemDefined(text(QStringLiteral("DRIVER_INFO.DRIVER_INTERFACE"), interfaceText));
        EXPECT_EQ(delegate.count(QStringLiteral("driverNotificationDeviceAdded")), announced ? 1u : 0u);
        EXPECT_EQ(driver->camera(device->alias()) != nullptr, announced);
        EXPECT_EQ(log.count(QStringLiteral("INDICameraDriver.ignored CCD [example.org]")), announced ? 0 : 1);
        EXPECT_EQ(log.count(QStringLiteral("INDICameraDriver.added CCD [example.org]")), 1);
        EXPECT_EQ(log.count(QStringLiteral("INDICamera.defined CCD [example.org].DRIVER_INFO.DRIVER_INTERFACE = ")), 1);
        if (announced)
            EXPECT_EQ(driver->camera(device->alias())->mask(), interfaceText.toLongLong());
    }
}

TEST_F(INDICameraDriverTest, ForwardsItemsMessagesAndRemovalsOfItsOwnDevicesOnly)
{
    // A device the driver treats as the maker's own gets no camera at all.
    auto own = std::make_shared<INDIDevice>(writer, QStringLiteral("Queltvor"));
    driver->deviceAdded(own);
    EXPECT_FALSE(driver->camera(own->alias()));

    driver->deviceAdded(device);
    driver->itemDefined(text(QStringLiteral("DRIVER_INFO.DRIVER_INTERFACE"), QStringLiteral("2")));
    const auto camera = driver->camera(device->alias());
    ASSERT_TRUE(camera);
    driver->itemUpdated(number(QStringLiteral("CCD_INFO.CCD_MAX_X"), 1280));
    EXPECT_EQ(camera->resolution().width, 1280);
    driver->messageReceived(device, QStringLiteral("hello"));
    driver->messageReceived(own, QStringLiteral("not ours"));
    // Only messages for the camera's own device are forwarded; those from another device or
    // without a device are dropped, while a disconnect without a device is still forwarded.
    driver->messageReceived(nullptr, QStringLiteral("no device"));
    driver->disconnected(nullptr, QStringLiteral("lost"));
    EXPECT_EQ(delegate.values(QStringLiteral("driverNotificationMessage")), (QVariantList{QStringLiteral("hello"), QStringLiteral("lost")}));
    driver->deviceRemoved(device);
    driver->deviceRemoved(device);
    // A second removal of the same device sends nothing.
    EXPECT_EQ(delegate.count(QStringLiteral("driverNotificationDeviceRemoved")), 1u);
    EXPECT_EQ(driver->name(), QStringLiteral("INDI Camera Driver"));

    // create fails without a controller and succeeds with one.
    EXPECT_FALSE(INDICameraDriver::create(delegate, nullptr));
    INDIController controller(false);
    EXPECT_TRUE(INDICameraDriver::create(delegate, &controller));
}

} // namespace
