#pragma once

#include "DriverAPI/DriverAPI.h"

#include <QDateTime>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class FITSImage;
class QKCamera;

/// Marker of things that can guide; nothing more is asked of them.
class QKGuider {
public:
    virtual ~QKGuider() = default;
};

class QKGuiderDelegate {
public:
    virtual ~QKGuiderDelegate() = default;
    /// Nothing sends it; kept for delegates that are asked for it.
    virtual void guiderNotification(QKGuider *guider, bool value) = 0;
};

/// What a connected camera reports to the camera window; called on any thread.
class QKCameraDelegate : public virtual QKDeviceDelegate, public QKGuiderDelegate {
public:
    /// Ready (true) or no longer connected (false).
    virtual void cameraNotificationConnected(QKCamera *camera, bool connected) = 0;
    /// Sensor temperature in degrees Celsius, none when unknown.
    virtual void cameraNotificationTemperature(QKCamera *camera, std::optional<double> temperature) = 0;
    /// Seconds left in the running exposure; 0 while the frame is read out.
    virtual void cameraNotificationRemainingTime(QKCamera *camera, double remainingTime) = 0;
    /// The frame with its header cards; nullptr when the exposure was aborted or failed.
    virtual void cameraNotificationImage(QKCamera *camera, std::shared_ptr<FITSImage> image) = 0;
    virtual void cameraNotificationBatteryLevel(QKCamera *camera, int64_t level) = 0;
    /// The flagged settings changed on the camera and are to be read again.
    virtual void cameraNotificationIsoChanged(QKCamera *camera, bool isoChanged, bool shutterChanged,
                                              bool apertureChanged, bool exposureCompensationChanged,
                                              bool meteringChanged, bool focusingChanged,
                                              bool whiteBalanceChanged, bool qualityChanged) = 0;
    /// The exposure mode as shown to the user and which functions it offers.
    virtual void cameraNotificationMode(QKCamera *camera, const QString &mode, bool tetheringEnabled,
                                        bool previewEnabled, bool isoEnabled, bool shutterEnabled,
                                        bool apertureEnabled, bool exposureCompensationEnabled,
                                        bool meteringEnabled, bool focusingEnabled,
                                        bool whiteBalanceEnabled, bool qualityEnabled) = 0;
};

/// The abstract camera. Settings a camera does not have keep the inert base answers: "Undefined",
/// an empty list, nothing done.
class QKCamera : public QKDevice, public QKGuider {
public:
    /// Replaces the image's header cards with the camera's own (SIMPLE ... DATE-OBS). A duration
    /// above 0 is a timed exposure counted by the camera; otherwise the camera's shutter speed was used.
    virtual void addHeaders(FITSImage &image, double duration);

    /// The connected window, or nullptr; read it once per notification.
    [[nodiscard]] QKCameraDelegate *delegate() const { return delegate_.load(); }

    [[nodiscard]] virtual std::vector<QKBinning> supportedBinning() const;
    [[nodiscard]] virtual QKBinning binning() const;
    virtual void setBinning(QKBinning binning);
    [[nodiscard]] virtual bool hasColourBinning() const;
    [[nodiscard]] virtual QKResolution resolution() const = 0;
    [[nodiscard]] virtual QKPizelSize pixelSize() const = 0;
    /// The subframe to read out; the whole sensor unless the camera subframes.
    [[nodiscard]] virtual QKFrame frame() const;
    virtual void setFrame(QKFrame frame);
    [[nodiscard]] virtual bool canSubframe() const;
    [[nodiscard]] virtual bool hasShutter() const;
    [[nodiscard]] virtual double gain() const;
    virtual void setGain(double gain);
    [[nodiscard]] virtual double gamma() const;
    virtual void setGamma(double gamma);

    /// Stores the delegate; every camera's own connect does this first. Always true.
    virtual bool connectWithDelegate(QKCameraDelegate &delegate);
    /// Tells the delegate, if any, that the camera is no longer connected, then forgets it; every
    /// camera's own disconnect stops its own work first.
    virtual void disconnect();
    /// Starts one exposure: duration 0 uses the camera's shutter speed, above 0 is a bulb exposure
    /// of that many seconds counted by the camera. Ends with cameraNotificationImage.
    virtual void startExposure(double duration, bool dark, bool preview) = 0;
    /// Ends the running exposure; the camera then reports an image notification without an image.
    virtual void abortExposure() = 0;
    /// Advances the live-view zoom by one step.
    virtual void zoomPreview();
    /// Sensor temperature in degrees Celsius; none unless the camera has one.
    [[nodiscard]] virtual std::optional<double> temperature() const;

    [[nodiscard]] virtual QStringList supportedISO() const;
    [[nodiscard]] virtual QString ISO() const;
    virtual void setISO(const QString &value);
    [[nodiscard]] virtual QStringList supportedShutter() const;
    [[nodiscard]] virtual QString shutter() const;
    virtual void setShutter(const QString &value);
    [[nodiscard]] virtual QStringList supportedAperture() const;
    [[nodiscard]] virtual QString aperture() const;
    virtual void setAperture(const QString &value);
    [[nodiscard]] virtual QStringList supportedExposureCompensation() const;
    [[nodiscard]] virtual QString exposureCompensation() const;
    virtual void setExposureCompensation(const QString &value);
    [[nodiscard]] virtual QStringList supportedMetering() const;
    [[nodiscard]] virtual QString metering() const;
    virtual void setMetering(const QString &value);
    [[nodiscard]] virtual QStringList supportedFocusing() const;
    [[nodiscard]] virtual QString focusing() const;
    virtual void setFocusing(const QString &value);
    [[nodiscard]] virtual QStringList supportedWhiteBalance() const;
    [[nodiscard]] virtual QString whiteBalance() const;
    virtual void setWhiteBalance(const QString &value);
    [[nodiscard]] virtual QStringList supportedQuality() const;
    [[nodiscard]] virtual QString quality() const;
    virtual void setQuality(const QString &value);

protected:
    /// Records that the exposure starts now: the next frame's DATE-OBS. Every camera calls it when
    /// its exposure begins; without it DATE-OBS falls back to DATE minus the duration.
    void markExposureStart();

private:
    std::atomic<QKCameraDelegate *> delegate_ = nullptr;
    std::mutex exposureStartLock_;
    std::optional<QDateTime> exposureStart_;
};

/// Base of every camera driver.
class QKCameraDriver : public QKDriver {
protected:
    using QKDriver::QKDriver;
};

/// Web address in the PROGRAM card; at most 52 characters keep the card within 80 columns.
extern const QString PROGRAM_ADDRESS;

/// One card "<prefix>'<text>'<suffix>" with the text made safe for FITS: characters outside
/// printable ASCII become '?', quotes are doubled, and the text is cut so the card stays within
/// 80 columns (the suffix is dropped first when even an empty text would not fit).
[[nodiscard]] QString quotedCard(const QString &prefix, const QString &text, const QString &suffix);
