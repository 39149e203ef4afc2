#pragma once

#include "platform/ica/ICADevice.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

/// Finds the cameras that libgphoto2 detects by itself, every 2 s on a thread of its own, and
/// reports those that came and went (told apart by their port) on the main thread. Cameras it
/// cannot detect can be given by model and port.
class GPhotoBrowser : public ICADeviceBrowser {
public:
    /// Without `autodetect` it reports only the cameras it is given.
    explicit GPhotoBrowser(bool autodetect = true);
    ~GPhotoBrowser() override;

    void start() override;
    /// Offers the camera of this libgphoto2 model on this port ("Directory Browse", "disk:/folder");
    /// reported once its model is known, never removed. A model libgphoto2 does not know is logged.
    void addCamera(const QString &model, const QString &port);

private:
    struct Devices; // the reported devices, on the main thread
    void run(std::stop_token stop);

    std::shared_ptr<Devices> devices_;
    std::mutex lock_;
    std::condition_variable_any changed_;
    std::vector<std::pair<QString, QString>> given_; // model and port, waiting for the thread
    const bool autodetect_;
    std::jthread thread_; // last: stopped and joined first
};
