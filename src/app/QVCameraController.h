#pragma once

#include "DriverAPI/CameraAPI.h"
#include "DriverAPI/DeviceClock.h"
#include "app/CameraWindowSeams.h"
#include "app/ControllerService.h"
#include "app/Edition.h"

#include "support/Dispatch.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

class BatchListService;
class FITSImage;
class FITSRecorder;
class GuiderService;
class ImageWindowService;
class INDIDeviceService;
class QAction;
class QComboBox;
class QKProgressIndicator;
class QKSegmentedControl;
class QKStatusController;
class QLabel;
class QLineEdit;
class QMainWindow;
class SequencerService;

namespace Ui {
class QVCameraWindow;
}

/// The camera window: lists the cameras the drivers find, connects the chosen one, shows and sends its
/// settings, and runs previews, batches, bulb exposures and live-view recordings, completing, naming
/// and saving each frame. Main thread only, except the delegate entries (any thread; they hop to the
/// main thread), `performOnMainThread` and the atomic flags `abort` and `selectFolder`.
class QVCameraController : public QObject, public CameraWindowService, public QKDriverDelegate, public QKCameraDelegate {
    Q_OBJECT
public:
    explicit QVCameraController(QObject *parent = nullptr);
    ~QVCameraController() override;

    // Outlets made by the window's layout.
    [[nodiscard]] QMainWindow *window() const { return window_.get(); }
    [[nodiscard]] QComboBox *cameraPopup() const;
    [[nodiscard]] QLabel *modeText() const;
    [[nodiscard]] QComboBox *isoPopup() const;
    [[nodiscard]] QComboBox *shutterPopup() const;
    [[nodiscard]] QComboBox *aperturePopup() const;
    [[nodiscard]] QComboBox *exposureCompensationPopup() const;
    [[nodiscard]] QComboBox *meteringPopup() const;
    [[nodiscard]] QComboBox *focusingPopup() const;
    [[nodiscard]] QComboBox *whiteBalancePopup() const;
    [[nodiscard]] QComboBox *qualityPopup() const;
    [[nodiscard]] QComboBox *durationCombo() const;
    [[nodiscard]] QComboBox *timeLapseCombo() const;
    [[nodiscard]] QComboBox *countCombo() const;
    [[nodiscard]] QLineEdit *nameText() const;
    [[nodiscard]] QLabel *countText() const;
    [[nodiscard]] QLabel *temperatureText() const;
    [[nodiscard]] QLabel *batteryImage() const;
    [[nodiscard]] QKProgressIndicator *progressIndicator() const;
    [[nodiscard]] QLabel *statusImage() const;
    [[nodiscard]] QLabel *statusText() const;
    [[nodiscard]] QAction *previewMenu() const;
    [[nodiscard]] QAction *captureMenu() const;
    [[nodiscard]] QAction *recordMenu() const;
    [[nodiscard]] QAction *ditherMenu() const;
    [[nodiscard]] QAction *suspendGuidingMenu() const;
    [[nodiscard]] QAction *abortMenu() const;
    [[nodiscard]] QAction *zoomMenu() const;
    [[nodiscard]] QKSegmentedControl *captureButton() const;
    [[nodiscard]] QKSegmentedControl *abortButton() const;
    [[nodiscard]] QKSegmentedControl *zoomButton() const;

    // Neighbours, non-owning; every one must be set before `initialize`.
    [[nodiscard]] SequencerService *sequencerController() const { return sequencerController_; }
    void setSequencerController(SequencerService *sequencer) { sequencerController_ = sequencer; }
    [[nodiscard]] BatchListService *batchController() const { return batchController_; }
    void setBatchController(BatchListService *batchList) { batchController_ = batchList; }
    [[nodiscard]] ImageWindowService *imageController() const { return imageController_; }
    void setImageController(ImageWindowService *imageWindow) { imageController_ = imageWindow; }
    [[nodiscard]] QKStatusController *statusController() const { return statusController_; }
    [[nodiscard]] INDIDeviceService *server() const { return server_; }
    void setServer(INDIDeviceService *server) { server_ = server; }
    [[nodiscard]] GuiderService *qbClient() const { return qbClient_; }
    void setQbClient(GuiderService *guider) { qbClient_ = guider; }

