/*
 * Runs an image window around one current FITS frame, with view() as the single redraw path.
 * view() applies the stretch from the sliders or the auto values, debayers if set, and draws the
 * crosshair and subframe. It then tracks the marked star, fits the zoom, renders, and refreshes
 * the histogram and, while its panel is visible, the Bahtinov analysis. Mouse delegate callbacks,
 * zoom and stretch controls, menus and preference changes update the controller's state and call
 * view() again on the current frame. The marked star's positions, widths and peaks go into bounded
 * histories that feed the drift and profile graphs. Zoom is image pixels per view point, so view
 * points multiplied by it become image points.
 */
#include "app/QVImageController.h"

#include "app/FloatingPanels.h"
#include "app/MessageFormat.h"
#include "app/PlateSolverService.h"
#include "app/QKCenteringClipView.h"
#include "app/QKSegmentedControl.h"
#include "app/QKStatusController.h"
#include "app/QVImageWindow.h"
#include "app/SequencerService.h"
#include "image/FITSImage.h"
#include "image/FITSStar.h"
#include "support/Defaults.h"

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSlider>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// Shown in readouts that have nothing to measure.
const QString noValue = QStringLiteral("--");

// The graphs are drawn in picture coordinates: x from the left, y upward from the bottom row, every
// whole y on one row of pixels (0 the bottom row, height - 1 the top one).
QImage graphPicture(int width, int height, QPainter &painter)
{
    QImage picture(width, height, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    // The painter is left active on the returned picture, so each caller ends it before handing
    // the picture to a label.
    painter.begin(&picture);
    // The transform maps y to height - 1 - y: with height 110, y 0 lands on row 109 and y 109 on
    // row 0.
    painter.setTransform(QTransform(1.0, 0.0, 0.0, -1.0, 0.0, height - 1.0));
    return picture;
}

void setPicture(QLabel *label, const std::optional<QImage> &picture)
{
    // An absent optional and a null image both clear the label, so a failed rendering leaves no
    // stale picture.
    if (picture && !picture->isNull())
        label->setPixmap(QPixmap::fromImage(*picture));
    else
        label->clear();
}

void setTextColour(QLabel *label, const QColor &colour)
{
    // WindowText is the role a QLabel paints its text with, so this colours a legend to match its
    // graph series.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

// Readouts and legends follow the user's conventions (decimal comma and all).
QString readout(const char *format, double value)
{
    return formatMessage(QString::fromUtf8(format), {value}, NumberLocale::User);
}

// The least-squares slope of the values over their index, per frame; none below two values.
std::optional<double> slope(const std::deque<QPointF> &points, double (QPointF::*coordinate)() const)
{
    // Index i is the frame number, so the result is change per frame. With one value or none the
    // denominator is 0 and nothing is returned. Example: values 1, 2, 3 give sums 3, 5, 6, 8,
    // denominator 3·5 − 9 = 6, numerator 3·8 − 3·6 = 6, slope 1.
    const double n = double(points.size());
    double sumI = 0, sumII = 0, sumV = 0, sumIV = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const double v = (points[i].*coordinate)();
        sumI += double(i);
        sumII += double(i) * double(i);
        sumV += v;
        sumIV += double(i) * v;
    }
    const double denominator = n * sumII - sumI * sumI;
    if (denominator == 0.0)
        return std::nullopt;
    return (n * sumIV - sumI * sumV) / denominator;
}

} // namespace

