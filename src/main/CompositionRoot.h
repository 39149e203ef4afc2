#pragma once

#include "app/Edition.h"

#include <memory>

class ControllerService;
class QBClient;
class QMClient;
class QVServer;
class ServedCameraAdapter;
class ServedFocuserAdapter;
class QPSolverController;
class FloatingPanelWatcher;
class FocuserWindow;
class INDIWindow;
class QVINDIController;
class QDialog;
class QKStatusController;
class QKWhatsNew;
class QVApplicationDelegate;
class QVCameraController;
class QVBatchController;
class QVImageController;
class QVImageWindow;
class QVPreferencesSheet;
class QVSequencerController;
class SequencerCameraAdapter;

/// Makes every window, controller, panel and status line of one edition, links them, and starts
/// them once the event loop runs.
class CompositionRoot {
public:
    explicit CompositionRoot(Edition edition);
    ~CompositionRoot();
    CompositionRoot(const CompositionRoot &) = delete;
    CompositionRoot &operator=(const CompositionRoot &) = delete;

    /// Shows the main window and runs the start-up sequence from the event loop.
    void start();

private:
    /// The Window menu of the main window: the panels and windows that no other control opens.
    void installWindowMenu();

    Edition edition_;
    std::unique_ptr<QVCameraController> cameraWindow_;
    // The camera window's neighbours, each reached through its seam once the camera window is built.
    // Made before the sequencer and gone after it: the sequence thread reaches the window through it.
    std::unique_ptr<SequencerCameraAdapter> sequencerCamera_;
    std::unique_ptr<QVSequencerController> sequencerController_;
    std::unique_ptr<QMClient> qmClient_;
    std::unique_ptr<QPSolverController> solverController_;
    // The program's INDI device, shared with its connections; stopped before the windows it works go.
    std::shared_ptr<QVServer> server_;
    std::unique_ptr<ServedCameraAdapter> servedCamera_;
    std::unique_ptr<QBClient> qbClient_;
    std::unique_ptr<QVImageWindow> imageWindow_;
    std::unique_ptr<QKStatusController> imageStatus_;
    std::unique_ptr<QVImageController> imageController_;
    std::unique_ptr<QVBatchController> batchController_;
    std::unique_ptr<ControllerService> focuserController_;
    std::unique_ptr<ControllerService> indiController_; // reaches indiWindowController_
    // The focuser panel and its neighbours, then the INDI window: its controller goes first, so that its
    // parser threads end before the focuser window they report to.
    std::unique_ptr<FocuserWindow> focuserWindow_;
    std::unique_ptr<QKStatusController> focuserStatus_;
    std::unique_ptr<ServedFocuserAdapter> servedFocuser_;
    std::unique_ptr<INDIWindow> indiWindow_;
    std::unique_ptr<QVINDIController> indiWindowController_;
    std::unique_ptr<QDialog> whatsNewPanel_;
    std::unique_ptr<QKWhatsNew> whatsNew_;
    QVPreferencesSheet *preferenceSheet_ = nullptr; // owned by the main window
    std::unique_ptr<QVApplicationDelegate> delegate_;
    std::unique_ptr<FloatingPanelWatcher> panelWatcher_;
};

/// The program: names it after the edition, makes the application object, runs the event loop.
int runQueltvor(int argc, char **argv, const Edition &edition);
