#pragma once

#include "app/INDIDeviceService.h"
#include "indi/INDIApplicationServer.h"
#include "panels/FocuserServerService.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class INDIDevice;
class INDINumberItem;
class INDINumberProperty;
class INDISwitchItem;
class INDISwitchProperty;
class INDITextItem;
class INDITextProperty;
class QKStatusController;
class ServedCameraWindow;
class ServedFocuserWindow;
class TelescopeService;

/// The program's own INDI device "Queltvor": it mirrors the camera and focuser windows to every INDI
/// client, lets clients work those windows, and keeps the telescope, optics and site values clients
/// write for the frames' headers.
///
/// Publishers may be called from any thread: each changes the model under the model lock and sends its
/// texts after releasing it. They read the windows, so they run on the windows' thread. A client write is
/// stored on its connection's thread; what it does to the windows runs afterwards on the main thread, one
/// closure per request, and only for requests naming this device.
class QVServer : public INDIApplicationServer, public INDIDeviceService, public FocuserServerService {
    struct Key {};

public:
    /// The device name and the name under which the server is published.
    static inline const QString deviceName = QStringLiteral("Queltvor");
    /// Eight blanks: pads a header keyword to its eight columns.
    static inline const QString SPACES = QStringLiteral("        ");

    /// The server with its device built, then listening and published. When it cannot listen that is
    /// logged and the server still works for the windows (the publishers keep the device up to date).
    [[nodiscard]] static std::shared_ptr<QVServer> create();
    explicit QVServer(Key);
    ~QVServer() override;

    // Neighbours, non-owning, each may be absent; set them before the windows call in.
    [[nodiscard]] QKStatusController *statusController() const { return statusController_; }
    void setStatusController(QKStatusController *status) { statusController_ = status; }
    [[nodiscard]] ServedCameraWindow *cameraController() const { return cameraController_; }
    void setCameraController(ServedCameraWindow *camera) { cameraController_ = camera; }
    [[nodiscard]] ServedFocuserWindow *focuserController() const { return focuserController_; }
    void setFocuserController(ServedFocuserWindow *focuser) { focuserController_ = focuser; }
    [[nodiscard]] TelescopeService *qmClient() const { return qmClient_; }
    void setQmClient(TelescopeService *telescope) { qmClient_ = telescope; }

    /// The device alone. Callers hold the model lock.
    [[nodiscard]] QList<std::shared_ptr<INDIDevice>> devices() const override;

    // What the camera window tells.
    void defCamera() override;
    void setCamera() override;
    void setCapture() override;
    void setBatch() override;
    void setName() override;
    void setCaptureInfo() override;
    [[nodiscard]] QStringList fitsHeader() override;
    // What the focuser window tells.
    void defFocuser() override;
    void setFocuser() override;
    void setStep() override;
    void setMoveInward(bool inward, bool outward) override;
    void setPosition(int64_t position) override;
    /// Sends CCD_INFO from the connected camera and, when the optics are known, the field of view to the
    /// telescope application.
    void setCCDInfo();

    // Client writes, on the connection's thread.
    void newTextVector(const QString &device, const QString &property, const QMap<QString, QString> &values,
                       const std::optional<QString> &message) override;
    void newNumberVector(const QString &device, const QString &property, const QMap<QString, double> &values,
                         const std::optional<QString> &message) override;
    void newSwitchVector(const QString &device, const QString &property, const QMap<QString, bool> &values,
                         const std::optional<QString> &message) override;

private:
    class DeviceWriter;

    void build();
    /// Runs the closure under the model lock, then sends the texts it gave, in order.
    void publish(const std::function<QStringList()> &change);
    /// Rebuilds a switch vector's members from pop-up titles and sends the vector anew.
    void redefine(const std::shared_ptr<INDISwitchProperty> &property, const QStringList &titles, int selected);
    /// Runs the window steps of a request on the main thread, after showing its message there.
    void onMainThread(const std::optional<QString> &message, std::function<void(QVServer &)> steps);
    void showMessage(const std::optional<QString> &message) const;
    void selectCamera(const QMap<QString, bool> &values);
    void selectFocuser(const QMap<QString, bool> &values);
    void capture(const QMap<QString, bool> &values);
    void move(const QMap<QString, bool> &values);

    QKStatusController *statusController_ = nullptr;
    ServedCameraWindow *cameraController_ = nullptr;
    ServedFocuserWindow *focuserController_ = nullptr;
    TelescopeService *qmClient_ = nullptr;

    // The model: built once, then guarded by the model lock.
    std::shared_ptr<INDIDevice> application_;
    std::shared_ptr<INDISwitchProperty> cameraProperty_;
    std::shared_ptr<INDISwitchProperty> captureProperty_;
    std::shared_ptr<INDISwitchItem> captureItem_;
    std::shared_ptr<INDISwitchItem> abortItem_;
    std::shared_ptr<INDINumberProperty> batchProperty_;
    std::shared_ptr<INDINumberItem> durationItem_;
    std::shared_ptr<INDINumberItem> timelapseItem_;
    std::shared_ptr<INDINumberItem> countItem_;
    std::shared_ptr<INDITextProperty> nameProperty_;
    std::shared_ptr<INDITextItem> nameItem_;
    std::shared_ptr<INDINumberProperty> ccdInfoProperty_;
    std::shared_ptr<INDINumberItem> ccdWidthItem_;
    std::shared_ptr<INDINumberItem> ccdHeightItem_;
    std::shared_ptr<INDINumberItem> pixelWidthItem_;
    std::shared_ptr<INDINumberItem> pixelHeightItem_;
    std::shared_ptr<INDINumberProperty> captureInfoProperty_;
    std::shared_ptr<INDINumberItem> currentImageItem_;
    std::shared_ptr<INDINumberItem> remainingTimeItem_;
    std::shared_ptr<INDISwitchProperty> focuserProperty_;
    std::shared_ptr<INDINumberProperty> stepProperty_;
    std::shared_ptr<INDINumberItem> stepItem_;
    std::shared_ptr<INDISwitchProperty> moveProperty_;
    std::shared_ptr<INDISwitchItem> inwardItem_;
    std::shared_ptr<INDISwitchItem> outwardItem_;
    std::shared_ptr<INDINumberProperty> focuserInfoProperty_;
    std::shared_ptr<INDINumberItem> positionItem_;
    std::shared_ptr<INDINumberProperty> fitsHeaderProperty_;
    std::shared_ptr<INDINumberItem> apertureItem_;
    std::shared_ptr<INDINumberItem> focallenItem_;

    using INDIApplicationServer::initWithName;
};
