/*
 * Builds and serves the program's own INDI device: four groups of switch, number and text vectors
 * that mirror the camera and focuser windows and hold the FITS header values clients write.
 * Publishers read the windows first, then change the model inside publish under the model lock,
 * and send the resulting texts after the lock is released. Client writes are stored by the base
 * class on the connection's thread. Their effects on the windows are then queued to the main
 * thread through onMainThread, and the windows' reactions come back through the publishers.
 * setCCDInfo links the FITS optics to the telescope client's field of view.
 */
#include "indi/devices/QVServer.h"

#include "DriverAPI/CameraAPI.h"
#include "app/QKStatusController.h"
#include "app/TelescopeService.h"
#include "indi/INDIDevice.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"
#include "indi/devices/ServedWindows.h"
#include "support/Dispatch.h"

#include <charconv>
#include <cmath>

namespace {

const QString camera = QStringLiteral("CAMERA");
const QString captureName = QStringLiteral("CAPTURE");
const QString abortName = QStringLiteral("ABORT");
const QString batch = QStringLiteral("BATCH");
const QString nameName = QStringLiteral("NAME");
const QString focuser = QStringLiteral("FOCUSER");
const QString stepName = QStringLiteral("STEP");
const QString moveName = QStringLiteral("MOVE");
const QString fitsHeaderName = QStringLiteral("FITS_HEADER");

// Bounds for one number member; addNumber gives every member the "%g" format and a step of 0.
struct NumberSpec {
    const char *name;
    const char *label;
    double min;
    double max;
};

// Members are appended in call order, and that order is the member order clients see in the
// vector.
std::shared_ptr<INDINumberItem> addNumber(const std::shared_ptr<INDIProperty> &property, const NumberSpec &spec)
{
    auto item = std::make_shared<INDINumberItem>(property, QString::fromLatin1(spec.name), QStringLiteral("%g"), spec.min,
                                                 spec.max, 0, QString::fromLatin1(spec.label));
    property->items().append(item);
    return item;
}

// The label is optional; the switch starts with its default value.
std::shared_ptr<INDISwitchItem> addSwitch(const std::shared_ptr<INDIProperty> &property, const QString &name,
                                          std::optional<QString> label)
{
    auto item = std::make_shared<INDISwitchItem>(property, name, std::move(label));
    property->items().append(item);
    return item;
}

/// "%20g" in the C locale: six significant digits, right-aligned in twenty columns.
QString headerNumber(double value)
{
    // Example: 1234.5678 becomes "1234.57", padded with 13 leading blanks to 20 columns.
    // Thirty-two bytes hold the longest six-digit general form, such as "-1.23457e-308".
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return QString::fromLatin1(buffer, result.ptr - buffer).rightJustified(20);
}

/// The name of the first member switched on, in the request's order; none when none is on.
std::optional<QString> firstOn(const QMap<QString, bool> &values)
{
    // The map is walked from begin(), and the first key whose value is true wins; an empty map or
    // one with all false gives none.
    for (auto member = values.begin(); member != values.end(); ++member)
        if (member.value())
            return member.key();
    return std::nullopt;
}

/// The first member switched on when the pop-up lists it; none when none is on or its title is unknown
/// (logged: selecting an unknown title would leave the pop-up without a choice).
std::optional<QString> listedTitle(const QMap<QString, bool> &values, const QStringList &titles)
{
    // No member on passes through as none, without a log line.
    const std::optional<QString> title = firstOn(values);
    if (title && !titles.contains(*title)) {
        qInfo("INDI device Queltvor: no device is listed under the chosen name");
        return std::nullopt;
    }
    return title;
}

// Index 0 or below means no choice and gives IDLE. A choice gives OK once the device is connected
// and BUSY until then; for example, selected 2 while unconnected gives BUSY.
INDIState selectionState(int selected, bool connected)
{
    if (selected <= 0)
        return INDIState::IDLE;
    return connected ? INDIState::OK : INDIState::BUSY;
}

// Member i is the pop-up's i-th title, as redefine built it, so exactly the selected index is on.
// With an index past the end no member is on, and members that are not switches are skipped.
void setSwitches(INDISwitchProperty &property, int selected)
{
    for (qsizetype i = 0; i < property.items().size(); ++i)
        if (auto *item = dynamic_cast<INDISwitchItem *>(property.items()[i].get()))
            item->setValue(i == selected);
}

} // namespace

