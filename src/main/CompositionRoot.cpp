#include "CompositionRoot.h"

#include "StandIns.h"
#include "app/ApplicationResources.h"
#include "app/FloatingPanels.h"
#include "app/QKStatusController.h"
#include "app/QKWhatsNew.h"
#include "app/QVApplicationDelegate.h"
#include "app/QVPreferencesSheet.h"
#include "drivers/fcusb/FCUSBFocuser.h"
#include "drivers/simulator/SIFocuser.h"
#include "indi/INDIController.h"
#include "indi/INDIWindow.h"
#include "indi/devices/INDIFocuserDriver.h"
#include "panels/FocuserWindow.h"
#include "panels/QKFocuserController.h"
#include "support/Dispatch.h"
#include "support/TextConversions.h"

#include "ui_WhatsNewPanel.h"

#include <QApplication>

CompositionRoot::CompositionRoot(Edition edition) : edition_(std::move(edition))
{
    // Status lines and windows first, then the controllers that post to them, then the delegate.
    cameraWindow_ = std::make_unique<CameraWindowStandIn>(edition_.title);
    cameraStatus_ = std::make_unique<QKStatusController>(cameraWindow_->ui.statusText);

    sequencerController_ = std::make_unique<SequencerStandIn>();
    solverController_ = std::make_unique<PlateSolverStandIn>();
    imageController_ = std::make_unique<ImageWindowStandIn>();
    server_ = std::make_unique<INDIDeviceStandIn>();
    qbClient_ = std::make_unique<GuiderStandIn>();
    batchController_ = std::make_unique<InertController>();
    indiWindow_ = std::make_unique<INDIWindow>();
    indiWindowController_ = std::make_unique<QVINDIController>();
    indiWindowController_->setWindow(indiWindow_.get());
    indiController_ = std::make_unique<INDIWindowAdapter<QVINDIController>>(*indiWindowController_);

    focuserWindow_ = std::make_unique<FocuserWindow>();
    makeFloatingPanel(focuserWindow_.get(), cameraWindow_.get());
    focuserStatus_ = std::make_unique<QKStatusController>(focuserWindow_->statusText());
    focuserServer_ = std::make_unique<FocuserServerStandIn>();
    FocuserDriverFactories focuserDrivers;
    focuserDrivers.simulator = [](QKDriverDelegate &delegate) { return SIFocuserDriver::create(delegate); };
    focuserDrivers.shoestring = [](QKDriverDelegate &delegate) { return FCUSBFocuserDriver::create(delegate); };
    focuserDrivers.indi = [indi = indiWindowController_.get()](QKDriverDelegate &delegate) {
        return INDIFocuserDriver::create(delegate, indi);
    };
    focuserController_ = std::make_unique<QKFocuserController>(focuserWindow_.get(), focuserStatus_.get(),
                                                               focuserServer_.get(), std::move(focuserDrivers));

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
