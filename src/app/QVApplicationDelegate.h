#pragma once

#include "app/Edition.h"
#include "app/QKStatusController.h"
#include "app/QKWhatsNew.h"
#include "app/QVPreferencesSheet.h"

#include <QFileDialog>
#include <QMainWindow>

#include <QObject>
#include <QPointer>
#include <QString>

class CameraWindowService;
class ControllerService;
class QMenuBar;

/// The top-level controllers in the order in which they are initialised and asked to load and save
/// their preferences. None is owned; each must be set.
struct ApplicationControllers {
    CameraWindowService *camera = nullptr;
    ControllerService *focuser = nullptr;
    ControllerService *solver = nullptr;
    ControllerService *sequencer = nullptr;
    ControllerService *batch = nullptr;
    ControllerService *image = nullptr;
    ControllerService *indi = nullptr;
};

/// Puts the controllers into service when launching has finished, opens the preferences sheet and
/// What's New on the first launch of each version, carries the preferences and help actions, and
/// shuts the camera window down once when the program quits.
class QVApplicationDelegate : public QObject {
    Q_OBJECT
public:
    /// Links (not owned) to the main window, the sheet over it, the controllers, a status line and
    /// What's New. Closing the last window quits the program.
    QVApplicationDelegate(Edition edition, QMainWindow *window, QVPreferencesSheet *preferenceSheet,
                          ApplicationControllers controllers, QKStatusController *statusController, QKWhatsNew *whatsNew,
                          QObject *parent = nullptr);

    /// The web page and the mail address of the Help menu.
    static QString productPage();
    static QString contactAddress();

    /// Adds Preferences…, Quit and the help actions to a window's menu bar.
    void installMenus(QMenuBar *menuBar);

    /// The start-up sequence; call it from the event loop once the main window shows.
    void applicationDidFinishLaunching();
    /// Shuts the camera window down; only the first call does anything.
    void applicationWillTerminate();

    void showWhatsNew();
    void showGettingStarted();
    void showProductPage();
    void contactUs();

    /// Fills the sheet from the settings and opens it over the main window.
    void preferences();
    /// Closes the sheet, stores its values, lets the controllers re-read them, writes the settings.
    void preferencesOK();
    /// Closes the sheet without storing anything.
    void preferencesCancel();
    /// Keeps the driver boxes consistent: the edition's brand or gPhoto2, not both.
    void driverSelected();
    /// Opens the folder chooser over the sheet; a chosen folder goes into the folder field.
    void selectDefaultFolder();

    /// The folder chooser while it is open; nullptr otherwise.
    [[nodiscard]] QFileDialog *folderChooser() const { return folderChooser_; }

private:
    template <typename Operation> void forEachController(Operation operation) const;
    void fillSheet();
    void storeSheet();

    Edition edition_;
    QPointer<QMainWindow> window_;
    QPointer<QVPreferencesSheet> sheet_;
    ApplicationControllers controllers_;
    QPointer<QKStatusController> statusController_;
    QPointer<QKWhatsNew> whatsNew_;
    QPointer<QFileDialog> folderChooser_;
    bool terminated_ = false;
};
