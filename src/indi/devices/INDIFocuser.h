#pragma once

#include "DriverAPI/FocuserAPI.h"

#include <QDateTime>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

class INDIDevice;
class INDIItem;

/// A focuser of an INDI server: its operations become requests for the standard focuser properties of
/// its device, and its state follows what the server defines and updates.
///
/// The server's definitions and updates arrive on a parser thread, the operations on the main thread; the
/// single values are atomics, the continuous move's state is under a lock. A continuous move is a chain of
/// timer legs, each of the device's longest timer, driven by a thread of its own.
class INDIFocuser : public QKFocuser {
public:
    explicit INDIFocuser(std::shared_ptr<INDIDevice> device);
    ~INDIFocuser() override;

    [[nodiscard]] const std::shared_ptr<INDIDevice> &device() const { return device_; }
    /// The device's alias.
    [[nodiscard]] QString name() const override;
    /// The device's name.
    [[nodiscard]] QString baseName() const override;
    [[nodiscard]] bool isINDI() const override { return true; }
    [[nodiscard]] QKFocuserType type() const override { return type_.load(); }
    /// The fraction of the device's speed range; 0 for a device without a range.
    [[nodiscard]] double speed() const override;
    void setSpeed(double speed) override;
    [[nodiscard]] int64_t position() const override { return position_.load(); }

    /// Loads the device's configuration, sets "devicePort" when one is given and asks to connect. The
    /// connection is reported once the server confirms it.
    bool connectWithDelegate(QKFocuserDelegate &delegate) override;
    void disconnect() override;
    void moveIn() override;
    void moveOut() override;
    void stop() override;
    /// Steps for a stepper, milliseconds for a timed focuser; a negative amount moves by its magnitude.
    void moveIn(int64_t amount) override;
    void moveOut(int64_t amount) override;

    /// An item of the device was defined.
    void defined(const INDIItem &item);
    /// An item of the device was updated.
    void updated(const INDIItem &item);

private:
    void tellBusy();
    void moveContinuously(const QString &direction);
    void moveBy(const QString &direction, int64_t amount);
    /// Asks for a leg of timer_ milliseconds; the caller holds legLock_.
    void sendLeg();
    void watchLegs(std::stop_token stop);

    const std::shared_ptr<INDIDevice> device_;
    std::atomic<double> maxTimer_ = 0;
    std::atomic<double> minSpeed_ = 0;
    std::atomic<double> maxSpeed_ = 0;
    std::atomic<double> speed_ = 0;
    std::atomic<QKFocuserType> type_ = QKFocuserType::Timed;
    std::atomic<int64_t> position_ = 0;

    // The continuous move: the leg length (0: none under way), when the leg under way ends, and whether
    // the server has reported the timer no longer busy since that leg was asked for.
    std::mutex legLock_;
    std::condition_variable_any legChanged_;
    double timer_ = 0;
    QDateTime legEnd_;
    bool legDone_ = false;
    std::jthread legThread_;   // last: stopped before the fields above go away
};
