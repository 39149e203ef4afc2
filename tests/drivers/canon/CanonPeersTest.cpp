// fitsverify judges the frames the Canon camera saves; a child process shows the SDK stand-in's switch.
#include "CanonFixture.h"

#include "ChildProcess.h"
#include "image/FITSImage.h"
#include "support/Defaults.h"

#include <QProcess>
#include <QTemporaryDir>

namespace {

// Runs fitsverify with output and errors merged and waits up to 60 s; if it cannot start or
// finish, the returned text says so, so the caller's check fails showing why.
QString fitsverify(const QString &path)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("fitsverify", {path});
    if (!process.waitForStarted() || !process.waitForFinished(60000))
        return "fitsverify did not run: " + process.errorString();
    return QString::fromLocal8Bit(process.readAll());
}

} // namespace

using CanonPeersTest = CanonFixture;

TEST_F(CanonPeersTest, SavedTimedAndBulbFramesPassFitsverify)
{
    const auto body = connectBody();
    defaults().setBool(true, "saveOriginalFormat");
    QTemporaryDir folder;
    // A timed frame comes first, then a two-second bulb in Raw quality.
    camera->startExposure(0, false, false);
    ASSERT_TRUE(delegate.waitFor("cameraNotificationImage"));
    camera->setQuality("Raw");
    camera->setShutter("Bulb");
    camera->startExposure(2, false, false);
    // The worker must be asleep on the test clock before the clock moves, or the ticks could pass
    // before the bulb starts.
    ASSERT_TRUE(clock->waitForSleepers(1));
    // Two one-second steps carry the clock through the 2 s bulb.
    tick(1s);
    tick(1s);
    ASSERT_TRUE(delegate.waitFor("cameraNotificationImage", 2));
    int index = 0;
    for (const auto &n : delegate.named("cameraNotificationImage")) {
        ASSERT_TRUE(n.image);
        const auto saved = n.image->saveTo(folder.filePath(QStringLiteral("canon_%1.fits").arg(++index)), false);
        ASSERT_TRUE(saved);
        const QString verdict = fitsverify(*saved);
        EXPECT_TRUE(verdict.contains("0 warning(s) and 0 error(s)")) << verdict.toStdString();
    }
    // With the saved default on, each frame's camera file is expected beside its FITS file under
    // the camera's own type.
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("canon_1.JPG")));
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("canon_2.DNG")));
    const auto reread = FITSImage::initWithPath(folder.filePath("canon_2.fits"));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->header().filter("EXPTIME =").size(), 1);
    EXPECT_EQ(reread->header().filter("INSTRUME= 'Canon EOS 60D'").size(), 1);
}

TEST(CanonSwitchTest, VirtualBackendOffersA60DOnlyWhenAsked)
{
    // In the child the test only lists the cameras the driver finds and prints them for the parent
    // to match.
    if (testkit::inChildProcess()) {
        RecordingDelegate window;
        const auto driver = CanonCameraDriver::create(window);
        QStringList names;
        for (const auto &n : window.named("driverNotificationDeviceAdded"))
            names << n.device->name();
        printf("cameras: [%s]\n", qPrintable(names.join(',')));
        return;
    }
    // The same test runs twice in a child process, with the backend variable set to "virtual" and
    // then empty; only the first run may offer the 60D.
    const auto on =
        testkit::runTestInChild("CanonSwitchTest.VirtualBackendOffersA60DOnlyWhenAsked", {{"QUELTVOR_EDSDK_BACKEND", "virtual"}});
    EXPECT_TRUE(on.output.contains("cameras: [Canon EOS 60D]")) << on.output.toStdString();
    const auto off =
        testkit::runTestInChild("CanonSwitchTest.VirtualBackendOffersA60DOnlyWhenAsked", {{"QUELTVOR_EDSDK_BACKEND", ""}});
    EXPECT_TRUE(off.output.contains("cameras: []")) << off.output.toStdString();
}