    // Seams: the folder sheet, the beep, the time-lapse wait's clock and the drivers.
    void setFolderChooser(std::shared_ptr<FolderChooser> chooser) { folderChooser_ = std::move(chooser); }
    void setBeep(std::function<void()> beep) { beep_ = std::move(beep); }
    /// The clock the time-lapse wait sleeps on; the system clock unless replaced.
    void setClock(std::shared_ptr<DeviceClock> clock) { clock_ = std::move(clock); }
    /// The edition's brand key, vendor driver and focusing rule.
    void setEdition(Edition edition) { edition_ = std::move(edition); }
    void setImageCaptureDriverFactory(CameraDriverFactory factory) { imageCaptureDriver_ = std::move(factory); }
    /// Folder of the simulator's sample frames; the program's folder unless set.
    void setSimulatorSampleFolder(const QString &folder) { simulatorSamples_ = folder; }

    // Fields.
    [[nodiscard]] const std::vector<std::shared_ptr<QKCameraDriver>> &drivers() const { return drivers_; }
    [[nodiscard]] const std::vector<std::shared_ptr<QKCamera>> &devices() const { return devices_; }
    [[nodiscard]] std::shared_ptr<QKCamera> device() const { return device_; }
    [[nodiscard]] QString cameraTitle() const { return cameraTitle_; }
    [[nodiscard]] qint64 cameraIndex() const { return cameraIndex_; }
    [[nodiscard]] bool cameraConnected() const { return cameraConnected_; }
    [[nodiscard]] bool tetheringEnabled() const { return tetheringEnabled_; }
    [[nodiscard]] bool previewEnabled() const { return previewEnabled_; }
    /// The folder of the running or next batch.
    [[nodiscard]] QString folder() const { return naming_.folder; }
    void setFolder(const QString &folder) { naming_.folder = folder; }
    [[nodiscard]] qint64 imageIndex() const { return imageIndex_; }
    [[nodiscard]] double duration() const { return duration_; }
    [[nodiscard]] qint64 remainingCount() const { return remainingCount_; }
    [[nodiscard]] bool abort() const { return abort_->load(); }
    [[nodiscard]] bool guidingSuspended() const { return guidingSuspended_; }
    /// Read and written from any thread (the sequencer's).
    [[nodiscard]] bool selectFolder() const { return selectFolder_.load(); }
    void setSelectFolder(bool select) { selectFolder_.store(select); }
    [[nodiscard]] bool bulb() const { return bulb_; }
    [[nodiscard]] std::optional<double> temperature() const { return temperature_; }
    /// The unit of the temperature shown.
    [[nodiscard]] bool useFahrenheit() const { return useFahrenheit_; }
    // The name parts of the running or next batch's files.
    [[nodiscard]] bool encodeDuration() const { return naming_.encodeDuration; }
    [[nodiscard]] bool encodeTemperature() const { return naming_.encodeTemperature; }
    [[nodiscard]] bool liveViewRecording() const { return liveViewRecording_; }
    [[nodiscard]] bool isRecorderOpen() const { return recorder_ != nullptr; }

    /// Runs `work` with the window on the main thread, by one queued call (in place when already there),
    /// and gives its result; the future holds nothing useful when the window is gone first.
    template <typename Work> auto performOnMainThread(Work work) -> std::future<std::invoke_result_t<Work, QVCameraController &>>;

    /// Stores and shows the sensor temperature in degrees Celsius; none when unknown.
    void showTemperature(std::optional<double> celsius);

    void initialize() override;
    void shutdown() override;
    void loadPreferences() override {}
    void savePreferences() override;

