/*
 * Drives a CCD of an INDI device. Operations become property requests on the device, and the
 * server's definitions and updates feed back the sensor's geometry, capabilities and exposure
 * progress. Requested binning and frame are kept apart from those of the last image and are copied
 * over only when an image is delivered. Frames arrive either as a BLOB or, in local upload mode,
 * as a file the server writes into the camera's own folder; in both cases the file is loaded,
 * handed to the delegate, then removed. Definitions and updates arrive on the parser thread, while
 * operations come from the caller's thread; related values share lock_, and single flags are
 * atomics.
 */
#include "indi/devices/INDICamera.h"

#include "image/FITSImage.h"
#include "indi/INDIDevice.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"
#include "indi/devices/INDIDriverSupport.h"
#include "support/Defaults.h"
#include "support/PrivateFolder.h"
#include "support/TextConversions.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Items without a property count as IDLE.
INDIState stateOf(const INDIItem &item)
{
    const auto property = item.property();
    return property ? property->state() : INDIState::IDLE;
}

// Gives 0 for any item that is not a number item.
double numberOf(const INDIItem &item)
{
    const auto *number = dynamic_cast<const INDINumberItem *>(&item);
    return number ? number->value() : 0;
}

// Square binnings up to the device's maximum; for example a maximum of 3 gives 1x1 and 2x2, and a
// maximum of 0 or 1 gives only 1x1.
std::vector<QKBinning> binningsUpTo(int64_t max)
{
    if (max < 2)
        return {{1, 1}};
    if (max < 4)
        return {{1, 1}, {2, 2}};
    return {{1, 1}, {2, 2}, {4, 4}};
}

} // namespace

INDICamera::INDICamera(std::shared_ptr<INDIDevice> device) : device_(std::move(device)) {}

QString INDICamera::name() const { return device_->alias(); }

QString INDICamera::baseName() const { return device_->name(); }

std::vector<QKBinning> INDICamera::supportedBinning() const
{
    std::lock_guard guard(lock_);
    return supportedBinning_;
}

QKBinning INDICamera::binning() const
{
    std::lock_guard guard(lock_);
    return lastBinning_;
}

// The request is remembered and becomes binning() only when the next image is delivered.
void INDICamera::setBinning(QKBinning binning)
{
    {
        std::lock_guard guard(lock_);
        requestedBinning_ = binning;
    }
    device_->newNumberVector(QStringLiteral("CCD_BINNING"), {{QStringLiteral("HOR_BIN"), double(binning.horizontal)},
                                                            {QStringLiteral("VER_BIN"), double(binning.vertical)}});
}

QKResolution INDICamera::resolution() const
{
    std::lock_guard guard(lock_);
    return resolution_;
}

QKPizelSize INDICamera::pixelSize() const
{
    std::lock_guard guard(lock_);
    return pixelSize_;
}

QKFrame INDICamera::frame() const
{
    std::lock_guard guard(lock_);
    return lastFrame_;
}

// Converts the top-based frame into the server's bottom-based Y: with a sensor height of 1000, top
// 100 and height 200, Y is 1000 − 100 − 200 = 700. serverFrameY_ is stored so a later change of
// height can recompute the top.
void INDICamera::setFrame(QKFrame frame)
{
    int64_t y = 0;
    {
        std::lock_guard guard(lock_);
        requestedFrame_ = frame;
        y = resolution_.height - frame.top - frame.height;
        serverFrameY_ = y;
    }
    device_->newNumberVector(QStringLiteral("CCD_FRAME"), {{QStringLiteral("X"), double(frame.left)},
                                                          {QStringLiteral("Y"), double(y)},
                                                          {QStringLiteral("WIDTH"), double(frame.width)},
                                                          {QStringLiteral("HEIGHT"), double(frame.height)}});
}

// Always true, because the request is only queued; the delegate hears of the connection from
// updated() once the server switches CONNECT on.
bool INDICamera::connectWithDelegate(QKCameraDelegate &delegate)
{
    QKCamera::connectWithDelegate(delegate);
    device_->newSwitchVector(QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}});
    return true;
}

