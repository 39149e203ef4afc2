/*
 * Builds the sequencer panel's nine rows of controls from the designer form, stores and restores
 * them through defaults, and runs a sequence on a thread of its own. execute copies the panel into
 * a Plan and starts sequence, which for each used row posts rowLoad to the main thread and blocks
 * until it ran, then posts capturePress and waits in awaitOutcome until batchDone, batchFailed or
 * an abort raises a flag. The flags and rowLoadPending_ change under mutex_ and are signalled
 * through wake_. The thread touches no widget itself: panel changes go through post. modeChanged
 * refills the setting pop-ups and records in filled_ which of them save may write.
 */
#include "panels/QVSequencerController.h"

#include "DriverAPI/CameraAPI.h"
#include "app/FloatingPanels.h"
#include "indi/INDIServerTable.h"
#include "panels/SequencerCameraWindow.h"
#include "support/Defaults.h"
#include "support/Dispatch.h"
#include "support/TextConversions.h"

#include "ui_SequencerPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <algorithm>

namespace {

// Dynamic property on a status label holding the name of the image it shows, so statusImageName
// can read back what a label displays; a pixmap alone cannot be compared.
constexpr const char *imageNameProperty = "statusImageName";
const QString none = QStringLiteral("NSStatusNone");
const QString partiallyAvailable = QStringLiteral("NSStatusPartiallyAvailable");
const QString available = QStringLiteral("NSStatusAvailable");
const QString unavailable = QStringLiteral("NSStatusUnavailable");

const std::array<QString, 3> settingKeys = {QStringLiteral("iso"), QStringLiteral("shutter"), QStringLiteral("aperture")};
const std::array<const char *, 3> settingNames = {"ISO", "shutter", "aperture"};

// Looks a form control up by object name; a missing one stops the program at once through qFatal
// instead of leaving a null outlet to crash later.
template <typename Control> Control *outlet(QWidget *panel, const QString &name)
{
    auto *control = panel->findChild<Control *>(name);
    if (!control)
        qFatal("Sequencer panel: control %s is missing", qPrintable(name));
    return control;
}

// Sets the 16x16 pixmap and records its name together, so the two stay in step; a label given a
// pixmap any other way would make statusImageName report a stale name.
void showStatusImage(QLabel *label, const QString &name)
{
    label->setPixmap(statusImage(name).pixmap(16, 16));
    label->setProperty(imageNameProperty, name);
}

// The title a pop-up shows; a null text when nothing is selected, which removes a stored key.
QString selectedTitle(const QComboBox *popup)
{
    return popup->currentIndex() >= 0 ? popup->currentText() : QString();
}

// For example rowKey("sequencerDuration", 3) gives "sequencerDuration3".
QString rowKey(const QString &prefix, int number)
{
    return prefix + QString::number(number);
}

} // namespace

// Fetches every row's controls by name, e.g. row 4's use box is "use4Checkbox" and its ISO pop-up
// "isoPopup4". wire runs only after all nine rows are filled, because it connects each row's
// controls.
QVSequencerController::QVSequencerController(QObject *parent)
    : QObject(parent), panel_(std::make_unique<QWidget>()), ui_(std::make_unique<Ui::SequencerPanel>())
{
    ui_->setupUi(panel_.get());
    QWidget *panel = panel_.get();
    for (int number = 1; number <= rowCount; ++number) {
        Row &row = rows_[number - 1];
        const QString n = QString::number(number);
        row.use = outlet<QCheckBox>(panel, QStringLiteral("use%1Checkbox").arg(n));
        row.popups[Iso] = outlet<QComboBox>(panel, QStringLiteral("isoPopup") + n);
        row.popups[Shutter] = outlet<QComboBox>(panel, QStringLiteral("shutterPopup") + n);
        row.popups[Aperture] = outlet<QComboBox>(panel, QStringLiteral("aperturePopup") + n);
        row.duration = outlet<QComboBox>(panel, QStringLiteral("duration%1Combo").arg(n));
        row.timeLapse = outlet<QComboBox>(panel, QStringLiteral("timeLapse%1Combo").arg(n));
        row.count = outlet<QComboBox>(panel, QStringLiteral("count%1Combo").arg(n));
        row.name = outlet<QLineEdit>(panel, QStringLiteral("name%1Text").arg(n));
        row.status = outlet<QLabel>(panel, QStringLiteral("status%1Image").arg(n));
    }
    wire();
    // The panel also comes back without showPanel (it hides while the program is in the background),
    // and updateControls leaves a hidden panel as it is: what changed meanwhile is shown when it shows.
    panel_->installEventFilter(this);
}

