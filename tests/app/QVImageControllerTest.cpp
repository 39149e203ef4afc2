/*
 * Tests drive QVImageController through a testkit rig that holds the window, the status
 * controller, the solver and sequencer fakes and a call log of the neighbours' calls. Each test
 * builds synthetic frames with skyFrame, passes them to controller.view, and then checks the zoom,
 * sliders, readout labels, graph pictures and logged calls. Frames are built in plane coordinates
 * with row 0 on top. Clicks, drags and pointer moves are given in picture coordinates, so tests
 * convert a plane row to a picture row as height minus 1 minus the row. The fixture members are
 * references into a fresh rig for each test.
 */
#include "app/FloatingPanels.h"
#include "app/QKSegmentedControl.h"
#include "app/QKStatusController.h"
#include "app/QVImageController.h"
#include "app/QVImageWindow.h"
#include "image/FITSImage.h"
#include "image/FITSStar.h"
#include "support/Defaults.h"

#include "AppFakes.h"
#include "QtPrinters.h"
#include "Settings.h"

#include <QApplication>
#include <QLocale>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QSlider>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

struct Star {
    double column;   // plane column and row (row 0 on top)
    double row;
    // Standard deviation of the Gaussian in pixels; skyFrame draws it out to 6 sigma, rounded up.
    double sigma;
    double peak;     // above the sky
};

// A flat sky with Gaussian stars, and with noise of the given spread; rows top first, as the planes
// hold them.
std::shared_ptr<FITSImage> skyFrame(int width, int height, const std::vector<Star> &stars = {}, uint16_t sky = 1000,
                                    int noise = 0)
{
    // The sample count is multiplied in size_t, and every sample starts at the sky level.
    FITSImage::Plane plane(size_t(width) * size_t(height), sky);
    // The seed is fixed and each call makes its own generator, so the same arguments always give
    // identical frames and runs repeat exactly.
    std::mt19937 random(7);
    // The noise is one-sided: random() % noise lies in 0 .. noise-1, so sky 1000 with noise 400
    // gives samples from 1000 to 1399.
    if (noise > 0)
        for (uint16_t &sample : plane)
            sample = uint16_t(sample + random() % uint32_t(noise));
    for (const Star &star : stars) {
        // For sigma 1.5 the reach is 9 px on each side. At 9 px a 30000 peak adds 30000·e^-18,
        // about 0.0005, which rounds to 0, so the cut-off loses nothing.
        const int reach = int(std::ceil(star.sigma * 6));
        // The box is clamped to the frame, so a star near an edge is cut off rather than wrapped.
        // int() truncates a fractional centre before the reach is applied.
        for (int row = std::max(0, int(star.row) - reach); row <= std::min(height - 1, int(star.row) + reach); ++row)
            for (int column = std::max(0, int(star.column) - reach); column <= std::min(width - 1, int(star.column) + reach);
                 ++column) {
                // The distance is taken from the exact, possibly fractional, centre, so a star at
                // column 10.5 spreads evenly over columns 10 and 11.
                const double d2 = std::pow(column - star.column, 2) + std::pow(row - star.row, 2);
                // At an integer centre the full peak is added. The star {10, 5, 1.0, 5000} on sky
                // 1000 gives the 6000 that the pointer readout test expects.
                plane[size_t(row) * size_t(width) + size_t(column)] +=
                    uint16_t(std::lround(star.peak * std::exp(-d2 / (2 * star.sigma * star.sigma))));
            }
    }
    return std::make_shared<FITSImage>(width, height, std::move(plane));
}