QVImageController::Outlets QVImageController::outletsOf(QVImageWindow &window, QKStatusController *statusController,
                                                       PlateSolverService *solverController,
                                                       SequencerService *sequencerController)
{
    // Only pointers are gathered: the window's ui, drift, psf and bahtinov parts supply controls
    // and panels, and the three arguments supply the neighbours.
    Outlets o;
    o.window = &window;
    o.scrollView = window.ui.scrollView;
    o.imageView = window.ui.imageView;
    o.zoomButtons = window.ui.zoomButtons;
    o.autoSTFButton = window.ui.autoSTFButton;
    o.blackPointSlider = window.ui.blackPointSlider;
    o.whitePointSlider = window.ui.whitePointSlider;
    o.statusController = statusController;
    o.histogramView = window.ui.histogramView;
    o.zoomInMenu = window.ui.zoomInMenu;
    o.zoomActualSizeMenu = window.ui.zoomActualSizeMenu;
    o.zoomToFitMenu = window.ui.zoomToFitMenu;
    o.zoomOutMenu = window.ui.zoomOutMenu;
    o.crosshairMenu = window.ui.crosshairMenu;
    o.openMenu = window.ui.openMenu;
    o.mousePosition = window.ui.mousePosition;
    o.panelButton = window.ui.panelButton;
    o.driftGraphPanel = window.driftGraphPanel;
    o.driftGraphImage = window.drift.driftGraphImage;
    o.driftAXText = window.drift.driftAXText;
    o.driftBXText = window.drift.driftBXText;
    o.psfPanel = window.psfPanel;
    o.xText = window.psf.xText;
    o.yText = window.psf.yText;
    o.thetaText = window.psf.thetaText;
    o.fwhmXText = window.psf.fwhmXText;
    o.fwhmYText = window.psf.fwhmYText;
    o.fwhmText = window.psf.fwhmText;
    o.peakText = window.psf.peakText;
    o.backgroundText = window.psf.backgroundText;
    o.psfGraphImage = window.psf.psfGraphImage;
    o.maxPeakText = window.psf.maxPeakText;
    o.minFWHMText = window.psf.minFWHMText;
    o.bahtinovPanel = window.bahtinovPanel;
    o.bahtinovView = window.bahtinov.bahtinovView;
    o.focusErrorText = window.bahtinov.focusErrorText;
    o.cfzText = window.bahtinov.cfzText;
    o.solverController = solverController;
    o.sequencerController = sequencerController;
    return o;
}

QVImageController::QVImageController(const Outlets &outlets, QObject *parent)
    : QObject(parent), o_(outlets),
      xColor_(defaults().colorForKey(QStringLiteral("xGraphColor"), QColor(0, 0, 255))),
      yColor_(defaults().colorForKey(QStringLiteral("yGraphColor"), QColor(255, 0, 255)))
{
    // The image view reports clicks, drags, moves and exits to this controller through the
    // delegate methods below.
    o_.imageView->setDelegate(this);
    connect(o_.zoomButtons, &QKSegmentedControl::clicked, this, &QVImageController::zoomAction);
    connect(o_.autoSTFButton, &QKSegmentedControl::clicked, this, &QVImageController::autoSTF);
    connect(o_.panelButton, &QKSegmentedControl::clicked, this, &QVImageController::panel);
    // Both sliders share one handler, and this controller filters their events so the left
    // button's release can trigger the redraw.
    for (QSlider *slider : {o_.blackPointSlider, o_.whitePointSlider}) {
        // Only what a person does to the slider; code moving it reports nothing here.
        connect(slider, &QSlider::actionTriggered, this, [this] {
            sliderChanged_ = true;
            stfChanged(false);
        });
        slider->installEventFilter(this);
    }
    connect(o_.zoomInMenu, &QAction::triggered, this, &QVImageController::zoomIn);
    connect(o_.zoomActualSizeMenu, &QAction::triggered, this, &QVImageController::zoomActualSize);
    connect(o_.zoomToFitMenu, &QAction::triggered, this, &QVImageController::zoomToFit);
    connect(o_.zoomOutMenu, &QAction::triggered, this, &QVImageController::zoomOut);
    connect(o_.crosshairMenu, &QAction::triggered, this, &QVImageController::toggleCrosshair);
    connect(o_.openMenu, &QAction::triggered, this, &QVImageController::load);
}

bool QVImageController::eventFilter(QObject *watched, QEvent *event)
{
    // The slider has already moved to where the drag or the click on its groove put it.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton &&
        (watched == o_.blackPointSlider || watched == o_.whitePointSlider) && sliderChanged_) {
        // Reset first, so a later release with no change in between does nothing.
        sliderChanged_ = false;
        stfChanged(true);
    }
    // The event is passed on, so the slider still handles its own release.
    return QObject::eventFilter(watched, event);
}

void QVImageController::post(const QString &format, const QVariantList &arguments)
{
    o_.statusController->postMessage(format, arguments);
}

void QVImageController::setMarker(std::optional<FITSStar> marker)
{
    marker_ = std::move(marker);
}

void QVImageController::setSubframe(std::optional<QRectF> subframe)
{
    subframe_ = subframe;
}