    // Delegate entries: any thread.
    void driverNotificationDeviceAdded(QKDriver *driver, std::shared_ptr<QKDevice> device) override;
    void driverNotificationDeviceRemoved(QKDriver *driver, std::shared_ptr<QKDevice> device) override;
    void driverNotificationMessage(QKDriver *driver, const QString &message) override;
    void deviceNotification(QKDevice *device, bool error, const QString &message) override;
    void cameraNotificationConnected(QKCamera *camera, bool connected) override;
    void cameraNotificationTemperature(QKCamera *camera, std::optional<double> temperature) override;
    void cameraNotificationRemainingTime(QKCamera *camera, double remainingTime) override;
    void cameraNotificationImage(QKCamera *camera, std::shared_ptr<FITSImage> image) override;
    void cameraNotificationBatteryLevel(QKCamera *camera, int64_t level) override;
    void cameraNotificationMode(QKCamera *camera, const QString &mode, bool tetheringEnabled, bool previewEnabled,
                                bool isoEnabled, bool shutterEnabled, bool apertureEnabled, bool exposureCompensationEnabled,
                                bool meteringEnabled, bool focusingEnabled, bool whiteBalanceEnabled,
                                bool qualityEnabled) override;
    void cameraNotificationIsoChanged(QKCamera *camera, bool isoChanged, bool shutterChanged, bool apertureChanged,
                                      bool exposureCompensationChanged, bool meteringChanged, bool focusingChanged,
                                      bool whiteBalanceChanged, bool qualityChanged) override;
    void guiderNotification(QKGuider *guider, bool value) override {}

    // The exposure cycle.
    void startExposureDelayed(qint64 delay);
    void startExposure();
    void updateControls();

    // Actions: main thread (others reach them through performOnMainThread).
    void cameraSelected();
    void isoChanged();
    void shutterChanged();
    void apertureChanged();
    void exposureCompensationChanged();
    void meteringChanged();
    void focusingChanged();
    void whiteBalanceChanged();
    void qualityChanged();
    void durationChanged();
    void timeLapseChanged();
    void countChanged();
    void nameChanged();
    /// Prepares a batch and starts it in `folder`, without asking, when a camera is connected and the
    /// window is idle; true when it started. Otherwise nothing changes.
    bool captureBatch();
    void previewAction();
    void captureAction();
    void recordAction();
    void capture();
    void abortAction();
    void zoom();
    void dither();
    void suspendGuider();

private:
    struct Setting;
    static const std::vector<Setting> &settings();

    /// Where frame files go, which parts their names carry and how they are numbered.
    struct FileNaming {
        QString folder;
        bool encodeDuration = false;
        bool encodeTemperature = false;
        bool useFahrenheit = false;
        bool resetImageIndex = true;
    };
    /// The naming the preferences hold now.
    [[nodiscard]] static FileNaming storedNaming();

    // Main-thread bodies of the delegate entries.
    void cameraAdded(const std::shared_ptr<QKCamera> &camera);
    void cameraRemoved(const std::shared_ptr<QKCamera> &camera);
    void deviceError(QKDevice *device, bool error, const QString &message);
    void cameraConnectedReport(const std::shared_ptr<QKCamera> &camera, bool connected);
    void remainingTimeReport(double remaining);
    void frameArrived(std::shared_ptr<FITSImage> image);
    void modeReport(const std::shared_ptr<QKCamera> &camera, const QString &mode, const std::vector<bool> &flags);
    void settingsReport(const std::shared_ptr<QKCamera> &camera, const std::vector<bool> &changed);
    void batteryReport(int64_t level);
    /// Posts `work` to the main thread with the sending camera, dropped when the window or the camera is gone.
    void hop(QKCamera *camera, std::function<void(QVCameraController &, const std::shared_ptr<QKCamera> &)> work);
    [[nodiscard]] bool isSelected(const QKDevice *camera) const { return camera && camera == device_.get(); }

