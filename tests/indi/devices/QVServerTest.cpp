// The program's INDI device with fake windows and a telescope that records, read by raw clients.
#include "indi/devices/QVServer.h"

#include "DriverAPI/CameraAPI.h"
#include "app/QKStatusController.h"
#include "app/TelescopeService.h"
#include "indi/INDIClient.h"
#include "indi/INDIDevice.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIParser.h"
#include "indi/INDIProperty.h"
#include "indi/QKStream.h"
#include "indi/devices/ServedWindows.h"
#include "support/Dispatch.h"

#include "../INDIClientTestSupport.h"
#include "../NetTestSupport.h"
#include "EventLoop.h"
#include "QtPrinters.h"
#include "Settings.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

namespace {

// Registering at static initialisation makes gtest own this environment and run its set-up before
// any test in the binary; the pointer is kept only so that the call runs.
const auto *environment = ::testing::AddGlobalTestEnvironment(new nettest::NoDNSSDDaemon);

// Compares against the thread the application object lives on, so a QCoreApplication must exist
// before the first call.
bool onMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// A camera that reports only a fixed resolution and pixel size and does nothing when asked to
// expose; the tests use it to fill CCD_INFO and to work out the field of view.
class SizedCamera : public QKCamera {
public:
    SizedCamera(QKResolution resolution, QKPizelSize pixel) : resolution_(resolution), pixel_(pixel) {}
    QString name() const override { return QStringLiteral("Sized"); }
    QKResolution resolution() const override { return resolution_; }
    QKPizelSize pixelSize() const override { return pixel_; }
    void startExposure(double, bool, bool) override {}
    void abortExposure() override {}

private:
    QKResolution resolution_;
    QKPizelSize pixel_;
};

/// Calls from the server, in order, and whether each came on the main thread.
struct CallLog {
    // Every call lands in calls, and a call made off the main thread also lands in offMain, which
    // TearDown expects to be empty.
    void add(const QString &call)
    {
        calls << call;
        if (!onMainThread())
            offMain << call;
    }
    QStringList calls;
    QStringList offMain;
};

/// The camera window's state as plain fields; its actions publish as the real window does.
class FakeCameraWindow : public ServedCameraWindow {
public:
    // Both references are fixture members declared before the window, so they are constructed
    // first and outlive it.
    FakeCameraWindow(CallLog &log, QKStatusController &status) : log_(log), status_(status) {}

    QStringList cameraTitles() const override { return titles; }
    int selectedCamera() const override { return selected; }
    bool isCameraChoiceEnabled() const override { return choiceEnabled; }
    void selectCamera(const QString &title) override
    {
        log_.add(QStringLiteral("selectCamera ") + title);
        // indexOf gives -1 for a title the list lacks, so an unknown title leaves selected at -1.
        selected = int(titles.indexOf(title));
    }
    double duration() const override { return durationValue; }
    double timeLapse() const override { return timeLapseValue; }
    double count() const override { return countValue; }
    // The comma operator stores the value first, then logs it through %1, so a 30 second duration
    // logs as "setDuration 30".
    void setDuration(double seconds) override { durationValue = seconds, log_.add(QStringLiteral("setDuration %1").arg(seconds)); }
    void setTimeLapse(double seconds) override { timeLapseValue = seconds, log_.add(QStringLiteral("setTimeLapse %1").arg(seconds)); }
    void setCount(double value) override { countValue = value, log_.add(QStringLiteral("setCount %1").arg(value)); }
    QString name() const override { return nameValue; }
    void setName(const QString &name) override
    {
        nameValue = name;
        // The log entry captures the status controller's last message at the moment the name is
        // set, which lets a test prove that a write's message was shown before the name changed.
        log_.add(QStringLiteral("setName ") + name + QStringLiteral(" after status '") + status_.lastMessage() + u'\'');
    }
    double progress() const override { return progressValue; }
    std::shared_ptr<QKCamera> device() const override { return camera; }
    bool cameraConnected() const override { return connected; }
    qint64 imageIndex() const override { return index; }
    qint64 remainingCount() const override { return remaining; }
    // Publishes the way the real window does, by calling back into the server, so server must
    // already be set; SetUp sets it.
    void cameraSelected() override
    {
        log_.add(QStringLiteral("cameraSelected"));
        server->setCamera();
    }
    // All three change notices go through changed() to setBatch, so a write touching all batch
    // fields produces three extra BATCH publications.
    void durationChanged() override { changed(QStringLiteral("durationChanged")); }
    void timeLapseChanged() override { changed(QStringLiteral("timeLapseChanged")); }
    void countChanged() override { changed(QStringLiteral("countChanged")); }
    void nameChanged() override
    {
        log_.add(QStringLiteral("nameChanged"));
        server->setName();
    }
    // Refuses when startsBatch is false; otherwise it starts at image 1 with remaining set to the
    // count, so the default count of 3 gives remaining 3, which setCapture shows as Busy.
    bool captureBatch() override
    {
        log_.add(QStringLiteral("captureBatch"));
        if (!startsBatch)
            return false;
        index = 1;
        remaining = qint64(countValue);
        return true;
    }
    // Setting remaining to 0 is what the server then reads back as a finished batch: "Ok
    // CAPTURE=Off ABORT=On".
    void abortAction() override
    {
        log_.add(QStringLiteral("abortAction"));
        remaining = 0;
    }

