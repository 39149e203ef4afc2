/*
 * Builds and runs the camera window: it owns the generated UI and its main window, lists the
 * cameras drivers report in the camera pop-up, connects the one chosen, and mirrors its mode,
 * settings, battery and temperature in the controls. Driver and camera notifications may come on
 * any thread; each hops to the main thread holding the window and the camera weakly, so a closed
 * window or a gone camera drops it. The eight camera settings go through one table of member
 * pointers, so pop-ups, enabling and set calls share code by index. updateControls recomputes
 * every control from the batch counters and the connection, and is where a confirmed naming change
 * takes effect.
 */
#include "app/QVCameraController.h"

#include "app/BatchListService.h"
#include "app/DefaultFolder.h"
#include "app/FrameNaming.h"
#include "app/GuiderService.h"
#include "app/ImageWindowService.h"
#include "app/INDIDeviceService.h"
#include "app/NamedImage.h"
#include "app/PreferenceKeys.h"
#include "app/QKProgressIndicator.h"
#include "app/QKSegmentedControl.h"
#include "app/QKStatusController.h"
#include "app/SequencerService.h"
#include "DriverAPI/ShutterWork.h"
#include "drivers/simulator/SICamera.h"
#include "image/FITSImage.h"
#include "image/FITSRecorder.h"
#include "support/Defaults.h"
#include "support/DeviceTitles.h"
#include "support/TextConversions.h"

#include "ui_QVCameraWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDebug>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace {

// Names of the status images the window shows in its status light.
const QString NO_STATUS = QStringLiteral("NSStatusNone");
const QString AVAILABLE = QStringLiteral("NSStatusAvailable");
const QString PARTIALLY_AVAILABLE = QStringLiteral("NSStatusPartiallyAvailable");
const QString UNAVAILABLE = QStringLiteral("NSStatusUnavailable");
// How long quitting waits for a camera still opening a shutter; a camera that hangs longer is left.
constexpr std::chrono::seconds shutterWorkLimit{20};

} // namespace

/// One of the eight camera settings: its pop-up, what the camera offers, its value and its message.
struct QVCameraController::Setting {
    // The pop-up getter, the camera's offered values, its current value, its setter, and a status
    // format whose %@ takes the chosen title.
    QComboBox *(QVCameraController::*popup)() const;
    QStringList (QKCamera::*supported)() const;
    QString (QKCamera::*current)() const;
    void (QKCamera::*set)(const QString &);
    const char *message;
};

const std::vector<QVCameraController::Setting> &QVCameraController::settings()
{
    // The order is used by index elsewhere: entries 0 to 2 are ISO, shutter and aperture, which
    // updateControls and the sequencer treat apart, and modeReport and settingsReport read their
    // flags in this order.
    static const std::vector<Setting> table{
        {&QVCameraController::isoPopup, &QKCamera::supportedISO, &QKCamera::ISO, &QKCamera::setISO, "ISO changed to %@"},
        {&QVCameraController::shutterPopup, &QKCamera::supportedShutter, &QKCamera::shutter, &QKCamera::setShutter,
         "Shutter speed changed to %@"},
        {&QVCameraController::aperturePopup, &QKCamera::supportedAperture, &QKCamera::aperture, &QKCamera::setAperture,
         "Aperture changed to %@"},
        {&QVCameraController::exposureCompensationPopup, &QKCamera::supportedExposureCompensation,
         &QKCamera::exposureCompensation, &QKCamera::setExposureCompensation, "Exposure compensation changed to %@"},
        {&QVCameraController::meteringPopup, &QKCamera::supportedMetering, &QKCamera::metering, &QKCamera::setMetering,
         "Metering changed to %@"},
        {&QVCameraController::focusingPopup, &QKCamera::supportedFocusing, &QKCamera::focusing, &QKCamera::setFocusing,
         "Focusing changed to %@"},
        {&QVCameraController::whiteBalancePopup, &QKCamera::supportedWhiteBalance, &QKCamera::whiteBalance,
         &QKCamera::setWhiteBalance, "White balance changed to %@"},
        {&QVCameraController::qualityPopup, &QKCamera::supportedQuality, &QKCamera::quality, &QKCamera::setQuality,
         "Quality changed to %@"},
    };
    // Built once and never changed, so references to its entries, such as those wireActions
    // captures, stay valid.
    return table;
}

