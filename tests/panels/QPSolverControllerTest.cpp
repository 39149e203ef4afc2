/*
 * Tests the plate-solver controller against fake HTTP services. Each test builds the controller
 * with a frame supplier and a recording telescope, and picks the local or the web service through
 * the panel's controls. It answers each request with canned or handled replies, then checks the
 * status line, the four coordinate fields, the requests the fake received and the log. A local
 * solve uploads the saved frame and then polls a status path. A web solve logs in, uploads, polls
 * the submission for a job, and then polls that job's info. The fixture's helpers run the event
 * loop until the solve has ended, so assertions see the finished state.
 */
#include "panels/QPSolverController.h"

#include "EventLoop.h"
#include "FakeAstrometryService.h"
#include "LogRecorder.h"
#include "PlateSolverTestSupport.h"
#include "QtPrinters.h"
#include "Settings.h"
#include "support/Defaults.h"
#include "support/PrivateFolder.h"
#include "support/TextConversions.h"

#include "ui_PlateSolverPanel.h"

#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace solvertest;
using namespace std::chrono_literals;

namespace {

// Calibration shared by the local "done" replies and the web job info. The expected fields show
// how it is displayed: ra 150 degrees becomes 150 / 15 = 10 hours, "10:00:00.00"; dec -5.5 becomes
// "-5:30:00.00"; orientation 179.6 rounds to "180"; pixscale 1.2345 becomes "1.23".
const QByteArray CALIBRATION = R"("calibration": {"ra": 150, "dec": -5.5, "orientation": 179.6, "pixscale": 1.2345})";

// Members are destroyed in reverse order, so the controller made in SetUp goes before the fake
// service, the telescope and the settings scope it may still refer to.
class QPSolverControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lambda reads the fixture's frame on every call, so a test that reassigns or resets
        // frame changes what the next solve or control update sees without rebuilding the
        // controller.
        solver = std::make_unique<QPSolverController>([this] { return frame; }, &telescope);
        // Polling pauses go through this clock, as ThrowingClock further down shows; it is set
        // before initialize() and before any solve starts.
        solver->setClock(std::make_shared<FastClock>());
        // initialize() copies the stored settings into the panel; KeyAndAddressComeFromTheSettings
        // calls it again after changing them.
        solver->initialize();
    }

    // Shorthand for the controller's panel widgets, used by every helper and test below.
    Ui::PlateSolverPanel &ui() { return solver->ui(); }

    // The local button starts disabled until discovery resolves a service, so it is enabled here
    // as a resolved service would enable it, then checked to pick the local flow.
    void chooseLocal(const QString &url)
    {
        ui().localURLText->setText(url);
        ui().localServiceButton->setEnabled(true);
        ui().localServiceButton->setChecked(true);
    }
    // Leaves the local address field untouched, so an address learned from discovery stays shown
    // while the web flow is used.
    void chooseWeb(const QString &url)
    {
        ui().publicURLText->setText(url);
        ui().webServiceButton->setChecked(true);
    }
    /// Presses Solve and waits for the solve to end.
    [[nodiscard]] bool solveAndWait()
    {
        // solve() both starts a solve and, while one runs, aborts it; this helper is only used
        // when no solve is running.
        solver->solve();
        return finish();
    }
    // Returns false if runUntil gives up before both conditions hold; callers wrap it in
    // ASSERT_TRUE so a solve that never ends fails the test instead of being read half-done.
    [[nodiscard]] bool finish()
    {
        return testkit::runUntil([&] { return !solver->running() && ui().solveButton->text() == "Solve"; });
    }
    QString status() { return ui().statusText->text(); }
    // Order is RA, Dec, orientation, pixel scale, matching every expected QStringList below.
    QStringList fields()
    {
        return {ui().raText->text(), ui().decText->text(), ui().orientationText->text(), ui().pixelScaleText->text()};
    }
    /// The web service's replies up to the job, for a job number 12.
    void serveWebUpToJob(FakeAstrometryService &web)
    {
        // Replies are served in order per path: the submission is polled through an empty job list
        // and a null entry before job 12 appears, and subid 7 is what makes the controller ask for
        // "/api/submissions/7".
        web.reply("/api/login", {R"({"status": "success", "message": "authenticated user: ", "session": "s1"})"});
        web.reply("/api/upload", {R"({"status": "success", "subid": 7})"});
        web.reply("/api/submissions/7", {R"({"jobs": []})", R"({"jobs": [null]})", R"({"jobs": [12]})"});
    }

    testkit::ScopedSettings settings;
    // A 60 by 40 frame is enough to encode and upload; the test that checks the field of view
    // swaps in a 6000 by 4000 frame.
    std::shared_ptr<FITSImage> frame = makeFrame(60, 40);
    // Records the names of the calls it receives, and the last position and field of view sent.
    RecordingTelescope telescope;
    FakeAstrometryService service;
    std::unique_ptr<QPSolverController> solver;
};

TEST_F(QPSolverControllerTest, StartsReadyWithTheWebServiceAndEnablesSolveOnlyWithAFrame)
{
    // The web service is the initial choice, and its address field starts as the public address.
    EXPECT_EQ(status(), "Ready");
    EXPECT_EQ(ui().statusText->textFormat(), Qt::PlainText) << "a service's text is never markup";
    EXPECT_TRUE(ui().webServiceButton->isChecked());
    EXPECT_FALSE(ui().localServiceButton->isEnabled());
    EXPECT_EQ(ui().publicURLText->text(), QPSolverController::publicServiceURL);
    EXPECT_TRUE(QPSolverController::publicServiceURL.startsWith("https://"));
    solver->updateControls();
    EXPECT_TRUE(ui().solveButton->isEnabled());
    // Dropping the frame makes the supplier return null, so the next updateControls() disables
    // Solve.
    frame.reset();
    solver->updateControls();
    EXPECT_FALSE(ui().solveButton->isEnabled());

    // Without a frame Solve only stores the settings.
    ui().apiKeyText->setText("key");
    // With no frame, solve() still writes the key and the service choice to the settings, yet
    // starts nothing.
    solver->solve();
    EXPECT_FALSE(solver->running());
    EXPECT_EQ(defaults().stringForKey("astrometry.apiKey"), "key");
    // The default true is passed so that reading false proves the web choice was written, not
    // merely absent.
    EXPECT_FALSE(defaults().boolForKey("astrometry.local", true));
}