    // Raw pointer into the fixture's shared server; null until SetUp assigns it, and the server is
    // released before this window is destroyed.
    QVServer *server = nullptr;
    // Index 0 is "None"; selected indexes this list, and defCamera turns each title into a switch
    // of CAMERA.
    QStringList titles{QStringLiteral("None"), QStringLiteral("Cam A"), QStringLiteral("Cam B")};
    int selected = 0;
    bool choiceEnabled = true;
    // These values only show up in BATCH while the camera is connected; otherwise BATCH publishes
    // zeros.
    double durationValue = 30, timeLapseValue = 5, countValue = 3;
    QString nameValue = QStringLiteral("M31");
    double progressValue = 0;
    std::shared_ptr<QKCamera> camera;
    bool connected = false;
    qint64 index = 0;
    qint64 remaining = 0;
    bool startsBatch = true;

private:
    // Shared body of the three batch notices: record the call, then republish BATCH.
    void changed(const QString &call)
    {
        log_.add(call);
        server->setBatch();
    }

    CallLog &log_;
    QKStatusController &status_;
};

// The focuser window as plain fields; selection and step changes call back into the server, while
// moves are only recorded.
class FakeFocuserWindow : public ServedFocuserWindow {
public:
    explicit FakeFocuserWindow(CallLog &log) : log_(log) {}

    QStringList focuserTitles() const override { return titles; }
    int selectedFocuser() const override { return selected; }
    void selectFocuser(const QString &title) override
    {
        log_.add(QStringLiteral("selectFocuser ") + title);
        selected = int(titles.indexOf(title));
    }
    double step() const override { return stepValue; }
    void setStep(double step) override { stepValue = step, log_.add(QStringLiteral("setStep %1").arg(step)); }
    bool focuserConnected() const override { return connected; }
    void focuserSelected() override
    {
        log_.add(QStringLiteral("focuserSelected"));
        // Republishes the focuser tables just as a selection in the real window would.
        server->setFocuser();
    }
    void stepChanged() override
    {
        log_.add(QStringLiteral("stepChanged"));
        // Republishes STEP, which is how a STEP write comes to be sent twice.
        server->setStep();
    }
    // Moves only record the call, so tests can check their order, for example moveOut before
    // moveIn.
    void moveIn() override { log_.add(QStringLiteral("moveIn")); }
    void moveOut() override { log_.add(QStringLiteral("moveOut")); }

    QVServer *server = nullptr;
    QStringList titles{QStringLiteral("None"), QStringLiteral("Focuser Simulator")};
    int selected = 0;
    double stepValue = 25;
    bool connected = false;

private:
    CallLog &log_;
};

// Keeps each two-value field of view it receives; the three-value overload fails the test, since
// the device never sends a rotation angle.
class RecordingTelescope : public TelescopeService {
public:
    void sync(double, double) override {}
    void slew(double, double) override {}
    void setFOV(double width, double height) override { fovs.push_back({width, height}); }
    void setFOV(double, double, double) override { ADD_FAILURE() << "the device sends no angle"; }
    std::vector<std::pair<double, double>> fovs;
};

// Requests and publications come back before the answer to this marker.
const QByteArray marker = "<getProperties device='Queltvor' name='NAME'/>";
// The marker's answer is a NAME text vector definition, so reading through this closing tag reads
// through that answer.
const QByteArray markerEnd = "</defTextVector>\n";

class QVServerTest : public ::testing::Test {
protected:
    // Each window gets its server pointer before the server gets the windows, so any callback from
    // the server already finds a valid pointer. The wait for exactly one connection means the
    // server has registered the raw client before a test sends anything.
    void SetUp() override
    {
        server = QVServer::create();
        ASSERT_NE(server->port(), 0);
        camera.server = server.get();
        focuser.server = server.get();
        server->setStatusController(&status);
        server->setCameraController(&camera);
        server->setFocuserController(&focuser);
        server->setQmClient(&telescope);
        client = std::make_unique<nettest::RawClient>(server->port());
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(testkit::runUntil([&] { return server->connections().size() == 1; }));
    }
    void TearDown() override
    {
        // The client is dropped before the server stops; only after that is the off-main-thread
        // log checked.
        client.reset();
        server->stop();
        EXPECT_EQ(log.offMain, QStringList()) << "windows touched off the main thread";
    }

    /// What reaches the client up to the marker's answer, the marker's own definition left out.
    QByteArray untilMarker()
    {
        // A connection answers in order, so everything the server produced before reading the
        // marker comes ahead of the marker's answer.
        client->send(marker);
        const QByteArray received = client->readThrough(markerEnd);
        EXPECT_FALSE(received.isEmpty());
        // Cutting at the last NAME definition drops only the marker's answer and keeps any NAME
        // definition produced earlier.
        return received.left(received.lastIndexOf("<defTextVector device='Queltvor' name='NAME'"));
    }
    /// Runs the main loop until everything posted to it so far has run.
    void drainMainQueue()
    {
        // The flag is shared so that the posted job can still write it if runUntil times out and
        // this function has already returned.
        auto done = std::make_shared<bool>(false);
        runOnMainQueue([done] { *done = true; });
        ASSERT_TRUE(testkit::runUntil([&] { return *done; }));
    }
    /// Sends the request and gives what it made the server send: on its connection, then from the
    /// window steps on the main thread.
    QByteArray request(const QByteArray &text)
    {
        // The first marker collects what the server sent straight away on the connection. After
        // the main queue is drained, the window steps have run, so their publications come before
        // the second marker's answer.
        client->send(text);
        QByteArray sent = untilMarker();
        drainMainQueue();
        return sent + untilMarker();
    }
    /// A property as "state MEMBER=value ...".
    QString described(const QString &name)
    {
        // Walks the first device's groups inside withModel and joins state and item values, for
        // example "Idle CAPTURE=Off ABORT=Off"; a name that matches nothing gives an empty string.
        QString text;
        server->withModel([&] {
            for (const auto &group : server->devices().front()->groups())
                for (const auto &property : group->properties())
                    if (property->name() == name) {
                        text = toText(property->state());
                        for (const auto &item : property->items())
                            text += u' ' + item->name() + u'=' + item->valueText();
                    }
        });
        return text;
    }
    /// The names of the vectors in the text, in order ("setSwitchVector CAMERA", ...).
    static QStringList vectors(const QByteArray &text)
    {
        QStringList found;
        // Group 1 is the element (any ...Vector or delProperty) and group 2 the property name; the
        // pattern is static so it is compiled once.
        static const QRegularExpression vector(QStringLiteral("<(\\w+Vector|delProperty) device='Queltvor' name='(\\w+)'"));
        for (auto match = vector.globalMatch(QString::fromUtf8(text)); match.hasNext();) {
            const auto m = match.next();
            found << m.captured(1) + u' ' + m.captured(2);
        }
        return found;
    }