// The thread is stopped and joined before any member goes, so no wait in it can outlive mutex_ or
// wake_.
QVSequencerController::~QVSequencerController()
{
    // The thread posts with a guard of this object; it must be gone before the guard is cleared.
    thread_.request_stop();
    if (thread_.joinable())
        thread_.join();
    panel_->removeEventFilter(this);
}

QWidget *QVSequencerController::panel() const { return panel_.get(); }
QCheckBox *QVSequencerController::useCheckbox(int number) const { return row(number).use; }
QComboBox *QVSequencerController::isoPopup(int number) const { return row(number).popups[Iso]; }
QComboBox *QVSequencerController::shutterPopup(int number) const { return row(number).popups[Shutter]; }
QComboBox *QVSequencerController::aperturePopup(int number) const { return row(number).popups[Aperture]; }
QComboBox *QVSequencerController::durationCombo(int number) const { return row(number).duration; }
QComboBox *QVSequencerController::timeLapseCombo(int number) const { return row(number).timeLapse; }
QComboBox *QVSequencerController::countCombo(int number) const { return row(number).count; }
QLineEdit *QVSequencerController::nameText(int number) const { return row(number).name; }
QLabel *QVSequencerController::statusImage(int number) const { return row(number).status; }
QComboBox *QVSequencerController::repeatCombo() const { return ui_->repeatCombo; }
QAbstractButton *QVSequencerController::executeButton() const { return ui_->executeButton; }
QLabel *QVSequencerController::statusImage() const { return ui_->statusImage; }
QLabel *QVSequencerController::statusText() const { return ui_->statusText; }

QString QVSequencerController::statusImageName(const QLabel *label)
{
    return label->property(imageNameProperty).toString();
}

// Rows are numbered from 1. The assertion catches a bad number in debug builds; otherwise the
// clamp maps it to the nearest row, e.g. 0 to row 1 and 12 to row 9, so the array is never read
// out of range.
const QVSequencerController::Row &QVSequencerController::row(int number) const
{
    Q_ASSERT(number >= 1 && number <= rowCount);
    return rows_[std::clamp(number, 1, rowCount) - 1];
}

void QVSequencerController::wire()
{
    // One button both starts and aborts; execute picks which from running().
    connect(ui_->executeButton, &QPushButton::clicked, this, [this] { execute(); });
    for (const Row &row : rows_) {
        connect(row.use, &QCheckBox::clicked, this, [this] { updateControls(); });
        // The duration box follows a row's shutter choice of "Bulb".
        connect(row.popups[Shutter], &QComboBox::activated, this, [this] { updateControls(); });
    }
}

// Restores the rows' duration, time-lapse, count and name and the repeat count; the setting
// pop-ups are not touched here, since only modeChanged fills them and reads their keys. A missing
// repeat key gives 1. The final setStatus keeps the current text and only sets the image to none.
void QVSequencerController::initialize()
{
    Defaults &store = defaults();
    for (int number = 1; number <= rowCount; ++number) {
        const Row &r = row(number);
        r.use->setChecked(store.boolForKey(rowKey(QStringLiteral("sequencer"), number), false));
        r.duration->setCurrentText(store.stringForKey(rowKey(QStringLiteral("sequencerDuration"), number), QString()));
        r.timeLapse->setCurrentText(store.stringForKey(rowKey(QStringLiteral("sequencerTimeLapse"), number), QString()));
        r.count->setCurrentText(store.stringForKey(rowKey(QStringLiteral("sequencerCount"), number), QString()));
        r.name->setText(store.stringForKey(rowKey(QStringLiteral("sequencerName"), number), QString()));
    }
    ui_->repeatCombo->setCurrentText(QString::number(store.integerForKey(QStringLiteral("repeatCount"), 1)));
    setStatus(none, ui_->statusText->text());
}

