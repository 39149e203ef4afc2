#include "NikonCameraFixture.h"

#include "DNGWriter.h"
#include "DriverAPI/ShutterWork.h"
#include "LogRecorder.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace nikontest;

namespace {

using NikonCameraTest = NikonCameraFixture;

// Mode notifications carry the mode's label at index 0 and the per-control flags after it;
// dropping the first argument leaves just the flags, for comparison with a case's list.
QVariantList modeFlags(const testkit::Notification &n)
{
    return n.arguments.mid(1);
}

size_t countSent(const StandIn &standIn, uint32_t command, uint32_t capability)
{
    size_t count = 0;
    for (const StandInCall &call : standIn.calls())
        count += call.command == command && call.param == capability;
    return count;
}

// True when some recorded call matched command and capability and was answered with exactly this
// result, which lets a test wait until a forced failure has really been answered rather than
// merely queued.
bool answered(const StandIn &standIn, uint32_t command, uint32_t capability, int32_t result)
{
    for (const StandInCall &call : standIn.calls())
        if (call.command == command && call.param == capability && call.result == result)
            return true;
    return false;
}

// Counts image notifications that carry no image, which is how the tests tell abort reports and
// prohibited live-view frames apart from real frames.
size_t imagesWithout(const testkit::RecordingDelegate &delegate)
{
    size_t count = 0;
    for (const testkit::Notification &notification : delegate.named(IMAGE))
        count += !notification.image;
    return count;
}

} // namespace

TEST_F(NikonCameraTest, CamerasComeAndGoWithTheirSources)
{
    EXPECT_EQ(driver->name(), "Nikon Camera Driver");
    EXPECT_EQ(camera->name(), "Nikon D810");
    // A camera attached with an empty name is named by its id instead: id 2 gives "Nikon Camera
    // 2".
    const auto nameless = attachCamera(2, 34, "");
    ASSERT_TRUE(nameless);
    EXPECT_EQ(nameless->name(), "Nikon Camera 2");
    EXPECT_EQ(driver->devices().size(), 2u);

    // Detaching is noticed only inside a poll; afterwards just camera 1 is reported removed and
    // the added count stays at 2.
    standIn.detach(1);
    poll();
    ASSERT_EQ(window.count(REMOVED), 1u);
    EXPECT_EQ(window.named(REMOVED)[0].device, camera);
    EXPECT_EQ(driver->devices().size(), 1u);
    EXPECT_EQ(window.count(ADDED), 2u);

    // A source the driver never made a camera for announces nothing.
    driver->removed(camera->source());
    EXPECT_EQ(window.count(REMOVED), 1u);
}

TEST_F(NikonCameraTest, TheCameraTypeGivesTheSensor)
{
    struct Case {
        int32_t type, chip;
        QKResolution resolution;
        double pixel;
    };
    const std::vector<Case> cases{{48, 36, {7360, 4912}, 4.88}, {34, 0, {1024, 768}, 1.0},    {64, 20, {5568, 3712}, 6.4},
                                  {66, 21, {5568, 3712}, 4.23}, {32, 12, {4256, 2832}, 8.45}, {61, 25, {6000, 4000}, 3.92}};
    // Each row feeds a camera type straight to initWithCamera and expects the chip, resolution and
    // square pixel size it derives from that type; the name is always "Nikon " plus the given
    // text.
    for (const Case &c : cases) {
        const auto made = NikonCamera::initWithCamera(std::make_shared<NikonSource>(nullptr, 5), c.type, "Z");
        ASSERT_TRUE(made);
        EXPECT_EQ(made->chip(), c.chip) << c.type;
        EXPECT_EQ(made->resolution(), c.resolution) << c.type;
        EXPECT_EQ(made->pixelSize(), (QKPizelSize{c.pixel, c.pixel})) << c.type;
        EXPECT_EQ(made->name(), "Nikon Z");
    }
    // Without a source no camera is made.
    EXPECT_FALSE(NikonCamera::initWithCamera(nullptr, 48, "Z"));
    EXPECT_EQ(camera->binning(), (QKBinning{1, 1}));
    // Binning is fixed at 1x1: a request for 2x2 is ignored.
    camera->setBinning({2, 2});
    EXPECT_EQ(camera->binning(), (QKBinning{1, 1}));
    // No temperature is reported.
    EXPECT_FALSE(camera->temperature());
}

TEST_F(NikonCameraTest, ConnectingReportsModeBatteryAndDisconnectingTwice)
{
    testkit::LogRecorder log;
    connect();
    EXPECT_EQ(delegate.values("cameraNotificationConnected"), QVariantList{true});
    EXPECT_EQ(delegate.values("cameraNotificationBatteryLevel"), QVariantList{qint64(80)});
    ASSERT_EQ(delegate.count(MODE), 1u);
    EXPECT_EQ(delegate.named(MODE)[0].arguments[0], "Manual");
    EXPECT_TRUE(log.contains("mode = 3"));
    // The worker thread starts asynchronously, so its log line is waited for rather than checked
    // at once.
    EXPECT_TRUE(testkit::runUntil([&] { return log.contains("Thread for Nikon D810 started"); }));

    camera->disconnect();
    // A single disconnect call adds two false reports after the true from connecting, and the
    // worker has finished by the time it returns.
    EXPECT_EQ(delegate.values("cameraNotificationConnected"), (QVariantList{true, false, false}));
    EXPECT_TRUE(log.contains("Thread for Nikon D810 finished"));
}

