/*
 * Builds every window, controller, status line and adapter of one edition, links them, unlinks
 * them at the end, and runs the program. The constructor makes the camera window first and then
 * the sequencer and solver panels, the image window and its controllers, the program's INDI
 * device, the batch and INDI windows, the focuser panel and What's New, handing each part pointers
 * to parts made before it. The INDI device reaches the camera and focuser windows only through
 * adapters. The destructor stops the device and clears the cross-links before the members go.
 * start() places the two main windows and then runs the start-up sequence from the event loop, and
 * runQueltvor wraps all of this around one QApplication.
 */
#include "CompositionRoot.h"

#include "SequencerCameraAdapter.h"
#include "ServedWindowAdapters.h"
#include "StandIns.h"
#include "app/ApplicationResources.h"
#include "app/FloatingPanels.h"
#include "app/QKStatusController.h"
#include "app/QKWhatsNew.h"
#include "app/QVApplicationDelegate.h"
#include "app/QVCameraController.h"
#include "drivers/ica/ICACamera.h"
#include "app/QVBatchController.h"
#include "app/QVImageController.h"
#include "app/QVImageWindow.h"
#include "app/QVPreferencesSheet.h"
#include "app/TerminationSignals.h"
#include "app/WindowPlacement.h"
#include "panels/QPSolverController.h"
#include "panels/QVSequencerController.h"
#include "drivers/fcusb/FCUSBFocuser.h"
#include "drivers/simulator/SIFocuser.h"
#include "indi/INDIController.h"
#include "indi/INDIWindow.h"
#include "indi/devices/INDIFocuserDriver.h"
#include "indi/devices/QBClient.h"
#include "indi/devices/QMClient.h"
#include "indi/devices/QVServer.h"
#include "panels/FocuserWindow.h"
#include "panels/QKFocuserController.h"
#include "support/Dispatch.h"
#include "support/TextConversions.h"

#include "ui_WhatsNewPanel.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