QVCameraController::QVCameraController(QObject *parent)
    : QObject(parent), ui_(std::make_unique<Ui::QVCameraWindow>()), window_(std::make_unique<QMainWindow>())
{
    // The UI must exist before the status controller, which writes to its status text.
    ui_->setupUi(window_.get());
    statusController_ = new QKStatusController(ui_->statusText, this);
    // The home folder serves until initialize reads the stored naming.
    naming_.folder = stringByStandardizingPath(QStringLiteral("~"));
    showNamedImage(ui_->batteryImage, QStringLiteral("BatNone"));
    showNamedImage(ui_->statusImage, NO_STATUS);
    wireActions();
}

QVCameraController::~QVCameraController()
{
    closeMovie();
    if (device_) {
        // device_ is cleared first, so the controller no longer holds a selected camera while it
        // disconnects.
        const std::shared_ptr<QKCamera> camera = std::exchange(device_, nullptr);
        camera->disconnect();
    }
    drivers_.clear();
}

// Outlets.
QComboBox *QVCameraController::cameraPopup() const
{
    return ui_->cameraPopup;
}
QLabel *QVCameraController::modeText() const
{
    return ui_->modeText;
}
QComboBox *QVCameraController::isoPopup() const
{
    return ui_->isoPopup;
}
QComboBox *QVCameraController::shutterPopup() const
{
    return ui_->shutterPopup;
}
QComboBox *QVCameraController::aperturePopup() const
{
    return ui_->aperturePopup;
}
QComboBox *QVCameraController::exposureCompensationPopup() const
{
    return ui_->exposureCompensationPopup;
}
QComboBox *QVCameraController::meteringPopup() const
{
    return ui_->meteringPopup;
}
QComboBox *QVCameraController::focusingPopup() const
{
    return ui_->focusingPopup;
}
QComboBox *QVCameraController::whiteBalancePopup() const
{
    return ui_->whiteBalancePopup;
}
QComboBox *QVCameraController::qualityPopup() const
{
    return ui_->qualityPopup;
}
QComboBox *QVCameraController::durationCombo() const
{
    return ui_->durationCombo;
}
QComboBox *QVCameraController::timeLapseCombo() const
{
    return ui_->timeLapseCombo;
}
QComboBox *QVCameraController::countCombo() const
{
    return ui_->countCombo;
}
QLineEdit *QVCameraController::nameText() const
{
    return ui_->nameText;
}
QLabel *QVCameraController::countText() const
{
    return ui_->countText;
}
QLabel *QVCameraController::temperatureText() const
{
    return ui_->temperatureText;
}
QLabel *QVCameraController::batteryImage() const
{
    return ui_->batteryImage;
}
QKProgressIndicator *QVCameraController::progressIndicator() const
{
    return ui_->progressIndicator;
}
QLabel *QVCameraController::statusImage() const
{
    return ui_->statusImage;
}
QLabel *QVCameraController::statusText() const
{
    return ui_->statusText;
}
QAction *QVCameraController::previewMenu() const
{
    return ui_->previewMenu;
}
QAction *QVCameraController::captureMenu() const
{
    return ui_->captureMenu;
}
QAction *QVCameraController::recordMenu() const
{
    return ui_->recordMenu;
}
QAction *QVCameraController::ditherMenu() const
{
    return ui_->ditherMenu;
}
QAction *QVCameraController::suspendGuidingMenu() const
{
    return ui_->suspendGuidingMenu;
}
QAction *QVCameraController::abortMenu() const
{
    return ui_->abortMenu;
}
QAction *QVCameraController::zoomMenu() const
{
    return ui_->zoomMenu;
}
QKSegmentedControl *QVCameraController::captureButton() const
{
    return ui_->captureButton;
}
QKSegmentedControl *QVCameraController::abortButton() const
{
    return ui_->abortButton;
}
QKSegmentedControl *QVCameraController::zoomButton() const
{
    return ui_->zoomButton;
}