TEST_F(NikonCameraTest, TheModeDecidesWhichControlsApply)
{
    connect();
    struct Case {
        int mode;
        const char *label;
        QVariantList flags; // tethering, preview, ISO, shutter, aperture, compensation, metering, focusing, WB, quality
    };
    const std::vector<Case> cases{
        {2, "Shutter Priority", {true, true, true, true, false, true, true, false, true, true}},
        {5, "Auto", {true, true, false, false, false, false, true, false, false, true}},
        {17, "Special Effects", {true, false, false, false, false, false, false, false, false, true}},
        {1, "Aperture Priority", {true, true, true, false, true, true, true, false, true, true}},
        {14, "Scene", {true, true, true, false, false, false, false, false, false, true}},
        {40, "Undefined", {true, true, true, false, false, false, true, false, false, true}},
    };
    for (const Case &c : cases) {
        // The change reaches the camera only as an event drained by the following poll.
        standIn.setValue(1, kNkMAIDCapability_ExposureMode, std::to_string(c.mode).c_str());
        poll();
        const auto reports = delegate.named(MODE);
        EXPECT_EQ(reports.back().arguments[0], c.label);
        EXPECT_EQ(modeFlags(reports.back()), c.flags) << c.mode;
    }
}

TEST_F(NikonCameraTest, AnUnreadableModeIsReadAgainThreeTimesHalfASecondApart)
{
    useClock();
    connect();
    ASSERT_TRUE(clock->waitForSleepers(1));
    // With 2 queued failures, the first read and retry 1 fail and retry 2 succeeds: 3 reads and
    // one mode report. With 4, the first read and all three retries fail: 4 reads, no report, and
    // a log line.
    for (int failures : {2, 4}) {
        delegate.clear();
        standIn.clearCalls();
        for (int i = 0; i < failures; ++i)
            standIn.failNext(kNkMAIDCommand_CapGet, kNkMAIDCapability_ExposureMode, kNkMAIDResult_DeviceBusy);
        testkit::LogRecorder log;
        camera->setMode();
        // Retries stop at three, so the loop expects min(failures, 3) half-second waits.
        const int retries = std::min(failures, 3);
        for (int retry = 1; retry <= retries; ++retry) {
            EXPECT_EQ(delegate.count(MODE), 0u);
            ASSERT_TRUE(clock->waitForSleepers(2)); // the worker and the wait before the next read
            // Each retry waits 500 ms of clock time. The read count must then exceed the retry
            // number, since the first read came before any wait.
            clock->advance(500ms);
            ASSERT_TRUE(testkit::runUntil(
                [&] { return countSent(standIn, kNkMAIDCommand_CapGet, kNkMAIDCapability_ExposureMode) > size_t(retry); }));
        }
        // A short real-time pause lets any unexpected extra read show up before the count is
        // checked.
        testkit::runFor(20ms);
        EXPECT_EQ(countSent(standIn, kNkMAIDCommand_CapGet, kNkMAIDCapability_ExposureMode), size_t(retries + 1));
        EXPECT_EQ(delegate.count(MODE), failures <= 3 ? 1u : 0u) << failures;
        EXPECT_EQ(log.contains("Nikon D810: the exposure mode cannot be read; no mode reported"), failures > 3);
    }
}

