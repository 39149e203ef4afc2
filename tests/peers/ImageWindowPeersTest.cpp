/*
 * Checks the image window against outside programs and services. ImageWindowFiles opens FITS files
 * through the controller's file panel as a user would, using frames written by astropy and by the
 * app's own FITSImage, and checks the pixel readout and the handling of a bad file. FileBrowser
 * starts one private dbus-daemon for the whole suite, sets the session bus address before the
 * program first uses it, and catches the file URLs that QDesktopServices is asked to open. With no
 * file manager on the bus, showInFileBrowser must open the file's folder; with a fake FileManager1
 * service, it must ask that service to show the file instead.
 */
#include "app/FileBrowser.h"
#include "app/QKStatusController.h"
#include "app/QVImageController.h"
#include "app/QVImageWindow.h"
#include "image/FITSImage.h"

#include "AppFakes.h"
#include "ChildProcess.h"
#include "EventLoop.h"
#include "QtPrinters.h"
#include "Settings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Runs the script with python3 -c, so the arguments arrive as sys.argv[1:]; returns -1 if the
// script runs past two minutes or crashes, and fills output with stdout and then stderr only when
// it finishes.
int runPython(const QString &script, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-c"), script} + arguments);
    if (!process.waitForFinished(120000))
        return -1;
    *output = QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

class ImageWindowFiles : public ::testing::Test {
protected:
    /// Chooses the file in the open panel as a person would, and confirms.
    void choose(const QString &path)
    {
        // load() opens the panel without blocking, so the test can inspect it and then accept it.
        controller.load();
        QFileDialog *panel = controller.openPanel();
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(panel->nameFilters(), QStringList{QStringLiteral("FITS files (*.fit *.fits)")});
        EXPECT_EQ(panel->labelText(QFileDialog::Accept), QStringLiteral("Select FITS file"));
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        panel->selectFile(path);
        QMetaObject::invokeMethod(panel, "accept");
        // The panel must be gone after the accept, showing that the choice was handled.
        EXPECT_TRUE(testkit::runUntil([&] { return controller.openPanel() == nullptr; }, 5s)) << "the panel closes";
    }

    testkit::ScopedSettings settings;
    QTemporaryDir folder;
    // The rig owns the window, controller, status controller and log; the members below are
    // references into it.
    testkit::ImageWindowRig rig;
    testkit::CallLog &log = rig.log;
    QVImageWindow &window = rig.window;
    QKStatusController &statusController = rig.statusController;
    QVImageController &controller = rig.controller;
};

TEST_F(ImageWindowFiles, AFrameAstropyWroteOpensAndReadsOutTopRowFirst)
{
    const QString path = folder.filePath(QStringLiteral("astropy.fits"));
    QString output;
    // A 3-row by 4-column array of 16-bit values, from 0 to 65535, written by astropy, so the
    // reader is checked against an outside writer.
    ASSERT_EQ(runPython(QStringLiteral(R"(
import sys
import numpy as np
from astropy.io import fits
data = np.array([[0, 100, 200, 65535], [1, 32768, 40000, 7], [2, 3, 4, 5]], dtype=np.uint16)
fits.PrimaryHDU(data).writeto(sys.argv[1])
)"),
                        {path}, &output),
              0)
        << qPrintable(output);
    choose(path);
    ASSERT_NE(controller.current(), nullptr) << qPrintable(statusController.lastMessage());
    EXPECT_EQ(controller.current()->width(), 4);
    EXPECT_EQ(controller.current()->height(), 3);

    // The frame is magnified to fit; the readout of a view point counts rows from the bottom.
    const int rows[3][4] = {{0, 100, 200, 65535}, {1, 32768, 40000, 7}, {2, 3, 4, 5}};
    // View points are divided by the zoom, so each one lands in the middle of one pixel at any
    // magnification.
    const double zoom = controller.zoom();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            controller.moved(QPointF((x + 0.5) / zoom, (y + 0.5) / zoom));
            // Row y of points reads data row 2 - y: the point at (0.5, 0.5) pixels must read [0,
            // 0] = 2, and the one in the third row and fourth column must read [3, 2] = 65535.
            EXPECT_EQ(window.ui.mousePosition->text(), QStringLiteral("[%1, %2] = %3").arg(x).arg(y).arg(rows[2 - y][x]));
        }
}

