/*
 * Default answers of the device and driver bases, the clock replacement, and the stopping of a
 * worker thread.
 */
#include "DriverAPI/DriverAPI.h"

QKDevice::~QKDevice() = default;

QString QKDevice::baseName() const
{
    return name();
}

bool QKDevice::isINDI() const
{
    return false;
}

void QKDevice::setClock(std::shared_ptr<DeviceClock> clock)
{
    // A null clock is ignored, so clock() always has a target.
    if (clock)
        clock_ = std::move(clock);
}

QKDriver::~QKDriver() = default;

void stopWorkerThread(std::jthread &thread)
{
    if (!thread.joinable())
        return;
    thread.request_stop();
    // A thread cannot join itself, so the worker detaches instead.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
    thread = {};
}
