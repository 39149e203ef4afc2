// The program's INDI device over the real camera and focuser windows on their simulators, worked and read
// by the INDI tools, directly and through indiserver; fitsverify judges the frames it makes them take.
#include "drivers/simulator/SICamera.h"
#include "drivers/simulator/SIFocuser.h"
#include "indi/devices/QVServer.h"
#include "main/ServedWindowAdapters.h"
#include "panels/FocuserWindow.h"
#include "panels/QKFocuserController.h"
#include "support/Defaults.h"

#include "../app/CameraWindowFixture.h"
#include "FitsVerify.h"
#include "PrivateINDIServer.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace camerawindow;
using namespace std::chrono_literals;
using testkit::runUntil;

namespace {

// Registers nettest::NoDNSSDDaemon as a global environment for the tests of this program.
const auto *environment = ::testing::AddGlobalTestEnvironment(new nettest::NoDNSSDDaemon);

/// Every property of the device as indi_getprop reports its attributes: "NAME group|label|perm".
const QStringList deviceProperties{
    "CAMERA Camera Controller|Camera|rw",       "CAPTURE Camera Controller|Capture|rw", "BATCH Camera Controller|Batch|rw",
    "NAME Camera Controller|Name|rw",           "CCD_INFO Info|CCD info|ro",            "CAPTURE_INFO Info|Capture info|ro",
    "FOCUSER_INFO Info|Focuser info|ro",        "FOCUSER Focuser Controller|Focuser|rw", "STEP Focuser Controller|Step|rw",
    "MOVE Focuser Controller|Move|rw",          "FITS_HEADER FITS|FITS Header|rw",
};

/// The device's members as indi_getprop names them, the pop-ups' entries included.
const QStringList deviceMembers{
    "CAMERA.No Camera",         "CAMERA.CCD Simulator",   "CAPTURE.CAPTURE",        "CAPTURE.ABORT",
    "BATCH.DURATION",      "BATCH.TIMELAPSE",        "BATCH.COUNT",            "NAME.NAME",
    "CCD_INFO.CCD_MAX_X",  "CCD_INFO.CCD_MAX_Y",     "CCD_INFO.CCD_PIXEL_SIZE_X", "CCD_INFO.CCD_PIXEL_SIZE_Y",
    "CAPTURE_INFO.CURRENT_IMAGE", "CAPTURE_INFO.REMAINING_TIME", "FOCUSER_INFO.FOCUSER_POSITION",
    "FOCUSER.No focuser",        "FOCUSER.Focuser Simulator", "STEP.STEP",            "MOVE.INWARD",
    "MOVE.OUTWARD",        "FITS_HEADER.RA",         "FITS_HEADER.DEC",        "FITS_HEADER.APERTURE",
    "FITS_HEADER.FOCALLEN", "FITS_HEADER.SITELONG",  "FITS_HEADER.SITELAT",
};

/// An INDI tool's run: exit code (-1 when it did not finish) and its standard output.
struct ToolRun {
    // Stays -1 when the tool failed to start, timed out or crashed; the output is then empty.
    int exitCode = -1;
    QString output;
};

// Each test gets the camera window on the simulator camera, the focuser window on the simulator
// focuser, and the program's INDI device serving both, so the INDI tools can drive them as peers.
class QVServerPeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // Stepper mode is set as a default before any window reads it.
        defaults().setBool(true, QStringLiteral("useStepperMode"));
        server = QVServer::create();
        // A zero port would mean the device is not listening.
        ASSERT_NE(server->port(), 0);

        // The batch list, edition and server are attached before initialize, and the save folder
        // after it.
        window().setBatchController(&batchList);
        window().setEdition(fakeVendorEdition(driver));
        window().setServer(server.get());
        window().initialize();
        window().setFolder(folder.path());
        // Waits until one camera, the simulator, is listed; that needs the sample files beside the
        // test.
        ASSERT_TRUE(waitForCameras(window(), 1)) << "simulator samples missing beside the test";
        auto simulator = std::dynamic_pointer_cast<SICamera>(window().devices().front());
        ASSERT_TRUE(simulator);
        simulator->setClock(std::make_shared<testkit::ManualClock>());