// Writes the device's own texts to every client, without keeping the server alive from its own model.
class QVServer::DeviceWriter : public INDIWriter {
public:
    // Holds the server weakly: once the server is gone, texts from the device model are dropped.
    explicit DeviceWriter(std::weak_ptr<QVServer> server) : server_(std::move(server)) {}
    void write(const QString &text) override
    {
        if (const auto server = server_.lock())
            server->write(text);
    }
    [[nodiscard]] QString host() const override { return QStringLiteral("localhost"); }

private:
    std::weak_ptr<QVServer> server_;
};

QVServer::QVServer(Key) {}

QVServer::~QVServer() = default;

std::shared_ptr<QVServer> QVServer::create()
{
    // build calls shared_from_this, so it can only run once make_shared owns the server, and it
    // runs under the model lock like every other model change.
    auto server = std::make_shared<QVServer>(Key{});
    server->withModel([&] { server->build(); });
    // Only now: a client that connects at once finds the whole device.
    if (!server->initWithName(deviceName))
        qWarning("INDI device %s: cannot listen for clients; the device serves nobody", qUtf8Printable(deviceName));
    return server;
}

void QVServer::build()
{
    // The device owns the writer, and the writer points back only weakly, so the server and its
    // device do not keep each other alive.
    application_ = std::make_shared<INDIDevice>(
        std::make_shared<DeviceWriter>(std::static_pointer_cast<QVServer>(shared_from_this())), deviceName);
    const auto group = [&](const char *name) { return std::make_shared<INDIGroup>(application_, QString::fromLatin1(name)); };
    // CAMERA and FOCUSER start with no members; redefine fills them from the windows' pop-up
    // titles.
    const auto switches = [](const std::shared_ptr<INDIGroup> &owner, const QString &name, const char *label) {
        return std::make_shared<INDISwitchProperty>(owner, name, INDIState::IDLE, INDIPermission::RW, INDIRule::ONE_OF_MANY_RULE,
                                                    QString::fromLatin1(label));
    };
    const auto numbers = [](const std::shared_ptr<INDIGroup> &owner, const char *name, const char *label, INDIPermission permission) {
        return std::make_shared<INDINumberProperty>(owner, QString::fromLatin1(name), INDIState::IDLE, permission,
                                                    QString::fromLatin1(label));
    };

    // Writable controls: camera choice, capture/abort, batch settings and the frame name.
    const auto cameraGroup = group("Camera Controller");
    cameraProperty_ = switches(cameraGroup, camera, "Camera");
    captureProperty_ = switches(cameraGroup, captureName, "Capture");
    // CAPTURE and ABORT share one ONE_OF_MANY vector, so a client switches between starting and
    // stopping a batch.
    captureItem_ = addSwitch(captureProperty_, captureName, QStringLiteral("Capture"));
    abortItem_ = addSwitch(captureProperty_, abortName, QStringLiteral("Abort"));
    batchProperty_ = numbers(cameraGroup, "BATCH", "Batch", INDIPermission::RW);
    durationItem_ = addNumber(batchProperty_, {"DURATION", "Duration [s]", 0, 10000});
    timelapseItem_ = addNumber(batchProperty_, {"TIMELAPSE", "Time lapse [s]", 0, 10000});
    countItem_ = addNumber(batchProperty_, {"COUNT", "Count", 0, 10000});
    nameProperty_ = std::make_shared<INDITextProperty>(cameraGroup, nameName, INDIState::IDLE, INDIPermission::RW,
                                                       QStringLiteral("Name"));
    nameItem_ = std::make_shared<INDITextItem>(nameProperty_, nameName, QStringLiteral("Name"));
    nameProperty_->items().append(nameItem_);
    cameraGroup->setProperties({cameraProperty_, captureProperty_, batchProperty_, nameProperty_});

    // Read-only values that only the publishers change.
    const auto infoGroup = group("Info");
    ccdInfoProperty_ = numbers(infoGroup, "CCD_INFO", "CCD info", INDIPermission::RO);
    ccdWidthItem_ = addNumber(ccdInfoProperty_, {"CCD_MAX_X", "Resolution x [pixels]", 0, 10000});
    ccdHeightItem_ = addNumber(ccdInfoProperty_, {"CCD_MAX_Y", "Resolution y [pixels]", 0, 10000});
    pixelWidthItem_ = addNumber(ccdInfoProperty_, {"CCD_PIXEL_SIZE_X", "Pixel size x [microns]", 0, 10000});
    pixelHeightItem_ = addNumber(ccdInfoProperty_, {"CCD_PIXEL_SIZE_Y", "Pixel size y [microns]", 0, 10000});
    captureInfoProperty_ = numbers(infoGroup, "CAPTURE_INFO", "Capture info", INDIPermission::RO);
    currentImageItem_ = addNumber(captureInfoProperty_, {"CURRENT_IMAGE", "Current image", 0, 1000});
    remainingTimeItem_ = addNumber(captureInfoProperty_, {"REMAINING_TIME", "Remaining time [s]", 0, 10000});
    focuserInfoProperty_ = numbers(infoGroup, "FOCUSER_INFO", "Focuser info", INDIPermission::RO);
    // The position range is symmetric, so a focuser can report positions on either side of zero.
    positionItem_ = addNumber(focuserInfoProperty_, {"FOCUSER_POSITION", "Position", -65535, 65535});
    infoGroup->setProperties({ccdInfoProperty_, captureInfoProperty_, focuserInfoProperty_});

    const auto focuserGroup = group("Focuser Controller");
    focuserProperty_ = switches(focuserGroup, focuser, "Focuser");
    stepProperty_ = numbers(focuserGroup, "STEP", "Step", INDIPermission::RW);
    stepItem_ = addNumber(stepProperty_, {"STEP", "Step", 0, 10000});
    moveProperty_ = switches(focuserGroup, moveName, "Move");
    inwardItem_ = addSwitch(moveProperty_, QStringLiteral("INWARD"), QStringLiteral("Inward"));
    outwardItem_ = addSwitch(moveProperty_, QStringLiteral("OUTWARD"), QStringLiteral("Outward"));
    focuserGroup->setProperties({focuserProperty_, stepProperty_, moveProperty_});

    // RA, DEC, SITELONG and SITELAT are kept in no field: only fitsHeader reads them, by walking
    // the vector's items. Aperture and focal length are kept because setCCDInfo needs them for the
    // field of view.
    const auto fitsGroup = group("FITS");
    fitsHeaderProperty_ = numbers(fitsGroup, "FITS_HEADER", "FITS Header", INDIPermission::RW);
    addNumber(fitsHeaderProperty_, {"RA", "JNow RA [hours]", 0, 24});
    addNumber(fitsHeaderProperty_, {"DEC", "JNow Dec [degrees]", -90, 90});
    apertureItem_ = addNumber(fitsHeaderProperty_, {"APERTURE", "Telescope aperture [mm]", 0, 10000});
    focallenItem_ = addNumber(fitsHeaderProperty_, {"FOCALLEN", "Telescope focal length [mm]", 0, 10000});
    addNumber(fitsHeaderProperty_, {"SITELONG", "Site longitude [degrees +E]", 0, 360});
    addNumber(fitsHeaderProperty_, {"SITELAT", "Site latitude [degrees +N]", -90, 90});
    fitsGroup->setProperties({fitsHeaderProperty_});

    application_->setGroups({cameraGroup, infoGroup, focuserGroup, fitsGroup});
}

