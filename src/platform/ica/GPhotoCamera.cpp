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
    return QString::fromUtf8(folder.endsWith('/') ? folder + name : folder + '/' + name);
}

} // namespace

struct GPhotoCamera::Worker {
    const QString model;
    const QString port;
    const CameraAbilities abilities;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> jobs;
    bool ending = false;

    /// The camera's thread: opens the camera for the first call, runs the calls, closes it at the end.
    void run()
    {
        GPContext *context = gp_context_new();
        Camera *camera = nullptr;
        GPPortInfoList *ports = nullptr;
        int openResult = GP_ERROR;
        bool opened = false;
        for (;;) {
            Job job;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return ending || !jobs.empty(); });
                if (ending)
                    break;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            if (!opened || openResult < GP_OK) {
                opened = true;
                openResult = open(&camera, &ports, context);
            }
            job(camera, context, openResult);
        }
        if (camera) {
            std::lock_guard library(gphotoLibraryLock());
            gp_camera_exit(camera, context);
            gp_camera_unref(camera);
        }
        if (ports)
            gp_port_info_list_free(ports);
        gp_context_unref(context);
    }

    int open(Camera **camera, GPPortInfoList **ports, GPContext *context)
    {
        std::lock_guard library(gphotoLibraryLock());
        if (*camera) {
            gp_camera_exit(*camera, context);
            gp_camera_unref(*camera);
            *camera = nullptr;
        }
        if (!*ports) {
            gp_port_info_list_new(ports);
            if (const int result = gp_port_info_list_load(*ports); result < GP_OK) {
                log("gp_port_info_list_load", result);
                gp_port_info_list_free(*ports);
                *ports = nullptr;
                return result;
            }
        }
        const QByteArray path = port.toUtf8();
        const int index = gp_port_info_list_lookup_path(*ports, path.constData());
        GPPortInfo info;
        if (index < GP_OK || gp_port_info_list_get_info(*ports, index, &info) < GP_OK) {
            log("gp_port_info_list_lookup_path", index);
            return index < GP_OK ? index : GP_ERROR;
        }
        gp_camera_new(camera);
        gp_camera_set_abilities(*camera, abilities);
        gp_camera_set_port_info(*camera, info);
        const int result = gp_camera_init(*camera, context);
        if (result < GP_OK)
            log("gp_camera_init", result);
        return result;
    }

    /// One line with the call, what it was given and its result.
    void log(const char *call, int result, const QString &file = {}) const
    {
        const QString target = file.isEmpty() ? model : file + QStringLiteral(" of ") + model;
        qWarning().noquote() << QStringLiteral("%1(%2 on %3) -> %4 (%5)")
                                    .arg(QLatin1String(call), target, port)
                                    .arg(result)
                                    .arg(gphotoResultText(result));
    }
};

GPhotoCamera::GPhotoCamera(QString model, QString port, const CameraAbilities &abilities)
    : worker_(std::make_shared<Worker>(std::move(model), std::move(port), abilities))
{
    // The thread holds the worker: a call that runs long (a capture) never holds up the owner's end.
    std::thread([worker = worker_] { worker->run(); }).detach();
}

GPhotoCamera::~GPhotoCamera()
{
    std::lock_guard guard(worker_->lock);
    worker_->ending = true;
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
    post([done = std::move(done)](Camera *, GPContext *, int openResult) { done(openResult); });
}

void GPhotoCamera::capture(std::function<void(int, QString, QString)> done)
{
    post([worker = worker_.get(), done = std::move(done)](Camera *camera, GPContext *context, int openResult) {
        if (openResult < GP_OK)
            return done(openResult, {}, {});
        CameraFilePath path = {};
        const int result = gp_camera_capture(camera, GP_CAPTURE_IMAGE, &path, context);
        if (result < GP_OK)
            worker->log("gp_camera_capture", result);
        done(result, QString::fromUtf8(path.folder), QString::fromUtf8(path.name));
    });
}

void GPhotoCamera::fileGet(const QString &folder, const QString &name, std::function<void(int, QByteArray)> done)
{
    post([worker = worker_.get(), folder = folder.toUtf8(), name = name.toUtf8(),
          done = std::move(done)](Camera *camera, GPContext *context, int openResult) {
        if (openResult < GP_OK)
            return done(openResult, {});
        CameraFile *file = nullptr;
        gp_file_new(&file);
        int result = gp_camera_file_get(camera, folder.constData(), name.constData(), GP_FILE_TYPE_NORMAL, file, context);
        QByteArray data;
        if (result >= GP_OK) {
            const char *bytes = nullptr;
            unsigned long size = 0;
            result = gp_file_get_data_and_size(file, &bytes, &size);
            if (result >= GP_OK)
                data = QByteArray(bytes, qsizetype(size));
        }
        gp_file_unref(file);
        if (result < GP_OK)
            worker->log("gp_camera_file_get", result, filePath(folder, name));
        done(result, data);
    });
}

void GPhotoCamera::fileDelete(const QString &folder, const QString &name, std::function<void(int)> done)
{
    post([worker = worker_.get(), folder = folder.toUtf8(), name = name.toUtf8(),
          done = std::move(done)](Camera *camera, GPContext *context, int openResult) {
        if (openResult < GP_OK)
            return done(openResult);
        const int result = gp_camera_file_delete(camera, folder.constData(), name.constData(), context);
        if (result < GP_OK)
            worker->log("gp_camera_file_delete", result, filePath(folder, name));
        done(result);
    });
}
