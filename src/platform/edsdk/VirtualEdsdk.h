#pragma once

// The stand-in behind EDSDK.h: the SDK functions keep references, handlers and an event thread and
// hand camera work to a back-end; VirtualCanonCamera is the one back-end there is. Tests attach
// and detach cameras, make calls fail and read what was called.

#include "platform/edsdk/EDSDK.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace edsdk {

/// A file the camera offers for transfer.
struct CameraFile {
    QString name;
    QByteArray bytes;
    EdsUInt32 format = 0;
};

/// How a back-end tells the SDK that something happened; the SDK calls the handlers later, on its
/// event thread.
class CameraEvents {
public:
    virtual ~CameraEvents() = default;
    virtual void propertyChanged(EdsPropertyID property) = 0;
    /// The file is offered for transfer once `delay` has passed.
    virtual void fileReady(CameraFile file, std::chrono::microseconds delay) = 0;
};

/// One camera as the SDK functions see it. Called with no lock of the SDK held.
class CameraBackend {
public:
    virtual ~CameraBackend() = default;
    [[nodiscard]] virtual QString description() const = 0;
    /// Set once by the SDK when the camera is attached.
    virtual void setEvents(CameraEvents *events) = 0;
    virtual EdsError propertyDesc(EdsPropertyID property, std::vector<EdsInt32> &allowed) const = 0;
    virtual EdsError property(EdsPropertyID property, EdsUInt32 &value) const = 0;
    virtual EdsError setProperty(EdsPropertyID property, EdsUInt32 value) = 0;
    virtual EdsError command(EdsCameraCommand command, EdsInt32 parameter) = 0;
    virtual EdsError statusCommand(EdsCameraStatusCommand command, EdsInt32 parameter) = 0;
    virtual EdsError setCapacity(const EdsCapacity &capacity) = 0;
    /// One encoded live-view frame.
    virtual EdsError evfImage(QByteArray &frame) = 0;
};

/// Control of the stand-in for tests and demonstrations. Thread-safe.
class VirtualEdsdk {
public:
    /// Attaches the camera (its camera-added event follows on the event thread) and returns it.
    static void attach(const std::shared_ptr<CameraBackend> &camera);
    /// The camera's Shutdown event follows; it leaves the camera list at once and every call on it
    /// fails from now on.
    static void detach(const std::shared_ptr<CameraBackend> &camera);
    /// Every attached camera, in list order.
    [[nodiscard]] static std::vector<std::shared_ptr<CameraBackend>> cameras();

    /// The next `count` calls of the function (e.g. "EdsOpenSession") return `code`.
    static void failNext(const QString &function, int count, EdsError code);
    /// Every SDK call so far as "Function(arguments)", in order.
    [[nodiscard]] static QStringList calls();
    /// The calls of one function.
    [[nodiscard]] static QStringList calls(const QString &function);
    static void clearCalls();
    /// References handed out and not yet released (cameras held by the SDK itself not counted).
    [[nodiscard]] static int liveReferences();
    /// Installed handlers: camera-added, and state, property and object handlers of every camera.
    [[nodiscard]] static int installedHandlers();

    /// While held, events wait in the queue (tests use it to drop an owner with events pending).
    static void holdEvents(bool hold);
    /// Waits until every event due by now has been handled (handlers included); false at the deadline.
    [[nodiscard]] static bool drain(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    /// Detaches every camera without events, forgets handlers, failures and calls; for tests.
    static void reset();
};

/// A Canon body in software: properties with allowed values, timed and bulb shots with files, live
/// view and a lockable user interface.
class VirtualCanonCamera : public CameraBackend {
public:
    /// `legacyCommands`: the body knows BulbStart/BulbEnd and TakePicture but not the shutter
    /// button; otherwise the shutter button and TakePicture, but no BulbStart/BulbEnd.
    VirtualCanonCamera(QString description, bool legacyCommands);