    // Members are destroyed in reverse order: the client and the server go before the windows and
    // the log, and status and log are built before the windows that hold references to them.
    testkit::ScopedSettings settings;
    QKStatusController status;
    CallLog log;
    FakeCameraWindow camera{log, status};
    FakeFocuserWindow focuser{log};
    RecordingTelescope telescope;
    std::shared_ptr<QVServer> server;
    std::unique_ptr<nettest::RawClient> client;
};

// Before any window has reported, every table is Idle and zero, and CAMERA and FOCUSER have no
// switches. FITS_HEADER is the last definition, so the test reads through its closing tag.
TEST_F(QVServerTest, AClientFindsTheWholeDeviceIdleAndEmptyBeforeAnyWindowReports)
{
    client->send("<getProperties version='1.7'/>");
    QByteArray all = client->readThrough("<defNumberVector device='Queltvor' name='FITS_HEADER'");
    all += client->readThrough("</defNumberVector>\n");
    // Wraps a literal as a QByteArray so the long + chain concatenates byte arrays; two plain
    // string literals cannot be added.
    const auto numbers = [](const char *items) { return QByteArray(items); };
    const QByteArray expected =
        "<defSwitchVector device='Queltvor' name='CAMERA' group='Camera Controller' label='Camera' state='Idle' perm='rw' "
        "rule='OneOfMany'>\n</defSwitchVector>\n"
        "<defSwitchVector device='Queltvor' name='CAPTURE' group='Camera Controller' label='Capture' state='Idle' perm='rw' "
        "rule='OneOfMany'>\n"
        "  <defSwitch name='CAPTURE' label='Capture'>Off</defSwitch>\n"
        "  <defSwitch name='ABORT' label='Abort'>Off</defSwitch>\n</defSwitchVector>\n"
        "<defNumberVector device='Queltvor' name='BATCH' group='Camera Controller' label='Batch' state='Idle' perm='rw'>\n" +
        numbers("  <defNumber name='DURATION' format='%g' min='0.0' max='10000.0' step='0.0' label='Duration [s]'>0</defNumber>\n"
                "  <defNumber name='TIMELAPSE' format='%g' min='0.0' max='10000.0' step='0.0' label='Time lapse [s]'>0</defNumber>\n"
                "  <defNumber name='COUNT' format='%g' min='0.0' max='10000.0' step='0.0' label='Count'>0</defNumber>\n"
                "</defNumberVector>\n") +
        "<defTextVector device='Queltvor' name='NAME' group='Camera Controller' label='Name' state='Idle' perm='rw'>\n"
        "  <defText name='NAME' label='Name'></defText>\n</defTextVector>\n"
        "<defNumberVector device='Queltvor' name='CCD_INFO' group='Info' label='CCD info' state='Idle' perm='ro'>\n"
        "  <defNumber name='CCD_MAX_X' format='%g' min='0.0' max='10000.0' step='0.0' label='Resolution x [pixels]'>0</defNumber>\n"
        "  <defNumber name='CCD_MAX_Y' format='%g' min='0.0' max='10000.0' step='0.0' label='Resolution y [pixels]'>0</defNumber>\n"
        "  <defNumber name='CCD_PIXEL_SIZE_X' format='%g' min='0.0' max='10000.0' step='0.0' label='Pixel size x [microns]'>0"
        "</defNumber>\n"
        "  <defNumber name='CCD_PIXEL_SIZE_Y' format='%g' min='0.0' max='10000.0' step='0.0' label='Pixel size y [microns]'>0"
        "</defNumber>\n</defNumberVector>\n"
        "<defNumberVector device='Queltvor' name='CAPTURE_INFO' group='Info' label='Capture info' state='Idle' perm='ro'>\n"
        "  <defNumber name='CURRENT_IMAGE' format='%g' min='0.0' max='1000.0' step='0.0' label='Current image'>0</defNumber>\n"
        "  <defNumber name='REMAINING_TIME' format='%g' min='0.0' max='10000.0' step='0.0' label='Remaining time [s]'>0"
        "</defNumber>\n</defNumberVector>\n"
        "<defNumberVector device='Queltvor' name='FOCUSER_INFO' group='Info' label='Focuser info' state='Idle' perm='ro'>\n"
        "  <defNumber name='FOCUSER_POSITION' format='%g' min='-65535.0' max='65535.0' step='0.0' label='Position'>0</defNumber>\n"
        "</defNumberVector>\n"
        "<defSwitchVector device='Queltvor' name='FOCUSER' group='Focuser Controller' label='Focuser' state='Idle' perm='rw' "
        "rule='OneOfMany'>\n</defSwitchVector>\n"
        "<defNumberVector device='Queltvor' name='STEP' group='Focuser Controller' label='Step' state='Idle' perm='rw'>\n"
        "  <defNumber name='STEP' format='%g' min='0.0' max='10000.0' step='0.0' label='Step'>0</defNumber>\n"
        "</defNumberVector>\n"
        "<defSwitchVector device='Queltvor' name='MOVE' group='Focuser Controller' label='Move' state='Idle' perm='rw' "
        "rule='OneOfMany'>\n"
        "  <defSwitch name='INWARD' label='Inward'>Off</defSwitch>\n"
        "  <defSwitch name='OUTWARD' label='Outward'>Off</defSwitch>\n</defSwitchVector>\n"
        "<defNumberVector device='Queltvor' name='FITS_HEADER' group='FITS' label='FITS Header' state='Idle' perm='rw'>\n"
        "  <defNumber name='RA' format='%g' min='0.0' max='24.0' step='0.0' label='JNow RA [hours]'>0</defNumber>\n"
        "  <defNumber name='DEC' format='%g' min='-90.0' max='90.0' step='0.0' label='JNow Dec [degrees]'>0</defNumber>\n"
        "  <defNumber name='APERTURE' format='%g' min='0.0' max='10000.0' step='0.0' label='Telescope aperture [mm]'>0"
        "</defNumber>\n"
        "  <defNumber name='FOCALLEN' format='%g' min='0.0' max='10000.0' step='0.0' label='Telescope focal length [mm]'>0"
        "</defNumber>\n"
        "  <defNumber name='SITELONG' format='%g' min='0.0' max='360.0' step='0.0' label='Site longitude [degrees +E]'>0"
        "</defNumber>\n"
        "  <defNumber name='SITELAT' format='%g' min='-90.0' max='90.0' step='0.0' label='Site latitude [degrees +N]'>0"
        "</defNumber>\n</defNumberVector>\n";
    EXPECT_EQ(all.toStdString(), expected.toStdString());
}

TEST_F(QVServerTest, SetCameraPublishesTheSelectionAndWhatFollowsFromIt)
{
    camera.camera = std::make_shared<SizedCamera>(QKResolution{3000, 2000}, QKPizelSize{4.54, 4.54});
    // No selection makes everything Idle; a selected but unconnected camera makes CAMERA Busy and
    // zeros the rest; a connected camera makes all five tables Ok with the window's values, with
    // ABORT on because nothing remains to capture.
    const struct {
        int selected;
        bool connected;
        QStringList expected; // CAMERA, CAPTURE, BATCH, NAME, CAPTURE_INFO
    } cases[] = {
        {0, false,
         {"Idle None=On Cam A=Off Cam B=Off", "Idle CAPTURE=Off ABORT=Off", "Idle DURATION=0 TIMELAPSE=0 COUNT=0",
          "Idle NAME=", "Idle CURRENT_IMAGE=0 REMAINING_TIME=0"}},
        {2, false,
         {"Busy None=Off Cam A=Off Cam B=On", "Idle CAPTURE=Off ABORT=Off", "Idle DURATION=0 TIMELAPSE=0 COUNT=0",
          "Idle NAME=", "Idle CURRENT_IMAGE=0 REMAINING_TIME=0"}},
        {2, true,
         {"Ok None=Off Cam A=Off Cam B=On", "Ok CAPTURE=Off ABORT=On", "Ok DURATION=30 TIMELAPSE=5 COUNT=3", "Ok NAME=M31",
          "Ok CURRENT_IMAGE=0 REMAINING_TIME=0"}},
        {1, false,
         {"Busy None=Off Cam A=On Cam B=Off", "Idle CAPTURE=Off ABORT=Off", "Idle DURATION=0 TIMELAPSE=0 COUNT=0",
          "Idle NAME=", "Idle CURRENT_IMAGE=0 REMAINING_TIME=0"}},
    };
    // Defines CAMERA's switches from the window's titles; without it CAMERA stays empty, as in the
    // first test.
    server->defCamera();
    for (const auto &c : cases) {
        camera.selected = c.selected;
        camera.connected = c.connected;
        server->setCamera();
        const QStringList got{described("CAMERA"), described("CAPTURE"), described("BATCH"), described("NAME"),
                              described("CAPTURE_INFO")};
        EXPECT_EQ(got, c.expected) << c.selected << " " << c.connected;
    }
    // CCD_INFO is Ok with the camera's sizes even though the last case left the camera
    // unconnected, so it follows whether a device exists.
    EXPECT_EQ(described("CCD_INFO"), "Ok CCD_MAX_X=3000 CCD_MAX_Y=2000 CCD_PIXEL_SIZE_X=4.54 CCD_PIXEL_SIZE_Y=4.54");
    // Output from the earlier steps is discarded first, so the check sees only what this setCamera
    // sends: six vectors, in this order.
    camera.camera = nullptr;
    (void)untilMarker();
    server->setCamera();
    EXPECT_EQ(vectors(untilMarker()), (QStringList{"setSwitchVector CAMERA", "setSwitchVector CAPTURE", "setNumberVector BATCH",
                                                   "setTextVector NAME", "setNumberVector CAPTURE_INFO",
                                                   "setNumberVector CCD_INFO"}));
    EXPECT_EQ(described("CCD_INFO"), "Idle CCD_MAX_X=0 CCD_MAX_Y=0 CCD_PIXEL_SIZE_X=0 CCD_PIXEL_SIZE_Y=0");
}

TEST_F(QVServerTest, SetCaptureFollowsTheRemainingCountOnlyWithAConnectedCamera)
{
    // A positive remaining count, or -1 while previewing, reads as Busy; 0 reads as Ok with ABORT
    // on; with no connected camera the result is Idle whatever the count.
    const struct {
        bool connected;
        qint64 remaining;
        const char *capture;
    } cases[] = {
        {true, 3, "Busy CAPTURE=On ABORT=Off"},
        {true, -1, "Busy CAPTURE=On ABORT=Off"}, // previews
        {true, 0, "Ok CAPTURE=Off ABORT=On"},
        {false, 3, "Idle CAPTURE=Off ABORT=Off"},
    };
    camera.selected = 1;
    for (const auto &c : cases) {
        camera.connected = c.connected;
        // setCamera applies the connection before remaining is set, and untilMarker then discards
        // its output, so the check sees only setCapture's two vectors.
        server->setCamera();
        camera.remaining = c.remaining;
        (void)untilMarker();
        server->setCapture();
        EXPECT_EQ(described("CAPTURE"), c.capture) << c.remaining;
        // Only the first word is compared: CAPTURE_INFO takes the same state as CAPTURE.
        EXPECT_EQ(described("CAPTURE_INFO").section(u' ', 0, 0), QString::fromLatin1(c.capture).section(u' ', 0, 0));
        EXPECT_EQ(vectors(untilMarker()), (QStringList{"setSwitchVector CAPTURE", "setNumberVector CAPTURE_INFO"}));
    }
    // The last case left the camera unconnected, so CAPTURE_INFO stays Idle while still carrying
    // image 4 and 12.5 seconds.
    camera.index = 4;
    camera.progressValue = 12.5;
    server->setCaptureInfo();
    EXPECT_EQ(described("CAPTURE_INFO"), "Idle CURRENT_IMAGE=4 REMAINING_TIME=12.5");
}

TEST_F(QVServerTest, FocuserPublishersSetTheStatesOfTheirTables)
{
    // A move is set going before the cases; the first case shows that a connected focuser
    // publishes MOVE as Ok with both switches off.
    server->defFocuser();
    server->setMoveInward(true, false);
    const struct {
        int selected;
        bool connected;
        QStringList expected; // FOCUSER, STEP, MOVE, FOCUSER_INFO
    } cases[] = {
        {1, true, {"Ok None=Off Focuser Simulator=On", "Ok STEP=25", "Ok INWARD=Off OUTWARD=Off", "Idle FOCUSER_POSITION=0"}},
        {1, false, {"Busy None=Off Focuser Simulator=On", "Idle STEP=0", "Idle INWARD=Off OUTWARD=Off", "Idle FOCUSER_POSITION=0"}},
        {0, false, {"Idle None=On Focuser Simulator=Off", "Idle STEP=0", "Idle INWARD=Off OUTWARD=Off", "Idle FOCUSER_POSITION=0"}},
    };
    for (const auto &c : cases) {
        focuser.selected = c.selected;
        focuser.connected = c.connected;
        server->setFocuser();
        EXPECT_EQ((QStringList{described("FOCUSER"), described("STEP"), described("MOVE"), described("FOCUSER_INFO")}), c.expected)
            << c.selected << " " << c.connected;
    }
    (void)untilMarker();
    server->setFocuser();
    // A single setFocuser sends four vectors, in this order.
    EXPECT_EQ(vectors(untilMarker()), (QStringList{"setNumberVector STEP", "setSwitchVector MOVE", "setSwitchVector FOCUSER",
                                                   "setNumberVector FOCUSER_INFO"}));

    // A move that is not Ok keeps its switches when the focuser goes.
    server->setMoveInward(false, true);
    server->setFocuser();
    EXPECT_EQ(described("MOVE"), "Idle INWARD=Off OUTWARD=On");

    const struct {
        bool inward, outward;
        const char *move;
    } moves[] = {{true, false, "Busy INWARD=On OUTWARD=Off"}, {false, true, "Busy INWARD=Off OUTWARD=On"},
                 {false, false, "Ok INWARD=Off OUTWARD=Off"}};
    // One switch on makes MOVE Busy, and neither switch on makes it Ok.
    for (const auto &m : moves) {
        server->setMoveInward(m.inward, m.outward);
        EXPECT_EQ(described("MOVE"), m.move);
    }
    // -1200 lies inside the position range of -65535 to 65535 that FOCUSER_INFO defines.
    server->setPosition(-1200);
    EXPECT_EQ(described("FOCUSER_INFO"), "Ok FOCUSER_POSITION=-1200");
}

TEST_F(QVServerTest, ABatchWriteSetsTheFieldsOnTheMainThreadAndSendsBatchFourTimes)
{
    // TIMELAPSE is not in the write and is set to 0. BATCH goes out once on the connection and
    // three more times from the change notices, four in all. All the setters run before any
    // notice.
    const QByteArray sent = request("<newNumberVector device='Queltvor' name='BATCH'><oneNumber name='DURATION'>30</oneNumber>"
                                    "<oneNumber name='COUNT'>7</oneNumber></newNumberVector>");
    EXPECT_EQ(vectors(sent), QStringList(4, QStringLiteral("setNumberVector BATCH")));
    EXPECT_EQ(log.calls, (QStringList{"setDuration 30", "setTimeLapse 0", "setCount 7", "durationChanged", "timeLapseChanged",
                                      "countChanged"}));
    EXPECT_EQ(described("BATCH"), "Ok DURATION=30 TIMELAPSE=0 COUNT=7");
}

TEST_F(QVServerTest, NameAndStepWritesReachTheirFieldsAndAMessageShowsLiterallyFirst)
{
    // The message contains printf-style signs and must reach the status unchanged. NAME is sent
    // once on the connection and once more by nameChanged.
    const QByteArray sent = request("<newTextVector device='Queltvor' name='NAME' message='100% %s %n'>"
                                    "<oneText name='NAME'>M42</oneText></newTextVector>");
    EXPECT_EQ(vectors(sent), (QStringList{"setTextVector NAME", "setTextVector NAME"}));
    EXPECT_EQ(status.lastMessage(), "100% %s %n");
    EXPECT_EQ(log.calls, (QStringList{"setName M42 after status '100% %s %n'", "nameChanged"}));

    log.calls.clear();
    // STEP follows the same pattern: the setter, then the change notice, then two STEP sends.
    EXPECT_EQ(vectors(request("<newNumberVector device='Queltvor' name='STEP'><oneNumber name='STEP'>40</oneNumber>"
                              "</newNumberVector>")),
              (QStringList{"setNumberVector STEP", "setNumberVector STEP"}));
    EXPECT_EQ(log.calls, (QStringList{"setStep 40", "stepChanged"}));
}

TEST_F(QVServerTest, FitsHeaderCardsOfTheNonZeroValuesInItemOrder)
{
    // All values start at zero, and zero values make no cards.
    EXPECT_EQ(server->fitsHeader(), QStringList());
    (void)request("<newNumberVector device='Queltvor' name='FITS_HEADER'><oneNumber name='RA'>5.5</oneNumber></newNumberVector>");
    EXPECT_EQ(server->fitsHeader(), QStringList{"RA      =                  5.5 / JNow RA [hours]"});

    (void)request("<newNumberVector device='Queltvor' name='FITS_HEADER'><oneNumber name='SITELAT'>48.1234567</oneNumber>"
                  "<oneNumber name='FOCALLEN'>1000</oneNumber><oneNumber name='DEC'>-12.25</oneNumber>"
                  "<oneNumber name='SITELONG'>1e999</oneNumber><oneNumber name='APERTURE'>200</oneNumber></newNumberVector>");
    // Cards follow item order, not write order: SITELAT was written first but comes last.
    // 48.1234567 shows as 48.1235, and SITELONG's 1e999 overflows, so it gets no card.
    EXPECT_EQ(server->fitsHeader(), (QStringList{"RA      =                  5.5 / JNow RA [hours]",
                                                 "DEC     =               -12.25 / JNow Dec [degrees]",
                                                 "APERTURE=                  200 / Telescope aperture [mm]",
                                                 "FOCALLEN=                 1000 / Telescope focal length [mm]",
                                                 "SITELAT =              48.1235 / Site latitude [degrees +N]"}))
        << "a value that is no number gives no card";

    (void)request("<newNumberVector device='Queltvor' name='FITS_HEADER'><oneNumber name='RA'>0</oneNumber>"
                  "<oneNumber name='DEC'>0</oneNumber><oneNumber name='APERTURE'>0</oneNumber><oneNumber name='FOCALLEN'>0</oneNumber>"
                  "<oneNumber name='SITELONG'>0</oneNumber><oneNumber name='SITELAT'>0</oneNumber></newNumberVector>");
    // Writing zero to every item removes every card.
    EXPECT_EQ(server->fitsHeader(), QStringList());
}

TEST_F(QVServerTest, TheFieldOfViewGoesToTheTelescopeOnlyWithBothOpticsSet)
{
    // With 6000 by 4000 pixels the expected height is exactly two thirds of the width: 0.98556 /
    // 1.47834 = 4000 / 6000.
    camera.camera = std::make_shared<SizedCamera>(QKResolution{6000, 4000}, QKPizelSize{4.3, 4.3});
    const auto optics = [&](const char *aperture, const char *focalLength) {
        telescope.fovs.clear();
        const QByteArray sent = request(QByteArray("<newNumberVector device='Queltvor' name='FITS_HEADER'><oneNumber name='APERTURE'>") +
                                        aperture + "</oneNumber><oneNumber name='FOCALLEN'>" + focalLength +
                                        "</oneNumber></newNumberVector>");
        // Each optics write sends FITS_HEADER and then CCD_INFO, whether or not a field of view
        // results.
        EXPECT_EQ(vectors(sent), (QStringList{"setNumberVector FITS_HEADER", "setNumberVector CCD_INFO"}));
    };
    optics("200", "1000");
    ASSERT_EQ(telescope.fovs.size(), 1u);
    EXPECT_NEAR(telescope.fovs[0].first, 1.47834, 1e-12);
    EXPECT_NEAR(telescope.fovs[0].second, 0.98556, 1e-12);
    // A zero aperture or a zero focal length sends no field of view at all.
    optics("0", "1000");
    EXPECT_TRUE(telescope.fovs.empty());
    optics("200", "0");
    EXPECT_TRUE(telescope.fovs.empty());
    // Without a camera, optics still produce a field of view, sent as zero by zero.
    camera.camera = nullptr;
    optics("200", "1000");
    EXPECT_EQ(telescope.fovs, (std::vector<std::pair<double, double>>{{0, 0}}));
}

TEST_F(QVServerTest, CaptureWritesWorkTheWindowAndPublishWhatItDid)
{
    camera.selected = 1;
    camera.connected = true;
    server->setCamera();
    (void)untilMarker();
    const QByteArray on = "<newSwitchVector device='Queltvor' name='CAPTURE'><oneSwitch name='CAPTURE'>On</oneSwitch>"
                          "</newSwitchVector>";

    // A refused batch still publishes CAPTURE and CAPTURE_INFO, but the state stays Ok rather than
    // Busy.
    camera.startsBatch = false;
    EXPECT_EQ(vectors(request(on)), (QStringList{"setSwitchVector CAPTURE", "setNumberVector CAPTURE_INFO"}));
    EXPECT_EQ(described("CAPTURE"), "Ok CAPTURE=Off ABORT=On") << "a refused batch is not reported as running";

    camera.startsBatch = true;
    (void)request(on);
    EXPECT_EQ(described("CAPTURE"), "Busy CAPTURE=On ABORT=Off");
    (void)request("<newSwitchVector device='Queltvor' name='CAPTURE'><oneSwitch name='ABORT'>On</oneSwitch></newSwitchVector>");
    EXPECT_EQ(described("CAPTURE"), "Ok CAPTURE=Off ABORT=On");
    EXPECT_EQ(log.calls, (QStringList{"captureBatch", "captureBatch", "abortAction"}));

    // A write that turns nothing on, and a write naming a switch the property lacks, send nothing
    // and call no window method, so the log keeps its three calls.
    for (const char *nothing : {"<newSwitchVector device='Queltvor' name='CAPTURE'><oneSwitch name='CAPTURE'>Off</oneSwitch>"
                                "<oneSwitch name='ABORT'>Off</oneSwitch></newSwitchVector>",
                                "<newSwitchVector device='Queltvor' name='CAPTURE'><oneSwitch name='START'>On</oneSwitch>"
                                "</newSwitchVector>"}) {
        EXPECT_EQ(request(nothing), "") << nothing;
        EXPECT_EQ(described("CAPTURE"), "Ok CAPTURE=Off ABORT=On") << nothing;
    }
    EXPECT_EQ(log.calls.size(), 3);
}

TEST_F(QVServerTest, ACameraWriteSelectsByTitleOnlyWhileTheChoiceIsOpen)
{
    server->defCamera();
    (void)untilMarker();
    const QByteArray camB = "<newSwitchVector device='Queltvor' name='CAMERA'><oneSwitch name='Cam A'>Off</oneSwitch>"
                            "<oneSwitch name='Cam B'>On</oneSwitch></newSwitchVector>";
    // While the window's choice is closed, the server ignores the selection; an unknown title is
    // ignored as well, and neither calls the window.
    camera.choiceEnabled = false; // a batch runs
    EXPECT_EQ(request(camB), "");
    camera.choiceEnabled = true;
    EXPECT_EQ(request("<newSwitchVector device='Queltvor' name='CAMERA'><oneSwitch name='Cam C'>On</oneSwitch>"
                      "</newSwitchVector>"),
              "");
    EXPECT_EQ(log.calls, QStringList());
    EXPECT_EQ(described("CAMERA"), "Idle None=On Cam A=Off Cam B=Off");

    // value(0) gives an empty string if nothing was sent, so the check fails cleanly instead of
    // indexing out of range.
    EXPECT_EQ(vectors(request(camB)).value(0), "setSwitchVector CAMERA");
    EXPECT_EQ(log.calls, (QStringList{"selectCamera Cam B", "cameraSelected"}));
    EXPECT_EQ(described("CAMERA"), "Busy None=Off Cam A=Off Cam B=On");

    log.calls.clear();
    // Focuser writes follow the same path: selectFocuser, then focuserSelected; each move switch
    // calls its own move method.
    server->defFocuser();
    (void)request("<newSwitchVector device='Queltvor' name='FOCUSER'><oneSwitch name='Focuser Simulator'>On</oneSwitch>"
                  "</newSwitchVector>");
    (void)request("<newSwitchVector device='Queltvor' name='MOVE'><oneSwitch name='OUTWARD'>On</oneSwitch></newSwitchVector>");
    (void)request("<newSwitchVector device='Queltvor' name='MOVE'><oneSwitch name='INWARD'>On</oneSwitch></newSwitchVector>");
    EXPECT_EQ(log.calls, (QStringList{"selectFocuser Focuser Simulator", "focuserSelected", "moveOut", "moveIn"}));
}

TEST_F(QVServerTest, RequestsForAnotherDeviceWorkNoWindowAndShowNothing)
{
    camera.selected = 1;
    camera.connected = true;
    server->setCamera();
    server->defCamera();
    (void)untilMarker();
    // Each write names a property this device has, but for another device, so none of them may
    // reach a window or the status.
    for (const char *other :
         {"<newSwitchVector device='Other' name='CAPTURE' message='go'><oneSwitch name='CAPTURE'>On</oneSwitch></newSwitchVector>",
          "<newSwitchVector device='Other' name='CAMERA'><oneSwitch name='Cam B'>On</oneSwitch></newSwitchVector>",
          "<newSwitchVector device='Other' name='MOVE'><oneSwitch name='INWARD'>On</oneSwitch></newSwitchVector>",
          "<newNumberVector device='Other' name='BATCH'><oneNumber name='COUNT'>9</oneNumber></newNumberVector>",
          "<newTextVector device='Other' name='NAME' message='x'><oneText name='NAME'>../x</oneText></newTextVector>"})
        EXPECT_EQ(request(other), "") << other;
    EXPECT_EQ(log.calls, QStringList());
    EXPECT_EQ(status.lastMessage(), "");
    // CAPTURE keeps the state from the connected camera with nothing remaining, untouched by the
    // CAPTURE write for the other device.
    EXPECT_EQ(described("CAPTURE"), "Ok CAPTURE=Off ABORT=On");
}

/// What a client's model holds, taken at each of its notifications on its parser thread: the only
/// thread that changes the model, so walking it there races with nothing. The test reads the copies.
class MirrorModel : public INDIClientDelegate {
public:
    /// Made before the client's parser thread starts.
    explicit MirrorModel(std::weak_ptr<INDIClient> client) : client_(std::move(client)) {}