// Only passes the panel to applyHidePanels; the rows themselves are stored by save, which hide and
// execute call.
void QVSequencerController::savePreferences()
{
    applyHidePanels(panel_.get());
}

// For example plain key "iso2" with camera title "Cam" and mode "Manual" gives
// "iso2.[Cam].[Manual]"; with no camera the title part is empty, "iso2.[].[Manual]".
QString QVSequencerController::perModeKey(const QString &plainKey) const
{
    return plainKey + QStringLiteral(".[") + cameraTitle_ + QStringLiteral("].[") + modeTitle_ + QStringLiteral("]");
}

void QVSequencerController::save()
{
    Defaults &store = defaults();
    for (int number = 1; number <= rowCount; ++number) {
        const Row &r = row(number);
        // The use box is stored as the text "1" or "0".
        store.setObject(r.use->isChecked() ? QStringLiteral("1") : QStringLiteral("0"), rowKey(QStringLiteral("sequencer"), number));
        // A setting the last mode change did not fill holds no choice of the user's: its keys stay.
        for (int setting = 0; setting < SettingCount; ++setting)
            if (filled_[setting])
                store.setObject(selectedTitle(r.popups[setting]), rowKey(settingKeys[setting], number));
        // Each filled setting is written twice: under the plain key, the fallback for any camera
        // and mode, and under the per-mode key, which modeChanged reads first.
        for (int setting = 0; setting < SettingCount; ++setting)
            if (filled_[setting])
                store.setObject(selectedTitle(r.popups[setting]), perModeKey(rowKey(settingKeys[setting], number)));
        store.setObject(r.duration->currentText(), rowKey(QStringLiteral("sequencerDuration"), number));
        store.setObject(r.timeLapse->currentText(), rowKey(QStringLiteral("sequencerTimeLapse"), number));
        store.setObject(r.count->currentText(), rowKey(QStringLiteral("sequencerCount"), number));
        store.setObject(r.name->text(), rowKey(QStringLiteral("sequencerName"), number));
    }
    store.setInteger(integerValue(ui_->repeatCombo->currentText()), QStringLiteral("repeatCount"));
    // Redoes the duration boxes' enabled state even while the panel is hidden, unlike
    // updateControls.
    for (const Row &r : rows_)
        r.duration->setEnabled(!running() && r.use->isChecked() && durationEnabled(r));
}

// The duration applies when the mode itself is Bulb, or when the shutter can be chosen and this
// row's shutter pop-up selects "Bulb"; a row with no shutter selection counts as not Bulb.
bool QVSequencerController::durationEnabled(const Row &r) const
{
    const QComboBox *shutter = r.popups[Shutter];
    return bulbMode_ || (shutterEnabled_ && shutter->currentIndex() >= 0 && shutter->currentText() == QLatin1String("Bulb"));
}

// While a sequence runs nothing in a row is editable, its use box included; otherwise a row's
// fields follow its use box, and each setting pop-up also needs the mode to allow that setting.
void QVSequencerController::applyRowRule(const Row &r)
{
    const bool idle = !running();
    const bool used = idle && r.use->isChecked();
    r.use->setEnabled(idle);
    r.popups[Iso]->setEnabled(used && isoEnabled_);
    r.popups[Shutter]->setEnabled(used && shutterEnabled_);
    r.popups[Aperture]->setEnabled(used && apertureEnabled_);
    r.duration->setEnabled(used && durationEnabled(r));
    r.timeLapse->setEnabled(used);
    r.count->setEnabled(used);
    r.name->setEnabled(used);
}