        FocuserDriverFactories factories;
        factories.simulator = [](QKDriverDelegate &delegate) { return SIFocuserDriver::create(delegate); };
        focuser = std::make_unique<QKFocuserController>(&focuserWindow, &focuserStatus, server.get(), std::move(factories));
        focuser->initialize();
        // Once ready, the popup lists "No focuser" and "Focuser Simulator", hence two entries.
        ASSERT_TRUE(runUntil([&] { return focuser->focuserPopup()->count() == 2; }));
        focuserAdapter = std::make_unique<ServedFocuserAdapter>(*focuser);

        server->setStatusController(&status);
        server->setCameraController(&cameraAdapter);
        server->setFocuserController(focuserAdapter.get());
        // The lists were reported before the device could read the windows.
        server->defCamera();
        server->defFocuser();
        server->setCamera();
        server->setFocuser();
    }
    void TearDown() override
    {
        window().shutdown();
        // The focuser device is disconnected only when one was made.
        if (focuser && focuser->device())
            focuser->device()->disconnect();
        // A short spell of the event loop lets queued work run before the server stops.
        testkit::runFor(20ms);
        server->stop();
    }

    QVCameraController &window() { return bench.window; }

    /// Runs the tool while the main loop serves the windows.
    ToolRun tool(const QString &program, const QStringList &arguments)
    {
        // The tool runs as a separate process against the device served from this one.
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForStarted(10000)) {
            ADD_FAILURE() << program.toStdString() << " did not start: " << process.errorString().toStdString();
            return {};
        }
        // Waits with the event loop running, because the device answers the tool from this
        // process's main loop, which a blocking waitForFinished would not run.
        if (!runUntil([&] { return process.state() == QProcess::NotRunning; }, 30s)) {
            // After 30 s the tool is killed and reaped, and the empty ToolRun gives exit code -1.
            process.kill();
            process.waitForFinished(5000);
            ADD_FAILURE() << program.toStdString() << " did not finish";
            return {};
        }
        // A crash counts as -1; otherwise the tool's own exit code is kept.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput())};
    }
    /// "key=value" lines of indi_getprop for the query, as a map without the device name. A wildcard query
    /// always takes the whole wait.
    QMap<QString, QString> getprop(int port, const QString &query, int wait = 1)
    {
        const ToolRun run = tool(QStringLiteral("indi_getprop"), {QStringLiteral("-p"), QString::number(port), QStringLiteral("-t"),
                                                                 QString::number(wait), query});
        QMap<QString, QString> values;
        // Each line reads device.property.member=value.
        for (const QString &line : run.output.split(u'\n', Qt::SkipEmptyParts)) {
            const qsizetype equals = line.indexOf(u'=');
            if (line.startsWith(QStringLiteral("Queltvor.")) && equals > 0)
                values.insert(line.mid(9, equals - 9), line.mid(equals + 1));
        }
        return values;
    }
    // A key missing from the reply gives an empty string.
    QString value(const QString &key) { return getprop(server->port(), QStringLiteral("Queltvor.") + key).value(key); }
    /// indi_setprop's exit code for the specs (options first).
    int setprop(const QStringList &specs)
    {
        // Options such as -n must come before the specs.
        return tool(QStringLiteral("indi_setprop"), QStringList{QStringLiteral("-p"), QString::number(server->port())} + specs)
            .exitCode;
    }
    /// What indi_getprop lists of the device on that port, as "NAME group|label|perm" and "PROPERTY.MEMBER".
    std::pair<QStringList, QStringList> listing(int port, int wait)
    {
        // Three wildcard queries read the group, label and permission of every property, each
        // taking the whole wait. With the member query below, one listing costs four waits.
        const auto group = getprop(port, QStringLiteral("Queltvor.*._GROUP"), wait);
        const auto label = getprop(port, QStringLiteral("Queltvor.*._LABEL"), wait);
        const auto perm = getprop(port, QStringLiteral("Queltvor.*._PERM"), wait);
        QStringList properties;
        for (auto entry = group.begin(); entry != group.end(); ++entry) {
            // The property name is the key up to its first dot: "CAMERA._GROUP" gives "CAMERA".
            const QString name = entry.key().section(u'.', 0, 0);
            // Joins the three as "CAMERA Camera Controller|Camera|rw", the form of
            // deviceProperties.
            properties << name + u' ' + entry.value() + u'|' + label.value(name + QStringLiteral("._LABEL")) + u'|' +
                              perm.value(name + QStringLiteral("._PERM"));
        }
        QStringList members = getprop(port, QStringLiteral("Queltvor.*.*"), wait).keys();
        // Both lists are sorted, so they compare with sorted() of the constants whatever order the
        // replies came in.
        properties.sort();
        members.sort();
        return {properties, members};
    }

    // Members are built in this order: focuserStatus reads focuserWindow and cameraAdapter reads
    // bench, both declared above them.
    QTemporaryDir folder;
    CameraWindowBench bench;
    SavingBatchList batchList;
    std::shared_ptr<FakeDriver> driver;
    QKStatusController status;
    FocuserWindow focuserWindow;
    QKStatusController focuserStatus{focuserWindow.statusText()};
    std::shared_ptr<QVServer> server;
    std::unique_ptr<QKFocuserController> focuser;
    ServedCameraAdapter cameraAdapter{bench.window};
    std::unique_ptr<ServedFocuserAdapter> focuserAdapter;
};

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

