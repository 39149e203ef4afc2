#pragma once

#include "DriverAPI/CameraAPI.h"
#include "DriverAPI/DeviceClock.h"
#include "DriverAPI/FocuserAPI.h"

#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <ostream>

class FITSImage;

/// Lets test failures show texts as texts.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace testkit {

/// One notification as a delegate received it.
struct Notification {
    QString name;                       // the delegate entry, e.g. "cameraNotificationImage"
    const void *sender = nullptr;       // the driver or device that sent it
    QVariantList arguments;             // the plain arguments after the sender, in order
    std::shared_ptr<QKDevice> device;   // driver notifications: the device reported
    std::shared_ptr<FITSImage> image;   // image notifications: the frame (nullptr without one)
    std::thread::id thread;             // the thread it arrived on
};

/// A driver, camera and focuser delegate that records every notification with its arguments and
/// thread. Safe to call from any thread.
class RecordingDelegate : public QKDriverDelegate, public QKCameraDelegate, public QKFocuserDelegate {
public:
    [[nodiscard]] std::vector<Notification> notifications() const;
    /// The notifications of one entry, in arrival order.
    [[nodiscard]] std::vector<Notification> named(const QString &name) const;
    /// The first argument of every notification of one entry, in order.
    [[nodiscard]] QVariantList values(const QString &name) const;
    [[nodiscard]] size_t count(const QString &name) const { return named(name).size(); }
    /// Runs the main loop until `count` notifications of the entry have arrived (or the deadline).
    [[nodiscard]] bool waitFor(const QString &name, size_t count = 1,
                               std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    void clear();

    void driverNotificationDeviceAdded(QKDriver *driver, std::shared_ptr<QKDevice> device) override;
    void driverNotificationDeviceRemoved(QKDriver *driver, std::shared_ptr<QKDevice> device) override;
    void driverNotificationMessage(QKDriver *driver, const QString &message) override;
    void deviceNotification(QKDevice *device, bool error, const QString &message) override;
    void guiderNotification(QKGuider *guider, bool value) override;
    void cameraNotificationConnected(QKCamera *camera, bool connected) override;
    void cameraNotificationTemperature(QKCamera *camera, std::optional<double> temperature) override;
    void cameraNotificationRemainingTime(QKCamera *camera, double remainingTime) override;
    void cameraNotificationImage(QKCamera *camera, std::shared_ptr<FITSImage> image) override;
    void cameraNotificationBatteryLevel(QKCamera *camera, int64_t level) override;
    void cameraNotificationIsoChanged(QKCamera *camera, bool isoChanged, bool shutterChanged,
                                      bool apertureChanged, bool exposureCompensationChanged,
                                      bool meteringChanged, bool focusingChanged, bool whiteBalanceChanged,
                                      bool qualityChanged) override;
    void cameraNotificationMode(QKCamera *camera, const QString &mode, bool tetheringEnabled,
                                bool previewEnabled, bool isoEnabled, bool shutterEnabled, bool apertureEnabled,
                                bool exposureCompensationEnabled, bool meteringEnabled, bool focusingEnabled,
                                bool whiteBalanceEnabled, bool qualityEnabled) override;
    void focuserNotificationConnected(QKFocuser *focuser, bool connected) override;
    void focuserNotificationPosition(QKFocuser *focuser, int64_t position, bool busy) override;

private:
    void record(Notification notification);

    mutable std::mutex lock_;
    std::vector<Notification> notifications_;
};

/// A clock whose time moves only when the test says so. Device threads that sleep on it wait until
/// `advance` carries the time past their deadline (or their stop is requested).
class ManualClock : public DeviceClock {
public:
    /// Starts at the given UTC time.
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 3, 1), QTime(21, 7, 45), Qt::UTC));

    [[nodiscard]] QDateTime now() const override;
    /// The time advanced so far.
    [[nodiscard]] std::chrono::microseconds steadyTime() const override;
    bool sleepFor(std::chrono::microseconds duration, std::stop_token stop = {}) override;

    /// Moves the time on and wakes the sleepers whose deadline has passed.
    void advance(std::chrono::microseconds duration);
    /// Waits (really, up to the deadline) until `count` threads sleep with a deadline still ahead,
    /// that is until the threads woken by the last advance have done their work and gone back to sleep.
    [[nodiscard]] bool waitForSleepers(int count, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    /// Advances, then waits for `sleepers` threads to be asleep again.
    [[nodiscard]] bool step(std::chrono::microseconds duration, int sleepers = 1);
    /// Every pause requested so far, in order.
    [[nodiscard]] std::vector<std::chrono::microseconds> pauses() const;

private:
    int pendingSleepers() const;

    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    QDateTime start_;
    std::chrono::microseconds elapsed_{0};
    std::vector<std::chrono::microseconds> deadlines_;   // of the threads asleep now
    std::vector<std::chrono::microseconds> pauses_;
};

} // namespace testkit
