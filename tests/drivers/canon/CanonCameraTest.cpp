/*
 * Google Test cases that drive CanonCamera against a virtual EDSDK body set up by CanonFixture.
 * They cover the identity and mode reports given at connection, settings read and written by
 * label, refused SDK calls, battery polling, timed, bulb and live-view exposures, aborts and
 * disconnects. Each test steps the driver's worker on a manual clock with tick, advance and
 * waitForSleepers, reads the delegate's recorded notifications, and checks VirtualEdsdk's call
 * log, using failNext to make the next call of a given name fail once. CanonBodyTest runs its
 * cases against both a legacy 450D and a newer 60D.
 */
#include "CanonFixture.h"

#include "image/FITSImage.h"
#include "support/Defaults.h"

#include <QDir>
#include <QTemporaryDir>

namespace {

// One AE mode: the code written to the body, the label the driver should report, and the flags
// expected in its cameraNotificationMode.
struct ModeRow {
    EdsUInt32 code;
    const char *label;
    // preview/ISO/metering/focusing/white balance, shutter, aperture at connection, aperture after a
    // change, exposure compensation
    bool basic, shutter, apertureAtConnection, apertureAfterChange, compensation;
};

// Only these codes have labels; a test below uses code 0x07, which is not in the table, to check
// that an unlabelled mode gives no report.
const std::vector<ModeRow> MODES{
    {0x00, "Program AE", true, false, false, false, true},
    {0x01, "Shutter Priority AE", true, true, false, false, true},
    {0x02, "Aperture Priority AE", true, false, true, true, true},
    {0x03, "Manual Exposure", true, true, true, true, false},
    {0x04, "Bulb", true, false, false, true, false},
    {0x05, "Auto DEP AE", true, false, false, false, true},
    {0x06, "DEP AE", true, false, false, false, true},
    {0x08, "Lock", false, false, true, true, false},
    {0x09, "Auto", false, false, false, false, false},
    {0x0A, "Night Scene Portrait", false, false, false, false, false},
    {0x0B, "Sports", false, false, false, false, false},
    {0x0C, "Portrait", false, false, false, false, false},
    {0x0D, "Landscape", false, false, false, false, false},
    {0x0E, "Close-Up", false, false, false, false, false},
    {0x0F, "Flash Off", false, false, false, false, false},
    {0x13, "Creative Auto", false, false, false, false, false},
    {0x16, "Scene Intelligent Auto", false, false, false, false, false},
};

// Builds the eleven arguments expected in a mode report, with row.basic repeated in its five
// slots. The aperture flag comes in separately because it can differ between the report at
// connection and a later one: Bulb gives false at connection and true after a change.
QVariantList modeReport(const ModeRow &row, bool aperture)
{
    return {QString(row.label), true,      row.basic, row.basic, row.shutter, aperture,
            row.compensation,   row.basic, row.basic, row.basic, true};
}

// Matches the keyword padded to the eight-character FITS keyword field, so "ISO" finds "ISO     =
// ..." and not a longer keyword that starts with ISO. Returns the first matching card, or an empty
// string if there is none.
QString card(const FITSImage &image, const QString &keyword)
{
    for (const QString &c : image.header())
        if (c.startsWith(keyword.leftJustified(8, u' ')))
            return c;
    return {};
}

} // namespace

using CanonCameraTest = CanonFixture;

// connectBody attaches a 60D and connects it. The recorder captures SDK calls and driver log
// lines, which show the session was opened, the newer (non-legacy) path was taken, and the worker
// thread started.
TEST_F(CanonCameraTest, ConnectionReportsAndIdentity)
{
    testkit::LogRecorder log;
    connectBody();
    EXPECT_EQ(camera->name(), "Canon EOS 60D");
    EXPECT_EQ(camera->resolution(), (QKResolution{5184, 3456}));
    EXPECT_EQ(camera->pixelSize(), (QKPizelSize{4.3, 4.3}));
    EXPECT_EQ(camera->binning(), (QKBinning{1, 1}));
    EXPECT_TRUE(log.contains("EdsOpenSession"));
    EXPECT_TRUE(log.contains("chip type 17 proc type 4"));
    EXPECT_FALSE(log.contains("Using legacy mode"));
    EXPECT_TRUE(log.contains("Thread for Canon EOS 60D started"));
}

// For each mode, the body is set first and the camera connects afresh, so the first report comes
// from the connection. A later property change then gives the second report.
TEST_F(CanonCameraTest, EveryExposureModeGivesItsFlagsAtConnectionAndAfterAChange)
{
    const auto body = attach("Canon EOS 60D");
    startDriver();
    ASSERT_TRUE(camera);
    camera->setClock(clock);
    for (const ModeRow &row : MODES) {
        SCOPED_TRACE(row.label);
        body->setCameraProperty(kEdsPropID_AEModeSelect, row.code);
        // Drains the mode change's event before the delegate is cleared, so a report it causes
        // cannot be counted as the connection's report.
        ASSERT_TRUE(VirtualEdsdk::drain());
        delegate.clear();
        ASSERT_TRUE(camera->connectWithDelegate(delegate));
        ASSERT_EQ(delegate.count("cameraNotificationMode"), 1u);
        EXPECT_EQ(delegate.named("cameraNotificationMode")[0].arguments, modeReport(row, row.apertureAtConnection));
        // Toggles between two codes, so the write is a change whatever the current value is.
        body->setCameraProperty(kEdsPropID_ISOSpeed, body->cameraProperty(kEdsPropID_ISOSpeed) == 0x48 ? 0x50 : 0x48);
        ASSERT_TRUE(delegate.waitFor("cameraNotificationMode", 2));
        EXPECT_EQ(delegate.named("cameraNotificationMode")[1].arguments, modeReport(row, row.apertureAfterChange));
        // Disconnects so that the next row's report comes from a new connection.
        camera->disconnect();
    }
}

