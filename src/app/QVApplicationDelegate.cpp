/*
 * Wires the application menus, the preferences sheet and the controllers together. At launch it
 * applies the driver interlock; when initializing the defaults returns true, it also shows the
 * preferences and What's New and synchronizes; then every controller is initialized. Opening
 * preferences fills the sheet from the stored defaults and asks each controller to load its own.
 * OK stores the sheet, has each controller save and synchronizes. In the driver checkboxes'
 * interlock, ICA is enabled only while neither brand box is checked, and checking ICA disables the
 * brand boxes.
 */
#include "app/QVApplicationDelegate.h"

#include "app/ApplicationResources.h"
#include "app/ControllerService.h"
#include "app/PreferenceKeys.h"
#include "app/QKWhatsNew.h"
#include "app/QVPreferencesSheet.h"
#include "support/Defaults.h"
#include "support/TextConversions.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenuBar>
#include <QUrl>

#ifndef QUELTVOR_PRODUCT_PAGE
// Builds that define no product page or contact address compile with empty strings here.
#define QUELTVOR_PRODUCT_PAGE ""
#endif
#ifndef QUELTVOR_CONTACT_ADDRESS
#define QUELTVOR_CONTACT_ADDRESS ""
#endif

namespace {

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// Accepts any preference object with a Latin-1 key member, as used for FlagPreference and the
// numeric preferences below.
QString key(const auto &preference)
{
    return QString::fromLatin1(preference.key);
}

void fillCheck(QCheckBox *box, const FlagPreference &preference)
{
    box->setChecked(preference.read());
}

void storeCheck(const QCheckBox *box, const FlagPreference &preference)
{
    // Only a fully checked box counts; a partially checked box stores false.
    defaults().setBool(box->checkState() == Qt::Checked, key(preference));
}

// A driver box counts only when the interlock left it enabled.
void storeDriverCheck(const QCheckBox *box, const FlagPreference &preference)
{
    // Example: with ICA checked the brand box is disabled, so it stores false even if it is still
    // ticked.
    defaults().setBool(box->isEnabled() && box->checkState() == Qt::Checked, key(preference));
}

} // namespace

QVApplicationDelegate::QVApplicationDelegate(Edition edition, QMainWindow *window, QVPreferencesSheet *preferenceSheet,
                                             ApplicationControllers controllers, QKStatusController *statusController,
                                             QKWhatsNew *whatsNew, QObject *parent)
    : QObject(parent), edition_(std::move(edition)), window_(window), sheet_(preferenceSheet), controllers_(controllers),
      statusController_(statusController), whatsNew_(whatsNew)
{
    const Ui::PreferencesSheet &ui = sheet_->ui;
    // The other edition's brand box keeps the state the layout gives it and still counts in the interlock.
    ui.useCanon->setVisible(!edition_.isNikon());
    ui.useNikon->setVisible(edition_.isNikon());
    ui.nikonModuleType->setVisible(edition_.hasModuleTypes);
    connect(ui.okButton, &QPushButton::clicked, this, &QVApplicationDelegate::preferencesOK);
    connect(ui.cancelButton, &QPushButton::clicked, this, &QVApplicationDelegate::preferencesCancel);
    connect(ui.selectDefaultFolder, &QPushButton::clicked, this, &QVApplicationDelegate::selectDefaultFolder);
    // Each click re-runs the interlock so the enabled states follow the boxes at once.
    for (QCheckBox *box : {ui.useCanon, ui.useNikon, ui.useICA})
        connect(box, &QCheckBox::clicked, this, &QVApplicationDelegate::driverSelected);
    // Escape or the window's close button leave the sheet as Cancel does.
    sheet_->setWindowModality(Qt::WindowModal);

    // Quitting when the last window closes emits aboutToQuit, which reaches
    // applicationWillTerminate.
    QApplication::setQuitOnLastWindowClosed(true);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &QVApplicationDelegate::applicationWillTerminate);
}

QString QVApplicationDelegate::productPage()
{
    return QStringLiteral(QUELTVOR_PRODUCT_PAGE);
}

QString QVApplicationDelegate::contactAddress()
{
    return QStringLiteral(QUELTVOR_CONTACT_ADDRESS);
}

