/*
 * Keeps a process-wide count of live ShutterWork objects. begin raises it; end, also called by the
 * destructor, lowers it and wakes waiters at zero. waitForAll blocks until the count is zero or
 * the limit passes, and warns on a time-out.
 */
#include "DriverAPI/ShutterWork.h"

#include <QtGlobal>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};

// Never destroyed: work may end on a background thread while the process exits.
Running &running()
{
    static auto *state = new Running;
    return *state;
}

} // namespace

std::shared_ptr<ShutterWork> ShutterWork::begin()
{
    Running &state = running();
    {
        std::lock_guard lock(state.mutex);
        ++state.count;
    }
    return std::shared_ptr<ShutterWork>(new ShutterWork);
}

bool ShutterWork::waitForAll(std::chrono::milliseconds limit)
{
    Running &state = running();
    std::unique_lock lock(state.mutex);
    // The predicate returns at once when nothing is running and rides out spurious wake-ups.
    if (state.ended.wait_for(lock, limit, [&] { return state.count == 0; }))
        return true;
    qWarning("A camera's shutter work did not end within %lld ms; its shutter may still be open",
             static_cast<long long>(limit.count()));
    return false;
}

ShutterWork::~ShutterWork()
{
    end();
}

void ShutterWork::end()
{
    Running &state = running();
    std::lock_guard lock(state.mutex);
    // The flag makes end count once, so an explicit end followed by the destructor lowers the
    // count only one time.
    if (std::exchange(ended_, true))
        return;
    if (--state.count == 0)
        state.ended.notify_all();
}