// With an unlabelled mode, a watched property change is handled but reports nothing. After a move
// to Manual there is exactly one report, and quality and battery changes add none.
TEST_F(CanonCameraTest, ModeWithoutLabelAndUnwatchedPropertiesReportNothing)
{
    const auto body = attach("Canon EOS 60D");
    body->setCameraProperty(kEdsPropID_AEModeSelect, 0x07);
    startDriver();
    camera->setClock(clock);
    ASSERT_TRUE(camera->connectWithDelegate(delegate));
    testkit::LogRecorder log;
    body->setCameraProperty(kEdsPropID_Tv, 0x20);
    ASSERT_TRUE(VirtualEdsdk::drain());
    EXPECT_EQ(delegate.count("cameraNotificationMode"), 0u);
    // The log shows that the Tv event reached the handler even though no report followed.
    EXPECT_TRUE(log.contains("handlePropertyEvent(0x00000101, 0x00000406, 0x00000000)"));
    body->setCameraProperty(kEdsPropID_AEModeSelect, 0x03);
    ASSERT_TRUE(delegate.waitFor("cameraNotificationMode"));
    body->setCameraProperty(kEdsPropID_ImageQuality, 0x0064FF0F);
    body->setCameraProperty(kEdsPropID_BatteryLevel, 20);
    ASSERT_TRUE(VirtualEdsdk::drain());
    EXPECT_EQ(delegate.count("cameraNotificationMode"), 1u);
}

// Each row pairs a camera property with its list, get and set accessors, the labels it should
// list, the value before, the label written and the value read back.
TEST_F(CanonCameraTest, SettingsAreListedReadAndWrittenByLabel)
{
    const auto body = connectBody();
    struct Setting {
        EdsPropertyID property;
        std::function<QStringList()> supported;
        std::function<QString()> get;
        std::function<void(const QString &)> set;
        QStringList expectedList;
        QString before, write, after;
    };
    // The lambdas capture this reference, so every row works on the same connected camera.
    CanonCamera &c = *camera;
    // An en dash, which the compensation labels use as the minus sign.
    const QString minus = QString::fromUtf8("\u2013");
    const std::vector<Setting> settings{
        {kEdsPropID_ISOSpeed,
         [&] { return c.supportedISO(); },
         [&] { return c.ISO(); },
         [&](const QString &v) { c.setISO(v); },
         {"Auto", "100", "200", "400", "800", "1600", "3200", "6400"},
         "100",
         "1600",
         "1600"},
        {kEdsPropID_Av,
         [&] { return c.supportedAperture(); },
         [&] { return c.aperture(); },
         [&](const QString &v) { c.setAperture(v); },
         {"2.8", "4", "4.5", "5.6", "8", "11", "16", "22"},
         "5.6",
         "4.5",
         "4.5"},
        {kEdsPropID_ExposureCompensation,
         [&] { return c.supportedExposureCompensation(); },
         [&] { return c.exposureCompensation(); },
         [&](const QString &v) { c.setExposureCompensation(v); },
         {minus + "2", minus + "1", minus + "1/3", "0", "+1/3", "+1", "+2"},
         "0",
         minus + "1/3",
         minus + "1/3"},
        {kEdsPropID_MeteringMode,
         [&] { return c.supportedMetering(); },
         [&] { return c.metering(); },
         [&](const QString &v) { c.setMetering(v); },
         {"Spot", "Evaluative", "Partial", "Center-weighted"},
         "Evaluative",
         "Spot",
         "Spot"},
        {kEdsPropID_AFMode,
         [&] { return c.supportedFocusing(); },
         [&] { return c.focusing(); },
         [&](const QString &v) { c.setFocusing(v); },
         {"One-Shot AF", "AI Servo AF", "AI Focus AF", "Manual"},
         "Manual",
         "AI Servo AF",
         "AI Servo AF"},
        {kEdsPropID_WhiteBalance,
         [&] { return c.supportedWhiteBalance(); },
         [&] { return c.whiteBalance(); },
         [&](const QString &v) { c.setWhiteBalance(v); },
         {"Auto", "Daylight", "Cloudy", "Tungsten", "Fluorescent", "Flash", "Manual", "Color temperature"},
         "Auto",
         "Cloudy",
         "Cloudy"},
        {kEdsPropID_ImageQuality,
         [&] { return c.supportedQuality(); },
         [&] { return c.quality(); },
         [&](const QString &v) { c.setQuality(v); },
         {"L/fine", "L/normal", "M/fine", "Raw"},
         "L/fine",
         "Raw",
         "Raw"},
        // Not a label: nothing is written.
        {kEdsPropID_Tv,
         [&] { return c.supportedShutter(); },
         [&] { return c.shutter(); },
         [&](const QString &v) { c.setShutter(v); },
         {"Bulb", "30", "15", "8", "4", "3", "2", "1", "0.5", "1/4", "1/8", "1/15", "1/30", "1/60", "1/125", "1/250", "1/500",
          "1/1000", "1/4000"},
         "1",
         "1 s",
         "1"},
    };
    // Lists, reads, writes and reads again for each row. The writes are then checked in order:
    // seven rows write once, the aperture row writes twice, and the Tv row writes nothing, which
    // gives eight calls.
    for (const Setting &s : settings) {
        SCOPED_TRACE(s.before.toStdString());
        EXPECT_EQ(s.supported(), s.expectedList);
        EXPECT_EQ(s.get(), s.before);
        s.set(s.write);
        EXPECT_EQ(s.get(), s.after);
    }
    // "4.5" has two codes: both are written, in table order; this body takes only the second.
    EXPECT_EQ(
        VirtualEdsdk::calls("EdsSetPropertyData"),
        QStringList({"EdsSetPropertyData(0x402, 0x68)", "EdsSetPropertyData(0x405, 0x2b)", "EdsSetPropertyData(0x405, 0x2c)",
                     "EdsSetPropertyData(0x407, 0xfd)", "EdsSetPropertyData(0x403, 0x1)", "EdsSetPropertyData(0x404, 0x1)",
                     "EdsSetPropertyData(0x106, 0x2)", "EdsSetPropertyData(0x100, 0x64ff0f)"}));
    // Bulb is written through the same label lookup; the body then holds the code that lookup
    // gives.
    camera->setShutter("Bulb");
    EXPECT_EQ(body->cameraProperty(kEdsPropID_Tv), 0x0Cu);
}

