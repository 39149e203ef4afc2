/*
 * Discovers cameras on a background thread and mirrors them into a port-keyed table on the main
 * thread, telling the delegate of each arrival and departure. run() wakes when the 2 s deadline is
 * due (default constructor only), when addCamera queues a camera, or when detectNow asks for a
 * detection. It then compares the latest detection with the previous one and posts add or remove
 * tasks to the main queue. Those tasks hold the shared Devices block weakly and check its browser
 * pointer, which the destructor clears before the jthread member is stopped and joined.
 */
#include "platform/ica/GPhotoBrowser.h"

#include "platform/ica/GPhotoCamera.h"
#include "platform/ica/GPhotoDevice.h"
#include "support/Dispatch.h"

#include <QDebug>

#include <gphoto2/gphoto2-abilities-list.h>
#include <gphoto2/gphoto2-camera.h>
#include <gphoto2/gphoto2-list.h>
#include <gphoto2/gphoto2-result.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>

// Used only on the main thread, inside the posted tasks, so byPort needs no lock.
struct GPhotoBrowser::Devices {
    GPhotoBrowser *browser = nullptr;
    std::map<QString, std::shared_ptr<GPhotoDevice>> byPort;
};

namespace {

using ModelAndPort = std::pair<QString, QString>;

/// libgphoto2's own detection. A failure is logged once until detection works again.
class LibraryDetection {
public:
    // Returns nullopt on failure so the caller changes nothing. failing_ remembers the last
    // outcome, so after one logged failure further ones stay silent until a success resets it.
    std::optional<std::map<QString, QString>> operator()()
    {
        std::map<QString, QString> found;
        CameraList *list = nullptr;
        gp_list_new(&list);
        int result;
        {
            std::lock_guard library(gphotoLibraryLock());
            // Autodetection loads the port libraries, which the header says must hold the shared
            // library lock.
            result = gp_camera_autodetect(list, context_.get());
        }
        if (result < GP_OK && !failing_) {
            qWarning().noquote() << QStringLiteral("gp_camera_autodetect -> %1 (%2)").arg(result).arg(gphotoResultText(result));
        } else if (result >= GP_OK) {
            for (int i = 0; i < gp_list_count(list); ++i) {
                const char *model = nullptr;
                const char *port = nullptr;
                // Entries whose name or value cannot be read are skipped. emplace ignores a
                // duplicate key, so only the first model seen for a port is kept.
                if (gp_list_get_name(list, i, &model) >= GP_OK && gp_list_get_value(list, i, &port) >= GP_OK && model && port)
                    found.emplace(QString::fromUtf8(port), QString::fromUtf8(model));
            }
        }
        gp_list_free(list);
        failing_ = result < GP_OK;
        if (failing_)
            return std::nullopt;
        return found;
    }

private:
    // Held by shared_ptr so that the copies std::function makes of this object share one context
    // and release it once.
    std::shared_ptr<GPContext> context_{gp_context_new(), gp_context_unref};
    bool failing_ = false;
};

} // namespace

GPhotoBrowser::GPhotoBrowser() : GPhotoBrowser(LibraryDetection(), true) {}

GPhotoBrowser::GPhotoBrowser(Detection detect) : GPhotoBrowser(std::move(detect), false) {}

GPhotoBrowser::GPhotoBrowser(Detection detect, bool timed)
    : devices_(std::make_shared<Devices>()), detect_(std::move(detect)), timed_(timed)
{
    devices_->browser = this;
}

GPhotoBrowser::~GPhotoBrowser()
{
    // Reports still on their way to the main thread find no browser.
    devices_->browser = nullptr;
}