void QVImageController::setZoomControlsEnabled(bool enabled)
{
    // Only the zoom and stretch controls and the zoom menus; the crosshair and open menus and the
    // panel control keep their state.
    o_.zoomButtons->setEnabled(enabled);
    o_.blackPointSlider->setEnabled(enabled);
    o_.whitePointSlider->setEnabled(enabled);
    o_.autoSTFButton->setEnabled(enabled);
    o_.zoomInMenu->setEnabled(enabled);
    o_.zoomActualSizeMenu->setEnabled(enabled);
    o_.zoomToFitMenu->setEnabled(enabled);
    o_.zoomOutMenu->setEnabled(enabled);
}

void QVImageController::initialize()
{
    // These stay off until view() enables them with the first frame.
    setZoomControlsEnabled(false);
    crosshair_ = defaults().boolForKey(QStringLiteral("crosshair"));
    o_.crosshairMenu->setChecked(crosshair_);
    // Colours and marker size go through FITSImage's class-level setters, not onto one frame.
    FITSImage::setCrosshairColor(defaults().colorForKey(QStringLiteral("crosshairColor"), QColor(0, 255, 0)));
    FITSImage::setMarkerColor(defaults().colorForKey(QStringLiteral("markerColor"), QColor(255, 128, 0)),
                              defaults().doubleForKey(QStringLiteral("markerSize"), 10.0));
}

void QVImageController::loadPreferences()
{
    // No redraw: the setting reaches the picture at the next view().
    crosshair_ = defaults().boolForKey(QStringLiteral("crosshair"));
    o_.crosshairMenu->setChecked(crosshair_);
}

void QVImageController::savePreferences()
{
    for (QWidget *panel : {o_.psfPanel, o_.driftGraphPanel, o_.bahtinovPanel})
        applyHidePanels(panel);
    // The redraw lets the frame pick up settings that view() reads each time, such as
    // "debayerImages".
    if (current_)
        view(current_);
}

void QVImageController::view(std::shared_ptr<FITSImage> image)
{
    // A null frame is refused before any state changes, so the last frame stays current.
    if (!image) {
        qWarning("QVImageController: no frame to show");
        return;
    }
    // Stretch is applied before debayering; in auto mode this also moves the sliders to the auto
    // values.
    applyStretch(*image);
    if (defaults().boolForKey(QStringLiteral("debayerImages")))
        image->debayer();
    image->setCrosshair(crosshair_);
    setZoomControlsEnabled(true);
    current_ = image;
    // Without a subframe the frame keeps its corner but gets zero size.
    if (subframe_)
        image->setFrame(*subframe_);
    else
        image->setFrame(QRectF(image->frame().topLeft(), QSizeF(0.0, 0.0)));   // no rectangle drawn
    // Tracking and fitting come before rendering, so the picture carries this frame's marker and
    // PSF and uses the new zoom.
    track(*image);
    if (zoomToFit_)
        fitZoom(*image);
    renderFrame(image);
    setPicture(o_.histogramView, image->histogramImage());
    // Skipped while the panel is hidden; showBahtinov redraws to catch up.
    if (o_.bahtinovPanel->isVisible())
        analyseBahtinov(*image);
    o_.solverController->updateControls();
}

void QVImageController::applyStretch(FITSImage &image)
{
    // Segment 0 selected means auto. setValue fires no actionTriggered, so moving the sliders here
    // does not switch the stretch to manual. The int conversion truncates only the slider values;
    // the image gets the unrounded auto values.
    if (o_.autoSTFButton->isSelectedForSegment(0)) {
        o_.blackPointSlider->setValue(int(image.autoBlack()));
        o_.whitePointSlider->setValue(int(image.autoWhite()));
        image.setBlack(image.autoBlack());
        image.setWhite(image.autoWhite());
    } else {
        // The position, not the value: a slider reports a person's change before it takes the value.
        image.setBlack(o_.blackPointSlider->sliderPosition());
        image.setWhite(o_.whitePointSlider->sliderPosition());
    }
}