void INDICamera::disconnect()
{
    device_->newSwitchVector(QStringLiteral("CONNECTION"), {{QStringLiteral("DISCONNECT"), true}});
    QKCamera::disconnect();
}

QString INDICamera::uploadPrefix() const
{
    // The device object's address: fixed for the object, different between objects alive together.
    return QString::number(reinterpret_cast<quintptr>(device_.get()));
}

// Made once under lock_ and cached. An empty result (no private folder, or mkpath fails) leaves
// the cache empty, so the next call tries again.
QString INDICamera::uploadFolder() const
{
    std::lock_guard guard(lock_);
    if (uploadFolder_.isEmpty()) {
        const QString base = privateFolder();
        if (base.isEmpty())
            return {};
        const QString folder = base + QStringLiteral("/indi-camera-") + uploadPrefix();
        if (!QDir().mkpath(folder)) {
            qWarning().noquote() << QStringLiteral("Cannot make the upload folder ") + folder;
            return {};
        }
        uploadFolder_ = folder;
    }
    return uploadFolder_;
}

// The upload mode, compression and frame type are queued before the exposure request, which goes
// last.
void INDICamera::startExposure(double duration, bool dark, bool)
{
    // Cleared on every exposure and set again only when local upload settings were actually sent,
    // so a file path is accepted only for an exposure that asked for one.
    localUploadModeUsed_.store(false);
    if (hasLocalUploadMode_.load()) {
        const QString folder = defaults().boolForKey(QStringLiteral("useINDILocalUploadMode"), true) ? uploadFolder() : QString();
        if (!folder.isEmpty()) {
            device_->newSwitchVector(QStringLiteral("UPLOAD_MODE"), {{QStringLiteral("UPLOAD_LOCAL"), true}});
            device_->newTextVector(QStringLiteral("UPLOAD_SETTINGS"),
                                   {{QStringLiteral("UPLOAD_DIR"), folder}, {QStringLiteral("UPLOAD_PREFIX"), uploadPrefix()}});
            localUploadModeUsed_.store(true);
        } else {
            device_->newSwitchVector(QStringLiteral("UPLOAD_MODE"), {{QStringLiteral("UPLOAD_CLIENT"), true}});
        }
    }
    // Copied under the lock, then sent without holding it.
    QString compressionOff;
    {
        std::lock_guard guard(lock_);
        compressionOff = compressionOff_;
    }
    if (!compressionOff.isEmpty())
        device_->newSwitchVector(QStringLiteral("CCD_COMPRESSION"), {{compressionOff, true}});
    device_->newSwitchVector(QStringLiteral("CCD_FRAME_TYPE"),
                             {{dark ? QStringLiteral("FRAME_DARK") : QStringLiteral("FRAME_LIGHT"), true}});
    // Set before the exposure request is queued, so an immediate ALERT arriving on the parser
    // thread already finds it set.
    exposurePending_.store(true);
    markExposureStart();
    device_->newNumberVector(QStringLiteral("CCD_EXPOSURE"), {{QStringLiteral("CCD_EXPOSURE_VALUE"), duration}});
}

void INDICamera::abortExposure()
{
    device_->newSwitchVector(QStringLiteral("CCD_ABORT_EXPOSURE"), {{QStringLiteral("ABORT"), true}});
}

