// The capture side of the camera window: actions, the exposure cycle and frame arrival.
#include "app/QVCameraController.h"

#include "app/BatchListService.h"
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
#include "image/FITSImage.h"
#include "image/FITSRecorder.h"
#include "support/Defaults.h"
#include "support/TextConversions.h"

#include "ui_QVCameraWindow.h"

#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace {

// Title of the folder chooser that capture and record open.
const QString SELECT_DIRECTORY = QStringLiteral("Select directory");

// The first number from 1 whose file does not exist yet.
template <typename Name> long long firstFreeNumber(Name name)
{
    // Counts up from 1 while a file with that number exists. If _1 and _2 exist, the result is 3.
    // The int limit ends the loop even if every name is taken.
    long long number = 1;
    while (QFileInfo::exists(name(number)) && number < std::numeric_limits<int>::max())
        ++number;
    return number;
}

} // namespace

qint64 QVCameraController::countValue() const
{
    // A negative count reads as 0, which starts a batch that ends after its first frame.
    return std::max<qint64>(integerValue(ui_->countCombo->currentText()), 0);
}

qint64 QVCameraController::timeLapseValue() const
{
    return std::max<qint64>(integerValue(ui_->timeLapseCombo->currentText()), 0);
}

// Actions.

void QVCameraController::capture()
{
    // Segment 0 previews, segment 1 captures a batch, segment 2 records a movie; other values do
    // nothing.
    switch (ui_->captureButton->selectedSegment()) {
    case 0:
        previewAction();
        break;
    case 1:
        captureAction();
        break;
    case 2:
        recordAction();
        break;
    default:
        break;
    }
}

void QVCameraController::beginCycle()
{
    // Each begin and each end bumps cycle_, so main-thread steps queued by an earlier cycle's
    // delay thread see another number and do nothing.
    ++cycle_;
    cycleActive_ = true;
    recordingFailed_ = false;
}

bool QVCameraController::endCycle()
{
    ++cycle_;
    // Returns whether a cycle was open and closes it, so only the first end of a cycle reports to
    // the sequencer.
    return std::exchange(cycleActive_, false);
}

void QVCameraController::previewAction()
{
    // -1 marks preview mode: frames are shown, never added to the batch list, and exposures repeat
    // until an abort.
    remainingCount_ = -1;
    abort_->store(false);
    beginCycle();
    startExposure();
}

void QVCameraController::startBatch()
{
    imageIndex_ = 1;
    remainingCount_ = countValue();
    abort_->store(false);
    beginCycle();
    if (batchController_)
        batchController_->reset();
    startExposure();
}

void QVCameraController::captureAction()
{
    // The folder is asked for only when the default-folder preference is off and selectFolder_ is
    // set; otherwise the batch uses the current folder.
    if (preferences::useDefaultFolder.read() || !selectFolder_.load()) {
        startBatch();
        return;
    }
    QWidget *panel = sequencerController_ ? sequencerController_->panel() : nullptr;
    const bool panelVisible = panel && panel->isVisible();
    // The sequencer panel is hidden while the chooser is open and shown again when it answers,
    // whatever the answer.
    if (panelVisible)
        sequencerController_->hide();
    sheetOpen_ = true;
    folderChooser_->chooseFolder(window_.get(), SELECT_DIRECTORY, naming_.folder,
                                 [self = QPointer(this), panelVisible](std::optional<QString> path) {
                                     // The chooser may answer after the controller is gone; the
                                     // weak pointer drops that answer.
                                     if (!self)
                                         return;
                                     self->sheetOpen_ = false;
                                     if (panelVisible && self->sequencerController_)
                                         self->sequencerController_->showPanel();
                                     // nullopt is a cancel: the controls are refreshed and a
                                     // waiting sequence is told its batch failed. An empty path
                                     // starts nothing.
                                     if (!path) {
                                         self->updateControls();
                                         if (self->sequencerController_)
                                             self->sequencerController_->batchFailed();
                                         return;
                                     }
                                     if (path->isEmpty())
                                         return;
                                     self->naming_.folder = *path;
                                     self->startBatch();
                                 });
}

bool QVCameraController::captureBatch()
{
    // Refuses while no camera is selected or connected, a batch or recording runs, or a chooser is
    // open. Returns true only when a batch was started.
    if (!device_ || !cameraConnected_ || remainingCount_ != 0 || liveViewRecording_ || sheetOpen_)
        return false;
    startBatch();
    return true;
}

void QVCameraController::recordAction()
{
    sheetOpen_ = true;
    folderChooser_->chooseFolder(window_.get(), SELECT_DIRECTORY, naming_.folder,
                                 [self = QPointer(this)](std::optional<QString> path) {
                                     if (!self)
                                         return;
                                     self->sheetOpen_ = false;
                                     if (!path) {
                                         self->updateControls();
                                         return;
                                     }
                                     if (!path->isEmpty())
                                         self->startRecording(*path);
                                 });
}

