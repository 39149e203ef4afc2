/*
 * Drives a focus motor that has no position feedback by writing short HID reports, each made of a
 * command byte and a motor power. The focuser keeps its power in an atomic and sends it with each
 * move or stop. A timed move sends the move at once and queues a stop on the main queue through a
 * weak pointer. The driver registers one HID match per product and maps each device handle to its
 * focuser. On removal it disconnects the focuser and drops its handle before reporting it, so any
 * stops still pending send nothing.
 */
#include "drivers/fcusb/FCUSBFocuser.h"

#include "support/Dispatch.h"

#include <cmath>

namespace {

// Only disconnect sends COMMAND_OFF. Connect and stop both send COMMAND_STOP: connect with power
// 0, stop with the current power.
constexpr uint8_t COMMAND_OFF = 0x00;
constexpr uint8_t COMMAND_STOP = 0x20;
constexpr uint8_t COMMAND_IN = 0x31;
constexpr uint8_t COMMAND_OUT = 0x32;

} // namespace

void sendFCUSBReport(HIDDeviceHandle *handle, uint8_t command, uint8_t power)
{
    // The controller's reports are unnumbered: report number 0, then the two data bytes.
    if (handle && handle->hasDevice())
        (void)handle->write({0x00, command, power});
}

FCUSBFocuser::FCUSBFocuser(std::shared_ptr<HIDDeviceHandle> handle) : handle_(std::move(handle)) {}

QString FCUSBFocuser::name() const
{
    return QStringLiteral("FCUSB Focuser");
}

QKFocuserType FCUSBFocuser::type() const
{
    return QKFocuserType::Timed;
}

double FCUSBFocuser::speed() const
{
    return power_.load() / 255.0;
}

void FCUSBFocuser::setSpeed(double speed)
{
    // NaN fails both comparisons and ends at 0, like a speed below 0.
    const double clamped = speed >= 1.0 ? 1.0 : speed > 0.0 ? speed : 0.0;
    // For example, speed 0.5 gives 127.5, which is cut to power 127 and reads back as about 0.498;
    // speed 1.0 gives 255 and reads back as exactly 1.0.
    power_.store(uint8_t(std::trunc(clamped * 255.0)));
}

int64_t FCUSBFocuser::position() const
{
    return 0;
}

bool FCUSBFocuser::connectWithDelegate(QKFocuserDelegate &delegate)
{
    QKFocuser::connectWithDelegate(delegate);
    // Power starts at 0 after connecting, so moves run at power 0 until setSpeed is called.
    power_.store(0);
    send(COMMAND_STOP, 0);
    delegate.focuserNotificationConnected(this, true);
    return true;
}

void FCUSBFocuser::moveIn()
{
    // The power is read only when a command is sent, so a setSpeed during a move takes effect with
    // the next command.
    send(COMMAND_IN, power_.load());
}

void FCUSBFocuser::moveOut()
{
    send(COMMAND_OUT, power_.load());
}

void FCUSBFocuser::stop()
{
    send(COMMAND_STOP, power_.load());
}

void FCUSBFocuser::moveIn(int64_t milliseconds)
{
    moveIn();
    stopAfter(milliseconds);
}

void FCUSBFocuser::moveOut(int64_t milliseconds)
{
    moveOut();
    stopAfter(milliseconds);
}

void FCUSBFocuser::disconnect()
{
    power_.store(0);
    send(COMMAND_OFF, 0x00);
    QKFocuser::disconnect();
}

void FCUSBFocuser::send(uint8_t command, uint8_t power)
{
    sendFCUSBReport(handle_.get(), command, power);
}

void FCUSBFocuser::stopAfter(int64_t milliseconds)
{
    // The focuser may be gone or unplugged by then; a forgotten handle makes the stop send nothing.
    std::weak_ptr<QKDevice> weak = weak_from_this();
    // The delay is given in seconds: 1500 ms becomes 1.5.
    runOnMainQueue(
        [weak] {
            if (const auto self = std::static_pointer_cast<FCUSBFocuser>(weak.lock()))
                self->stop();
        },
        double(milliseconds) / 1000.0);
}

std::shared_ptr<FCUSBFocuserDriver> FCUSBFocuserDriver::create(QKDriverDelegate &delegate, std::shared_ptr<HIDBackend> backend)
{
    // The constructor is private. Registration needs weak_from_this, which works only once a
    // shared_ptr owns the driver, so it happens after construction.
    std::shared_ptr<FCUSBFocuserDriver> driver(new FCUSBFocuserDriver(delegate));
    driver->registerFCUSBDevices(backend);
    return driver;
}

FCUSBFocuserDriver::~FCUSBFocuserDriver()
{
    // Registrations first: they release their handles, which the focusers must no longer use.
    registrations_.clear();
    for (auto &[handle, focuser] : devices_)
        focuser->forgetHandle();
}

QString FCUSBFocuserDriver::name() const
{
    return QStringLiteral("FCUSB Focuser Driver");
}

void FCUSBFocuserDriver::registerFCUSBDevices(const std::shared_ptr<HIDBackend> &backend)
{
    // A product whose registration fails is skipped, and the other products are still watched.
    for (const uint16_t product : FCUSB_PRODUCTS)
        if (auto registration = registerHIDMatching(weak_from_this(), FCUSB_VENDOR, product, backend))
            registrations_.push_back(std::move(registration));
}

void FCUSBFocuserDriver::checkDevices()
{
    for (const auto &registration : registrations_)
        registration->poll();
}

void FCUSBFocuserDriver::added(const std::shared_ptr<HIDDeviceHandle> &handle)
{
    auto focuser = std::make_shared<FCUSBFocuser>(handle);
    devices_[handle.get()] = focuser;
    delegate().driverNotificationDeviceAdded(this, focuser);
}

void FCUSBFocuserDriver::removed(const std::shared_ptr<HIDDeviceHandle> &handle)
{
    const auto found = devices_.find(handle.get());
    if (found == devices_.end())
        return;
    // The pointer is copied before the erase so the focuser stays alive until it has been reported
    // removed.
    const std::shared_ptr<FCUSBFocuser> focuser = found->second;
    devices_.erase(found);
    // Disconnect runs while the handle is still set, so the off report reaches the controller;
    // only after that is the handle dropped.
    focuser->disconnect();
    focuser->forgetHandle();
    delegate().driverNotificationDeviceRemoved(this, focuser);
}
