// The camera window end to end with the camera simulator: fitsverify and astropy judge the saved
// frames, ffprobe the live-view movie.
#include "app/QVCameraController.h"
#include "drivers/simulator/SICamera.h"
#include "image/FITSImage.h"
#include "support/Defaults.h"

#include "../app/CameraWindowFixture.h"
#include "QtPrinters.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace camerawindow;
using namespace std::chrono_literals;
using testkit::runUntil;

namespace {

struct Outcome {
    int exitCode = -1;
    QString output;
};

// Merges error output into the output and waits up to two minutes. A timeout gives -1 with empty
// output, and an abnormal exit gives -1 with what was printed. The trimmed output lets exact
// comparisons ignore trailing newlines.
Outcome run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll()).trimmed()};
}

/// The simulator seen through another mode: it reports "Bulb", so the window times its exposures,
/// and every frame carries an original file, as a DSLR's would.
class BulbSimulator : public QKCamera, public QKCameraDelegate {
public:
    explicit BulbSimulator(std::shared_ptr<SICamera> inner) : inner_(std::move(inner)) {}

    QString name() const override { return QStringLiteral("Bulb Simulator"); }
    QKResolution resolution() const override { return inner_->resolution(); }
    QKPizelSize pixelSize() const override { return inner_->pixelSize(); }
    std::optional<double> temperature() const override { return inner_->temperature(); }
    // Stores the window as its own delegate first, then connects the inner simulator with itself
    // as delegate. Every simulator notification therefore passes through the overrides below
    // before it reaches the window.
    bool connectWithDelegate(QKCameraDelegate &delegate) override
    {
        QKCamera::connectWithDelegate(delegate);
        return inner_->connectWithDelegate(*this);
    }
    // Reverses the connection order: the inner camera is disconnected before the base part.
    void disconnect() override
    {
        inner_->disconnect();
        QKCamera::disconnect();
    }
    void startExposure(double duration, bool dark, bool preview) override { inner_->startExposure(duration, dark, preview); }
    void abortExposure() override { inner_->abortExposure(); }

    void deviceNotification(QKDevice *, bool error, const QString &message) override
    {
        // Each forwarded notification names this wrapper as sender, so the window never sees the
        // inner camera.
        if (QKCameraDelegate *d = delegate())
            d->deviceNotification(this, error, message);
    }
    // Guider, battery and ISO notifications are dropped and never reach the window.
    void guiderNotification(QKGuider *, bool) override {}
    void cameraNotificationConnected(QKCamera *, bool connected) override
    {
        // A disconnect notice from the inner camera is swallowed here; only a connect is passed
        // on.
        if (QKCameraDelegate *d = delegate(); d && connected)
            d->cameraNotificationConnected(this, true); // the end of the connection is ours to report
    }
    void cameraNotificationTemperature(QKCamera *, std::optional<double> temperature) override
    {
        if (QKCameraDelegate *d = delegate())
            d->cameraNotificationTemperature(this, temperature);
    }
    void cameraNotificationRemainingTime(QKCamera *, double remaining) override
    {
        if (QKCameraDelegate *d = delegate())
            d->cameraNotificationRemainingTime(this, remaining);
    }
    void cameraNotificationImage(QKCamera *, std::shared_ptr<FITSImage> image) override
    {
        // A null image, such as the one that ends an aborted frame, is passed on unchanged.
        if (image) {
            image->setRawImage(QByteArrayLiteral("original bytes of the camera"));
            image->setRawImageFileType(QStringLiteral(".CR2"));
        }
        if (QKCameraDelegate *d = delegate())
            d->cameraNotificationImage(this, std::move(image));
    }
    void cameraNotificationBatteryLevel(QKCamera *, int64_t) override {}
    void cameraNotificationIsoChanged(QKCamera *, bool, bool, bool, bool, bool, bool, bool, bool) override {}
    void cameraNotificationMode(QKCamera *, const QString &, bool tethering, bool preview, bool, bool, bool, bool, bool, bool,
                                bool, bool) override
    {
        // Replaces the mode name with "Bulb" and clears all eight flags after preview, keeping
        // only tethering and preview.
        if (QKCameraDelegate *d = delegate())
            d->cameraNotificationMode(this, QStringLiteral("Bulb"), tethering, preview, false, false, false, false, false, false,
                                      false, false);
    }

private:
    std::shared_ptr<SICamera> inner_;
};

