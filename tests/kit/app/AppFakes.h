#pragma once

#include "app/BatchListService.h"
#include "app/ControllerService.h"
#include "app/GuiderService.h"
#include "app/ImageWindowService.h"
#include "app/INDIDeviceService.h"
#include "app/PlateSolverService.h"
#include "app/QKStatusController.h"
#include "app/QVImageController.h"
#include "app/QVImageWindow.h"
#include "app/SequencerService.h"

#include <QPushButton>
#include <QRectF>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace testkit {

/// The calls the fakes received, in order, as "<fake name>.<operation>"; shared so that a test can
/// check the order across neighbours.
class CallLog {
public:
    void record(const QString &call) { calls_ << call; }
    [[nodiscard]] QStringList calls() const { return calls_; }
    /// The calls that end with ".<operation>", in order.
    [[nodiscard]] QStringList callsOf(const QString &operation) const;
    void clear() { calls_.clear(); }

private:
    QStringList calls_;
};

/// A recording fake of a top-level controller; camera window's shutdown included.
class RecordingController : public CameraWindowService {
public:
    RecordingController(QString name, CallLog &log) : name_(std::move(name)), log_(log) {}
    void initialize() override;
    void loadPreferences() override;
    void savePreferences() override;
    void shutdown() override;
    /// Runs inside the next initialize, so a test can see what stood at that moment.
    std::function<void()> onInitialize;

private:
    QString name_;
    CallLog &log_;
};

class RecordingSequencer : public SequencerService {
public:
    explicit RecordingSequencer(CallLog &log) : log_(log) {}
    bool running() const override { return isRunning; }
    QAbstractButton *executeButton() const override { return button_.get(); }
    QWidget *panel() const override { return panel_.get(); }
    void updateControls() override { log_.record(QStringLiteral("sequencer.updateControls")); }
    void modeChanged(const std::shared_ptr<QKCamera> &, const QString &mode, bool iso, bool shutter, bool aperture) override;
    void hide() override;
    void showPanel() override;
    void batchDone() override { log_.record(QStringLiteral("sequencer.batchDone")); }
    void batchFailed() override { log_.record(QStringLiteral("sequencer.batchFailed")); }

    bool isRunning = false;

private:
    CallLog &log_;
    std::unique_ptr<QPushButton> button_ = std::make_unique<QPushButton>();
    std::unique_ptr<QWidget> panel_ = std::make_unique<QWidget>();
};

class RecordingPlateSolver : public PlateSolverService {
public:
    explicit RecordingPlateSolver(CallLog &log) : log_(log) {}
    void updateControls() override { log_.record(QStringLiteral("solver.updateControls")); }
    void showPanel() override { log_.record(QStringLiteral("solver.showPanel")); }

private:
    CallLog &log_;
};

class RecordingINDIDevice : public INDIDeviceService {
public:
    explicit RecordingINDIDevice(CallLog &log) : log_(log) {}
    void defCamera() override { log_.record(QStringLiteral("server.defCamera")); }
    void setCamera() override { log_.record(QStringLiteral("server.setCamera")); }
    void setBatch() override { log_.record(QStringLiteral("server.setBatch")); }
    void setName() override { log_.record(QStringLiteral("server.setName")); }
    void setCapture() override { log_.record(QStringLiteral("server.setCapture")); }
    void setCaptureInfo() override { log_.record(QStringLiteral("server.setCaptureInfo")); }
    QStringList fitsHeader() override;

    /// What fitsHeader answers.
    QStringList cards;

private:
    CallLog &log_;
};

class RecordingGuider : public GuiderService {
public:
    explicit RecordingGuider(CallLog &log) : log_(log) {}
    void resume() override { log_.record(QStringLiteral("guider.resume")); }
    void dither() override { log_.record(QStringLiteral("guider.dither")); }
    void suspend() override { log_.record(QStringLiteral("guider.suspend")); }

private:
    CallLog &log_;
};

class RecordingImageWindow : public ImageWindowService {
public:
    explicit RecordingImageWindow(CallLog &log) : log_(log) {}
    void view(std::shared_ptr<FITSImage> image) override;
    void setMarker(std::optional<FITSStar> marker) override;
    void setSubframe(std::optional<QRectF> subframe) override;

    /// Every frame viewed, in order.
    QList<std::shared_ptr<FITSImage>> viewed;
    std::optional<FITSStar> marker;
    std::optional<QRectF> subframe;

private:
    CallLog &log_;
};

class RecordingBatchList : public BatchListService {
public:
    explicit RecordingBatchList(CallLog &log) : log_(log) {}
    void reset() override;
    void save(std::shared_ptr<FITSImage> image, const QString &name) override;

    /// The frames and names saved since the last reset.
    QList<std::pair<std::shared_ptr<FITSImage>, QString>> saved;

private:
    CallLog &log_;
};

/// An image window with its controller, its status line and recording neighbours: the scroll area
/// 1000 x 800 points, the controller initialised. Make the test's settings first.
struct ImageWindowRig {
    ImageWindowRig();
    CallLog log;
    RecordingPlateSolver solver{log};
    RecordingSequencer sequencer{log};
    QVImageWindow window;
    QKStatusController statusController{window.ui.statusText};
    QVImageController controller{QVImageController::outletsOf(window, &statusController, &solver, &sequencer)};
};

/// Writes a PDF document of the given number of pages, each holding the text; false when it failed.
[[nodiscard]] bool writeTestPdf(const QString &path, const QString &text, int pages = 1);

} // namespace testkit