// A refused read gives "Undefined", and a refused description gives an empty list. A refused write
// is only logged, so metering still reads its earlier value.
TEST_F(CanonCameraTest, RefusedReadsAndDescriptionsAreUndefinedAndEmpty)
{
    connectBody();
    testkit::LogRecorder log;
    VirtualEdsdk::failNext("EdsGetPropertyData", 1, EDS_ERR_DEVICE_BUSY);
    EXPECT_EQ(camera->ISO(), "Undefined");
    EXPECT_TRUE(log.contains("EdsGetPropertyData(0x00000402) -> 0x00000081"));
    VirtualEdsdk::failNext("EdsGetPropertyDesc", 1, EDS_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(camera->supportedWhiteBalance().isEmpty());
    EXPECT_TRUE(log.contains("EdsGetPropertyDesc(0x00000106) -> 0x00000007"));
    VirtualEdsdk::failNext("EdsSetPropertyData", 1, EDS_ERR_DEVICE_BUSY);
    camera->setMetering("Spot");
    EXPECT_TRUE(log.contains("EdsSetPropertyData(0x00000403, 1) -> 0x00000081"));
    EXPECT_EQ(camera->metering(), "Evaluative");
}

// Device info fails before the driver starts. The name stays empty, and resolution and pixel size
// fall back to defaults that differ from the 60D's 5184 x 3456 at 4.3.
TEST_F(CanonCameraTest, UnreadableDescriptionGivesTheDefaultSensor)
{
    attach("Canon EOS 60D");
    testkit::LogRecorder log;
    VirtualEdsdk::failNext("EdsGetDeviceInfo", 1, EDS_ERR_DEVICE_BUSY);
    startDriver();
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->name(), "");
    EXPECT_EQ(camera->resolution(), (QKResolution{5472, 3648}));
    EXPECT_EQ(camera->pixelSize(), (QKPizelSize{6.54, 6.54}));
    EXPECT_TRUE(log.contains("EdsGetDeviceInfo() -> 0x00000081"));
}

// A failed session gives one device notification flagged true with its text, then connected false,
// no mode report and no kept delegate. The worker thread is never started.
TEST_F(CanonCameraTest, SessionThatFailsToOpenIsReportedAndLeavesTheCameraDisconnected)
{
    attach("Canon EOS 60D");
    startDriver();
    camera->setClock(clock);
    testkit::LogRecorder log;
    VirtualEdsdk::failNext("EdsOpenSession", 1, EDS_ERR_DEVICE_BUSY);
    EXPECT_FALSE(camera->connectWithDelegate(delegate));
    EXPECT_TRUE(log.contains("EdsOpenSession() -> 0x00000081"));
    EXPECT_EQ(delegate.values("deviceNotification"), QVariantList({true}));
    EXPECT_EQ(delegate.named("deviceNotification")[0].arguments[1], "Failed to connect camera");
    EXPECT_EQ(delegate.values("cameraNotificationConnected"), QVariantList({false}));
    EXPECT_EQ(delegate.count("cameraNotificationMode"), 0u);
    EXPECT_EQ(camera->delegate(), nullptr);
    EXPECT_FALSE(log.contains("Thread for"));
    // A later try connects.
    EXPECT_TRUE(camera->connectWithDelegate(delegate));
    EXPECT_EQ(delegate.values("cameraNotificationConnected"), QVariantList({false, true}));
}

// With one-second steps, eight ticks bring no report and the ninth brings 80.
TEST_F(CanonCameraTest, BatteryIsReportedEveryTenthStepUnlessUnreadable)
{
    const auto body = connectBody();
    for (int step = 1; step <= 8; ++step)
        tick(1s);
    EXPECT_EQ(delegate.count("cameraNotificationBatteryLevel"), 0u);
    tick(1s);
    EXPECT_EQ(delegate.values("cameraNotificationBatteryLevel"), QVariantList({qint64(80)}));
    // An all-ones level is passed on as it is, as 4294967295.
    body->setCameraProperty(kEdsPropID_BatteryLevel, 0xFFFFFFFF);
    for (int step = 1; step <= 10; ++step)
        tick(1s);
    // The read in this run of ten steps fails, and it is skipped rather than reported, so the list
    // stays at two values.
    VirtualEdsdk::failNext("EdsGetPropertyData", 1, EDS_ERR_DEVICE_BUSY);
    for (int step = 1; step <= 10; ++step)
        tick(1s);
    EXPECT_EQ(delegate.values("cameraNotificationBatteryLevel"), QVariantList({qint64(80), qint64(4294967295)}));
}

// The parameter selects the body: true is a 450D connected in legacy mode, false a 60D.
class CanonBodyTest : public CanonFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool legacy() const { return GetParam(); }
    QString model() const { return legacy() ? "Canon EOS 450D" : "Canon EOS 60D"; }
};