// The pixmap is converted to ARGB32 so that pixel() carries alpha, which the tests use to tell
// drawn pixels from transparent ones.
QImage labelPicture(const QLabel *label)
{
    return label->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Whether any pixel of the column within one row of the picture row holds the colour.
bool colourNear(const QImage &picture, int x, double row, const QColor &colour)
{
    // Checks picture rows floor(row)-1 through ceil(row)+1; row 1.6 checks rows 0 to 3. This
    // absorbs rounding of a drawn line. Only fully opaque pixels with the exact RGB count.
    for (int y = int(std::floor(row)) - 1; y <= int(std::ceil(row)) + 1; ++y)
        if (y >= 0 && y < picture.height() && QColor(picture.pixel(x, y)).rgb() == colour.rgb() && qAlpha(picture.pixel(x, y)) == 255)
            return true;
    return false;
}

// Fixture shared by every test. Each test gets its own settings scope and rig, so preferences and
// logs never carry over between tests.
class ImageController : public ::testing::Test {
protected:
    // Clicking the segment's button fires the control's signals as a user press would.
    void click(QKSegmentedControl *control, int segment) { control->button(segment)->click(); }
    // The most recent message the controller posted to the status line.
    QString status() const { return statusController.lastMessage(); }
    QStringList labelsOf(std::initializer_list<QLabel *> labels) const
    {
        QStringList texts;
        for (const QLabel *label : labels)
            texts << label->text();
        return texts;
    }

    // Declared before the rig, so it is constructed before the rig and destroyed after it.
    testkit::ScopedSettings settings;
    testkit::ImageWindowRig rig;
    // These references are bound after the rig exists, because members are initialised in
    // declaration order.
    testkit::CallLog &log = rig.log;
    QVImageWindow &window = rig.window;
    QKStatusController &statusController = rig.statusController;
    QVImageController &controller = rig.controller;
};

// Before the first frame, the zoom and stretch controls are disabled and every controller action
// does nothing. They leave zoom 1 in fit mode, no status and no neighbour calls. Only the
// crosshair flag toggles. The first view enables the controls and notifies updateControls once.
TEST_F(ImageController, NothingHappensBeforeTheFirstFrame)
{
    EXPECT_FALSE(window.ui.zoomButtons->isEnabled());
    EXPECT_FALSE(window.ui.blackPointSlider->isEnabled());
    EXPECT_FALSE(window.ui.zoomInMenu->isEnabled());
    controller.zoomIn();
    controller.zoomOut();
    controller.zoomActualSize();
    controller.zoomToFit();
    controller.stfChanged(true);
    controller.selected({10, 10});
    EXPECT_EQ(controller.zoom(), 1.0);
    EXPECT_TRUE(controller.isZoomToFit());
    EXPECT_TRUE(status().isEmpty());
    EXPECT_TRUE(log.calls().isEmpty());
    controller.toggleCrosshair();
    EXPECT_TRUE(controller.crosshair()) << "the flag turns without a frame";

    controller.view(skyFrame(20, 10));
    EXPECT_TRUE(window.ui.zoomButtons->isEnabled());
    EXPECT_TRUE(window.ui.whitePointSlider->isEnabled());
    EXPECT_TRUE(window.ui.zoomOutMenu->isEnabled());
    EXPECT_EQ(log.callsOf(QStringLiteral("updateControls")).size(), 1);
}

// A frame size, a scroll area size, the expected zoom in frame pixels per view pixel, and the
// expected view size.
struct FitCase {
    QSize frame;
    QSize area;
    double zoom;
    QSize view;
};

class ZoomToFit : public ImageController, public ::testing::WithParamInterface<FitCase> {};

// Zoom to fit takes the larger of the two frame-to-area ratios and sizes the view as the frame
// divided by that zoom, so neither side overflows the area.
TEST_P(ZoomToFit, FillsTheScrollAreaWithoutScrollBars)
{
    const FitCase c = GetParam();
    window.ui.scrollView->resize(c.area);
    controller.view(skyFrame(c.frame.width(), c.frame.height()));
    EXPECT_DOUBLE_EQ(controller.zoom(), c.zoom);
    EXPECT_EQ(window.ui.imageView->size(), c.view);
    EXPECT_LE(window.ui.imageView->width(), c.area.width());
    EXPECT_LE(window.ui.imageView->height(), c.area.height());
}

// 6000/1000 = 6 beats 4000/800 = 5, and 4000/6 = 666.7 rounds to 667. For the tall frame 700/800 =
// 0.875 beats 0.3, and 300/0.875 = 342.9 rounds to 343. A zoom below 1 magnifies.
INSTANTIATE_TEST_SUITE_P(Frames, ZoomToFit,
                         ::testing::Values(FitCase{{6000, 4000}, {1000, 800}, 6.0, {1000, 667}},
                                           FitCase{{3000, 2000}, {1000, 800}, 3.0, {1000, 667}},
                                           FitCase{{500, 400}, {1000, 800}, 0.5, {1000, 800}},
                                           FitCase{{300, 700}, {1000, 800}, 0.875, {343, 800}}));

// The minimum size must be cleared first, because Qt clamps resize() to the minimum size and the
// width-0 area would otherwise never occur.
TEST_F(ImageController, AnEmptyScrollAreaOrFrameKeepsTheLastZoom)
{
    controller.view(skyFrame(3000, 2000));
    ASSERT_DOUBLE_EQ(controller.zoom(), 3.0);
    window.ui.scrollView->setMinimumSize(0, 0);
    window.ui.scrollView->resize(0, 800);
    controller.view(skyFrame(3000, 2000));
    EXPECT_DOUBLE_EQ(controller.zoom(), 3.0);
    window.ui.scrollView->resize(1000, 800);
    controller.view(std::make_shared<FITSImage>());   // no planes, no size
    EXPECT_DOUBLE_EQ(controller.zoom(), 3.0);
    EXPECT_TRUE(window.ui.imageView->image().isNull()) << "a frame without samples leaves the view empty";
}

// zoomIn halves the zoom and zoomOut doubles it, clamped to 0.25 and 8. From 100%, four steps in
// reach 0.25 and stop (400%). Eight steps out reach 8 and stop, shown as 12% for 100/8 = 12.5. Any
// step leaves fit mode, so the next frame keeps zoom 8. Segment 2 fits again and segment 0 then
// halves the fitted 4 to 2.
TEST_F(ImageController, ZoomStepsStopAt400And12Percent)
{
    controller.view(skyFrame(400, 300));
    controller.zoomActualSize();
    EXPECT_EQ(status(), QStringLiteral("Zoom to 100%"));
    for (int step = 0; step < 4; ++step)
        controller.zoomIn();
    EXPECT_EQ(controller.zoom(), 0.25);
    EXPECT_EQ(status(), QStringLiteral("Zoom to 400%"));
    for (int step = 0; step < 8; ++step)
        controller.zoomOut();
    EXPECT_EQ(controller.zoom(), 8.0);
    EXPECT_EQ(status(), QStringLiteral("Zoom to 12%"));
    EXPECT_FALSE(controller.isZoomToFit());

    controller.view(skyFrame(4000, 3000));
    EXPECT_EQ(controller.zoom(), 8.0) << "the next frame keeps the zoom";
    click(window.ui.zoomButtons, 2);
    EXPECT_DOUBLE_EQ(controller.zoom(), 4.0) << "until zoom to fit fits it again";
    click(window.ui.zoomButtons, 0);
    EXPECT_DOUBLE_EQ(controller.zoom(), 2.0) << "a step from the fitted zoom halves it";
}

// Noise 400 makes neighbouring samples differ, so any smoothing in the magnification would break
// the pixel-for-pixel comparison below.
TEST_F(ImageController, ZoomingInShowsOneFrameSizedPictureMagnifiedWithSharpPixels)
{
    controller.view(skyFrame(300, 200, {{100, 50, 1.5, 30000}}, 1000, 400));
    controller.zoomActualSize();
    controller.zoomIn();
    controller.zoomIn();
    ASSERT_EQ(controller.zoom(), 0.25);
    QKClickableImageView *view = window.ui.imageView;
    EXPECT_EQ(view->image().size(), QSize(300, 200)) << "rendered at actual size";
    EXPECT_EQ(view->magnification(), 4.0);
    EXPECT_EQ(view->size(), QSize(1200, 800));

    // Pixel (column, row) of the picture covers view pixels 4 column ..  4 column + 3, likewise down.
    QImage shown(12, 12, QImage::Format_RGB32);
    // View region (40, 80) of size 12x12 covers picture pixels 10..12 by 20..22 at magnification
    // 4.
    view->render(&shown, QPoint(), QRegion(40, 80, 12, 12));
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x)
            ASSERT_EQ(shown.pixel(x, y), view->image().pixel(10 + x / 4, 20 + y / 4)) << x << "," << y;

    // A click at the star's view point maps through the zoom to the star.
    controller.selected(QPointF(401, 800 - 201));
    ASSERT_TRUE(controller.marker());
    EXPECT_NEAR(controller.marker()->x(), 100, 0.5);
}