void QVCameraController::wireActions()
{
    // Only what a person does sends a setting: refilling a pop-up in code emits none of these.
    connect(ui_->cameraPopup, &QComboBox::activated, this, [this] { cameraSelected(); });
    // Each setting's pop-up reports its chosen value through settingChanged with that table entry.
    for (const Setting &setting : settings())
        connect((this->*setting.popup)(), &QComboBox::activated, this, [this, &setting] { settingChanged(setting); });
    // An editable combo saves its value both when an item is picked and when typing ends.
    const auto field = [this](QComboBox *combo, void (QVCameraController::*action)()) {
        connect(combo, &QComboBox::activated, this, [this, action] { (this->*action)(); });
        connect(combo->lineEdit(), &QLineEdit::editingFinished, this, [this, action] { (this->*action)(); });
    };
    field(ui_->durationCombo, &QVCameraController::durationChanged);
    field(ui_->timeLapseCombo, &QVCameraController::timeLapseChanged);
    field(ui_->countCombo, &QVCameraController::countChanged);
    connect(ui_->nameText, &QLineEdit::editingFinished, this, [this] { nameChanged(); });
    connect(ui_->previewMenu, &QAction::triggered, this, [this] { previewAction(); });
    connect(ui_->captureMenu, &QAction::triggered, this, [this] { captureAction(); });
    connect(ui_->recordMenu, &QAction::triggered, this, [this] { recordAction(); });
    connect(ui_->abortMenu, &QAction::triggered, this, [this] { abortAction(); });
    connect(ui_->zoomMenu, &QAction::triggered, this, [this] { zoom(); });
    // A checkable item has already flipped itself; the actions do the flipping and storing.
    connect(ui_->ditherMenu, &QAction::triggered, this, [this](bool checked) {
        ui_->ditherMenu->setChecked(!checked);
        dither();
    });
    connect(ui_->suspendGuidingMenu, &QAction::triggered, this, [this](bool checked) {
        ui_->suspendGuidingMenu->setChecked(!checked);
        suspendGuider();
    });
    connect(ui_->captureButton, &QKSegmentedControl::clicked, this, [this] { capture(); });
    connect(ui_->abortButton, &QKSegmentedControl::clicked, this, [this] { abortAction(); });
    connect(ui_->zoomButton, &QKSegmentedControl::clicked, this, [this] { zoom(); });
}

void QVCameraController::post(const QString &format, const QVariantList &arguments)
{
    statusController_->postMessage(format, arguments);
}

void QVCameraController::beep()
{
    // A beep_ set from outside replaces the system beep.
    if (beep_)
        beep_();
    else
        QApplication::beep();
}

void QVCameraController::showTemperature(std::optional<double> celsius)
{
    temperature_ = celsius;
    const QString unit = useFahrenheit_ ? QStringLiteral(" °F") : QStringLiteral(" °C");
    // An unknown, non-finite or absurdly large reading shows "--" with the unit.
    if (!celsius || !std::isfinite(*celsius) || std::fabs(*celsius) > 1e15)
        ui_->temperatureText->setText(QStringLiteral("--") + unit);
    else
        ui_->temperatureText->setText(QString::number(roundedTemperature(*celsius, useFahrenheit_)) + unit);
}

QVCameraController::FileNaming QVCameraController::storedNaming()
{
    // Read from the stored preferences, in the field order of FileNaming.
    return {defaultFolderPath(), preferences::encodeDuration.read(), preferences::encodeTemperature.read(),
            preferences::useFahrenheit.read(), preferences::resetImageIndex.read()};
}

void QVCameraController::takeConfirmedNaming()
{
    // In use means an open cycle, a batch, a recording or a running sequence. Naming confirmed
    // mid-batch waits, so the batch keeps writing to its folder; updateControls applies it at the
    // end.
    const bool inUse =
        cycleActive_ || remainingCount_ != 0 || liveViewRecording_ || (sequencerController_ && sequencerController_->running());
    if (confirmedNaming_ && !inUse)
        naming_ = *std::exchange(confirmedNaming_, std::nullopt);
}

void QVCameraController::initialize()
{
    Defaults &store = defaults();
    // Drivers are added in this order: simulator, vendor, image capture.
    if (preferences::useSimulator.read()) {
        drivers_.push_back(simulatorSamples_.isEmpty() ? SICameraDriver::create(*this)
                                                       : SICameraDriver::create(*this, simulatorSamples_));
    }
    // The vendor driver needs a brand key, that key's setting not turned off (it defaults to on),
    // and a factory.
    if (!edition_.brandKey.isEmpty() && store.boolForKey(edition_.brandKey, true) && edition_.vendorDriverFactory) {
        if (auto driver = edition_.vendorDriverFactory(*this))
            drivers_.push_back(std::move(driver));
    }
    if (edition_.focusingDisabled)
        ui_->focusingPopup->setEnabled(false);
    // Off unless chosen, as the preferences sheet shows it: the sheet never lets it run beside a
    // vendor driver.
    if (preferences::useICA.read() && imageCaptureDriver_) {
        if (auto driver = imageCaptureDriver_(*this))
            drivers_.push_back(std::move(driver));
    }
    // Applies whatever the pop-up shows now, which also clears the controls.
    cameraSelected();
    ui_->ditherMenu->setChecked(preferences::dither.read() != 0);
    ui_->suspendGuidingMenu->setChecked(preferences::suspendGuiding.read() != 0);
    naming_ = storedNaming();
    useFahrenheit_ = naming_.useFahrenheit;
    showTemperature(std::nullopt);
}