QList<std::shared_ptr<INDIDevice>> QVServer::devices() const
{
    return {application_};
}

// Sending happens only after withModel returns, so writing to clients never runs under the model
// lock; texts go out in the order the closure returns them.
void QVServer::publish(const std::function<QStringList()> &change)
{
    QStringList texts;
    withModel([&] { texts = change(); });
    for (const QString &text : std::as_const(texts))
        write(text);
}

void QVServer::redefine(const std::shared_ptr<INDISwitchProperty> &property, const QStringList &titles, int selected)
{
    publish([&] {
        QList<std::shared_ptr<INDIItem>> items;
        // A fresh item is made for each title and the old members are replaced. A selected index
        // of -1 or one past the end leaves every member off.
        for (qsizetype i = 0; i < titles.size(); ++i) {
            auto item = std::make_shared<INDISwitchItem>(property, titles[i]);
            item->setValue(i == selected);
            items.append(item);
        }
        property->setItems(items);
        // Clients merge a definition into the vector they know: only a deleted one takes the new members.
        return QStringList{property->delProperty(), property->defVector()};
    });
}

// Publishers.

void QVServer::defCamera()
{
    // Without a camera window, the vector keeps the members it has.
    if (cameraController_)
        redefine(cameraProperty_, cameraController_->cameraTitles(), cameraController_->selectedCamera());
}

