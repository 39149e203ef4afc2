#include "CompositionRoot.h"

#include "StandIns.h"
#include "app/ApplicationResources.h"
#include "app/FloatingPanels.h"
#include "app/QKStatusController.h"
#include "app/QKWhatsNew.h"
#include "app/QVApplicationDelegate.h"
#include "app/QVBatchController.h"
#include "app/QVImageController.h"
#include "app/QVImageWindow.h"
#include "app/QVPreferencesSheet.h"
#include "panels/QVSequencerController.h"
#include "support/Dispatch.h"
#include "support/TextConversions.h"

#include "ui_WhatsNewPanel.h"

#include <QApplication>

CompositionRoot::CompositionRoot(Edition edition) : edition_(std::move(edition))
{
    // Status lines and windows first, then the controllers that post to them, then the delegate.
    cameraWindow_ = std::make_unique<CameraWindowStandIn>(edition_.title);
    cameraStatus_ = std::make_unique<QKStatusController>(cameraWindow_->ui.statusText);

    sequencerController_ = std::make_unique<QVSequencerController>();
    makeFloatingPanel(sequencerController_->panel(), cameraWindow_.get());
    solverController_ = std::make_unique<PlateSolverStandIn>();
    imageWindow_ = std::make_unique<QVImageWindow>();
    imageWindow_->setWindowTitle(QObject::tr("Image"));
    imageStatus_ = std::make_unique<QKStatusController>(imageWindow_->ui.statusText);
    imageController_ = std::make_unique<QVImageController>(QVImageController::outletsOf(
        *imageWindow_, imageStatus_.get(), solverController_.get(), sequencerController_.get()));
    server_ = std::make_unique<INDIDeviceStandIn>();
    qbClient_ = std::make_unique<GuiderStandIn>();
    focuserController_ = std::make_unique<InertController>();
    QVBatchController::Outlets batchOutlets;
    batchOutlets.browseButtons = imageWindow_->ui.browseButtons;
    batchOutlets.imageController = imageController_.get();
    batchOutlets.statusController = imageStatus_.get();
    batchOutlets.previousImageMenu = imageWindow_->ui.previousImageMenu;
    batchOutlets.showInFinderMenu = imageWindow_->ui.showInFinderMenu;
    batchOutlets.nextImageMenu = imageWindow_->ui.nextImageMenu;
    batchController_ = std::make_unique<QVBatchController>(batchOutlets);
    indiController_ = std::make_unique<InertController>();

    whatsNewPanel_ = std::make_unique<QDialog>();
    Ui::WhatsNewPanel whatsNewUi;
    whatsNewUi.setupUi(whatsNewPanel_.get());
    whatsNew_ = std::make_unique<QKWhatsNew>(whatsNewPanel_.get(), whatsNewUi.view,
                                             applicationResource(QStringLiteral("WhatsNew"), QStringLiteral("pdf")));

    preferenceSheet_ = new QVPreferencesSheet(cameraWindow_.get());
    ApplicationControllers controllers;
    controllers.camera = cameraWindow_.get();
    controllers.focuser = focuserController_.get();
    controllers.solver = solverController_.get();
    controllers.sequencer = sequencerController_.get();
    controllers.batch = batchController_.get();
    controllers.image = imageController_.get();
    controllers.indi = indiController_.get();
    delegate_ = std::make_unique<QVApplicationDelegate>(edition_, cameraWindow_.get(), preferenceSheet_, controllers,
                                                        cameraStatus_.get(), whatsNew_.get());
    delegate_->installMenus(cameraWindow_->ui.menuBar);
    panelWatcher_ = std::make_unique<FloatingPanelWatcher>();
}

CompositionRoot::~CompositionRoot() = default;

void CompositionRoot::start()
{
    cameraWindow_->show();
    imageWindow_->show();
    // From the event loop, so that What's New runs its modal loop inside it.
    runOnMainQueue([delegate = delegate_.get()] { delegate->applicationDidFinishLaunching(); });
}

int runQueltvor(int argc, char **argv, const Edition &edition)
{
    // The settings file is named after the program: name it before anything reads the settings.
    QCoreApplication::setApplicationName(edition.applicationName);
    QApplication application(argc, argv);
    useCNumericLocale();
    CompositionRoot root(edition);
    root.start();
    application.exec();
    return 0;
}
