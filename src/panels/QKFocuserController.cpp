/*
 * Drives the focuser panel: it collects focusers announced by its drivers into the pop-up,
 * connects the chosen one, and turns button, slider and step-field input into moves, stops and
 * speed changes. Driver and focuser callbacks may arrive on any thread and are queued through hop
 * onto the main thread. There, reports from a focuser other than device_ are dropped. devices_ and
 * titles_ grow and shrink together under one lock, with pop-up item 0 standing for no focuser and
 * item i + 1 for entry i. Every change is also reported to the status line and to the program's
 * INDI device through server_.
 */
#include "panels/QKFocuserController.h"

#include "app/MessageFormat.h"
#include "app/QKStatusController.h"
#include "panels/FocuserServerService.h"
#include "panels/FocuserWindow.h"
#include "support/Defaults.h"
#include "support/DeviceTitles.h"
#include "support/Dispatch.h"
#include "support/TextConversions.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

#include <cmath>

namespace {

// The slider holds integers: a speed of 1 is this many ticks.
constexpr double sliderScale = 1000;

// Per-focuser preference keys are the focuser's name plus these suffixes, so each focuser keeps
// its own step and speed.
const QString stepSuffix = QStringLiteral(".step");
const QString speedSuffix = QStringLiteral(".speed");

} // namespace

QKFocuserController::QKFocuserController(FocuserWindow *window, QKStatusController *statusController,
                                         FocuserServerService *server, FocuserDriverFactories factories, QObject *parent)
    : QObject(parent), window_(window), focuserPopup_(window->focuserPopup()), stepField_(window->stepField()),
      inButton_(window->inButton()), outButton_(window->outButton()), stopButton_(window->stopButton()),
      speedSlider_(window->speedSlider()), focuserPosition_(window->focuserPosition()),
      statusController_(statusController), server_(server), factories_(std::move(factories))
{
    // The index the signal carries is ignored; focuserSelected reads currentIndex itself.
    connect(focuserPopup_, &QComboBox::activated, this, [this] { focuserSelected(); });
    connect(stepField_, &QLineEdit::editingFinished, this, &QKFocuserController::stepChanged);
    // The buttons act when they go down and when they come up.
    connect(inButton_, &QPushButton::pressed, this, [this] { moveIn(true); });
    connect(inButton_, &QPushButton::released, this, [this] { moveIn(false); });
    connect(outButton_, &QPushButton::pressed, this, [this] { moveOut(true); });
    connect(outButton_, &QPushButton::released, this, [this] { moveOut(false); });
    connect(stopButton_, &QPushButton::clicked, this, &QKFocuserController::stop);
    // A drag is taken when it ends; the wheel, keys and clicks as they come (the wheel, like a drag,
    // reports a move, but without a press).
    connect(speedSlider_, &QSlider::sliderReleased, this, &QKFocuserController::speedMoved);
    // Fires for wheel, key and click changes, and also during a drag; drag steps are skipped here
    // because sliderReleased handles the drag once it ends.
    connect(speedSlider_, &QSlider::actionTriggered, this, [this] {
        if (!speedSlider_->isSliderDown())
            speedMoved();
    });
}

QKFocuserController::~QKFocuserController() = default;

// Returns a copy taken under the lock, so the caller can use it while notifications change
// devices_.
QList<std::shared_ptr<QKFocuser>> QKFocuserController::devices() const
{
    QList<std::shared_ptr<QKFocuser>> devices;
    synchronized(&devices_, [&] { devices = devices_; });
    return devices;
}

// Reads sliderPosition rather than value, so a handler of actionTriggered already sees the new
// position. With the default range, position 500 gives a speed of 0.5.
double QKFocuserController::speedValue() const { return speedSlider_->sliderPosition() / sliderScale; }

// The preferences hold percentages: a minimum of 10 and a maximum of 80 give a slider range of 100
// to 800 ticks.
void QKFocuserController::setSpeedRange()
{
    const double min = defaults().doubleForKey(QStringLiteral("speedMin"));
    const double max = defaults().doubleForKey(QStringLiteral("speedMax"), 100);
    speedSlider_->setRange(static_cast<int>(std::lround(min / 100 * sliderScale)),
                           static_cast<int>(std::lround(max / 100 * sliderScale)));
}

void QKFocuserController::setSpeedValue(double speed)
{
    // Clamping keeps the tick count inside int before lround and the cast, and NaN or infinity
    // becomes 0. A speed of 0.25 becomes 250 ticks, which the slider then holds within its range.
    const double ticks = std::isfinite(speed) ? std::clamp(speed * sliderScale, -1e9, 1e9) : 0;
    speedSlider_->setValue(static_cast<int>(std::lround(ticks)));
}

