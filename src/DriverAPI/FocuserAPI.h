#pragma once

#include "DriverAPI/DriverAPI.h"

#include <atomic>
#include <cstdint>

class QKFocuser;

/// What a connected focuser reports to the focuser window; called on any thread.
class QKFocuserDelegate : public virtual QKDeviceDelegate {
public:
    /// Ready (true) or no longer connected (false).
    virtual void focuserNotificationConnected(QKFocuser *focuser, bool connected) = 0;
    /// The position changed; busy tells whether a motion is still in progress.
    virtual void focuserNotificationPosition(QKFocuser *focuser, int64_t position, bool busy) = 0;
};

/// The abstract focuser the focuser window drives.
class QKFocuser : public QKDevice {
public:
    /// The connected window, or nullptr; read it once per notification.
    [[nodiscard]] QKFocuserDelegate *delegate() const { return delegate_.load(); }
    [[nodiscard]] virtual QKFocuserType type() const = 0;
    /// 0 to 1, 1 = fastest.
    [[nodiscard]] virtual double speed() const = 0;
    virtual void setSpeed(double speed) = 0;
    /// Position in steps.
    [[nodiscard]] virtual int64_t position() const = 0;

    /// Stores the delegate; every focuser's own connect does this first. Always true.
    virtual bool connectWithDelegate(QKFocuserDelegate &delegate);
    /// Continuous motions, until stop.
    virtual void moveIn() = 0;
    virtual void moveOut() = 0;
    virtual void stop() = 0;
    /// Moves by an amount in the focuser's own unit (steps, or milliseconds for a timed controller).
    virtual void moveIn(int64_t amount) = 0;
    virtual void moveOut(int64_t amount) = 0;
    /// Tells the delegate, if any, that the focuser is no longer connected, then forgets it; every
    /// focuser's own disconnect ends its own work first.
    virtual void disconnect();

private:
    std::atomic<QKFocuserDelegate *> delegate_ = nullptr;
};

/// Base of every focuser driver.
class QKFocuserDriver : public QKDriver {
protected:
    using QKDriver::QKDriver;
};
