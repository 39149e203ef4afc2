#pragma once

#include "DriverAPI/FocuserAPI.h"
#include "platform/hid/HIDMatching.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

/// USB vendor of the Shoestring FCUSB focus controllers and their three products.
inline constexpr uint16_t FCUSB_VENDOR = 0x134A;
inline constexpr uint16_t FCUSB_PRODUCTS[] = {0x9023, 0x9024, 0x903F};

/// Sends the controller's two-byte report (command, motor power) when the handle still holds a
/// device; whether it arrived is not examined.
void sendFCUSBReport(HIDDeviceHandle *handle, uint8_t command, uint8_t power);

/// One FCUSB controller: a motor run at a power for a time, without position feedback. All its
/// operations and its delayed stops run on the main thread.
class FCUSBFocuser : public QKFocuser {
public:
    explicit FCUSBFocuser(std::shared_ptr<HIDDeviceHandle> handle);

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QKFocuserType type() const override;
    /// The motor power over 255.
    [[nodiscard]] double speed() const override;
    /// Power = speed x 255, cut to a whole number; a speed outside 0 to 1 counts as its nearer end.
    void setSpeed(double speed) override;
    /// Always 0: the controller does not know where the focuser is.
    [[nodiscard]] int64_t position() const override;

    /// Stops the motor with power 0 and reports the focuser connected.
    bool connectWithDelegate(QKFocuserDelegate &delegate) override;
    void moveIn() override;
    void moveOut() override;
    void stop() override;
    /// Runs the motor for that many milliseconds. The delayed stop ends whatever motion runs then,
    /// also one started later.
    void moveIn(int64_t milliseconds) override;
    void moveOut(int64_t milliseconds) override;
    /// Sends the zero report, then reports the focuser disconnected.
    void disconnect() override;

    /// The controller was unplugged: nothing is sent any more, also by stops still pending.
    void forgetHandle() { handle_.reset(); }

private:
    void send(uint8_t command, uint8_t power);
    void stopAfter(int64_t milliseconds);

    std::shared_ptr<HIDDeviceHandle> handle_;
    std::atomic<uint8_t> power_ = 255;
};

/// Watches for FCUSB controllers and offers one focuser for each that is plugged in.
class FCUSBFocuserDriver : public QKFocuserDriver,
                           public HIDMatchingTarget,
                           public std::enable_shared_from_this<FCUSBFocuserDriver> {
public:
    /// Makes the driver, starts watching the three products and reports the controllers already
    /// plugged in before returning. Must be called on the main thread.
    [[nodiscard]] static std::shared_ptr<FCUSBFocuserDriver> create(QKDriverDelegate &delegate,
                                                                    std::shared_ptr<HIDBackend> backend = HIDBackend::system());
    ~FCUSBFocuserDriver() override;

    [[nodiscard]] QString name() const override;
    /// Looks for plugged and unplugged controllers now; a timer does it every second.
    void checkDevices();
    void added(const std::shared_ptr<HIDDeviceHandle> &handle) override;
    /// Disconnects the focuser (the zero report, then disconnected to its window), then reports it removed.
    void removed(const std::shared_ptr<HIDDeviceHandle> &handle) override;

private:
    using QKFocuserDriver::QKFocuserDriver;
    void registerFCUSBDevices(const std::shared_ptr<HIDBackend> &backend);

    std::map<HIDDeviceHandle *, std::shared_ptr<FCUSBFocuser>> devices_;
    std::vector<std::unique_ptr<HIDMatchingContext>> registrations_;
};