TEST_F(NikonCameraTest, TextSettingsAreReadAndWrittenByTheirTexts)
{
    struct Case {
        QString (NikonCamera::*get)() const;
        void (NikonCamera::*set)(const QString &);
        QStringList (NikonCamera::*offered)() const;
        uint32_t capability;
        const char *before, *written;
    };
    const std::vector<Case> cases{
        {&NikonCamera::ISO, &NikonCamera::setISO, &NikonCamera::supportedISO, kNkMAIDCapability_Sensitivity, "100", "800"},
        {&NikonCamera::shutter, &NikonCamera::setShutter, &NikonCamera::supportedShutter, kNkMAIDCapability_ShutterSpeed, "1/250",
         "Bulb"},
        {&NikonCamera::aperture, &NikonCamera::setAperture, &NikonCamera::supportedAperture, kNkMAIDCapability_Aperture, "2.8",
         "5.6"},
        {&NikonCamera::whiteBalance, &NikonCamera::setWhiteBalance, &NikonCamera::supportedWhiteBalance,
         kNkMAIDCapability_WhiteBalance, "Auto", "Cloudy"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(((*camera).*c.get)(), c.before);
        EXPECT_TRUE(((*camera).*c.offered)().contains(c.written));
        ((*camera).*c.set)(c.written);
        // The setter writes the text itself into the capability, and the getter reads the same
        // text back.
        EXPECT_EQ(standIn.value(1, c.capability), c.written);
        EXPECT_EQ(((*camera).*c.get)(), c.written);

        // A value the camera does not offer is tried twice, then given up; a failed read twice reads "Undefined".
        standIn.clearCalls();
        ((*camera).*c.set)("nonsense");
        // An unoffered text makes the setter fetch the offered array twice and then send no set at
        // all.
        EXPECT_EQ(countSent(standIn, kNkMAIDCommand_CapGetArray, c.capability), 2u);
        EXPECT_EQ(countSent(standIn, kNkMAIDCommand_CapSet, c.capability), 0u);
        for (int i = 0; i < 2; ++i)
            standIn.failNext(kNkMAIDCommand_CapGet, c.capability, kNkMAIDResult_DeviceBusy);
        // Two queued busy answers make both read attempts fail, so the getter falls back to
        // "Undefined"; with two more, the offered list likewise comes back empty.
        EXPECT_EQ(((*camera).*c.get)(), "Undefined");
        for (int i = 0; i < 2; ++i)
            standIn.failNext(kNkMAIDCommand_CapGet, c.capability, kNkMAIDResult_DeviceBusy);
        EXPECT_TRUE(((*camera).*c.offered)().isEmpty());
    }
    // One failed read is made good by the second.
    standIn.failNext(kNkMAIDCommand_CapGet, kNkMAIDCapability_Sensitivity, kNkMAIDResult_DeviceBusy);
    EXPECT_EQ(camera->ISO(), "800");
}

TEST_F(NikonCameraTest, ExposureCompensationShowsOneDecimal)
{
    struct Case {
        double lower, upper;
        uint32_t steps, current;
        QStringList offered;
        const char *value;
    };
    // Offered values are the steps spread evenly from lower to upper, printed with one decimal.
    // Four steps from -0.6667 to 0.3333 give -0.667, -0.333, 0 and 0.333, shown as "-0.7", "-0.3",
    // "0.0" and "0.3", and current picks a step by index. A rounded -0.0333 shows as "0.0" without
    // a sign; zero steps offer nothing while the value reads "0.0".
    const std::vector<Case> cases{
        {-0.6667, 0.3333, 4, 0, {"-0.7", "-0.3", "0.0", "0.3"}, "-0.7"},
        {-0.0333, 0.3333, 2, 0, {"0.0", "0.3"}, "0.0"},
        {-0.0333, 0.3333, 2, 1, {"0.0", "0.3"}, "0.3"},
        {0.0, 0.0, 0, 0, {}, "0.0"},
    };
    for (const Case &c : cases) {
        standIn.setRange(1, kNkMAIDCapability_ExposureCompensation, c.lower, c.upper, c.steps, c.current);
        EXPECT_EQ(camera->supportedExposureCompensation(), c.offered);
        EXPECT_EQ(camera->exposureCompensation(), c.value);
    }
    // With 31 steps over -5..5, each step is 10/30 = 1/3, so a text is stored as the step value it
    // names: "0.3" is index 16, 0.333333, and "-0.7" is index 13, -0.666667. Reading back gives
    // the text again.
    standIn.setRange(1, kNkMAIDCapability_ExposureCompensation, -5, 5, 31, 15);
    for (const auto &[text, stored] : std::vector<std::pair<QString, std::string>>{{"0.3", "0.333333"}, {"-0.7", "-0.666667"}}) {
        camera->setExposureCompensation(text);
        EXPECT_EQ(standIn.value(1, kNkMAIDCapability_ExposureCompensation), stored);
        EXPECT_EQ(camera->exposureCompensation(), text);
    }
}

TEST_F(NikonCameraTest, MeteringAndFocusingUseTheirLabels)
{
    // Metering and focusing are chosen by label and written as the label's index in these lists,
    // so "Spot" and "AF-C" both become "2".
    EXPECT_EQ(camera->supportedMetering(), QStringList({"Matrix", "Center-weighted", "Spot"}));
    EXPECT_EQ(camera->supportedFocusing(), QStringList({"MF", "AF-S", "AF-C", "AF-A", "AF-F"}));
    camera->setMetering("Spot");
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_Metering), "2");
    camera->setFocusing("AF-C");
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_FocusMode), "2");
    standIn.clearCalls();
    // Labels that are not offered send nothing to the camera.
    camera->setMetering("Average");
    camera->setFocusing("Manual");
    EXPECT_EQ(standIn.calls().size(), 0u);

    struct Case {
        const char *metering, *focusing, *meteringLabel, *focusingLabel;
    };
    // Some values outside the offered lists still have labels of their own, while values with none
    // read "Undefined". Metering 3 reads "AF Spot" and focus 16 reads "AF", while metering 9 and
    // focus 5 are unknown.
    for (const Case &c : std::vector<Case>{
             {"3", "16", "AF Spot", "AF"}, {"4", "18", "High Light", "Infinity"}, {"9", "5", "Undefined", "Undefined"}}) {
        standIn.setValue(1, kNkMAIDCapability_Metering, c.metering);
        standIn.setValue(1, kNkMAIDCapability_FocusMode, c.focusing);
        EXPECT_EQ(camera->metering(), c.meteringLabel);
        EXPECT_EQ(camera->focusing(), c.focusingLabel);
    }
}

TEST_F(NikonCameraTest, QualityJoinsItsTwoParts)
{
    // Current index 1 in each list makes the quality "A" and the size "M". The offered list pairs
    // "A" with every size, while RAW stands alone.
    standIn.setTexts(1, kNkMAIDCapability_ImageQuality, {"RAW", "A"}, 1);
    standIn.setTexts(1, kNkMAIDCapability_ImageSize, {"L", "M"}, 1);
    EXPECT_EQ(camera->supportedQuality(), QStringList({"A / L", "A / M", "RAW"}));
    EXPECT_EQ(camera->quality(), "A / M");

    // Setting a joined text writes both parts; "RAW" writes just the quality.
    camera->setQuality("A / L");
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_ImageQuality), "A");
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_ImageSize), "L");
    camera->setQuality("RAW");
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_ImageQuality), "RAW");
    EXPECT_EQ(camera->quality(), "RAW");

    standIn.clearCalls();
    // A text not in the offered list sends nothing.
    camera->setQuality("Fine");
    EXPECT_EQ(standIn.calls().size(), 0u);
    // Unlike the single text settings, here one failed size read already makes the quality
    // "Undefined" and the offered list empty.
    standIn.failNext(kNkMAIDCommand_CapGet, kNkMAIDCapability_ImageSize, kNkMAIDResult_DeviceBusy);
    EXPECT_EQ(camera->quality(), "Undefined");
    standIn.failNext(kNkMAIDCommand_CapGet, kNkMAIDCapability_ImageSize, kNkMAIDResult_DeviceBusy);
    EXPECT_TRUE(camera->supportedQuality().isEmpty());
}