/// The window with the simulator listed, saving into a folder of its own.
struct SimulatorWindow {
    // Order matters. The batch controller, wait clock and edition are set before initialize. The
    // simulator is then looked up among the listed devices and only afterwards gets the bench
    // clock.
    void setUp()
    {
        ASSERT_TRUE(folder.isValid());
        bench.window.setBatchController(&batchList);
        // The window's waits and the camera's worker run on clocks of their own.
        bench.window.setClock(waitClock);
        bench.window.setEdition(fakeVendorEdition(driver));
        bench.window.initialize();
        ASSERT_TRUE(waitForCameras(window(), 1)) << "simulator samples missing beside the test";
        // The first listed device is taken as the simulator; a failed cast leaves it null and the
        // next assertion stops the setup.
        simulator = std::dynamic_pointer_cast<SICamera>(window().devices().front());
        ASSERT_TRUE(simulator);
        simulator->setClock(bench.clock);
    }

    void tearDown()
    {
        // Shuts the window down, then gives it 20 ms through runFor before the members are
        // destroyed.
        window().shutdown();
        testkit::runFor(20ms);
    }

    QVCameraController &window() { return bench.window; }

    void connectSimulator() { ASSERT_TRUE(selectCamera(window(), 1)); }

    /// The bulb camera as a second entry, connected.
    void connectBulbCamera()
    {
        testkit::RecordingDelegate found;
        auto inner = SICameraDriver::create(found);
        // Exactly one device-added notification is expected, and the new camera is taken from it.
        ASSERT_EQ(found.count(QStringLiteral("driverNotificationDeviceAdded")), 1u);
        auto camera =
            std::dynamic_pointer_cast<SICamera>(found.named(QStringLiteral("driverNotificationDeviceAdded")).front().device);
        // The inner camera shares the bench clock that cameraSeconds steps, like the listed
        // simulator.
        camera->setClock(bench.clock);
        driver->add(std::make_shared<BulbSimulator>(camera));
        ASSERT_TRUE(waitForCameras(window(), 2));
        ASSERT_TRUE(selectCamera(window(), 2));
        // bulb() turning true shows that the rewritten mode notification reached the window.
        ASSERT_TRUE(runUntil([&] { return window().bulb() && window().temperature(); }));
        ASSERT_TRUE(bench.clock->waitForSleepers(1));
    }

    void startBatchInFolder(int count)
    {
        window().countCombo()->setEditText(QString::number(count));
        window().captureAction();
        bench.chooser->answer(folder.path());
    }

    /// Waits for the camera's worker to sleep again after each second it is given.
    void cameraSeconds(int seconds)
    {
        // For example, cameraSeconds(2) on a 2-second bulb exposure brings the camera to its
        // readout pause, as the reading-out case relies on.
        for (int i = 0; i < seconds; ++i)
            ASSERT_TRUE(bench.clock->step(1s, 1));
    }

    QStringList files(const QString &pattern = QStringLiteral("*")) const
    {
        // Sorted by name, so comparisons with fixed lists do not depend on the order of writing.
        return QDir(folder.path()).entryList({pattern}, QDir::Files, QDir::Name);
    }
    // Count batchFailed and batchDone entries in the bench log; in these tests an abort shows up
    // as one failed batch.
    qsizetype failed() const { return bench.log.callsOf(QStringLiteral("batchFailed")).size(); }
    qsizetype done() const { return bench.log.callsOf(QStringLiteral("batchDone")).size(); }

    QTemporaryDir folder;
    CameraWindowBench bench;
    SavingBatchList batchList;
    // A separate manual clock for the window's waits between frames, stepped apart from the
    // camera's bench clock.
    std::shared_ptr<testkit::ManualClock> waitClock = std::make_shared<testkit::ManualClock>();
    std::shared_ptr<FakeDriver> driver;
    std::shared_ptr<SICamera> simulator;
};