void QVServer::defFocuser()
{
    if (focuserController_)
        redefine(focuserProperty_, focuserController_->focuserTitles(), focuserController_->selectedFocuser());
}

void QVServer::setCamera()
{
    if (!cameraController_)
        return;
    // Every window value is read before the lock is taken, so the closure touches only the model.
    const ServedCameraWindow &window = *cameraController_;
    const int selected = window.selectedCamera();
    const bool connected = window.cameraConnected();
    const double duration = window.duration(), timeLapse = window.timeLapse(), count = window.count();
    const QString name = window.name();
    publish([&] {
        cameraProperty_->setState(selectionState(selected, connected));
        setSwitches(*cameraProperty_, selected);
        // Everything below follows from the CAMERA state, so a camera that is chosen but not yet
        // connected (BUSY) counts as not ready.
        const bool ok = cameraProperty_->state() == INDIState::OK;
        captureItem_->setValue(false);
        // With the camera ready and no batch running, ABORT is on and CAPTURE off; setCapture
        // flips them once a batch runs.
        abortItem_->setValue(ok);
        captureProperty_->setState(ok ? INDIState::OK : INDIState::IDLE);
        batchProperty_->setState(captureProperty_->state());
        // When the camera is not ready, batch values and name are sent as zero and empty rather
        // than as the window's values.
        durationItem_->setValue(ok ? duration : 0);
        timelapseItem_->setValue(ok ? timeLapse : 0);
        countItem_->setValue(ok ? count : 0);
        nameProperty_->setState(captureProperty_->state());
        nameItem_->setValue(ok ? name : QString());
        captureInfoProperty_->setState(captureProperty_->state());
        return QStringList{cameraProperty_->setVector(), captureProperty_->setVector(), batchProperty_->setVector(),
                           nameProperty_->setVector(), captureInfoProperty_->setVector()};
    });
    // Called after publish has returned, because setCCDInfo takes the model lock itself and may
    // also send the field of view.
    setCCDInfo();
}

void QVServer::setCapture()
{
    // Without a camera window, remaining is 0, which counts as not capturing.
    const qint64 remaining = cameraController_ ? cameraController_->remainingCount() : 0;
    publish([&] {
        // Relies on the CAMERA state that setCamera last stored in the model.
        if (cameraProperty_->state() == INDIState::OK) {
            // A preview keeps the count negative: it counts as capturing.
            const bool capturing = remaining != 0;
            captureItem_->setValue(capturing);
            abortItem_->setValue(!capturing);
            captureProperty_->setState(capturing ? INDIState::BUSY : INDIState::OK);
        } else {
            captureItem_->setValue(false);
            abortItem_->setValue(false);
            captureProperty_->setState(INDIState::IDLE);
        }
        captureInfoProperty_->setState(captureProperty_->state());
        return QStringList{captureProperty_->setVector(), captureInfoProperty_->setVector()};
    });
}

void QVServer::setBatch()
{
    if (!cameraController_)
        return;
    const double duration = cameraController_->duration(), timeLapse = cameraController_->timeLapse(),
                 count = cameraController_->count();
    publish([&] {
        durationItem_->setValue(duration);
        timelapseItem_->setValue(timeLapse);
        countItem_->setValue(count);
        return QStringList{batchProperty_->setVector()};
    });
}