// Computes the number outside the lock, then updates geometry under it. Until an image has been
// delivered (lastFrame_.width is 0), the sensor size also becomes the requested frame.
void INDICamera::takeSensorOrFrame(const QString &key, const INDIItem &item)
{
    const double value = numberOf(item);
    const int64_t whole = wholeNumber(value);
    std::lock_guard guard(lock_);
    // The server counts the frame's Y from the other edge of the sensor, as it is sent.
    const auto frameTop = [this] { requestedFrame_.top = resolution_.height - serverFrameY_ - requestedFrame_.height; };
    // The top is recomputed each time the sensor height, the server's Y or the frame height
    // changes: a height of 1000, Y of 700 and frame height of 200 give top 1000 − 700 − 200 = 100.
    if (key == QStringLiteral("CCD_INFO.CCD_MAX_X")) {
        resolution_.width = whole;
        if (lastFrame_.width == 0)
            requestedFrame_.width = whole;
    } else if (key == QStringLiteral("CCD_INFO.CCD_MAX_Y")) {
        resolution_.height = whole;
        if (lastFrame_.width == 0)
            requestedFrame_.height = whole;
        frameTop();
    } else if (key == QStringLiteral("CCD_INFO.CCD_PIXEL_SIZE_X")) {
        pixelSize_.width = value;
    } else if (key == QStringLiteral("CCD_INFO.CCD_PIXEL_SIZE_Y")) {
        pixelSize_.height = value;
    } else if (key == QStringLiteral("CCD_FRAME.X")) {
        requestedFrame_.left = whole;
    } else if (key == QStringLiteral("CCD_FRAME.Y")) {
        serverFrameY_ = whole;
        frameTop();
    } else if (key == QStringLiteral("CCD_FRAME.WIDTH")) {
        requestedFrame_.width = whole;
    } else if (key == QStringLiteral("CCD_FRAME.HEIGHT")) {
        requestedFrame_.height = whole;
        frameTop();
    }
}

void INDICamera::defined(const INDIItem &item)
{
    if (isTracingINDI())
        traceINDIItem(QStringLiteral("INDICamera.defined "), device_->alias(), item);
    const QString key = item.key();
    // Either cooler property marks a cooler; a temperature counts only when it is writable.
    if (key == QStringLiteral("COOLER_CONNECTION.CONNECT_COOLER") || key == QStringLiteral("CCD_COOLER.COOLER_ON")) {
        hasCooler_.store(true);
    } else if (key == QStringLiteral("CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE")) {
        const auto property = item.property();
        if (property && property->permission() == INDIPermission::RW)
            hasCooler_.store(true);
    } else if (key == QStringLiteral("CCD_BINNING.HOR_BIN") || key == QStringLiteral("CCD_BINNING.VER_BIN")) {
        // A non-number item gives a maximum of 0, so only 1x1. supportedBinning_ follows whichever
        // axis was defined last.
        const auto *number = dynamic_cast<const INDINumberItem *>(&item);
        const int64_t max = number ? wholeNumber(number->max()) : 0;
        (key.endsWith(QStringLiteral("HOR_BIN")) ? maxHorBinning_ : maxVerBinning_).store(max);
        std::lock_guard guard(lock_);
        supportedBinning_ = binningsUpTo(max);
    } else if (key == QStringLiteral("CCD_COMPRESSION.INDI_DISABLED")) {
        std::lock_guard guard(lock_);
        compressionOff_ = QStringLiteral("INDI_DISABLED");
    } else if (key == QStringLiteral("CCD_COMPRESSION.CCD_RAW")) {
        std::lock_guard guard(lock_);
        if (compressionOff_.isEmpty())
            compressionOff_ = QStringLiteral("CCD_RAW");
    } else if (key == QStringLiteral("UPLOAD_MODE.UPLOAD_LOCAL")) {
        // Local upload is offered only when device_->isLocal() is true.
        const bool local = device_->isLocal();
        hasLocalUploadMode_.store(local);
        if (local)
            traceINDI(device_->alias(), QStringLiteral(" can use local upload mode"));
    } else {
        takeSensorOrFrame(key, item);
    }
}

