/*
 * Simulates HID devices in memory for tests. plug creates a Slot under a fresh path, and enumerate
 * and open look at the slots. Each opened Device shares its Slot, counting open handles and
 * recording every write. Unplugging only marks the slot, so its reports and open count can still
 * be read afterwards.
 */
#include "platform/hid/FakeHIDBackend.h"

std::vector<std::string> FakeHIDBackend::enumerate(uint16_t vendor, uint16_t product)
{
    std::vector<std::string> paths;
    // Unplugged slots stay in the map but are not listed.
    for (const auto &[path, slot] : slots_)
        if (slot->plugged && slot->vendor == vendor && slot->product == product)
            paths.push_back(path);
    return paths;
}

std::unique_ptr<HIDDevice> FakeHIDBackend::open(const std::string &path)
{
    const auto found = slots_.find(path);
    // Refuses unknown paths, unplugged devices and slots plugged as not openable.
    if (found == slots_.end() || !found->second->plugged || !found->second->openable)
        return nullptr;

    class Device : public HIDDevice {
    public:
        explicit Device(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) { ++slot_->open; }
        ~Device() override { --slot_->open; }
        int write(const std::vector<uint8_t> &report) override
        {
            // Writes made after unplugging are still recorded, marked undelivered, and return -1.
            slot_->reports.push_back({report, std::chrono::steady_clock::now(), slot_->plugged});
            return slot_->plugged ? int(report.size()) : -1;
        }

    private:
        std::shared_ptr<Slot> slot_;
    };
    return std::make_unique<Device>(found->second);
}

std::string FakeHIDBackend::plug(uint16_t vendor, uint16_t product, bool openable)
{
    // The counter is never reused, so plugging again gives a new path: /dev/hidraw0, then
    // /dev/hidraw1.
    const std::string path = "/dev/hidraw" + std::to_string(next_++);
    auto slot = std::make_shared<Slot>();
    slot->vendor = vendor;
    slot->product = product;
    slot->openable = openable;
    slots_[path] = slot;
    return path;
}

void FakeHIDBackend::unplug(const std::string &path)
{
    if (const auto found = slots_.find(path); found != slots_.end())
        found->second->plugged = false;
}

std::vector<FakeHIDBackend::Report> FakeHIDBackend::reports(const std::string &path) const
{
    const auto found = slots_.find(path);
    // An unknown path gives an empty list instead of an error.
    return found == slots_.end() ? std::vector<Report>{} : found->second->reports;
}

int FakeHIDBackend::openCount(const std::string &path) const
{
    const auto found = slots_.find(path);
    return found == slots_.end() ? 0 : found->second->open;
}