    void settingChanged(const Setting &setting);
    void batchFieldChanged(QWidget *field, const QString &suffix, const QString &message, bool name);
    void startBatch();
    void startRecording(const QString &path);
    /// The frame without image: the batch, preview or recording ends as aborted.
    void endAborted();
    void beginCycle();
    /// Marks the running cycle as ended; true when it was running (its end is still to be reported).
    bool endCycle();
    void waitTick(qint64 second, bool partial, quint64 cycle);
    void waitStopped(quint64 cycle);
    void waitEnded(quint64 cycle);
    void recordFrame(FITSImage &image);
    /// Ends the recording whose movie cannot be written, saying so on the status line.
    void endFailedRecording(const QString &path);
    void closeMovie();
    void completeHeader(FITSImage &image);
    [[nodiscard]] QString batchName(long long number) const;
    [[nodiscard]] qint64 countValue() const;
    [[nodiscard]] qint64 timeLapseValue() const;
    void post(const QString &format, const QVariantList &arguments = {});
    void beep();
    /// Takes the naming confirmed in the preferences, unless a batch, recording or sequence still
    /// names its files by the one it began with.
    void takeConfirmedNaming();
    void wireActions();

    std::unique_ptr<Ui::QVCameraWindow> ui_;
    std::unique_ptr<QMainWindow> window_;
    QKStatusController *statusController_ = nullptr;
    SequencerService *sequencerController_ = nullptr;
    BatchListService *batchController_ = nullptr;
    ImageWindowService *imageController_ = nullptr;
    INDIDeviceService *server_ = nullptr;
    GuiderService *qbClient_ = nullptr;

    std::shared_ptr<FolderChooser> folderChooser_ = std::make_shared<DialogFolderChooser>();
    std::function<void()> beep_;
    std::shared_ptr<DeviceClock> clock_ = DeviceClock::system();
    Edition edition_;
    CameraDriverFactory imageCaptureDriver_;
    QString simulatorSamples_;

    std::vector<std::shared_ptr<QKCameraDriver>> drivers_;
    std::vector<std::shared_ptr<QKCamera>> devices_;
    QStringList titles_; // pop-up title of each entry of devices_, distinct
    std::shared_ptr<QKCamera> device_;
    QString cameraTitle_;
    qint64 cameraIndex_ = 0;
    bool cameraConnected_ = false;
    bool tetheringEnabled_ = false;
    bool previewEnabled_ = false;
    std::vector<bool> settingEnabled_ = std::vector<bool>(8, false);
    FileNaming naming_;
    // Confirmed while a batch, recording or sequence ran: it names the files from the next one on.
    std::optional<FileNaming> confirmedNaming_;
    qint64 imageIndex_ = 0;
    double duration_ = 0.0;
    qint64 remainingCount_ = 0;
    // Shared with a running time-lapse wait, which reads it off the main thread.
    std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
    bool guidingSuspended_ = false;
    std::atomic<bool> selectFolder_ = true;
    bool bulb_ = false;
    std::optional<double> temperature_;
    bool useFahrenheit_ = false; // the temperature shown, which follows the preferences at once
    bool liveViewRecording_ = false;
    std::unique_ptr<FITSRecorder> recorder_;
    // Counts the starts and ends of batches, previews and recordings: a time-lapse wait acts only
    // while the cycle it was started for still runs.
    quint64 cycle_ = 0;
    bool cycleActive_ = false; // a batch, preview or recording runs and has not been reported as ended
    bool sheetOpen_ = false;
    // The status line tells why the recording ended; the camera's answer to the abort leaves it there.
    bool recordingFailed_ = false;
};

template <typename Work>
auto QVCameraController::performOnMainThread(Work work) -> std::future<std::invoke_result_t<Work, QVCameraController &>>
{
    using Result = std::invoke_result_t<Work, QVCameraController &>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    auto run = [self = QPointer(this), work = std::move(work), promise]() mutable {
        if (!self)
            return;
        if constexpr (std::is_void_v<Result>) {
            work(*self);
            promise->set_value();
        } else {
            promise->set_value(work(*self));
        }
    };
    if (QThread::currentThread() == thread())
        run();
    else
        runOnMainQueue(std::function<void()>(std::move(run)));
    return future;
}