TEST_F(QPSolverControllerTest, KeyAndAddressComeFromTheSettings)
{
    defaults().setObject("abc", "astrometry.apiKey");
    defaults().setObject("http://solver.example:8080", "astrometry.baseURL");
    // A second initialize() reloads the panel from the settings changed just above.
    solver->initialize();
    EXPECT_EQ(ui().apiKeyText->text(), "abc");
    EXPECT_EQ(ui().publicURLText->text(), "http://solver.example:8080");
}

TEST_F(QPSolverControllerTest, SolveIsRunningFromThePressAndASecondPressAborts)
{
    service.reply("/api/upload", {R"({"status": "success"})"});
    // A busy status with no end keeps the solve polling, leaving time to press Solve again
    // mid-flight.
    service.reply("/api/status", {R"({"status": "busy", "message": "Solving"})"});
    chooseLocal(service.url());
    solver->solve();
    // running() is true as soon as solve() returns, before any reply arrives; meanwhile Sync and
    // Slew are off.
    EXPECT_TRUE(solver->running());
    EXPECT_EQ(ui().solveButton->text(), "Abort");
    EXPECT_FALSE(ui().syncButton->isEnabled());
    EXPECT_FALSE(ui().slewButton->isEnabled());
    // Waits for two polls so the abort lands during polling, not before the upload.
    ASSERT_TRUE(testkit::runUntil([&] { return service.count("/api/status") >= 2; }));
    // The second press aborts; Solve stays disabled until the abort has finished, then comes back.
    solver->solve();
    EXPECT_FALSE(ui().solveButton->isEnabled());
    ASSERT_TRUE(finish());
    EXPECT_EQ(status(), "Aborted");
    EXPECT_TRUE(ui().solveButton->isEnabled());
    EXPECT_FALSE(ui().syncButton->isEnabled());
    // The abort does not start a new solve, so the upload happened once.
    EXPECT_EQ(service.count("/api/upload"), 1) << "one solve only";
}

TEST_F(QPSolverControllerTest, ASolutionIsShownRoundedAndSyncAndSlewSendWhatTheFieldsShow)
{
    // The large frame makes the field of view worth checking: it is derived from the frame's width
    // and height.
    frame = makeFrame(6000, 4000);
    // With no solution yet, Sync and Slew send nothing to the telescope.
    solver->sync();
    solver->slew();
    EXPECT_TRUE(telescope.calls.isEmpty()) << "nothing before the first solve";

    service.reply("/api/upload", {R"({"status": "success"})"});
    // The first poll is busy and the second done, so the controller must keep polling past "busy".
    service.reply("/api/status", {R"({"status": "busy"})", "{\"status\": \"done\", " + CALIBRATION + "}"});
    chooseLocal(service.url());
    ASSERT_TRUE(solveAndWait());
    EXPECT_EQ(fields(), QStringList({"10:00:00.00", "-5:30:00.00", "180", "1.23"}));
    EXPECT_EQ(status(), "Done");
    EXPECT_TRUE(ui().syncButton->isEnabled());
    EXPECT_TRUE(ui().slewButton->isEnabled());

    solver->sync();
    // Sync sends the position first and the field of view after it.
    EXPECT_EQ(telescope.calls, QStringList({"sync", "setFOV"}));
    // RA goes to the telescope in hours, 10, not in degrees, 150.
    EXPECT_NEAR(telescope.position[0], 10.0, 1e-9);
    EXPECT_NEAR(telescope.position[1], -5.5, 1e-9);
    // The width comes from the shown scale, not the reply's: 6000 px × 1.23 / 3600 = 2.05 degrees,
    // where 1.2345 would give 2.0575. The height is 4000 × 1.23 / 3600 ≈ 1.3667, and the third
    // value is the shown orientation, 180.
    EXPECT_NEAR(telescope.fov[0], 2.05, 1e-9);
    EXPECT_NEAR(telescope.fov[1], 1.3667, 1e-4);
    EXPECT_DOUBLE_EQ(telescope.fov[2], 180.0);

    // An edited field is what the slew sends.
    ui().raText->setText("5:30");
    solver->slew();
    EXPECT_EQ(telescope.calls.mid(2), QStringList({"slew", "setFOV"}));
    // The edited text "5:30" is read as 5.5 hours, so the fields, not the stored solution, drive
    // the slew.
    EXPECT_NEAR(telescope.position[0], 5.5, 1e-9);
}

// One row of the parameterized local flow: the upload's reply, the status replies in order, the
// status line expected at the end, and whether the fields end up empty.
struct LocalCase {
    const char *name;
    QByteArray uploadReply;       // empty: the port is closed
    QList<QByteArray> statusReplies;  // empty: no status endpoint
    QString status;
    // True where a failed solve empties the fields; false where they keep the "1"s written before
    // the solve.
    bool cleared;
};

