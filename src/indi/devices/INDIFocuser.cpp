/*
 * Turns the focuser operations into requests for the standard INDI focuser properties of device_,
 * and keeps the speed range, timer limit, type and position from the items the server defines and
 * updates. Single values are atomics; the continuous move shares timer_, legEnd_ and legDone_
 * under legLock_ with a leg thread started on the first continuous move. A continuous move sends a
 * direction and a first leg, the thread sends further legs as each timer ends, and stop or
 * disconnect set timer_ to 0 to end the chain. Connection changes and positions reach the delegate
 * from updated.
 */
#include "indi/devices/INDIFocuser.h"

#include "indi/INDIDevice.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"
#include "indi/devices/INDIDriverSupport.h"
#include "support/Defaults.h"

#include <cmath>

namespace {

const QString focusMotion = QStringLiteral("FOCUS_MOTION");
const QString focusInward = QStringLiteral("FOCUS_INWARD");
const QString focusOutward = QStringLiteral("FOCUS_OUTWARD");
const QString focusTimer = QStringLiteral("FOCUS_TIMER");
const QString focusTimerValue = QStringLiteral("FOCUS_TIMER_VALUE");

// An item without a property counts as not busy.
bool isBusy(const INDIItem &item)
{
    const auto property = item.property();
    return property && property->state() == INDIState::BUSY;
}

} // namespace

INDIFocuser::INDIFocuser(std::shared_ptr<INDIDevice> device) : device_(std::move(device)) {}

INDIFocuser::~INDIFocuser() { stopWorkerThread(legThread_); }

QString INDIFocuser::name() const { return device_->alias(); }

QString INDIFocuser::baseName() const { return device_->name(); }

double INDIFocuser::speed() const
{
    const double min = minSpeed_.load();
    const double range = maxSpeed_.load() - min;
    // A zero, NaN or infinite range gives 0 rather than a division by zero.
    if (!(range != 0) || !std::isfinite(range))
        return 0;
    // For example min 0, max 10 and speed 5 give 0.5.
    return (speed_.load() - min) / range;
}

void INDIFocuser::setSpeed(double speed)
{
    const double min = minSpeed_.load();
    // The inverse of speed(): 0.5 in a range of 0 to 10 gives 5, stored before the server confirms
    // it.
    const double value = (maxSpeed_.load() - min) * speed + min;
    speed_.store(value);
    device_->newNumberVector(QStringLiteral("FOCUS_SPEED"), {{QStringLiteral("FOCUS_SPEED_VALUE"), value}});
}

bool INDIFocuser::connectWithDelegate(QKFocuserDelegate &delegate)
{
    // The configuration load and the port go out before CONNECT, in that order.
    device_->newSwitchVector(QStringLiteral("CONFIG_PROCESS"), {{QStringLiteral("CONFIG_LOAD"), true}});
    const QString port = defaults().stringForKey(QStringLiteral("devicePort"), QString());
    if (!port.isEmpty())
        device_->newTextVector(QStringLiteral("DEVICE_PORT"), {{QStringLiteral("PORT"), port}});
    QKFocuser::connectWithDelegate(delegate);
    device_->newSwitchVector(QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}});
    // Always true: the connection itself is reported later from updated.
    return true;
}

void INDIFocuser::disconnect()
{
    // A focuser left while it moves asks for no further leg.
    {
        std::lock_guard guard(legLock_);
        // A zero length keeps watchLegs waiting and makes updated ignore the end of a leg under
        // way.
        timer_ = 0;
    }
    // Wakes the leg thread so it sees the cleared length.
    legChanged_.notify_all();
    device_->newSwitchVector(QStringLiteral("CONNECTION"), {{QStringLiteral("DISCONNECT"), true}});
    QKFocuser::disconnect();
}

void INDIFocuser::tellBusy()
{
    if (QKFocuserDelegate *delegate = this->delegate())
        delegate->focuserNotificationPosition(this, 0, true);
}

void INDIFocuser::moveIn() { moveContinuously(focusInward); }

void INDIFocuser::moveOut() { moveContinuously(focusOutward); }

void INDIFocuser::moveContinuously(const QString &direction)
{
    // Position 0 with busy set tells the delegate a move has begun.
    tellBusy();
    {
        // The direction and the first leg go out together: no leg of the leg thread comes between them.
        std::lock_guard guard(legLock_);
        // Each leg lasts the device's largest timer value; with none defined it is 0, and after
        // the first leg the thread sends no other.
        timer_ = maxTimer_.load();
        device_->newSwitchVector(focusMotion, {{direction, true}});
        sendLeg();
    }
    // The thread is started once and serves every later continuous move; the destructor stops it.
    if (!legThread_.joinable())
        legThread_ = std::jthread([this](std::stop_token stop) { watchLegs(stop); });
}

void INDIFocuser::sendLeg()
{
    // Fractions round up, so a timer of 1500.2 ms ends 1501 ms from now.
    legEnd_ = clock().now().addMSecs(static_cast<qint64>(std::ceil(timer_)));
    // Stays false until updated sees this leg's timer reported not busy.
    legDone_ = false;
    device_->newNumberVector(focusTimer, {{focusTimerValue, timer_}});
}