// The abort test also builds SimulatorWindow by hand for each case, which is why setUp and
// tearDown live outside the gtest fixture.
class CameraWindowPeers : public ::testing::Test, public SimulatorWindow {
protected:
    void SetUp() override { setUp(); }
    void TearDown() override { tearDown(); }
};

} // namespace

TEST_F(CameraWindowPeers, APreviewIsShownAndNotSaved)
{
    connectSimulator();
    window().timeLapseCombo()->setEditText(QStringLiteral("1")); // one frame per second of the wait
    window().previewAction();
    ASSERT_TRUE(runUntil([&] { return bench.imageWindow.viewed.size() == 1; }));
    EXPECT_EQ(bench.imageWindow.viewed.front()->width(), simulator->resolution().width);
    // The window is now inside its one-second wait; the abort falls in the first half, and the two
    // 500 ms moves finish the wait.
    ASSERT_TRUE(waitClock->waitForSleepers(1));
    window().abortAction();
    ASSERT_TRUE(waitClock->step(500ms, 1));
    waitClock->advance(500ms);
    ASSERT_TRUE(runUntil([&] { return window().remainingCount() == 0; }));
    cameraSeconds(1); // the camera answers the abort with a frame notification without image
    testkit::runFor(50ms);
    // The aborted preview counts as one failed batch, and it leaves no file and no saved name.
    EXPECT_EQ(failed(), 1);
    EXPECT_TRUE(files().isEmpty());
    EXPECT_TRUE(batchList.names.isEmpty());
}

TEST_F(CameraWindowPeers, ABatchOfTwoLandsAsNamedFitsFilesWithTheUserCards)
{
    // Each pair is stored under fitsHeaderN and fitsHeaderValueN with N from 1, so "gain" lands
    // under fitsHeader2 and "120" under fitsHeaderValue2.
    const std::vector<std::pair<const char *, const char *>> cards{
        {"OBJECT", "M 42"}, {"gain", "120"}, {"OBSERVER", "Ann's scope"}, {"COMMENT", "clouds later"}};
    for (size_t i = 0; i < cards.size(); ++i) {
        defaults().setObject(QString::fromLatin1(cards[i].first), QStringLiteral("fitsHeader%1").arg(i + 1));
        defaults().setObject(QString::fromLatin1(cards[i].second), QStringLiteral("fitsHeaderValue%1").arg(i + 1));
    }
    connectSimulator();
    startBatchInFolder(2);
    ASSERT_TRUE(runUntil([&] { return done() == 1; }, 5min)); // two frames made and saved
    // Numbering starts at 001 per batch; with duration 2 the bulb test gets IMG_2s instead of
    // IMG_0s.
    EXPECT_EQ(files(), (QStringList{QStringLiteral("IMG_0s_20C_001.fits"), QStringLiteral("IMG_0s_20C_002.fits")}));
    // One beep for the finished batch, not one per frame.
    EXPECT_EQ(bench.beeps, 1);
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(bench.imageWindow.viewed.size(), 2);
    for (const QString &name : files()) {
        const Outcome verdict = run(QStringLiteral("fitsverify"), {QStringLiteral("-q"), folder.filePath(name)});
        EXPECT_EQ(verdict.exitCode, 0) << qPrintable(verdict.output);
        EXPECT_TRUE(verdict.output.contains(QStringLiteral("verification OK"))) << qPrintable(verdict.output);
    }
    // astropy looks keys up case-insensitively, so the "gain" card is read as GAIN, and 120 prints
    // as a number. The OBSERVER value contains an apostrophe, so repr quotes it with double
    // quotes. Only the last COMMENT card is compared, stripped.
    const Outcome read = run(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import sys
from astropy.io import fits
h = fits.getheader(sys.argv[1])
print(repr(h['OBJECT']), repr(h['GAIN']), repr(h['OBSERVER']), repr(str(h['COMMENT'][-1]).strip()))
)"),
                                                                  folder.filePath(QStringLiteral("IMG_0s_20C_001.fits"))});
    ASSERT_EQ(read.exitCode, 0) << qPrintable(read.output);
    EXPECT_EQ(read.output, QStringLiteral("'M 42' 120 \"Ann's scope\" 'clouds later'"));
}

