#pragma once

#include "DriverAPI/FocuserAPI.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

/// Position of the simulated focuser, shared by the whole process: the focuser simulator is its only
/// writer, the camera simulator blurs its frames by its distance from 0.
extern std::atomic<int64_t> simulatedFocuserPosition;

/// A focuser without hardware: its worker thread steps the shared simulated position, continuously or
/// by a number of steps, pausing (11 - 10 x speed) x 10 ms between steps.
class SIFocuser : public QKFocuser {
public:
    SIFocuser() = default;
    ~SIFocuser() override;

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QKFocuserType type() const override;
    [[nodiscard]] double speed() const override;
    void setSpeed(double speed) override;
    [[nodiscard]] int64_t position() const override;

    /// Resets the shared position to 0, forgets any pending motion and starts the worker thread.
    bool connectWithDelegate(QKFocuserDelegate &delegate) override;
    void moveIn() override;
    void moveOut() override;
    void stop() override;
    /// Steps, one per worker step; a negative amount moves the other way.
    void moveIn(int64_t amount) override;
    void moveOut(int64_t amount) override;
    void disconnect() override;

private:
    void order(int64_t move, int64_t steps);
    void run(std::stop_token stop);
    /// One worker step, with the gate held; the new position when it changed.
    std::optional<int64_t> step();

    std::atomic<double> speed_ = 1.0;
    // The gate: the worker passes it before each step and holds it during the step. The motion
    // fields are only touched under it, so no order is lost between a step's read and its write.
    std::mutex gateLock_;
    std::condition_variable_any gateChanged_;
    bool gateOpen_ = false;
    int64_t move_ = 0;
    int64_t steps_ = 0;
    std::jthread thread_;   // last: stopped and joined before the fields above go away
};

/// Offers exactly one focuser simulator.
class SIFocuserDriver : public QKFocuserDriver {
public:
    /// Makes the driver and reports its focuser to the delegate before returning.
    [[nodiscard]] static std::shared_ptr<SIFocuserDriver> create(QKDriverDelegate &delegate);
    [[nodiscard]] QString name() const override;

private:
    using QKFocuserDriver::QKFocuserDriver;
};
