#include "CompositionRoot.h"

#include "SequencerCameraAdapter.h"
#include "StandIns.h"
#include "app/ApplicationResources.h"
#include "app/FloatingPanels.h"
#include "app/QKStatusController.h"
#include "app/QKWhatsNew.h"
#include "app/QVApplicationDelegate.h"
#include "app/QVCameraController.h"
#include "drivers/ica/ICACamera.h"
#include "app/QVPreferencesSheet.h"
#include "panels/QVSequencerController.h"
#include "support/Dispatch.h"
#include "support/TextConversions.h"

#include "ui_WhatsNewPanel.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>

CompositionRoot::CompositionRoot(Edition edition) : edition_(std::move(edition))
{
    // Status lines and windows first, then the controllers that post to them, then the delegate.
    cameraWindow_ = std::make_unique<QVCameraController>();
    cameraWindow_->window()->setWindowTitle(edition_.title);
    cameraWindow_->setEdition(edition_);
    cameraWindow_->setImageCaptureDriverFactory([](QKDriverDelegate &delegate) { return ICACameraDriver::create(delegate); });

    sequencerController_ = std::make_unique<QVSequencerController>();
    makeFloatingPanel(sequencerController_->panel(), cameraWindow_->window());
    sequencerCamera_ = std::make_unique<SequencerCameraAdapter>(*cameraWindow_);
    sequencerController_->setCameraController(sequencerCamera_.get());
    solverController_ = std::make_unique<PlateSolverStandIn>();
    imageController_ = std::make_unique<ImageWindowStandIn>();
    server_ = std::make_unique<INDIDeviceStandIn>();
    qbClient_ = std::make_unique<GuiderStandIn>();
    focuserController_ = std::make_unique<InertController>();
    batchController_ = std::make_unique<BatchListStandIn>();
    indiController_ = std::make_unique<InertController>();

    whatsNewPanel_ = std::make_unique<QDialog>();
    Ui::WhatsNewPanel whatsNewUi;
    whatsNewUi.setupUi(whatsNewPanel_.get());
    whatsNew_ = std::make_unique<QKWhatsNew>(whatsNewPanel_.get(), whatsNewUi.view,
                                             applicationResource(QStringLiteral("WhatsNew"), QStringLiteral("pdf")));

    cameraWindow_->setSequencerController(sequencerController_.get());
    cameraWindow_->setBatchController(batchController_.get());
    cameraWindow_->setImageController(imageController_.get());
    cameraWindow_->setServer(server_.get());
    cameraWindow_->setQbClient(qbClient_.get());

    preferenceSheet_ = new QVPreferencesSheet(cameraWindow_->window());
    ApplicationControllers controllers;
    controllers.camera = cameraWindow_.get();
    controllers.focuser = focuserController_.get();
    controllers.solver = solverController_.get();
    controllers.sequencer = sequencerController_.get();
    controllers.batch = batchController_.get();
    controllers.image = imageController_.get();
    controllers.indi = indiController_.get();
    delegate_ = std::make_unique<QVApplicationDelegate>(edition_, cameraWindow_->window(), preferenceSheet_, controllers,
                                                        cameraWindow_->statusController(), whatsNew_.get());
    delegate_->installMenus(cameraWindow_->window()->menuBar());
    panelWatcher_ = std::make_unique<FloatingPanelWatcher>();
}

CompositionRoot::~CompositionRoot() = default;

void CompositionRoot::start()
{
    cameraWindow_->window()->show();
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
