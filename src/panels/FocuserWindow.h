#pragma once

#include <QWidget>

#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

namespace Ui {
class FocuserPanel;
}

/// The focuser panel: the focuser list, the step field, the In, Stop and Out buttons, the speed slider,
/// the position and the status line. Layout only; the focuser window controller drives it.
class FocuserWindow : public QWidget {
    Q_OBJECT
public:
    explicit FocuserWindow(QWidget *parent = nullptr);
    ~FocuserWindow() override;

    [[nodiscard]] QComboBox *focuserPopup() const;
    [[nodiscard]] QLineEdit *stepField() const;
    [[nodiscard]] QPushButton *inButton() const;
    [[nodiscard]] QPushButton *outButton() const;
    [[nodiscard]] QPushButton *stopButton() const;
    [[nodiscard]] QSlider *speedSlider() const;
    [[nodiscard]] QLabel *focuserPosition() const;
    [[nodiscard]] QLabel *statusText() const;

private:
    std::unique_ptr<Ui::FocuserPanel> ui_;
};