void QVImageController::fitZoom(const FITSImage &image)
{
    // The larger ratio wins so the whole frame fits. Example: a 4000 × 3000 frame in a 1000 × 600
    // area gives max(4, 5) = 5 image pixels per point.
    const double fitted =
        std::max(image.width() / o_.scrollView->width(), image.height() / o_.scrollView->height());
    // An empty scroll area or frame gives no zoom at all; the last one stands.
    if (std::isfinite(fitted) && fitted > 0.0)
        zoom_ = fitted;
}

void QVImageController::renderFrame(const std::shared_ptr<FITSImage> &image)
{
    // scale is view points per image pixel. Zoom 2 gives 0.5 and a picture rendered at half size;
    // zoom 0.5 gives 2 and takes the magnified branch.
    const double scale = 1.0 / zoom_;
    if (scale <= 1.0) {
        const std::optional<QImage> picture = image->imageScaledBy(scale);
        o_.imageView->setImage(picture ? *picture : QImage());
        return;
    }
    // Magnified, the frame is rendered at its own size and the view enlarges it, so a zoomed-in
    // camera frame costs no more memory than one at actual size.
    const std::optional<QImage> picture = image->renderingScaledBy(1.0);
    if (!picture) {
        o_.imageView->setImage(QImage());   // a picture of another size would map clicks wrongly
        return;
    }
    // The view draws the overlays at the enlarged scale through this callback. The callback holds
    // its own reference to the frame, so it stays valid after current_ changes.
    o_.imageView->setImage(*picture, scale, [image, scale](QPainter &painter) { image->drawOverlays(painter, scale); });
}

void QVImageController::track(FITSImage &image)
{
    // Without a marker every history and readout is emptied. The empty graphs set no legend text,
    // so the dashes from clearReadouts stay.
    if (!marker_) {
        image.clearMarkers();
        drift_.clear();
        paintDriftGraph();
        clearReadouts();
        fwhm_.clear();
        peak_.clear();
        paintPSFGraph();
        return;
    }
    // The ticks show where the star stood on the frame before.
    image.setMarker(marker_->point());
    image.updatePSF(*marker_);
    // One entry per frame, dropped from the front; 230 entries at 2 points each span the drift
    // graph's 460-point width.
    if (drift_.size() >= driftHistory)
        drift_.pop_front();
    drift_.push_back(marker_->point());
    paintDriftGraph();
    // fwhm_ and peak_ are pushed and popped together, so they always have one length, which
    // paintPSFGraph relies on. 85 entries at 2 points span the 170-point width.
    if (fwhm_.size() >= psfHistory) {
        fwhm_.pop_front();
        peak_.pop_front();
    }
    showReadouts(*marker_);
    // The mean of the two sigmas is stored, and the readouts and min FWHM legend multiply by
    // 2.355. Peaks are stored divided by 65535 and multiplied back for the legend.
    fwhm_.push_back((marker_->sx() + marker_->sy()) / 2.0);
    peak_.push_back(marker_->peak() / 65535.0);
    paintPSFGraph();
}

void QVImageController::showReadouts(const FITSStar &star)
{
    o_.xText->setText(readout("%.2f", star.x()));
    o_.yText->setText(readout("%.2f", star.y()));
    // theta comes in radians and is shown in degrees.
    o_.thetaText->setText(readout("%.0f°", star.theta() * 180.0 / M_PI));
    // 2.355 turns a Gaussian sigma into its full width at half maximum.
    o_.fwhmXText->setText(readout("%.2fpx", star.sx() * 2.355));
    o_.fwhmYText->setText(readout("%.2fpx", star.sy() * 2.355));
    o_.fwhmText->setText(readout("%.2fpx", (star.sx() + star.sy()) * 2.355 * 0.5));
    o_.peakText->setText(readout("%.0f", star.peak()));
    o_.backgroundText->setText(readout("%.0f", star.background()));
}

void QVImageController::clearReadouts()
{
    // Includes the graph legends, which painting an empty graph does not touch.
    for (QLabel *text : {o_.xText, o_.yText, o_.thetaText, o_.fwhmXText, o_.fwhmYText, o_.fwhmText, o_.peakText,
                         o_.backgroundText, o_.minFWHMText, o_.maxPeakText, o_.driftAXText, o_.driftBXText})
        text->setText(noValue);
}