void QVCameraController::savePreferences()
{
    // The temperature unit changes at once; the naming waits in confirmedNaming_ until the camera
    // is idle.
    confirmedNaming_ = storedNaming();
    useFahrenheit_ = confirmedNaming_->useFahrenheit;
    takeConfirmedNaming();
    // The last reading is shown again in the new unit.
    showTemperature(temperature_);
}

void QVCameraController::shutdown()
{
    closeMovie();
    if (device_) {
        const std::shared_ptr<QKCamera> camera = std::exchange(device_, nullptr);
        camera->disconnect();
    }
    // A shutter still opening in the background is closed by its opener once open; the process must
    // not end before.
    (void)ShutterWork::waitForAll(shutterWorkLimit);
    if (qbClient_)
        qbClient_->resume();
}

// Delegate entries: each hops to the main thread holding the window weakly and the sender weakly.

void QVCameraController::hop(QKCamera *camera, std::function<void(QVCameraController &, const std::shared_ptr<QKCamera> &)> work)
{
    if (!camera)
        return;
    // The camera is held weakly, so work queued for a camera freed before the main thread runs it
    // is dropped.
    std::weak_ptr<QKDevice> weak = camera->weak_from_this();
    runOnMainQueue([self = QPointer(this), weak, work = std::move(work)] {
        const std::shared_ptr<QKDevice> device = weak.lock();
        // The cast holds because the weak pointer came from the QKCamera passed in.
        if (self && device)
            work(*self, std::static_pointer_cast<QKCamera>(device));
    });
}

void QVCameraController::driverNotificationDeviceAdded(QKDriver *, std::shared_ptr<QKDevice> device)
{
    // Strong: the window is the one that keeps a reported camera.
    std::shared_ptr<QKCamera> camera = std::dynamic_pointer_cast<QKCamera>(device);
    // A device that is not a camera casts to null and is ignored.
    runOnMainQueue([self = QPointer(this), camera] {
        if (self && camera)
            self->cameraAdded(camera);
    });
}

void QVCameraController::driverNotificationDeviceRemoved(QKDriver *, std::shared_ptr<QKDevice> device)
{
    // Strong here: the driver may already have let go of the camera it removes.
    std::shared_ptr<QKCamera> camera = std::dynamic_pointer_cast<QKCamera>(device);
    runOnMainQueue([self = QPointer(this), camera] {
        if (self && camera)
            self->cameraRemoved(camera);
    });
}

void QVCameraController::driverNotificationMessage(QKDriver *, const QString &message)
{
    runOnMainQueue([self = QPointer(this), message] {
        if (self)
            self->post(QStringLiteral("%@"), {message});
    });
}

void QVCameraController::deviceNotification(QKDevice *device, bool error, const QString &message)
{
    // A null device gives a null sender, which deviceError treats as a message without a camera.
    std::weak_ptr<QKDevice> weak = device ? device->weak_from_this() : std::weak_ptr<QKDevice>();
    runOnMainQueue([self = QPointer(this), weak, error, message] {
        if (!self)
            return;
        const std::shared_ptr<QKDevice> sender = weak.lock();
        self->deviceError(sender.get(), error, message);
    });
}

void QVCameraController::cameraNotificationConnected(QKCamera *camera, bool connected)
{
    hop(camera, [connected](QVCameraController &self, const std::shared_ptr<QKCamera> &sender) {
        self.cameraConnectedReport(sender, connected);
    });
}

void QVCameraController::cameraNotificationTemperature(QKCamera *camera, std::optional<double> temperature)
{
    hop(camera, [temperature](QVCameraController &self, const std::shared_ptr<QKCamera> &sender) {
        if (self.isSelected(sender.get()))
            self.showTemperature(temperature);
    });
}

void QVCameraController::cameraNotificationRemainingTime(QKCamera *camera, double remainingTime)
{
    hop(camera, [remainingTime](QVCameraController &self, const std::shared_ptr<QKCamera> &sender) {
        if (self.isSelected(sender.get()))
            self.remainingTimeReport(remainingTime);
    });
}