TEST_F(NikonCameraTest, ValueChangesBecomeNotifications)
{
    connect();
    struct Case {
        uint32_t capability;
        const char *value;
        int flag; // index of the changed setting; -1: none
    };
    // Each row's flag is the index set true among the eight arguments of the change notification.
    // Quality and size share index 7, while focus mode and flexible program are only logged and
    // notify nothing.
    const std::vector<Case> cases{{kNkMAIDCapability_Sensitivity, "200", 0},    {kNkMAIDCapability_ShutterSpeed, "30", 1},
                                  {kNkMAIDCapability_Aperture, "4", 2},         {kNkMAIDCapability_ExposureCompensation, "1", 3},
                                  {kNkMAIDCapability_Metering, "1", 4},         {kNkMAIDCapability_WhiteBalance, "Cloudy", 6},
                                  {kNkMAIDCapability_ImageQuality, "BASIC", 7}, {kNkMAIDCapability_ImageSize, "S", 7},
                                  {kNkMAIDCapability_FocusMode, "1", -1},       {kNkMAIDCapability_FlexibleProgram, "2", -1}};
    for (const Case &c : cases) {
        delegate.clear();
        testkit::LogRecorder log;
        standIn.setValue(1, c.capability, c.value);
        poll();
        // Every value change is logged with its capability number, including those that notify
        // nothing.
        EXPECT_TRUE(log.contains(QString::asprintf("%d value changed", int(c.capability))));
        const auto changes = delegate.named("cameraNotificationIsoChanged");
        if (c.flag < 0) {
            EXPECT_TRUE(delegate.notifications().empty()) << c.capability;
            continue;
        }
        ASSERT_EQ(changes.size(), 1u) << c.capability;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(changes[0].arguments[i].toBool(), i == c.flag) << c.capability << " flag " << i;
    }
    delegate.clear();
    // A battery change gets its own notification carrying the new level as an integer.
    standIn.setValue(1, kNkMAIDCapability_BatteryLevel, "60");
    poll();
    EXPECT_EQ(delegate.values("cameraNotificationBatteryLevel"), QVariantList{qint64(60)});

    testkit::LogRecorder log;
    // A capability-change event, unlike a value change, is logged as the capability number
    // followed by "changed".
    standIn.queueEvent(1, kNkMAIDEvent_CapChange, kNkMAIDCapability_Aperture);
    poll();
    EXPECT_TRUE(log.contains(QString::asprintf("%d changed", int(kNkMAIDCapability_Aperture))));
}

TEST_F(NikonCameraTest, ATimedFrameCarriesTheCameraCardsAndTheOriginalOnlyWhenKept)
{
    connect();
    standIn.setTimeFactor(0.0);
    const QByteArray dng = testkit::DNGWriter().write(32, 24, std::vector<uint16_t>(32 * 24, 3000));
    struct Case {
        bool keep;
        QByteArray file;
        uint32_t fileType;
        const char *extension;
    };
    // The saveOriginalFormat default alone decides whether the delivered file is kept. A kept file
    // gets the extension of its data type, a dropped one leaves an empty extension and raw image,
    // and an empty JPEG file still yields an image.
    const std::vector<Case> cases{{false, {}, kNkMAIDFileDataType_JPEG, ""},
                                  {true, {}, kNkMAIDFileDataType_JPEG, ".jpg"},
                                  {true, dng, kNkMAIDFileDataType_NIKON, ".nef"},
                                  {false, dng, kNkMAIDFileDataType_NIKON, ""}};
    for (const Case &c : cases) {
        delegate.clear();
        defaults().setBool(c.keep, "saveOriginalFormat");
        standIn.setFile(c.file.isEmpty() ? nullptr : c.file.constData(), uint32_t(c.file.size()), c.fileType);
        camera->startExposure(0, false, false);
        ASSERT_TRUE(pollForImages(1));
        const auto image = delegate.named(IMAGE)[0].image;
        ASSERT_TRUE(image) << c.extension;
        EXPECT_EQ(image->rawImageFileType(), c.extension);
        EXPECT_EQ(image->rawImage().isEmpty(), !c.keep);
        // Timed frames carry the camera's shutter text, its name and the pixel size of type 48,
        // but no EXPTIME.
        EXPECT_EQ(card(*image, "SHUTTER"), "SHUTTER = '1/250' / DSLR Shutter");
        EXPECT_EQ(card(*image, "INSTRUME"), "INSTRUME= 'Nikon D810'   / instrument name");
        EXPECT_TRUE(card(*image, "EXPTIME").isEmpty());
        EXPECT_EQ(card(*image, "XPIXSZ"), "XPIXSZ  =                 4.880 / X pixel size microns");
        EXPECT_TRUE(delegate.named(MESSAGE).empty());
    }
}

TEST_F(NikonCameraTest, ABulbLastsExactlyItsDurationFromTheShuttersOpening)
{
    useClock();
    camera->setShutter("Bulb");
    connect();
    struct Case {
        double duration;
        std::vector<std::chrono::milliseconds> steps;
        QVariantList remaining;
    };
    // The countdown is the duration minus the elapsed time after each step: 2.5 s stepped by 1, 1
    // and 0.5 reports 1.5, 0.5 and 0.0. The shutter stays open exactly 2.5 s, which bulbLength
    // gives in microseconds as 2500000.
    const std::vector<Case> cases{{2.5, {1000ms, 1000ms, 500ms}, {1.5, 0.5, 0.0}},
                                  {3.0, {1000ms, 1000ms, 1000ms}, {2.0, 1.0, 0.0}}};
    for (const Case &c : cases) {
        delegate.clear();
        openBulb(c.duration);
        for (const auto step : c.steps)
            ASSERT_TRUE(clock->step(step));
        EXPECT_EQ(delegate.values(REMAINING), c.remaining);
        EXPECT_EQ(bulbLength(), int64_t(c.duration * 1e6));
        // Bulb mode is switched back off once the bulb ends.
        EXPECT_EQ(standIn.value(1, kNkMAIDCapability_BulbMode), "0");

        ASSERT_TRUE(pollForImages(1));
        const auto image = delegate.named(IMAGE)[0].image;
        ASSERT_TRUE(image);
        EXPECT_EQ(card(*image, "EXPTIME"), QString::asprintf("EXPTIME =           %10.3f / Exposure time [s]", c.duration));
        // A bulb frame shows "Bulb" as its shutter and its exact duration as EXPTIME with three
        // decimals.
        EXPECT_EQ(card(*image, "SHUTTER"), "SHUTTER = 'Bulb' / DSLR Shutter");
        // The shutter opened when the clock stood where the exposure started.
        EXPECT_EQ(card(*image, "DATE-OBS").mid(11, 19),
                  clock->now().addMSecs(-qint64(c.duration * 1000)).toString("yyyy-MM-ddTHH:mm:ss"));
    }

    // A timed frame after the bulbs is a frame of duration 0 again.
    delegate.clear();
    // Leaving Bulb and using a zero time factor makes the next start a timed frame again, and that
    // frame has no EXPTIME card.
    camera->setShutter("1/60");
    standIn.setTimeFactor(0.0);
    camera->startExposure(0, false, false);
    ASSERT_TRUE(pollForImages(1));
    ASSERT_TRUE(delegate.named(IMAGE)[0].image);
    EXPECT_TRUE(card(*delegate.named(IMAGE)[0].image, "EXPTIME").isEmpty());
    EXPECT_EQ(card(*delegate.named(IMAGE)[0].image, "SHUTTER"), "SHUTTER = '1/60' / DSLR Shutter");
}