    // Test side.
    /// Sets a value as the camera itself would (mode dial, battery), with its property event.
    void setCameraProperty(EdsPropertyID property, EdsUInt32 value);
    [[nodiscard]] EdsUInt32 cameraProperty(EdsPropertyID property) const;
    void setAllowedValues(EdsPropertyID property, std::vector<EdsInt32> values);
    /// Timed shots deliver their file after the shutter time times this factor (1 = real time).
    void setShotTimeFactor(double factor);
    /// The time a bulb's opening and closing are recorded on; steady real time unless set.
    void setClock(std::function<std::chrono::microseconds()> clock);
    /// The raw maker-note temperature of JPEG files (128 + degrees Celsius).
    void setTemperatureCode(int code);
    /// The next shot delivers these bytes under this name instead of a made file.
    void queueFile(QByteArray bytes, QString name);
    /// The next `count` live-view fetches find no frame.
    void setFailedEvfTries(int count);
    /// While held, the files of finished shots wait in the camera, as a busy body buffers them;
    /// letting go offers the waiting files in shot order.
    void holdFiles(bool hold);

    [[nodiscard]] bool isUILocked() const;
    [[nodiscard]] bool isShutterOpen() const;
    /// Open and close times of every bulb, in order.
    [[nodiscard]] std::vector<std::pair<std::chrono::microseconds, std::chrono::microseconds>> bulbs() const;
    [[nodiscard]] int shots() const;
    [[nodiscard]] std::optional<EdsCapacity> capacity() const;
    [[nodiscard]] int evfFrames() const;

    // SDK side.
    [[nodiscard]] QString description() const override;
    void setEvents(CameraEvents *events) override;
    EdsError propertyDesc(EdsPropertyID property, std::vector<EdsInt32> &allowed) const override;
    EdsError property(EdsPropertyID property, EdsUInt32 &value) const override;
    EdsError setProperty(EdsPropertyID property, EdsUInt32 value) override;
    EdsError command(EdsCameraCommand command, EdsInt32 parameter) override;
    EdsError statusCommand(EdsCameraStatusCommand command, EdsInt32 parameter) override;
    EdsError setCapacity(const EdsCapacity &capacity) override;
    EdsError evfImage(QByteArray &frame) override;

private:
    /// Under lock_: a timed shot; false when the shutter speed is Bulb.
    bool shoot();
    void openBulb();
    void closeBulb();
    /// Under lock_: the file of the next shot.
    CameraFile nextFile();
    /// Under lock_: offers the file once `delay` has passed, or keeps it while files are held.
    void offer(CameraFile file, std::chrono::microseconds delay);
    /// Under lock_: stores the value; true when it changed.
    bool store(EdsPropertyID property, EdsUInt32 value);

    const QString description_;
    const bool legacyCommands_;
    mutable std::mutex lock_;
    CameraEvents *events_ = nullptr;
    std::map<EdsPropertyID, EdsUInt32> values_;
    std::map<EdsPropertyID, std::vector<EdsInt32>> allowed_;
    double shotTimeFactor_ = 1.0;
    std::function<std::chrono::microseconds()> clock_;
    int temperatureCode_ = 150;
    std::vector<CameraFile> queuedFiles_;
    bool filesHeld_ = false;
    std::vector<std::pair<CameraFile, std::chrono::microseconds>> heldFiles_;
    int failedEvfTries_ = 0;
    bool uiLocked_ = false;
    bool bulbOpen_ = false;
    bool buttonPressed_ = false;
    std::chrono::microseconds bulbOpenedAt_{0};
    std::vector<std::pair<std::chrono::microseconds, std::chrono::microseconds>> bulbs_;
    int shots_ = 0;
    int fileNumber_ = 0;
    int evfFrames_ = 0;
    std::optional<EdsCapacity> capacity_;
};

/// A JPEG of the size with a Canon maker note holding the raw camera temperature.
[[nodiscard]] QByteArray cameraJpeg(int width, int height, const QString &model, int temperatureCode);
/// An uncompressed DNG of the 16-bit RGGB mosaic (width x height samples, rows top first) with an
/// identity colour matrix and neutral white balance.
[[nodiscard]] QByteArray dngFile(int width, int height, const std::vector<uint16_t> &mosaic, const QString &make,
                                 const QString &model);
/// A DNG of the size with a gentle pattern, as the camera's raw files.
[[nodiscard]] QByteArray cameraDng(int width, int height, const QString &model);

} // namespace edsdk