// Names the two instances after the body each one runs.
INSTANTIATE_TEST_SUITE_P(LegacyAndNewer, CanonBodyTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Legacy450D" : "Newer60D"; });

// A camera-timed frame is taken twice, without and then with the original kept. Both times the
// body's temperature code appears as 22.0 in the notification, in the camera's reading and in the
// CCD-TEMP card. There is no EXPTIME card, because the camera timed the shot.
TEST_P(CanonBodyTest, TimedFrameCarriesCardsTemperatureAndItsOriginalOnlyWhenAsked)
{
    const auto body = connectBody(model(), legacy());
    body->setTemperatureCode(150);
    QTemporaryDir folder;
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        // saveOriginalFormat decides whether the camera's JPEG is kept with the frame.
        defaults().setBool(keep, "saveOriginalFormat");
        delegate.clear();
        camera->startExposure(0, false, false);
        ASSERT_TRUE(delegate.waitFor("cameraNotificationImage"));
        const auto image = delegate.named("cameraNotificationImage")[0].image;
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width(), 120);
        EXPECT_EQ(delegate.values("cameraNotificationTemperature"), QVariantList({22.0}));
        EXPECT_EQ(camera->temperature(), 22.0);
        EXPECT_EQ(card(*image, "CCD-TEMP"), "CCD-TEMP=                 22.0 / CCD temp in C");
        EXPECT_TRUE(card(*image, "EXPTIME").isEmpty());
        EXPECT_TRUE(card(*image, "SHUTTER").startsWith("SHUTTER = '1'"));
        EXPECT_TRUE(card(*image, "ISO").startsWith("ISO     = '100'"));
        EXPECT_TRUE(card(*image, "INSTRUME").startsWith("INSTRUME= '" + model() + "'"));
        EXPECT_TRUE(card(*image, "DATE-OBS").startsWith("DATE-OBS= '2026-03-01T21:07:45'"));
        // Saving the FITS writes the kept original beside it under the same base name with .JPG,
        // and writes nothing beside it when the original is not kept.
        const auto saved = image->saveTo(folder.filePath(QStringLiteral("frame%1.fits").arg(keep)), false);
        ASSERT_TRUE(saved);
        EXPECT_EQ(QFileInfo::exists(folder.filePath(QStringLiteral("frame%1.JPG").arg(keep))), keep);
        EXPECT_EQ(image->rawImageFileType(), keep ? ".JPG" : "");
    }
    // After both shots, the body's UI is unlocked, two shots were taken, images go to the host,
    // and the capacity it was given has the reset flag set.
    EXPECT_FALSE(body->isUILocked());
    EXPECT_EQ(body->shots(), 2);
    EXPECT_EQ(body->cameraProperty(kEdsPropID_SaveTo), kEdsSaveTo_Host);
    ASSERT_TRUE(body->capacity());
    EXPECT_EQ(body->capacity()->numberOfFreeClusters, 0x1000000);
    EXPECT_EQ(body->capacity()->bytesPerSector, 0x200);
    EXPECT_TRUE(body->capacity()->reset);
    const QStringList commands = VirtualEdsdk::calls("EdsSendCommand");
    // Shows that the two bodies are sent different first commands; the newer body also gets a
    // second command with parameter 0.
    EXPECT_EQ(commands.first(), legacy() ? "EdsSendCommand(0x0, 0)" : "EdsSendCommand(0x4, 3)");
    if (!legacy()) {
        EXPECT_EQ(commands.at(1), "EdsSendCommand(0x4, 0)");
    }
}

// A Raw frame keeps a DNG original, still decodes to an image, reports a null temperature and has
// no CCD-TEMP card.
TEST_P(CanonBodyTest, RawQualityArrivesAsADngWithoutTemperature)
{
    const auto body = connectBody(model(), legacy());
    camera->setQuality("Raw");
    defaults().setBool(true, "saveOriginalFormat");
    camera->startExposure(0, false, false);
    ASSERT_TRUE(delegate.waitFor("cameraNotificationImage"));
    const auto image = delegate.named("cameraNotificationImage")[0].image;
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rawImageFileType(), ".DNG");
    EXPECT_GT(image->width(), 0);
    EXPECT_EQ(delegate.values("cameraNotificationTemperature"), QVariantList({QVariant()}));
    EXPECT_TRUE(card(*image, "CCD-TEMP").isEmpty());
}

