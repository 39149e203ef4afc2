#pragma once

#include "DriverAPI/CameraAPI.h"
#include "drivers/canon/CanonHelper.h"
#include "drivers/canon/CanonTables.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

/// One Canon camera reached through the camera SDK. Exposures timed by the camera arrive as files
/// from the SDK; bulb exposures are counted down and closed by the camera's worker thread, which
/// also reports the battery every tenth step; live view delivers one frame per preview start.
class CanonCamera : public QKCamera, public CanonEventTarget {
public:
    /// A camera for the SDK reference, which it takes over (released when the camera goes). No
    /// session is opened yet.
    [[nodiscard]] static std::shared_ptr<CanonCamera> create(EdsCameraRef camera);
    ~CanonCamera() override;

    [[nodiscard]] EdsCameraRef cameraRef() const { return camera_; }
    /// Sensor key and processor generation of the model; below generation 4 the camera uses the
    /// legacy capture commands.
    [[nodiscard]] int chip() const { return chip_; }
    [[nodiscard]] int proc() const { return proc_; }
    [[nodiscard]] bool isLiveView() const { return liveView_.load(); }

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QKBinning binning() const override;
    void setBinning(QKBinning binning) override;
    [[nodiscard]] QKResolution resolution() const override;
    [[nodiscard]] QKPizelSize pixelSize() const override;
    /// Opens a session; false (told to the delegate as an error) when the camera refuses it.
    bool connectWithDelegate(QKCameraDelegate &delegate) override;
    /// Ends a running bulb exposure, then closes the session.
    void disconnect() override;
    /// Duration above 0 (not a preview): a bulb exposure of that many seconds; otherwise the
    /// camera's shutter speed. A preview fetches one live-view frame, turning live view on first;
    /// a frame the camera does not have ready at once follows from another thread.
    void startExposure(double duration, bool dark, bool preview) override;
    void abortExposure() override;
    /// Toggles the live-view zoom between x5 and fit.
    void zoomPreview() override;
    /// Temperature of the last image, from its maker note.
    [[nodiscard]] std::optional<double> temperature() const override;

    [[nodiscard]] QStringList supportedISO() const override;
    [[nodiscard]] QString ISO() const override;
    void setISO(const QString &value) override;
    [[nodiscard]] QStringList supportedShutter() const override;
    [[nodiscard]] QString shutter() const override;
    void setShutter(const QString &value) override;
    [[nodiscard]] QStringList supportedAperture() const override;
    [[nodiscard]] QString aperture() const override;
    void setAperture(const QString &value) override;
    [[nodiscard]] QStringList supportedExposureCompensation() const override;
    [[nodiscard]] QString exposureCompensation() const override;
    void setExposureCompensation(const QString &value) override;
    [[nodiscard]] QStringList supportedMetering() const override;
    [[nodiscard]] QString metering() const override;
    void setMetering(const QString &value) override;
    [[nodiscard]] QStringList supportedFocusing() const override;
    [[nodiscard]] QString focusing() const override;
    void setFocusing(const QString &value) override;
    [[nodiscard]] QStringList supportedWhiteBalance() const override;
    [[nodiscard]] QString whiteBalance() const override;
    void setWhiteBalance(const QString &value) override;
    [[nodiscard]] QStringList supportedQuality() const override;
    [[nodiscard]] QString quality() const override;
    void setQuality(const QString &value) override;

    // From the SDK's handlers.
    void propertyChanged(uint32_t property, uint32_t param) override;
    bool wantsFile() override;
    void imageReceived(std::shared_ptr<FITSImage> image, std::optional<double> temperature) override;
    void imageFailed(const QString &message) override;

private:
    explicit CanonCamera(EdsCameraRef camera);

    /// The exposure mode with its enable flags; nothing when the mode has no label.
    void reportMode(bool atConnection);
    [[nodiscard]] QStringList supported(EdsPropertyID property, CanonLabels table) const;
    [[nodiscard]] QString label(EdsPropertyID property, CanonLabels table) const;
    void write(EdsPropertyID property, CanonLabels table, const QString &value);
    /// One live-view frame, for a preview start or for live view coming on. The first try runs here
    /// when `firstTryHere` (the thread that stops the tries is this one); the others, if the camera
    /// has no frame ready, run on a thread of their own, which a stop joins. Nothing follows a stop
    /// that came after `generation`, the count of stops the fetch was asked under.
    void fetchLiveViewFrame(uint64_t generation, bool firstTryHere);
    /// Ends the retries of a live-view frame; a fetch asked for before this call reports nothing more.
    void stopLiveViewRetries();
    [[nodiscard]] uint64_t liveViewStops();

    void run(std::stop_token stop);
    void step(bool regular);
    /// Ends the open bulb exposure; true when this call ended it. The file of a bulb ended early
    /// is dropped whenever it arrives, unless the camera refused the end.
    bool endBulb(bool early);
    /// Takes one file off the count of files to drop; false when none was due.
    bool takeFileToDrop();
    void wakeWorker();
    [[nodiscard]] std::chrono::microseconds bulbElapsed() const;

    const EdsCameraRef camera_;
    const QString name_;
    const int chip_;
    const int proc_;
    const QKResolution resolution_;
    const QKPizelSize pixelSize_;
    void *token_ = nullptr;
    std::atomic<bool> legacy_ = false;
    std::atomic<bool> preview_ = false;
    std::atomic<bool> liveView_ = false;
    std::atomic<bool> zoom_ = false;
    std::atomic<double> duration_ = 0.0;
    std::atomic<double> remainingTime_ = 0.0;
    std::atomic<bool> aborted_ = false;
    // Files still due from bulbs ended by an abort: not frames anyone waits for. The camera offers
    // files in shot order, so they are the next ones it offers, however late.
    std::atomic<int> filesToDrop_ = 0;
    std::atomic<bool> hasTemperature_ = false;
    std::atomic<double> temperature_ = 0.0;

    // The open bulb exposure, timed on the clock's steady time from the shutter's opening.
    std::mutex bulbLock_;
    bool bulbOpen_ = false;
    std::chrono::microseconds bulbStart_{0};
    int bulbSteps_ = 0; // countdown steps reported so far
    int counter_ = 0;   // worker steps, for the battery report

    // A bulb's start and abort wake the worker from its pause, so its steps keep time with the shutter.
    std::mutex wakeLock_;
    std::stop_source wake_;
    uint64_t wakeups_ = 0;
    // Retries of a live-view frame, off the window's and the SDK's threads; a stop ends them. Fetches
    // start on both, so the thread is guarded, and each fetch belongs to a count of stops: live view
    // coming on fetches its first frame only if no stop came since a start asked for it.
    std::mutex liveViewLock_;
    uint64_t liveViewStops_ = 0;
    uint64_t liveViewRequest_ = 0;
    std::jthread liveViewRetries_;
    std::jthread thread_; // last: stopped and joined before the fields above go away
};