TEST_F(NikonCameraTest, ABulbIsCountedOnSteadyTimeFromTheReturnOfItsOpen)
{
    useClock();
    camera->setShutter("Bulb");
    connect();
    struct Case {
        std::chrono::milliseconds opening; // how long the camera takes to open the shutter
        std::chrono::hours wallStep;       // the wall clock's step one second into the bulb
    };
    // In the rows, the wall clock jumps an hour forward or back a second into the bulb, or the
    // camera takes a full second to open. Each row still expects the full 3 s countdown and
    // shutter time, since counting uses steady time from when the open returned.
    for (const Case &c : std::vector<Case>{{0ms, 1h}, {0ms, -1h}, {1000ms, 0h}}) {
        SCOPED_TRACE(testing::Message() << "opening " << c.opening.count() << " ms, wall step " << c.wallStep.count() << " h");
        delegate.clear();
        ASSERT_NO_FATAL_FAILURE(openBulb(3.0, c.opening));
        // No remaining time is reported before the clock first steps, even after a slow open let a
        // second pass.
        EXPECT_TRUE(delegate.named(REMAINING).empty());
        ASSERT_TRUE(clock->step(1s));
        clock->stepWallClock(c.wallStep);
        ASSERT_TRUE(clock->step(1s));
        ASSERT_TRUE(clock->step(1s));
        ASSERT_NO_FATAL_FAILURE(expectFullThreeSecondBulb());
    }
}

TEST_F(NikonCameraTest, AnAbortOrADisconnectWhileTheShutterOpensClosesItOnceOpen)
{
    useClock();
    camera->setShutter("Bulb");
    struct Case {
        bool disconnect; // otherwise an abort
        bool opens;      // the open request succeeds
    };
    for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string(c.disconnect ? "disconnect" : "abort") + (c.opens ? ", the shutter opens" : ", the open fails"));
        delegate.clear();
        ASSERT_NO_FATAL_FAILURE(startBulbHeldAtItsOpen(3.0));
        if (c.disconnect) {
            // Beside the test: a disconnect that waited for the held open would stop it here.
            beside.emplace_back([&] { camera->disconnect(); });
            // Three connected reports are the true from connecting and the two false from one
            // disconnect, so the disconnect has finished while the open is still held.
            EXPECT_TRUE(waitWithoutPolling([&] { return delegate.count("cameraNotificationConnected") == 3; }));
        } else {
            // An abort reports a frame without image at once, without waiting for the held open.
            camera->abortExposure();
            EXPECT_TRUE(waitWithoutPolling([&] { return delegate.count(IMAGE) == 1; }));
            EXPECT_TRUE(clock->waitForSleepers(1)); // the worker is done with the abort
        }
        // A failure queued before the release becomes the held request's answer.
        if (!c.opens)
            standIn.failNext(kNkMAIDCommand_CapStart, kNkMAIDCapability_BulbStart, kNkMAIDResult_DeviceBusy);
        standIn.release();
        // The disconnect thread is joined here rather than at tear-down, so the next row starts
        // with no thread pending.
        for (std::thread &thread : beside)
            thread.join();
        beside.clear();
        // An open that succeeded is closed by its opener, which gives a bulb length; a failed one
        // leaves only the busy answer to wait for.
        if (c.opens)
            EXPECT_TRUE(testkit::runUntil([&] { return bulbLength() >= 0; })); // opened, then closed
        else
            EXPECT_TRUE(testkit::runUntil(
                [&] { return answered(standIn, kNkMAIDCommand_CapStart, kNkMAIDCapability_BulbStart, kNkMAIDResult_DeviceBusy); }));
        testkit::runFor(50ms);
        // After a short settle, exactly one bulb end has been sent if the shutter opened and none
        // otherwise.
        EXPECT_EQ(countSent(standIn, kNkMAIDCommand_CapStart, kNkMAIDCapability_BulbEnd), c.opens ? 1u : 0u);
        if (c.disconnect) {
            // The frame of a closed shutter finds no one to tell.
            poll();
            EXPECT_EQ(delegate.count(IMAGE), 0u);
            continue;
        }
        // Later ticks add nothing to the one report of the abort; the frame of a closed shutter follows.
        EXPECT_TRUE(clock->step(1s));
        // Only an opened shutter produces a camera frame after the step. In both cases exactly one
        // image-less report exists and no countdown was sent.
        if (c.opens)
            EXPECT_TRUE(pollForImages(2));
        EXPECT_EQ(imagesWithout(delegate), 1u);
        EXPECT_TRUE(delegate.named(REMAINING).empty());
        camera->disconnect();
    }
    // The shutter is free for the next bulb.
    delegate.clear();
    // Connecting again must allow a fresh bulb that runs its full second.
    connect();
    openBulb(1.0);
    ASSERT_TRUE(clock->step(1s));
    EXPECT_EQ(bulbLength(), 1000000);
}

