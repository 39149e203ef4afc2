#pragma once

#include "DriverAPI/DeviceClock.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <thread>

/// Sensor size in pixels.
struct QKResolution {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const QKResolution &) const = default;
};

/// Pixel size in microns.
struct QKPizelSize {
    double width = 0.0;
    double height = 0.0;
    bool operator==(const QKPizelSize &) const = default;
};

/// A subframe of the sensor in pixels.
struct QKFrame {
    int64_t left = 0;
    int64_t top = 0;
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const QKFrame &) const = default;
};

/// Binning factors.
struct QKBinning {
    int64_t horizontal = 1;
    int64_t vertical = 1;
    bool operator==(const QKBinning &) const = default;
};

/// How a focuser moves: Timed = continuous, or by an amount in its own unit without position
/// feedback; Stepper = by steps with a known position.
enum class QKFocuserType : int { Timed = 0, Stepper = 1 };

class QKDevice;
class QKDriver;

/// What a driver reports to the window that created it. Called on any thread; an implementation
/// hops to the main thread before it touches a widget.
class QKDriverDelegate {
public:
    virtual ~QKDriverDelegate() = default;
    /// A fully built, not yet connected device was found.
    virtual void driverNotificationDeviceAdded(QKDriver *driver, std::shared_ptr<QKDevice> device) = 0;
    virtual void driverNotificationDeviceRemoved(QKDriver *driver, std::shared_ptr<QKDevice> device) = 0;
    /// A status text for the window's status line.
    virtual void driverNotificationMessage(QKDriver *driver, const QString &message) = 0;
};

/// What every device reports to the window that connected it.
class QKDeviceDelegate {
public:
    virtual ~QKDeviceDelegate() = default;
    virtual void deviceNotification(QKDevice *device, bool error, const QString &message) = 0;
};

/// Base of every camera and focuser. Devices are shared (std::shared_ptr); notifications pass the
/// device as a plain pointer for identity, the window keeps its own strong reference.
class QKDevice : public std::enable_shared_from_this<QKDevice> {
public:
    QKDevice() = default;
    virtual ~QKDevice();
    QKDevice(const QKDevice &) = delete;
    QKDevice &operator=(const QKDevice &) = delete;

    /// Display name; also the prefix of the device's own user-default keys.
    [[nodiscard]] virtual QString name() const = 0;
    /// The name without decoration; INDI devices answer their INDI device's name.
    [[nodiscard]] virtual QString baseName() const;
    [[nodiscard]] virtual bool isINDI() const;

    /// Time source and pauses of the device's threads; the system clock unless replaced.
    [[nodiscard]] DeviceClock &clock() const { return *clock_; }
    /// Replaces the clock; only while the device is not connected (its threads read it unguarded).
    void setClock(std::shared_ptr<DeviceClock> clock);

private:
    std::shared_ptr<DeviceClock> clock_ = DeviceClock::system();
};

/// Base of every driver. A driver is made by its factory (`create`), which constructs it and then
/// lets it report the devices it already finds before returning, so no report comes from a
/// half-built object and every report has a delegate to go to.
class QKDriver {
public:
    virtual ~QKDriver();
    QKDriver(const QKDriver &) = delete;
    QKDriver &operator=(const QKDriver &) = delete;

    /// The window that created the driver; set once, for the driver's whole life.
    [[nodiscard]] QKDriverDelegate &delegate() const { return delegate_; }
    [[nodiscard]] virtual QString name() const = 0;

protected:
    explicit QKDriver(QKDriverDelegate &delegate) : delegate_(delegate) {}

private:
    QKDriverDelegate &delegate_;
};

/// Asks a device's worker thread to stop and waits for it, leaving `thread` empty. Called from the
/// worker itself (a delegate that disconnects inside a notification), it detaches instead of joining.
void stopWorkerThread(std::jthread &thread);
