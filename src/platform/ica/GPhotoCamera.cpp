/*
 * Runs every libgphoto2 call for one camera on a detached thread of its own. GPhotoCamera queues
 * jobs into a shared Worker, whose thread pops them in order. Before a job, the thread opens the
 * handle if it has never been opened or the last open failed, then passes the job the camera and
 * the open result. After a link failure it reopens once. LibraryHandle does the port, camera and
 * file work, taking the shared library lock only to load port info, open or close.
 */
#include "platform/ica/GPhotoCamera.h"

#include <QDebug>

#include <gphoto2/gphoto2-camera.h>
#include <gphoto2/gphoto2-context.h>
#include <gphoto2/gphoto2-file.h>
#include <gphoto2/gphoto2-port-info-list.h>
#include <gphoto2/gphoto2-result.h>

#include <condition_variable>
#include <deque>
#include <thread>

std::mutex &gphotoLibraryLock()
{
    // A function-local static, so every caller shares one mutex, built on first use from whichever
    // thread gets there first.
    static std::mutex lock;
    return lock;
}

QString gphotoResultText(int result)
{
    return QString::fromUtf8(gp_result_as_string(result));
}

namespace {

QString filePath(const QByteArray &folder, const QByteArray &name)
{
    // Joins without doubling the slash: ("/store", "a.jpg") gives "/store/a.jpg", and ("/",
    // "a.jpg") gives "/a.jpg".
    return QString::fromUtf8(folder.endsWith('/') ? folder + name : folder + '/' + name);
}

/// The camera as libgphoto2 drives it.
class LibraryHandle : public GPhotoHandle {
public:
    LibraryHandle(QString model, QString port, const CameraAbilities &abilities)
        : model_(std::move(model)), port_(std::move(port)), abilities_(abilities), context_(gp_context_new())
    {
    }

    ~LibraryHandle() override
    {
        close();
        if (ports_)
            gp_port_info_list_free(ports_);
        gp_context_unref(context_);
    }

    QString description() const override { return QStringLiteral("%1 on %2").arg(model_, port_); }

    int open() override
    {
        std::lock_guard library(gphotoLibraryLock());
        // The port list is loaded on the first open and kept. If loading fails it is freed and
        // left null, so the next open tries again.
        if (!ports_) {
            gp_port_info_list_new(&ports_);
            if (const int result = gp_port_info_list_load(ports_); result < GP_OK) {
                log("gp_port_info_list_load", result);
                gp_port_info_list_free(ports_);
                ports_ = nullptr;
                return result;
            }
        }
        const QByteArray path = port_.toUtf8();
        const int index = gp_port_info_list_lookup_path(ports_, path.constData());
        GPPortInfo info;
        if (index < GP_OK || gp_port_info_list_get_info(ports_, index, &info) < GP_OK) {
            log("gp_port_info_list_lookup_path", index);
            // A lookup error code is passed on unchanged; a found index whose info cannot be read
            // becomes GP_ERROR.
            return index < GP_OK ? index : GP_ERROR;
        }
        // Makes a new camera object on each open; the worker calls close() before every open,
        // which releases the previous one.
        gp_camera_new(&camera_);
        gp_camera_set_abilities(camera_, abilities_);
        gp_camera_set_port_info(camera_, info);
        const int result = gp_camera_init(camera_, context_);
        // A failed init leaves camera_ set, so the following close() still exits and releases it.
        if (result < GP_OK)
            log("gp_camera_init", result);
        return result;
    }

    void close() override
    {
        if (!camera_)
            return;
        std::lock_guard library(gphotoLibraryLock());
        gp_camera_exit(camera_, context_);
        gp_camera_unref(camera_);
        camera_ = nullptr;
    }

    int capture(QString &folder, QString &name) override
    {
        // Zeroed so that folder and name come out empty when the capture fails.
        CameraFilePath path = {};
        const int result = gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &path, context_);
        if (result < GP_OK)
            log("gp_camera_capture", result);
        folder = QString::fromUtf8(path.folder);
        name = QString::fromUtf8(path.name);
        return result;
    }

    int fileGet(const QByteArray &folder, const QByteArray &name, QByteArray &data) override
    {
        CameraFile *file = nullptr;
        gp_file_new(&file);
        int result = gp_camera_file_get(camera_, folder.constData(), name.constData(), GP_FILE_TYPE_NORMAL, file, context_);
        if (result >= GP_OK) {
            const char *bytes = nullptr;
            unsigned long size = 0;
            result = gp_file_get_data_and_size(file, &bytes, &size);
            if (result >= GP_OK)
                data = QByteArray(bytes, qsizetype(size));
        }
        gp_file_unref(file);
        if (result < GP_OK)
            log("gp_camera_file_get", result, filePath(folder, name));
        return result;
    }