class LocalFlowTest : public QPSolverControllerTest, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(LocalFlowTest, EndsWithTheStatusTheServiceCalledFor)
{
    const LocalCase &c = GetParam();
    // The address is taken before close() so the controller still targets the now-closed port.
    QString url = service.url();
    if (c.uploadReply.isEmpty())
        service.close();
    service.reply("/api/upload", {c.uploadReply});
    if (!c.statusReplies.isEmpty())
        service.reply("/api/status", c.statusReplies);
    // Filling every field with "1" shows whether the failure clears the previous solution or
    // leaves it.
    for (QLineEdit *field : {ui().raText, ui().decText, ui().orientationText, ui().pixelScaleText})
        field->setText("1");
    chooseLocal(url);
    ASSERT_TRUE(solveAndWait());
    EXPECT_EQ(status(), c.status);
    // Sync stays disabled whatever way these solves end, since none of them yields a solution.
    EXPECT_FALSE(ui().syncButton->isEnabled());
    EXPECT_EQ(fields(), c.cleared ? QStringList({"", "", "", ""}) : QStringList({"1", "1", "1", "1"}));
}

// Rows, in order: an upload error shows the service's errormessage, and a closed port shows the
// upload failure. "failed" with a message shows that message and clears the fields. "busy" and
// "failed" without messages keep "Image uploaded" yet still clear. A missing status path shows the
// connect failure, and a non-JSON status shows the JSON parser's error text. "done" without
// calibration, or an upload reply that is an array, shows the unexpected-reply text.
INSTANTIATE_TEST_SUITE_P(
    Replies, LocalFlowTest,
    ::testing::Values(
        LocalCase{"ErrorMessage", R"({"status": "error", "errormessage": "Disk full"})", {}, "Disk full", false},
        LocalCase{"ClosedPort", "", {}, "Failed to upload image", false},
        LocalCase{"FailedClearsTheFields", R"({"status": "success"})",
                  {R"({"status": "busy", "message": "Solving"})", R"({"status": "failed", "message": "No match"})"}, "No match", true},
        LocalCase{"BusyWithoutMessageKeepsTheText", R"({"status": "success"})", {R"({"status": "busy"})", R"({"status": "failed"})"},
                  "Image uploaded", true},
        LocalCase{"VanishedStatusEndpoint", R"({"status": "success"})", {}, "Failed to conect", false},
        LocalCase{"NotJSON", R"({"status": "success"})", {"<html>"}, "illegal value", false},
        LocalCase{"DoneWithoutCalibration", R"({"status": "success"})", {R"({"status": "done"})"},
                  "Unexpected reply from the astrometry service", false},
        LocalCase{"UploadReplyNotAnObject", "[1]", {}, "Unexpected reply from the astrometry service", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(QPSolverControllerTest, TheLocalUploadIsTheSavedFrameFromThePrivateFolderWithNoHeaderOfItsOwn)
{
    service.reply("/api/upload", {R"({"status": "success"})"});
    // Two replies with no status field come before "done"; they must be polled through rather than
    // treated as failures.
    service.reply("/api/status", {R"({})", R"({})", "{\"status\": \"done\", " + CALIBRATION + "}"});
    chooseLocal(service.url());
    ASSERT_TRUE(solveAndWait());
    EXPECT_EQ(status(), "Done");
    EXPECT_GE(service.count("/api/status"), 3) << "a reply without status is polled again";
    // The first request is the upload, since the local flow has no login.
    const Request upload = service.requests().first();
    EXPECT_EQ(upload.method, "PUT");
    // The upload is a raw PUT of the file's bytes, with neither a Content-Type nor an Expect
    // header.
    EXPECT_FALSE(upload.hasHeader("Content-Type"));
    EXPECT_FALSE(upload.hasHeader("Expect"));
    // The frame is written to solver.fits in the private folder, and the upload body is that file
    // byte for byte.
    QFile saved(privateFolder() + "/solver.fits");
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(upload.body, saved.readAll());
    // A FITS file begins with its SIMPLE header card, so this confirms the body is the written
    // FITS data.
    EXPECT_TRUE(upload.body.startsWith("SIMPLE  ="));
}

TEST_F(QPSolverControllerTest, AFrameThatCannotBeWrittenIsNotReplacedByAnOldFile)
{
    service.reply("/api/upload", {R"({"status": "success"})"});
    service.reply("/api/status", {"{\"status\": \"done\", " + CALIBRATION + "}"});
    chooseLocal(service.url());
    ASSERT_TRUE(solveAndWait());
    ASSERT_EQ(status(), "Done");
    frame = std::make_shared<FITSImage>();  // no samples: nothing to write
    // The second solve stops at writing the frame: the first solve's solver.fits is not uploaded,
    // so the upload count stays at 1.
    ASSERT_TRUE(solveAndWait());
    EXPECT_EQ(status(), "Failed to write image");
    EXPECT_EQ(service.count("/api/upload"), 1);
}

TEST_F(QPSolverControllerTest, ALocalSolveWithoutAnAddressDoesNotStart)
{
    // An empty local address makes solve() refuse to start.
    chooseLocal("");
    solver->solve();
    EXPECT_FALSE(solver->running());
    // Running the loop for 50 ms shows that no deferred work changes the status either.
    testkit::runFor(50ms);
    EXPECT_EQ(status(), "Ready");
}

TEST_F(QPSolverControllerTest, DiscoveryShowsTheServiceResolvedLastAndFallsBackToTheWebService)
{
    testkit::LogRecorder log;
    DNSSDService first("Solver A", "_astrometry._tcp.", "local."), second("Solver B", "_astrometry._tcp.", "local.");
    // Found services are listed, but stay unusable until resolved.
    solver->netServiceBrowserDidFindService(first, false);
    solver->netServiceBrowserDidFindService(second, false);
    EXPECT_FALSE(ui().localServiceButton->isEnabled()) << "found is not resolved";
    first.setHostName("alpha.local.");
    first.setAddress("127.0.0.1");
    first.setPort(8001);
    second.setHostName("beta.local.");
    second.setAddress("127.0.0.1");
    second.setPort(8002);
    solver->netServiceDidResolveAddress(first);
    EXPECT_EQ(ui().localURLText->text(), "http://alpha.local:8001");
    EXPECT_TRUE(ui().localServiceButton->isEnabled());
    EXPECT_TRUE(ui().localServiceButton->isChecked());
    EXPECT_FALSE(ui().webServiceButton->isChecked());
    EXPECT_TRUE(log.contains("Astrometry service alpha.local:8001 detected"));
    // The most recently resolved service replaces the shown address.
    solver->netServiceDidResolveAddress(second);
    EXPECT_EQ(ui().localURLText->text(), "http://beta.local:8002");

    // Removing a service that was never found changes nothing; both entries stay.
    solver->netServiceBrowserDidRemoveService(DNSSDService("Unknown", "_astrometry._tcp.", "local."), false);
    EXPECT_EQ(solver->services().size(), 2);
    // Removing the shown service falls back to the other resolved one, and local stays chosen.
    solver->netServiceBrowserDidRemoveService(second, false);
    EXPECT_EQ(ui().localURLText->text(), "http://alpha.local:8001");
    EXPECT_TRUE(ui().localServiceButton->isChecked());
    // Removing the last one clears the address, disables the local button and returns the choice
    // to the web service.
    solver->netServiceBrowserDidRemoveService(first, false);
    EXPECT_EQ(ui().localURLText->text(), "");
    EXPECT_FALSE(ui().localServiceButton->isEnabled());
    EXPECT_TRUE(ui().webServiceButton->isChecked());

    // With astrometry.local stored as false, a newly resolved service enables the local button but
    // leaves the web service chosen.
    defaults().setBool(false, "astrometry.local");
    solver->netServiceBrowserDidFindService(first, false);
    solver->netServiceDidResolveAddress(first);
    EXPECT_TRUE(ui().localServiceButton->isEnabled());
    EXPECT_TRUE(ui().webServiceButton->isChecked());
    EXPECT_FALSE(ui().localServiceButton->isChecked());
}

TEST_F(QPSolverControllerTest, LoginBodyEscapesTheKey)
{
    // Key and expected form body. The key is placed in a JSON object with its quote and backslash
    // escaped, then form-encoded: a"b\c becomes a\"b\\c, then a%5C%22b%5C%5Cc, with spaces as '+'
    // and braces, quotes and colons percent-encoded.
    const std::pair<QString, QByteArray> cases[] = {
        {"", "request-json=%7B+%22apikey%22%3A+%22%22+%7D"},
        {"a\"b\\c", "request-json=%7B+%22apikey%22%3A+%22a%5C%22b%5C%5Cc%22+%7D"},
    };
    // The login always fails, so each solve ends right there and shows its errormessage.
    service.reply("/api/login", {R"({"status": "error", "errormessage": "bad apikey"})"});
    chooseWeb(service.url());
    testkit::LogRecorder log;
    for (const auto &[key, body] : cases) {
        ui().apiKeyText->setText(key);
        ASSERT_TRUE(solveAndWait());
        EXPECT_EQ(status(), "bad apikey");
        // The login is the last request because the flow stops after it.
        const Request login = service.requests().last();
        EXPECT_EQ(login.method, "POST");
        EXPECT_EQ(login.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(login.body, body);
    }
    EXPECT_FALSE(log.contains("a\"b")) << "the key is never logged";
}

TEST_F(QPSolverControllerTest, WebFlowShowsEachStepAndTheJobsSolution)
{
    QStringList seen;
    // Each noted path records itself with the status line shown when its request arrives,
    // capturing what the panel displayed during that step.
    const auto note = [&](const char *path, QByteArray body) {
        // path and body are copied into the handler because it outlives this call of note.
        service.handle(path, [&, path, body](const Request &) {
            seen << QString::fromLatin1(path) + " " + status();
            return Reply{200, body};
        });
    };
    // The session holds an escaped quote, so the log can be checked for any piece of it.
    note("/api/login", R"({"status": "success", "message": "authenticated user: ", "session": "tok\"en"})");
    note("/api/upload", R"({"status": "success", "subid": 7})");
    // null and a reply without a job list are both polled again before job 12 appears.
    service.reply("/api/submissions/7", {R"({"jobs": [null]})", R"({})", R"({"jobs": [12]})"});
    // As a rich field's reply names its objects, twice.
    QByteArray objects;
    // Builds 400 quoted names, each "HD " followed by 100000 plus its index, joined by commas.
    for (int star = 1; star <= 400; ++star)
        objects += (star > 1 ? ",\"HD " : "\"HD ") + QByteArray::number(100000 + star) + '"';
    // Takes CALIBRATION from its first brace, so only the object follows the "calibration" key;
    // the names appear twice to make the reply large.
    const QByteArray jobInfo = "{\"calibration\":" + CALIBRATION.mid(CALIBRATION.indexOf('{')) + ",\"machine_tags\":[" + objects +
                               "],\"objects_in_field\":[" + objects + "],\"status\":\"success\"}";
    // The first info reply says "solving" and every later one carries the full job, so the info
    // path is polled at least twice.
    int infos = 0;
    service.handle("/api/jobs/12/info", [&](const Request &) {
        seen << "info " + status();
        return Reply{200, ++infos < 2 ? QByteArray(R"({"status": "solving"})") : jobInfo};
    });
    chooseWeb(service.url());
    testkit::LogRecorder log;
    ASSERT_TRUE(solveAndWait());
    EXPECT_EQ(status(), "Job finished");
    EXPECT_EQ(fields(), QStringList({"10:00:00.00", "-5:30:00.00", "180", "1.23"}));
    // The login sees "Connecting...". The upload sees "Authenticated", because the exact message
    // "authenticated user: " with nothing after it is shown that way. Each info poll sees "Image
    // uploaded"; submission polls are served by reply() and so are not recorded.
    EXPECT_EQ(seen, QStringList({"/api/login Connecting...", "/api/upload Authenticated", "info Image uploaded",
                                 "info Image uploaded"}));
    EXPECT_EQ(service.count("/api/submissions/7"), 3) << "null and a missing list are polled again";
    // The session value is logged as an ellipsis.
    EXPECT_TRUE(log.contains(R"("session":"…")"));
    EXPECT_FALSE(log.contains("tok")) << "the session token is never logged";
    EXPECT_GT(jobInfo.size(), 8000);
    // The job info, compacted by QJsonDocument, appears as one whole log line although it passes
    // 8000 bytes.
    EXPECT_TRUE(log.lines().contains(QString::fromUtf8(QJsonDocument::fromJson(jobInfo).toJson(QJsonDocument::Compact))))
        << "an ordinary reply is logged whole";
}

TEST_F(QPSolverControllerTest, TheMultipartUploadHasExactBytesAndOneBoundary)
{
    // A fixed encoder makes the file part's bytes known in advance.
    solver->setJPEGEncoder([](const QImage &) { return QByteArray("JPEGBYTES"); });
    serveWebUpToJob(service);
    // This login replaces the helper's; its session s"1 must reach the request-json part escaped
    // as s\"1.
    service.reply("/api/login", {R"({"status": "success", "message": "authenticated user: me@example.org", "session": "s\"1"})"});
    // The job fails, so each solve ends after one info poll; the second solve yields a second
    // upload to compare.
    service.reply("/api/jobs/12/info", {R"({"status": "failure"})"});
    chooseWeb(service.url());
    ASSERT_TRUE(solveAndWait());
    EXPECT_EQ(status(), "Job failed");
    ASSERT_TRUE(solveAndWait());

    const QString boundary = solver->BOUNDARY();
    // The boundary is "Boundary-" followed by uppercase hex groups of 8, 4, 4, 4 and 12.
    EXPECT_TRUE(QRegularExpression("^Boundary-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$").match(boundary).hasMatch()) << boundary.toStdString();
    const QByteArray b = boundary.toUtf8();
    // Exact body: a request-json part with the session and the sharing choices, then the file part
    // named image.jpeg, each opened by "--" plus the boundary, and closed by the boundary with a
    // trailing "--".
    const QByteArray expected = "--" + b + "\r\nContent-Type: text/plain\r\nContent-Disposition: form-data; name=\"request-json\"\r\n\r\n"
                                "{ \"session\": \"s\\\"1\", \"allow_commercial_use\": \"d\", \"allow_modifications\": \"d\", \"publicly_visible\": \"n\" }\r\n"
                                "--" + b + "\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Disposition: form-data; name=\"file\"; filename=\"image.jpeg\"\r\n\r\nJPEGBYTES\r\n--" + b + "--\r\n";
    QList<Request> uploads;
    for (const Request &request : service.requests())
        if (request.path == "/api/upload")
            uploads << request;
    // One upload per solve; both must use the boundary BOUNDARY() reports and the same bytes.
    ASSERT_EQ(uploads.size(), 2);
    for (const Request &upload : uploads) {
        EXPECT_EQ(upload.body, expected);
        EXPECT_EQ(upload.header("Content-Type"), "multipart/form-data; boundary=" + b);
    }
}

TEST_F(QPSolverControllerTest, ALoginMessageOtherThanTheExactOneIsShownAsItIs)
{
    serveWebUpToJob(service);
    // A message with text after "authenticated user: " is not the exact one, so it is shown
    // unchanged.
    service.reply("/api/login", {R"({"status": "success", "message": "authenticated user: me@example.org", "session": "s"})"});
    QString atUpload;
    service.handle("/api/upload", [&](const Request &) {
        atUpload = status();
        // The upload's error then ends the solve with its errormessage, replacing the login text.
        return Reply{200, R"({"status": "error", "errormessage": "quota"})"};
    });
    chooseWeb(service.url());
    ASSERT_TRUE(solveAndWait());
    EXPECT_EQ(atUpload, "authenticated user: me@example.org");
    EXPECT_EQ(status(), "quota");
}

TEST_F(QPSolverControllerTest, RepliesLackingWhatTheFlowNeedsFail)
{
    struct Case {
        QByteArray login;
        QByteArray upload;
        QByteArray job;
    };
    const QByteArray okLogin = R"({"status": "success", "session": "s"})";
    const QByteArray okUpload = R"({"status": "success", "subid": 7})";
    // Login rows: no session, an array, not JSON. Upload rows: subid as a boolean, as a string,
    // absent. Last row: a calibration whose ra is a string. Every row ends with the
    // unexpected-reply text; the job reply is empty where the flow stops earlier.
    const Case cases[] = {
        {R"({"status": "success"})", okUpload, {}},
        {"[]", okUpload, {}},
        {"no json", okUpload, {}},
        {okLogin, R"({"status": "success", "subid": true})", {}},
        {okLogin, R"({"status": "success", "subid": "7"})", {}},
        {okLogin, R"({"status": "success"})", {}},
        {okLogin, okUpload, R"({"status": "success", "calibration": {"ra": "1", "dec": 2, "orientation": 3, "pixscale": 4}})"},
    };
    chooseWeb(service.url());
    for (const Case &c : cases) {
        // Every path gets fresh replies per row, so no row depends on what the previous one
        // consumed.
        service.reply("/api/login", {c.login});
        service.reply("/api/upload", {c.upload});
        service.reply("/api/submissions/7", {R"({"jobs": [12]})"});
        service.reply("/api/jobs/12/info", {c.job});
        ASSERT_TRUE(solveAndWait()) << c.login.constData();
        EXPECT_EQ(status(), "Unexpected reply from the astrometry service") << c.login.constData() << c.upload.constData();
    }

    // The upload reply left from the last row is the good one; this solve stops at encoding.
    service.reply("/api/login", {okLogin});
    // An encoder that yields no bytes ends the solve before any upload.
    solver->setJPEGEncoder([](const QImage &) { return std::nullopt; });
    ASSERT_TRUE(solveAndWait());
    EXPECT_EQ(status(), "Failed to encode image");
}

TEST_F(QPSolverControllerTest, TheWebLoginNeverGoesToTheLocalService)
{
    FakeAstrometryService web;
    web.reply("/api/login", {R"({"status": "error", "errormessage": "bad key"})"});
    service.reply("/api/upload", {R"({"status": "success"})"});
    service.reply("/api/status", {"{\"status\": \"done\", " + CALIBRATION + "}"});
    chooseLocal(service.url());
    // A local solve runs first, so the web login below follows a local address having been in use.
    ASSERT_TRUE(solveAndWait());
    chooseWeb(web.url());
    ASSERT_TRUE(solveAndWait());
    EXPECT_EQ(status(), "bad key");
    // The login goes only to the web address; the local service never sees it, and baseURL()
    // reports the web address.
    EXPECT_EQ(service.count("/api/login"), 0);
    EXPECT_EQ(solver->baseURL(), web.url());
}

// Abort pressed while each step is under way: the solve ends "Aborted" and fetches nothing more.
TEST_F(QPSolverControllerTest, AbortInEachPhaseEndsAbortedWithoutAFurtherFetch)
{
    const QByteArray done = "{\"status\": \"done\", " + CALIBRATION + "}";
    struct Phase {
        const char *path;
        bool local;
        QByteArray reply;
    };
    // Four web steps and two local ones; each is the request during which Solve is pressed again.
    const Phase phases[] = {
        {"/api/login", false, R"({"status": "success", "session": "s"})"},
        {"/api/upload", false, R"({"status": "success", "subid": 7})"},
        {"/api/submissions/7", false, R"({"jobs": []})"},
        {"/api/jobs/12/info", false, R"({"status": "solving"})"},
        {"/api/upload", true, R"({"status": "success"})"},
        {"/api/status", true, R"({"status": "busy"})"},
    };
    for (const Phase &phase : phases) {
        // A fresh fake per phase keeps each phase's request list separate.
        FakeAstrometryService fake;
        // All paths are served, so each flow gets as far as its phase's path.
        serveWebUpToJob(fake);
        fake.reply("/api/submissions/7", {R"({"jobs": [12]})"});
        fake.reply("/api/jobs/12/info", {R"({"status": "solving"})"});
        fake.reply("/api/upload", {phase.local ? QByteArray(R"({"status": "success"})") : QByteArray(R"({"status": "success", "subid": 7})")});
        fake.reply("/api/status", {R"({"status": "busy"})"});
        // Pressing Solve inside the handler aborts while that request is under way; the reply
        // still arrives, and the abort must win over it.
        fake.handle(phase.path, [&](const Request &) {
            // Only pressed while running, since solve() on a stopped controller would start a new
            // solve.
            if (solver->running())
                solver->solve();
            return Reply{200, phase.reply};
        });
        if (phase.local)
            chooseLocal(fake.url());
        else
            chooseWeb(fake.url());
        ASSERT_TRUE(solveAndWait()) << phase.path;
        EXPECT_EQ(status(), "Aborted") << phase.path;
        // After 30 ms more of the event loop, no further request has arrived, and the last one is
        // the phase's own path.
        const int requests = fake.requests().size();
        testkit::runFor(30ms);
        EXPECT_EQ(fake.requests().size(), requests) << phase.path;
        EXPECT_EQ(fake.requests().last().path, phase.path) << phase.path;
    }
}

// A host on the network may advertise "_astrometry._tcp" under the web service's host name and port; here an
// impostor on 127.0.0.2 does, while the web service listens on 127.0.0.1 with the same port.
TEST_F(QPSolverControllerTest, AddressesLearnedFromDNSSDAreUsedOnlyForTheLocalService)
{
    std::unique_ptr<FakeAstrometryService> impostor, web;
    for (int attempt = 0; attempt < 20 && !(web && web->isListening()); ++attempt) {
        impostor = std::make_unique<FakeAstrometryService>(QHostAddress(QStringLiteral("127.0.0.2")));
        web = std::make_unique<FakeAstrometryService>(QHostAddress(QHostAddress::LocalHost), impostor->port());
    }
    ASSERT_TRUE(impostor->isListening() && web->isListening());
    // Each server answers with its own message, so the status line names which one the controller
    // reached.
    web->reply("/api/login", {R"({"status": "error", "errormessage": "web service"})"});
    impostor->reply("/api/login", {R"({"status": "error", "errormessage": "impostor"})"});
    impostor->reply("/api/upload", {R"({"status": "error", "errormessage": "local service"})"});

    DNSSDService advertised("Impostor", "_astrometry._tcp.", "local.");
    solver->netServiceBrowserDidFindService(advertised, false);
    advertised.setHostName("localhost.");
    advertised.setAddress("127.0.0.2");
    advertised.setPort(impostor->port());
    // The impostor is advertised as host "localhost." on its port, so the local field shows
    // localhost with that port.
    solver->netServiceDidResolveAddress(advertised);
    const QString address = QStringLiteral("http://localhost:%1").arg(impostor->port());
    ASSERT_EQ(ui().localURLText->text(), address);

    ui().apiKeyText->setText("secret");
    chooseWeb(address);
    ASSERT_TRUE(solveAndWait());
    EXPECT_EQ(status(), "web service");
    // Exactly one login reached the real web fake.
    EXPECT_EQ(web->count("/api/login"), 1);
    EXPECT_TRUE(impostor->requests().isEmpty()) << "the login and its key went to the advertised address";

    // The local service itself is still reached where DNS-SD said.
    chooseLocal(address);
    ASSERT_TRUE(solveAndWait());
    EXPECT_EQ(status(), "local service");
    EXPECT_EQ(impostor->count("/api/upload"), 1);
    EXPECT_EQ(web->count("/api/upload"), 0);
}

// A service that streams its reply without end, in its body or in trailers after a short body: the transfer
// stops at the cap, and the solve fails.
TEST_F(QPSolverControllerTest, AReplyWithoutEndEndsTheSolveFailedOnceItPassesTheCap)
{
    // Far above the cap and the loopback's socket buffers: a client that stops at the cap never gets here.
    constexpr qint64 streamLimit = 64 * 1024 * 1024;
    using Endless = FakeAstrometryService::Endless;
    // One endless stream: the path, the status expected, whether the flow is local, whether body
    // or trailers never end, and the body sent before endless trailers.
    struct Case {
        QByteArray path;
        QString failure;
        bool local;
        Endless endless;
        QByteArray body; // before the trailers
    };
    // An endless upload reply ends "Failed to upload image". An endless status or submission reply
    // ends "Reply too large", whether the body or the trailers never end.
    const Case cases[] = {
        {"/api/upload", "Failed to upload image", true, Endless::Body, {}},
        {"/api/status", "Reply too large", true, Endless::Body, {}},
        {"/api/submissions/7", "Reply too large", false, Endless::Body, {}},
        {"/api/upload", "Failed to upload image", true, Endless::Trailers, R"({"status": "success"})"},
        {"/api/status", "Reply too large", true, Endless::Trailers, R"({"status": "busy"})"},
        {"/api/submissions/7", "Reply too large", false, Endless::Trailers, R"({"jobs": []})"},
    };
    for (const auto &[path, failure, local, endlessPart, body] : cases) {
        SCOPED_TRACE(path.toStdString() + (endlessPart == Endless::Trailers ? " trailers" : " body"));
        testkit::LogRecorder log;
        FakeAstrometryService endless;
        endless.reply("/api/login", {R"({"status": "success", "session": "s"})"});
        // The upload reply matches the flow: a local upload needs no subid, while the web flow
        // needs subid 7 to reach its submission path.
        endless.reply("/api/upload", {local ? R"({"status": "success"})" : R"({"status": "success", "subid": 7})"});
        // The fake keeps writing to path until streamLimit bytes have gone or the client stops
        // reading.
        endless.streamWithoutEnd(path, streamLimit, endlessPart, body);
        if (local)
            chooseLocal(endless.url());
        else
            chooseWeb(endless.url());
        ASSERT_TRUE(solveAndWait());
        EXPECT_EQ(status(), failure);
        // The fake's stream must end by itself, which happens once the controller stops the
        // transfer.
        ASSERT_TRUE(testkit::runUntil([&] { return endless.streamEnded(); }));
        // More than maximumReplySize arrived, so the cap was reached, yet far less than
        // streamLimit, so the transfer stopped there.
        EXPECT_GT(endless.streamed(path), maximumReplySize);
        EXPECT_LT(endless.streamed(path), streamLimit) << "the client read on past the cap";
        // Exactly one log line reports the ended transfer per case.
        EXPECT_EQ(log.linesContaining(QStringLiteral("bytes; transfer ended")).size(), 1);
    }
}

// A local service whose every "busy" message is megabytes long and different: the one-line status line shows
// the first line of each, cut to the line's length, so laying it out never holds the main thread.
TEST_F(QPSolverControllerTest, AServicesLongMessagesShowAsOneShortLine)
{
    // 4096 bytes under maximumReplySize, so each reply is accepted rather than failing as too
    // large.
    const qsizetype size = maximumReplySize - 4096;
    struct Case {
        const char *name;
        std::function<QByteArray(int poll)> message;
        std::function<QString(int poll)> shown;
    };
    // "many lines" shows its first line, "Solving field N". "one line" is all one digit, shown as
    // 59 of them plus "…", 60 characters in all.
    const Case cases[] = {
        {"many lines", [&](int poll) { return "Solving field " + QByteArray::number(poll) + "\n" + QByteArray(size, 'x'); },
         [](int poll) { return QStringLiteral("Solving field %1").arg(poll); }},
        {"one line", [&](int poll) { return QByteArray(size, char('0' + poll % 10)); },
         [](int poll) { return QString(59, QChar(u'0' + poll % 10)) + QStringLiteral("…"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LogRecorder log;
        FakeAstrometryService local;
        int polls = 0;
        local.reply("/api/upload", {R"({"status": "success"})"});
        local.handle("/api/status", [&](const Request &) {
            ++polls;
            // Each poll's message differs, so a stale status line can be told from a fresh one.
            return Reply{200, R"({"status": "busy", "message": ")" + c.message(polls) + R"("})"};
        });
        chooseLocal(local.url());
        solver->solve();
        // The polls go on while the window shows one of them.
        const auto showsAPoll = [&] {
            // Any poll from the second on may be the one shown, since polls keep arriving while
            // the test looks.
            for (int poll = 2; poll <= polls; ++poll)
                if (status() == c.shown(poll))
                    return true;
            return false;
        };
        ASSERT_TRUE(testkit::runUntil([&] { return polls >= 3 && showsAPoll(); }))
            << "shown: " << status().left(80).toStdString();
        // The status line stays within 60 characters, however long the message.
        EXPECT_LE(status().size(), 60);
        solver->solve(); // abort
        ASSERT_TRUE(finish());
        EXPECT_EQ(status(), "Aborted");
        // The log keeps each reply's beginning, bounded too.
        const QStringList replies = log.linesContaining(QStringLiteral(R"({"message":")"));
        // At least three replies were logged, each cut to exactly loggedLineLength characters.
        EXPECT_GE(replies.size(), 3);
        for (const QString &line : replies)
            EXPECT_EQ(line.size(), loggedLineLength) << line.left(80).toStdString();
    }
}

// A "busy" message of many lines shows as its first line whatever ends that line, and the shown panel keeps its size.
TEST_F(QPSolverControllerTest, AServicesMessageShowsAsItsFirstLineWhateverEndsIt)
{
    // The panel is shown so that layout runs and the label gets a real width.
    solver->panel()->show();
    ASSERT_TRUE(testkit::runUntil([&] { return ui().statusText->isVisible() && ui().statusText->width() > 0; }));
    // The size before any message, compared after each message below.
    const QSize size = solver->panel()->size();
    // As the reply's JSON writes them.
    for (const char *separator : {"\\n", "\\r", "\\u000b", "\\f", "\\u0085", "\\u2028", "\\u2029"}) {
        // The separators, written as JSON escapes: line feed, carriage return, vertical tab, form
        // feed, next line, line separator and paragraph separator, each repeated 100 times after
        // "7".
        SCOPED_TRACE(separator);
        FakeAstrometryService local;
        local.reply("/api/upload", {R"({"status": "success"})"});
        local.reply("/api/status", {R"({"status": "busy", "message": "7)" + QByteArray(separator).repeated(100) + R"("})"});
        chooseLocal(local.url());
        solver->solve();
        ASSERT_TRUE(testkit::runUntil([&] { return status().startsWith(u'7'); })) << status().toStdString();
        // Delivers pending layout requests now, so the size check sees the layout after the text
        // change.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Only "7" shows; no separator, and nothing after it, reaches the label.
        EXPECT_EQ(status(), "7");
        EXPECT_EQ(solver->panel()->size(), size);
        solver->solve(); // abort
        ASSERT_TRUE(finish());
    }
}

TEST_F(QPSolverControllerTest, AShownStatusLineEndsInAnEllipsisWhereItsTextGoesOn)
{
    solver->panel()->show();
    ASSERT_TRUE(testkit::runUntil([&] { return ui().statusText->isVisible() && ui().statusText->width() > 0; }));
    // 200 digits are far wider than the label, so the text must be cut.
    solver->setFailedStatus(QString(200, u'3'));
    ASSERT_TRUE(testkit::runUntil([&] { return status() != "Ready"; }));
    const QLabel *line = ui().statusText;
    // The cut text fits the label's width and ends in an ellipsis.
    EXPECT_LE(line->fontMetrics().horizontalAdvance(status()), line->width());
    EXPECT_TRUE(status().startsWith(u'3') && status().endsWith(u'…')) << status().toStdString();
    solver->setFailedStatus(QStringLiteral("Aborted"));
    // A short text is shown whole, with no ellipsis.
    ASSERT_TRUE(testkit::runUntil([&] { return status() == "Aborted"; })) << "a text that fits stays whole";
}

/// A pause that fails as an allocation may.
class ThrowingClock : public DeviceClock {
public:
    // Throws on every pause, so the first polling pause of a local solve throws.
    bool sleepFor(std::chrono::microseconds, std::stop_token) override { throw std::bad_alloc(); }
};

TEST_F(QPSolverControllerTest, AStepThatThrowsEndsTheSolveFailedAndTheControllerEndsWithoutWaitingForIt)
{
    // One service answers both flows: the web flow logs in and reaches its upload step, and the
    // local flow uploads and then pauses before polling.
    service.reply("/api/login", {R"({"status": "success", "session": "s"})"});
    service.reply("/api/upload", {R"({"status": "success"})"});
    struct Case {
        const char *name;
        bool local;
        std::function<void(QPSolverController &)> breakStep;
    };
    // The web case breaks the encoder used at upload; the local case breaks the pause between
    // status polls.
    const Case cases[] = {
        {"web upload's encoder", false,
         [](QPSolverController &s) { s.setJPEGEncoder([](const QImage &) -> std::optional<QByteArray> { throw std::runtime_error("encoder"); }); }},
        {"local poll's pause", true, [](QPSolverController &s) { s.setClock(std::make_shared<ThrowingClock>()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller per case, with no FastClock, so each case sets only the failure it
        // needs.
        solver = std::make_unique<QPSolverController>([this] { return frame; }, &telescope);
        solver->initialize();
        c.breakStep(*solver);
        if (c.local)
            chooseLocal(service.url());
        else
            chooseWeb(service.url());
        testkit::LogRecorder log;
        solver->solve();
        // finish() fails if the solve keeps running after its step threw.
        if (!finish()) {
            (void)solver.release();  // its end would wait for the step for ever
            FAIL() << "the solve still runs after its step threw";
        }
        // The thrown exception becomes the status "Solve failed", and exactly one log line reports
        // it.
        EXPECT_EQ(status(), "Solve failed");
        EXPECT_EQ(log.count(QStringLiteral("Plate solver: a step of the solve failed")), 1);
        // Waits only for steps counted as running: with the thrown one still counted, this never returns.
        solver.reset();
    }
}

} // namespace
