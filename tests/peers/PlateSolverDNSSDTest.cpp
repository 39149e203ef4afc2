// The plate solver finds a local astrometry service published on the test's own Avahi daemon, reaches
// it at the address Avahi resolved, and uploads a frame that fitsverify accepts.
#include "panels/QPSolverController.h"

#include "../panels/FakeAstrometryService.h"
#include "../panels/PlateSolverTestSupport.h"
#include "../platform/dnssd/PrivateAvahi.h"
#include "EventLoop.h"
#include "QtPrinters.h"
#include "Settings.h"
#include "platform/dnssd/DNSSDPublisher.h"
#include "support/PrivateFolder.h"

#include "ui_PlateSolverPanel.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace solvertest;
using namespace std::chrono_literals;

namespace {

// Registers the shared peers environment with GoogleTest for this program; peers() returns its
// private Avahi daemon.
const auto *environment = ::testing::AddGlobalTestEnvironment(new dnssdtest::PeersEnvironment);
dnssdtest::PrivateAvahi &peers() { return dnssdtest::PeersEnvironment::peers(); }

TEST(PlateSolverDNSSDTest, APublishedLocalServiceIsFoundSolvesAndGoesAway)
{
    // Each test starts the daemon itself and stops with a fatal failure if it cannot.
    ASSERT_TRUE(peers().startAvahi());
    testkit::ScopedSettings settings;
    FakeAstrometryService service;
    service.reply("/api/upload", {R"({"status": "success"})"});
    // Canned replies: one successful upload, then a finished job whose calibration the panel will
    // show.
    service.reply("/api/status", {R"({"status": "done", "calibration": {"ra": 150, "dec": -5.5, "orientation": 179.6, "pixscale": 1.2345}})"});
    // The published name carries the service's port, and the URL checks below rely on both.
    auto publisher = DNSSDPublisher::publish(DNSSDService(QStringLiteral("Queltvor test solver %1").arg(service.port()),
                                                          QStringLiteral("_astrometry._tcp"), QString(), service.port()));

    std::shared_ptr<FITSImage> frame = makeFrame(64, 48);
    RecordingTelescope telescope;
    QPSolverController solver([&] { return frame; }, &telescope);
    solver.setClock(std::make_shared<FastClock>());
    solver.initialize();
    Ui::PlateSolverPanel &ui = solver.ui();
    const QString portSuffix = QStringLiteral(":%1").arg(service.port());
    // Discovery is asynchronous: the panel's local URL ends with the port only once the service
    // has been found and resolved.
    ASSERT_TRUE(testkit::runUntil([&] { return ui.localURLText->text().endsWith(portSuffix); }, 20s)) << ui.localURLText->text();
    // The check expects the URL's host to begin with the published name in lower case, spaces
    // turned to hyphens.
    EXPECT_TRUE(ui.localURLText->text().startsWith("http://queltvor-test-")) << ui.localURLText->text();
    EXPECT_TRUE(ui.localServiceButton->isEnabled());
    EXPECT_TRUE(ui.localServiceButton->isChecked());

    // The address names a host only Avahi knows: the request goes to the address it resolved.
    solver.solve();
    // A failed or stalled solve shows here as a timeout, or below as a status other than Done.
    ASSERT_TRUE(testkit::runUntil([&] { return !solver.running(); }, 20s));
    EXPECT_EQ(ui.statusText->text(), "Done");
    ASSERT_EQ(service.count("/api/upload"), 1);

    // The folder, and the file written into it, are removed when the test ends.
    QTemporaryDir folder(privateFolder() + "/uploaded-XXXXXX");
    const QString path = folder.filePath("uploaded.fits");
    QFile uploaded(path);
    ASSERT_TRUE(uploaded.open(QIODevice::WriteOnly));
    // The first recorded request's body is saved so fitsverify can read it; the count above shows
    // it to be the single upload.
    uploaded.write(service.requests().first().body);
    uploaded.close();
    QProcess fitsverify;
    // Merged channels put fitsverify's whole report into one text for the failure messages.
    fitsverify.setProcessChannelMode(QProcess::MergedChannels);
    fitsverify.start("fitsverify", {path});
    ASSERT_TRUE(fitsverify.waitForFinished(60000)) << "fitsverify did not run";
    const QString verdict = QString::fromLocal8Bit(fitsverify.readAll());
    EXPECT_EQ(fitsverify.exitCode(), 0) << verdict;
    EXPECT_TRUE(verdict.contains("0 warning(s) and 0 error(s)")) << verdict;

    // Withdrawing the publication must clear the URL, disable the local choice and fall back to
    // the web service.
    publisher->stop();
    ASSERT_TRUE(testkit::runUntil([&] { return ui.localURLText->text().isEmpty(); }, 20s));
    EXPECT_FALSE(ui.localServiceButton->isEnabled());
    EXPECT_TRUE(ui.webServiceButton->isChecked());
}

} // namespace
