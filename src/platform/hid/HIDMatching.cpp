/*
 * Tracks HID devices of one vendor and product by polling the backend every second and keeping an
 * open HIDDeviceHandle for each present path. Vanished devices are reported to the target through
 * removed and released, and newly seen ones are opened and reported through added. Paths that fail
 * to open are remembered so that each gets only one warning until it disappears.
 */
#include "platform/hid/HIDMatching.h"

#include <QDebug>

#include <algorithm>
#include <chrono>

HIDDeviceHandle::HIDDeviceHandle(std::unique_ptr<HIDDevice> device, std::string path, uint16_t vendor, uint16_t product)
    : device_(std::move(device)), path_(std::move(path)), vendor_(vendor), product_(product)
{
}

int HIDDeviceHandle::write(const std::vector<uint8_t> &report)
{
    // Returns -1 once no device is held.
    return device_ ? device_->write(report) : -1;
}

HIDMatchingContext::HIDMatchingContext(std::weak_ptr<HIDMatchingTarget> target, uint16_t vendor, uint16_t product,
                                       std::shared_ptr<HIDBackend> backend)
    : target_(std::move(target)), vendor_(vendor), product_(product), backend_(std::move(backend))
{
    timer_.setInterval(std::chrono::seconds(1));
    // Polls every second; registerHIDMatching runs the first poll at once.
    timer_.callOnTimeout([this] { poll(); });
    timer_.start();
}

HIDMatchingContext::~HIDMatchingContext()
{
    // Handles still held are released without telling the target.
    for (auto &[path, handle] : handles_)
        handle->release();
}

void HIDMatchingContext::poll()
{
    std::vector<std::string> present = backend_->enumerate(vendor_, product_);
    // Sorted so that the membership checks below can use binary_search.
    std::sort(present.begin(), present.end());

    // Gone first: a device replugged between two polls may come back under its old path.
    std::vector<std::shared_ptr<HIDDeviceHandle>> gone;
    for (auto it = handles_.begin(); it != handles_.end();) {
        if (std::binary_search(present.begin(), present.end(), it->first)) {
            ++it;
            continue;
        }
        gone.push_back(it->second);
        it = handles_.erase(it);
    }
    // Forgetting an unopenable path that has vanished means it gets a fresh warning if it comes
    // back.
    std::erase_if(unopenable_,
                  [&](const std::string &path) { return !std::binary_search(present.begin(), present.end(), path); });
    // Removals are reported before additions; handles are released even when the target no longer
    // exists.
    for (const auto &handle : gone) {
        if (const auto target = target_.lock())
            target->removed(handle);
        handle->release();
    }

    for (const std::string &path : present) {
        if (handles_.contains(path))
            continue;
        std::unique_ptr<HIDDevice> device = backend_->open(path);
        if (!device) {
            // Retried every second without more lines: fixing the access right needs no restart.
            if (unopenable_.insert(path).second)
                qWarning().noquote() << QString::asprintf(
                    "Cannot open HID device %s (vendor 0x%04x, product 0x%04x): is the udev rule "
                    "70-queltvor-fcusb.rules installed?",
                    path.c_str(), vendor_, product_);
            continue;
        }
        unopenable_.erase(path);
        auto handle = std::make_shared<HIDDeviceHandle>(std::move(device), path, vendor_, product_);
        handles_.emplace(path, handle);
        const auto target = target_.lock();
        // Once the target is gone, polling stops here; the handle just opened stays in handles_.
        if (!target)
            return;
        target->added(handle);
    }
}

std::unique_ptr<HIDMatchingContext> registerHIDMatching(std::weak_ptr<HIDMatchingTarget> target, uint16_t vendor,
                                                        uint16_t product, std::shared_ptr<HIDBackend> backend)
{
    // A non-zero init result means no context is created.
    if (const int result = backend->init(); result != 0) {
        qWarning().noquote() << QString::asprintf("Failed to open HID manager (0x%08x)", unsigned(result));
        return nullptr;
    }
    auto context = std::make_unique<HIDMatchingContext>(std::move(target), vendor, product, std::move(backend));
    // The first poll runs immediately, so devices already present are reported before the timer
    // first fires.
    context->poll();
    return context;
}
