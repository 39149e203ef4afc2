#pragma once

#include "app/ControllerService.h"
#include "app/SequencerService.h"

#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class SequencerCameraWindow;

namespace Ui {
class SequencerPanel;
}

/// The sequencer: nine rows, each one batch of the camera window, run in order as many times as the
/// repeat count says, on a thread of its own that loads each row into the camera window, presses its
/// capture and waits for the batch's end. A failure or an abort ends the whole sequence. Main thread
/// only, except running(), batchDone() and batchFailed(), which any thread may call.
class QVSequencerController : public QObject, public ControllerService, public SequencerService {
    Q_OBJECT
public:
    static constexpr int rowCount = 9;

    explicit QVSequencerController(QObject *parent = nullptr);
    ~QVSequencerController() override;

    // Outlets; rows are numbered 1 to 9.
    [[nodiscard]] QWidget *panel() const override;
    [[nodiscard]] QCheckBox *useCheckbox(int row) const;
    [[nodiscard]] QComboBox *isoPopup(int row) const;
    [[nodiscard]] QComboBox *shutterPopup(int row) const;
    [[nodiscard]] QComboBox *aperturePopup(int row) const;
    [[nodiscard]] QComboBox *durationCombo(int row) const;
    [[nodiscard]] QComboBox *timeLapseCombo(int row) const;
    [[nodiscard]] QComboBox *countCombo(int row) const;
    [[nodiscard]] QLineEdit *nameText(int row) const;
    [[nodiscard]] QLabel *statusImage(int row) const;
    [[nodiscard]] QComboBox *repeatCombo() const;
    [[nodiscard]] QAbstractButton *executeButton() const override;
    [[nodiscard]] QLabel *statusImage() const;
    [[nodiscard]] QLabel *statusText() const;

    /// The status image name a label shows ("NSStatusNone", "NSStatusAvailable", ...); empty when none.
    [[nodiscard]] static QString statusImageName(const QLabel *label);

    /// The camera window the sequence drives; non-owning, set before the first sequence.
    [[nodiscard]] SequencerCameraWindow *cameraController() const { return cameraController_; }
    void setCameraController(SequencerCameraWindow *camera) { cameraController_ = camera; }
    /// How often the outcome wait looks at the flags besides being woken; 1 s unless set.
    void setPollPeriod(std::chrono::milliseconds period) { pollPeriod_ = period; }

    [[nodiscard]] bool running() const override { return running_.load(); }
    [[nodiscard]] bool done() const { return done_.load(); }
    [[nodiscard]] bool failed() const { return failed_.load(); }
    [[nodiscard]] QString cameraTitle() const { return cameraTitle_; }
    [[nodiscard]] QString modeTitle() const { return modeTitle_; }
    [[nodiscard]] bool isoEnabled() const { return isoEnabled_; }
    [[nodiscard]] bool shutterEnabled() const { return shutterEnabled_; }
    [[nodiscard]] bool apertureEnabled() const { return apertureEnabled_; }
    [[nodiscard]] bool bulbMode() const { return bulbMode_; }

    void initialize() override;
    void loadPreferences() override {}
    void savePreferences() override;

    /// Stores every row and the repeat count.
    void save();
    void updateControls() override;
    void showPanel() override;
    void hide() override;
    /// Starts a sequence when none runs; aborts the running one otherwise.
    void execute();
    void modeChanged(const std::shared_ptr<QKCamera> &camera, const QString &mode, bool isoEnabled, bool shutterEnabled,
                     bool apertureEnabled) override;
    void batchDone() override;
    void batchFailed() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    /// The overall status image or text changed.
    void statusChanged(const QString &imageName, const QString &text);

private:
    enum Setting { Iso, Shutter, Aperture, SettingCount };
    struct Row {
        QCheckBox *use = nullptr;
        std::array<QComboBox *, SettingCount> popups{};
        QComboBox *duration = nullptr;
        QComboBox *timeLapse = nullptr;
        QComboBox *count = nullptr;
        QLineEdit *name = nullptr;
        QLabel *status = nullptr;
    };
    /// What the thread needs of the panel, taken on the main thread when the sequence starts.
    struct Plan {
        qint64 passes = 1;
        std::array<bool, rowCount> used{};
    };

    [[nodiscard]] const Row &row(int number) const;
    [[nodiscard]] QString perModeKey(const QString &plainKey) const;
    [[nodiscard]] bool durationEnabled(const Row &row) const;
    void applyRowRule(const Row &row);
    void setStatus(const QString &imageName, const QString &text);
    void wire();

    /// Sets the flag and wakes the sequence thread.
    void raise(std::atomic<bool> &flag);
    void sequence(std::stop_token stop, Plan plan);
    /// Posts the work to the main thread; dropped when the sequencer is gone.
    void post(std::function<void(QVSequencerController &)> work);
    /// Blocks the sequence thread until the posted row load has run; false when stopped first.
    [[nodiscard]] bool loadRow(std::stop_token stop, int pass, int number);
    /// Main thread: copies the row into the camera window's controls and sends their actions.
    void rowLoad(int pass, int number);
    /// Main thread: presses capture unless the sequence was aborted meanwhile.
    void capturePress(int pass, int number);
    /// Blocks until the batch ended, failed or the sequence was aborted; false when stopped first.
    [[nodiscard]] bool awaitOutcome(std::stop_token stop);
    [[nodiscard]] SequencerCameraWindow &camera() const;

    std::unique_ptr<QWidget> panel_;
    std::unique_ptr<Ui::SequencerPanel> ui_;
    std::array<Row, rowCount> rows_{};
    SequencerCameraWindow *cameraController_ = nullptr;
    std::chrono::milliseconds pollPeriod_{1000};

    QString cameraTitle_;
    QString modeTitle_;
    bool isoEnabled_ = false;
    bool shutterEnabled_ = false;
    bool apertureEnabled_ = false;
    bool bulbMode_ = false;
    // Which settings' pop-ups the last mode change filled from a known camera: only those are stored.
    std::array<bool, SettingCount> filled_{};

    std::atomic<bool> running_ = false;
    std::atomic<bool> done_ = false;
    std::atomic<bool> failed_ = false;
    // Set by an abort press, cleared only when a sequence starts, so no row start can lose it.
    std::atomic<bool> aborted_ = false;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool rowLoadPending_ = false; // guarded by mutex_
    // Last, so that it ends before anything it uses.
    std::jthread thread_;
};
