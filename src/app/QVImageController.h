#pragma once

#include "app/ControllerService.h"
#include "app/ImageWindowService.h"
#include "app/QKClickableImageView.h"

#include <QColor>
#include <QFileDialog>
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>

#include <deque>
#include <memory>
#include <optional>

class FITSImage;
class PlateSolverService;
class QAction;
class QKCenteringClipView;
class QKSegmentedControl;
class QKStatusController;
class QLabel;
class QSlider;
class QVImageWindow;
class QWidget;
class SequencerService;

/// The image window: shows the current frame stretched, zoomed and with its histogram, measures a
/// selected star from frame to frame (profile and drift graphs), analyses a dragged subframe with a
/// Bahtinov mask and opens FITS files. Main thread only.
class QVImageController : public QObject,
                          public ControllerService,
                          public ImageWindowService,
                          public QKClickableImageViewDelegate {
    Q_OBJECT
public:
    /// The controls, panels and neighbours the controller works; none owned, every one required.
    struct Outlets {
        QWidget *window = nullptr;
        QKCenteringClipView *scrollView = nullptr;
        QKClickableImageView *imageView = nullptr;
        QKSegmentedControl *zoomButtons = nullptr;
        QKSegmentedControl *autoSTFButton = nullptr;
        QSlider *blackPointSlider = nullptr;
        QSlider *whitePointSlider = nullptr;
        QKStatusController *statusController = nullptr;
        QLabel *histogramView = nullptr;
        QAction *zoomInMenu = nullptr;
        QAction *zoomActualSizeMenu = nullptr;
        QAction *zoomToFitMenu = nullptr;
        QAction *zoomOutMenu = nullptr;
        QAction *crosshairMenu = nullptr;
        QAction *openMenu = nullptr;
        QLabel *mousePosition = nullptr;
        QKSegmentedControl *panelButton = nullptr;
        QWidget *driftGraphPanel = nullptr;
        QLabel *driftGraphImage = nullptr;
        QLabel *driftAXText = nullptr;
        QLabel *driftBXText = nullptr;
        QWidget *psfPanel = nullptr;
        QLabel *xText = nullptr;
        QLabel *yText = nullptr;
        QLabel *thetaText = nullptr;
        QLabel *fwhmXText = nullptr;
        QLabel *fwhmYText = nullptr;
        QLabel *fwhmText = nullptr;
        QLabel *peakText = nullptr;
        QLabel *backgroundText = nullptr;
        QLabel *psfGraphImage = nullptr;
        QLabel *maxPeakText = nullptr;
        QLabel *minFWHMText = nullptr;
        QWidget *bahtinovPanel = nullptr;
        QLabel *bahtinovView = nullptr;
        QLabel *focusErrorText = nullptr;
        QLabel *cfzText = nullptr;
        PlateSolverService *solverController = nullptr;
        SequencerService *sequencerController = nullptr;
    };

    /// The outlets of an image window made from its layout files.
    [[nodiscard]] static Outlets outletsOf(QVImageWindow &window, QKStatusController *statusController,
                                           PlateSolverService *solverController, SequencerService *sequencerController);

    /// Reads the graph colours and ties the controls' user actions to the operations below.
    explicit QVImageController(const Outlets &outlets, QObject *parent = nullptr);

    // The graphs' picture sizes in points, and how many frames their histories hold.
    static constexpr int driftGraphWidth = 460;
    static constexpr int driftGraphHeight = 110;
    static constexpr int psfGraphWidth = 170;
    static constexpr int psfGraphHeight = 130;
    static constexpr size_t driftHistory = 230;
    static constexpr size_t psfHistory = 85;

    /// The frame shown; nullptr before the first.
    [[nodiscard]] std::shared_ptr<FITSImage> current() const { return current_; }
    /// Image pixels per view point: 1 actual size, 0.5 twice as large, 2 half as large.
    [[nodiscard]] double zoom() const { return zoom_; }
    [[nodiscard]] bool isZoomToFit() const { return zoomToFit_; }
    [[nodiscard]] bool crosshair() const { return crosshair_; }
    [[nodiscard]] const std::optional<FITSStar> &marker() const { return marker_; }
    [[nodiscard]] const std::optional<QRectF> &subframe() const { return subframe_; }
    [[nodiscard]] bool isSubframeFinished() const { return subframeFinished_; }
    [[nodiscard]] QPointF origin() const { return {xOrigin_, yOrigin_}; }
    [[nodiscard]] const std::deque<QPointF> &drift() const { return drift_; }
    [[nodiscard]] const std::deque<double> &fwhm() const { return fwhm_; }
    [[nodiscard]] const std::deque<double> &peak() const { return peak_; }
    [[nodiscard]] const std::optional<QPointF> &mouse() const { return mouse_; }
    [[nodiscard]] QColor xColor() const { return xColor_; }
    [[nodiscard]] QColor yColor() const { return yColor_; }
    /// The FITS open panel while it is open; nullptr otherwise.
    [[nodiscard]] QFileDialog *openPanel() const { return openPanel_; }

    // ImageWindowService
    /// Makes the frame current and redraws the picture, histogram, measurement and Bahtinov panel.
    void view(std::shared_ptr<FITSImage> image) override;
    /// Set without a redraw; the next redraw measures (or stops measuring) accordingly.
    void setMarker(std::optional<FITSStar> marker) override;
    void setSubframe(std::optional<QRectF> subframe) override;

    // ControllerService
    /// Disables the zoom and stretch controls until the first frame and reads the overlay settings.
    void initialize() override;
    /// Re-reads "crosshair".
    void loadPreferences() override;
    /// Re-applies "hidePanels" to the three panels and redraws the current frame.
    void savePreferences() override;

    // Actions of the window's controls and menus.
    void toggleCrosshair();
    void zoomIn();
    void zoomActualSize();
    void zoomToFit();
    void zoomOut();
    /// By the zoom control's selected segment: in, actual size, fit, out.
    void zoomAction();
    /// The stretch mode control changed.
    void autoSTF();
    /// A stretch slider changed by the user: the stretch becomes manual; the picture is redrawn only
    /// when the change ends with the left button's release.
    void stfChanged(bool leftButtonReleased);
    void showPSF();
    void showDrift();
    void showBahtinov();
    /// By the panel control's selected segment: profile, drift, Bahtinov, sequencer, plate solver.
    void panel();
    /// Opens the window-modal FITS open panel; the chosen file becomes the current frame.
    void load();
    /// Reads the FITS file (a trailing "[n]" picks unit n) and shows it; a file that cannot be read
    /// keeps the current frame and says so on the status line.
    void loadFile(const QString &path);

    // QKClickableImageViewDelegate: view points (origin lower left) times zoom are image points.
    void selected(QPointF point) override;
    void dragged(QRectF rectangle, bool finished) override;
    void deselected() override;
    void moved(QPointF point) override;
    void exited() override;

    /// Redraws the graphs from the histories.
    void paintDriftGraph();
    void paintPSFGraph();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setZoomControlsEnabled(bool enabled);
    void applyStretch(FITSImage &image);
    void track(FITSImage &image);
    void showReadouts(const FITSStar &star);
    void clearReadouts();
    void fitZoom(const FITSImage &image);
    void renderFrame(const std::shared_ptr<FITSImage> &image);
    void analyseBahtinov(FITSImage &image);
    void zoomStep(double factor);
    void post(const QString &format, const QVariantList &arguments = {});

    Outlets o_;
    QColor xColor_;
    QColor yColor_;
    std::shared_ptr<FITSImage> current_;
    bool zoomToFit_ = true;
    double zoom_ = 1.0;
    std::optional<FITSStar> marker_;
    bool crosshair_ = false;
    std::optional<QRectF> subframe_;
    bool subframeFinished_ = false;
    double xOrigin_ = 0.0;
    double yOrigin_ = 0.0;
    std::deque<QPointF> drift_;
    std::deque<double> fwhm_;
    std::deque<double> peak_;
    std::optional<QPointF> mouse_;
    bool sliderChanged_ = false;   // a slider changed since its button went down
    QPointer<QFileDialog> openPanel_;
};
