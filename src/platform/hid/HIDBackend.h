#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// One opened HID device; closed when the object goes.
class HIDDevice {
public:
    virtual ~HIDDevice();
    /// Sends an output report: the first byte is the report number (0 for a device without
    /// numbered reports), the rest its data. The number of bytes sent, or -1.
    virtual int write(const std::vector<uint8_t> &report) = 0;
};

/// What the matching helper needs of the system's HID access: start it, list the devices of one
/// vendor and product by path, open one.
class HIDBackend {
public:
    virtual ~HIDBackend();
    /// 0 when HID access works, otherwise the failure's code.
    [[nodiscard]] virtual int init() = 0;
    /// The paths of the devices of this vendor and product that are plugged in now.
    [[nodiscard]] virtual std::vector<std::string> enumerate(uint16_t vendor, uint16_t product) = 0;
    /// nullptr when the device cannot be opened (gone, or no access right).
    [[nodiscard]] virtual std::unique_ptr<HIDDevice> open(const std::string &path) = 0;

    /// The machine's HID access through hidapi (hidraw), shared by every caller.
    [[nodiscard]] static std::shared_ptr<HIDBackend> system();
};