void QVSequencerController::updateControls()
{
    // A hidden panel is left as it is; the Show event and showPanel apply the rule once it
    // appears.
    if (!panel_->isVisible())
        return;
    for (const Row &r : rows_)
        applyRowRule(r);
}

bool QVSequencerController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == panel_.get() && event->type() == QEvent::Show)
        updateControls();
    // The event is always passed on after the look, so the filter never swallows it.
    return QObject::eventFilter(watched, event);
}

void QVSequencerController::showPanel()
{
    showFloatingPanel(panel_.get());
    updateControls();
}

void QVSequencerController::hide()
{
    // Stores before hiding, so edits made in the panel are kept.
    save();
    panel_->hide();
}

// Clears all 27 setting pop-ups (9 rows by 3 settings), then fills a setting in every row only
// when the mode enables it and the camera offers at least one title. A setting left unfilled keeps
// filled_ false, so save leaves its stored keys alone; with no camera every setting stays
// unfilled.
void QVSequencerController::modeChanged(const std::shared_ptr<QKCamera> &camera, const QString &mode, bool isoEnabled,
                                        bool shutterEnabled, bool apertureEnabled)
{
    cameraTitle_ = camera ? camera->name() : QString();
    modeTitle_ = mode;
    isoEnabled_ = isoEnabled;
    shutterEnabled_ = shutterEnabled;
    apertureEnabled_ = apertureEnabled;
    bulbMode_ = mode == QLatin1String("Bulb");
    for (const Row &r : rows_)
        for (QComboBox *popup : r.popups)
            popup->clear();
    const std::array<bool, SettingCount> enabled = {isoEnabled, shutterEnabled, apertureEnabled};
    Defaults &store = defaults();
    for (int setting = 0; setting < SettingCount; ++setting) {
        filled_[setting] = false;
        if (!camera || !enabled[setting])
            continue;
        const QStringList titles = setting == Iso       ? camera->supportedISO()
                                   : setting == Shutter ? camera->supportedShutter()
                                                        : camera->supportedAperture();
        if (titles.isEmpty())
            continue;
        filled_[setting] = true;
        for (int number = 1; number <= rowCount; ++number) {
            QComboBox *popup = row(number).popups[setting];
            popup->addItems(titles);
            const QString plainKey = rowKey(settingKeys[setting], number);
            // The plain key's value is passed as the fallback, so a choice stored for this camera
            // and mode wins over the plain one, and a null title results when neither exists.
            const QString title = store.stringForKey(perModeKey(plainKey), store.stringForKey(plainKey, QString()));
            // A title the camera does not offer (or none stored) leaves the pop-up without a selection.
            popup->setCurrentIndex(title.isNull() ? -1 : popup->findText(title));
        }
    }
    updateControls();
}

void QVSequencerController::setStatus(const QString &imageName, const QString &text)
{
    // The widgets are always set, but statusChanged is emitted only when the image name or the
    // text differs from what was shown, so repeating the same status sends no signal.
    const bool changed = statusImageName(ui_->statusImage) != imageName || ui_->statusText->text() != text;
    showStatusImage(ui_->statusImage, imageName);
    ui_->statusText->setText(text);
    if (changed)
        emit statusChanged(imageName, text);
}

SequencerCameraWindow &QVSequencerController::camera() const
{
    Q_ASSERT(cameraController_);
    return *cameraController_;
}

