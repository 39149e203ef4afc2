#pragma once

#include "platform/ica/GPhotoHandle.h"

#include <QByteArray>
#include <QString>

#include <gphoto2/gphoto2-abilities-list.h>

#include <functional>
#include <memory>
#include <mutex>

/// Held while libgphoto2 loads or unloads its camera and port libraries (listing the cameras,
/// opening or closing one), which it cannot do on two threads at once.
std::mutex &gphotoLibraryLock();

/// Text of a libgphoto2 result code.
QString gphotoResultText(int result);

/// One libgphoto2 camera, which is not safe to use from two threads: every call to it runs on the
/// camera's own thread, one after another, and hands its result to a callback on that thread.
/// The camera is opened before the first call that needs it, and again before the next call when
/// opening failed. A call whose link to the camera broke closes and reopens it once, right after.
class GPhotoCamera {
public:
    /// `model` as libgphoto2 names it ("Directory Browse"), `port` its port ("usb:001,004", "disk:/path").
    GPhotoCamera(QString model, QString port, const CameraAbilities &abilities);
    /// A camera that makes its calls on `handle`, which the camera's thread owns from now on.
    explicit GPhotoCamera(std::unique_ptr<GPhotoHandle> handle);
    /// Calls still waiting are dropped; a running one ends on its own and the camera is closed after it.
    ~GPhotoCamera();
    GPhotoCamera(const GPhotoCamera &) = delete;
    GPhotoCamera &operator=(const GPhotoCamera &) = delete;

    /// Opens the camera; the result code.
    void init(std::function<void(int result)> done);
    /// Takes a picture; the result code and where the camera stored it.
    void capture(std::function<void(int result, QString folder, QString name)> done);
    /// Reads a file into memory.
    void fileGet(const QString &folder, const QString &name, std::function<void(int result, QByteArray data)> done);
    void fileDelete(const QString &folder, const QString &name, std::function<void(int result)> done);

private:
    struct Worker;
    /// A call: gets the camera and the result of opening it (the camera is unusable below GP_OK);
    /// returns the result of what it did with the camera.
    using Job = std::function<int(GPhotoHandle &camera, int openResult)>;
    void post(Job job);

    std::shared_ptr<Worker> worker_;
};
