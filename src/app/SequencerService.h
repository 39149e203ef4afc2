#pragma once

#include <QString>

#include <memory>

class QAbstractButton;
class QKCamera;
class QWidget;

/// What the camera window and the image window use of the sequencer. Main thread only, except
/// running(), which its own thread writes.
class SequencerService {
public:
    virtual ~SequencerService() = default;

    /// True while a sequence runs.
    [[nodiscard]] virtual bool running() const = 0;
    /// The Execute button, whose enabled state the camera window sets.
    [[nodiscard]] virtual QAbstractButton *executeButton() const = 0;
    /// The sequencer's panel; the camera window asks whether it is visible.
    [[nodiscard]] virtual QWidget *panel() const = 0;

    /// Brings the rows' controls in line with the sequence and the camera (nothing while hidden).
    virtual void updateControls() = 0;
    /// The camera reported its mode: refills the rows' setting pop-ups with what the camera offers.
    virtual void modeChanged(const std::shared_ptr<QKCamera> &camera, const QString &mode, bool isoEnabled, bool shutterEnabled,
                             bool apertureEnabled) = 0;
    /// Stores the rows and hides the panel.
    virtual void hide() = 0;
    /// Shows the panel in front and brings its rows up to date.
    virtual void showPanel() = 0;
    /// The current row's batch ended normally; nothing when no sequence runs.
    virtual void batchDone() = 0;
    /// The current row's batch failed, which stops the sequence; nothing when no sequence runs.
    virtual void batchFailed() = 0;
};
