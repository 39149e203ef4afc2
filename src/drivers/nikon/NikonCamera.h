#pragma once

#include "DriverAPI/CameraAPI.h"
#include "drivers/nikon/NikonSource.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

/// A Nikon camera attached to a MAID3 module. Exposures timed by the camera's shutter speed arrive as
/// items of its source; bulb exposures are counted down by a worker thread from the moment the
/// shutter opened; live view delivers one frame per preview start.
class NikonCamera : public QKCamera, public NikonSourceDelegate {
public:
    /// The camera of a source, made the source's delegate; nullptr without a source.
    [[nodiscard]] static std::shared_ptr<NikonCamera> initWithCamera(std::shared_ptr<NikonSource> camera, int32_t type,
                                                                     const QString &name);
    ~NikonCamera() override;

    [[nodiscard]] const std::shared_ptr<NikonSource> &source() const { return camera_; }
    /// The sensor number derived from the camera type; 0 when the type is unknown.
    [[nodiscard]] int32_t chip() const { return chip_; }
    [[nodiscard]] int32_t cameraType() const { return type_; }

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QKBinning binning() const override;
    void setBinning(QKBinning binning) override;
    [[nodiscard]] QKResolution resolution() const override;
    [[nodiscard]] QKPizelSize pixelSize() const override;
    [[nodiscard]] std::optional<double> temperature() const override;

    bool connectWithDelegate(QKCameraDelegate &delegate) override;
    void disconnect() override;
    /// Duration above 0 is a bulb exposure, otherwise the camera's shutter speed is used; a preview
    /// is one live-view frame. The dark flag changes nothing.
    void startExposure(double duration, bool dark, bool preview) override;
    void abortExposure() override;
    /// The next live-view zoom step, sent with the next frame.
    void zoomPreview() override;
    /// Replaces the global background queue that runs the starts, so a test can hold a start back.
    void setBackgroundQueue(std::function<void(std::function<void()>)> queue);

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

    /// Reports the exposure mode and the controls it enables. An unreadable mode is read again up to
    /// three times, half a second apart, then left unreported.
    void setMode();
    void changed(uint32_t capability) override;
    void changedValue(uint32_t capability) override;
    void imageReceived(std::shared_ptr<FITSImage> image) override;

    /// Labels of the tables; "Undefined" for a value a table lacks.
    [[nodiscard]] static QString exposureModeLabel(int64_t value);
    [[nodiscard]] static QString meteringLabel(int64_t value);
    [[nodiscard]] static QString focusingLabel(int64_t value);

private:
    NikonCamera(std::shared_ptr<NikonSource> camera, int32_t type, const QString &name);

    void thread(std::stop_token stop);
    void tick();
    void sleepUntilNextTick(std::stop_token stop);
    void wakeWorker();
    void reportMode(int attempt);
    void startBulb(double duration);
    void startTimed();
    void liveViewFrame();
    [[nodiscard]] int64_t steadyMilliseconds() const;

    [[nodiscard]] QStringList texts(uint32_t capability) const;
    [[nodiscard]] QString text(uint32_t capability) const;
    void writeTwice(uint32_t capability, const NikonValue &value);
    [[nodiscard]] std::optional<int64_t> integerTwice(uint32_t capability) const;

    const std::shared_ptr<NikonSource> camera_;
    const QString name_;
    const int32_t type_;
    const int32_t chip_;
    const QKResolution resolution_;
    const QKPizelSize pixelSize_;
    std::atomic<bool> liveView_ = false;
    std::atomic<double> duration_ = 0.0;
    std::atomic<double> remainingTime_ = 0.0;
    std::atomic<bool> aborted_ = false;
    std::atomic<int64_t> zoom_ = 0;
    std::atomic<int64_t> zoomReq_ = 0;
    std::atomic<int64_t> zoomMax_ = 0;
    std::atomic<bool> bulbSupport_ = false;
    std::function<void(std::function<void()>)> backgroundQueue_; // empty: the global one
    // The bulb exposure: whether its shutter is opening or open, when it opened and when the next
    // countdown step is due (milliseconds of the device clock's steady time). An abort or a disconnect
    // while the shutter opens leaves the close to the opener, once the open has returned.
    enum class Bulb { Closed, Opening, Open };
    std::mutex bulbLock_;
    Bulb bulb_ = Bulb::Closed;
    bool closeOnceOpen_ = false;
    bool connected_ = false;
    int64_t bulbOpened_ = 0;
    int64_t bulbNextStep_ = 0;
    // Live-view frames still running, and a count of aborts: a frame started before an abort reports nothing.
    std::atomic<int> previewsInFlight_ = 0;
    std::atomic<uint64_t> liveViewAborts_ = 0;
    std::mutex wakeLock_;
    std::stop_source wake_;
    std::jthread thread_; // last: stopped before the fields above go away
};