bool QKFocuserController::isStepMode(const QKFocuser &focuser) const
{
    // A timed focuser also works by steps when the useStepperMode preference is on.
    return focuser.type() == QKFocuserType::Stepper || defaults().boolForKey(QStringLiteral("useStepperMode"));
}

int64_t QKFocuserController::stepValue() const
{
    // Like a number field: the leading integer, 0 for "N/A" or no number at all.
    const QString text = stepField_->text().trimmed();
    // The scan keeps one sign and the digits after it: " 250 steps" gives 250. A lone "-" or a
    // number too large for 64 bits fails toLongLong and gives 0.
    qsizetype end = 0;
    if (end < text.size() && (text[end] == u'-' || text[end] == u'+'))
        ++end;
    while (end < text.size() && text[end].isDigit())
        ++end;
    bool ok = false;
    const qint64 value = text.left(end).toLongLong(&ok);
    return ok ? value : 0;
}

void QKFocuserController::showPosition(int64_t position)
{
    focuserPosition_->setText(formatMessage(QCoreApplication::translate("QKFocuserController", "Focuser position %d"),
                                            {QVariant::fromValue<qint64>(position)}, NumberLocale::User));
}

void QKFocuserController::initialize()
{
    // A missing factory, or one that returns no driver, is skipped. The drivers kept in drivers_
    // stay alive for as long as the controller does.
    const auto add = [this](const FocuserDriverFactory &factory) {
        if (!factory)
            return;
        if (auto driver = factory(*this))
            drivers_.push_back(std::move(driver));
    };
    // The simulator and shoestring drivers default to on; the INDI driver is always tried.
    if (defaults().boolForKey(QStringLiteral("useSimulator"), true))
        add(factories_.simulator);
    if (defaults().boolForKey(QStringLiteral("useShoestring"), true))
        add(factories_.shoestring);
    add(factories_.indi);
    setSpeedRange();
}

void QKFocuserController::savePreferences()
{
    // Reapplied because the speed limit preferences may have changed.
    setSpeedRange();
    if (!device_)
        return;
    if (isStepMode(*device_)) {
        // With no stored step, this shows 100, while connectionChanged shows 1.
        stepField_->setText(QString::number(defaults().integerForKey(device_->name() + stepSuffix, 100)));
        stepField_->setEnabled(true);
    } else {
        stepField_->setText(QStringLiteral("N/A"));
        stepField_->setEnabled(false);
    }
}

void QKFocuserController::hop(std::function<void(QKFocuserController &)> work)
{
    // The QPointer drops the work if the controller was destroyed before the main queue ran it.
    runOnMainQueue([self = QPointer<QKFocuserController>(this), work = std::move(work)] {
        if (self)
            work(*self);
    });
}

void QKFocuserController::driverNotificationDeviceAdded(QKDriver *, std::shared_ptr<QKDevice> device)
{
    // Devices that are not focusers are ignored.
    if (auto focuser = std::dynamic_pointer_cast<QKFocuser>(device))
        hop([focuser](QKFocuserController &self) { self.listFocuser(focuser); });
}

void QKFocuserController::driverNotificationDeviceRemoved(QKDriver *, std::shared_ptr<QKDevice> device)
{
    if (auto focuser = std::dynamic_pointer_cast<QKFocuser>(device))
        hop([focuser](QKFocuserController &self) { self.dropFocuser(focuser); });
}

void QKFocuserController::driverNotificationMessage(QKDriver *, const QString &message)
{
    // The message is passed as an argument instead of used as the format, so any % signs in it are
    // shown as written.
    hop([message](QKFocuserController &self) { self.statusController_->postMessage(QStringLiteral("%@"), {message}); });
}

void QKFocuserController::deviceNotification(QKDevice *, bool, const QString &message)
{
    hop([message](QKFocuserController &self) { self.statusController_->postMessage(QStringLiteral("%@"), {message}); });
}

// Reports of a focuser that is no longer the chosen one change nothing: an INDI focuser reports its
// connection late, and the one just left would otherwise mark the new one connected.
void QKFocuserController::focuserNotificationConnected(QKFocuser *focuser, bool connected)
{
    hop([focuser, connected](QKFocuserController &self) {
        // Compares the raw pointer against the current device_, so a report for a focuser left
        // behind or already removed does nothing.
        if (self.device_ && self.device_.get() == focuser)
            self.connectionChanged(self.device_, connected);
    });
}

