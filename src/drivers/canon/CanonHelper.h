#pragma once

#include "platform/edsdk/EDSDK.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class DeviceClock;
class FITSImage;

/// Whether a transferred camera file is kept beside its frame as the original; written at the
/// start of every exposure, read when the file arrives.
extern std::atomic<bool> canonSaveOriginal;

/// What the SDK's handlers report to: the driver (cameras attached and shut down) or a camera.
/// Called on the SDK's threads.
class CanonEventTarget {
public:
    virtual ~CanonEventTarget() = default;
    virtual void cameraAdded() {}
    virtual void cameraRemoved() {}
    virtual void propertyChanged(uint32_t property, uint32_t param) {}
    /// The camera offers a file. False: it is still transferred, so the camera lets it go, but it
    /// makes no image and its failures are not told.
    virtual bool wantsFile() { return true; }
    virtual void imageReceived(std::shared_ptr<FITSImage> image, std::optional<double> temperature) {}
    /// An image was on its way and is lost; the message tells the user which step failed.
    virtual void imageFailed(const QString &message) {}
};

/// The SDK traffic of the Canon camera and driver: properties, commands, captures, live view, file
/// transfer and the handlers. Stateless but for `canonSaveOriginal`; callable from any thread.
class CanonHelper {
public:
    CanonHelper() = delete;

    /// A handler context that names the target without keeping it alive: a handler whose target
    /// is gone does nothing. Unregister it before the target goes, after removing its handlers.
    [[nodiscard]] static void *registerTarget(std::weak_ptr<CanonEventTarget> target);
    static void unregisterTarget(void *token);
    [[nodiscard]] static std::shared_ptr<CanonEventTarget> targetOf(void *token);

    /// The camera's description; "" (logged) when it cannot be read.
    [[nodiscard]] static QString nameOf(EdsCameraRef camera);
    /// The values the camera allows now, in its order; empty (logged) when it cannot say.
    [[nodiscard]] static std::vector<int64_t> supportedValuesOf(EdsPropertyID property, EdsCameraRef camera);
    /// The 4-byte value (0 to 4294967295); -1 (logged) when it cannot be read.
    [[nodiscard]] static int64_t getProperty(EdsPropertyID property, EdsCameraRef camera);
    /// Writes the low four bytes of the value; false (logged) when refused.
    static bool setProperty(EdsPropertyID property, int64_t value, EdsCameraRef camera);
    static bool sendCommand(EdsCameraCommand command, int64_t parameter, EdsCameraRef camera);
    static bool sendStatusCommand(EdsCameraStatusCommand command, int64_t parameter, EdsCameraRef camera);

    /// Live-view zoom x5 when on, fit to the screen when off.
    static bool setLiveViewZoom(bool on, EdsCameraRef camera);
    /// Moves the live-view output to the computer (on) or back to the camera's screen (off); the
    /// camera confirms with a property event.
    static bool setLiveView(bool on, EdsCameraRef camera);
    /// A shot timed by the camera's shutter speed; its file arrives later through the object handler.
    static bool geImage(bool legacy, EdsCameraRef camera);
    /// Opens (start) or closes a bulb exposure; the camera's controls stay locked while it is open.
    static bool setBulb(bool start, bool legacy, EdsCameraRef camera);
    /// Fetches one live-view frame and hands it to the target, trying up to 100 times 100 ms apart
    /// on the clock; false (told to the target) when no frame came. Blocks until then.
    static bool getLiveViewImage(CanonEventTarget &target, DeviceClock &clock, EdsCameraRef camera);
    /// Makes a frame of the stream's bytes for the target: with the file's original when `info` is
    /// given and originals are kept, and the temperature of its maker note. False (told to the
    /// target) when the bytes do not decode.
    static bool downloadImage(CanonEventTarget &target, EdsStreamRef stream, const EdsDirectoryItemInfo *info);
    /// The sensor temperature in degrees Celsius that a Canon maker note in the file holds.
    [[nodiscard]] static std::optional<double> temperatureOf(const QByteArray &file);

    static void setCameraAddedHandler(void *token);
    static void setStateEventHandler(void *token, EdsCameraRef camera);
    static void setPropertyEventHandler(void *token, EdsCameraRef camera);
    static void setObjectEventHandler(void *token, EdsCameraRef camera);
    static void removeCameraAddedHandler();
    static void removeStateEventHandler(EdsCameraRef camera);
    static void removePropertyEventHandler(EdsCameraRef camera);
    static void removeObjectEventHandler(EdsCameraRef camera);
};

/// One live-view frame on its way: the stream and image reference that its tries share, released
/// when it goes. Its tries may go on on another thread than the first.
class CanonLiveViewFetch {
public:
    CanonLiveViewFetch(CanonEventTarget &target, EdsCameraRef camera);
    ~CanonLiveViewFetch();
    CanonLiveViewFetch(const CanonLiveViewFetch &) = delete;
    CanonLiveViewFetch &operator=(const CanonLiveViewFetch &) = delete;

    /// One try, at once; true when the fetch is over: the frame handed over, or the failure told.
    bool tryOnce();
    /// Tries on, 100 ms apart on the clock, until the fetch is over; true when a frame was handed
    /// over. A stop ends the tries without telling the target.
    bool finish(DeviceClock &clock, std::stop_token stop = {});

private:
    void fail();

    CanonEventTarget &target_;
    const EdsCameraRef camera_;
    EdsStreamRef stream_ = nullptr;
    EdsEvfImageRef image_ = nullptr;
    int tries_ = 0;
    bool over_ = false;
    bool delivered_ = false;
};