TEST_F(QVServerPeers, TheToolsListEveryPropertyDirectlyAndThroughIndiserver)
{
    // A wait of one second, against the device's own port.
    const auto direct = listing(server->port(), 1);
    EXPECT_EQ(direct.first, sorted(deviceProperties));
    EXPECT_EQ(direct.second, sorted(deviceMembers));

    // indiserver takes the device from the server's port as a remote driver, so its own clients
    // see it under the same name.
    PrivateINDIServer chained({QStringLiteral("Queltvor@localhost:%1").arg(server->port())});
    ASSERT_TRUE(chained.isRunning());
    // indiserver reaches the device through a connection of its own, which takes a moment more.
    const auto through = listing(chained.port(), 3);
    EXPECT_EQ(through.first, sorted(deviceProperties));
    EXPECT_EQ(through.second, sorted(deviceMembers));
    // No camera has been chosen yet, so its simulator entry reads Off through the chain as well.
    EXPECT_EQ(chained.getprop(QStringLiteral("Queltvor.CAMERA.CCD Simulator")), "Off");
}

TEST_F(QVServerPeers, ToolsTakeABatchOfTwoFramesWithTheirHeaderValuesAndMoveTheFocuser)
{
    auto simulator = window().devices().front();
    // Turning the simulator entry on connects the camera window to it.
    ASSERT_EQ(setprop({QStringLiteral("Queltvor.CAMERA.CCD Simulator=On")}), 0);
    ASSERT_TRUE(runUntil([&] { return window().cameraConnected(); }));
    EXPECT_EQ(value(QStringLiteral("CAMERA._STATE")), "Ok");
    const auto ccd = getprop(server->port(), QStringLiteral("Queltvor.CCD_INFO.*"));
    // The CCD size the device reports is the simulator's resolution.
    EXPECT_EQ(ccd.value("CCD_INFO.CCD_MAX_X").toLongLong(), simulator->resolution().width);
    EXPECT_EQ(ccd.value("CCD_INFO.CCD_MAX_Y").toLongLong(), simulator->resolution().height);
    EXPECT_DOUBLE_EQ(ccd.value("CCD_INFO.CCD_PIXEL_SIZE_X").toDouble(), 4.54);
    EXPECT_DOUBLE_EQ(ccd.value("CCD_INFO.CCD_PIXEL_SIZE_Y").toDouble(), 4.54);

    // A number write to a read-only vector, sent without checking, changes nothing.
    EXPECT_EQ(setprop({QStringLiteral("-n"), QStringLiteral("Queltvor.CCD_INFO.CCD_MAX_X=1")}), 0);
    // The whole CCD_INFO map is unchanged from the read before the write.
    EXPECT_EQ(getprop(server->port(), QStringLiteral("Queltvor.CCD_INFO.*")), ccd);

    // One spec sets several members in order: duration 0, timelapse 0 and count 2.
    ASSERT_EQ(setprop({QStringLiteral("Queltvor.BATCH.DURATION;TIMELAPSE;COUNT=0;0;2")}), 0);
    ASSERT_EQ(setprop({QStringLiteral("Queltvor.NAME.NAME=Pleiades")}), 0);
    // RA 5.5, focal length 1000 and aperture 200 go to the FITS header vector.
    ASSERT_EQ(setprop({QStringLiteral("Queltvor.FITS_HEADER.RA;FOCALLEN;APERTURE=5.5;1000;200")}), 0);
    // The name and count reach the window through the event loop, so both are awaited.
    ASSERT_TRUE(runUntil([&] { return window().nameText()->text() == "Pleiades" && window().countCombo()->currentText() == "2"; }));
    // Each tool ends once it has sent; the server may read the header's values after the others.
    EXPECT_TRUE(runUntil([&] { return server->fitsHeader().value(0) == "RA      =                  5.5 / JNow RA [hours]"; }))
        << server->fitsHeader().join(u'|').toStdString();

    ASSERT_EQ(setprop({QStringLiteral("Queltvor.CAPTURE.CAPTURE=On")}), 0);
    // The batch is over when both frames have names and none remain.
    ASSERT_TRUE(runUntil([&] { return batchList.names.size() == 2 && window().remainingCount() == 0; }, 60s));
    // Both frames must also have been saved.
    ASSERT_EQ(batchList.saved.size(), 2);
    for (const QString &path : batchList.saved) {
        EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("Pleiades"))) << path.toStdString();
        // fitsverify reads each file, and its report must begin with "verification OK".
        EXPECT_TRUE(fitsverify(path).startsWith(QStringLiteral("verification OK"))) << fitsverify(path).toStdString();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The RA card must lie within the first four 2880-byte FITS blocks.
        EXPECT_TRUE(file.read(2880 * 4).contains("RA      =                  5.5 / JNow RA [hours]")) << path.toStdString();
    }
    // The capture vector returns to Ok after the batch.
    EXPECT_TRUE(runUntil([&] { return value(QStringLiteral("CAPTURE._STATE")) == "Ok"; }));

    ASSERT_EQ(setprop({QStringLiteral("Queltvor.FOCUSER.Focuser Simulator=On")}), 0);
    ASSERT_TRUE(runUntil([&] { return focuser->focuserConnected(); }));
    ASSERT_EQ(setprop({QStringLiteral("Queltvor.STEP.STEP=30")}), 0);
    // The step value shows up in the focuser window's step field.
    ASSERT_TRUE(runUntil([&] { return focuser->stepField()->text() == "30"; }));
    ASSERT_EQ(setprop({QStringLiteral("Queltvor.MOVE.INWARD=On")}), 0);
    // Either sign is accepted; only the distance of 30 steps is checked.
    ASSERT_TRUE(runUntil([&] { return std::llabs(focuser->device()->position()) == 30; }));
    // Kept so that the position the device reports over INDI can be compared with the focuser's
    // own.
    const int64_t position = focuser->device()->position();
    EXPECT_EQ(value(QStringLiteral("MOVE._STATE")), "Ok");
    EXPECT_TRUE(runUntil([&] { return value(QStringLiteral("FOCUSER_INFO.FOCUSER_POSITION")).toLongLong() == position; }));
    // The vector state of the position is Ok as well.
    EXPECT_EQ(value(QStringLiteral("FOCUSER_INFO._STATE")), "Ok");
}
