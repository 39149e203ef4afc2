#pragma once

#include <QDateTime>

#include <chrono>
#include <memory>
#include <stop_token>

/// The time source and the pauses of a device's worker threads. Devices ask their clock instead of
/// the system, so tests can replace it and run countdowns and pauses without real waiting.
class DeviceClock {
public:
    virtual ~DeviceClock();

    /// The current time in UTC.
    [[nodiscard]] virtual QDateTime now() const;
    /// Time that never jumps (no clock adjustments), for measuring durations; its origin is arbitrary.
    [[nodiscard]] virtual std::chrono::microseconds steadyTime() const;
    /// Waits for the duration or until a stop is requested; false when the wait ended by the stop.
    virtual bool sleepFor(std::chrono::microseconds duration, std::stop_token stop = {});

    /// The clock of the real world, shared by every device that was given no other.
    [[nodiscard]] static std::shared_ptr<DeviceClock> system();
};