// A press while running aborts the camera window and raises aborted_, and the thread then marks
// the current row unavailable and ends. Without a camera window a start is refused with a warning.
// A start saves the panel, turns the button into Abort, resets every row image and clears the
// flags under the lock before the thread exists.
void QVSequencerController::execute()
{
    if (running()) {
        camera().abort();
        failed_ = true;
        raise(aborted_);
        return;
    }
    if (!cameraController_) {
        qWarning("Sequencer: no camera window to drive");
        return;
    }
    save();
    ui_->executeButton->setText(tr("Abort"));
    for (const Row &r : rows_)
        showStatusImage(r.status, none);
    setStatus(partiallyAvailable, QStringLiteral("Waiting..."));

    Plan plan;
    // A repeat count below 1, or none, still runs the rows once.
    plan.passes = std::max<qint64>(1, integerValue(ui_->repeatCombo->currentText()));
    // The use boxes are copied now; during the run the thread reads only this copy.
    for (int number = 1; number <= rowCount; ++number)
        plan.used[number - 1] = row(number).use->isChecked();
    {
        std::lock_guard lock(mutex_);
        done_ = false;
        failed_ = false;
        aborted_ = false;
        rowLoadPending_ = false;
    }
    // Running from now on, so that a second press aborts rather than starting another thread.
    running_ = true;
    updateControls();
    // The previous thread, if any, has posted its end already; assigning joins it.
    thread_ = std::jthread([this, plan](std::stop_token stop) { sequence(std::move(stop), plan); });
}

void QVSequencerController::batchDone()
{
    // Ignored when no sequence runs, so the end of a batch started by hand in the camera window
    // leaves the flags alone.
    if (running())
        raise(done_);
}

void QVSequencerController::batchFailed()
{
    if (running())
        raise(failed_);
}

void QVSequencerController::raise(std::atomic<bool> &flag)
{
    {
        // Under the lock, so that the thread cannot miss the wake between its test and its wait.
        std::lock_guard lock(mutex_);
        flag = true;
    }
    wake_.notify_all();
}

void QVSequencerController::post(std::function<void(QVSequencerController &)> work)
{
    // The work receives the controller by reference when it runs, so posted lambdas capture only
    // plain values such as row and pass numbers.
    runOnMainQueue([self = QPointer<QVSequencerController>(this), work = std::move(work)] {
        if (self)
            work(*self);
    });
}

// For each pass, each used row is loaded, captured and awaited in turn. A failed or aborted row is
// marked unavailable and its pass recorded; failedPass above zero also ends the outer loop, e.g.
// three passes with a failure in pass 2 end with "Sequence 2 failed". A stop request returns
// without posting the end.
void QVSequencerController::sequence(std::stop_token stop, Plan plan)
{
    bool first = true;
    qint64 failedPass = 0;
    for (qint64 pass = 1; pass <= plan.passes && failedPass == 0; ++pass) {
        for (int number = 1; number <= rowCount; ++number) {
            if (!plan.used[number - 1])
                continue;
            // An abort seen before a row loads marks that row unavailable without loading it.
            if (aborted_) {
                post([number](QVSequencerController &s) { showStatusImage(s.row(number).status, unavailable); });
                failedPass = pass;
                break;
            }
            {
                std::lock_guard lock(mutex_);
                // Cleared before each row, so the previous batch's outcome is not taken for this
                // one.
                done_ = false;
                failed_ = false;
            }
            if (!loadRow(stop, int(pass), number))
                return;
            // true only until the first row's batch has been awaited, so only that first capture
            // asks for the target folder and later rows reuse it.
            camera().setSelectFolder(first);
            post([pass, number](QVSequencerController &s) { s.capturePress(int(pass), number); });
            if (!awaitOutcome(stop))
                return;
            first = false;
            if (failed_ || aborted_) {
                post([number](QVSequencerController &s) { showStatusImage(s.row(number).status, unavailable); });
                failedPass = pass;
                break;
            }
            post([number](QVSequencerController &s) { showStatusImage(s.row(number).status, available); });
        }
    }
    // The end runs as one step on the main thread, so a new sequence can only start after it.
    post([failedPass](QVSequencerController &s) {
        // selectFolder goes back to true, so the next capture, by hand or by a sequence, asks for
        // the folder again.
        if (failedPass > 0)
            s.setStatus(unavailable, QStringLiteral("Sequence %1 failed").arg(failedPass));
        else
            s.setStatus(available, QStringLiteral("Ready"));
        s.ui_->executeButton->setText(tr("Execute"));
        s.running_ = false;
        s.camera().setSelectFolder(true);
        s.camera().updateControls();
        s.updateControls();
    });
}

