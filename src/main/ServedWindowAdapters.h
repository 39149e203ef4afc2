/*
 * Adapts the camera and focuser windows to the interfaces through which the program's INDI device
 * works them. Queries read pop-up titles, field texts and progress straight from the windows'
 * widgets, and actions forward to the controllers. Numbers cross as reals: field text is parsed
 * with doubleValue and written with fieldNumberText. Setters change only the widget, so a caller
 * sets a value and then calls the matching Changed or Selected action to apply it.
 */
#pragma once

#include "app/QKProgressIndicator.h"
#include "app/QVCameraController.h"
#include "indi/devices/ServedWindows.h"
#include "panels/QKFocuserController.h"
#include "support/DeviceTitles.h"
#include "support/TextConversions.h"

#include <QComboBox>
#include <QLineEdit>

namespace served {

// Collects each entry's title in pop-up order, so list index i matches pop-up index i. An empty
// pop-up gives an empty list.
inline QStringList titles(const QComboBox &popup)
{
    QStringList titles;
    for (int i = 0; i < popup.count(); ++i)
        titles << itemTitle(popup, i);
    return titles;
}

// Sets the index that indexOfTitle returns. If that index is -1, QComboBox clears the selection.
inline void select(QComboBox &popup, const QString &title)
{
    popup.setCurrentIndex(indexOfTitle(popup, title));
}

} // namespace served

/// The camera window as the program's INDI device works it.
class ServedCameraAdapter : public ServedCameraWindow {
public:
    // Holds a reference and does not own the window, so the camera window must outlive the
    // adapter.
    explicit ServedCameraAdapter(QVCameraController &window) : window_(window) {}

    QStringList cameraTitles() const override { return served::titles(*window_.cameraPopup()); }
    // QComboBox gives -1 when the pop-up is empty or has no selection, which matches the
    // interface's "none" value.
    int selectedCamera() const override { return window_.cameraPopup()->currentIndex(); }
    bool isCameraChoiceEnabled() const override { return window_.cameraPopup()->isEnabled(); }
    void selectCamera(const QString &title) override { served::select(*window_.cameraPopup(), title); }
    // Reads the combo's current text rather than a list item, so a value typed into the combo
    // counts.
    double duration() const override { return doubleValue(window_.durationCombo()->currentText()); }
    double timeLapse() const override { return doubleValue(window_.timeLapseCombo()->currentText()); }
    double count() const override { return doubleValue(window_.countCombo()->currentText()); }
    // setEditText changes only the edit line and adds no item to the combo's list.
    void setDuration(double seconds) override { window_.durationCombo()->setEditText(fieldNumberText(seconds)); }
    void setTimeLapse(double seconds) override { window_.timeLapseCombo()->setEditText(fieldNumberText(seconds)); }
    void setCount(double count) override { window_.countCombo()->setEditText(fieldNumberText(count)); }
    QString name() const override { return window_.nameText()->text(); }
    void setName(const QString &name) override { window_.nameText()->setText(name); }
    // The value comes from the progress indicator itself, not from the camera.
    double progress() const override { return window_.progressIndicator()->doubleValue(); }
    std::shared_ptr<QKCamera> device() const override { return window_.device(); }
    bool cameraConnected() const override { return window_.cameraConnected(); }
    qint64 imageIndex() const override { return window_.imageIndex(); }
    qint64 remainingCount() const override { return window_.remainingCount(); }
    void cameraSelected() override { window_.cameraSelected(); }
    void durationChanged() override { window_.durationChanged(); }
    void timeLapseChanged() override { window_.timeLapseChanged(); }
    void countChanged() override { window_.countChanged(); }
    void nameChanged() override { window_.nameChanged(); }
    bool captureBatch() override { return window_.captureBatch(); }
    void abortAction() override { window_.abortAction(); }

private:
    QVCameraController &window_;
};

/// The focuser window as the program's INDI device works it.
class ServedFocuserAdapter : public ServedFocuserWindow {
public:
    // Takes the concrete focuser controller, because the pop-up, the step field and the moves are
    // not part of ControllerService.
    explicit ServedFocuserAdapter(QKFocuserController &window) : window_(window) {}

    QStringList focuserTitles() const override { return served::titles(*window_.focuserPopup()); }
    int selectedFocuser() const override { return window_.focuserPopup()->currentIndex(); }
    void selectFocuser(const QString &title) override { served::select(*window_.focuserPopup(), title); }
    // Parses the step field's text, so a field that holds no number reads as 0.
    double step() const override { return doubleValue(window_.stepField()->text()); }
    void setStep(double step) override { window_.stepField()->setText(fieldNumberText(step)); }
    bool focuserConnected() const override { return window_.focuserConnected(); }
    void focuserSelected() override { window_.focuserSelected(); }
    void stepChanged() override { window_.stepChanged(); }
    void moveIn() override { window_.moveIn(); }
    void moveOut() override { window_.moveOut(); }

private:
    QKFocuserController &window_;
};
