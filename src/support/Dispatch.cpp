#include "support/Dispatch.h"

#include <QCoreApplication>
#include <QDebug>
#include <QtGlobal>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

// Whole milliseconds, rounded up, of a delay first cut to whole nanoseconds; 0 for no delay.
int delayMilliseconds(double delaySeconds)
{
    if (!(delaySeconds > 0.0))
        return 0;
    const double nanoseconds = std::trunc(delaySeconds * 1e9);
    const double milliseconds = std::ceil(nanoseconds / 1e6);
    return milliseconds >= double(INT_MAX) ? INT_MAX : int(milliseconds);
}

void runGuarded(const std::function<void()> &closure, const char *where)
{
    try {
        closure();
    } catch (const std::exception &error) {
        qWarning("%s: a closure threw: %s", where, error.what());
    } catch (...) {
        qWarning("%s: a closure threw", where);
    }
}

// Workers are detached and the pool is never destroyed, so a worker still running at exit touches
// nothing that static destruction has already torn down.
class BackgroundPool {
public:
    void post(std::function<void()> closure)
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(closure));
        // An idle worker counts as idle until it wakes, so compare with the queue, not with zero:
        // two posts in a row must not both count on the same sleeper.
        if (qsizetype(queue_.size()) <= idleWorkers_) {
            wake_.notify_one();
            return;
        }
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error &error) {
            // The closure stays queued; the next free worker takes it.
            qWarning("runInBackground: no new worker thread: %s", error.what());
        }
    }

private:
    void work()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                ++idleWorkers_;
                const bool gotWork = wake_.wait_for(lock, idleLifetime, [this] { return !queue_.empty(); });
                --idleWorkers_;
                if (!gotWork)
                    return;
            }
            std::function<void()> closure = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            runGuarded(closure, "runInBackground");
            closure = nullptr;  // captured objects die outside the lock
            lock.lock();
        }
    }

    static constexpr std::chrono::seconds idleLifetime{30};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    qsizetype idleWorkers_ = 0;
};

class ObjectLocks {
public:
    std::recursive_mutex &acquire(const void *object)
    {
        std::lock_guard lock(mutex_);
        Entry &entry = entries_[object];
        ++entry.users;
        return entry.mutex;
    }

    void release(const void *object)
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(object);
        if (found != entries_.end() && --found->second.users == 0)
            entries_.erase(found);
    }

private:
    struct Entry {
        std::recursive_mutex mutex;
        int users = 0;
    };
    std::mutex mutex_;
    std::unordered_map<const void *, Entry> entries_;  // nodes stay put while the map grows
};

BackgroundPool &backgroundPool()
{
    static auto *pool = new BackgroundPool;
    return *pool;
}

ObjectLocks &objectLocks()
{
    static auto *locks = new ObjectLocks;
    return *locks;
}

} // namespace

void runOnMainQueue(std::function<void()> closure, double delaySeconds)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || !closure)
        return;
    const int milliseconds = delayMilliseconds(delaySeconds);
    // A queued call on the application object is a posted event: it works from threads without an
    // event loop and keeps the order of posting.
    QMetaObject::invokeMethod(
        application,
        [closure = std::move(closure), milliseconds, application]() mutable {
            if (milliseconds == 0) {
                runGuarded(closure, "runOnMainQueue");
                return;
            }
            QTimer::singleShot(milliseconds, Qt::PreciseTimer, application,
                               [closure = std::move(closure)] { runGuarded(closure, "runOnMainQueue"); });
        },
        Qt::QueuedConnection);
}

void runInBackground(std::function<void()> closure)
{
    if (closure)
        backgroundPool().post(std::move(closure));
}

void synchronized(const void *object, const std::function<void()> &closure)
{
    ObjectLocks &locks = objectLocks();
    struct Held {
        ObjectLocks &locks;
        const void *object;
        std::recursive_mutex &mutex;
        ~Held()
        {
            mutex.unlock();
            locks.release(object);
        }
    };
    std::recursive_mutex &mutex = locks.acquire(object);
    mutex.lock();
    Held held{locks, object, mutex};
    if (closure)
        closure();
}