// Each case gives a duration, the remaining-time reports expected, and the clock steps that follow
// the shutter's opening. For 2.5 s the steps 1 s, 1 s and 500 ms give 1.5, 0.5 and then 0.
TEST_P(CanonBodyTest, BulbsCountFromTheShutterOpeningAndHoldItOpenExactlyThatLong)
{
    struct Case {
        double duration;
        QVariantList reports;
        std::vector<std::chrono::microseconds> steps;
    };
    const std::vector<Case> cases{{3.0, {2.0, 1.0, 0.0}, {1s, 1s, 1s}}, {2.5, {1.5, 0.5, 0.0}, {1s, 1s, 500ms}}};
    const auto body = connectBody(model(), legacy());
    camera->setShutter("Bulb");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.duration);
        delegate.clear();
        // Start between two of the worker's idle steps: the countdown follows the shutter, not them.
        tick(400ms);
        // The manual clock does not move until it is ticked, so this is the exact time the shutter
        // opens.
        const auto opened = clock->steadyTime();
        const size_t pauses = clock->pauses().size();
        camera->startExposure(c.duration, false, false);
        // Waits until the worker has asked for a new pause and is asleep on the clock, which shows
        // the bulb is under way.
        ASSERT_TRUE(testkit::runUntil([&] { return clock->pauses().size() > pauses; }));
        ASSERT_TRUE(clock->waitForSleepers(1));
        EXPECT_TRUE(body->isShutterOpen());
        EXPECT_TRUE(body->isUILocked());
        // At 600 ms no report is expected. The next 400 ms completes the first second from
        // opening, and the remaining steps then start at the second entry.
        tick(600ms);
        EXPECT_EQ(delegate.count("cameraNotificationRemainingTime"), 0u);
        tick(400ms);
        for (size_t i = 1; i < c.steps.size(); ++i)
            tick(c.steps[i]);
        EXPECT_EQ(delegate.values("cameraNotificationRemainingTime"), c.reports);
        ASSERT_TRUE(delegate.waitFor("cameraNotificationImage"));
        ASSERT_TRUE(delegate.named("cameraNotificationImage")[0].image);
        const auto image = delegate.named("cameraNotificationImage")[0].image;
        // The duration is printed with %10.3f, so 2.5 appears as "     2.500".
        EXPECT_EQ(card(*image, "EXPTIME"), QString::asprintf("EXPTIME =           %10.3f / Exposure time [s]", c.duration));
        EXPECT_FALSE(body->isShutterOpen());
        EXPECT_FALSE(body->isUILocked());
        ASSERT_FALSE(body->bulbs().empty());
        EXPECT_EQ(body->bulbs().back().first, opened);
        // The body's open interval equals the duration in microseconds exactly, for example
        // 2500000 for 2.5 s.
        EXPECT_EQ(body->bulbs().back().second - body->bulbs().back().first,
                  std::chrono::microseconds(std::llround(c.duration * 1e6)));
    }
    // Each of the two bulbs sends exactly one command of the starting form that its body uses.
    EXPECT_EQ(VirtualEdsdk::calls("EdsSendCommand").filter(legacy() ? "(0x2, 0)" : "(0x4, 3)").size(), 2);
    // A frame timed by the camera after a bulb carries no duration.
    camera->setShutter("1");
    delegate.clear();
    camera->startExposure(0, false, false);
    ASSERT_TRUE(delegate.waitFor("cameraNotificationImage"));
    EXPECT_TRUE(card(*delegate.named("cameraNotificationImage")[0].image, "EXPTIME").isEmpty());
}

// Aborts while idle, during a bulb, after a bulb has ended, and during a camera-timed frame.
TEST_P(CanonBodyTest, AbortInEachPhase)
{
    const auto body = connectBody(model(), legacy());
    // No exposure running: image none, and no bulb end.
    camera->abortExposure();
    // Even with nothing running, an abort reports one image-none and sends no command.
    EXPECT_EQ(delegate.values("cameraNotificationImage"), QVariantList({false}));
    tick(1s);
    EXPECT_TRUE(VirtualEdsdk::calls("EdsSendCommand").isEmpty());

    // During a bulb: one image none at once; the worker closes the shutter and reports nothing more.
    camera->setShutter("Bulb");
    // A 5 s bulb is aborted after two seconds.
    camera->startExposure(5, false, false);
    tick(1s);
    tick(1s);
    delegate.clear();
    camera->abortExposure();
    // Waits for the worker to close the shutter and sleep again, then drains its events, so that
    // the later ticks can only show what the worker does next.
    ASSERT_TRUE(testkit::runUntil([&] { return !body->isShutterOpen(); }));
    ASSERT_TRUE(clock->waitForSleepers(1));
    ASSERT_TRUE(VirtualEdsdk::drain());
    tick(1s);
    tick(1s);
    EXPECT_EQ(delegate.values("cameraNotificationImage"), QVariantList({false}));
    EXPECT_EQ(delegate.count("cameraNotificationRemainingTime"), 0u);
    EXPECT_FALSE(body->isUILocked());
    // The clock did not move between the abort and the close, so the bulb lasted exactly the two
    // seconds ticked.
    EXPECT_EQ(body->bulbs().back().second - body->bulbs().back().first, 2s);
    // A second abort after the bulb ended sends no bulb end.
    const qsizetype commands = VirtualEdsdk::calls("EdsSendCommand").size();
    camera->abortExposure();
    tick(1s);
    EXPECT_EQ(VirtualEdsdk::calls("EdsSendCommand").size(), commands);

    // During a frame timed by the camera: image none, and the frame still arrives.
    camera->setShutter("1");
    body->setShotTimeFactor(0.2);
    delegate.clear();
    camera->startExposure(0, false, false);
    // Aborting at once reports none first; the frame the camera is already taking still arrives
    // after it and is reported true.
    camera->abortExposure();
    ASSERT_TRUE(delegate.waitFor("cameraNotificationImage", 2));
    EXPECT_EQ(delegate.values("cameraNotificationImage"), QVariantList({false, true}));
}