// rowLoadPending_ is set under the lock before the post, so the main thread's clearing of it
// cannot be missed. The wait returns the predicate, false when a stop came before rowLoad ran.
bool QVSequencerController::loadRow(std::stop_token stop, int pass, int number)
{
    {
        std::lock_guard lock(mutex_);
        rowLoadPending_ = true;
    }
    post([pass, number](QVSequencerController &s) { s.rowLoad(pass, number); });
    std::unique_lock lock(mutex_);
    return wake_.wait(lock, stop, [this] { return !rowLoadPending_; });
}

// Besides being woken, the wait re-checks the flags at least every pollPeriod_, 1 s by default.
// Returns false on a stop even when an outcome arrived at the same time.
bool QVSequencerController::awaitOutcome(std::stop_token stop)
{
    std::unique_lock lock(mutex_);
    const auto ended = [this] { return done_ || failed_ || aborted_; };
    while (!ended()) {
        if (stop.stop_requested())
            return false;
        wake_.wait_for(lock, stop, pollPeriod_, ended);
    }
    return !stop.stop_requested();
}

// Copies ISO, aperture and then shutter, each followed by its camera window action. A row with no
// selection leaves the camera's control alone, and a title the camera's pop-up lacks is only
// logged.
void QVSequencerController::rowLoad(int pass, int number)
{
    const Row &r = row(number);
    SequencerCameraWindow &cam = camera();
    showStatusImage(r.status, partiallyAvailable);

    const auto copyTitle = [&](Setting setting, QComboBox *target, void (SequencerCameraWindow::*action)()) {
        const QString title = selectedTitle(r.popups[setting]);
        if (title.isNull())
            return;
        const int index = target->findText(title);
        if (index < 0) {
            qInfo("Sequencer: row %d's %s \"%s\" is not offered by the camera; it keeps its own", number,
                  settingNames[setting], qUtf8Printable(title));
            return;
        }
        target->setCurrentIndex(index);
        (cam.*action)();
    };
    copyTitle(Iso, cam.isoPopup(), &SequencerCameraWindow::isoChanged);
    copyTitle(Aperture, cam.aperturePopup(), &SequencerCameraWindow::apertureChanged);
    copyTitle(Shutter, cam.shutterPopup(), &SequencerCameraWindow::shutterChanged);

    // An empty field is skipped; other text is parsed as a number and written back through
    // fieldNumberText before the action runs.
    const auto copyNumber = [&](const QComboBox *source, QComboBox *target, void (SequencerCameraWindow::*action)()) {
        const QString text = source->currentText();
        if (text.isEmpty())
            return;
        target->setCurrentText(fieldNumberText(doubleValue(text)));
        (cam.*action)();
    };
    copyNumber(r.duration, cam.durationCombo(), &SequencerCameraWindow::durationChanged);
    copyNumber(r.timeLapse, cam.timeLapseCombo(), &SequencerCameraWindow::timeLapseChanged);
    copyNumber(r.count, cam.countCombo(), &SequencerCameraWindow::countChanged);
    // The name is set without its action: the camera window's own stored name stays as it was.
    if (!r.name->text().isEmpty())
        cam.nameText()->setText(r.name->text());

    // Keeps the image and changes only the text, e.g. pass 2 at row 5 shows "[2/5] Waiting...".
    setStatus(statusImageName(ui_->statusImage), QStringLiteral("[%1/%2] Waiting...").arg(pass).arg(number));
    {
        // Cleared only after every control is set, so the thread posts the capture press only once
        // the camera window holds this row.
        std::lock_guard lock(mutex_);
        rowLoadPending_ = false;
    }
    wake_.notify_all();
}

void QVSequencerController::capturePress(int pass, int number)
{
    // The press was posted, so an abort pressed between that post and this call would otherwise
    // start a new batch.
    if (aborted_)
        return;
    setStatus(statusImageName(ui_->statusImage), QStringLiteral("[%1/%2] Waiting for imager...").arg(pass).arg(number));
    camera().captureAction();
}