void QVServer::setName()
{
    if (!cameraController_)
        return;
    const QString name = cameraController_->name();
    publish([&] {
        nameItem_->setValue(name);
        return QStringList{nameProperty_->setVector()};
    });
}

void QVServer::setCaptureInfo()
{
    if (!cameraController_)
        return;
    // The window's progress is sent as the remaining time.
    const double index = double(cameraController_->imageIndex()), remaining = cameraController_->progress();
    publish([&] {
        currentImageItem_->setValue(index);
        remainingTimeItem_->setValue(remaining);
        return QStringList{captureInfoProperty_->setVector()};
    });
}

void QVServer::setCCDInfo()
{
    // Without a camera, the resolution and pixel size go out as zeros and CCD_INFO goes IDLE.
    const std::shared_ptr<QKCamera> device = cameraController_ ? cameraController_->device() : nullptr;
    // Asked of the camera before the model lock is taken: a camera may take locks of its own.
    const QKResolution resolution = device ? device->resolution() : QKResolution{0, 0};
    const QKPizelSize pixel = device ? device->pixelSize() : QKPizelSize{0, 0};
    std::optional<std::pair<double, double>> fieldOfView;
    publish([&] {
        ccdWidthItem_->setValue(double(resolution.width));
        ccdHeightItem_->setValue(double(resolution.height));
        pixelWidthItem_->setValue(pixel.width);
        pixelHeightItem_->setValue(pixel.height);
        ccdInfoProperty_->setState(device ? INDIState::OK : INDIState::IDLE);
        const double focalLength = focallenItem_->value();
        // Both optics values must be nonzero, though only the focal length enters the formula.
        // Example: 4000 pixels × 3.76 µm / 1000 mm = 15.04 mrad; 15.04 × 34380 / 600000 ≈ 0.862
        // degrees.
        if (focalLength != 0 && apertureItem_->value() != 0) {
            // Pixels times micrometres over millimetres are milliradians; 0.0573 degrees each.
            fieldOfView = {ccdWidthItem_->value() * 34380 * pixelWidthItem_->value() / focalLength / 600000,
                           ccdHeightItem_->value() * 34380 * pixelHeightItem_->value() / focalLength / 600000};
        }
        return QStringList{ccdInfoProperty_->setVector()};
    });
    // Sent outside the model lock, and only with a telescope client; the two-value setFOV leaves
    // the client's stored angle alone.
    if (fieldOfView && qmClient_)
        qmClient_->setFOV(fieldOfView->first, fieldOfView->second);
}

QStringList QVServer::fitsHeader()
{
    QStringList cards;
    // Each number item in the FITS vector gives one card, in vector order; zero values are left
    // out.
    withModel([&] {
        for (const auto &item : fitsHeaderProperty_->items()) {
            const auto *number = dynamic_cast<const INDINumberItem *>(item.get());
            // A value that is not a number would spoil the whole header.
            if (!number || number->value() == 0 || !std::isfinite(number->value()))
                continue;
            // The keyword is padded to eight columns: "RA" gets six blanks; the eight-letter
            // "FOCALLEN" gets none.
            const QString &name = number->name();
            cards << name + SPACES.mid(name.size()) + QStringLiteral("= ") + headerNumber(number->value()) +
                         QStringLiteral(" / ") + number->label().value_or(QString());
        }
    });
    return cards;
}