// The output-device value written before live view starts is put back exactly when live view ends.
TEST_P(CanonBodyTest, LiveViewOnFramesZoomAndOff)
{
    const auto body = connectBody(model(), legacy());
    defaults().setBool(true, "saveOriginalFormat");
    body->setCameraProperty(kEdsPropID_Evf_OutputDevice, 0x9);
    ASSERT_TRUE(VirtualEdsdk::drain());
    delegate.clear();
    testkit::LogRecorder log;
    camera->startExposure(0, false, true);
    ASSERT_TRUE(delegate.waitFor("cameraNotificationImage"));
    EXPECT_TRUE(camera->isLiveView());
    // Other output bits stay as they were.
    EXPECT_EQ(body->cameraProperty(kEdsPropID_Evf_OutputDevice), 0xAu);
    EXPECT_EQ(body->cameraProperty(kEdsPropID_Evf_Mode), 1u);
    EXPECT_TRUE(log.contains("live view on (0000000a)"));
    // A start while live view is on gives its frame before returning, so the count is already 2
    // without waiting.
    camera->startExposure(0, false, true);
    EXPECT_EQ(delegate.count("cameraNotificationImage"), 2u);
    // Live-view frames carry no original, even with saveOriginalFormat on.
    for (const auto &n : delegate.named("cameraNotificationImage")) {
        ASSERT_TRUE(n.image);
        EXPECT_TRUE(n.image->rawImage().isEmpty());
        EXPECT_EQ(n.image->width(), 96);
    }
    // zoomPreview toggles between Fit and x5, and a zoomed frame is 64 wide instead of 96.
    camera->zoomPreview();
    EXPECT_EQ(body->cameraProperty(kEdsPropID_Evf_Zoom), kEdsEvfZoom_x5);
    camera->startExposure(0, false, true);
    EXPECT_EQ(delegate.named("cameraNotificationImage").back().image->width(), 64);
    camera->zoomPreview();
    EXPECT_EQ(body->cameraProperty(kEdsPropID_Evf_Zoom), kEdsEvfZoom_Fit);

    delegate.clear();
    // Ending live view reports one none and restores the earlier output device. It takes no bulb.
    camera->abortExposure();
    EXPECT_EQ(delegate.values("cameraNotificationImage"), QVariantList({false}));
    ASSERT_TRUE(testkit::runUntil([&] { return !camera->isLiveView(); }));
    EXPECT_EQ(body->cameraProperty(kEdsPropID_Evf_OutputDevice), 0x9u);
    EXPECT_TRUE(log.contains("live view off (00000009)"));
    EXPECT_EQ(body->bulbs().size(), 0u);
}

// With three failed fetches, the frame still comes, after one 100 ms pause for each failure.
TEST_P(CanonBodyTest, LiveViewFrameAfterFailedTriesAndNoneAfterAHundred)
{
    const auto body = connectBody(model(), legacy());
    body->setFailedEvfTries(3);
    const size_t pauses = clock->pauses().size();
    camera->startExposure(0, false, true);
    ASSERT_TRUE(retryUntil([&] { return delegate.count("cameraNotificationImage") == 1; }));
    const auto requested = clock->pauses();
    EXPECT_EQ(std::count(requested.begin() + pauses, requested.end(), 100ms), 3);

    // Live view off and on again, so the fetch runs on the SDK's thread while the test moves the clock.
    camera->abortExposure();
    ASSERT_TRUE(testkit::runUntil([&] { return !camera->isLiveView(); }));
    ASSERT_TRUE(VirtualEdsdk::drain());
    delegate.clear();
    // A hundred failures make the driver give up with a device notification and no image.
    body->setFailedEvfTries(100);
    camera->startExposure(0, false, true);
    ASSERT_TRUE(retryUntil([&] { return delegate.count("deviceNotification") == 1; }));
    EXPECT_EQ(delegate.named("deviceNotification")[0].arguments, QVariantList({true, "Failed to get LiveView image"}));
    EXPECT_EQ(delegate.count("cameraNotificationImage"), 0u);
    // The first run made four fetches, three failed and one good, and this run made a hundred.
    EXPECT_EQ(VirtualEdsdk::calls("EdsDownloadEvfImage").size(), 4 + 100);
}

// A start from another thread returns before the frame does, and the frame is delivered on a
// thread other than that caller's.
TEST_F(CanonCameraTest, LiveViewRetriesRunOffTheCallersThreadAndEndWithAStop)
{
    const auto body = connectBody();
    // Live view on; the first frame comes with the camera's report.
    const auto liveViewOn = [&] {
        delegate.clear();
        body->setFailedEvfTries(0);
        camera->startExposure(0, false, true);
        return delegate.waitFor("cameraNotificationImage") && testkit::runUntil([&] { return camera->isLiveView(); }) &&
               VirtualEdsdk::drain();
    };
    ASSERT_TRUE(liveViewOn());
    delegate.clear();
    body->setFailedEvfTries(3);
    // Set when the start returns, so the test can tell whether it came back before the frame.
    std::atomic<bool> returned = false;
    std::thread window([&] {
        camera->startExposure(0, false, true);
        returned = true;
    });
    const std::thread::id windowThread = window.get_id();
    const bool prompt = testkit::runUntil([&] { return returned.load(); });
    // Two sleepers are the worker and the tries, and no frame has come yet, so the start returned
    // while the fetch was still pending.
    const bool pending = prompt && clock->waitForSleepers(2) && delegate.count("cameraNotificationImage") == 0;
    // Moving the clock on brings the frame; it also frees a start that waits for it.
    const bool arrived = retryUntil([&] { return delegate.count("cameraNotificationImage") == 1; });
    // Joined only after the clock has moved, because the start may wait for the frame.
    window.join();
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(pending);
    ASSERT_TRUE(arrived);
    const auto frame = delegate.named("cameraNotificationImage")[0];
    ASSERT_TRUE(frame.image);
    EXPECT_EQ(frame.image->width(), 96);
    EXPECT_NE(frame.thread, windowThread);

    // A stop or a disconnect ends the tries: none follows, and no failure is told.
    for (const bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "disconnect" : "abort");
        ASSERT_TRUE(liveViewOn());
        delegate.clear();
        // A thousand failures keep the tries going until something stops them.
        body->setFailedEvfTries(1000);
        camera->startExposure(0, false, true);
        ASSERT_TRUE(clock->waitForSleepers(2));
        if (disconnect)
            camera->disconnect();
        else
            camera->abortExposure();
        const qsizetype tries = VirtualEdsdk::calls("EdsDownloadEvfImage").size();
        // If the tries were still running, 20 s on the clock would add many fetches.
        clock->advance(20s);
        // After a disconnect nothing sleeps on the clock, while after an abort the worker still
        // idles.
        ASSERT_TRUE(clock->waitForSleepers(disconnect ? 0 : 1));
        ASSERT_TRUE(VirtualEdsdk::drain());
        EXPECT_EQ(VirtualEdsdk::calls("EdsDownloadEvfImage").size(), tries);
        EXPECT_EQ(delegate.count("deviceNotification"), 0u);
        // An abort reports one none, and a disconnect reports nothing.
        EXPECT_EQ(delegate.values("cameraNotificationImage"), disconnect ? QVariantList() : QVariantList({false}));
    }
}

