// A failure at each SDK step: the log names the step with the failing code, and the window learns
// that no image will come.
#include "CanonFixture.h"

#include "image/FITSImage.h"
#include "support/Defaults.h"

namespace {

// Every failure in this file is injected with this one code, so each expected failure line ends in
// the same text and a line from another error would not match.
constexpr EdsError CODE = EDS_ERR_DEVICE_BUSY; // shows as 0x00000081

// Keeps only log lines carrying "-> 0x", the form every expected SDK failure line takes here, so
// other log output cannot disturb the list comparisons.
QStringList failureLines(const testkit::LogRecorder &log)
{
    return log.linesContaining("-> 0x");
}

} // namespace

using CanonHelperTest = CanonFixture;

TEST_F(CanonHelperTest, TransferFailingAtEachStepLogsTheSkippedStepsAndReportsIt)
{
    struct Case {
        const char *function;
        QStringList lines;
    };
    // Each row fails one transfer step once. The failing call adds no such line itself, but each
    // step after it appears with the carried code: failing the first step leaves three lines, and
    // failing the last leaves none.
    const std::vector<Case> cases{
        {"EdsGetDirectoryItemInfo",
         {"EdsCreateMemoryStream() -> 0x00000081", "EdsDownload() -> 0x00000081", "EdsDownloadComplete() -> 0x00000081"}},
        {"EdsCreateMemoryStream", {"EdsDownload() -> 0x00000081", "EdsDownloadComplete() -> 0x00000081"}},
        {"EdsDownload", {"EdsDownloadComplete() -> 0x00000081"}},
        {"EdsDownloadComplete", {}},
    };
    // One connection serves all rows; the delegate and the log are fresh for each row, so counts
    // start from zero.
    connectBody();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        delegate.clear();
        testkit::LogRecorder log;
        // Only the next call of the named function fails, so the next row's exposure runs against
        // a working SDK until its own injection.
        VirtualEdsdk::failNext(c.function, 1, CODE);
        camera->startExposure(0, false, false);
        // The transfer runs off the test's thread, so the notification is awaited and the SDK
        // queue drained before the log is read.
        ASSERT_TRUE(delegate.waitFor("deviceNotification"));
        ASSERT_TRUE(VirtualEdsdk::drain());
        EXPECT_EQ(failureLines(log), c.lines);
        EXPECT_EQ(delegate.named("deviceNotification")[0].arguments, QVariantList({true, "Failed to download image"}));
        EXPECT_EQ(delegate.count("cameraNotificationImage"), 0u);
        // A "name = " line appears only once the item's information was read, so the row that
        // fails that read expects none.
        EXPECT_EQ(log.count("name = "), QString(c.function) == "EdsGetDirectoryItemInfo" ? 0 : 1);
        // Each row expects exactly one handled object event with this code, so the failed transfer
        // is neither repeated nor started twice.
        EXPECT_EQ(log.count("handleObjectEvent(0x00000208)"), 1);
    }
}

TEST_F(CanonHelperTest, BytesThatDoNotDecodeAreReported)
{
    const auto body = connectBody();
    // Bytes that no decoder accepts arrive under a raw file's name; the report is the same one an
    // SDK failure gives.
    body->queueFile("not a picture", "IMG_0001.CR2");
    camera->startExposure(0, false, false);
    ASSERT_TRUE(delegate.waitFor("deviceNotification"));
    EXPECT_EQ(delegate.named("deviceNotification")[0].arguments, QVariantList({true, "Failed to download image"}));
    EXPECT_EQ(delegate.count("cameraNotificationImage"), 0u);
}

TEST_F(CanonHelperTest, OriginalTypeIsTheNameFromItsLastDot)
{
    const auto body = connectBody();
    // Both the driver's flag and the saved default are switched on before the two exposures.
    canonSaveOriginal.store(true);
    defaults().setBool(true, "saveOriginalFormat");
    const QByteArray jpeg = edsdk::cameraJpeg(40, 30, "Canon EOS 60D", 140);
    body->queueFile(jpeg, "IMG.0001.Jpeg");
    body->queueFile(jpeg, "NONAME");
    camera->startExposure(0, false, false);
    camera->startExposure(0, false, false);
    ASSERT_TRUE(delegate.waitFor("cameraNotificationImage", 2));
    const auto images = delegate.named("cameraNotificationImage");
    // The type is taken from the last dot: "IMG.0001.Jpeg" gives ".Jpeg", and "NONAME", with no
    // dot, gives an empty type.
    EXPECT_EQ(images[0].image->rawImageFileType(), ".Jpeg");
    EXPECT_EQ(images[0].image->rawImage(), jpeg);
    EXPECT_EQ(images[1].image->rawImageFileType(), "");
    // The maker-note code 140 in the JPEG gives 140 − 128 = 12 degrees, one reading per frame.
    EXPECT_EQ(delegate.values("cameraNotificationTemperature"), QVariantList({12.0, 12.0}));
}