void QVCameraController::startRecording(const QString &path)
{
    imageIndex_ = 1;
    // Recording uses preview's -1 count with liveViewRecording_ set, so frameArrived writes each
    // frame to the movie, not the batch list.
    remainingCount_ = -1;
    abort_->store(false);
    beginCycle();
    if (batchController_)
        batchController_->reset();
    naming_.folder = path;
    liveViewRecording_ = true;
    startExposure();
}

void QVCameraController::abortAction()
{
    statusController_->logMessage(QStringLiteral("Abort"));
    if (!device_)
        return;
    // The camera is stopped and the movie closed before the flag is set. The delay thread and
    // frameArrived read the flag to stop starting exposures.
    device_->abortExposure();
    closeMovie();
    abort_->store(true);
    liveViewRecording_ = false;
    ui_->abortMenu->setEnabled(false);
    ui_->abortButton->setEnabled(false);
    showNamedImage(ui_->statusImage, QStringLiteral("NSStatusUnavailable"));
    // A guider suspended for a download is resumed, or it would stay suspended after the abort.
    if (guidingSuspended_) {
        guidingSuspended_ = false;
        if (qbClient_)
            qbClient_->resume();
    }
}

void QVCameraController::zoom()
{
    if (device_)
        device_->zoomPreview();
}

void QVCameraController::dither()
{
    // The item's check is flipped here, not by the menu, and stored as 1 or 0 under the dither
    // key.
    ui_->ditherMenu->setChecked(!ui_->ditherMenu->isChecked());
    defaults().setInteger(ui_->ditherMenu->isChecked() ? 1 : 0, QString::fromLatin1(preferences::dither.key));
    updateControls();
}

void QVCameraController::suspendGuider()
{
    ui_->suspendGuidingMenu->setChecked(!ui_->suspendGuidingMenu->isChecked());
    defaults().setInteger(ui_->suspendGuidingMenu->isChecked() ? 1 : 0, QString::fromLatin1(preferences::suspendGuiding.key));
}

// The exposure cycle.

void QVCameraController::startExposure()
{
    // Live-view preview frames are asked for only in preview mode with the preference on.
    const bool preview = preferences::liveViewPreview.read() && remainingCount_ < 0;
    if (remainingCount_ == -1) {
        ui_->countText->clear();
        post(QStringLiteral("Capturing image in preview mode"));
    } else {
        // Shows the frame number against the count, such as "3/10".
        ui_->countText->setText(QString::number(imageIndex_) + u'/' + ui_->countCombo->currentText());
        post(QStringLiteral("Capturing image"));
    }
    if (!device_ || !cameraConnected_) {
        // Nothing would ever end the batch: it ends here, as aborted.
        endAborted();
        return;
    }
    // The duration combo is read only in bulb mode; otherwise 0 is passed to the camera.
    duration_ = bulb_ ? doubleValue(ui_->durationCombo->currentText()) : 0.0;
    ui_->progressIndicator->setMaxValue(duration_);
    ui_->progressIndicator->setDoubleValue(duration_);
    updateControls();
    device_->startExposure(duration_, false, preview);
}

void QVCameraController::startExposureDelayed(qint64 delay)
{
    // Only a dither item that is both enabled and checked shows "Dithering".
    const bool dithering = ui_->ditherMenu->isEnabled() && ui_->ditherMenu->isChecked();
    post(dithering ? QStringLiteral("Dithering") : QStringLiteral("Waiting"));
    if (remainingCount_ == -1)
        ui_->countText->clear();
    else
        ui_->countText->setText(u'[' + QString::number(imageIndex_) + QStringLiteral("]/") + ui_->countCombo->currentText());
    // The progress bar's range is the delay in seconds; waitTick fills it.
    ui_->progressIndicator->setMaxValue(double(delay));
    // The thread gets copies of the cycle number, the abort flag and the clock. Every step it
    // sends to the main thread checks the weak pointer and, in the step, the cycle.
    const quint64 cycle = cycle_;
    QPointer self(this);
    runInBackground([self, cycle, delay, abort = abort_, clock = clock_] {
        const auto toMain = [self, cycle](void (QVCameraController::*step)(quint64)) {
            runOnMainQueue([self, cycle, step] {
                if (self)
                    ((*self).*step)(cycle);
            });
        };
        if (abort->load()) {
            toMain(&QVCameraController::waitStopped);
            return;
        }
        // Each second is two half-second halves, one tick after each. A delay of 3 gives ticks 1,
        // 1 partial, 2, 2 partial, 3, 3 partial, about 3 seconds. Abort is checked between
        // seconds, not after the last; waitEnded checks it then.
        for (qint64 second = 1; second <= delay; ++second) {
            runOnMainQueue([self, cycle, second] {
                if (self)
                    self->waitTick(second, false, cycle);
            });
            // The clock is a member, so the sleeps are taken from it, not from the system
            // directly.
            clock->sleepFor(500ms);
            runOnMainQueue([self, cycle, second] {
                if (self)
                    self->waitTick(second, true, cycle);
            });
            clock->sleepFor(500ms);
            if (second == delay)
                break;
            if (abort->load()) {
                toMain(&QVCameraController::waitStopped);
                return;
            }
        }
        // A delay of 0 skips the loop and goes straight to waitEnded.
        toMain(&QVCameraController::waitEnded);
    });
}