void QVImageController::paintDriftGraph()
{
    QPainter painter;
    QImage picture = graphPicture(driftGraphWidth, driftGraphHeight, painter);
    // The zero line, halfway up the 110-point picture.
    constexpr double axis = 55.0;
    // range is the largest distance from the origin in either axis, at least 1.05 pixels. Example:
    // range 2.2 gives perPoint 0.04 and two grid lines each side, 25 and 50 points from the axis.
    double range = 1.05;
    for (const QPointF &point : drift_)
        range = std::max({range, std::fabs(xOrigin_ - point.x()), std::fabs(yOrigin_ - point.y())});
    const double perPoint = range / axis;   // pixels of drift per point of height
    const int lines = int(range);
    painter.setPen(QPen(Qt::white, 1.0));
    for (int k = -lines; k <= lines; ++k)
        painter.drawLine(QLineF(0.0, axis - k / perPoint, driftGraphWidth - 1.0, axis - k / perPoint));
    painter.setPen(QPen(Qt::darkGray, 1.0));
    painter.drawLine(QLineF(0.0, axis, driftGraphWidth - 1.0, axis));
    // The cursor stands just right of the newest entry, at 2 points per frame.
    const double cursor = 2.0 * double(drift_.size());
    painter.setPen(QPen(Qt::white, 1.0));
    painter.drawLine(QLineF(cursor, 0.0, cursor, driftGraphHeight - 1.0));
    // An empty history leaves the grid and a cursor at x 0, and the legends keep their text.
    if (drift_.empty()) {
        painter.end();
        setPicture(o_.driftGraphImage, picture);
        return;
    }
    const auto series = [&](double origin, double (QPointF::*coordinate)() const, const QColor &colour) {
        // Each series starts on the axis at x 0, then steps 2 points per entry from the second one
        // on. Each value is clamped inside the picture's rows.
        QPainterPath path(QPointF(0.0, axis));
        for (size_t i = 1; i < drift_.size(); ++i) {
            const double y = std::clamp((origin - (drift_[i].*coordinate)()) / perPoint + axis, 0.0, driftGraphHeight - 1.0);
            path.lineTo(2.0 * double(i), y);
        }
        painter.setPen(QPen(colour, 1.0));
        painter.drawPath(path);
    };
    series(xOrigin_, &QPointF::x, xColor_);
    series(yOrigin_, &QPointF::y, yColor_);
    painter.end();

    setTextColour(o_.driftAXText, xColor_);
    setTextColour(o_.driftBXText, yColor_);
    // Rates are pixels per frame; with a single entry the legend shows the dash.
    const std::optional<double> xRate = slope(drift_, &QPointF::x);
    const std::optional<double> yRate = slope(drift_, &QPointF::y);
    o_.driftAXText->setText(xRate ? readout("X %.4f", *xRate) : noValue);
    o_.driftBXText->setText(yRate ? readout("Y %.4f", *yRate) : noValue);
    setPicture(o_.driftGraphImage, picture);
}

void QVImageController::paintPSFGraph()
{
    QPainter painter;
    QImage picture = graphPicture(psfGraphWidth, psfGraphHeight, painter);
    // An empty history gives a blank picture and leaves the legends untouched.
    if (fwhm_.empty()) {
        painter.end();
        setPicture(o_.psfGraphImage, picture);
        return;
    }
    // Widths are scaled to the widest value but never below 1.5, and peaks to the highest. The
    // narrowest width is capped at 100 for the legend.
    const double widest = std::max(1.5, *std::max_element(fwhm_.begin(), fwhm_.end()));
    const double narrowest = std::min(100.0, *std::min_element(fwhm_.begin(), fwhm_.end()));
    const double highest = std::max(0.0, *std::max_element(peak_.begin(), peak_.end()));
    painter.setPen(QPen(Qt::white, 1.0));
    painter.drawLine(QLineF(0.0, 0.0, psfGraphWidth - 1.0, 0.0));
    const double cursor = 2.0 * double(fwhm_.size());
    painter.drawLine(QLineF(cursor, 0.0, cursor, psfGraphHeight - 1.0));
    const auto series = [&](const std::deque<double> &values, double scale, const QColor &colour) {
        // Every peak 0 leaves no scale: the series then lies on the baseline.
        const auto height = [&](double value) { return scale > 0.0 ? value * psfGraphHeight / scale : 0.0; };
        // Heights are value × 130 / scale. Example: widest 3 and a value of 1.5 give 65 points.
        QPainterPath path(QPointF(0.0, height(values.front())));
        for (size_t i = 1; i < values.size(); ++i)
            path.lineTo(2.0 * double(i), height(values[i]));
        painter.setPen(QPen(colour, 1.0));
        painter.drawPath(path);
    };
    series(fwhm_, widest, xColor_);
    series(peak_, highest, yColor_);
    painter.end();

    setTextColour(o_.minFWHMText, xColor_);
    o_.minFWHMText->setText(readout("min FWHM %.2f", narrowest * 2.355));
    setTextColour(o_.maxPeakText, yColor_);
    // Multiplying by 65535 undoes the division made when the peak was stored.
    o_.maxPeakText->setText(formatMessage(QStringLiteral("max peak %d"), {qlonglong(highest * 65535.0)}, NumberLocale::User));
    setPicture(o_.psfGraphImage, picture);
}

