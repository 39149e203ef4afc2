/*
 * Presents the camera window to the sequencer through SequencerCameraWindow. Each member forwards
 * to the QVCameraController member of the same name, except abort, which calls abortAction.
 * Controls are passed as the widgets themselves, so the sequencer reads and edits the window's own
 * pop-ups and fields and then calls the matching Changed action.
 */
#pragma once

#include "app/QVCameraController.h"
#include "panels/SequencerCameraWindow.h"

/// The camera window as the sequencer drives it.
class SequencerCameraAdapter : public SequencerCameraWindow {
public:
    // Holds a reference and does not own the window, so the camera window must outlive the
    // adapter.
    explicit SequencerCameraAdapter(QVCameraController &window) : window_(window) {}

    // Returns the window's own widget, not a copy, so the sequencer's edits show in the camera
    // window.
    QComboBox *isoPopup() const override { return window_.isoPopup(); }
    QComboBox *shutterPopup() const override { return window_.shutterPopup(); }
    QComboBox *aperturePopup() const override { return window_.aperturePopup(); }
    QComboBox *durationCombo() const override { return window_.durationCombo(); }
    QComboBox *timeLapseCombo() const override { return window_.timeLapseCombo(); }
    QComboBox *countCombo() const override { return window_.countCombo(); }
    QLineEdit *nameText() const override { return window_.nameText(); }
    std::shared_ptr<QKCamera> device() const override { return window_.device(); }
    bool cameraConnected() const override { return window_.cameraConnected(); }
    qint64 imageIndex() const override { return window_.imageIndex(); }
    qint64 remainingCount() const override { return window_.remainingCount(); }
    bool selectFolder() const override { return window_.selectFolder(); }
    void setSelectFolder(bool select) override { window_.setSelectFolder(select); }
    void isoChanged() override { window_.isoChanged(); }
    void shutterChanged() override { window_.shutterChanged(); }
    void apertureChanged() override { window_.apertureChanged(); }
    void durationChanged() override { window_.durationChanged(); }
    void timeLapseChanged() override { window_.timeLapseChanged(); }
    void countChanged() override { window_.countChanged(); }
    void captureAction() override { window_.captureAction(); }
    // The one member whose name differs between the interface and the window.
    void abort() override { window_.abortAction(); }
    void updateControls() override { window_.updateControls(); }

private:
    QVCameraController &window_;
};