void QVCameraController::waitTick(qint64 second, bool partial, quint64 cycle)
{
    // A tick from an ended or restarted cycle is dropped.
    if (cycle != cycle_)
        return;
    if (!partial) {
        ui_->progressIndicator->setDoubleValue(double(second));
        showNamedImage(ui_->statusImage, QStringLiteral("NSStatusNone"));
    } else {
        showNamedImage(ui_->statusImage, QStringLiteral("NSStatusPartiallyAvailable"));
    }
}

void QVCameraController::waitStopped(quint64 cycle)
{
    if (cycle != cycle_)
        return;
    // running says whether the cycle was still open; if not, the sequencer was told already and is
    // not told twice.
    const bool running = endCycle();
    remainingCount_ = 0;
    liveViewRecording_ = false;
    post(QStringLiteral("Aborted"));
    ui_->countText->clear();
    updateControls();
    // A sequence waiting for this row's end stops.
    if (running && sequencerController_)
        sequencerController_->batchFailed();
}

void QVCameraController::waitEnded(quint64 cycle)
{
    if (cycle != cycle_)
        return;
    // The user may have asked to stop during the last second: nothing more starts.
    if (abort_->load())
        waitStopped(cycle);
    else
        startExposure();
}

void QVCameraController::remainingTimeReport(double remaining)
{
    ui_->progressIndicator->setDoubleValue(remaining);
    // A non-zero remaining time means the exposure runs. Zero means it ended and the frame
    // downloads: the guider is suspended then if that item is checked, and frameArrived or an
    // abort resumes it.
    if (remaining != 0.0) {
        if (remainingCount_ >= 1)
            post(QStringLiteral("Capturing image"));
        showNamedImage(ui_->statusImage, QStringLiteral("NSStatusPartiallyAvailable"));
    } else {
        if (ui_->suspendGuidingMenu->isChecked()) {
            if (qbClient_)
                qbClient_->suspend();
            guidingSuspended_ = true;
        }
        showNamedImage(ui_->statusImage, QStringLiteral("NSStatusUnavailable"));
        if (remainingCount_ >= 1)
            post(QStringLiteral("Downloading image"));
    }
    if (server_)
        server_->setCaptureInfo();
}

// Frame arrival.

void QVCameraController::endAborted()
{
    // Guiding suspended for the download is resumed whatever ended the cycle.
    if (guidingSuspended_) {
        guidingSuspended_ = false;
        if (qbClient_)
            qbClient_->resume();
    }
    ui_->progressIndicator->setDoubleValue(0.0);
    // Left open, the movie would never be finished and the next recording would append to it.
    closeMovie();
    // running holds if a cycle was open, a batch counted or a recording ran, so the sequencer
    // hears of the failure in each of these cases.
    const bool running = endCycle() || remainingCount_ != 0 || liveViewRecording_;
    remainingCount_ = 0;
    liveViewRecording_ = false;
    // A failed recording has posted its own message: "Aborted" is skipped once and the flag
    // cleared.
    if (!std::exchange(recordingFailed_, false))
        post(QStringLiteral("Aborted"));
    ui_->countText->clear();
    if (running && sequencerController_)
        sequencerController_->batchFailed();
    updateControls();
    if (server_)
        server_->setCaptureInfo();
}

void QVCameraController::completeHeader(FITSImage &image)
{
    if (server_) {
        for (const QString &card : server_->fitsHeader()) {
            // A value an INDI client set replaces the camera's card of that keyword (the camera's APERTURE is
            // the lens's, the client's the telescope's): a keyword held twice makes the header ambiguous.
            const QString keyword = card.left(8);
            image.header().removeIf([&](const QString &held) { return held.left(8) == keyword; });
            image.header() << card;
        }
    }
    Defaults &store = defaults();
    // Up to nine user keyword/value pairs from the preferences; userHeaderCard decides whether a
    // pair becomes a card, and each one made is appended after the INDI cards.
    for (int i = 1; i <= 9; ++i) {
        const QString keyword = store.stringForKey(preferences::fitsHeaderKey(i), QString());
        const QString value = store.stringForKey(preferences::fitsHeaderValueKey(i), QString());
        if (const std::optional<QString> card = userHeaderCard(keyword, value))
            image.header() << *card;
    }
}