    int fileDelete(const QByteArray &folder, const QByteArray &name) override
    {
        const int result = gp_camera_file_delete(camera_, folder.constData(), name.constData(), context_);
        if (result < GP_OK)
            log("gp_camera_file_delete", result, filePath(folder, name));
        return result;
    }

private:
    /// One line with the call, what it was given and its result.
    void log(const char *call, int result, const QString &file = {}) const
    {
        // For a failed read of "/store/a.jpg" this gives "gp_camera_file_get(/store/a.jpg of Model
        // on usb:001,004) -> code (text)"; without a file, only the model is named.
        const QString target = file.isEmpty() ? model_ : file + QStringLiteral(" of ") + model_;
        qWarning().noquote() << QStringLiteral("%1(%2 on %3) -> %4 (%5)")
                                    .arg(QLatin1String(call), target, port_)
                                    .arg(result)
                                    .arg(gphotoResultText(result));
    }

    const QString model_;
    const QString port_;
    const CameraAbilities abilities_;
    GPContext *const context_;
    GPPortInfoList *ports_ = nullptr;
    Camera *camera_ = nullptr;
};

} // namespace

struct GPhotoCamera::Worker {
    const std::unique_ptr<GPhotoHandle> camera;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> jobs;
    bool ending = false;

    /// The camera's thread: opens the camera for the first call, runs the calls, closes it at the end.
    void run()
    {
        int openResult = GP_ERROR;
        bool opened = false;
        for (;;) {
            Job job;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return ending || !jobs.empty(); });
                // Checked only between jobs, so a running job always finishes; jobs still queued
                // at that point are never run.
                if (ending)
                    break;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Opens lazily, just before a job, and retries before every later job while opening
            // keeps failing. The close() first drops a half-opened camera.
            if (!opened || openResult < GP_OK) {
                opened = true;
                camera->close();
                openResult = camera->open();
            }
            // The job, and the callback inside it, runs here on this thread and outside the lock,
            // so new jobs can be queued meanwhile.
            const int result = job(*camera, openResult);
            // Once per failure: a reopen that fails leaves the next call to open it again.
            if (openResult >= GP_OK && isLinkFailure(result)) {
                qWarning().noquote()
                    << QStringLiteral("Reopening %1 after: %2").arg(camera->description(), gphotoResultText(result));
                camera->close();
                openResult = camera->open();
            }
        }
        // May run after the owner is gone; the Worker stays alive through the shared_ptr the
        // thread holds.
        camera->close();
    }
};

GPhotoCamera::GPhotoCamera(QString model, QString port, const CameraAbilities &abilities)
    : GPhotoCamera(std::make_unique<LibraryHandle>(std::move(model), std::move(port), abilities))
{
}

GPhotoCamera::GPhotoCamera(std::unique_ptr<GPhotoHandle> handle) : worker_(std::make_shared<Worker>(std::move(handle)))
{
    // The thread holds the worker: a call that runs long (a capture) never holds up the owner's end.
    std::thread([worker = worker_] { worker->run(); }).detach();
}

GPhotoCamera::~GPhotoCamera()
{
    std::lock_guard guard(worker_->lock);
    worker_->ending = true;
    // Drops the waiting jobs without calling their callbacks; a job already running still calls
    // its own afterwards.
    worker_->jobs.clear();
    worker_->changed.notify_all();
}

void GPhotoCamera::post(Job job)
{
    std::lock_guard guard(worker_->lock);
    worker_->jobs.push_back(std::move(job));
    worker_->changed.notify_all();
}

void GPhotoCamera::init(std::function<void(int)> done)
{
    // Only reports the open result. After a failed open, a new init therefore makes the worker try
    // opening again first.
    post([done = std::move(done)](GPhotoHandle &, int openResult) {
        done(openResult);
        return openResult;
    });
}

void GPhotoCamera::capture(std::function<void(int, QString, QString)> done)
{
    post([done = std::move(done)](GPhotoHandle &camera, int openResult) {
        // When opening failed the camera is not touched: the open error becomes the capture's
        // result, with an empty folder and name. Since openResult is below GP_OK, the worker's
        // reopen check skips this job.
        if (openResult < GP_OK) {
            done(openResult, {}, {});
            return openResult;
        }
        QString folder;
        QString name;
        const int result = camera.capture(folder, name);
        done(result, folder, name);
        return result;
    });
}

void GPhotoCamera::fileGet(const QString &folder, const QString &name, std::function<void(int, QByteArray)> done)
{
    // Paths are converted to UTF-8 now, on the caller's thread, and carried into the job by value.
    post([folder = folder.toUtf8(), name = name.toUtf8(), done = std::move(done)](GPhotoHandle &camera, int openResult) {
        if (openResult < GP_OK) {
            done(openResult, {});
            return openResult;
        }
        QByteArray data;
        const int result = camera.fileGet(folder, name, data);
        done(result, data);
        return result;
    });
}

void GPhotoCamera::fileDelete(const QString &folder, const QString &name, std::function<void(int)> done)
{
    post([folder = folder.toUtf8(), name = name.toUtf8(), done = std::move(done)](GPhotoHandle &camera, int openResult) {
        if (openResult < GP_OK) {
            done(openResult);
            return openResult;
        }
        const int result = camera.fileDelete(folder, name);
        done(result);
        return result;
    });
}