void QVServer::setFocuser()
{
    if (!focuserController_)
        return;
    // All window values are read before the lock, as in setCamera.
    const int selected = focuserController_->selectedFocuser();
    const bool connected = focuserController_->focuserConnected();
    const double step = focuserController_->step();
    publish([&] {
        focuserProperty_->setState(selectionState(selected, connected));
        setSwitches(*focuserProperty_, selected);
        // Only the OK branch clears the move switches. Only the other branch zeroes the position
        // and sets FOCUSER_INFO to IDLE; setPosition sets it back to OK.
        if (focuserProperty_->state() == INDIState::OK) {
            stepItem_->setValue(step);
            stepProperty_->setState(INDIState::OK);
            inwardItem_->setValue(false);
            outwardItem_->setValue(false);
            moveProperty_->setState(INDIState::OK);
        } else {
            stepItem_->setValue(0);
            stepProperty_->setState(INDIState::IDLE);
            moveProperty_->setState(INDIState::IDLE);
            positionItem_->setValue(0);
            focuserInfoProperty_->setState(INDIState::IDLE);
        }
        return QStringList{stepProperty_->setVector(), moveProperty_->setVector(), focuserProperty_->setVector(),
                           focuserInfoProperty_->setVector()};
    });
}

void QVServer::setStep()
{
    if (!focuserController_)
        return;
    const double step = focuserController_->step();
    publish([&] {
        stepItem_->setValue(step);
        return QStringList{stepProperty_->setVector()};
    });
}

void QVServer::setMoveInward(bool inward, bool outward)
{
    publish([&] {
        inwardItem_->setValue(inward);
        outwardItem_->setValue(outward);
        // MOVE stays BUSY while either direction is on.
        moveProperty_->setState(inward || outward ? INDIState::BUSY : INDIState::OK);
        return QStringList{moveProperty_->setVector()};
    });
}

void QVServer::setPosition(int64_t position)
{
    publish([&] {
        // Any reported position marks the focuser info as valid.
        positionItem_->setValue(double(position));
        focuserInfoProperty_->setState(INDIState::OK);
        return QStringList{focuserInfoProperty_->setVector()};
    });
}

// Client writes.

void QVServer::onMainThread(const std::optional<QString> &message, std::function<void(QVServer &)> steps)
{
    // A request with no message and no window steps needs nothing on the main thread.
    if (!message && !steps)
        return;
    // The queued closure holds the server weakly; if the server is gone by the time it runs, the
    // request is dropped.
    std::weak_ptr<QVServer> self = std::static_pointer_cast<QVServer>(shared_from_this());
    runOnMainQueue([self, message, steps = std::move(steps)] {
        if (const auto server = self.lock()) {
            // The message is shown first, even when there are no steps.
            server->showMessage(message);
            if (steps)
                steps(*server);
        }
    });
}

// Nothing is shown without a message or a status controller. The text is passed as an argument to
// the fixed "%@" format.
void QVServer::showMessage(const std::optional<QString> &message) const
{
    // Any host may send one: it is shown as it is, never read as a format.
    if (message && statusController_)
        statusController_->postMessage(QStringLiteral("%@"), {*message});
}

void QVServer::newTextVector(const QString &device, const QString &property, const QMap<QString, QString> &values,
                             const std::optional<QString> &message)
{
    // The base stores the client's values into the model first; what is read back afterwards is
    // what the base kept.
    INDIApplicationServer::newTextVector(device, property, values, message);
    // Requests for other devices show no message here.
    if (device != deviceName)
        return;
    if (property != nameName) {
        onMainThread(message, nullptr);
        return;
    }
    QString name;
    // Read under the lock on the connection's thread; the closure gets a copy.
    withModel([&] { name = nameItem_->value(); });
    // The window is given the name first, then told that it changed.
    onMainThread(message, [name](QVServer &server) {
        if (!server.cameraController_)
            return;
        // The window makes a file name piece of it: the client's text never reaches a path as it is.
        server.cameraController_->setName(name);
        server.cameraController_->nameChanged();
    });
}