CompositionRoot::CompositionRoot(Edition edition) : edition_(std::move(edition))
{
    // Status lines and windows first, then the controllers that post to them, then the delegate.
    cameraWindow_ = std::make_unique<QVCameraController>();
    cameraWindow_->window()->setWindowTitle(edition_.title);
    cameraWindow_->setEdition(edition_);
    // Set the same way for every edition, while the vendor camera driver comes from the edition
    // passed in.
    cameraWindow_->setImageCaptureDriverFactory([](QKDriverDelegate &delegate) { return ICACameraDriver::create(delegate); });

    sequencerController_ = std::make_unique<QVSequencerController>();
    makeFloatingPanel(sequencerController_->panel(), cameraWindow_->window());
    // The adapter keeps a reference to the camera window, which is declared first and so destroyed
    // last.
    sequencerCamera_ = std::make_unique<SequencerCameraAdapter>(*cameraWindow_);
    sequencerController_->setCameraController(sequencerCamera_.get());
    qmClient_ = std::make_unique<QMClient>();
    // The solver reads the image window's frame when asked; the image window is made next.
    solverController_ = std::make_unique<QPSolverController>(
        [this] { return imageController_ ? imageController_->current() : nullptr; }, qmClient_.get());
    makeFloatingPanel(solverController_->panel(), cameraWindow_->window());
    imageWindow_ = std::make_unique<QVImageWindow>();
    imageWindow_->setWindowTitle(QObject::tr("Image"));
    imageStatus_ = std::make_unique<QKStatusController>(imageWindow_->ui.statusText);
    // The image controller's outlets name the image window, its status line, the solver and the
    // sequencer, so all four must exist before this line.
    imageController_ = std::make_unique<QVImageController>(QVImageController::outletsOf(
        *imageWindow_, imageStatus_.get(), solverController_.get(), sequencerController_.get()));
    // Built whole before it listens; the windows' references follow once the focuser window exists.
    server_ = QVServer::create();
    servedCamera_ = std::make_unique<ServedCameraAdapter>(*cameraWindow_);
    qbClient_ = std::make_unique<QBClient>();
    // The guider client works the camera window's dither and suspend-guiding menus.
    qbClient_->setDitherMenu(cameraWindow_->ditherMenu());
    qbClient_->setSuspendGuidingMenu(cameraWindow_->suspendGuidingMenu());
    QVBatchController::Outlets batchOutlets;
    batchOutlets.browseButtons = imageWindow_->ui.browseButtons;
    batchOutlets.imageController = imageController_.get();
    batchOutlets.statusController = imageStatus_.get();
    batchOutlets.previousImageMenu = imageWindow_->ui.previousImageMenu;
    batchOutlets.showInFinderMenu = imageWindow_->ui.showInFinderMenu;
    batchOutlets.nextImageMenu = imageWindow_->ui.nextImageMenu;
    // The batch controller steps through saved frames with the image window's browse buttons and
    // menus, and shows them through the image controller.
    batchController_ = std::make_unique<QVBatchController>(batchOutlets);
    indiWindow_ = std::make_unique<INDIWindow>();
    indiWindowController_ = std::make_unique<QVINDIController>();
    indiWindowController_->setWindow(indiWindow_.get());
    // Wrapped so that the delegate can treat the INDI window controller as one more
    // ControllerService.
    indiController_ = std::make_unique<INDIWindowAdapter<QVINDIController>>(*indiWindowController_);

    focuserWindow_ = std::make_unique<FocuserWindow>();
    makeFloatingPanel(focuserWindow_.get(), cameraWindow_->window());
    focuserStatus_ = std::make_unique<QKStatusController>(focuserWindow_->statusText());
    FocuserDriverFactories focuserDrivers;
    focuserDrivers.simulator = [](QKDriverDelegate &delegate) { return SIFocuserDriver::create(delegate); };
    focuserDrivers.shoestring = [](QKDriverDelegate &delegate) { return FCUSBFocuserDriver::create(delegate); };
    // Each INDI focuser driver this factory makes gets the INDI window controller's pointer.
    focuserDrivers.indi = [indi = indiWindowController_.get()](QKDriverDelegate &delegate) {
        return INDIFocuserDriver::create(delegate, indi);
    };
    // Kept as a QKFocuserController until the focuser adapter has taken its reference, because
    // focuserController_ holds only the ControllerService type.
    auto focuserController = std::make_unique<QKFocuserController>(focuserWindow_.get(), focuserStatus_.get(), server_.get(),
                                                                   std::move(focuserDrivers));
    servedFocuser_ = std::make_unique<ServedFocuserAdapter>(*focuserController);
    focuserController_ = std::move(focuserController);
    // The server's links are set only once both adapters exist.
    server_->setStatusController(cameraWindow_->statusController());
    server_->setCameraController(servedCamera_.get());
    server_->setFocuserController(servedFocuser_.get());
    server_->setQmClient(qmClient_.get());

    whatsNewPanel_ = std::make_unique<QDialog>();
    Ui::WhatsNewPanel whatsNewUi;
    whatsNewUi.setupUi(whatsNewPanel_.get());
    // The panel shows the WhatsNew.pdf resource in its view.
    whatsNew_ = std::make_unique<QKWhatsNew>(whatsNewPanel_.get(), whatsNewUi.view,
                                             applicationResource(QStringLiteral("WhatsNew"), QStringLiteral("pdf")));

    // The camera window's neighbours are handed over last, once every one of them is built.
    cameraWindow_->setSequencerController(sequencerController_.get());
    cameraWindow_->setBatchController(batchController_.get());
    cameraWindow_->setImageController(imageController_.get());
    cameraWindow_->setServer(server_.get());
    cameraWindow_->setQbClient(qbClient_.get());

    // Parented to the main window, which deletes it; for that reason it is a raw pointer rather
    // than a unique_ptr.
    preferenceSheet_ = new QVPreferencesSheet(cameraWindow_->window());
    ApplicationControllers controllers;
    controllers.camera = cameraWindow_.get();
    controllers.focuser = focuserController_.get();
    controllers.solver = solverController_.get();
    controllers.sequencer = sequencerController_.get();
    controllers.batch = batchController_.get();
    controllers.image = imageController_.get();
    controllers.indi = indiController_.get();
    // Made after every other part, because it takes all the controllers, the main window, the
    // preference sheet and What's New.
    delegate_ = std::make_unique<QVApplicationDelegate>(edition_, cameraWindow_->window(), preferenceSheet_, controllers,
                                                        cameraWindow_->statusController(), whatsNew_.get());
    delegate_->installMenus(cameraWindow_->window()->menuBar());
    // Must follow installMenus, because installWindowMenu inserts its menu in front of whatever
    // menu is last on the bar at that moment.
    installWindowMenu();
    panelWatcher_ = std::make_unique<FloatingPanelWatcher>();
}