TEST_F(CameraWindowPeers, ABulbFrameIsTimedByTheWindowAndKeepsItsOriginal)
{
    connectBulbCamera();
    window().durationCombo()->setEditText(QStringLiteral("2"));
    startBatchInFolder(1);
    // This second and the one stepped next make up the 2-second bulb exposure, and the 100 ms step
    // then covers the readout.
    cameraSeconds(1);
    ASSERT_TRUE(bench.clock->step(1s, 1)); // the last second, then the readout pause
    ASSERT_TRUE(bench.clock->step(100ms, 1));
    ASSERT_TRUE(runUntil([&] { return done() == 1; }));
    // The raw file shares the FITS file's base name and takes the ".CR2" type BulbSimulator set.
    EXPECT_EQ(files(), (QStringList{QStringLiteral("IMG_2s_20C_001.CR2"), QStringLiteral("IMG_2s_20C_001.fits")}));
    auto saved = FITSImage::initWithPath(folder.filePath(QStringLiteral("IMG_2s_20C_001.fits")));
    ASSERT_TRUE(saved);
    // The header line is cut to 30 characters, the FITS fixed-format key and value field, so
    // "2.000" must end right-aligned at column 30.
    EXPECT_EQ(saved->header().filter(QStringLiteral("EXPOSURE=")).value(0).left(30),
              QStringLiteral("EXPOSURE=                2.000"));
    QFile original(folder.filePath(QStringLiteral("IMG_2s_20C_001.CR2")));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    // The bytes must match exactly what BulbSimulator attached to the frame.
    EXPECT_EQ(original.readAll(), QByteArrayLiteral("original bytes of the camera"));
}