void QKFocuserController::focuserNotificationPosition(QKFocuser *focuser, int64_t position, bool busy)
{
    hop([focuser, position, busy](QKFocuserController &self) {
        if (self.device_ && self.device_.get() == focuser)
            self.positionChanged(self.device_, position, busy);
    });
}

void QKFocuserController::listFocuser(const std::shared_ptr<QKFocuser> &focuser)
{
    synchronized(&devices_, [&] {
        // A second announcement of the same focuser is ignored, keeping devices_, titles_ and the
        // pop-up items in step.
        if (devices_.contains(focuser))
            return;
        // Every FCUSB controller has one name: each item must still say which controller it is.
        const QString name = focuser->name();
        const QString title = distinctTitle(name, titles_);
        devices_.append(focuser);
        titles_.append(title);
        addDeviceItem(*focuserPopup_, name, title);
        // The INDI device's FOCUSER list is rebuilt from the new titles.
        server_->defFocuser();
        statusController_->postMessage(QStringLiteral("%@ detected"), {name});
    });
}

void QKFocuserController::dropFocuser(const std::shared_ptr<QKFocuser> &focuser)
{
    synchronized(&devices_, [&] {
        // The disconnect report is queued to run after this removal finishes. device_ is cleared
        // first, so focuserSelected neither disconnects it nor finds it again; it just resets to
        // item 0.
        if (focuser == device_) {
            hop([focuser](QKFocuserController &self) { self.connectionChanged(focuser, false); });
            device_.reset();
            focuserPopup_->setCurrentIndex(0);
            focuserSelected();
        }
        // Item i + 1 stands for entry i: the item goes with its entry, whatever titles the others have.
        bool removed = false;
        // Removes every copy of the focuser. focuserIndex_ follows items that move up: with
        // entries A, B, C and C chosen as item 3, removing B (item 2) makes C item 2.
        for (qsizetype index = devices_.indexOf(focuser); index >= 0; index = devices_.indexOf(focuser)) {
            devices_.removeAt(index);
            titles_.removeAt(index);
            focuserPopup_->removeItem(int(index) + 1);
            if (focuserIndex_ > index + 1)
                --focuserIndex_;
            removed = true;
        }
        // Nothing is reported when the focuser was never listed.
        if (!removed)
            return;
        server_->defFocuser();
        statusController_->postMessage(QStringLiteral("%@ removed"), {focuser->name()});
    });
}

void QKFocuserController::connectionChanged(std::shared_ptr<QKFocuser> focuser, bool connected)
{
    if (connected) {
        // On connect, the stored step (1 when none) and speed (1.0 when none) are shown and the
        // speed is sent to the focuser. appliedSpeed_ records this, so the next slider report at
        // the same position is not sent again.
        if (isStepMode(*focuser)) {
            showPosition(focuser->position());
            stepField_->setText(QString::number(defaults().integerForKey(focuser->name() + stepSuffix, 1)));
        } else {
            stepField_->setText(QStringLiteral("N/A"));
        }
        setSpeedValue(defaults().doubleForKey(focuser->name() + speedSuffix, 1.0));
        focuser->setSpeed(speedValue());
        appliedSpeed_ = speedSlider_->sliderPosition();
    } else if (focuserConnected_) {
        focuserPopup_->setCurrentIndex(0);
        focuserSelected();
    }
    focuserConnected_ = connected;
    statusController_->postMessage(connected ? QStringLiteral("%@ connected") : QStringLiteral("%@ disconnected"),
                                   {focuser->name()});
    updateControls(false);
    server_->setFocuser();
}

void QKFocuserController::positionChanged(const std::shared_ptr<QKFocuser> &focuser, int64_t position, bool busy)
{
    // Positions are shown only when a move has settled, and only for focusers that count steps.
    if (busy || !isStepMode(*focuser))
        return;
    showPosition(position);
    server_->setPosition(position);
}

void QKFocuserController::updateControls(bool busy)
{
    // The pop-up stays usable whenever nothing is busy, so a focuser can still be chosen while
    // disconnected.
    focuserPopup_->setEnabled(!busy);
    if (focuserConnected_) {
        for (QWidget *control : {static_cast<QWidget *>(inButton_), static_cast<QWidget *>(stopButton_),
                                 static_cast<QWidget *>(outButton_), static_cast<QWidget *>(speedSlider_)})
            control->setEnabled(!busy);
        // In step mode the step field follows the other controls; otherwise it stays disabled.
        if (device_)
            stepField_->setEnabled(!busy && isStepMode(*device_));
    } else {
        for (QWidget *control : {static_cast<QWidget *>(inButton_), static_cast<QWidget *>(stopButton_),
                                 static_cast<QWidget *>(outButton_), static_cast<QWidget *>(stepField_),
                                 static_cast<QWidget *>(speedSlider_)})
            control->setEnabled(false);
    }
}