// Quitting disconnects the camera and ends the process: a shutter still opening is closed by its opener,
// which the program waits for before it ends.
TEST_F(NikonCameraTest, QuittingWhileTheShutterOpensWaitsUntilTheOpenerHasClosedIt)
{
    useClock();
    camera->setShutter("Bulb");
    ASSERT_NO_FATAL_FAILURE(startBulbHeldAtItsOpen(3.0));
    // Disconnect returns while the open is still held, leaving the opener to close the shutter
    // once its open returns.
    camera->disconnect();
    // The camera answers once the program is already waiting.
    beside.emplace_back([&] {
        std::this_thread::sleep_for(100ms);
        standIn.release();
    });
    // waitForAll blocks until the outstanding shutter work finishes, here after the release 100 ms
    // later, and reports success within the 10 s limit.
    EXPECT_TRUE(ShutterWork::waitForAll(10s));
    EXPECT_EQ(countSent(standIn, kNkMAIDCommand_CapStart, kNkMAIDCapability_BulbEnd), 1u);
    EXPECT_GE(bulbLength(), 0) << "opened, then closed";
}

TEST_F(NikonCameraTest, AnAbortOrADisconnectBeforeTheBulbStartRunsOpensNothing)
{
    useClock();
    camera->setShutter("Bulb");
    std::vector<std::function<void()>> held; // starts the background queue has not run yet
    // The camera hands each bulb start to this queue instead of running it, so the test decides
    // when, and on which thread, the start runs.
    camera->setBackgroundQueue([&](std::function<void()> start) { held.push_back(std::move(start)); });
    for (const bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "disconnect" : "abort");
        delegate.clear();
        connect();
        ASSERT_TRUE(clock->waitForSleepers(1));
        standIn.clearCalls();
        camera->startExposure(3.0, false, false);
        // A 3 s bulb queues exactly one start.
        ASSERT_EQ(held.size(), 1u);
        if (disconnect) {
            camera->disconnect();
        } else {
            camera->abortExposure();
            ASSERT_TRUE(delegate.waitFor(IMAGE));
            ASSERT_TRUE(clock->waitForSleepers(1)); // the worker is done with the abort
        }
        // The held start runs on its own thread only after the abort or disconnect, and it must
        // open nothing: neither bulb start nor bulb end is sent.
        beside.emplace_back(std::move(held.front()));
        held.clear();
        beside.back().join();
        beside.clear();
        EXPECT_EQ(countSent(standIn, kNkMAIDCommand_CapStart, kNkMAIDCapability_BulbStart), 0u);
        EXPECT_EQ(countSent(standIn, kNkMAIDCommand_CapStart, kNkMAIDCapability_BulbEnd), 0u);
        // After the abort, a clock step and a poll add no frame and no countdown, and the single
        // report has no image.
        if (!disconnect) {
            EXPECT_TRUE(clock->step(1s));
            testkit::runFor(50ms);
            poll();
            EXPECT_EQ(delegate.count(IMAGE), 1u);
            EXPECT_EQ(imagesWithout(delegate), 1u);
            EXPECT_TRUE(delegate.named(REMAINING).empty());
            camera->disconnect();
        }
    }

    // A later bulb runs its full length, and a start while it runs is refused without touching it.
    camera->setBackgroundQueue({});
    delegate.clear();
    connect();
    openBulb(3.0);
    // A second start while the bulb is open is refused with an error message and leaves the
    // running bulb to complete all three seconds.
    camera->startExposure(5.0, false, false);
    ASSERT_TRUE(delegate.waitFor(MESSAGE));
    EXPECT_EQ(delegate.named(MESSAGE)[0].arguments, (QVariantList{true, "Failed to start exposure"}));
    for (int second = 0; second < 3; ++second)
        ASSERT_TRUE(clock->step(1s));
    expectFullThreeSecondBulb();
}

TEST_F(NikonCameraTest, StartsThatFailReportWhy)
{
    connect();
    struct Case {
        std::function<void()> prepare;
        double duration;
        const char *message;
    };
    // Three causes are tried: a bulb duration with a timed shutter, a busy answer to the release
    // or to setting the release mode, and a zero duration with the Bulb shutter. Each one is
    // reported as an error message with the same text.
    const std::vector<Case> cases{
        {[] {}, 3.0, "Failed to start exposure"}, // the shutter speed is not "Bulb"
        {[&] { standIn.failNext(kNkMAIDCommand_CapStart, kNkMAIDCapability_Release, kNkMAIDResult_DeviceBusy); }, 0.0,
         "Failed to start exposure"},
        {[&] { standIn.failNext(kNkMAIDCommand_CapSet, kNkMAIDCapability_ReleaseMode, kNkMAIDResult_DeviceBusy); }, 0.0,
         "Failed to start exposure"},
        {[&] { camera->setShutter("Bulb"); }, 0.0, "Failed to start exposure"}, // no shutter time to release with
    };
    for (const Case &c : cases) {
        delegate.clear();
        c.prepare();
        camera->startExposure(c.duration, false, false);
        ASSERT_TRUE(delegate.waitFor(MESSAGE)) << c.message;
        EXPECT_EQ(delegate.named(MESSAGE)[0].arguments, (QVariantList{true, c.message}));
    }
    // None of the failed starts opened a bulb.
    int64_t opened = -1;
    standIn.bulbTimes(1, &opened, nullptr);
    EXPECT_EQ(opened, -1);

    // Camera 2's bulb-end capability is changed before it is read. A 5 s start on it is refused
    // with its own message, and no worker thread starts for it.
    const auto noBulb = attachCamera(2, 48, "D3", [&] { standIn.setCapability(2, kNkMAIDCapability_BulbEnd, 0xFFFFFFFF, 0); });
    testkit::LogRecorder log;
    testkit::RecordingDelegate other;
    noBulb->connectWithDelegate(other);
    noBulb->startExposure(5.0, false, false);
    // The message is present right after startExposure returns, so it is sent before that call
    // ends.
    EXPECT_EQ(other.named(MESSAGE).at(0).arguments, (QVariantList{true, "BULB exposure is not supported"}));
    testkit::runFor(20ms);
    EXPECT_FALSE(log.contains("Thread for Nikon D3"));
    noBulb->disconnect();
}

