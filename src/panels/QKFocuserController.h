#pragma once

#include "DriverAPI/FocuserAPI.h"
#include "app/ControllerService.h"
#include "panels/FocuserWindow.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class FocuserServerService;
class QKStatusController;

/// Makes one focuser driver with the given delegate; none when it cannot be made.
using FocuserDriverFactory = std::function<std::shared_ptr<QKFocuserDriver>(QKDriverDelegate &delegate)>;

/// The drivers the focuser window may create, handed over by whoever links the windows.
struct FocuserDriverFactories {
    FocuserDriverFactory simulator;   // when "useSimulator" is on
    FocuserDriverFactory shoestring;  // when "useShoestring" is on
    FocuserDriverFactory indi;        // always
};

/// The focuser window: lists the focusers its drivers find, connects the one chosen, moves it by steps or
/// while a button is held, stops it, sets its speed and shows its position. It remembers a step and a
/// speed per focuser, adds the backlash to a step move that reverses the previous one, and tells the
/// program's INDI device what it does.
///
/// Main thread only: every notification of a driver or focuser hops there first.
class QKFocuserController : public QObject,
                           public ControllerService,
                           public QKDriverDelegate,
                           public QKFocuserDelegate {
    Q_OBJECT
public:
    /// Takes the panel's controls as outlets and answers them; nothing is created before initialize().
    QKFocuserController(FocuserWindow *window, QKStatusController *statusController, FocuserServerService *server,
                        FocuserDriverFactories factories, QObject *parent = nullptr);
    ~QKFocuserController() override;

    [[nodiscard]] FocuserWindow *window() const { return window_; }
    [[nodiscard]] QComboBox *focuserPopup() const { return focuserPopup_; }
    [[nodiscard]] QLineEdit *stepField() const { return stepField_; }
    [[nodiscard]] QPushButton *inButton() const { return inButton_; }
    [[nodiscard]] QPushButton *outButton() const { return outButton_; }
    [[nodiscard]] QPushButton *stopButton() const { return stopButton_; }
    [[nodiscard]] QSlider *speedSlider() const { return speedSlider_; }
    [[nodiscard]] QLabel *focuserPosition() const { return focuserPosition_; }
    [[nodiscard]] const std::vector<std::shared_ptr<QKFocuserDriver>> &drivers() const { return drivers_; }
    /// Every focuser announced and not removed; entry i is list item i + 1.
    [[nodiscard]] QList<std::shared_ptr<QKFocuser>> devices() const;
    /// The chosen focuser; none when item 0 is chosen.
    [[nodiscard]] const std::shared_ptr<QKFocuser> &device() const { return device_; }
    /// The chosen focuser has reported that it is connected.
    [[nodiscard]] bool focuserConnected() const { return focuserConnected_; }
    [[nodiscard]] int focuserIndex() const { return focuserIndex_; }
    /// +1 after an inward step move, -1 after an outward one, 0 before the first.
    [[nodiscard]] int lastMove() const { return lastMove_; }
    /// The slider's value as a speed (0 to 1 with the default range).
    [[nodiscard]] double speedValue() const;

    /// Creates the drivers and sets the speed range.
    void initialize() override;
    void loadPreferences() override {}
    /// Sets the speed range again and shows the chosen focuser's step (100 when none is stored).
    void savePreferences() override;

    void driverNotificationDeviceAdded(QKDriver *driver, std::shared_ptr<QKDevice> device) override;
    void driverNotificationDeviceRemoved(QKDriver *driver, std::shared_ptr<QKDevice> device) override;
    void driverNotificationMessage(QKDriver *driver, const QString &message) override;
    void deviceNotification(QKDevice *device, bool error, const QString &message) override;
    void focuserNotificationConnected(QKFocuser *focuser, bool connected) override;
    void focuserNotificationPosition(QKFocuser *focuser, int64_t position, bool busy) override;

    /// Enables the controls from the connection state; busy disables them all.
    void updateControls(bool busy);
    /// Disconnects the focuser chosen before and connects the one chosen in the list now.
    void focuserSelected();
    /// Sets the chosen focuser's speed from the slider and stores it.
    void speedChanged();
    /// Stores the step field for the chosen focuser.
    void stepChanged();
    /// The In button went down (pressed) or up: moves while held, or by a step on release.
    void moveIn(bool pressed);
    void moveOut(bool pressed);
    /// One step move, for INDI clients; only a connected focuser moves.
    void moveIn();
    void moveOut();
    void stop();

private:
    void hop(std::function<void(QKFocuserController &)> work);
    /// A person moved the slider: the speed is applied and stored unless the focuser has it already.
    void speedMoved();
    void listFocuser(const std::shared_ptr<QKFocuser> &focuser);
    void dropFocuser(const std::shared_ptr<QKFocuser> &focuser);
    void connectionChanged(std::shared_ptr<QKFocuser> focuser, bool connected);
    void positionChanged(const std::shared_ptr<QKFocuser> &focuser, int64_t position, bool busy);
    void buttonAction(int direction, bool pressed);
    void stepMove(int direction);
    void publishMove(int direction);
    void showPosition(int64_t position);
    void setSpeedRange();
    void setSpeedValue(double speed);
    [[nodiscard]] bool isStepMode(const QKFocuser &focuser) const;
    [[nodiscard]] int64_t stepValue() const;
    [[nodiscard]] std::shared_ptr<QKFocuser> focuserFor(const QKDevice *device) const;

    QPointer<FocuserWindow> window_;
    QPointer<QComboBox> focuserPopup_;
    QPointer<QLineEdit> stepField_;
    QPointer<QPushButton> inButton_;
    QPointer<QPushButton> outButton_;
    QPointer<QPushButton> stopButton_;
    QPointer<QSlider> speedSlider_;
    QPointer<QLabel> focuserPosition_;
    QKStatusController *statusController_;
    FocuserServerService *server_;
    FocuserDriverFactories factories_;

    std::vector<std::shared_ptr<QKFocuserDriver>> drivers_;
    QList<std::shared_ptr<QKFocuser>> devices_;
    QStringList titles_; // pop-up title of each entry of devices_, distinct; under the lock of devices_
    std::shared_ptr<QKFocuser> device_;
    bool focuserConnected_ = false;
    int focuserIndex_ = 0;
    int lastMove_ = 0;
    std::optional<int> appliedSpeed_; // slider position the chosen focuser was last given; none before that
};