void QVServer::newNumberVector(const QString &device, const QString &property, const QMap<QString, double> &values,
                               const std::optional<QString> &message)
{
    // Stored first, so the reads below see the request's values.
    INDIApplicationServer::newNumberVector(device, property, values, message);
    if (device != deviceName)
        return;
    if (property == batch) {
        double duration = 0, timeLapse = 0, count = 0;
        withModel([&] {
            duration = durationItem_->value();
            timeLapse = timelapseItem_->value();
            count = countItem_->value();
        });
        // The closure captures copies, so it does not depend on the model when it runs later.
        onMainThread(message, [=](QVServer &server) {
            ServedCameraWindow *window = server.cameraController_;
            if (!window)
                return;
            window->setDuration(duration);
            window->setTimeLapse(timeLapse);
            window->setCount(count);
            // Change notices follow only after all three values are set.
            window->durationChanged();
            window->timeLapseChanged();
            window->countChanged();
        });
    } else if (property == stepName) {
        double step = 0;
        withModel([&] { step = stepItem_->value(); });
        onMainThread(message, [step](QVServer &server) {
            if (!server.focuserController_)
                return;
            server.focuserController_->setStep(step);
            server.focuserController_->stepChanged();
        });
    } else if (property == fitsHeaderName) {
        // A new aperture or focal length can change the field of view, so CCD info and FOV are
        // sent again.
        onMainThread(message, [](QVServer &server) { server.setCCDInfo(); });
    } else {
        onMainThread(message, nullptr);
    }
}

void QVServer::newSwitchVector(const QString &device, const QString &property, const QMap<QString, bool> &values,
                               const std::optional<QString> &message)
{
    // Switch requests for this device do not go through the base, so the switch is not stored from
    // the request. The window acts on it, and its publishers report the result.
    if (device != deviceName) {
        // Not this device's: the base class serves no other, so nothing changes.
        INDIApplicationServer::newSwitchVector(device, property, values, message);
        return;
    }
    if (property == camera)
        onMainThread(message, [values](QVServer &server) { server.selectCamera(values); });
    else if (property == captureName)
        onMainThread(message, [values](QVServer &server) { server.capture(values); });
    else if (property == focuser)
        onMainThread(message, [values](QVServer &server) { server.selectFocuser(values); });
    else if (property == moveName)
        onMainThread(message, [values](QVServer &server) { server.move(values); });
    else {
        // Unknown properties show the message and fall back to the base class.
        onMainThread(message, nullptr);
        INDIApplicationServer::newSwitchVector(device, property, values, message);
    }
}

void QVServer::selectCamera(const QMap<QString, bool> &values)
{
    // Without a window, or with no member on, nothing happens and nothing is logged.
    ServedCameraWindow *window = cameraController_;
    if (!window || !firstOn(values))
        return;
    // Switching cameras now would disconnect the one exposing and lose its frame.
    if (!window->isCameraChoiceEnabled()) {
        qInfo("INDI device %s: camera choice refused while the camera is busy", qUtf8Printable(deviceName));
        return;
    }
    // An unknown title is logged in listedTitle and ignored.
    if (const auto title = listedTitle(values, window->cameraTitles())) {
        window->selectCamera(*title);
        window->cameraSelected();
    }
}

void QVServer::selectFocuser(const QMap<QString, bool> &values)
{
    // Unlike the camera choice, the focuser choice is not refused while the focuser is busy.
    ServedFocuserWindow *window = focuserController_;
    if (!window)
        return;
    if (const auto title = listedTitle(values, window->focuserTitles())) {
        window->selectFocuser(*title);
        window->focuserSelected();
    }
}

void QVServer::capture(const QMap<QString, bool> &values)
{
    ServedCameraWindow *window = cameraController_;
    const std::optional<QString> member = firstOn(values);
    if (!window || !member)
        return;
    // A batch the window does not start is only logged; setCapture below still reports the real
    // state.
    if (*member == captureName) {
        if (!window->captureBatch())
            qInfo("INDI device %s: the camera window did not start the batch", qUtf8Printable(deviceName));
    } else if (*member == abortName) {
        window->abortAction();
    } else {
        // Any other member changes nothing, so no CAPTURE update is sent.
        return;
    }
    // What the window did, not what was asked: a refused batch leaves CAPTURE as it was.
    setCapture();
}

void QVServer::move(const QMap<QString, bool> &values)
{
    ServedFocuserWindow *window = focuserController_;
    const std::optional<QString> member = firstOn(values);
    if (!window || !member)
        return;
    // Only INWARD and OUTWARD are acted on; nothing is published here.
    if (*member == QStringLiteral("INWARD"))
        window->moveIn();
    else if (*member == QStringLiteral("OUTWARD"))
        window->moveOut();
}
