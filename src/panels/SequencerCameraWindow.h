#pragma once

#include <QtGlobal>

#include <memory>

class QComboBox;
class QKCamera;
class QLineEdit;

/// The camera window as the sequencer drives it: the controls a row is loaded into, the camera's
/// state and the actions a person would trigger. Main thread only, except selectFolder and
/// setSelectFolder, which the sequence thread calls.
class SequencerCameraWindow {
public:
    virtual ~SequencerCameraWindow() = default;

    [[nodiscard]] virtual QComboBox *isoPopup() const = 0;
    [[nodiscard]] virtual QComboBox *shutterPopup() const = 0;
    [[nodiscard]] virtual QComboBox *aperturePopup() const = 0;
    /// Exposure time in seconds, used when the camera exposes in bulb.
    [[nodiscard]] virtual QComboBox *durationCombo() const = 0;
    /// Pause between frames in seconds.
    [[nodiscard]] virtual QComboBox *timeLapseCombo() const = 0;
    /// Frames of a batch.
    [[nodiscard]] virtual QComboBox *countCombo() const = 0;
    /// Prefix of the frames' file names.
    [[nodiscard]] virtual QLineEdit *nameText() const = 0;

    /// The connected camera; nullptr when none.
    [[nodiscard]] virtual std::shared_ptr<QKCamera> device() const = 0;
    [[nodiscard]] virtual bool cameraConnected() const = 0;
    /// Number of the frame being taken in the current batch.
    [[nodiscard]] virtual qint64 imageIndex() const = 0;
    /// Frames left in the current batch; 0 when none runs.
    [[nodiscard]] virtual qint64 remainingCount() const = 0;
    /// Whether the next capture asks for the target folder. Any thread.
    [[nodiscard]] virtual bool selectFolder() const = 0;
    virtual void setSelectFolder(bool select) = 0;

    // Actions, as if a person had used the control.
    virtual void isoChanged() = 0;
    virtual void shutterChanged() = 0;
    virtual void apertureChanged() = 0;
    virtual void durationChanged() = 0;
    virtual void timeLapseChanged() = 0;
    virtual void countChanged() = 0;
    /// Starts a batch; its end is reported with batchDone or batchFailed.
    virtual void captureAction() = 0;
    /// Aborts the running exposure and batch, which then ends as failed.
    virtual void abort() = 0;
    virtual void updateControls() = 0;
};