TEST_F(NikonCameraTest, LiveViewStepsThroughTheZoomAndDeliversFramesWithoutCards)
{
    connect();
    // Each zoomPreview moves to the next zoom step, wrapping from 3 back to 0. Each preview leaves
    // live view on and delivers a 160-pixel-wide frame with an empty header.
    for (const char *zoom : {"1", "2", "3", "0"}) {
        delegate.clear();
        camera->zoomPreview();
        camera->startExposure(0, false, true);
        ASSERT_TRUE(delegate.waitFor(IMAGE));
        const auto image = delegate.named(IMAGE)[0].image;
        ASSERT_TRUE(image) << zoom;
        EXPECT_EQ(image->width(), 160.0);
        EXPECT_TRUE(image->header().isEmpty());
        EXPECT_EQ(standIn.value(1, kNkMAIDCapability_LiveViewZoom), zoom);
        EXPECT_EQ(standIn.value(1, kNkMAIDCapability_LiveViewStatus), "1");
    }

    // Prohibited live view gives frames without image.
    delegate.clear();
    // While live view is prohibited, a preview still answers with an image notification, but
    // without an image, and logs the value it read.
    standIn.setValue(1, kNkMAIDCapability_LiveViewProhibit, "1");
    testkit::LogRecorder log;
    camera->startExposure(0, false, true);
    ASSERT_TRUE(delegate.waitFor(IMAGE));
    EXPECT_FALSE(delegate.named(IMAGE)[0].image);
    EXPECT_TRUE(log.contains("NikonHelper.getLiveViewImageFromCamera kNkMAIDCapability_LiveViewProhibit -> 00000001"));

    // A camera with a single zoom step stays at it.
    const auto fixed = attachCamera(2, 48, "D3", [&] {
        // With only step 0 offered, zoomPreview stays at 0.
        const uint32_t steps[] = {0};
        standIn.setEnum(2, kNkMAIDCapability_LiveViewZoom, kNkMAIDArrayType_Unsigned, steps, 1, 0);
    });
    testkit::RecordingDelegate other;
    fixed->connectWithDelegate(other);
    fixed->zoomPreview();
    fixed->startExposure(0, false, true);
    ASSERT_TRUE(other.waitFor(IMAGE));
    EXPECT_TRUE(other.named(IMAGE)[0].image);
    EXPECT_EQ(standIn.value(2, kNkMAIDCapability_LiveViewZoom), "0");
    fixed->disconnect();
}

TEST_F(NikonCameraTest, LiveViewThatDoesNotSwitchOnSaysSo)
{
    connect();
    // A refused switch-on reports an error, and no frame follows within the next 50 ms.
    standIn.failNext(kNkMAIDCommand_CapSet, kNkMAIDCapability_LiveViewStatus, kNkMAIDResult_NotSupported);
    camera->startExposure(0, false, true);
    ASSERT_TRUE(delegate.waitFor(MESSAGE));
    EXPECT_EQ(delegate.named(MESSAGE)[0].arguments, (QVariantList{true, "Can't start LiveView in this mode"}));
    testkit::runFor(50ms);
    EXPECT_EQ(delegate.count(IMAGE), 0u);
}

TEST_F(NikonCameraTest, AbortingLiveViewReportsOnceAndSilencesTheFrameInFlight)
{
    useClock();
    connect();
    ASSERT_TRUE(clock->waitForSleepers(1));
    camera->startExposure(0, false, true);
    ASSERT_TRUE(clock->waitForSleepers(2)); // the frame waits for live view to come up
    // Aborting before live view is up reports one image-less frame at once. Advancing past the
    // wait then delivers nothing more, live view is off, and no message is sent.
    camera->abortExposure();
    EXPECT_EQ(delegate.count(IMAGE), 1u);
    EXPECT_FALSE(delegate.named(IMAGE)[0].image);
    clock->advance(100ms);
    testkit::runFor(100ms);
    EXPECT_EQ(delegate.count(IMAGE), 1u);
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_LiveViewStatus), "0");
    EXPECT_TRUE(delegate.named(MESSAGE).empty());

    // Live view that is on is switched off by the abort; the next preview switches it on again. A worker
    // tick while the camera switches it off adds no report and ends no bulb.
    camera->startExposure(0, false, true);
    ASSERT_TRUE(clock->waitForSleepers(2));
    // This time the clock lets live view come up, so the second frame carries an image.
    clock->advance(100ms);
    ASSERT_TRUE(delegate.waitFor(IMAGE, 2));
    EXPECT_TRUE(delegate.named(IMAGE)[1].image);
    standIn.clearCalls();
    // The abort's switch-off is held and run on a beside thread so that a worker tick can happen
    // meanwhile; that tick must add no report and send no bulb end.
    standIn.holdNext(kNkMAIDCommand_CapSet, kNkMAIDCapability_LiveViewStatus);
    beside.emplace_back([&] { camera->abortExposure(); });
    ASSERT_TRUE(waitWithoutPolling([&] { return standIn.held() == 1; }));
    EXPECT_TRUE(clock->step(1s));
    standIn.release();
    ASSERT_TRUE(delegate.waitFor(IMAGE, 3));
    testkit::runFor(50ms);
    EXPECT_EQ(delegate.count(IMAGE), 3u);
    EXPECT_FALSE(delegate.named(IMAGE)[2].image);
    EXPECT_EQ(countSent(standIn, kNkMAIDCommand_CapStart, kNkMAIDCapability_BulbEnd), 0u);
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_LiveViewStatus), "0");

    // The abort is not left behind for the next timed frame.
    standIn.setTimeFactor(0.0);
    // A timed frame after the abort delivers its image, and a further tick adds no late abort
    // report.
    camera->startExposure(0, false, false);
    ASSERT_TRUE(pollForImages(4));
    ASSERT_TRUE(clock->step(1s));
    testkit::runFor(20ms);
    EXPECT_EQ(delegate.count(IMAGE), 4u);
    EXPECT_TRUE(delegate.named(IMAGE)[3].image);
}

