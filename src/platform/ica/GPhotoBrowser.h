#pragma once

#include "platform/ica/ICADevice.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

/// Finds the cameras that libgphoto2 detects by itself, every 2 s on a thread of its own, and
/// reports those that came and went (told apart by their port) on the main thread. Cameras it
/// cannot detect can be given by model and port.
class GPhotoBrowser : public ICADeviceBrowser {
public:
    /// The cameras present now, port → libgphoto2 model; none when detection failed, which
    /// changes nothing (it must not read as every camera gone). Called on the browser's thread.
    using Detection = std::function<std::optional<std::map<QString, QString>>()>;

    /// Detects with libgphoto2 every 2 s.
    GPhotoBrowser();
    /// Detects with `detect` once per detectNow(), never by itself; without `detect` it reports
    /// only the cameras it is given.
    explicit GPhotoBrowser(Detection detect);
    ~GPhotoBrowser() override;

    void start() override;
    /// Offers the camera of this libgphoto2 model on this port ("Directory Browse", "disk:/folder");
    /// reported once its model is known, never removed. A model libgphoto2 does not know is logged.
    void addCamera(const QString &model, const QString &port);
    /// Asks for one detection, in turn with the others asked for.
    void detectNow();

private:
    struct Devices; // the reported devices, on the main thread
    GPhotoBrowser(Detection detect, bool timed);
    void run(std::stop_token stop);

    std::shared_ptr<Devices> devices_;
    std::mutex lock_;
    std::condition_variable_any changed_;
    std::vector<std::pair<QString, QString>> given_; // model and port, waiting for the thread
    int detectionsAsked_ = 0;                        // by detectNow, waiting for the thread
    const Detection detect_;
    const bool timed_;
    std::jthread thread_; // last: stopped and joined first
};