    /// "name=value" of each item of the CAMERA property.
    QStringList cameraMembers() const
    {
        // The copies are written on the parser thread and read on the test thread, so both sides
        // take the mutex.
        std::lock_guard lock(mutex_);
        return cameraMembers_;
    }
    qsizetype propertyCount() const
    {
        std::lock_guard lock(mutex_);
        return propertyCount_;
    }

    // Every notification refreshes the snapshot, so the copies always match the model after its
    // latest change.
    void connected(const std::shared_ptr<INDIClient> &) override { take(); }
    void messageReceived(const std::shared_ptr<INDIDevice> &, const QString &) override { take(); }
    void deviceAdded(const std::shared_ptr<INDIDevice> &) override { take(); }
    void groupAdded(const std::shared_ptr<INDIGroup> &) override { take(); }
    void propertyDefined(const std::shared_ptr<INDIProperty> &) override { take(); }
    void itemDefined(const std::shared_ptr<INDIItem> &) override { take(); }
    void itemUpdated(const std::shared_ptr<INDIItem> &) override { take(); }
    void propertyUpdated(const std::shared_ptr<INDIProperty> &) override { take(); }
    void deviceRemoved(const std::shared_ptr<INDIDevice> &) override { take(); }
    void groupRemoved(const std::shared_ptr<INDIGroup> &) override { take(); }
    void propertyRemoved(const std::shared_ptr<INDIProperty> &) override { take(); }
    void disconnected(const std::shared_ptr<INDIClient> &, const QString &) override { take(); }

private:
    // The walk runs unlocked on the parser thread, and the lock is held only while storing the
    // results. If the client is already gone, the previous snapshot stays.
    void take()
    {
        const auto client = client_.lock();
        if (!client)
            return;
        QStringList members;
        qsizetype count = 0;
        for (const auto &device : client->devices())
            for (const auto &group : device->groups())
                for (const auto &property : group->properties()) {
                    ++count;
                    if (property->name() == "CAMERA")
                        for (const auto &item : property->items())
                            members << item->name() + u'=' + item->valueText();
                }
        std::lock_guard lock(mutex_);
        cameraMembers_ = members;
        propertyCount_ = count;
    }

