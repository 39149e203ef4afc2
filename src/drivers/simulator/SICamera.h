#pragma once

#include "DriverAPI/CameraAPI.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

/// A camera without hardware: it turns the sample frames "Mono" and "Mono_2x2" into exposures with a
/// countdown, a readout pause, noise and dark frames, blurred by the simulated focuser's distance from 0.
/// Timed exposures are counted by a worker thread ticking once a second; exposures shorter than a
/// second run on the background queue.
class SICamera : public QKCamera {
public:
    /// `sampleFolder` holds Mono.fits and Mono_2x2.fits; `resolution` is the size of Mono.fits.
    SICamera(QString sampleFolder, QKResolution resolution);
    ~SICamera() override;

    [[nodiscard]] QString name() const override;
    [[nodiscard]] std::vector<QKBinning> supportedBinning() const override;
    /// The binning of the frame being made or last made.
    [[nodiscard]] QKBinning binning() const override;
    /// Takes effect with the next frame.
    void setBinning(QKBinning binning) override;
    [[nodiscard]] QKResolution resolution() const override;
    [[nodiscard]] QKPizelSize pixelSize() const override;
    /// The subframe of the frame being made or last made.
    [[nodiscard]] QKFrame frame() const override;
    /// Takes effect with the next frame.
    void setFrame(QKFrame frame) override;
    [[nodiscard]] bool canSubframe() const override;
    [[nodiscard]] std::optional<double> temperature() const override;

    bool connectWithDelegate(QKCameraDelegate &delegate) override;
    void disconnect() override;
    /// Below 1 s the exposure runs on the background queue; otherwise the worker counts it down.
    /// The preview flag is ignored.
    void startExposure(double duration, bool dark, bool preview) override;
    /// Reported within a second as an image notification without an image.
    void abortExposure() override;

private:
    struct Request {
        QKBinning binning;
        QKFrame frame;
    };

    void run(std::stop_token stop);
    void tick(std::stop_token stop);
    void exposeShort(double duration, uint64_t connection);
    /// The delegate while the connection is the given one; nullptr once it has ended.
    [[nodiscard]] QKCameraDelegate *delegateOf(uint64_t connection) const;
    /// Copies the requested binning and frame to the last ones and returns them.
    Request takeRequest();
    /// The sample cut, blurred and noised, with its cards; nullptr when the sample cannot be loaded.
    std::shared_ptr<FITSImage> makeFrame(const Request &request, double duration);

    const QString sampleFolder_;
    const QKResolution resolution_;
    mutable std::mutex requestLock_;
    QKBinning lastBinning_;
    QKBinning requestedBinning_;
    QKFrame lastFrame_;
    QKFrame requestedFrame_;
    std::atomic<double> duration_ = 0.0;
    std::atomic<double> remainingTime_ = 0.0;
    std::atomic<bool> aborted_ = false;
    std::atomic<bool> dark_ = false;
    // Short exposures still running; while there are any, they report an abort themselves.
    std::atomic<int> shortExposures_ = 0;
    // Counts disconnects: a short exposure reports only to the connection it was started under.
    std::atomic<uint64_t> connection_ = 0;
    std::jthread thread_;   // last: stopped and joined before the fields above go away
};

/// Offers exactly one camera simulator, or none (with a message) when its samples are missing.
class SICameraDriver : public QKCameraDriver {
public:
    /// Makes the driver and reports its camera before returning. Samples are read from
    /// `sampleFolder`, by default the program's own folder.
    [[nodiscard]] static std::shared_ptr<SICameraDriver> create(QKDriverDelegate &delegate,
                                                                const QString &sampleFolder = defaultSampleFolder());
    [[nodiscard]] QString name() const override;
    /// The folder beside the program that holds Mono.fits and Mono_2x2.fits.
    [[nodiscard]] static QString defaultSampleFolder();

private:
    using QKCameraDriver::QKCameraDriver;
};