TEST_F(ImageWindowFiles, AFileThatIsNoFITSKeepsTheFrameShownAndSaysWhich)
{
    const QString good = folder.filePath(QStringLiteral("good.fits"));
    // A small frame written by the app's own writer, which makes the good file.
    ASSERT_TRUE(std::make_shared<FITSImage>(4, 4, FITSImage::Plane(16, 500))->saveTo(good, false));
    choose(good);
    const auto shown = controller.current();
    ASSERT_NE(shown, nullptr);

    const QString bad = folder.filePath(QStringLiteral("bad.fits"));
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A header line whose value is not valid FITS, which the reader must refuse.
    file.write("SIMPLE = nonsense");
    file.close();
    choose(bad);
    // The failed load keeps the very same frame object shown.
    EXPECT_EQ(controller.current(), shown);
    EXPECT_EQ(statusController.lastMessage(), QStringLiteral("Cannot read %1").arg(bad));

    controller.load();
    ASSERT_NE(controller.openPanel(), nullptr);
    // Rejecting the panel is a cancel, and the frame stays.
    controller.openPanel()->reject();
    EXPECT_EQ(controller.current(), shown) << "cancel changes nothing";
}

// A file manager of the test's own on the private session bus.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // URIs received by ShowItems, in the order of the calls.
    QStringList shown;
public slots:
    // The method of the FileManager1 interface; its second argument is ignored.
    void ShowItems(const QStringList &uris, const QString &)
    {
        shown << uris;
    }
};

// Receives what the desktop is asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Registered as the handler for file URLs, so an open of such a URL through QDesktopServices
    // lands in this list.
    void open(const QUrl &url) { opened << url; }
};

class FileBrowser : public ::testing::Test {
protected:
    // Starts one private dbus-daemon for the suite and waits up to 10 s for its socket to appear.
    static void SetUpTestSuite()
    {
        // Created with new so they outlive every test; TearDownTestSuite frees them.
        bus_ = new QProcess;
        busFolder_ = new QTemporaryDir;
        const QString socket = busFolder_->filePath(QStringLiteral("session_bus"));
        const QString config = busFolder_->filePath(QStringLiteral("session.conf"));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // No service folders: nothing may be started on the bus's behalf.
        file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>\n"
                                  "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                  "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n")
                       .arg(socket)
                       .toUtf8());
        file.close();
        testkit::startDyingWithTest(*bus_, QStringLiteral("dbus-daemon"),
                                    {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + config});
        const QDeadlineTimer deadline(10000);
        // The socket file appearing marks the daemon as ready; a daemon that has exited ends the
        // wait early, and the tests' bus check then fails.
        while (!QFile::exists(socket) && !deadline.hasExpired() && bus_->state() != QProcess::NotRunning)
            QThread::msleep(10);
        address_ = QStringLiteral("unix:path=") + socket;
        // Before the program's first use of the session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
    }
    static void TearDownTestSuite()
    {
        bus_->terminate();
        bus_->waitForFinished(5000);
        delete bus_;
        delete busFolder_;
    }

    // Routes file URLs to this test's catcher; the destructor removes the handler again.
    FileBrowser() { QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open"); }
    ~FileBrowser() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    static inline QProcess *bus_ = nullptr;
    static inline QTemporaryDir *busFolder_ = nullptr;
    static inline QString address_;
    UrlCatcher catcher;
    QTemporaryDir folder;
};

TEST_F(FileBrowser, WithoutAFileManagerTheFolderOpens)
{
    // The session bus here is the private daemon, through the address set in SetUpTestSuite.
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "dbus-daemon did not start";
    const QString file = folder.filePath(QStringLiteral("frame 001.fits"));
    // No one owns the FileManager1 name on this bus, so the folder holding the file must be opened
    // instead.
    showInFileBrowser(file);
    EXPECT_TRUE(testkit::runUntil([&] { return !catcher.opened.isEmpty(); }, 10s));
    // The URL opened is the file's folder, not the file.
    EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(folder.path())});
}

TEST_F(FileBrowser, AFileManagerOnTheBusIsAskedToShowTheFile)
{
    // A second, named connection, so the fake manager owns the service name apart from the
    // program's own session connection.
    QDBusConnection own = QDBusConnection::connectToBus(address_, QStringLiteral("file manager"));
    ASSERT_TRUE(own.isConnected());
    FakeFileManager manager;
    ASSERT_TRUE(own.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(own.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    const QString file = folder.filePath(QStringLiteral("frame 001.fits"));
    showInFileBrowser(file);
    EXPECT_TRUE(testkit::runUntil([&] { return !manager.shown.isEmpty(); }, 10s));
    // The file arrives as one fully encoded file URL, so the space in its name becomes %20.
    EXPECT_EQ(manager.shown, QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
    EXPECT_TRUE(manager.shown.value(0).endsWith(QStringLiteral("/frame%20001.fits")));
    // Waits briefly, so a folder open made as a fallback would have arrived by now.
    testkit::runFor(200ms);
    EXPECT_TRUE(catcher.opened.isEmpty()) << "no folder opened besides";
    // Releases the name, so later tests on the shared bus find no file manager.
    own.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("file manager"));
}

} // namespace

#include "ImageWindowPeersTest.moc"