    // A weak pointer, so the mirror never keeps the client alive.
    const std::weak_ptr<INDIClient> client_;
    mutable std::mutex mutex_;
    QStringList cameraMembers_;
    qsizetype propertyCount_ = 0;
};

TEST_F(QVServerTest, AClientConnectedAllAlongMirrorsExactlyTheNewCameraListAfterItShrinks)
{
    // The raw client comes back once the mirror has all its definitions, which go to every client, and
    // the old raw client's connection is gone, so that counting connections finds the new one.
    client.reset();
    // The fixture's raw client is dropped first and the test waits for zero connections, so the
    // later wait for two counts only the mirror and the new raw client.
    ASSERT_TRUE(testkit::runUntil([&] { return server->connections().isEmpty(); }));
    clienttest::FakeController controller;
    std::shared_ptr<QKStream> stream = QKStream::initWithHost(QStringLiteral("127.0.0.1"), server->port());
    ASSERT_TRUE(stream);
    auto mirror = INDIClient::initWithController(&controller, QStringLiteral("localhost"), stream, false);
    auto model = std::make_shared<MirrorModel>(mirror);
    controller.addDelegate(model);
    // Parses until the stream closes; the stream must be closed before join, or join would not
    // return.
    std::thread parsing([&] { INDIParser(stream).parseWithDelegate(mirror); });
    const auto members = [&] { return model->cameraMembers(); };
    const auto propertyCount = [&] { return model->propertyCount(); };
    mirror->write(QStringLiteral("<getProperties version='1.7'/>"));
    server->defCamera();
    const QStringList three{"None=On", "Cam A=Off", "Cam B=Off"};
    // 11 is every property of the device: CAMERA, CAPTURE, BATCH, NAME, CCD_INFO, CAPTURE_INFO,
    // FOCUSER_INFO, FOCUSER, STEP, MOVE and FITS_HEADER.
    EXPECT_TRUE(testkit::runUntil([&] { return members() == three && propertyCount() == 11; }))
        << members().join(", ").toStdString();
    client = std::make_unique<nettest::RawClient>(server->port());
    ASSERT_TRUE(testkit::runUntil([&] { return server->connections().size() == 2; }));

    // The list shrinks to two titles and index 1 now selects "Cam B".
    camera.titles = {QStringLiteral("None"), QStringLiteral("Cam B")};
    camera.selected = 1;
    server->defCamera();
    // A changed title list makes defCamera delete CAMERA and define it again, rather than update
    // it.
    EXPECT_EQ(vectors(untilMarker()), (QStringList{"delProperty CAMERA", "defSwitchVector CAMERA"}));
    const QStringList two{"None=Off", "Cam B=On"};
    // The mirror must end with exactly the two new members, with no leftover "Cam A" from the old
    // definition.
    EXPECT_TRUE(testkit::runUntil([&] { return members() == two; })) << members().join(", ").toStdString();

    // Closing the stream ends the parser's loop, so the thread can be joined before the stream and
    // the mirror go out of scope.
    stream->close();
    parsing.join();
}

} // namespace
