// End to end: the simulator's sample frame, solved through the panel by solve-field behind the fake
// local service and behind the fake web service (on the uploaded JPEG).
#include "panels/QPSolverController.h"

#include "../panels/FakeAstrometryService.h"
#include "../panels/PlateSolverTestSupport.h"
#include "EventLoop.h"
#include "QtPrinters.h"
#include "Settings.h"
#include "SolveFieldService.h"
#include "drivers/simulator/SICamera.h"
#include "support/TextConversions.h"

#include "ui_PlateSolverPanel.h"

#include <gtest/gtest.h>


using namespace solvertest;
using simulatortest::angularDistance;
using simulatortest::chosenField;
using simulatortest::Field;
using namespace std::chrono_literals;

namespace {

// Each test gets a fixture with the simulator's Mono.fits sample, a recording telescope, a fake
// astrometry service and a solver panel. run holds the solve-field run that the service's handlers
// start on an upload.
class PlateSolverSolveFieldTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A non-positive scale means chosenField found no field, and a null frame means the sample
        // file was not read; either one stops the test.
        ASSERT_GT(field.scale, 0) << "no field in the star list";
        ASSERT_TRUE(frame) << "no sample frame";
        // Stretched as the image window shows it: the web upload is that rendering.
        frame->histogram();
        // Black and white points come from the frame's auto levels, computed after its histogram.
        frame->setBlack(frame->autoBlack());
        frame->setWhite(frame->autoWhite());
        // The panel gets the frame through a callback and reports syncs to the recording
        // telescope; its clock is set before initialize.
        solver = std::make_unique<QPSolverController>([this] { return frame; }, &telescope);
        solver->setClock(std::make_shared<FastClock>());
        solver->initialize();
    }

    /// Solves, then checks the panel's solution against the chosen field and syncs.
    void solveAndCheck()
    {
        solver->solve();
        // solve-field may take long, hence two minutes.
        ASSERT_TRUE(testkit::runUntil([&] { return !solver->running(); }, 120s));
        Ui::PlateSolverPanel &ui = solver->ui();
        // An enabled Sync button is taken as the sign of a solution; otherwise the panel's status
        // and solve-field's output explain why.
        ASSERT_TRUE(ui.syncButton->isEnabled()) << ui.statusText->text() << "\n" << (run ? run->output() : QString());
        // RA is shown in hours, so multiplying by 15 gives degrees: 10 h becomes 150.
        const double ra = sexagesimalValue(ui.raText) * 15.0;
        const double dec = sexagesimalValue(ui.decText);
        EXPECT_LT(angularDistance(ra, dec, field.ra, field.dec), 0.01) << ui.raText->text() << " " << ui.decText->text();
        // The field shows two decimals: within 1 % of the scale the frame was rendered at.
        EXPECT_NEAR(doubleValue(ui.pixelScaleText->text()), field.scale, field.scale * 0.01);

        solver->sync();
        // Sync must call the telescope exactly twice, sync then setFOV.
        ASSERT_EQ(telescope.calls, QStringList({"sync", "setFOV"}));
        EXPECT_LT(angularDistance(telescope.position[0] * 15.0, telescope.position[1], field.ra, field.dec), 0.01);
        // The expected field width is the frame width times the scale over 3600, e.g. 1000 pixels
        // at 1.8 give 0.5, with 1 % leeway.
        EXPECT_NEAR(telescope.fov[0], frame->width() * field.scale / 3600.0, frame->width() * field.scale / 3600.0 * 0.01);
    }

    // Members are built in this order, so the settings scope exists before the frame and the
    // solver, and the solver is destroyed first.
    testkit::ScopedSettings settings;
    const Field field = chosenField();
    std::shared_ptr<FITSImage> frame = FITSImage::initWithPath(SICameraDriver::defaultSampleFolder() + "/Mono.fits");
    RecordingTelescope telescope;
    FakeAstrometryService service;
    std::unique_ptr<SolveFieldRun> run;
    std::unique_ptr<QPSolverController> solver;
};

TEST_F(PlateSolverSolveFieldTest, TheLocalServiceSolvesTheSampleFrame)
{
    service.handle("/api/upload", [&](const Request &request) {
        // The uploaded FITS body starts a solve-field run, given the expected scale and the
        // frame's width.
        run = std::make_unique<SolveFieldRun>(request.body, ".fits", field.scale, int(frame->width()));
        return Reply{200, R"({"status": "success"})"};
    });
    service.handle("/api/status", [&](const Request &) {
        // Busy while solve-field runs, failed when it ended without a calibration, done with its
        // calibration otherwise. This relies on an upload having come first, as run is set only
        // there.
        if (run->running())
            return Reply{200, R"({"status": "busy", "message": "Solving"})"};
        if (!run->calibration())
            return Reply{200, R"({"status": "failed", "message": "No solution"})"};
        return Reply{200, R"({"status": "done", "calibration": )" + run->calibrationJSON() + "}"};
    });
    // No discovery here: the local URL is typed in, and the local choice is enabled and checked by
    // hand.
    solver->ui().localURLText->setText(service.url());
    solver->ui().localServiceButton->setEnabled(true);
    solver->ui().localServiceButton->setChecked(true);
    solveAndCheck();
    EXPECT_EQ(solver->ui().statusText->text(), "Done");
}

TEST_F(PlateSolverSolveFieldTest, TheWebServiceSolvesTheUploadedJPEG)
{
    service.reply("/api/login", {R"({"status": "success", "message": "authenticated user: ", "session": "s"})"});
    service.handle("/api/upload", [&](const Request &request) {
        // The file part: after its blank line, up to the closing delimiter.
        const QByteArray marker = "filename=\"image.jpeg\"\r\n\r\n";
        // start lies just past the marker: found at 100, the 25-byte marker puts start at 125.
        const qsizetype start = request.body.indexOf(marker) + marker.size();
        // end is where the closing delimiter \r\n--BOUNDARY-- begins, so the CRLF before it is not
        // part of the file.
        const qsizetype end = request.body.lastIndexOf("\r\n--" + solver->BOUNDARY().toUtf8() + "--");
        run = std::make_unique<SolveFieldRun>(request.body.mid(start, end - start), ".jpg", field.scale, int(frame->width()));
        return Reply{200, R"({"status": "success", "subid": 3})"};
    });
    // The ids chain up: the upload returns submission 3, which lists job 5, whose info the next
    // handler serves.
    service.reply("/api/submissions/3", {R"({"jobs": [5]})"});
    // Answers in the web service's words: solving, failure or success.
    service.handle("/api/jobs/5/info", [&](const Request &) {
        if (run->running())
            return Reply{200, R"({"status": "solving"})"};
        if (!run->calibration())
            return Reply{200, R"({"status": "failure"})"};
        return Reply{200, R"({"status": "success", "calibration": )" + run->calibrationJSON() + "}"};
    });
    // The public URL points at the fake service, which answers the web path's login, upload,
    // submission and job requests.
    solver->ui().publicURLText->setText(service.url());
    solveAndCheck();
    EXPECT_EQ(solver->ui().statusText->text(), "Job finished");
}

} // namespace
