/*
 * Simulates a timed focuser by stepping a process-wide atomic position on a worker thread. moveIn
 * and moveOut record either a continuous direction or a signed step count under gateLock_ and open
 * the gate. The worker waits on gateChanged_ until the gate is open, takes one step while holding
 * the lock, reports the new position to the delegate, then pauses for a time set by the speed.
 * connectWithDelegate starts the worker, so orders move nothing before it runs. After a counted
 * move, the gate is closed later on the main queue, not by the worker.
 */
#include "drivers/simulator/SIFocuser.h"

#include "support/Dispatch.h"

#include <QDebug>

#include <algorithm>
#include <chrono>
#include <cmath>

std::atomic<int64_t> simulatedFocuserPosition = 0;

SIFocuser::~SIFocuser() = default;

QString SIFocuser::name() const
{
    return QStringLiteral("Focuser Simulator");
}

QKFocuserType SIFocuser::type() const
{
    return QKFocuserType::Timed;
}

double SIFocuser::speed() const
{
    return speed_.load();
}

void SIFocuser::setSpeed(double speed)
{
    speed_.store(speed);
}

int64_t SIFocuser::position() const
{
    return simulatedFocuserPosition.load();
}

bool SIFocuser::connectWithDelegate(QKFocuserDelegate &delegate)
{
    QKFocuser::connectWithDelegate(delegate);
    stopWorkerThread(thread_);
    simulatedFocuserPosition.store(0);
    {
        std::lock_guard lock(gateLock_);
        move_ = 0;
        steps_ = 0;
        gateOpen_ = false;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    delegate.focuserNotificationConnected(this, true);
    return true;
}

void SIFocuser::moveIn()
{
    order(-1, 0);
}

void SIFocuser::moveOut()
{
    order(1, 0);
}

void SIFocuser::moveIn(int64_t amount)
{
    // The amount is negated here, so moveIn(-5) orders 5 steps outward.
    order(0, -amount);
}

void SIFocuser::moveOut(int64_t amount)
{
    order(0, amount);
}

// Each call changes only one of the two fields, and step() applies both together. For example,
// moveOut() then moveIn(3) leaves move_ = 1 and steps_ = -3. Each of the next three steps then
// adds 1 - 1, so the position stays put before continuous outward motion resumes.
void SIFocuser::order(int64_t move, int64_t steps)
{
    std::lock_guard lock(gateLock_);
    if (move != 0)
        move_ = move;
    else
        steps_ = steps;
    // A move by 0 steps leaves nothing to do: an open gate would keep the worker pausing and
    // stepping idly until the next order, since no last step would post the close.
    gateOpen_ = move_ != 0 || steps_ != 0;
    if (gateOpen_)
        gateChanged_.notify_all();
}

void SIFocuser::stop()
{
    std::lock_guard lock(gateLock_);
    // Nothing is ordered, so the gate is left as it is; a close already posted by step() may still
    // be pending.
    if (move_ == 0 && steps_ == 0)
        return;
    move_ = 0;
    steps_ = 0;
    // No notify is needed: a waiting worker only needs waking to open the gate, not to close it.
    gateOpen_ = false;
}

void SIFocuser::disconnect()
{
    {
        // The gate flag is not cleared here; the worker is stopped next, and connectWithDelegate
        // closes the gate again.
        std::lock_guard lock(gateLock_);
        move_ = 0;
        steps_ = 0;
    }
    stopWorkerThread(thread_);
    QKFocuser::disconnect();
}

void SIFocuser::run(std::stop_token stop)
{
    qInfo().noquote() << QStringLiteral("Thread for %1 started").arg(name());
    while (!stop.stop_requested()) {
        std::optional<int64_t> moved;
        {
            std::unique_lock lock(gateLock_);
            // The wait returns false only when a stop is requested while the gate is closed. That
            // ends the loop without another step.
            if (!gateChanged_.wait(lock, stop, [this] { return gateOpen_; }))
                break;
            moved = step();
        }
        // The delegate is called after the lock is released, so a delegate that calls stop() or a
        // move from inside the callback does not block on gateLock_.
        if (moved) {
            if (QKFocuserDelegate *delegate = this->delegate())
                delegate->focuserNotificationPosition(this, *moved, false);
        }
        // Clamping keeps the pause between 10 ms (speed 1: (11 - 10) x 10000 µs) and 110 ms (speed
        // 0); speed 0.5 gives 60 ms.
        const double speed = std::clamp(speed_.load(), 0.0, 1.0);
        clock().sleepFor(std::chrono::microseconds(std::lround((11.0 - 10.0 * speed) * 10000.0)), stop);
    }
    qInfo().noquote() << QStringLiteral("Thread for %1 finished").arg(name());
}

std::optional<int64_t> SIFocuser::step()
{
    // Happens between the last counted step and the main-queue close, when the gate is still open.
    if (move_ == 0 && steps_ == 0)
        return std::nullopt;
    int64_t position = simulatedFocuserPosition.load() + move_;
    if (steps_ != 0) {
        const int64_t direction = steps_ > 0 ? 1 : -1;
        position += direction;
        steps_ -= direction;
        if (steps_ == 0) {
            // Closed later on the main queue, and only if no new motion was ordered meanwhile.
            std::weak_ptr<QKDevice> weak = weak_from_this();
            runOnMainQueue([weak] {
                const auto self = std::static_pointer_cast<SIFocuser>(weak.lock());
                if (!self)
                    return;
                std::lock_guard lock(self->gateLock_);
                if (self->move_ == 0 && self->steps_ == 0)
                    self->gateOpen_ = false;
            });
        }
    }
    simulatedFocuserPosition.store(position);
    return position;
}

std::shared_ptr<SIFocuserDriver> SIFocuserDriver::create(QKDriverDelegate &delegate)
{
    std::shared_ptr<SIFocuserDriver> driver(new SIFocuserDriver(delegate));
    delegate.driverNotificationDeviceAdded(driver.get(), std::make_shared<SIFocuser>());
    return driver;
}

QString SIFocuserDriver::name() const
{
    return QStringLiteral("Focuser Simulator Driver");
}