void QVImageController::analyseBahtinov(FITSImage &image)
{
    std::optional<QImage> crop;
    if (subframe_) {
        const QRectF &frame = *subframe_;
        // Example: a 100 × 400 subframe gives half 50; 20 × 20 gives 10, raised to 30; 500 × 500
        // gives 250, cut to 150. The crop is centred on the subframe, and whether the drag has
        // ended is passed along.
        const int half = std::clamp(int(std::min(frame.width(), frame.height()) / 2.0), 30, 150);
        const QPointF centre(frame.x() + frame.width() / 2.0, frame.y() + frame.height() / 2.0);
        crop = image.bahtinovImage(centre, half, subframeFinished_);
    }
    setPicture(o_.bahtinovView, crop);
    if (!crop) {
        // No subframe, or one that lies outside this frame.
        o_.focusErrorText->setText(noValue);
        o_.cfzText->setText(noValue);
        return;
    }
    // A positive critical focus zone gives micrometres; otherwise the focus error is shown in
    // pixels.
    const double zone = image.criticalFocusZone();
    if (zone > 0.0) {
        o_.focusErrorText->setText(readout("%.2f µm", image.focusError()));
        o_.cfzText->setText(readout("±%.2f µm", zone));
    } else {
        o_.focusErrorText->setText(readout("%.2f px", image.focusError()));
        o_.cfzText->setText(QStringLiteral("±0 px"));
    }
}

void QVImageController::toggleCrosshair()
{
    // Only the redraw applies the new setting; it is not written to defaults here.
    crosshair_ = !crosshair_;
    o_.crosshairMenu->setChecked(crosshair_);
    if (current_)
        view(current_);
}

void QVImageController::zoomStep(double factor)
{
    if (!current_)
        return;
    // Any step leaves fit mode, so later frames keep this zoom.
    zoomToFit_ = false;
    // Factor 1 sets actual size exactly; other factors multiply, held within 0.25 to 8. Example:
    // from 1, zoomIn gives 0.5 then 0.25, and a third stays at 0.25 and posts 400%.
    zoom_ = factor == 1.0 ? 1.0 : std::clamp(zoom_ * factor, 0.25, 8.0);
    post(QStringLiteral("Zoom to %d%%"), {qlonglong(100.0 / zoom_)});
    view(current_);
}

void QVImageController::zoomIn()
{
    zoomStep(0.5);
}

void QVImageController::zoomActualSize()
{
    zoomStep(1.0);
}

void QVImageController::zoomOut()
{
    zoomStep(2.0);
}

void QVImageController::zoomToFit()
{
    if (!current_)
        return;
    // Fit mode persists: view() refits each new frame until a zoom step.
    zoomToFit_ = true;
    view(current_);
}

void QVImageController::zoomAction()
{
    // Other values, such as no selection, do nothing.
    switch (o_.zoomButtons->selectedSegment()) {
    case 0:
        zoomIn();
        break;
    case 1:
        zoomActualSize();
        break;
    case 2:
        zoomToFit();
        break;
    case 3:
        zoomOut();
        break;
    default:
        break;
    }
}

void QVImageController::autoSTF()
{
    if (!current_)
        return;
    // applyStretch reads the control's state during view(), so the redraw applies auto or manual
    // stretch. The post then reports the points it set.
    view(current_);
    post(QStringLiteral("black point = %d; white point = %d"),
         {qlonglong(current_->black()), qlonglong(current_->white())});
}