void QVApplicationDelegate::installMenus(QMenuBar *menuBar)
{
    QMenu *application = menuBar->addMenu(tr("&Queltvor"));
    QAction *preferences = application->addAction(tr("Preferences…"));
    preferences->setShortcut(QKeySequence::Preferences);
    preferences->setMenuRole(QAction::PreferencesRole);
    connect(preferences, &QAction::triggered, this, &QVApplicationDelegate::preferences);
    application->addSeparator();
    QAction *quit = application->addAction(tr("Quit"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    // Queued so the quit happens after the menu action's handler has returned rather than inside
    // it.
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    QMenu *help = menuBar->addMenu(tr("&Help"));
    connect(help->addAction(tr("What's New")), &QAction::triggered, this, &QVApplicationDelegate::showWhatsNew);
    connect(help->addAction(tr("Getting Started")), &QAction::triggered, this, &QVApplicationDelegate::showGettingStarted);
    connect(help->addAction(tr("Product Page")), &QAction::triggered, this, &QVApplicationDelegate::showProductPage);
    connect(help->addAction(tr("Contact Us")), &QAction::triggered, this, &QVApplicationDelegate::contactUs);
}

template <typename Operation> void QVApplicationDelegate::forEachController(Operation operation) const
{
    // Casting the first element fixes the initializer list's type as ControllerService pointers,
    // so the other controllers convert to it; each one is dereferenced, so none may be null.
    for (ControllerService *controller :
         {static_cast<ControllerService *>(controllers_.camera), controllers_.focuser, controllers_.solver,
          controllers_.sequencer, controllers_.batch, controllers_.image, controllers_.indi})
        operation(*controller);
}

void QVApplicationDelegate::applicationDidFinishLaunching()
{
    // The interlock runs before any sheet is shown, so the boxes' enabled states match their
    // initial checks.
    driverSelected();
    if (defaults().initialize()) {
        preferences();
        if (whatsNew_)
            whatsNew_->show();
        // The sheet's open() returns at once while What's New blocks in exec(), so this runs after
        // What's New closes, possibly with the sheet still open.
        defaults().synchronize();
    }
    // Controllers are initialized on every launch, after any of those panels.
    forEachController([](ControllerService &controller) { controller.initialize(); });
}

void QVApplicationDelegate::applicationWillTerminate()
{
    // Only the first call shuts the camera down; later calls return at once.
    if (terminated_)
        return;
    terminated_ = true;
    controllers_.camera->shutdown();
}

void QVApplicationDelegate::showWhatsNew()
{
    if (whatsNew_)
        whatsNew_->show();
}

void QVApplicationDelegate::showGettingStarted()
{
    const QString path = applicationResource(QStringLiteral("GettingStarted"), QStringLiteral("pdf"));
    // A missing file is logged rather than handed to the desktop.
    if (!QFileInfo::exists(path)) {
        qWarning("Getting Started: %s is missing", qUtf8Printable(path));
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void QVApplicationDelegate::showProductPage()
{
    QDesktopServices::openUrl(QUrl(productPage()));
}

void QVApplicationDelegate::contactUs()
{
    // Prefixing the scheme makes the desktop's mail handler open a new message to the address.
    QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + contactAddress()));
}

void QVApplicationDelegate::preferences()
{
    // Fills first, then reapplies the interlock because filling may change which driver boxes are
    // checked, before the controllers load theirs and the sheet opens without blocking.
    fillSheet();
    driverSelected();
    forEachController([](ControllerService &controller) { controller.loadPreferences(); });
    sheet_->open();
}

void QVApplicationDelegate::preferencesOK()
{
    // The sheet is stored, then the controllers save their own preferences, then everything is
    // written out with one synchronize.
    sheet_->hide();
    storeSheet();
    forEachController([](ControllerService &controller) { controller.savePreferences(); });
    defaults().synchronize();
}

void QVApplicationDelegate::preferencesCancel()
{
    // Cancel only hides: edits stay in the widgets until the next preferences() refills them from
    // the defaults.
    sheet_->hide();
}

void QVApplicationDelegate::driverSelected()
{
    const Ui::PreferencesSheet &ui = sheet_->ui;
    // Example: Canon checked disables ICA; with no brand box checked, ICA is enabled.
    ui.useICA->setEnabled(!ui.useCanon->isChecked() && !ui.useNikon->isChecked());
    // ICA checked disables both brand boxes; otherwise only the edition's own brand box is
    // re-enabled, and the other keeps whatever state it had.
    if (ui.useICA->isChecked()) {
        ui.useCanon->setEnabled(false);
        ui.useNikon->setEnabled(false);
    } else {
        (edition_.isNikon() ? ui.useNikon : ui.useCanon)->setEnabled(true);
    }
    // The module type selection follows the Nikon box's check, whether or not that box is enabled.
    ui.nikonModuleType->setEnabled(ui.useNikon->isChecked());
}

void QVApplicationDelegate::selectDefaultFolder()
{
    // While a chooser is open, further clicks do nothing.
    if (folderChooser_)
        return;
    auto *chooser = new QFileDialog(sheet_, tr("Select directory"));
    // Only folders: a file chosen here would make every batch frame fail to save.
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly, true);
    chooser->setOption(QFileDialog::DontUseNativeDialog, true);
    chooser->setAcceptMode(QFileDialog::AcceptOpen);
    chooser->setLabelText(QFileDialog::Accept, tr("Select directory"));
    chooser->setDirectory(stringByStandardizingPath(sheet_->ui.defaultFolder->text()));
    // Deleted on close, so it needs no cleanup after the dialog finishes.
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    folderChooser_ = chooser;
    connect(chooser, &QFileDialog::fileSelected, this, [this](const QString &folder) {
        // An empty selection or a sheet already destroyed leaves the text untouched.
        if (!folder.isEmpty() && sheet_)
            sheet_->ui.defaultFolder->setText(folder);
    });
    // open() shows it window-modal and returns at once; the result arrives through fileSelected.
    chooser->open();
}

void QVApplicationDelegate::fillSheet()
{
    using namespace preferences;
    const Ui::PreferencesSheet &ui = sheet_->ui;
    fillCheck(ui.encodeDuration, encodeDuration);
    fillCheck(ui.encodeTemperature, encodeTemperature);
    fillCheck(ui.useFahrenheit, useFahrenheit);
    fillCheck(ui.crosshair, crosshair);
    fillCheck(ui.saveOriginalFormat, saveOriginalFormat);
    fillCheck(ui.liveViewPreview, liveViewPreview);
    ui.liveViewRecordingFramerate->setText(QString::number(liveViewRecordingFramerate.read()));
    fillCheck(ui.useDefaultFolder, useDefaultFolder);
    // Without a stored folder the field shows the standardized form of "~".
    ui.defaultFolder->setText(defaults().stringForKey(key("defaultFolder"), stringByStandardizingPath(QStringLiteral("~"))));
    fillCheck(ui.hidePanels, hidePanels);
    fillCheck(ui.resetImageIndex, resetImageIndex);
    ui.speedMinText->setText(QString::number(speedMin.read()));
    ui.speedMaxText->setText(QString::number(speedMax.read()));
    ui.backlashText->setText(QString::number(backlash.read()));
    fillCheck(ui.useStepperMode, useStepperMode);
    fillCheck(ui.useSimulator, useSimulator);
    // Only the edition's own brand box is filled and stored; the other brand's box keeps its
    // layout state.
    if (edition_.isNikon()) {
        fillCheck(ui.useNikon, useNikon);
        const qint64 type = nikonModuleType.read();
        // Stored types out of range, such as -1 or 7 with four entries, fall back to the first
        // entry.
        ui.nikonModuleType->setCurrentIndex(type >= 0 && type < ui.nikonModuleType->count() ? int(type) : 0);
    } else {
        fillCheck(ui.useCanon, useCanon);
    }
    fillCheck(ui.useICA, useICA);
}

void QVApplicationDelegate::storeSheet()
{
    using namespace preferences;
    const Ui::PreferencesSheet &ui = sheet_->ui;
    storeCheck(ui.encodeDuration, encodeDuration);
    storeCheck(ui.encodeTemperature, encodeTemperature);
    storeCheck(ui.useFahrenheit, useFahrenheit);
    storeCheck(ui.crosshair, crosshair);
    storeCheck(ui.saveOriginalFormat, saveOriginalFormat);
    storeCheck(ui.liveViewPreview, liveViewPreview);
    defaults().setInteger(integerValue(ui.liveViewRecordingFramerate->text()), key(liveViewRecordingFramerate));
    storeCheck(ui.useDefaultFolder, useDefaultFolder);
    // As typed: a leading "~" is kept here and expanded where the folder is used.
    const QString folder = ui.defaultFolder->text();
    // A null text is stored as an empty string rather than a null value.
    defaults().setObject(folder.isNull() ? QStringLiteral("") : folder, key("defaultFolder"));
    storeCheck(ui.hidePanels, hidePanels);
    storeCheck(ui.resetImageIndex, resetImageIndex);
    defaults().setDouble(doubleValue(ui.speedMinText->text()), key(speedMin));
    defaults().setDouble(doubleValue(ui.speedMaxText->text()), key(speedMax));
    defaults().setInteger(integerValue(ui.backlashText->text()), key(backlash));
    storeCheck(ui.useStepperMode, useStepperMode);
    storeCheck(ui.useSimulator, useSimulator);
    if (edition_.isNikon()) {
        storeDriverCheck(ui.useNikon, useNikon);
        // The combo index is stored directly as the module type, matching how fillSheet reads it
        // back.
        defaults().setInteger(ui.nikonModuleType->currentIndex(), key(nikonModuleType));
    } else {
        storeDriverCheck(ui.useCanon, useCanon);
    }
    // ICA also goes through the enabled check, so it stores false whenever a brand box was checked
    // at the last interlock update.
    storeDriverCheck(ui.useICA, useICA);
}
