#pragma once

#include "platform/hid/HIDBackend.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

/// HID access without hardware, for tests: devices are plugged and unplugged by hand, every report
/// written is kept with the time it was written, and starting or opening can be made to fail.
class FakeHIDBackend : public HIDBackend {
public:
    struct Report {
        std::vector<uint8_t> bytes; // as written: report number first
        std::chrono::steady_clock::time_point time;
        bool delivered = true; // false: the device was unplugged, the write failed
    };

    int init() override { return initResult_; }
    std::vector<std::string> enumerate(uint16_t vendor, uint16_t product) override;
    std::unique_ptr<HIDDevice> open(const std::string &path) override;

    /// Makes a device of this vendor and product present; its path.
    std::string plug(uint16_t vendor, uint16_t product, bool openable = true);
    void unplug(const std::string &path);
    void setInitResult(int result) { initResult_ = result; }

    /// Reports written to the device at the path while it was open.
    [[nodiscard]] std::vector<Report> reports(const std::string &path) const;
    /// How many of the device's openings are still open.
    [[nodiscard]] int openCount(const std::string &path) const;

private:
    struct Slot {
        uint16_t vendor = 0;
        uint16_t product = 0;
        bool openable = true;
        bool plugged = true;
        int open = 0;
        std::vector<Report> reports;
    };

    int initResult_ = 0;
    int next_ = 0;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
};