void QVImageController::stfChanged(bool leftButtonReleased)
{
    if (!current_)
        return;
    // Clearing segment 0 makes applyStretch read the slider positions. Without a redraw, the post
    // shows the black and white points from the last view().
    o_.autoSTFButton->setSelected(0, false);
    if (leftButtonReleased)
        view(current_);
    post(QStringLiteral("black point = %d; white point = %d"),
         {qlonglong(current_->black()), qlonglong(current_->white())});
}

void QVImageController::showPSF()
{
    showFloatingPanel(o_.psfPanel);
}

void QVImageController::showDrift()
{
    showFloatingPanel(o_.driftGraphPanel);
}

void QVImageController::showBahtinov()
{
    showFloatingPanel(o_.bahtinovPanel);
    // Redraws so the analysis that view() skips while the panel is hidden runs now.
    if (current_)
        view(current_);
}

void QVImageController::panel()
{
    switch (o_.panelButton->selectedSegment()) {
    case 0:
        showPSF();
        break;
    case 1:
        showDrift();
        break;
    case 2:
        showBahtinov();
        break;
    case 3:
        o_.sequencerController->showPanel();
        break;
    case 4:
        o_.solverController->showPanel();
        break;
    default:
        break;
    }
}

void QVImageController::selected(QPointF point)
{
    if (!current_)
        return;
    // View point times zoom is the image point; the star found there becomes the marker, or there
    // is none.
    const std::shared_ptr<FITSStar> star = current_->findStar(point * zoom_, 5);
    marker_ = star ? std::optional<FITSStar>(*star) : std::nullopt;
    // Histories restart on every selection, found star or not. The origin becomes the star's
    // position, so drift is measured from where it was picked.
    drift_.clear();
    fwhm_.clear();
    peak_.clear();
    if (marker_) {
        current_->updatePSF(*marker_);
        xOrigin_ = marker_->x();
        yOrigin_ = marker_->y();
    }
    // view() runs track, which adds the first history entry.
    view(current_);
}

void QVImageController::dragged(QRectF rectangle, bool finished)
{
    // Halves round away from zero.
    const QRectF frame(std::round(rectangle.x() * zoom_), std::round(rectangle.y() * zoom_),
                       std::round(rectangle.width() * zoom_), std::round(rectangle.height() * zoom_));
    // Stored in image points; finished is passed to the Bahtinov crop.
    subframe_ = frame;
    subframeFinished_ = finished;
    post(QStringLiteral("frame [%d, %d]+[%d, %d]"),
         {qlonglong(frame.x()), qlonglong(frame.y()), qlonglong(frame.width()), qlonglong(frame.height())});
    if (current_)
        view(current_);
}

void QVImageController::deselected()
{
    // The redraw then empties the histories and readouts in track and draws no subframe.
    marker_.reset();
    subframe_.reset();
    if (current_)
        view(current_);
}

void QVImageController::moved(QPointF point)
{
    if (!current_)
        return;
    // Kept in image points; the label shows whatever value() reports there.
    mouse_ = point * zoom_;
    o_.mousePosition->setText(current_->value(*mouse_));
}

void QVImageController::exited()
{
    mouse_.reset();
    o_.mousePosition->setText(QString());
}

void QVImageController::load()
{
    // The QPointer turns null once the dialog, deleted on close, is gone, so only one panel opens
    // at a time.
    if (openPanel_)
        return;
    auto *panel = new QFileDialog(o_.window);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setNameFilter(tr("FITS files (*.fit *.fits)"));
    panel->setLabelText(QFileDialog::Accept, tr("Select FITS file"));
    panel->setWindowTitle(tr("Select FITS file"));
    connect(panel, &QFileDialog::fileSelected, this, [this](const QString &path) {
        if (!path.isEmpty())
            loadFile(path);
    });
    openPanel_ = panel;
    // open() returns at once; the path arrives through fileSelected, and an empty one is ignored.
    panel->open();
}

void QVImageController::loadFile(const QString &path)
{
    // On failure the status line names the path and the current frame stays.
    std::shared_ptr<FITSImage> image = FITSImage::initWithPath(path);
    if (!image) {
        post(QStringLiteral("Cannot read %@"), {path});
        return;
    }
    view(image);
}
