/*
 * Connects HIDBackend to hidapi. The backend lists device paths for one vendor and product and
 * opens a path into an HIDAPIDevice, which writes through hid_write and closes the handle when
 * destroyed.
 */
#include "platform/hid/HIDBackend.h"

#include <hidapi/hidapi.h>

namespace {

class HIDAPIDevice : public HIDDevice {
public:
    explicit HIDAPIDevice(hid_device *device) : device_(device) {}
    ~HIDAPIDevice() override { hid_close(device_); }
    // Copying is disabled so that each hid_device is closed exactly once.
    HIDAPIDevice(const HIDAPIDevice &) = delete;
    HIDAPIDevice &operator=(const HIDAPIDevice &) = delete;

    int write(const std::vector<uint8_t> &report) override { return hid_write(device_, report.data(), report.size()); }

private:
    hid_device *device_;
};

class HIDAPIBackend : public HIDBackend {
public:
    int init() override { return hid_init(); }

    std::vector<std::string> enumerate(uint16_t vendor, uint16_t product) override
    {
        std::vector<std::string> paths;
        hid_device_info *list = hid_enumerate(vendor, product);
        // Entries without a path are skipped, and the whole list is freed after the paths are
        // copied out.
        for (const hid_device_info *info = list; info; info = info->next)
            if (info->path)
                paths.emplace_back(info->path);
        hid_free_enumeration(list);
        return paths;
    }

    std::unique_ptr<HIDDevice> open(const std::string &path) override
    {
        hid_device *device = hid_open_path(path.c_str());
        // A failed open returns nullptr to the caller.
        return device ? std::make_unique<HIDAPIDevice>(device) : nullptr;
    }
};

} // namespace

HIDDevice::~HIDDevice() = default;
HIDBackend::~HIDBackend() = default;

std::shared_ptr<HIDBackend> HIDBackend::system()
{
    // Created on the first call; every later call gets the same instance.
    static const auto backend = std::make_shared<HIDAPIBackend>();
    return backend;
}