TEST_F(CanonHelperTest, RefusedCaptureStartsAreReported)
{
    struct Case {
        const char *name;
        bool legacy;
        double duration;
        const char *function;
        QStringList lines;
        bool locked; // the camera's controls after the failure
    };
    // Every row ends with the body unlocked and the shutter closed; the bulb row with a failing
    // capacity call expects no failure line, yet the start is still reported as refused.
    const std::vector<Case> cases{
        {"timed, host saving", false, 0, "EdsSetPropertyData", {"EdsSetPropertyData(0x0000000b, 2) -> 0x00000081"}, false},
        {"timed, capacity", false, 0, "EdsSetCapacity", {"EdsSetCapacity() -> 0x00000081"}, false},
        {"timed, shutter button", false, 0, "EdsSendCommand", {"EdsSendCommand(0x00000004, 3) -> 0x00000081"}, false},
        {"timed, legacy", true, 0, "EdsSendCommand", {"EdsSendCommand(0x00000000, 0) -> 0x00000081"}, false},
        {"bulb, host saving", false, 2, "EdsSetPropertyData", {"EdsSetPropertyData(0x0000000b, 2) -> 0x00000081"}, false},
        {"bulb, capacity", false, 2, "EdsSetCapacity", {}, false},
        {"bulb, shutter button", false, 2, "EdsSendCommand", {"EdsSendCommand(0x00000004, 3) -> 0x00000081"}, false},
        {"bulb, legacy", true, 2, "EdsSendCommand", {"EdsSendCommand(0x00000002, 0) -> 0x00000081"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The legacy flag selects a 450D body, otherwise a 60D.
        const auto body = connectBody(c.legacy ? "Canon EOS 450D" : "Canon EOS 60D", c.legacy);
        if (c.duration > 0)
            camera->setShutter("Bulb");
        testkit::LogRecorder log;
        // Calls are cleared so the shutter-button check below sees only this exposure's commands.
        VirtualEdsdk::clearCalls();
        VirtualEdsdk::failNext(c.function, 1, CODE);
        camera->startExposure(c.duration, false, false);
        ASSERT_TRUE(VirtualEdsdk::drain());
        EXPECT_EQ(failureLines(log), c.lines);
        EXPECT_EQ(delegate.named("deviceNotification").size(), 1u);
        EXPECT_EQ(delegate.values("deviceNotification"), QVariantList({true}));
        EXPECT_EQ(delegate.named("deviceNotification")[0].arguments[1], "Failed to start exposure");
        EXPECT_EQ(body->isUILocked(), c.locked);
        EXPECT_FALSE(body->isShutterOpen());
        // The newer body's shutter button is released also when it was never pressed.
        if (!c.legacy && c.duration == 0 && QString(c.function) != "EdsSetCapacity") {
            // Recorded calls use the short hex form, unlike the padded form the log prints.
            EXPECT_EQ(VirtualEdsdk::calls("EdsSendCommand").last(), "EdsSendCommand(0x4, 0)");
        }
        // A further second on the test clock must bring neither a remaining-time report nor an
        // image, so nothing keeps running after the refusal.
        tick(1s);
        EXPECT_EQ(delegate.count("cameraNotificationRemainingTime"), 0u);
        EXPECT_EQ(delegate.count("cameraNotificationImage"), 0u);
        // Each row tears the SDK down and rebuilds it, so every body starts fresh and the
        // reference and handler checks run once per row.
        TearDown();
        SetUp();
    }
}

TEST_F(CanonHelperTest, RefusedLiveViewIsReported)
{
    connectBody();
    // The next two property writes fail, so both live-view settings named in the log are refused.
    VirtualEdsdk::failNext("EdsSetPropertyData", 2, CODE);
    testkit::LogRecorder log;
    camera->startExposure(0, false, true);
    // No wait is needed: the refusal is expected before startExposure returns.
    EXPECT_EQ(delegate.named("deviceNotification")[0].arguments, QVariantList({true, "Can't start LiveView in this mode"}));
    EXPECT_EQ(failureLines(log), QStringList({"EdsSetPropertyData(0x00000501, 1) -> 0x00000081",
                                              "EdsSetPropertyData(0x00000500, 2) -> 0x00000081"}));
}

TEST_F(CanonHelperTest, LiveViewWithoutAStreamIsReportedAtOnce)
{
    const auto body = connectBody();
    // Without an image reference the fetch gives up on its first try: the report comes and the
    // body never hands out a frame.
    VirtualEdsdk::failNext("EdsCreateEvfImageRef", 1, CODE);
    camera->startExposure(0, false, true);
    ASSERT_TRUE(delegate.waitFor("deviceNotification"));
    EXPECT_EQ(delegate.named("deviceNotification")[0].arguments, QVariantList({true, "Failed to get LiveView image"}));
    EXPECT_EQ(body->evfFrames(), 0);
}

TEST_F(CanonHelperTest, LiveViewOfACameraWithoutSessionGivesUpAtOnce)
{
    const auto body = connectBody();
    const EdsCameraRef ref = camera->cameraRef();
    ASSERT_TRUE(CanonHelper::setLiveView(true, ref));
    ASSERT_TRUE(VirtualEdsdk::drain());
    // The camera fetches a frame of its own for the report of live view on, off the SDK's thread.
    ASSERT_TRUE(delegate.waitFor("cameraNotificationImage"));
    // On the real clock a retry would wait 100 ms and then get the frame the body holds.
    const std::shared_ptr<DeviceClock> realClock = DeviceClock::system();
    for (const EdsError error : {EDS_ERR_SESSION_NOT_OPEN, EDS_ERR_DEVICE_NOT_FOUND, EDS_ERR_INVALID_HANDLE}) {
        SCOPED_TRACE(error);
        // Counting calls before and after shows that each of these three errors ends the fetch
        // after a single download attempt.
        const qsizetype before = VirtualEdsdk::calls("EdsDownloadEvfImage").size();
        VirtualEdsdk::failNext("EdsDownloadEvfImage", 1, error);
        EXPECT_FALSE(CanonHelper::getLiveViewImage(*camera, *realClock, ref));
        EXPECT_EQ(VirtualEdsdk::calls("EdsDownloadEvfImage").size(), before + 1);
    }
}

TEST_F(CanonHelperTest, PropertyValuesTravelAsFourUnsignedBytes)
{
    const auto body = connectBody();
    const EdsCameraRef ref = camera->cameraRef();
    body->setCameraProperty(kEdsPropID_BatteryLevel, 0xFFFFFFFF);
    // The 32-bit value comes back as 4294967295, not −1, so property data is read as unsigned.
    EXPECT_EQ(CanonHelper::getProperty(kEdsPropID_BatteryLevel, ref), 4294967295);
    testkit::LogRecorder log;
    // Writing −1 sends the bits 0xffffffff to the body while the log prints the signed value; the
    // body refuses this write.
    EXPECT_FALSE(CanonHelper::setProperty(kEdsPropID_Tv, -1, ref));
    EXPECT_EQ(VirtualEdsdk::calls("EdsSetPropertyData").last(), "EdsSetPropertyData(0x406, 0xffffffff)");
    EXPECT_TRUE(log.contains("EdsSetPropertyData(0x00000406, -1) -> 0x00000060"));
    EXPECT_TRUE(CanonHelper::sendStatusCommand(kEdsCameraStatusCommand_UILock, 0, ref));
    EXPECT_TRUE(body->isUILocked());
    // An unknown status command fails, and its code is logged in the same padded form.
    EXPECT_FALSE(CanonHelper::sendStatusCommand(7, 0, ref));
    EXPECT_TRUE(log.contains("EdsSendStatusCommand(0x00000007, 0) -> 0x00000007"));
    // An unreadable output device counts as none: live view on names only the computer.
    VirtualEdsdk::failNext("EdsGetPropertyData", 1, CODE);
    EXPECT_TRUE(CanonHelper::setLiveView(true, ref));
    EXPECT_EQ(body->cameraProperty(kEdsPropID_Evf_OutputDevice), kEdsEvfOutputDevice_PC);
}

TEST(CanonTemperature, MakerNoteCodeIsDegreesPlus128)
{
    // 150 − 128 = 22 and 120 − 128 = −8; a JPEG built with an empty model and code 0, and bytes
    // that are no JPEG, give no temperature.
    EXPECT_EQ(CanonHelper::temperatureOf(edsdk::cameraJpeg(32, 24, "Canon EOS 60D", 150)), 22.0);
    EXPECT_EQ(CanonHelper::temperatureOf(edsdk::cameraJpeg(32, 24, "Canon EOS 60D", 120)), -8.0);
    EXPECT_EQ(CanonHelper::temperatureOf(edsdk::cameraJpeg(32, 24, {}, 0)), std::nullopt);
    EXPECT_EQ(CanonHelper::temperatureOf("garbage"), std::nullopt);
}