// A page step on the black slider switches the stretch to manual at once. The status then still
// reports the points applied to the frame. The frame, the picture and the neighbours stay
// untouched until the mouse release applies the slider value and redraws.
TEST_F(ImageController, MovingASliderMakesTheStretchManualButRedrawsOnlyOnRelease)
{
    controller.view(skyFrame(300, 200, {{100, 50, 1.5, 30000}}));
    auto frame = controller.current();
    QSlider *black = window.ui.blackPointSlider;
    // Sliders start at the frame's automatic points, truncated to int.
    EXPECT_EQ(black->value(), int(frame->autoBlack()));
    EXPECT_EQ(window.ui.whitePointSlider->value(), int(frame->autoWhite()));
    // The cache key identifies the QImage data, so an unchanged key means no new picture was set
    // on the view.
    const qint64 picture = window.ui.imageView->image().cacheKey();
    const double appliedBlack = frame->black();
    // The call count is recorded to prove that a slider move without release notifies no
    // neighbour.
    const int calls = log.calls().size();

    black->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_FALSE(window.ui.autoSTFButton->isSelectedForSegment(0));
    EXPECT_EQ(window.ui.imageView->image().cacheKey(), picture) << "not redrawn while the button is down";
    EXPECT_EQ(frame->black(), appliedBlack);
    EXPECT_EQ(log.calls().size(), calls);
    EXPECT_EQ(status(), QStringLiteral("black point = %1; white point = %2").arg(qint64(appliedBlack)).arg(qint64(frame->white())));

    // triggerAction sends no mouse events, so the release is built by hand and delivered
    // synchronously with sendEvent.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), black->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(black, &release);
    EXPECT_NE(window.ui.imageView->image().cacheKey(), picture);
    EXPECT_EQ(frame->black(), black->value());
    EXPECT_EQ(status(), QStringLiteral("black point = %1; white point = %2").arg(black->value()).arg(qint64(frame->white())));

    // The manual black point carries to the next frame. Clicking segment 0 of the stretch control
    // restores the automatic points and moves the slider to them.
    controller.view(skyFrame(300, 200));
    EXPECT_EQ(controller.current()->black(), black->value()) << "manual points hold for the next frame";
    click(window.ui.autoSTFButton, 0);
    EXPECT_EQ(controller.current()->black(), controller.current()->autoBlack());
    EXPECT_EQ(black->value(), int(controller.current()->autoBlack()));
}