void QVCameraController::cameraNotificationImage(QKCamera *camera, std::shared_ptr<FITSImage> image)
{
    hop(camera, [image = std::move(image)](QVCameraController &self, const std::shared_ptr<QKCamera> &sender) mutable {
        if (self.isSelected(sender.get()))
            self.frameArrived(std::move(image));
    });
}

void QVCameraController::cameraNotificationBatteryLevel(QKCamera *camera, int64_t level)
{
    hop(camera, [level](QVCameraController &self, const std::shared_ptr<QKCamera> &sender) {
        if (self.isSelected(sender.get()))
            self.batteryReport(level);
    });
}

void QVCameraController::cameraNotificationMode(QKCamera *camera, const QString &mode, bool tetheringEnabled, bool previewEnabled,
                                                bool isoEnabled, bool shutterEnabled, bool apertureEnabled,
                                                bool exposureCompensationEnabled, bool meteringEnabled, bool focusingEnabled,
                                                bool whiteBalanceEnabled, bool qualityEnabled)
{
    // Tethering and preview come first, then the eight settings in table order; modeReport reads
    // setting i at flags[i + 2].
    const std::vector<bool> flags{
        tetheringEnabled, previewEnabled,  isoEnabled,          shutterEnabled, apertureEnabled, exposureCompensationEnabled,
        meteringEnabled,  focusingEnabled, whiteBalanceEnabled, qualityEnabled};
    hop(camera, [mode, flags](QVCameraController &self, const std::shared_ptr<QKCamera> &sender) {
        if (self.isSelected(sender.get()))
            self.modeReport(sender, mode, flags);
    });
}

void QVCameraController::cameraNotificationIsoChanged(QKCamera *camera, bool isoChanged, bool shutterChanged,
                                                      bool apertureChanged, bool exposureCompensationChanged,
                                                      bool meteringChanged, bool focusingChanged, bool whiteBalanceChanged,
                                                      bool qualityChanged)
{
    // Same order as the settings table, read by settingsReport by index.
    const std::vector<bool> changed{isoChanged,      shutterChanged,  apertureChanged,     exposureCompensationChanged,
                                    meteringChanged, focusingChanged, whiteBalanceChanged, qualityChanged};
    hop(camera, [changed](QVCameraController &self, const std::shared_ptr<QKCamera> &sender) {
        if (self.isSelected(sender.get()))
            self.settingsReport(sender, changed);
    });
}

// Camera list.

void QVCameraController::cameraAdded(const std::shared_ptr<QKCamera> &camera)
{
    bool added = false;
    // A camera already listed is ignored, and then nothing is posted or sent to the server.
    synchronized(this, [&] {
        if (std::find(devices_.begin(), devices_.end(), camera) != devices_.end())
            return;
        // Equal names get distinct titles, so each item keeps its own per-camera keys.
        const QString title = distinctTitle(camera->name(), titles_);
        devices_.push_back(camera);
        titles_ << title;
        // Pop-up item n is devices_[n - 1]; item 0 stands for no camera.
        addDeviceItem(*ui_->cameraPopup, camera->name(), title);
        added = true;
    });
    if (!added)
        return;
    if (server_)
        server_->defCamera();
    post(QStringLiteral("%@ detected"), {camera->name()});
}

void QVCameraController::cameraRemoved(const std::shared_ptr<QKCamera> &camera)
{
    // The two notices run after this function returns, so they end the batch and report the loss
    // even once another camera is selected.
    if (isSelected(camera.get())) {
        // The window's own notices: they end the batch and report the disconnection whatever is
        // selected by the time they run.
        runOnMainQueue([self = QPointer(this)] {
            if (self)
                self->frameArrived(nullptr);
        });
        runOnMainQueue([self = QPointer(this), camera] {
            if (self)
                self->cameraConnectedReport(camera, false);
        });
        // A removed camera may still be working; it is told to stop.
        cameraConnected_ = false;
        // device_ is cleared before cameraSelected, so that call does not disconnect the camera a
        // second time.
        device_ = nullptr;
        camera->disconnect();
        ui_->cameraPopup->setCurrentIndex(0);
        cameraSelected();
    }
    bool removed = false;
    synchronized(this, [&] {
        // Every entry of the camera is removed. Cameras A, B, C sit at items 1 to 3; with C
        // selected (cameraIndex_ 3), removing B (index 1, item 2) makes cameraIndex_ 2.
        for (auto at = std::find(devices_.begin(), devices_.end(), camera); at != devices_.end();
             at = std::find(devices_.begin(), devices_.end(), camera)) {
            const int index = int(at - devices_.begin());
            devices_.erase(at);
            titles_.removeAt(index);
            ui_->cameraPopup->removeItem(index + 1);
            if (cameraIndex_ > index + 1)
                --cameraIndex_;
            removed = true;
        }
    });
    if (!removed)
        return;
    if (server_)
        server_->defCamera();
    post(QStringLiteral("%@ removed"), {camera->name()});
}