// Live view coming on brings its first frame without holding the SDK's event thread, and an abort, before
// the camera's report or during the tries that follow it, is the last word.
TEST_F(CanonCameraTest, TheFirstLiveViewFrameWaitsOffTheSDKsThreadAndEndsWithAnAbort)
{
    // Three failures make the first frame wait on the clock, which only the test moves.
    const auto body = connectBody();
    body->setFailedEvfTries(3);
    camera->startExposure(0, false, true);
    // On the manual clock a try that waited on the event thread would hold it, and the drain, for ever.
    ASSERT_TRUE(VirtualEdsdk::drain(2s)) << "the event thread waits for the frame";
    EXPECT_TRUE(camera->isLiveView());
    ASSERT_TRUE(retryUntil([&] { return delegate.count("cameraNotificationImage") == 1; }));
    ASSERT_TRUE(delegate.named("cameraNotificationImage")[0].image);

    // Aborts either before the camera reports live view on, or while fetches are failing after
    // that report.
    for (const bool beforeTheReport : {true, false}) {
        SCOPED_TRACE(beforeTheReport ? "abort before live view is reported on" : "abort during the tries");
        camera->abortExposure();
        ASSERT_TRUE(testkit::runUntil([&] { return !camera->isLiveView(); }));
        ASSERT_TRUE(VirtualEdsdk::drain());
        delegate.clear();
        // Before the report, the frame would come as soon as live view is on; during the tries it
        // would take a thousand failures.
        body->setFailedEvfTries(beforeTheReport ? 0 : 1000);
        // Holding events keeps the camera's live-view report back until after the abort.
        VirtualEdsdk::holdEvents(beforeTheReport);
        camera->startExposure(0, false, true);
        if (beforeTheReport) {
            // A camera busy at the abort keeps live view on, and its report of it comes after the abort.
            VirtualEdsdk::failNext("EdsSetPropertyData", 1, EDS_ERR_DEVICE_BUSY);
        } else {
            ASSERT_TRUE(VirtualEdsdk::drain(2s)) << "the event thread waits for the frame";
            ASSERT_TRUE(clock->waitForSleepers(2)); // the worker and the tries
        }
        camera->abortExposure();
        VirtualEdsdk::holdEvents(false);
        ASSERT_TRUE(VirtualEdsdk::drain());
        const qsizetype tries = VirtualEdsdk::calls("EdsDownloadEvfImage").size();
        clock->advance(20s);
        ASSERT_TRUE(clock->waitForSleepers(1));
        ASSERT_TRUE(VirtualEdsdk::drain());
        // Real time for any late delivery to show before the counts are checked.
        testkit::runFor(20ms);
        EXPECT_EQ(VirtualEdsdk::calls("EdsDownloadEvfImage").size(), tries);
        EXPECT_EQ(delegate.count("deviceNotification"), 0u);
        EXPECT_EQ(delegate.values("cameraNotificationImage"), QVariantList({false}));
    }
}

// Disconnecting mid-bulb closes the shutter and unlocks the UI, and the body's bulb-end command
// comes before the session is closed.
TEST_P(CanonBodyTest, DisconnectDuringABulbClosesTheShutterBeforeTheSession)
{
    const auto body = connectBody(model(), legacy());
    camera->setShutter("Bulb");
    camera->startExposure(10, false, false);
    tick(1s);
    EXPECT_TRUE(body->isShutterOpen());
    VirtualEdsdk::clearCalls();
    camera->disconnect();
    EXPECT_FALSE(body->isShutterOpen());
    EXPECT_FALSE(body->isUILocked());
    const QStringList calls = VirtualEdsdk::calls();
    const auto end = calls.indexOf(legacy() ? "EdsSendCommand(0x3, 0)" : "EdsSendCommand(0x4, 0)");
    ASSERT_GE(end, 0);
    EXPECT_LT(end, calls.indexOf("EdsCloseSession()"));
    EXPECT_EQ(delegate.values("cameraNotificationConnected"), QVariantList({false, false}));
}