QString QVCameraController::batchName(long long number) const
{
    // The file name joins the folder, the name field, the duration and temperature parts as the
    // naming settings choose, and the number.
    return batchFileName(naming_.folder, ui_->nameText->text(), durationPart(duration_, naming_.encodeDuration),
                         temperaturePart(temperature_, naming_.encodeTemperature, naming_.useFahrenheit), number);
}

void QVCameraController::frameArrived(std::shared_ptr<FITSImage> image)
{
    // A missing image ends the cycle as aborted; cameraRemoved sends one this way.
    if (!image) {
        endAborted();
        return;
    }
    if (guidingSuspended_) {
        guidingSuspended_ = false;
        if (qbClient_)
            qbClient_->resume();
    }
    ui_->progressIndicator->setDoubleValue(0.0);
    if (remainingCount_ > 0)
        post(QStringLiteral("Image done"));
    completeHeader(*image);
    if (imageController_)
        imageController_->view(image);
    const bool aborted = abort_->load();
    // Only batch frames are saved, and not after an abort. With resetImageIndex the number is the
    // batch's own 1, 2, 3…; otherwise it is the first free number, so earlier files of the same
    // name stay.
    if (remainingCount_ >= 1 && !aborted) {
        const long long number =
            naming_.resetImageIndex ? imageIndex_ : firstFreeNumber([this](long long n) { return batchName(n); });
        if (batchController_)
            batchController_->save(image, batchName(number));
        --remainingCount_;
        ++imageIndex_;
    } else if (remainingCount_ == -1 && !aborted && liveViewRecording_) {
        recordFrame(*image);
    }
    // Another exposure follows while frames remain or preview runs (-1). Dithering applies only to
    // batches and waits at least 10 seconds: a time lapse of 3 with dithering waits 10.
    if (remainingCount_ != 0 && !abort_->load()) {
        qint64 delay = timeLapseValue();
        if (remainingCount_ != -1 && ui_->ditherMenu->isEnabled() && ui_->ditherMenu->isChecked()) {
            if (qbClient_)
                qbClient_->dither();
            startExposureDelayed(std::max<qint64>(delay, 10));
        } else if (delay != 0) {
            startExposureDelayed(delay);
        } else {
            startExposure();
        }
    } else {
        // An abort seen here ends the batch or recording at once.
        const bool failed = abort_->load();
        if (failed) {
            // The stop is answered now: a camera that sends no frame without image after an abort
            // must not leave the window busy.
            remainingCount_ = 0;
            liveViewRecording_ = false;
        }
        // A late frame of a cycle already reported as ended is only shown.
        const bool running = endCycle();
        updateControls();
        // The beep and the sequencer report come once per cycle, from the end that closed it.
        if (running)
            beep();
        if (running && sequencerController_) {
            if (failed)
                sequencerController_->batchFailed();
            else
                sequencerController_->batchDone();
        }
    }
    if (server_)
        server_->setCaptureInfo();
}

void QVCameraController::recordFrame(FITSImage &image)
{
    // Once a movie is open each frame is appended; a recorder that has failed ends the recording.
    if (recorder_) {
        if (recorder_->hasFailed())
            endFailedRecording(recorder_->path());
        else
            recorder_->write(image);
        return;
    }
    const QString name = ui_->nameText->text();
    const QString temperature = temperaturePart(temperature_, naming_.encodeTemperature, naming_.useFahrenheit);
    // The movie takes the first free number, so an earlier movie of the same name is not appended
    // to.
    const long long number = firstFreeNumber([&](long long n) { return movieFileName(naming_.folder, name, temperature, n); });
    const QString path = movieFileName(naming_.folder, name, temperature, number);
    const qint64 rate = preferences::liveViewRecordingFramerate.read();
    // The stored frame rate is clamped to 1 through the int32 limit before it is passed on.
    recorder_ =
        FITSRecorder::initWithStream(path, image, int32_t(std::clamp<qint64>(rate, 1, std::numeric_limits<int32_t>::max())));
    if (!recorder_)
        endFailedRecording(path);
}

void QVCameraController::endFailedRecording(const QString &path)
{
    post(QStringLiteral("Failed to record %@"), {path});
    // The flag is set before the abort, so the following endAborted posts no "Aborted" over this
    // message.
    recordingFailed_ = true;
    abortAction();
}

void QVCameraController::closeMovie()
{
    // Calling it with no movie open does nothing, so it is called on each ending path.
    if (!recorder_)
        return;
    recorder_->close();
    recorder_.reset();
}