// The next leg starts once the leg under way has had its time and the server no longer reports the timer
// busy, whichever comes last: a server that answers at once would otherwise be asked in a tight loop.
// The leg is sent under the lock that stop and disconnect clear the length under, so once they have
// run no leg follows their request.
void INDIFocuser::watchLegs(std::stop_token stop)
{
    std::unique_lock lock(legLock_);
    while (!stop.stop_requested()) {
        if (timer_ == 0 || !legDone_) {
            // Waits until a leg is under way and reported done, or a stop is asked; the loop then
            // checks again.
            legChanged_.wait(lock, stop, [this] { return timer_ != 0 && legDone_; });
            continue;
        }
        // A server that answered early waits out the rest of the leg's time.
        const qint64 remaining = clock().now().msecsTo(legEnd_);
        if (remaining > 0) {
            // The lock is free while sleeping, so stop, disconnect and updated are not held up.
            lock.unlock();
            clock().sleepFor(std::chrono::milliseconds(remaining), stop);
            lock.lock();
            continue;
        }
        sendLeg();
    }
}

void INDIFocuser::stop()
{
    {
        std::lock_guard guard(legLock_);
        timer_ = 0;
    }
    legChanged_.notify_all();
    // Once the length is cleared the thread sends no further leg, so none follows the abort.
    device_->newSwitchVector(QStringLiteral("FOCUS_ABORT_MOTION"), {{QStringLiteral("ABORT"), true}});
}

void INDIFocuser::moveIn(int64_t amount) { moveBy(focusInward, amount); }

void INDIFocuser::moveOut(int64_t amount) { moveBy(focusOutward, amount); }

void INDIFocuser::moveBy(const QString &direction, int64_t amount)
{
    tellBusy();
    device_->newSwitchVector(focusMotion, {{direction, true}});
    // A stepper moves by steps without sign, so -300 sends 300 in the chosen direction; a timed
    // focuser gets the amount as milliseconds just as given.
    if (type_.load() == QKFocuserType::Stepper)
        device_->newNumberVector(QStringLiteral("REL_FOCUS_POSITION"),
                                 {{QStringLiteral("FOCUS_RELATIVE_POSITION"), std::fabs(static_cast<double>(amount))}});
    else
        device_->newNumberVector(focusTimer, {{focusTimerValue, static_cast<double>(amount)}});
}

void INDIFocuser::defined(const INDIItem &item)
{
    if (isTracingINDI())
        traceINDIItem(QStringLiteral("INDIFocuser.defined "), device_->alias(), item);
    const QString key = item.key();
    // Null for an item that is not a number item; the speed and timer keys then change nothing.
    const auto *number = dynamic_cast<const INDINumberItem *>(&item);
    if (key == QStringLiteral("FOCUS_SPEED.FOCUS_SPEED_VALUE") && number) {
        minSpeed_.store(number->min());
        maxSpeed_.store(number->max());
        speed_.store(number->value());
    } else if (key == QStringLiteral("FOCUS_TIMER.FOCUS_TIMER_VALUE") && number) {
        maxTimer_.store(number->max());
    } else if (key == QStringLiteral("REL_FOCUS_POSITION.FOCUS_RELATIVE_POSITION")) {
        type_.store(QKFocuserType::Stepper);
    } else if (key == QStringLiteral("ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION")) {
        // The first absolute position is reported as an update would be.
        updated(item);
    }
}

void INDIFocuser::updated(const INDIItem &item)
{
    if (isTracingINDI())
        traceINDIItem(QStringLiteral("INDIFocuser.updated "), device_->alias(), item);
    const QString key = item.key();
    const auto *on = dynamic_cast<const INDISwitchItem *>(&item);
    if (key == QStringLiteral("CONNECTION.CONNECT")) {
        QKFocuserDelegate *delegate = this->delegate();
        if (delegate && on && on->value()) {
            // Kept alive until the report: the delegate set now hears of it, even after a disconnect.
            auto self = weak_from_this().lock();
            reportINDIConnectionLater([self, delegate, focuser = this] { delegate->focuserNotificationConnected(focuser, true); });
        }
    } else if (key == QStringLiteral("CONNECTION.DISCONNECT")) {
        QKFocuserDelegate *delegate = this->delegate();
        if (delegate && on && on->value())
            delegate->focuserNotificationConnected(this, false);
    } else if (key == QStringLiteral("ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION")) {
        QKFocuserDelegate *delegate = this->delegate();
        const auto *number = dynamic_cast<const INDINumberItem *>(&item);
        if (!delegate || !number)
            return;
        // While the property is busy the focuser reports a move and keeps its last position.
        if (isBusy(item)) {
            delegate->focuserNotificationPosition(this, 0, true);
            return;
        }
        const double value = number->value();
        // Non-finite or out-of-range values become 0, others are truncated: 1234.7 gives 1234.
        const int64_t position = std::isfinite(value) && std::fabs(value) < 9.2e18 ? static_cast<int64_t>(value) : 0;
        position_.store(position);
        delegate->focuserNotificationPosition(this, position, false);
    } else if (key == QStringLiteral("FOCUS_TIMER.FOCUS_TIMER_VALUE")) {
        // A busy timer means the leg is still running.
        if (isBusy(item))
            return;
        {
            std::lock_guard guard(legLock_);
            // The end of a timer with no continuous move under way is ignored.
            if (timer_ == 0)
                return;
            legDone_ = true;
        }
        legChanged_.notify_all();
    }
}