void QKFocuserController::focuserSelected()
{
    // Cleared so the first slider move after the switch is sent to the new focuser.
    appliedSpeed_.reset();
    if (device_) {
        const bool wasConnected = focuserConnected_;
        focuserConnected_ = false;
        device_->disconnect();
        device_.reset();
        // The focuser's own report of this comes from a focuser no longer chosen, which changes nothing.
        if (wasConnected)
            updateControls(false);
    }
    server_->setFocuser();
    stepField_->setText(QStringLiteral("N/A"));
    // currentIndex is -1 only when the pop-up has no items, and then nothing is chosen or
    // reported.
    const int index = focuserPopup_->currentIndex();
    if (index < 0)
        return;
    focuserIndex_ = index;
    statusController_->postMessage(QStringLiteral("%@ selected"), {itemTitle(*focuserPopup_, index)});
    // Item 0 means no focuser, so only the status message is posted.
    if (index < 1)
        return;
    const auto devices = this->devices();
    if (index - 1 >= devices.size())
        return;
    device_ = devices.at(index - 1);
    (void)device_->connectWithDelegate(*this);
}

void QKFocuserController::speedMoved()
{
    // Qt reports some changes twice (a click that sets the handle moves it, then presses it): a position
    // the focuser already has is not sent or stored again.
    if (speedSlider_->sliderPosition() != appliedSpeed_)
        speedChanged();
}

void QKFocuserController::speedChanged()
{
    if (!device_)
        return;
    appliedSpeed_ = speedSlider_->sliderPosition();
    const double speed = speedValue();
    device_->setSpeed(speed);
    defaults().setDouble(speed, device_->name() + speedSuffix);
}

void QKFocuserController::stepChanged()
{
    if (device_)
        defaults().setInteger(stepValue(), device_->name() + stepSuffix);
    // The INDI device is told even when no focuser is chosen.
    server_->setStep();
}

void QKFocuserController::publishMove(int direction)
{
    // MOVE carries two switches: +1 turns on inward, -1 outward, 0 neither.
    server_->setMoveInward(direction > 0, direction < 0);
}

void QKFocuserController::stepMove(int direction)
{
    // Callers check device_ first. The backlash is added only when this move reverses the last
    // one: after an inward move, an outward step of 200 with backlash 30 moves out by 230. A first
    // move, with lastMove_ 0, gets none.
    int64_t amount = stepValue();
    if (lastMove_ == -direction)
        amount += defaults().integerForKey(QStringLiteral("backlash"), 0);
    lastMove_ = direction;
    if (direction > 0)
        device_->moveIn(amount);
    else
        device_->moveOut(amount);
}

void QKFocuserController::buttonAction(int direction, bool pressed)
{
    publishMove(direction);
    if (device_ && focuserConnected_) {
        // A step of 0, or a timed focuser without stepper mode, moves for as long as the button is
        // held rather than by a step.
        const bool continuous = stepValue() == 0 || (device_->type() == QKFocuserType::Timed &&
                                                     !defaults().boolForKey(QStringLiteral("useStepperMode")));
        if (continuous && pressed) {
            if (direction > 0)
                device_->moveIn();
            else
                device_->moveOut();
            // The move is under way until the release or Stop: MOVE stays busy.
            return;
        }
        // On release, a continuous move is stopped; in step mode the press does nothing and the
        // release makes one step move. MOVE is busy only while the step is sent.
        if (continuous)
            device_->stop();
        else if (!pressed)
            stepMove(direction);
    }
    // Also reached when no focuser is connected, so clients see MOVE flick on and back off.
    publishMove(0);
}

void QKFocuserController::moveIn(bool pressed) { buttonAction(+1, pressed); }

void QKFocuserController::moveOut(bool pressed) { buttonAction(-1, pressed); }

// Always a step move, whatever the focuser type, since an INDI client has no press and release to
// bound a continuous move.
void QKFocuserController::moveIn()
{
    if (!device_ || !focuserConnected_)
        return;
    publishMove(+1);
    stepMove(+1);
    publishMove(0);
}

void QKFocuserController::moveOut()
{
    if (!device_ || !focuserConnected_)
        return;
    publishMove(-1);
    stepMove(-1);
    publishMove(0);
}

void QKFocuserController::stop()
{
    if (device_ && focuserConnected_) {
        device_->stop();
        // Shows where a step focuser stopped, since a stop may cut a move short before any settled
        // position report.
        if (isStepMode(*device_))
            showPosition(device_->position());
    }
    publishMove(0);
}