void QVCameraController::deviceError(QKDevice *device, bool error, const QString &message)
{
    post(QStringLiteral("%@"), {message});
    // Another camera's error changes nothing here.
    if (!error || (device_ && device != device_.get()) || (!device_ && device))
        return;
    // Counts as running if a cycle was open, a batch counted or a recording ran.
    const bool running = endCycle() || remainingCount_ != 0 || liveViewRecording_;
    remainingCount_ = 0;
    if (running) {
        // The flag stops a pending delay or the next frame from starting another exposure.
        abort_->store(true);
        liveViewRecording_ = false;
        closeMovie();
        if (sequencerController_)
            sequencerController_->batchFailed();
    }
    updateControls();
    showNamedImage(ui_->statusImage, NO_STATUS);
    beep();
}

// Connection and settings.

void QVCameraController::cameraSelected()
{
    if (remainingCount_ != 0 || liveViewRecording_)
        endAborted(); // the batch cannot go on without its camera
    if (device_) {
        cameraConnected_ = false;
        const std::shared_ptr<QKCamera> camera = std::exchange(device_, nullptr);
        camera->disconnect();
    }
    ui_->modeText->clear();
    for (const Setting &setting : settings())
        (this->*setting.popup)()->clear();
    showNamedImage(ui_->batteryImage, QStringLiteral("BatNone"));
    if (imageController_) {
        imageController_->setMarker(std::nullopt);
        imageController_->setSubframe(std::nullopt);
    }
    if (server_)
        server_->setCamera();
    updateControls();
    // -1 means an empty pop-up: nothing more is selected.
    const int index = ui_->cameraPopup->currentIndex();
    if (index < 0)
        return;
    // The item's title keys the per-camera preferences that cameraConnectedReport and
    // batchFieldChanged use.
    cameraTitle_ = itemTitle(*ui_->cameraPopup, index);
    cameraIndex_ = index;
    post(QStringLiteral("%@ selected"), {cameraTitle_});
    // Item 0 and indices past the list connect nothing; item n connects devices_[n - 1].
    if (index > 0 && size_t(index) <= devices_.size()) {
        device_ = devices_[size_t(index) - 1];
        // Connecting reports back later through cameraNotificationConnected.
        device_->connectWithDelegate(*this);
    }
}

void QVCameraController::cameraConnectedReport(const std::shared_ptr<QKCamera> &camera, bool connected)
{
    if (device_ && !isSelected(camera.get())) {
        // A former camera's late report changes nothing but the status line.
        if (!connected)
            post(QStringLiteral("%@ disconnected"), {camera->name()});
        return;
    }
    // A connect report while no camera is selected is ignored.
    if (!device_ && connected)
        return;
    if (!connected && device_ && (remainingCount_ != 0 || liveViewRecording_))
        endAborted();
    // Losing a connected camera returns the pop-up to item 0, and cameraSelected clears the
    // selection.
    if (!connected && cameraConnected_) {
        ui_->cameraPopup->setCurrentIndex(0);
        cameraSelected();
    }
    if (connected) {
        // Restores the fields stored for this camera's title.
        ui_->durationCombo->setEditText(preferences::duration.read(cameraTitle_));
        ui_->timeLapseCombo->setEditText(preferences::timeLapse.read(cameraTitle_));
        ui_->countCombo->setEditText(preferences::count.read(cameraTitle_));
        ui_->nameText->setText(preferences::name.read(cameraTitle_));
        // A fresh connection starts with the abort flag cleared.
        abort_->store(false);
    }
    showTemperature(std::nullopt);
    cameraConnected_ = connected;
    post(connected ? QStringLiteral("%@ connected") : QStringLiteral("%@ disconnected"), {camera->name()});
    updateControls();
    if (sequencerController_)
        sequencerController_->updateControls();
    if (server_)
        server_->setCamera();
}

