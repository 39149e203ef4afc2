// Outside programs judge the simulator's output: fitsverify a saved frame, astrometry.net's
// solve-field the sample sky.
#include "drivers/simulator/SICamera.h"

#include "DriverKit.h"
#include "SampleField.h"
#include "image/FITSImage.h"
#include "support/PrivateFolder.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using testkit::RecordingDelegate;
using simulatortest::angularDistance;
using simulatortest::chosenField;
using simulatortest::Field;

namespace {

// exitCode is -1 when the program did not start, did not finish in time or crashed. output holds
// stdout and stderr merged.
struct ProgramResult {
    int exitCode = -1;
    QString output;
};

ProgramResult runProgram(const QString &program, const QStringList &arguments, int timeoutSeconds)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Waiting for the finish only starts once the start succeeded; the timeout is in milliseconds.
    if (!process.waitForStarted() || !process.waitForFinished(timeoutSeconds * 1000)) {
        // Killed and waited for, so the QProcess is not destroyed while its program still runs.
        process.kill();
        process.waitForFinished();
        return {-1, program + " did not run: " + process.errorString()};
    }
    // A crash gives -1 rather than a meaningless exit code.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

TEST(SimulatorPeersTest, SavedFrameWithAllCardsPassesFitsverify)
{
    RecordingDelegate windowDelegate;
    const auto driver = SICameraDriver::create(windowDelegate);
    ASSERT_EQ(windowDelegate.count("driverNotificationDeviceAdded"), 1u);
    const auto camera = std::dynamic_pointer_cast<SICamera>(windowDelegate.named("driverNotificationDeviceAdded")[0].device);
    ASSERT_TRUE(camera);
    RecordingDelegate delegate;
    camera->connectWithDelegate(delegate);
    // A 400 x 300 subframe and a 0.2 s exposure, run on the camera's real clock.
    camera->setFrame({1000, 600, 400, 300});
    camera->startExposure(0.2, false, false);
    ASSERT_TRUE(delegate.waitFor("cameraNotificationImage"));
    camera->disconnect();
    const auto image = delegate.named("cameraNotificationImage")[0].image;
    ASSERT_TRUE(image);
    ASSERT_FALSE(image->header().filter("EXPOSURE").isEmpty());

    const std::optional<QString> saved = image->saveTo(privateFolder() + "/simulator-frame.fits", true);
    ASSERT_TRUE(saved);
    const ProgramResult verdict = runProgram("fitsverify", {*saved}, 60);
    EXPECT_EQ(verdict.exitCode, 0) << verdict.output.toStdString();
    // Exit code 0 alone is not enough; the report must also list no warnings and no errors.
    EXPECT_TRUE(verdict.output.contains("0 warning(s) and 0 error(s)")) << verdict.output.toStdString();

    // The camera's own cards reached the file.
    const auto reread = FITSImage::initWithPath(*saved);
    ASSERT_TRUE(reread);
    for (const char *keyword : {"PROGRAM = 'Queltpelm 1.0 (", "EXPOSURE=", "INSTRUME= 'CCD Simulator'", "DATE-OBS= '"})
        EXPECT_EQ(reread->header().filter(keyword).size(), 1) << keyword;
}

TEST(SimulatorPeersTest, SolveFieldFindsTheChosenCentreAndScaleInMono)
{
    const Field field = chosenField();
    // A scale of 0 means the star list could not be read.
    ASSERT_GT(field.scale, 0) << "no field in the star list";
    QTemporaryDir work(privateFolder() + "/solve-XXXXXX");
    ASSERT_TRUE(work.isValid());
    // The search is limited to 10% either side of the expected scale, and the run gets 120 CPU
    // seconds. The process timeout is 300 s.
    const ProgramResult result = runProgram(
        "solve-field",
        {"--no-plots", "--overwrite", "--dir", work.path(), "--cpulimit", "120", "--scale-units", "arcsecperpix",
         "--scale-low", QString::number(field.scale * 0.9), "--scale-high", QString::number(field.scale * 1.1),
         SICameraDriver::defaultSampleFolder() + "/Mono.fits"},
        300);
    ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();

    const auto centre = QRegularExpression(R"(Field center: \(RA,Dec\) = \(([-\d.]+), ([-\d.]+)\) deg)").match(result.output);
    const auto size = QRegularExpression(R"(Field size: ([\d.]+) x ([\d.]+) (degrees|arcminutes))").match(result.output);
    ASSERT_TRUE(centre.hasMatch() && size.hasMatch()) << result.output.toStdString();
    // The solved centre must lie within 0.01 degree of the chosen one.
    EXPECT_LT(angularDistance(centre.captured(1).toDouble(), centre.captured(2).toDouble(), field.ra, field.dec), 0.01);

    const auto sample = FITSImage::initWithPath(SICameraDriver::defaultSampleFolder() + "/Mono.fits");
    ASSERT_TRUE(sample);
    const double unit = size.captured(3) == "degrees" ? 3600.0 : 60.0;
    // Field width in arcseconds over the width in pixels: 50 arcminutes over 3000 pixels gives
    // 3000 / 3000 = 1 arcsecond per pixel.
    const double scale = size.captured(1).toDouble() * unit / sample->width();
    EXPECT_NEAR(scale, field.scale, field.scale * 0.01);
}

} // namespace