// Each of the five actions redraws once and so calls updateControls once: the view, zoomOut,
// toggleCrosshair, savePreferences and the finished drag.
TEST_F(ImageController, ThePlateSolverHearsOfEveryRedraw)
{
    controller.view(skyFrame(300, 200));
    controller.zoomOut();
    controller.toggleCrosshair();
    controller.savePreferences();
    controller.dragged(QRectF(1, 1, 5, 5), true);
    EXPECT_EQ(log.callsOf(QStringLiteral("updateControls")).size(), 5);
}

// One segment of the panel control and the outcome it should have.
struct PanelCase {
    int segment;
    const char *call;   // the neighbour's call, or empty for one of the window's own panels
    int panel;          // 0 profile, 1 drift, 2 Bahtinov
};

class PanelDispatch : public ImageController, public ::testing::WithParamInterface<PanelCase> {};

// Segments 0 to 2 show only the matching window panel and call nobody. Segments 3 and 4 show no
// panel and make exactly one neighbour call.
TEST_P(PanelDispatch, EachSegmentOpensItsPanel)
{
    const PanelCase c = GetParam();
    click(window.ui.panelButton, c.segment);
    const QWidget *panels[] = {window.psfPanel, window.driftGraphPanel, window.bahtinovPanel};
    for (int panel = 0; panel < 3; ++panel)
        EXPECT_EQ(panels[panel]->isVisible(), *c.call == 0 && panel == c.panel) << panel;
    EXPECT_EQ(log.calls(), *c.call ? QStringList{QString::fromLatin1(c.call)} : QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Segments, PanelDispatch,
                         ::testing::Values(PanelCase{0, "", 0}, PanelCase{1, "", 1}, PanelCase{2, "", 2},
                                           PanelCase{3, "sequencer.showPanel", -1}, PanelCase{4, "solver.showPanel", -1}));

// The hidePanels preference is applied when a panel is shown and again on savePreferences. That
// second pass also reaches the Bahtinov panel, which was never shown.
TEST_F(ImageController, PanelsTakeTheirHideFlagFromThePreferences)
{
    defaults().setBool(false, QStringLiteral("hidePanels"));
    controller.showPSF();
    EXPECT_FALSE(hidesOnDeactivate(window.psfPanel));
    defaults().setBool(true, QStringLiteral("hidePanels"));
    controller.savePreferences();
    EXPECT_TRUE(hidesOnDeactivate(window.psfPanel));
    EXPECT_TRUE(hidesOnDeactivate(window.bahtinovPanel));
}

// The crosshair menu toggles the current frame's flag without writing the store. savePreferences
// does not re-read the crosshair key, while loadPreferences does, and the next view applies the
// loaded value to the frame.
TEST_F(ImageController, CrosshairFollowsItsToggleAndTheStoreOnlyWhenTheSheetOpens)
{
    auto frame = skyFrame(200, 100);
    controller.view(frame);
    EXPECT_FALSE(frame->crosshair());
    window.ui.crosshairMenu->trigger();
    EXPECT_TRUE(frame->crosshair());
    EXPECT_FALSE(defaults().hasKey(QStringLiteral("crosshair"))) << "the store is not written";

    defaults().setBool(false, QStringLiteral("crosshair"));
    controller.savePreferences();
    EXPECT_TRUE(frame->crosshair()) << "confirming the sheet does not re-read it";
    controller.loadPreferences();
    controller.view(frame);
    EXPECT_FALSE(frame->crosshair());
}

// On a sky of 0 with no stars the click finds nothing. There is no marker, every readout shows
// "--", and the 170x130 profile graph stays fully transparent.
TEST_F(ImageController, AClickOnEmptySkyShowsDashesAndTheBareDriftGraph)
{
    controller.view(skyFrame(400, 300, {}, 0));
    controller.selected({100, 100});
    EXPECT_FALSE(controller.marker());
    for (const QString &text :
         labelsOf({window.psf.xText, window.psf.yText, window.psf.thetaText, window.psf.fwhmXText, window.psf.fwhmYText,
                   window.psf.fwhmText, window.psf.peakText, window.psf.backgroundText, window.psf.minFWHMText,
                   window.psf.maxPeakText, window.drift.driftAXText, window.drift.driftBXText}))
        EXPECT_EQ(text, QStringLiteral("--"));

    const QImage psf = labelPicture(window.psf.psfGraphImage);
    ASSERT_EQ(psf.size(), QSize(170, 130));
    for (int y = 0; y < psf.height(); ++y)
        for (int x = 0; x < psf.width(); ++x)
            ASSERT_EQ(qAlpha(psf.pixel(x, y)), 0) << "empty profile graph: " << x << "," << y;

    const QImage drift = labelPicture(window.drift.driftGraphImage);
    ASSERT_EQ(drift.size(), QSize(460, 110));
    // Half-range 1.05 px over 55 points: grid lines at 55 -+ 52.38, counted up from the bottom row 0.
    const double gridStep = 55.0 / 1.05;
    // 109 - y turns a height counted up from the bottom into an image row of the 110-row picture.
    for (double y : {55.0 - gridStep, 55.0 + gridStep})
        EXPECT_TRUE(colourNear(drift, 200, 109.0 - y, Qt::white)) << "grid at " << y;
    EXPECT_TRUE(colourNear(drift, 200, 109.0 - 55.0, Qt::darkGray)) << "axis";
    // With no drift entries the cursor sits at x 0.
    EXPECT_EQ(QColor(drift.pixel(0, 20)).rgb(), QColor(Qt::white).rgb()) << "cursor at x 0";
    EXPECT_EQ(qAlpha(drift.pixel(200, 20)), 0) << "nothing else";
}

// The click at picture row 150 is plane row 149, next to the star at plane row 150, so the fit
// finds it. The first drift entry sits at the origin.
TEST_F(ImageController, ADriftOfTheFullRangeIsDrawnOnTheTopRow)
{
    controller.view(skyFrame(400, 300, {{200, 150, 1.5, 30000}}));
    controller.zoomActualSize();
    controller.selected(QPointF(200, 300 - 150));
    ASSERT_TRUE(controller.marker());
    ASSERT_EQ(controller.drift().size(), 1u);
    EXPECT_NEAR(controller.drift().front().x(), controller.origin().x(), 0.01) << "first entry at the origin";
    // The star moves 3 px to the left: x smaller than the origin by the whole half-range R = 3.
    controller.view(skyFrame(400, 300, {{197, 150, 1.5, 30000}}));
    ASSERT_EQ(controller.drift().size(), 2u);
    const QImage drift = labelPicture(window.drift.driftGraphImage);
    EXPECT_EQ(QColor(drift.pixel(2, 0)).rgb(), controller.xColor().rgb()) << "y 110 drawn at 109, the top row";
    // The cursor advances 2 px per entry, so it sits at x 4 after two entries.
    EXPECT_EQ(QColor(drift.pixel(4, 30)).rgb(), QColor(Qt::white).rgb()) << "cursor at 2 x 2 entries";
    // With two entries the least-squares rate is their difference, per frame.
    const double moved = controller.drift()[1].x() - controller.drift()[0].x();
    EXPECT_LT(moved, -2.0);
    // The rate is printed with four decimals in the series colour. The second line's label takes
    // the y colour.
    EXPECT_EQ(window.drift.driftAXText->text(), QStringLiteral("X %1").arg(moved, 0, 'f', 4));
    EXPECT_EQ(window.drift.driftAXText->palette().color(QPalette::WindowText), controller.xColor());
    EXPECT_EQ(window.drift.driftBXText->palette().color(QPalette::WindowText), controller.yColor());
}

// The width and peak histories keep at most 85 entries and the drift history keeps at most 230.
// The later frame's star differs in place, width and peak, so a changed front entry shows that the
// oldest entry was dropped.
TEST_F(ImageController, HistoriesDropTheirOldestEntriesWhenFull)
{
    auto first = skyFrame(200, 200, {{100, 100, 1.5, 30000}});
    auto later = skyFrame(200, 200, {{102, 100, 2.5, 20000}});
    controller.view(first);
    controller.zoomActualSize();
    controller.selected(QPointF(100, 100));
    ASSERT_TRUE(controller.marker());
    const QPointF firstPosition = controller.drift().front();
    const double firstWidth = controller.fwhm().front();
    const double firstPeak = controller.peak().front();
    // Frames 2 to 85 add 84 entries to the first, for 85 in all.
    for (size_t frame = 2; frame <= 85; ++frame)
        controller.view(later);
    ASSERT_EQ(controller.fwhm().size(), 85u);
    EXPECT_EQ(controller.fwhm().front(), firstWidth);
    controller.view(later);   // the 86th
    EXPECT_EQ(controller.fwhm().size(), 85u);
    EXPECT_EQ(controller.peak().size(), 85u);
    EXPECT_NE(controller.fwhm().front(), firstWidth);
    EXPECT_NE(controller.peak().front(), firstPeak);
    for (size_t frame = 87; frame <= 230; ++frame)
        controller.view(later);
    ASSERT_EQ(controller.drift().size(), 230u);
    EXPECT_EQ(controller.drift().front(), firstPosition);
    controller.view(later);   // the 231st
    EXPECT_EQ(controller.drift().size(), 230u);
    EXPECT_NE(controller.drift().front(), firstPosition);
}

// A right click clears the marker, subframe, drift history and the frame's markers and readouts.
// It also removes the drawn frame rectangle, which shows as a zero-size frame.
TEST_F(ImageController, ARightClickEndsTheMeasurementAndDropsTheSubframe)
{
    controller.view(skyFrame(200, 200, {{100, 100, 1.5, 30000}}));
    controller.zoomActualSize();
    controller.selected(QPointF(100, 100));
    controller.dragged(QRectF(10, 10, 50, 40), true);
    ASSERT_TRUE(controller.marker());
    ASSERT_TRUE(controller.subframe());
    EXPECT_EQ(controller.current()->markers().size(), 1u);
    controller.deselected();
    EXPECT_FALSE(controller.marker());
    EXPECT_FALSE(controller.subframe());
    EXPECT_TRUE(controller.drift().empty());
    EXPECT_TRUE(controller.current()->markers().empty());
    EXPECT_EQ(window.psf.fwhmText->text(), QStringLiteral("--"));
    EXPECT_EQ(controller.current()->frame().size(), QSizeF(0, 0)) << "no frame rectangle drawn";
}

// At zoom 2, view coordinates double into image pixels. The drag (10, 20)-(60, 70) becomes [20,
// 40]+[100, 100], and it stays unfinished until the final flag is true.
TEST_F(ImageController, ADragAtZoomTwoSelectsTheSubframeInImagePixels)
{
    controller.view(skyFrame(400, 400));
    controller.zoomActualSize();
    controller.zoomOut();
    ASSERT_EQ(controller.zoom(), 2.0);
    // The view reports a drag from (10, 20) to (60, 70) as the rectangle between them.
    controller.dragged(QRectF(QPointF(10, 20), QPointF(60, 70)), false);
    EXPECT_EQ(controller.subframe(), QRectF(20, 40, 100, 100));
    EXPECT_FALSE(controller.isSubframeFinished());
    EXPECT_EQ(status(), QStringLiteral("frame [20, 40]+[100, 100]"));
    EXPECT_EQ(controller.current()->frame(), QRectF(20, 40, 100, 100)) << "drawn on the frame";
    controller.dragged(QRectF(10.25, 20.75, 50.25, 49.5), true);
    // Doubled, the values are 20.5, 41.5, 100.5 and 99. Halves round away from zero to 21, 42 and
    // 101, and 99 stays.
    EXPECT_EQ(controller.subframe(), QRectF(21, 42, 101, 99)) << "halves away from zero";
    EXPECT_TRUE(controller.isSubframeFinished());
}

// Clearing the marker and subframe from outside does not redraw. The drift history and frame
// rectangle are cleared only when the next frame is viewed.
TEST_F(ImageController, ACameraChangeClearsStarAndSubframeAtTheNextRedraw)
{
    controller.view(skyFrame(200, 200, {{100, 100, 1.5, 30000}}));
    controller.zoomActualSize();
    controller.selected(QPointF(100, 100));
    controller.dragged(QRectF(10, 10, 50, 40), true);
    const qint64 picture = window.ui.imageView->image().cacheKey();
    controller.setMarker(std::nullopt);
    controller.setSubframe(std::nullopt);
    EXPECT_EQ(window.ui.imageView->image().cacheKey(), picture) << "nothing redrawn";
    controller.view(skyFrame(200, 200));
    EXPECT_TRUE(controller.drift().empty());
    EXPECT_EQ(controller.current()->frame().size(), QSizeF(0, 0));
}

// A subframe and the expected half side of the square Bahtinov crop.
struct BahtinovCase {
    QRectF subframe;
    int half;
};

class BahtinovSizes : public ImageController, public ::testing::WithParamInterface<BahtinovCase> {};

// The crop side is 2·half + 1. half is half the smaller side clamped to 30..150, so 40 gives 20,
// raised to 30; 100 gives 50; and 800 gives 400, cut to 150.
TEST_P(BahtinovSizes, HalfTheSmallerSideWithin30And150)
{
    controller.view(skyFrame(1400, 1200));
    controller.showBahtinov();
    controller.zoomActualSize();
    const QRectF r = GetParam().subframe;
    controller.dragged(r, true);
    const int side = 2 * GetParam().half + 1;
    EXPECT_EQ(window.bahtinov.bahtinovView->pixmap().size(), QSize(side, side));
}

INSTANTIATE_TEST_SUITE_P(Subframes, BahtinovSizes,
                         ::testing::Values(BahtinovCase{{100, 100, 40, 500}, 30}, BahtinovCase{{100, 100, 100, 120}, 50},
                                           BahtinovCase{{100, 100, 1000, 800}, 150}));

// Without optics the focus readouts are in pixels. The critical focus zone shows ±0 px.
TEST_F(ImageController, BahtinovReadoutsInMicrometresOnlyWithOptics)
{
    controller.showBahtinov();
    EXPECT_EQ(window.bahtinov.focusErrorText->text(), QStringLiteral("--")) << "before any frame";
    controller.view(skyFrame(400, 400));
    EXPECT_TRUE(window.bahtinov.bahtinovView->pixmap().isNull()) << "no subframe, no crop";
    EXPECT_EQ(window.bahtinov.cfzText->text(), QStringLiteral("--"));

    controller.zoomActualSize();
    controller.dragged(QRectF(100, 100, 120, 120), true);
    EXPECT_TRUE(window.bahtinov.focusErrorText->text().endsWith(QStringLiteral(" px")));
    EXPECT_EQ(window.bahtinov.cfzText->text(), QStringLiteral("±0 px"));

    auto withOptics = skyFrame(400, 400);
    // Each card is padded to 80 characters, the length of a FITS header record.
    withOptics->header() << QStringLiteral("FOCALLEN=                 1000").leftJustified(80)
                         << QStringLiteral("APERTURE=                  200").leftJustified(80)
                         << QStringLiteral("XPIXSZ  =                  4.3").leftJustified(80)
                         << QStringLiteral("YPIXSZ  =                  4.3").leftJustified(80);
    ASSERT_GT(withOptics->criticalFocusZone(), 0.0);
    controller.view(withOptics);
    EXPECT_TRUE(window.bahtinov.focusErrorText->text().endsWith(QStringLiteral(" µm")));
    EXPECT_EQ(window.bahtinov.cfzText->text(), QStringLiteral("±%1 µm").arg(withOptics->criticalFocusZone(), 0, 'f', 2));

    // A smaller frame that the subframe misses: no crop and no figures.
    controller.dragged(QRectF(300, 300, 90, 90), true);
    controller.view(skyFrame(200, 200));
    EXPECT_TRUE(window.bahtinov.bahtinovView->pixmap().isNull());
    EXPECT_EQ(window.bahtinov.focusErrorText->text(), QStringLiteral("--"));
}

// The readout shows [column, picture row] = sample. The star's centre is sky 1000 plus peak 5000.
// A point outside the frame empties it, and leaving the view also forgets the stored mouse point.
TEST_F(ImageController, PointerReadoutShowsTheSampleUnderItAndEmptiesOutside)
{
    auto frame = skyFrame(100, 50, {{10, 5, 1.0, 5000}});
    controller.view(frame);
    controller.zoomActualSize();
    // Plane row 5 is picture row 50 - 1 - 5 = 44.
    controller.moved(QPointF(10.5, 44.5));
    EXPECT_EQ(window.ui.mousePosition->text(), QStringLiteral("[10, 44] = 6000"));
    EXPECT_EQ(controller.mouse(), QPointF(10.5, 44.5));
    controller.moved(QPointF(150, 20));
    EXPECT_TRUE(window.ui.mousePosition->text().isEmpty());
    controller.moved(QPointF(10.5, 44.5));
    controller.exited();
    EXPECT_TRUE(window.ui.mousePosition->text().isEmpty());
    EXPECT_FALSE(controller.mouse());
}

// The German locale is the default only while the frames are viewed. Decimal commas found after it
// is restored prove that the labels were formatted at view time.
TEST_F(ImageController, ReadoutsAndLegendsFollowTheUsersLocale)
{
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    controller.view(skyFrame(200, 200, {{100, 100, 1.5, 30000}}));
    controller.zoomActualSize();
    controller.selected(QPointF(100, 100));
    controller.view(skyFrame(200, 200, {{101, 100, 1.5, 30000}}));
    QLocale::setDefault(before);
    const QRegularExpression decimalComma(QStringLiteral("^-?\\d+,\\d+"));
    for (const QLabel *label : {window.psf.xText, window.psf.yText, window.psf.fwhmXText, window.psf.fwhmText})
        EXPECT_TRUE(decimalComma.match(label->text()).hasMatch()) << label->objectName().toStdString() << ": "
                                                                  << label->text().toStdString();
    EXPECT_TRUE(window.psf.fwhmText->text().endsWith(QStringLiteral("px")));
    EXPECT_TRUE(window.psf.thetaText->text().endsWith(QStringLiteral("°")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^min FWHM \\d+,\\d\\d$")).match(window.psf.minFWHMText->text()).hasMatch())
        << window.psf.minFWHMText->text().toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^X -?\\d,\\d{4}$")).match(window.drift.driftAXText->text()).hasMatch())
        << window.drift.driftAXText->text().toStdString();
    EXPECT_EQ(window.psf.minFWHMText->palette().color(QPalette::WindowText), controller.xColor());
    EXPECT_EQ(window.psf.maxPeakText->palette().color(QPalette::WindowText), controller.yColor());
}

// Graph colours are read from the store when a controller is built. A second controller on another
// window sees the stored red, while the rig's controller, built earlier, keeps the blue default.
TEST_F(ImageController, GraphColoursComeFromTheStore)
{
    defaults().setColor(QColor(255, 0, 0), QStringLiteral("xGraphColor"));
    QVImageWindow other;
    QVImageController coloured(QVImageController::outletsOf(other, &statusController, &rig.solver, &rig.sequencer));
    EXPECT_EQ(coloured.xColor(), QColor(255, 0, 0));
    EXPECT_EQ(coloured.yColor(), QColor(255, 0, 255)) << "magenta by default";
    EXPECT_EQ(controller.xColor(), QColor(0, 0, 255)) << "blue by default";
}

// On a flat frame with a marker placed by hand, each view adds an entry with width and peak 0. One
// entry gives no rate, two give 0.0000, and a zero peak is drawn on row 129, the bottom of the
// 130-row profile graph.
TEST_F(ImageController, DriftRatesWaitForTwoEntriesAndZeroPeaksLieOnTheBaseline)
{
    // On a flat frame the fit finds nothing: width and peak 0 on every frame.
    controller.view(skyFrame(200, 200));
    FITSStar star;
    star.setX(100);
    star.setY(100);
    controller.setMarker(star);
    controller.view(controller.current());
    EXPECT_EQ(window.drift.driftAXText->text(), QStringLiteral("--")) << "one entry has no rate";
    EXPECT_EQ(window.drift.driftBXText->text(), QStringLiteral("--"));
    controller.view(controller.current());
    ASSERT_EQ(controller.peak(), (std::deque<double>{0.0, 0.0}));
    EXPECT_EQ(window.psf.maxPeakText->text(), QStringLiteral("max peak 0"));
    EXPECT_EQ(window.drift.driftAXText->text(), QStringLiteral("X 0.0000"));
    const QImage psf = labelPicture(window.psf.psfGraphImage);
    EXPECT_EQ(QColor(psf.pixel(1, 129)).rgb(), controller.yColor().rgb()) << "the peak series on the bottom row";
}

} // namespace
