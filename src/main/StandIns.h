#pragma once

#include "app/ControllerService.h"
#include "app/GuiderService.h"
#include "app/INDIDeviceService.h"
#include "app/PlateSolverService.h"
#include "app/SequencerService.h"

#include <QPushButton>
#include <QWidget>

#include <memory>

/// A window or panel controller that does nothing, for benchmarks that need one.
class InertController : public ControllerService {
public:
    void initialize() override {}
    void loadPreferences() override {}
    void savePreferences() override {}
};

/// An idle sequencer, for benchmarks: never running, its button and panel never shown.
class SequencerStandIn : public InertController, public SequencerService {
public:
    bool running() const override { return false; }
    QAbstractButton *executeButton() const override { return executeButton_.get(); }
    QWidget *panel() const override { return panel_.get(); }
    void updateControls() override {}
    void modeChanged(const std::shared_ptr<QKCamera> &, const QString &, bool, bool, bool) override {}
    void hide() override {}
    void showPanel() override {}
    void batchDone() override {}
    void batchFailed() override {}

private:
    std::unique_ptr<QPushButton> executeButton_ = std::make_unique<QPushButton>();
    std::unique_ptr<QWidget> panel_ = std::make_unique<QWidget>();
};

/// An inert plate solver, for benchmarks that need one without its services.
class PlateSolverStandIn : public InertController, public PlateSolverService {
public:
    void updateControls() override {}
    void showPanel() override {}
};

/// The program's own INDI device with no client connected, for benchmarks of the camera window.
class INDIDeviceStandIn : public INDIDeviceService {
public:
    void defCamera() override {}
    void setCamera() override {}
    void setBatch() override {}
    void setName() override {}
    void setCapture() override {}
    void setCaptureInfo() override {}
    QStringList fitsHeader() override { return {}; }
};

/// A guider client whose guiding application is not running, for benchmarks of the camera window.
class GuiderStandIn : public GuiderService {
public:
    void resume() override {}
    void dither() override {}
    void suspend() override {}
};

/// Reaches the INDI window controller, whose operations carry the same names.
template <typename Controller> class INDIWindowAdapter : public ControllerService {
public:
    explicit INDIWindowAdapter(Controller &controller) : controller_(controller) {}
    void initialize() override { controller_.initialize(); }
    void loadPreferences() override { controller_.loadPreferences(); }
    void savePreferences() override { controller_.savePreferences(); }

private:
    Controller &controller_;
};
