/*
 * Builds the focuser panel from its generated form and exposes its widgets so the controller can
 * wire them without including the form header. The form's widgets are parented to this window by
 * setupUi, so every getter returns a pointer owned by the window.
 */
#include "panels/FocuserWindow.h"

#include "ui_FocuserPanel.h"

FocuserWindow::FocuserWindow(QWidget *parent) : QWidget(parent), ui_(std::make_unique<Ui::FocuserPanel>())
{
    ui_->setupUi(this);
}

// Defined here, where Ui::FocuserPanel is complete, so the unique_ptr can destroy it.
FocuserWindow::~FocuserWindow() = default;

QComboBox *FocuserWindow::focuserPopup() const { return ui_->focuserPopup; }
QLineEdit *FocuserWindow::stepField() const { return ui_->stepField; }
QPushButton *FocuserWindow::inButton() const { return ui_->inButton; }
QPushButton *FocuserWindow::outButton() const { return ui_->outButton; }
QPushButton *FocuserWindow::stopButton() const { return ui_->stopButton; }
QSlider *FocuserWindow::speedSlider() const { return ui_->speedSlider; }
QLabel *FocuserWindow::focuserPosition() const { return ui_->focuserPosition; }
QLabel *FocuserWindow::statusText() const { return ui_->statusText; }
