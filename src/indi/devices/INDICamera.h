#pragma once

#include "DriverAPI/CameraAPI.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class INDIDevice;
class INDIItem;

/// A CCD of an INDI server: its operations become requests for the standard CCD properties of its device,
/// and the frame arrives as a FITS file, sent by the server or written by it into the camera's own upload
/// folder, which is loaded and then deleted.
///
/// The server's definitions and updates arrive on a parser thread, the operations on the caller's thread;
/// single values are atomics, the values that belong together are under a small lock.
class INDICamera : public QKCamera {
public:
    explicit INDICamera(std::shared_ptr<INDIDevice> device);

    [[nodiscard]] const std::shared_ptr<INDIDevice> &device() const { return device_; }
    /// The device's alias.
    [[nodiscard]] QString name() const override;
    /// The device's name.
    [[nodiscard]] QString baseName() const override;
    [[nodiscard]] bool isINDI() const override { return true; }

    [[nodiscard]] std::vector<QKBinning> supportedBinning() const override;
    /// The binning of the last image.
    [[nodiscard]] QKBinning binning() const override;
    void setBinning(QKBinning binning) override;
    [[nodiscard]] QKResolution resolution() const override;
    [[nodiscard]] QKPizelSize pixelSize() const override;
    /// The subframe of the last image, its top counted from the top of the sensor.
    [[nodiscard]] QKFrame frame() const override;
    void setFrame(QKFrame frame) override;
    [[nodiscard]] bool canSubframe() const override { return true; }
    [[nodiscard]] bool hasShutter() const override { return false; }
    [[nodiscard]] bool hasCooler() const { return hasCooler_.load(); }
    [[nodiscard]] bool hasLocalUploadMode() const { return hasLocalUploadMode_.load(); }
    [[nodiscard]] double lastRemainingTime() const { return lastRemainingTime_.load(); }

    /// Asks to connect; the connection is reported once the server confirms it.
    bool connectWithDelegate(QKCameraDelegate &delegate) override;
    void disconnect() override;
    void startExposure(double duration, bool dark, bool preview) override;
    void abortExposure() override;

    [[nodiscard]] int64_t mask() const { return mask_.load(); }
    void setMask(int64_t mask) { mask_.store(mask); }

    /// The folder the server writes local-upload frames into, and the start of their names.
    [[nodiscard]] QString uploadFolder() const;
    [[nodiscard]] QString uploadPrefix() const;

    /// An item of the device was defined.
    void defined(const INDIItem &item);
    /// An item of the device was updated.
    void updated(const INDIItem &item);

private:
    void takeSensorOrFrame(const QString &key, const INDIItem &item);
    void deliver(const QString &path);
    void endWithoutImage();
    [[nodiscard]] bool isOwnUpload(const QString &path) const;

    const std::shared_ptr<INDIDevice> device_;

    mutable std::mutex lock_;
    std::vector<QKBinning> supportedBinning_{QKBinning{}};
    QKBinning lastBinning_;
    QKBinning requestedBinning_;
    QKFrame lastFrame_;
    QKFrame requestedFrame_;
    int64_t serverFrameY_ = 0;   // the frame's Y as the server counts it: from the bottom of the sensor
    QKResolution resolution_;
    QKPizelSize pixelSize_;
    QString compressionOff_;      // the member of "CCD_COMPRESSION" the device defined for no compression
    mutable QString uploadFolder_;

    std::atomic<bool> hasCooler_ = false;
    std::atomic<int64_t> maxHorBinning_ = 1;
    std::atomic<int64_t> maxVerBinning_ = 1;
    std::atomic<double> lastRemainingTime_ = 0;
    std::atomic<bool> hasLocalUploadMode_ = false;
    std::atomic<bool> localUploadModeUsed_ = false;
    std::atomic<bool> exposurePending_ = false;
    std::atomic<int64_t> mask_ = 0;
};
