#pragma once

#include "platform/hid/HIDBackend.h"

#include <QTimer>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

/// One matched HID device, made when it was matched and released after its removal was reported.
/// Main thread only.
class HIDDeviceHandle {
public:
    HIDDeviceHandle(std::unique_ptr<HIDDevice> device, std::string path, uint16_t vendor, uint16_t product);

    /// False once the device was released: reports then go nowhere.
    [[nodiscard]] bool hasDevice() const { return device_ != nullptr; }
    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] uint16_t vendor() const { return vendor_; }
    [[nodiscard]] uint16_t product() const { return product_; }
    /// Sends an output report (report number first); -1 without a device.
    int write(const std::vector<uint8_t> &report);
    /// Closes the device.
    void release() { device_.reset(); }

private:
    std::unique_ptr<HIDDevice> device_;
    const std::string path_;
    const uint16_t vendor_;
    const uint16_t product_;
};

/// Told about the devices of a matching registration, on the main thread.
class HIDMatchingTarget {
public:
    virtual ~HIDMatchingTarget() = default;
    /// A matching device was plugged in (or was present at registration) and is open.
    virtual void added(const std::shared_ptr<HIDDeviceHandle> &handle) = 0;
    /// It was unplugged; the handle is released right after this returns.
    virtual void removed(const std::shared_ptr<HIDDeviceHandle> &handle) = 0;
};

/// One matching registration: watches one vendor and product by listing the plugged devices every
/// second on the main thread (the system reports no arrivals itself) and telling the target about
/// the paths that came and went. Ending it stops watching and releases its devices unreported.
class HIDMatchingContext {
public:
    HIDMatchingContext(std::weak_ptr<HIDMatchingTarget> target, uint16_t vendor, uint16_t product,
                       std::shared_ptr<HIDBackend> backend);
    ~HIDMatchingContext();
    HIDMatchingContext(const HIDMatchingContext &) = delete;
    HIDMatchingContext &operator=(const HIDMatchingContext &) = delete;

    [[nodiscard]] uint16_t vendor() const { return vendor_; }
    [[nodiscard]] uint16_t product() const { return product_; }
    /// Compares the plugged devices with the known ones now; the timer does it every second.
    void poll();

private:
    const std::weak_ptr<HIDMatchingTarget> target_;
    const uint16_t vendor_;
    const uint16_t product_;
    const std::shared_ptr<HIDBackend> backend_;
    std::map<std::string, std::shared_ptr<HIDDeviceHandle>> handles_;
    std::set<std::string> unopenable_; // paths whose failure to open was logged already
    QTimer timer_;
};

/// Starts watching the devices of one vendor and product for the target, reporting those already
/// plugged in before it returns. nullptr when HID access cannot be started (logged).
[[nodiscard]] std::unique_ptr<HIDMatchingContext> registerHIDMatching(std::weak_ptr<HIDMatchingTarget> target, uint16_t vendor,
                                                                      uint16_t product,
                                                                      std::shared_ptr<HIDBackend> backend = HIDBackend::system());
