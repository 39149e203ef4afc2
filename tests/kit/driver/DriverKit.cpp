/*
 * Records what a driver, camera and focuser delegate is told, and gives tests a clock that moves
 * only when they advance it. RecordingDelegate turns each callback into a Notification, stamps it
 * with the calling thread and appends it under a mutex; the query methods copy or filter the list
 * under the same mutex, so callers work on a snapshot while other threads keep recording.
 * ManualClock keeps an elapsed offset from a start time. sleepFor registers a deadline and blocks
 * on a condition variable until advance moves the offset past it or the stop token fires.
 * waitForSleepers lets the test block until woken threads have registered new deadlines, and step
 * combines advance and that wait.
 */
#include "DriverKit.h"

#include "EventLoop.h"

#include <QTimeZone>

#include <algorithm>

namespace testkit {

std::vector<Notification> RecordingDelegate::notifications() const
{
    // Returns a copy, so the caller can iterate without holding the lock while other threads
    // record.
    std::lock_guard lock(lock_);
    return notifications_;
}

std::vector<Notification> RecordingDelegate::named(const QString &name) const
{
    std::vector<Notification> result;
    std::lock_guard lock(lock_);
    // copy_if walks in order, so arrival order is kept; a name never recorded gives an empty
    // vector.
    std::copy_if(notifications_.begin(), notifications_.end(), std::back_inserter(result),
                 [&](const Notification &n) { return n.name == name; });
    return result;
}

QVariantList RecordingDelegate::values(const QString &name) const
{
    QVariantList result;
    for (const Notification &n : named(name))
        result << (n.arguments.isEmpty() ? QVariant() : n.arguments.first());
    return result;
}

bool RecordingDelegate::waitFor(const QString &name, size_t count, std::chrono::milliseconds deadline) const
{
    // The predicate re-reads the list on every check, so notifications recorded by other threads
    // while the loop runs are counted.
    return runUntil([&] { return named(name).size() >= count; }, deadline);
}

void RecordingDelegate::clear()
{
    std::lock_guard lock(lock_);
    notifications_.clear();
}

void RecordingDelegate::record(Notification notification)
{
    // Taken on the calling thread and overwriting whatever the entry put in the field, so it names
    // the thread that called the delegate entry.
    notification.thread = std::this_thread::get_id();
    std::lock_guard lock(lock_);
    notifications_.push_back(std::move(notification));
}

void RecordingDelegate::driverNotificationDeviceAdded(QKDriver *driver, std::shared_ptr<QKDevice> device)
{
    // Aggregate order is name, sender, arguments, device, image, thread; device notifications
    // carry the shared device and no plain arguments.
    record({"driverNotificationDeviceAdded", driver, {}, std::move(device), nullptr, {}});
}

void RecordingDelegate::driverNotificationDeviceRemoved(QKDriver *driver, std::shared_ptr<QKDevice> device)
{
    record({"driverNotificationDeviceRemoved", driver, {}, std::move(device), nullptr, {}});
}

void RecordingDelegate::driverNotificationMessage(QKDriver *driver, const QString &message)
{
    record({"driverNotificationMessage", driver, {message}, nullptr, nullptr, {}});
}

void RecordingDelegate::deviceNotification(QKDevice *device, bool error, const QString &message)
{
    // The error flag comes first, so values() yields the flags, not the messages.
    record({"deviceNotification", device, {error, message}, nullptr, nullptr, {}});
}

void RecordingDelegate::guiderNotification(QKGuider *guider, bool value)
{
    record({"guiderNotification", guider, {value}, nullptr, nullptr, {}});
}

void RecordingDelegate::cameraNotificationConnected(QKCamera *camera, bool connected)
{
    record({"cameraNotificationConnected", camera, {connected}, nullptr, nullptr, {}});
}

void RecordingDelegate::cameraNotificationTemperature(QKCamera *camera, std::optional<double> temperature)
{
    // An absent temperature is stored as a null QVariant rather than dropped, so every temperature
    // notification has exactly one argument.
    record({"cameraNotificationTemperature", camera, {temperature ? QVariant(*temperature) : QVariant()},
            nullptr, nullptr, {}});
}

void RecordingDelegate::cameraNotificationRemainingTime(QKCamera *camera, double remainingTime)
{
    record({"cameraNotificationRemainingTime", camera, {remainingTime}, nullptr, nullptr, {}});
}

void RecordingDelegate::cameraNotificationImage(QKCamera *camera, std::shared_ptr<FITSImage> image)
{
    // The argument is only whether a frame came; the frame itself goes into the image field for
    // tests to inspect.
    record({"cameraNotificationImage", camera, {image != nullptr}, nullptr, std::move(image), {}});
}

void RecordingDelegate::cameraNotificationBatteryLevel(QKCamera *camera, int64_t level)
{
    // Converted so the value enters the QVariant as a qint64.
    record({"cameraNotificationBatteryLevel", camera, {qint64(level)}, nullptr, nullptr, {}});
}

void RecordingDelegate::cameraNotificationIsoChanged(QKCamera *camera, bool isoChanged, bool shutterChanged,
                                                     bool apertureChanged, bool exposureCompensationChanged,
                                                     bool meteringChanged, bool focusingChanged,
                                                     bool whiteBalanceChanged, bool qualityChanged)
{
    record({"cameraNotificationIsoChanged", camera,
            {isoChanged, shutterChanged, apertureChanged, exposureCompensationChanged, meteringChanged,
             focusingChanged, whiteBalanceChanged, qualityChanged},
            nullptr, nullptr, {}});
}

void RecordingDelegate::cameraNotificationMode(QKCamera *camera, const QString &mode, bool tetheringEnabled,
                                               bool previewEnabled, bool isoEnabled, bool shutterEnabled,
                                               bool apertureEnabled, bool exposureCompensationEnabled,
                                               bool meteringEnabled, bool focusingEnabled,
                                               bool whiteBalanceEnabled, bool qualityEnabled)
{
    record({"cameraNotificationMode", camera,
            {mode, tetheringEnabled, previewEnabled, isoEnabled, shutterEnabled, apertureEnabled,
             exposureCompensationEnabled, meteringEnabled, focusingEnabled, whiteBalanceEnabled, qualityEnabled},
            nullptr, nullptr, {}});
}

void RecordingDelegate::focuserNotificationConnected(QKFocuser *focuser, bool connected)
{
    record({"focuserNotificationConnected", focuser, {connected}, nullptr, nullptr, {}});
}

void RecordingDelegate::focuserNotificationPosition(QKFocuser *focuser, int64_t position, bool busy)
{
    // Position first and busy second, so values() gives the positions.
    record({"focuserNotificationPosition", focuser, {qint64(position), busy}, nullptr, nullptr, {}});
}

ManualClock::ManualClock(QDateTime start) : start_(std::move(start)) {}

QDateTime ManualClock::now() const
{
    std::lock_guard lock(lock_);
    // Wall time is start plus elapsed, truncated to whole milliseconds: 1500 µs elapsed reads as
    // start + 1 ms.
    return start_.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count());
}