TEST_F(CameraWindowPeers, EveryAbortEndsIdleWithoutAFileFromTheAbortedFrame)
{
    // Each case builds its own SimulatorWindow, so the fixture's window goes unused. files is how
    // many .fits files the completed first frame leaves.
    struct Case {
        const char *name;
        bool bulb;
        std::function<void(SimulatorWindow &)> run;
        int files;
    };
    const std::vector<Case> cases{
        {"counting down", true,
         [](SimulatorWindow &t) {
             // Aborts one second into the 2-second bulb exposure.
             t.cameraSeconds(1);
             t.window().abortAction();
             t.cameraSeconds(1);
         },
         0},
        {"reading out", true,
         [](SimulatorWindow &t) {
             t.cameraSeconds(2); // the camera now pauses for the readout
             t.window().abortAction();
             ASSERT_TRUE(t.bench.clock->step(100ms, 1));
             t.cameraSeconds(1);
         },
         0},
        {"first second of the wait", false,
         [](SimulatorWindow &t) {
             // Waits until the first frame is saved and the window sleeps in its 3-second wait,
             // then aborts within its first 500 ms.
             ASSERT_TRUE(runUntil([&] { return t.batchList.saved.size() == 1; }));
             ASSERT_TRUE(t.waitClock->waitForSleepers(1));
             t.window().abortAction();
             ASSERT_TRUE(t.waitClock->step(500ms, 1));
             t.waitClock->advance(500ms);
         },
         1},
        {"last second of the wait", false,
         [](SimulatorWindow &t) {
             ASSERT_TRUE(runUntil([&] { return t.batchList.saved.size() == 1; }));
             ASSERT_TRUE(t.waitClock->waitForSleepers(1));
             // Four half-second steps take the wait to 2 of its 3 seconds, so the abort lands in
             // the last second.
             for (int i = 0; i < 4; ++i)
                 ASSERT_TRUE(t.waitClock->step(500ms, 1));
             t.window().abortAction();
             ASSERT_TRUE(t.waitClock->step(500ms, 1));
             t.waitClock->advance(500ms);
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorWindow t;
        t.setUp();
        if (c.bulb) {
            t.connectBulbCamera();
            t.window().durationCombo()->setEditText(QStringLiteral("2"));
        } else {
            t.connectSimulator();
            t.window().timeLapseCombo()->setEditText(QStringLiteral("3"));
        }
        t.startBatchInFolder(2);
        c.run(t);
        // Ends once nothing remains and one failure is logged. The extra 50 ms give any late
        // second failure or done entry time to show up in the checks.
        ASSERT_TRUE(runUntil([&] { return t.window().remainingCount() == 0 && t.failed() == 1; }));
        testkit::runFor(50ms);
        EXPECT_EQ(t.failed(), 1);
        EXPECT_EQ(t.done(), 0);
        EXPECT_EQ(t.files(QStringLiteral("*.fits")).size(), c.files);
        // The enabled camera pop-up shows that the window is idle again.
        EXPECT_TRUE(t.window().cameraPopup()->isEnabled());
        t.tearDown();
    }
}

TEST_F(CameraWindowPeers, ARecordingIsAnH264MovieWithEveryFrameAtTheStoredRate)
{
    // The stored rate of 12 must come out as ffprobe's r_frame_rate "12/1", apart from the
    // one-second time lapse.
    defaults().setInteger(12, QStringLiteral("liveViewRecordingFramerate"));
    connectSimulator();
    window().timeLapseCombo()->setEditText(QStringLiteral("1"));
    window().nameText()->setText(QStringLiteral("Moon"));
    window().recordAction();
    bench.chooser->answer(folder.path());
    constexpr int frames = 4;
    // Each frame must be shown before the next. The one-second wait is stepped through between
    // frames, but it is left pending after the fourth frame.
    for (int frame = 1; frame <= frames; ++frame) {
        ASSERT_TRUE(runUntil([&] { return bench.imageWindow.viewed.size() == frame; }));
        ASSERT_TRUE(waitClock->waitForSleepers(1));
        if (frame < frames)
            ASSERT_TRUE(waitClock->step(500ms, 1));
        if (frame < frames)
            waitClock->advance(500ms);
    }
    window().abortAction(); // during the wait after the last frame
    // The recorder is already closed when abortAction returns, before the pending wait is stepped
    // out.
    EXPECT_FALSE(window().isRecorderOpen());
    ASSERT_TRUE(waitClock->step(500ms, 1));
    waitClock->advance(500ms);
    ASSERT_TRUE(runUntil([&] { return window().remainingCount() == 0; }));
    EXPECT_EQ(failed(), 1);
    // Unlike saved frames, the movie name starts with the name field's text and has no IMG or
    // exposure part.
    ASSERT_EQ(files(), QStringList{QStringLiteral("Moon_20C_001.mp4")});

    // The recorder finishes the file on its own thread.
    QJsonObject stream;
    QString format;
    // Polls ffprobe for up to 20 seconds; a nonzero exit or a missing stream means the file is not
    // finished yet.
    ASSERT_TRUE(runUntil(
        [&] {
            const Outcome probe =
                run(QStringLiteral("ffprobe"),
                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                     QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                     QStringLiteral("format=format_name:stream=codec_name,r_frame_rate,nb_read_frames"), QStringLiteral("-of"),
                     QStringLiteral("json"), folder.filePath(QStringLiteral("Moon_20C_001.mp4"))});
            if (probe.exitCode != 0)
                return false;
            const QJsonObject report = QJsonDocument::fromJson(probe.output.toUtf8()).object();
            // at(0) on an empty array gives an undefined value whose object is empty, which keeps
            // the poll going.
            stream = report.value(QStringLiteral("streams")).toArray().at(0).toObject();
            format = report.value(QStringLiteral("format")).toObject().value(QStringLiteral("format_name")).toString();
            return !stream.isEmpty();
        },
        20s));
    EXPECT_TRUE(format.contains(QStringLiteral("mp4"))) << qPrintable(format);
    EXPECT_EQ(stream.value(QStringLiteral("codec_name")).toString(), QStringLiteral("h264"));
    EXPECT_EQ(stream.value(QStringLiteral("r_frame_rate")).toString(), QStringLiteral("12/1"));
    EXPECT_EQ(stream.value(QStringLiteral("nb_read_frames")).toString(), QString::number(frames));
}