CompositionRoot::~CompositionRoot()
{
    // No client write may reach a window, and no window the device, while the members go one by one.
    server_->stop();
    // After the stop, each reference the server holds is cleared, so nothing it still runs can
    // reach a destroyed window.
    server_->setCameraController(nullptr);
    server_->setFocuserController(nullptr);
    server_->setStatusController(nullptr);
    server_->setQmClient(nullptr);
    // The camera window's links go the other way and are cleared too, so the window cannot call
    // the server or the guider client.
    cameraWindow_->setServer(nullptr);
    cameraWindow_->setQbClient(nullptr);
}

void CompositionRoot::installWindowMenu()
{
    // Before Help, which stays last.
    QMenuBar *bar = cameraWindow_->window()->menuBar();
    auto *windows = new QMenu(QObject::tr("&Window"), bar);
    // On an empty bar, a null "before" action makes insertMenu append the menu. Otherwise the menu
    // goes in front of the last action.
    bar->insertMenu(bar->actions().isEmpty() ? nullptr : bar->actions().constLast(), windows);
    // Each action captures a raw pointer to a member. The member lives as long as the root, which
    // also owns the main window and its menu bar.
    windows->addAction(QObject::tr("Focuser"), [panel = focuserWindow_.get()] { showFloatingPanel(panel); });
    windows->addAction(QObject::tr("Sequencer"), [sequencer = sequencerController_.get()] { sequencer->showPanel(); });
    // All three calls bring the window to the front, even when it is already open behind others.
    windows->addAction(QObject::tr("INDI Servers"), [window = indiWindow_.get()] {
        window->show();
        window->raise();
        window->activateWindow();
    });
}

void CompositionRoot::start()
{
    // Placed by a window manager, the camera window would land over the image window, and the first
    // click into the frame would hide it. The start-up sequence follows, so that its sheet and What's
    // New come up over both windows.
    showSideBySide(cameraWindow_->window(), imageWindow_.get(), [delegate = delegate_.get()] {
        // From the event loop, so that What's New runs its modal loop inside it.
        runOnMainQueue([delegate] { delegate->applicationDidFinishLaunching(); });
    });
}

int runQueltvor(int argc, char **argv, const Edition &edition)
{
    // The settings file is named after the program: name it before anything reads the settings.
    QCoreApplication::setApplicationName(edition.applicationName);
    QApplication application(argc, argv);
    // Called after the application object exists, because building a QApplication can reset the
    // process locale.
    useCNumericLocale();
    // A logout, Ctrl+C or a closed terminal must not leave a camera exposing.
    (void)quitOnTerminationSignals();
    // Declared after application, so it is destroyed first, while the QApplication still exists
    // for its widgets.
    CompositionRoot root(edition);
    root.start();
    application.exec();
    // Returns 0 whatever exec returned.
    return 0;
}