std::chrono::microseconds ManualClock::steadyTime() const
{
    std::lock_guard lock(lock_);
    // Steady time is the elapsed offset alone, starting at zero.
    return elapsed_;
}

bool ManualClock::sleepFor(std::chrono::microseconds duration, std::stop_token stop)
{
    std::unique_lock lock(lock_);
    // Every requested pause is logged, including ones later cut short by a stop.
    pauses_.push_back(duration);
    const auto deadline = elapsed_ + duration;
    deadlines_.push_back(deadline);
    // Wakes waitForSleepers so it sees the new deadline before this thread blocks.
    changed_.notify_all();
    // Returns when the predicate holds or a stop is requested; a duration of zero or less is met
    // at once without any advance.
    changed_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
    // Removes one entry equal to this deadline, so two sleepers with the same deadline each remove
    // their own copy.
    deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
    // Tells waitForSleepers that a passed deadline has left the list.
    changed_.notify_all();
    // A stop gives false, even when the deadline was reached as well.
    return !stop.stop_requested();
}

void ManualClock::advance(std::chrono::microseconds duration)
{
    std::lock_guard lock(lock_);
    // Sleepers whose deadline is now at or behind elapsed wake; the others recheck and sleep on.
    elapsed_ += duration;
    changed_.notify_all();
}

// Expects lock_ to be held by the caller; only deadlines still ahead count, so a woken thread that
// has not yet erased its deadline is not counted.
int ManualClock::pendingSleepers() const
{
    return int(std::count_if(deadlines_.begin(), deadlines_.end(),
                             [&](std::chrono::microseconds deadline) { return deadline > elapsed_; }));
}

bool ManualClock::waitForSleepers(int count, std::chrono::milliseconds deadline)
{
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, deadline, [&] {
        // Both must hold: at least count sleepers ahead, and no passed deadline left in the list.
        // Example: two threads asleep until 1 s, advance by 1 s: both deadlines have passed, so
        // the wait goes on until both have erased theirs and, for count 2, slept again.
        return pendingSleepers() >= count && pendingSleepers() == int(deadlines_.size());
    });
}

bool ManualClock::step(std::chrono::microseconds duration, int sleepers)
{
    // Returns false if, within the default real-time deadline, fewer than `sleepers` threads are
    // asleep again.
    advance(duration);
    return waitForSleepers(sleepers);
}

std::vector<std::chrono::microseconds> ManualClock::pauses() const
{
    std::lock_guard lock(lock_);
    return pauses_;
}

} // namespace testkit
