#include "DriverAPI/DeviceClock.h"

#include <condition_variable>
#include <mutex>

DeviceClock::~DeviceClock() = default;

QDateTime DeviceClock::now() const
{
    return QDateTime::currentDateTimeUtc();
}

std::chrono::microseconds DeviceClock::steadyTime() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

bool DeviceClock::sleepFor(std::chrono::microseconds duration, std::stop_token stop)
{
    // A condition variable that nobody notifies: the wait ends by the time-out or by the stop request,
    // so a disconnect never waits out a whole tick.
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    return !never.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

std::shared_ptr<DeviceClock> DeviceClock::system()
{
    static const auto clock = std::make_shared<DeviceClock>();
    return clock;
}