// The body holds files back while bulbs are aborted, then lets them go during the next exposure.
// Only the next exposure's frame may be reported as an image, whether or not the aborted files
// download.
TEST_P(CanonBodyTest, AbortedBulbFilesAreDroppedWheneverTheyArrive)
{
    struct Case {
        const char *name;
        int aborted;         // bulbs aborted while the camera holds their files back
        double next;         // the exposure started before it lets them go; 0 is timed by the camera
        bool failedDownload; // the first file let go does not download
    };
    const std::vector<Case> cases{
        {"a bulb follows", 1, 2.0, false},
        {"a frame timed by the camera follows", 1, 0.0, false},
        {"two aborted bulbs", 2, 2.0, false},
        {"the aborted file fails to download", 1, 2.0, true},
    };
    const auto body = connectBody(model(), legacy());
    // The aborted shots' files are smaller than the 120 x 80 of the shots that count.
    const QByteArray abortedFile = edsdk::cameraJpeg(40, 30, model(), 150);
    // Returns once the worker has asked for a new pause and is asleep, with the bulb running.
    const auto startBulb = [&](double seconds) {
        const size_t pauses = clock->pauses().size();
        camera->startExposure(seconds, false, false);
        return testkit::runUntil([&] { return clock->pauses().size() > pauses; }) && clock->waitForSleepers(1);
    };
    const auto abortBulb = [&] {
        camera->abortExposure();
        return testkit::runUntil([&] { return !body->isShutterOpen(); }) && clock->waitForSleepers(1);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        delegate.clear();
        camera->setShutter("Bulb");
        // The body offers no files to the host until it is released.
        body->holdFiles(true);
        for (int i = 0; i < c.aborted; ++i) {
            body->queueFile(abortedFile, "ABORTED.JPG");
            ASSERT_TRUE(startBulb(5));
            tick(1s);
            ASSERT_TRUE(abortBulb());
        }
        if (c.next > 0) {
            ASSERT_TRUE(startBulb(c.next));
        } else {
            camera->setShutter("1");
            camera->startExposure(0, false, false);
        }
        // The first file let go is an aborted one, so its failed download must not stop the frame
        // that follows it.
        if (c.failedDownload)
            VirtualEdsdk::failNext("EdsDownload", 1, EDS_ERR_DEVICE_BUSY);
        body->holdFiles(false);
        ASSERT_TRUE(VirtualEdsdk::drain());
        if (c.next > 0) {
            tick(1s);
            tick(1s);
        }
        // One none for each aborted bulb, then the real frame as true.
        ASSERT_TRUE(delegate.waitFor("cameraNotificationImage", size_t(c.aborted) + 1));
        ASSERT_TRUE(VirtualEdsdk::drain());
        QVariantList expected(c.aborted, false);
        expected << true;
        EXPECT_EQ(delegate.values("cameraNotificationImage"), expected);
        const auto frame = delegate.named("cameraNotificationImage").back().image;
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width(), 120);
        if (c.next > 0) {
            // The bulb that follows was 2 s long, so EXPTIME is printed as 2.000.
            EXPECT_EQ(card(*frame, "EXPTIME"), "EXPTIME =                2.000 / Exposure time [s]");
        } else {
            EXPECT_TRUE(card(*frame, "EXPTIME").isEmpty());
        }
        EXPECT_EQ(delegate.count("deviceNotification"), 0u);
    }

    // A file the camera never offers (here it went to the card) is not waited for past the session.
    camera->setShutter("Bulb");
    ASSERT_TRUE(startBulb(5));
    // Set during the bulb, so that the aborted shot's file never reaches the host.
    body->setCameraProperty(kEdsPropID_SaveTo, kEdsSaveTo_Camera);
    tick(1s);
    ASSERT_TRUE(abortBulb());
    camera->disconnect();
    // After reconnecting, the next camera-timed frame arrives: the wait for the missing file did
    // not carry over into the new session.
    ASSERT_TRUE(camera->connectWithDelegate(delegate));
    ASSERT_TRUE(clock->waitForSleepers(1));
    delegate.clear();
    camera->setShutter("1");
    camera->startExposure(0, false, false);
    ASSERT_TRUE(delegate.waitFor("cameraNotificationImage"));
    EXPECT_TRUE(delegate.named("cameraNotificationImage")[0].image);
}

// A legacy body in both cases, because it has its own bulb-end command.
TEST_F(CanonCameraTest, AnAbortedBulbWhoseEndTheCameraRefusesCostsNoLaterFrame)
{
    // A legacy body has a bulb-end command of its own, which it refuses while its shutter is closed.
    const auto body = connectBody("Canon EOS 450D", true);
    struct Case {
        const char *name;
        bool endedByTheBody; // the body closed the shutter itself, and its file came as the frame
    };
    // The failing command last: it leaves the body's shutter open.
    for (const Case c : {Case{"the body had ended the bulb", true}, Case{"the end command fails", false}}) {
        SCOPED_TRACE(c.name);
        delegate.clear();
        camera->setShutter("Bulb");
        camera->startExposure(5, false, false);
        tick(1s);
        QVariantList expected;
        if (c.endedByTheBody) {
            // The body ends the bulb itself, and its file arrives as a frame reported true.
            ASSERT_EQ(body->command(kEdsCameraCommand_BulbEnd, 0), EDS_ERR_OK);
            ASSERT_TRUE(delegate.waitFor("cameraNotificationImage"));
            expected << true;
        } else {
            // Makes the end command sent at the abort fail instead.
            VirtualEdsdk::failNext("EdsSendCommand", 1, EDS_ERR_DEVICE_BUSY);
        }
        VirtualEdsdk::clearCalls();
        camera->abortExposure();
        expected << false;
        // Waits until the worker has sent the legacy bulb-end command for the abort.
        ASSERT_TRUE(testkit::runUntil([] { return VirtualEdsdk::calls().contains("EdsSendCommand(0x3, 0)"); }));
        ASSERT_TRUE(clock->waitForSleepers(1));

        camera->setShutter("1");
        camera->startExposure(0, false, false);
        expected << true;
        // A camera-timed frame still arrives and is reported true with no EXPTIME card; no frame
        // is lost and no extra none appears.
        ASSERT_TRUE(delegate.waitFor("cameraNotificationImage", size_t(expected.size())));
        ASSERT_TRUE(VirtualEdsdk::drain());
        EXPECT_EQ(delegate.values("cameraNotificationImage"), expected);
        EXPECT_TRUE(card(*delegate.named("cameraNotificationImage").back().image, "EXPTIME").isEmpty());
    }
}

// With no delegate connected, a start only copies saveOriginalFormat into canonSaveOriginal and
// makes no SDK call, whether it is a timed start or a live-view start.
TEST_F(CanonCameraTest, StartWithoutDelegateOnlyTakesTheOriginalSetting)
{
    attach("Canon EOS 60D");
    startDriver();
    defaults().setBool(true, "saveOriginalFormat");
    canonSaveOriginal.store(false);
    VirtualEdsdk::clearCalls();
    camera->startExposure(2, false, false);
    camera->startExposure(0, false, true);
    EXPECT_TRUE(canonSaveOriginal.load());
    EXPECT_TRUE(VirtualEdsdk::calls().isEmpty());
}