void INDICamera::updated(const INDIItem &item)
{
    if (isTracingINDI())
        traceINDIItem(QStringLiteral("INDICamera.updated "), device_->alias(), item);
    const QString key = item.key();
    const auto *on = dynamic_cast<const INDISwitchItem *>(&item);
    if (key == QStringLiteral("CONNECTION.CONNECT")) {
        QKCameraDelegate *delegate = this->delegate();
        if (delegate && on && on->value()) {
            // Kept alive until the report: the delegate set now hears of it, even after a disconnect.
            auto self = weak_from_this().lock();
            // The report is deferred, while the disconnect below is reported at once.
            reportINDIConnectionLater([self, delegate, camera = this] { delegate->cameraNotificationConnected(camera, true); });
        }
    } else if (key == QStringLiteral("CONNECTION.DISCONNECT")) {
        QKCameraDelegate *delegate = this->delegate();
        if (delegate && on && on->value())
            delegate->cameraNotificationConnected(this, false);
    } else if (key == QStringLiteral("CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE")) {
        if (QKCameraDelegate *delegate = this->delegate())
            delegate->cameraNotificationTemperature(this, numberOf(item));
    } else if (key == QStringLiteral("CCD_EXPOSURE.CCD_EXPOSURE_VALUE")) {
        const INDIState state = stateOf(item);
        // BUSY carries the seconds still left. ALERT ends the exposure, and exchange() makes sure
        // only one end is reported for each pending exposure.
        if (state == INDIState::BUSY) {
            const double remaining = numberOf(item);
            lastRemainingTime_.store(remaining);
            if (QKCameraDelegate *delegate = this->delegate())
                delegate->cameraNotificationRemainingTime(this, remaining);
        } else if (state == INDIState::ALERT && exposurePending_.exchange(false)) {
            // A refused exposure never brings an image.
            localUploadModeUsed_.store(false);
            endWithoutImage();
        }
    } else if (key == QStringLiteral("CCD1.CCD1")) {
        const auto *blob = dynamic_cast<const INDIBLOBItem *>(&item);
        // Without a delegate the BLOB is ignored; a BLOB with no value still ends the exposure so
        // the delegate is not left waiting.
        if (!delegate())
            return;
        if (!blob || !blob->value()) {
            endWithoutImage();
            return;
        }
        deliver(*blob->value());
    } else if (key == QStringLiteral("CCD_FILE_PATH.FILE_PATH")) {
        // Accepts only an OK path, while a delegate is set, for an exposure that used local
        // upload; exchange() consumes that flag so at most one file is taken per exposure.
        if (stateOf(item) != INDIState::OK || !delegate() || !localUploadModeUsed_.exchange(false))
            return;
        const QString path = item.valueText();
        if (!isOwnUpload(path)) {
            qWarning().noquote() << QStringLiteral("The server named a file outside the upload folder, left alone: ") +
                                        loggedLine(path);
            endWithoutImage();
            return;
        }
        deliver(path);
    } else if (key == QStringLiteral("CCD_ABORT_EXPOSURE.ABORT")) {
        if (delegate())
            endWithoutImage();
    } else {
        takeSensorOrFrame(key, item);
    }
}

// Accepts only a regular, non-symlinked file whose name starts with uploadPrefix() and whose
// canonical parent folder is the upload folder itself. For example, a path running through
// "../other/" resolves to a different parent and is refused.
bool INDICamera::isOwnUpload(const QString &path) const
{
    const QString folder = uploadFolder();
    if (folder.isEmpty() || path.isEmpty())
        return false;
    const QFileInfo file(path);
    if (file.isSymLink() || !file.isFile() || !file.fileName().startsWith(uploadPrefix()))
        return false;
    const QString parent = QFileInfo(file.absolutePath()).canonicalFilePath();
    return !parent.isEmpty() && parent == QFileInfo(folder).canonicalFilePath();
}

// The last binning and frame are taken from the requests at delivery time. The file is removed
// after loading, whatever initWithPath() returned.
void INDICamera::deliver(const QString &path)
{
    {
        std::lock_guard guard(lock_);
        lastBinning_ = requestedBinning_;
        lastFrame_ = requestedFrame_;
    }
    exposurePending_.store(false);
    auto image = FITSImage::initWithPath(path);
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationImage(this, std::move(image));
    QFile::remove(path);
}

// A null image tells the delegate the exposure ended without a frame.
void INDICamera::endWithoutImage()
{
    exposurePending_.store(false);
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationImage(this, nullptr);
}
