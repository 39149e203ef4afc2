#pragma once

#include "app/ControllerService.h"
#include "app/PlateSolverService.h"
#include "app/TelescopeService.h"
#include "image/FITSImage.h"
#include "panels/AstrometryHTTP.h"
#include "platform/dnssd/DNSSDService.h"

#include <QHash>
#include <QImage>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

class DeviceClock;
class DNSSDBrowser;
class DNSSDResolver;
class QWidget;

namespace Ui {
class PlateSolverPanel;
}

/// The plate solver: has the image window's frame solved by the astrometry web service or by a local
/// astrometry service found by DNS-SD ("_astrometry._tcp"), shows the solution and hands it to the
/// telescope-control application. Actions, DNS-SD reports and replies are handled on the main thread;
/// the steps of a solve run one after the other on the background pool.
class QPSolverController : public QObject, public ControllerService, public PlateSolverService {
    Q_OBJECT
public:
    /// The frame the image window shows; nullptr before the first.
    using FrameSource = std::function<std::shared_ptr<FITSImage>()>;
    /// Encodes the rendered frame for the web upload; none when it cannot.
    using JPEGEncoder = std::function<std::optional<QByteArray>(const QImage &rendering)>;

    /// The public web service, used while the address field is empty.
    static const QString publicServiceURL;
    /// High enough that faint stars survive the compression.
    static constexpr int jpegQuality = 90;
    /// The default encoder: JPEG at jpegQuality.
    [[nodiscard]] static std::optional<QByteArray> encodeJPEG(const QImage &rendering);

    QPSolverController(FrameSource currentFrame, TelescopeService *qmClient, QObject *parent = nullptr);
    /// Asks a running solve to stop and waits for its step to end.
    ~QPSolverController() override;

    [[nodiscard]] QWidget *panel() const { return panel_.get(); }
    [[nodiscard]] Ui::PlateSolverPanel &ui() const { return *ui_; }
    [[nodiscard]] QString baseURL() const { return baseURL_; }
    [[nodiscard]] std::shared_ptr<FITSImage> image() const { return image_; }
    [[nodiscard]] std::optional<QString> currentSession() const { return currentSession_; }
    [[nodiscard]] bool running() const { return running_; }
    [[nodiscard]] bool aborted() const { return aborted_; }
    /// "Boundary-" and an upper-case UUID, made once: every upload of this panel uses it.
    [[nodiscard]] const QString &BOUNDARY() const { return boundary_; }
    /// The local services found, in the order found.
    [[nodiscard]] QList<DNSSDService> services() const { return services_; }

    /// Replaces the pauses of the polls (tests).
    void setClock(std::shared_ptr<DeviceClock> clock);
    /// Replaces the JPEG encoder (tests).
    void setJPEGEncoder(JPEGEncoder encoder);

    /// Status changes, applied on the main queue in the order posted; any thread. A missing message
    /// keeps the status line's text.
    void setRunningStatus(const std::optional<QString> &message);
    void setDoneStatus(const std::optional<QString> &message);
    void setFailedStatus(const std::optional<QString> &message);

    /// The web service's steps (background pool).
    void publicSolver();
    void upload(const QImage &rendering);
    void waitForSubmission();
    void waitForJob();
    /// The local service's steps (background pool).
    void localSolver();
    void checkStatus();

    /// Enables Solve exactly when the image window holds a frame.
    void updateControls() override;
    /// Takes the hide flag from "hidePanels" and shows the panel in front.
    void showPanel() override;
    /// Starts a solve of the current frame, or asks the running one to stop.
    void solve();
    /// Send the solution in the fields to the telescope; nothing before the first solve.
    void sync();
    void slew();
    /// Stores the API key, the web address and the service choice.
    void save();

    void netServiceDidResolveAddress(const DNSSDService &service);
    void netServiceBrowserDidFindService(const DNSSDService &service, bool moreComing);
    void netServiceBrowserDidRemoveService(const DNSSDService &service, bool moreComing);

    /// Clears the local address, chooses the web service, starts browsing, loads the key and address.
    void initialize() override;
    void loadPreferences() override {}
    void savePreferences() override;

    /// Shows a solution from its calibration ("ra", "dec", "orientation", "pixscale"), then the done
    /// status; a calibration without those numbers ends with the failed status. Main thread.
    void showSolution(const QJsonValue &calibration, const QString &message);
    /// Empties the solution's fields, then posts the failed status. Main thread.
    void clearSolution(const std::optional<QString> &message);

private:
    enum class Status { Running, Done, Failed };

    void postStatus(Status status, const std::optional<QString> &message);
    void applyStatus(Status status, const std::optional<QString> &message);
    /// Runs a step or a reply handler; one that throws is logged and ends the solve with the failed status.
    void runGuarded(const std::function<void()> &part);
    void startStep(std::function<void()> step);
    /// Sends the request on the pool and hands the reply to the handler on the main thread.
    void sendAsync(HTTPRequest request, void (QPSolverController::*handler)(const HTTPReply &));
    /// One poll pause; false when the controller is going away.
    bool waitOneSecond();
    /// Posts "Aborted" when an abort was asked for.
    bool abortIfAsked();
    /// Fetches the address at once and then every fifth tick until the handler takes a reply or an
    /// abort ends the solve.
    void pollEveryFiveSeconds(const QString &url, const std::function<bool(const JSONReply &)> &handled);
    /// Shows or clears the solution on the main queue.
    void postSolution(const QJsonValue &calibration, const QString &message);
    void postClearing(const std::optional<QString> &message);
    /// The parsed reply when its "status" is "success"; otherwise posts the failed status (the text
    /// for a request without reply, or the reply's "errormessage") and gives none. Logs the reply
    /// through logText when given.
    std::optional<QJsonValue> successfulReply(const HTTPReply &reply, const QString &withoutData,
                                              QString (*logText)(const std::optional<QJsonValue> &));
    /// Where an upload goes; none, with the failed status posted, after an abort or without a frame.
    std::optional<QString> uploadAddress();
    void loginReply(const HTTPReply &reply);
    void uploadReply(const HTTPReply &reply);
    void localUploadReply(const HTTPReply &reply);
    void showService(const DNSSDService &service);
    void rememberAddresses();
    void chooseLocalService(bool local);
    void sendSolution(bool slew);

    std::unique_ptr<QWidget> panel_;
    std::unique_ptr<Ui::PlateSolverPanel> ui_;
    FrameSource currentFrame_;
    TelescopeService *qmClient_;
    std::shared_ptr<DeviceClock> clock_;
    JPEGEncoder encoder_;

    // Written on the main thread before the step that reads them is started.
    QString baseURL_ = publicServiceURL;
    QString apiKey_;
    QList<QByteArray> resolveEntries_;
    std::shared_ptr<FITSImage> image_;
    std::optional<QString> currentSession_;
    std::optional<qint64> currentSubmission_;
    std::optional<qint64> currentJob_;
    std::atomic<bool> running_ = false;
    std::atomic<bool> aborted_ = false;
    const QString boundary_;

    std::shared_ptr<DNSSDBrowser> browser_;
    QList<DNSSDService> services_;
    QHash<DNSSDService, std::shared_ptr<DNSSDResolver>> resolvers_;
    QList<QByteArray> knownAddresses_;  // "host:port:address" of the resolved services

    std::stop_source stop_;
    std::mutex stepsLock_;
    std::condition_variable stepsEnded_;
    int steps_ = 0;
};