void QVCameraController::modeReport(const std::shared_ptr<QKCamera> &camera, const QString &mode, const std::vector<bool> &flags)
{
    ui_->modeText->setText(mode);
    tetheringEnabled_ = flags[0];
    previewEnabled_ = flags[1];
    for (size_t i = 0; i < settings().size(); ++i) {
        const Setting &setting = settings()[i];
        settingEnabled_[i] = flags[i + 2];
        QComboBox *popup = (this->*setting.popup)();
        popup->clear();
        if (!settingEnabled_[i])
            continue;
        popup->addItems(((*camera).*setting.supported)());
        // findText gives -1 when the camera's current value is not among its offered values,
        // leaving none shown.
        popup->setCurrentIndex(popup->findText(((*camera).*setting.current)(), Qt::MatchExactly));
    }
    if (sequencerController_)
        sequencerController_->modeChanged(camera, mode, settingEnabled_[0], settingEnabled_[1], settingEnabled_[2]);
    updateControls();
}

void QVCameraController::settingsReport(const std::shared_ptr<QKCamera> &camera, const std::vector<bool> &changed)
{
    for (size_t i = 0; i < settings().size(); ++i) {
        if (!changed[i])
            continue;
        const Setting &setting = settings()[i];
        QComboBox *popup = (this->*setting.popup)();
        popup->setCurrentIndex(popup->findText(((*camera).*setting.current)(), Qt::MatchExactly));
    }
}

void QVCameraController::batteryReport(int64_t level)
{
    // Negative shows BatNone, 0 Bat0, 1–25 Bat25, 26–50 Bat50, above Bat100; a level of 30 shows
    // Bat50.
    const char *name = level < 0 ? "BatNone" : level == 0 ? "Bat0" : level <= 25 ? "Bat25" : level <= 50 ? "Bat50" : "Bat100";
    showNamedImage(ui_->batteryImage, QString::fromLatin1(name));
}

void QVCameraController::settingChanged(const Setting &setting)
{
    QComboBox *popup = (this->*setting.popup)();
    // Nothing is sent without a camera or a chosen item; the controls are refreshed either way.
    if (device_ && popup->currentIndex() >= 0) {
        const QString title = popup->currentText();
        ((*device_).*setting.set)(title);
        post(QString::fromLatin1(setting.message), {title});
    }
    updateControls();
}

// Each wrapper passes its entry of the settings table by index.
void QVCameraController::isoChanged()
{
    settingChanged(settings()[0]);
}
void QVCameraController::shutterChanged()
{
    settingChanged(settings()[1]);
}
void QVCameraController::apertureChanged()
{
    settingChanged(settings()[2]);
}
void QVCameraController::exposureCompensationChanged()
{
    settingChanged(settings()[3]);
}
void QVCameraController::meteringChanged()
{
    settingChanged(settings()[4]);
}
void QVCameraController::focusingChanged()
{
    settingChanged(settings()[5]);
}
void QVCameraController::whiteBalanceChanged()
{
    settingChanged(settings()[6]);
}
void QVCameraController::qualityChanged()
{
    settingChanged(settings()[7]);
}

void QVCameraController::batchFieldChanged(QWidget *field, const QString &suffix, const QString &message, bool name)
{
    const int index = ui_->cameraPopup->currentIndex();
    if (index >= 0) {
        const QString text = name ? ui_->nameText->text() : static_cast<QComboBox *>(field)->currentText();
        // The value is stored under the selected item's title plus the field's suffix, the key
        // cameraConnectedReport reads back, and written out at once.
        defaults().setObject(text, itemTitle(*ui_->cameraPopup, index) + suffix);
        defaults().synchronize();
        post(message, {text});
    }
    if (!server_)
        return;
    if (name)
        server_->setName();
    else
        server_->setBatch();
}

void QVCameraController::durationChanged()
{
    batchFieldChanged(ui_->durationCombo, QString::fromLatin1(preferences::duration.suffix),
                      QStringLiteral("Duration changed to %@"), false);
}

void QVCameraController::timeLapseChanged()
{
    batchFieldChanged(ui_->timeLapseCombo, QString::fromLatin1(preferences::timeLapse.suffix),
                      QStringLiteral("Time lapse changed to %@"), false);
}

void QVCameraController::countChanged()
{
    batchFieldChanged(ui_->countCombo, QString::fromLatin1(preferences::count.suffix), QStringLiteral("Count changed to %@"),
                      false);
}