TEST_F(NikonCameraTest, AbortingABulbClosesTheShutterAtOnce)
{
    useClock();
    camera->setShutter("Bulb");
    connect();
    openBulb(10.0);
    ASSERT_TRUE(clock->step(1s));
    // After one second of a 10 s bulb, the countdown reads 9.
    EXPECT_EQ(delegate.values(REMAINING), QVariantList{9.0});
    camera->abortExposure();
    // The abort's message is present as soon as abortExposure returns, and it is flagged false,
    // unlike the error messages.
    EXPECT_EQ(delegate.named(MESSAGE).at(0).arguments, (QVariantList{false, " Aborting..."}));
    ASSERT_TRUE(delegate.waitFor(IMAGE));
    EXPECT_FALSE(delegate.named(IMAGE)[0].image);
    // The shutter closes at the moment of the abort, giving exactly one second.
    EXPECT_TRUE(testkit::runUntil([&] { return bulbLength() == 1000000; }));
    // The frame the camera then delivers is passed on.
    ASSERT_TRUE(pollForImages(2));
    EXPECT_TRUE(delegate.named(IMAGE)[1].image);
}

TEST_F(NikonCameraTest, DisconnectingDuringABulbClosesTheShutter)
{
    useClock();
    camera->setShutter("Bulb");
    connect();
    openBulb(30.0);
    ASSERT_TRUE(clock->step(2s));
    camera->disconnect();
    // The shutter has closed by the time disconnect returns, after exactly the two seconds
    // stepped.
    EXPECT_EQ(bulbLength(), 2000000);
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_BulbMode), "0");
}

TEST_F(NikonCameraTest, AnAbortedTimedFrameIsReportedBesideTheFrame)
{
    // With a worker, the next tick reports the abort and the frame follows as usual.
    useClock();
    standIn.setTimeFactor(1000.0); // 1/250 s takes 4 s
    connect();
    ASSERT_TRUE(clock->waitForSleepers(1));
    camera->startExposure(0, false, false);
    ASSERT_TRUE(testkit::runUntil([&] { return countSent(standIn, kNkMAIDCommand_CapStart, kNkMAIDCapability_Release) == 1; }));
    camera->abortExposure();
    ASSERT_TRUE(delegate.waitFor(IMAGE));
    EXPECT_FALSE(delegate.named(IMAGE)[0].image);
    ASSERT_TRUE(clock->waitForSleepers(1));
    // Advancing past the 4 s lets the release finish, and its frame follows the abort report.
    clock->advance(4s);
    ASSERT_TRUE(pollForImages(2));
    EXPECT_TRUE(delegate.named(IMAGE)[1].image);

    // Without a worker, the frame comes first, then the report of the abort.
    const auto noBulb = attachCamera(2, 48, "D3", [&] { standIn.setCapability(2, kNkMAIDCapability_BulbEnd, 0xFFFFFFFF, 0); });
    testkit::RecordingDelegate other;
    noBulb->connectWithDelegate(other);
    standIn.setTimeFactor(0.0);
    noBulb->startExposure(0, false, false);
    // Release calls accumulate across cameras, so the second one belongs to this camera.
    ASSERT_TRUE(testkit::runUntil([&] { return countSent(standIn, kNkMAIDCommand_CapStart, kNkMAIDCapability_Release) == 2; }));
    noBulb->abortExposure();
    // Without a worker, the frame is delivered first and the abort is reported after it.
    ASSERT_TRUE(testkit::runUntil([&] {
        poll();
        return other.count(IMAGE) >= 2;
    }));
    EXPECT_TRUE(other.named(IMAGE)[0].image);
    EXPECT_FALSE(other.named(IMAGE)[1].image);
    noBulb->disconnect();
}

TEST(NikonCameraDriverTest, TheModuleTypeSettingChoosesTheModules)
{
    StandIn standIn{NikonHelper::resourceFolder() + QStringLiteral("/Type0018 Module.bundle")};
    standIn.attach(1, 48, "D810");
    struct Case {
        const char *moduleType; // nullptr: unset
        size_t modules;
        const char *line;
    };
    // Unset means module type 0. Types 0 and 18 load the one module, while 3 loads none and adds
    // no camera. A value the driver rejects is logged, and every module is loaded.
    const std::vector<Case> cases{
        {nullptr, 1, "NikonHelper.initialize 0"},
        {"18", 1, "NikonHelper.initialize 18"},
        {"3", 0, "NikonHelper.initialize 3"},
        {"8589934592", 1, "NikonCameraDriver: nikonModuleType 8589934592 is no module type; every module is loaded"}};
    for (const Case &c : cases) {
        // Fresh settings for each row, so one row's module type does not leak into the next.
        testkit::ScopedSettings settings;
        if (c.moduleType)
            defaults().setObject(c.moduleType, "nikonModuleType");
        testkit::RecordingDelegate window;
        testkit::LogRecorder log;
        const auto driver = NikonCameraDriver::create(window);
        EXPECT_TRUE(log.contains(c.line)) << qPrintable(log.lines().join('\n'));
        EXPECT_EQ(NikonHelper::modules().size(), c.modules) << c.line;
        EXPECT_EQ(window.count(ADDED), c.modules) << c.line;
        // Modules are unloaded before the next row creates its driver, so each count starts from
        // zero.
        nikontest::unloadModules();
    }
    standIn.reset();
}