void GPhotoBrowser::start()
{
    if (!thread_.joinable())
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void GPhotoBrowser::addCamera(const QString &model, const QString &port)
{
    std::lock_guard guard(lock_);
    given_.emplace_back(model, port);
    changed_.notify_all();
}

void GPhotoBrowser::detectNow()
{
    std::lock_guard guard(lock_);
    ++detectionsAsked_;
    changed_.notify_all();
}

void GPhotoBrowser::run(std::stop_token stop)
{
    GPContext *context = gp_context_new();
    CameraAbilitiesList *abilitiesList = nullptr;
    gp_abilities_list_new(&abilitiesList);
    {
        std::lock_guard library(gphotoLibraryLock());
        if (const int result = gp_abilities_list_load(abilitiesList, context); result < GP_OK)
            qWarning().noquote() << QStringLiteral("gp_abilities_list_load -> %1 (%2)").arg(result).arg(gphotoResultText(result));
    }
    // The tasks posted below capture this weak pointer rather than this, so they do nothing once
    // the browser or its Devices are gone.
    const std::weak_ptr<Devices> devices = devices_;

    auto add = [&](const QString &model, const QString &port) {
        const QByteArray name = model.toUtf8();
        const int index = gp_abilities_list_lookup_model(abilitiesList, name.constData());
        CameraAbilities abilities;
        // A model libgphoto2 does not know is logged and not reported. For a detected camera the
        // port still goes into detected, so the lookup is not repeated while detection keeps
        // seeing it.
        if (index < GP_OK || gp_abilities_list_get_abilities(abilitiesList, index, &abilities) < GP_OK) {
            qWarning().noquote() << QStringLiteral("gp_abilities_list_lookup_model(%1) -> %2").arg(model).arg(index);
            return;
        }
        runOnMainQueue([devices, model, port, abilities] {
            const auto known = devices.lock();
            // A port already in the table is ignored, so one port never yields two reported
            // devices.
            if (!known || !known->browser || known->byPort.contains(port))
                return;
            auto device = std::make_shared<GPhotoDevice>(model, port, abilities);
            known->byPort.emplace(port, device);
            if (ICADeviceBrowserDelegate *delegate = known->browser->delegate())
                delegate->deviceBrowserDidAddDevice(known->browser, device);
        });
    };
    auto remove = [&](const QString &port) {
        runOnMainQueue([devices, port] {
            const auto known = devices.lock();
            if (!known || !known->browser)
                return;
            const auto found = known->byPort.find(port);
            if (found == known->byPort.end())
                return;
            const std::shared_ptr<GPhotoDevice> device = found->second;
            known->byPort.erase(found);
            if (ICADeviceBrowserDelegate *delegate = known->browser->delegate())
                delegate->deviceBrowserDidRemoveDevice(known->browser, device);
        });
    };

    std::set<QString> givenPorts;
    std::map<QString, QString> detected; // port -> model
    auto detectOnce = [&] {
        std::optional<std::map<QString, QString>> detection = detect_();
        if (!detection)
            return;
        std::map<QString, QString> now = std::move(*detection);
        // Ports given by addCamera are removed from every detection, so detection can neither
        // remove nor re-add those cameras.
        std::erase_if(now, [&](const auto &entry) { return givenPorts.contains(entry.first); });
        // Removals are posted before additions. For example, with detected {usb:1→A} and now
        // {usb:1→B, usb:2→C}, the main queue first erases usb:1, then adds B on usb:1 and C on
        // usb:2. In the other order, the add would find usb:1 still present and be skipped.
        for (const auto &[port, model] : detected)
            if (!now.contains(port) || now.at(port) != model)
                remove(port);
        for (const auto &[port, model] : now)
            if (!detected.contains(port) || detected.at(port) != model)
                add(model, port);
        detected = std::move(now);
    };

    // Due immediately, so the timed browser detects as soon as its thread starts.
    auto nextDetection = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        std::vector<ModelAndPort> given;
        int detections = 0;
        {
            std::unique_lock guard(lock_);
            const auto due = [&] { return !given_.empty() || detectionsAsked_ > 0; };
            // Both waits return early on a stop request; the timed one also returns at
            // nextDetection even when nothing is queued.
            if (timed_)
                changed_.wait_until(guard, stop, nextDetection, due);
            else
                changed_.wait(guard, stop, due);
            given.swap(given_);
            // Requests add up: two detectNow calls before the thread wakes give detections = 2 and
            // two detectOnce runs.
            detections = std::exchange(detectionsAsked_, 0);
        }
        if (stop.stop_requested())
            break;
        for (const auto &[model, port] : given) {
            givenPorts.insert(port);
            add(model, port);
        }
        if (timed_ && std::chrono::steady_clock::now() >= nextDetection) {
            // The next deadline counts from now, not from the old deadline, so a late wake-up does
            // not cause a burst of detections.
            nextDetection = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            ++detections;
        }
        // Without a detection function, the detections that were asked for are simply dropped.
        for (; detect_ && detections > 0; --detections)
            detectOnce();
    }
    gp_abilities_list_free(abilitiesList);
    gp_context_unref(context);
}