void QVCameraController::nameChanged()
{
    batchFieldChanged(ui_->nameText, QString::fromLatin1(preferences::name.suffix), QStringLiteral("Name changed to %@"), true);
}

// Control states.

void QVCameraController::updateControls()
{
    // Every end of a batch, recording or sequence comes through here.
    takeConfirmedNaming();
    const bool liveViewPreview = preferences::liveViewPreview.read();
    // busy means a batch counts down or a sequence runs; active adds preview (-1). The camera
    // pop-up is locked in both.
    const bool busy = remainingCount_ > 0 || (sequencerController_ && sequencerController_->running());
    const bool active = busy || remainingCount_ < 0;
    ui_->cameraPopup->setEnabled(remainingCount_ >= 0 && !busy);
    // Without a connected camera every control is disabled.
    if (!cameraConnected_) {
        ui_->modeText->clear();
        for (const Setting &setting : settings())
            (this->*setting.popup)()->setEnabled(false);
        for (QWidget *widget :
             std::initializer_list<QWidget *>{ui_->durationCombo, ui_->timeLapseCombo, ui_->countCombo, ui_->nameText})
            widget->setEnabled(false);
        ui_->previewMenu->setEnabled(false);
        ui_->captureMenu->setEnabled(false);
        ui_->recordMenu->setEnabled(false);
        ui_->captureButton->setEnabled(false);
        ui_->abortMenu->setEnabled(false);
        ui_->abortButton->setEnabled(false);
        ui_->zoomMenu->setEnabled(false);
        ui_->zoomButton->setEnabled(false);
        showNamedImage(ui_->statusImage, NO_STATUS);
    } else {
        ui_->isoPopup->setEnabled(settingEnabled_[0] && !busy);
        ui_->shutterPopup->setEnabled(settingEnabled_[1] && !busy);
        ui_->aperturePopup->setEnabled(settingEnabled_[2] && !busy);
        // Bulb holds when the mode reads "Bulb" or the enabled shutter pop-up shows "Bulb". It
        // decides whether the duration combo is used here and in startExposure.
        bulb_ = ui_->modeText->text() == u"Bulb" ||
                (ui_->shutterPopup->currentIndex() >= 0 && ui_->shutterPopup->currentText() == u"Bulb" && settingEnabled_[1]);
        ui_->durationCombo->setEnabled(bulb_ && !busy);
        // Settings 3 to 7 follow in table order; 0 to 2 are set above, before the bulb check.
        for (size_t i = 3; i < settings().size(); ++i)
            (this->*settings()[i].popup)()->setEnabled(settingEnabled_[i] && !busy);
        ui_->timeLapseCombo->setEnabled(tetheringEnabled_ && !busy);
        ui_->countCombo->setEnabled(!busy);
        ui_->nameText->setEnabled(!busy);
        // Preview needs camera preview support unless live-view preview is off; recording always
        // needs it.
        ui_->previewMenu->setEnabled(!active && !liveViewRecording_ && (previewEnabled_ || !liveViewPreview));
        ui_->captureMenu->setEnabled(!active && !liveViewRecording_);
        ui_->recordMenu->setEnabled(!active && !liveViewRecording_ && previewEnabled_);
        ui_->captureButton->setEnabled(ui_->captureMenu->isEnabled());
        ui_->captureButton->setSegmentEnabled(0, ui_->previewMenu->isEnabled());
        // The selected segments show the state: 0 in preview, 1 during a batch or sequence, 2
        // while recording.
        ui_->captureButton->setSelected(0, remainingCount_ < 0);
        ui_->captureButton->setSelected(1, busy);
        ui_->captureButton->setSelected(2, liveViewRecording_);
        ui_->abortMenu->setEnabled(active || liveViewRecording_);
        ui_->abortButton->setEnabled(ui_->abortMenu->isEnabled());
        // Zoom works only in preview with live-view preview on.
        ui_->zoomMenu->setEnabled(remainingCount_ < 0 && liveViewPreview);
        ui_->zoomButton->setEnabled(ui_->zoomMenu->isEnabled());
        showNamedImage(ui_->statusImage, busy ? PARTIALLY_AVAILABLE : AVAILABLE);
    }
    if (sequencerController_) {
        if (QAbstractButton *execute = sequencerController_->executeButton())
            execute->setEnabled(cameraConnected_ && (remainingCount_ == 0 || sequencerController_->running()));
    }
    if (server_)
        server_->setCapture();
}
