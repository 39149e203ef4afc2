/*
 * Drives a plate solve of the current frame against either a web astrometry service or a local one
 * found by DNS-SD, shows the resulting coordinates, and passes them to the telescope client. The
 * web path runs login, a multipart JPEG upload, a poll of the submission and a poll of the job.
 * The local path does a PUT of a FITS file and then polls a status address. Each step runs on the
 * background pool, is counted in steps_ and is cancelled through stop_; HTTP replies, status
 * changes and solutions hop back to the main queue behind a QPointer. DNS-SD reports keep
 * services_, resolvers_ and knownAddresses_ up to date, and only a local solve resolves host names
 * through those addresses.
 */
#include "panels/QPSolverController.h"

#include "DriverAPI/DeviceClock.h"
#include "app/FloatingPanels.h"
#include "indi/INDIServerTable.h"
#include "platform/dnssd/DNSSDBrowser.h"
#include "platform/dnssd/DNSSDResolver.h"
#include "support/Defaults.h"
#include "support/Dispatch.h"
#include "support/PrivateFolder.h"
#include "support/TextConversions.h"

#include "ui_PlateSolverPanel.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QUuid>

#include <cmath>

namespace {

// Keys under which save stores, and initialize and showService read, the API key, the web address
// and the local-service choice.
const QString API_KEY = QStringLiteral("astrometry.apiKey");
const QString BASE_URL = QStringLiteral("astrometry.baseURL");
const QString LOCAL = QStringLiteral("astrometry.local");

/// The text as a JSON string, quotes included; non-ASCII characters escaped so the body stays ASCII.
QString jsonString(const QString &text)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == u'"' || c == u'\\')
            quoted += QLatin1Char('\\') + c;
        else if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            quoted += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            quoted += c;
    }
    return quoted + QLatin1Char('"');
}

/// The login reply for the log: the session token stays out of it.
QString redactedLoginReply(const std::optional<QJsonValue> &value)
{
    std::optional<QJsonValue> reply = value;
    // Only an object that carries "session" is rewritten, and on a copy, so the caller's value is
    // untouched; any other reply is logged as it stands.
    if (reply && reply->isObject() && reply->toObject().contains(QStringLiteral("session"))) {
        QJsonObject object = reply->toObject();
        object.insert(QStringLiteral("session"), QStringLiteral("…"));
        reply = QJsonValue(object);
    }
    return jsonText(reply);
}

// The calibration's four numbers as the service gives them. ra is in degrees, which is why
// showSolution divides it by 15.
struct Solution {
    double ra = 0;
    double dec = 0;
    double orientation = 0;
    double pixscale = 0;
};

std::optional<Solution> solutionFrom(const QJsonValue &calibration)
{
    // Wrapped in an optional because member takes one. A missing or non-numeric member gives no
    // solution at all, so a partial one is never shown.
    const std::optional<QJsonValue> object = calibration;
    const auto ra = realValue(member(object, QStringLiteral("ra")));
    const auto dec = realValue(member(object, QStringLiteral("dec")));
    const auto orientation = realValue(member(object, QStringLiteral("orientation")));
    const auto pixscale = realValue(member(object, QStringLiteral("pixscale")));
    if (!ra || !dec || !orientation || !pixscale)
        return std::nullopt;
    return Solution{*ra, *dec, *orientation, *pixscale};
}

// The failed status for a reply that lacks the expected members and carries no error message of
// its own.
const QString BAD_REPLY = QStringLiteral("Unexpected reply from the astrometry service");

// About what the panel's status line shows; a longer text is cut.
constexpr qsizetype statusLength = 60;

/// A service's text for the one-line status label: its first line, cut to the label's length. A service's
/// messages can be megabytes long, and laying out such a text would hold the main thread for seconds.
QString statusLine(const QString &text)
{
    return boundedLine(text, statusLength);
}

/// The reply's text member as the status line shows it; none when it is not a string.
std::optional<QString> statusMember(const std::optional<QJsonValue> &value, const QString &key)
{
    const std::optional<QString> text = textMember(value, key);
    // None, rather than an empty text, lets callers fall back: successfulReply uses BAD_REPLY, and
    // checkStatus keeps the shown text.
    return text ? std::optional(statusLine(*text)) : std::nullopt;
}

} // namespace

// Used when the web address field is empty, and as the stored address's default in initialize.
const QString QPSolverController::publicServiceURL = QStringLiteral("https://nova.astrometry.net");

std::optional<QByteArray> QPSolverController::encodeJPEG(const QImage &rendering)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The checks short-circuit, so save never sees a null image or a closed buffer; any of the
    // three failures gives none.
    if (rendering.isNull() || !buffer.open(QIODevice::WriteOnly) || !rendering.save(&buffer, "JPEG", jpegQuality)) {
        qWarning() << "Plate solver cannot encode the frame as JPEG";
        return std::nullopt;
    }
    return bytes;
}

// The clock and encoder start as the real ones and can be swapped by the setters. The boundary is
// drawn once from a random UUID, so it is unlikely to occur inside JPEG bytes.
QPSolverController::QPSolverController(FrameSource currentFrame, TelescopeService *qmClient, QObject *parent)
    : QObject(parent), panel_(std::make_unique<QWidget>()), ui_(std::make_unique<Ui::PlateSolverPanel>()),
      currentFrame_(std::move(currentFrame)), qmClient_(qmClient), clock_(DeviceClock::system()), encoder_(&encodeJPEG),
      boundary_(QStringLiteral("Boundary-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
{
    ui_->setupUi(panel_.get());
    connect(ui_->solveButton, &QPushButton::clicked, this, &QPSolverController::solve);
    connect(ui_->syncButton, &QPushButton::clicked, this, &QPSolverController::sync);
    connect(ui_->slewButton, &QPushButton::clicked, this, &QPSolverController::slew);
    // Editing the key or address, or switching service, stores the choice at once rather than only
    // on Solve.
    connect(ui_->publicURLText, &QLineEdit::editingFinished, this, &QPSolverController::save);
    connect(ui_->apiKeyText, &QLineEdit::editingFinished, this, &QPSolverController::save);
    connect(ui_->webServiceButton, &QRadioButton::clicked, this, &QPSolverController::save);
    connect(ui_->localServiceButton, &QRadioButton::clicked, this, &QPSolverController::save);
}

QPSolverController::~QPSolverController()
{
    // DNS-SD is stopped first so that no further reports arrive during teardown.
    if (browser_)
        browser_->stop();
    for (const auto &resolver : std::as_const(resolvers_))
        resolver->stop();
    // aborted_ ends steps at their next abortIfAsked, and the stop request cuts short the sleeps
    // and requests that hold stop_'s token. The wait then lasts until every counted step has left,
    // since steps use this.
    aborted_ = true;
    stop_.request_stop();
    std::unique_lock lock(stepsLock_);
    stepsEnded_.wait(lock, [this] { return steps_ == 0; });
}

void QPSolverController::setClock(std::shared_ptr<DeviceClock> clock)
{
    clock_ = std::move(clock);
}

void QPSolverController::setJPEGEncoder(JPEGEncoder encoder)
{
    encoder_ = std::move(encoder);
}

void QPSolverController::setRunningStatus(const std::optional<QString> &message)
{
    postStatus(Status::Running, message);
}

void QPSolverController::setDoneStatus(const std::optional<QString> &message)
{
    postStatus(Status::Done, message);
}

void QPSolverController::setFailedStatus(const std::optional<QString> &message)
{
    postStatus(Status::Failed, message);
}

void QPSolverController::postStatus(Status status, const std::optional<QString> &message)
{
    // Any thread may call this; the status is applied on the main queue, and one posted after the
    // controller is gone is dropped.
    runOnMainQueue([controller = QPointer(this), status, message] {
        if (controller)
            controller->applyStatus(status, message);
    });
}

void QPSolverController::applyStatus(Status status, const std::optional<QString> &message)
{
    if (message) {
        // A shown line ends in an ellipsis where its text goes on, instead of a character cut in half.
        QLabel *line = ui_->statusText;
        line->setText(line->isVisible() ? line->fontMetrics().elidedText(*message, Qt::ElideRight, line->width()) : *message);
    }
    // The failed light also shows an abort, which is posted as a failed status.
    const char *light = status == Status::Running ? "NSStatusPartiallyAvailable"
                        : status == Status::Done  ? "NSStatusAvailable"
                                                  : "NSStatusUnavailable";
    ui_->statusImage->setPixmap(statusImage(QString::fromLatin1(light)).pixmap(16, 16));
    // Re-enabled in every state, because solve disables the button after an abort press; while
    // running it reads Abort.
    ui_->solveButton->setEnabled(true);
    ui_->solveButton->setText(status == Status::Running ? tr("Abort") : tr("Solve"));
    // Sync and Slew work only while a shown solution is current; the next Running or Failed status
    // disables them again.
    ui_->syncButton->setEnabled(status == Status::Done);
    ui_->slewButton->setEnabled(status == Status::Done);
    // Set last. solve reads this to choose between aborting and starting a new solve.
    running_ = status == Status::Running;
}

void QPSolverController::runGuarded(const std::function<void()> &part)
{
    // Exceptions never escape into the pool or the event loop. Only a throw leads to the failed
    // status; a normal return skips it.
    try {
        part();
        return;
    } catch (const std::exception &error) {
        qWarning("Plate solver: a step of the solve failed: %s", error.what());
    } catch (...) {
        qWarning("Plate solver: a step of the solve failed");
    }
    setFailedStatus(QStringLiteral("Solve failed"));
}

void QPSolverController::startStep(std::function<void()> step)
{
    {
        // Counted before the step is handed to the pool, so the destructor cannot see zero between
        // the hand-off and the step's start.
        std::lock_guard lock(stepsLock_);
        ++steps_;
    }
    runInBackground([this, step = std::move(step)] {
        // Counted as ended however the step ends, or the controller's end would wait for it for ever.
        struct EndOfStep {
            QPSolverController *controller;
            ~EndOfStep()
            {
                std::lock_guard lock(controller->stepsLock_);
                if (--controller->steps_ == 0)
                    controller->stepsEnded_.notify_all();
            }
        } end{this};
        runGuarded(step);
    });
}

void QPSolverController::sendAsync(HTTPRequest request, void (QPSolverController::*handler)(const HTTPReply &))
{
    // Carrying the token lets destruction cancel a request in flight.
    request.stop = stop_.get_token();
    startStep([this, request = std::move(request), handler] {
        HTTPReply reply = performHTTP(request);
        // The reply is moved to the main queue, so handlers touch the UI only there; with the
        // controller gone, the reply is dropped.
        runOnMainQueue([controller = QPointer(this), reply = std::move(reply), handler] {
            if (controller)
                controller->runGuarded([&] { (controller.data()->*handler)(reply); });
        });
    });
}

bool QPSolverController::waitOneSecond()
{
    // Both are checked: a sleep that reports true does not count once a stop has been asked for.
    return clock_->sleepFor(std::chrono::seconds(1), stop_.get_token()) && !stop_.stop_requested();
}

// aborted_ is set by an Abort press or by the destructor. Steps call this at their start and after
// each pause, so an abort takes effect between requests, not inside one.
bool QPSolverController::abortIfAsked()
{
    if (!aborted_)
        return false;
    setFailedStatus(QStringLiteral("Aborted"));
    return true;
}

void QPSolverController::publicSolver()
{
    const QString url = baseURL_ + QStringLiteral("/api/login");
    if (!isValidServiceURL(url))
        return;
    setRunningStatus(QStringLiteral("Connecting..."));
    // An API key abc gives { "apikey": "abc" }; jsonString escapes quotes and keeps the text
    // ASCII.
    const QString login = QStringLiteral("{ \"apikey\": %1 }").arg(jsonString(apiKey_));
    const std::optional<QString> encoded = urlFormEncoded(login);
    if (!encoded) {
        setFailedStatus(QStringLiteral("Invalid API key"));
        return;
    }
    HTTPRequest request{"POST", url, {"Content-Type: application/x-www-form-urlencoded", "Expect:"}, {}, resolveEntries_, {}};
    request.body = (QStringLiteral("request-json=") + *encoded).toLatin1();
    // The login is performed on the pool, and loginReply handles the answer on the main thread.
    sendAsync(std::move(request), &QPSolverController::loginReply);
}

std::optional<QJsonValue> QPSolverController::successfulReply(const HTTPReply &reply, const QString &withoutData,
                                                              QString (*logText)(const std::optional<QJsonValue> &))
{
    // No data means the request itself failed; withoutData is the text shown for that, usually the
    // transport error.
    if (!reply.data) {
        // Cleared at once, before the posted status lands, so a Solve pressed in between starts a
        // new solve instead of aborting.
        running_ = false;
        setFailedStatus(withoutData);
        return std::nullopt;
    }
    // A body that is not JSON has no value, so the check below fails it with BAD_REPLY.
    const JSONReply parsed = parseJSON(*reply.data);
    if (logText)
        qInfo().noquote() << loggedLine(logText(parsed.value));
    // A missing status compares unequal too. For example, {"status":"error","errormessage":"bad
    // key"} shows "bad key".
    if (textMember(parsed.value, QStringLiteral("status")) != QStringLiteral("success")) {
        setFailedStatus(statusMember(parsed.value, QStringLiteral("errormessage")).value_or(BAD_REPLY));
        return std::nullopt;
    }
    return parsed.value;
}

void QPSolverController::loginReply(const HTTPReply &reply)
{
    const std::optional<QJsonValue> value = successfulReply(reply, reply.error, &redactedLoginReply);
    if (!value)
        return;
    // The bare prefix with nothing after it is shown as Authenticated; any other message is cut to
    // the status line.
    if (const auto message = textMember(value, QStringLiteral("message")))
        setRunningStatus(*message == QLatin1String("authenticated user: ") ? QStringLiteral("Authenticated")
                                                                           : statusLine(*message));
    const std::optional<QString> session = textMember(value, QStringLiteral("session"));
    if (!session) {
        setFailedStatus(BAD_REPLY);
        return;
    }
    // Kept for upload, which puts it into the request-json part.
    currentSession_ = session;
    // Rendered here: the image window renders the same frame on this thread.
    const std::optional<QImage> rendering = image_ ? image_->image() : std::nullopt;
    if (!rendering) {
        setFailedStatus(QStringLiteral("Failed to encode image"));
        return;
    }
    // copy() gives the step its own pixel data. Upload runs on the pool as a new counted step.
    startStep([this, rendering = rendering->copy()] { upload(rendering); });
}

std::optional<QString> QPSolverController::uploadAddress()
{
    // Checked first, so an abort pressed during the login or before the local upload ends the
    // solve here.
    if (abortIfAsked())
        return std::nullopt;
    const QString url = baseURL_ + QStringLiteral("/api/upload");
    // image_ is checked because localSolver dereferences it right after.
    if (!isValidServiceURL(url) || !image_) {
        setFailedStatus(BAD_REPLY);
        return std::nullopt;
    }
    return url;
}

void QPSolverController::upload(const QImage &rendering)
{
    const std::optional<QString> url = uploadAddress();
    if (!url)
        return;
    const std::optional<QByteArray> jpeg = encoder_(rendering);
    if (!jpeg) {
        setFailedStatus(QStringLiteral("Failed to encode image"));
        return;
    }
    QByteArray body;
    const QString crlf = QStringLiteral("\r\n");
    // The body has two parts: request-json with the session, then the JPEG as image.jpeg. It ends
    // with the closing delimiter --boundary--.
    appendString(body, QStringLiteral("--") + boundary_ + crlf);
    appendString(body, QStringLiteral("Content-Type: text/plain") + crlf);
    appendString(body, QStringLiteral("Content-Disposition: form-data; name=\"request-json\"") + crlf + crlf);
    appendString(body, QStringLiteral("{ \"session\": %1, \"allow_commercial_use\": \"d\", \"allow_modifications\": \"d\", "
                                      "\"publicly_visible\": \"n\" }")
                           .arg(jsonString(currentSession_.value_or(QString())))
                           + crlf);
    appendString(body, QStringLiteral("--") + boundary_ + crlf);
    appendString(body, QStringLiteral("Content-Type: application/octet-stream") + crlf);
    appendString(body, QStringLiteral("Content-Disposition: form-data; name=\"file\"; filename=\"image.jpeg\"") + crlf + crlf);
    // The encoder's bytes go in unchanged; the part carries no transfer encoding.
    body += *jpeg;
    // The CRLF before the closing delimiter belongs to the delimiter, not to the JPEG.
    appendString(body, crlf + QStringLiteral("--") + boundary_ + QStringLiteral("--") + crlf);
    HTTPRequest request{"POST", *url, {"Expect:"}, body, resolveEntries_, {}};
    // The boundary in this header must be the same one written into the body above.
    request.headers.prepend(("Content-Type: multipart/form-data; boundary=" + boundary_).toUtf8());
    sendAsync(std::move(request), &QPSolverController::uploadReply);
}

void QPSolverController::uploadReply(const HTTPReply &reply)
{
    const std::optional<QJsonValue> value = successfulReply(reply, reply.error, &jsonText);
    if (!value)
        return;
    // subid must be an integer; it names the submission that waitForSubmission polls.
    const std::optional<qint64> submission = integerValue(member(value, QStringLiteral("subid")));
    if (!submission) {
        setFailedStatus(BAD_REPLY);
        return;
    }
    currentSubmission_ = submission;
    setRunningStatus(QStringLiteral("Image uploaded"));
    startStep([this] { waitForSubmission(); });
}

void QPSolverController::pollEveryFiveSeconds(const QString &url, const std::function<bool(const JSONReply &)> &handled)
{
    if (abortIfAsked())
        return;
    // tick runs 0 to 4 with a one-second pause each, so a fetch happens at 0 s, 5 s, 10 s and so
    // on, while an abort is seen within a second.
    for (int tick = 0;; tick = (tick + 1) % 5) {
        if (tick == 0) {
            const JSONReply reply = fetchJSON(url, resolveEntries_, stop_.get_token());
            // A bad reply is asked again, but not a service that streams without end every five seconds.
            if (reply.error == replyTooLarge) {
                setFailedStatus(reply.error);
                return;
            }
            // Any other failed fetch reaches the handler, which returns false, so it is fetched
            // again five seconds later.
            if (handled(reply))
                return;
        }
        if (!waitOneSecond() || abortIfAsked())
            return;
    }
}

void QPSolverController::postSolution(const QJsonValue &calibration, const QString &message)
{
    // Steps never touch the UI; the solution is shown or cleared on the main queue, dropped if the
    // controller is gone.
    runOnMainQueue([controller = QPointer(this), calibration, message] {
        if (controller)
            controller->showSolution(calibration, message);
    });
}

void QPSolverController::postClearing(const std::optional<QString> &message)
{
    runOnMainQueue([controller = QPointer(this), message] {
        if (controller)
            controller->clearSolution(message);
    });
}

void QPSolverController::waitForSubmission()
{
    // Reached only after uploadReply stored a submission, so the 0 fallback is not used in that
    // order.
    const QString url = baseURL_ + QStringLiteral("/api/submissions/") + QString::number(currentSubmission_.value_or(0));
    pollEveryFiveSeconds(url, [this](const JSONReply &reply) {
        const QJsonValue jobs = member(reply.value, QStringLiteral("jobs"));
        // An absent or empty jobs array, or a first entry that is not an integer such as null,
        // means no job yet, so polling goes on.
        const std::optional<qint64> job =
            jobs.isArray() && !jobs.toArray().isEmpty() ? integerValue(jobs.toArray().first()) : std::nullopt;
        if (!job)
            return false;
        qInfo().noquote() << loggedLine(jsonText(reply.value));
        currentJob_ = job;
        // Started as its own counted step; the current step then returns, because the handler gave
        // true.
        startStep([this] { waitForJob(); });
        return true;
    });
}

void QPSolverController::waitForJob()
{
    const QString url =
        baseURL_ + QStringLiteral("/api/jobs/") + QString::number(currentJob_.value_or(0)) + QStringLiteral("/info");
    pollEveryFiveSeconds(url, [this](const JSONReply &reply) {
        const std::optional<QString> status = textMember(reply.value, QStringLiteral("status"));
        // Any other status, or none, means the job is still running, so polling goes on.
        if (status != QStringLiteral("success") && status != QStringLiteral("failure"))
            return false;
        qInfo().noquote() << loggedLine(jsonText(reply.value));
        if (status == QStringLiteral("success"))
            postSolution(member(reply.value, QStringLiteral("calibration")), QStringLiteral("Job finished"));
        else
            postClearing(QStringLiteral("Job failed"));
        return true;
    });
}

void QPSolverController::localSolver()
{
    const std::optional<QString> url = uploadAddress();
    if (!url)
        return;
    setRunningStatus(QStringLiteral("Uploading..."));
    // Never the shared temporary folder: another user could put a file of theirs in its place.
    const QString folder = privateFolder();
    const std::optional<QString> path =
        folder.isEmpty() ? std::nullopt : image_->saveTo(folder + QStringLiteral("/solver.fits"), true);
    QFile file(path.value_or(QString()));
    // With no path, open is never tried on the empty name.
    if (!path || !file.open(QIODevice::ReadOnly)) {
        setFailedStatus(QStringLiteral("Failed to write image"));
        return;
    }
    // The whole FITS file is read into memory as the PUT body.
    sendAsync({"PUT", *url, {"Content-Type:", "Expect:"}, file.readAll(), resolveEntries_, {}},
              &QPSolverController::localUploadReply);
}

void QPSolverController::localUploadReply(const HTTPReply &reply)
{
    // Nothing is logged for this reply; a request without a reply shows the upload failure.
    if (!successfulReply(reply, QStringLiteral("Failed to upload image"), nullptr))
        return;
    setRunningStatus(QStringLiteral("Image uploaded"));
    startStep([this] {
        // The first status check comes one second after the upload, unless the controller is going
        // away.
        if (waitOneSecond())
            checkStatus();
    });
}

void QPSolverController::checkStatus()
{
    if (abortIfAsked())
        return;
    const QString url = baseURL_ + QStringLiteral("/api/status");
    for (;;) {
        const JSONReply reply = fetchJSON(url, resolveEntries_, stop_.get_token());
        // Unlike the web polls, a failed fetch here ends the solve at once with the error.
        if (!reply.value) {
            setFailedStatus(reply.error);
            return;
        }
        qInfo().noquote() << loggedLine(jsonText(reply.value));
        const std::optional<QString> status = textMember(reply.value, QStringLiteral("status"));
        const std::optional<QString> message = statusMember(reply.value, QStringLiteral("message"));
        if (status == QStringLiteral("busy")) {
            // A busy reply without a message keeps the shown text.
            setRunningStatus(message);
        } else if (status == QStringLiteral("done")) {
            postSolution(member(reply.value, QStringLiteral("calibration")), QStringLiteral("Done"));
            return;
        } else if (status == QStringLiteral("failed")) {
            postClearing(message);
            return;
        }
        // An unknown status is polled again silently, once a second.
        if (!waitOneSecond() || abortIfAsked())
            return;
    }
}

void QPSolverController::showSolution(const QJsonValue &calibration, const QString &message)
{
    const std::optional<Solution> solution = solutionFrom(calibration);
    if (!solution) {
        setFailedStatus(BAD_REPLY);
        return;
    }
    // Degrees to hours: for example, 180 gives 12.
    setSexagesimalValue(ui_->raText, solution->ra / 15.0);
    setSexagesimalValue(ui_->decText, solution->dec);
    // Whole degrees, for example 87.6 gives 88.
    ui_->orientationText->setText(QString::number(std::round(solution->orientation), 'f', 0));
    // Two decimals: 1.2345 becomes 123.45, is rounded to 123, and is shown as 1.23.
    ui_->pixelScaleText->setText(QString::number(std::round(solution->pixscale * 100.0) / 100.0, 'f', 2));
    setDoneStatus(message);
}

void QPSolverController::clearSolution(const std::optional<QString> &message)
{
    ui_->raText->clear();
    ui_->decText->clear();
    ui_->orientationText->clear();
    ui_->pixelScaleText->clear();
    setFailedStatus(message);
}

void QPSolverController::updateControls()
{
    // Enabled only when a source is set and it gives a non-null frame.
    ui_->solveButton->setEnabled(currentFrame_ && currentFrame_());
}

void QPSolverController::showPanel()
{
    showFloatingPanel(panel_.get());
}

void QPSolverController::save()
{
    defaults().setObject(ui_->apiKeyText->text(), API_KEY);
    defaults().setObject(ui_->publicURLText->text(), BASE_URL);
    defaults().setBool(ui_->localServiceButton->isChecked(), LOCAL);
}

void QPSolverController::solve()
{
    // Saved first, so the choice used for this solve is also the stored one.
    save();
    if (running_) {
        // Only asks: the running step sees aborted_ at its next check. The button stays disabled
        // until the next status re-enables it.
        aborted_ = true;
        ui_->solveButton->setEnabled(false);
        return;
    }
    std::shared_ptr<FITSImage> frame = currentFrame_ ? currentFrame_() : nullptr;
    if (!frame)
        return;
    // Each kind of service uses its own address: the web login, key included, never goes to a local service.
    std::function<void()> step;
    QString address;
    bool local = false;
    if (ui_->webServiceButton->isChecked()) {
        // An empty web field falls back to the public service.
        address = ui_->publicURLText->text().isEmpty() ? publicServiceURL : ui_->publicURLText->text();
        step = [this] { publicSolver(); };
    } else if (ui_->localServiceButton->isChecked() && !ui_->localURLText->text().isEmpty()) {
        address = ui_->localURLText->text();
        step = [this] { localSolver(); };
        local = true;
    } else {
        return;
    }
    // The same address check the steps make, done before any state changes, so a bad address
    // leaves the previous solve's state intact.
    if (!isValidServiceURL(address + QStringLiteral("/api/upload"))) {
        qWarning().noquote() << QStringLiteral("Plate solver: not a valid service address: %1").arg(address);
        return;
    }
    // Written here on the main thread, before startStep hands the step to the pool.
    image_ = std::move(frame);
    aborted_ = false;
    baseURL_ = address;
    apiKey_ = ui_->apiKeyText->text();
    // Only the local service is reached at the addresses DNS-SD gave: any host on the network can advertise
    // "_astrometry._tcp" under the web service's name and port, and would receive the key and the frame.
    resolveEntries_ = local ? knownAddresses_ : QList<QByteArray>();
    // Running from the press on, so that a second press aborts instead of starting a second solve.
    applyStatus(Status::Running, std::nullopt);
    startStep(std::move(step));
}

void QPSolverController::sync()
{
    sendSolution(false);
}

void QPSolverController::slew()
{
    sendSolution(true);
}

void QPSolverController::sendSolution(bool slew)
{
    if (!image_ || !qmClient_)
        return;
    save();
    // Read back from the fields, so the values sent are the shown, rounded ones.
    const double ra = sexagesimalValue(ui_->raText);
    const double dec = sexagesimalValue(ui_->decText);
    if (slew)
        qmClient_->slew(ra, dec);
    else
        qmClient_->sync(ra, dec);
    const double scale = doubleValue(ui_->pixelScaleText->text());
    // The division by 3600 turns the scale into degrees. For example, 4000 pixels at a scale of
    // 1.5 give 6000, which is about 1.67.
    qmClient_->setFOV(image_->width() * scale / 3600.0, image_->height() * scale / 3600.0,
                      doubleValue(ui_->orientationText->text()));
}

void QPSolverController::chooseLocalService(bool local)
{
    // The two cells are exclusive: checking one clears the other.
    if (local)
        ui_->localServiceButton->setChecked(true);
    else
        ui_->webServiceButton->setChecked(true);
}

void QPSolverController::showService(const DNSSDService &service)
{
    // The status of an undecided choice is taken as local, so the first discovered service is
    // picked unless the web service was stored.
    ui_->localURLText->setText(QStringLiteral("http://%1:%2").arg(service.host()).arg(service.port()));
    ui_->localServiceButton->setEnabled(true);
    chooseLocalService(defaults().boolForKey(LOCAL, true));
}

void QPSolverController::netServiceBrowserDidFindService(const DNSSDService &service, bool)
{
    // A repeated report of a known service is ignored.
    if (services_.contains(service))
        return;
    services_.append(service);
    // The resolver is held in resolvers_ so it stays alive until the service is removed or the
    // controller ends.
    resolvers_.insert(service, DNSSDResolver::resolve(service, [controller = QPointer(this)](const DNSSDService &resolved) {
                          if (controller)
                              controller->netServiceDidResolveAddress(resolved);
                      }));
}

void QPSolverController::netServiceDidResolveAddress(const DNSSDService &service)
{
    const qsizetype index = services_.indexOf(service);
    if (index < 0)
        return;
    // The entry is replaced by the resolved one, which carries the host, port and address that
    // rememberAddresses uses.
    services_[index] = service;
    qInfo().noquote() << QStringLiteral("Astrometry service %1:%2 detected").arg(service.host()).arg(service.port());
    rememberAddresses();
    // The most recently resolved service is the one shown.
    showService(service);
}

void QPSolverController::rememberAddresses()
{
    // Requests go to the address Avahi resolved, so no mDNS name service is needed.
    knownAddresses_.clear();
    for (const DNSSDService &known : std::as_const(services_))
        if (known.port() > 0 && !known.address().isEmpty())
            knownAddresses_.append(QStringLiteral("%1:%2:%3").arg(known.host()).arg(known.port()).arg(known.address()).toUtf8());
}

void QPSolverController::netServiceBrowserDidRemoveService(const DNSSDService &service, bool)
{
    const qsizetype index = services_.indexOf(service);
    if (index < 0)
        return;
    services_.removeAt(index);
    if (const auto resolver = resolvers_.take(service))
        resolver->stop();
    rememberAddresses();
    // Falls back to the newest remaining service that has a port; if none is left, the local
    // choice is disabled and the web service is picked.
    for (auto it = services_.crbegin(); it != services_.crend(); ++it) {
        if (it->port() > 0) {
            showService(*it);
            return;
        }
    }
    ui_->localURLText->clear();
    ui_->localServiceButton->setEnabled(false);
    chooseLocalService(false);
}

void QPSolverController::initialize()
{
    // The local choice stays disabled until a service resolves.
    ui_->localURLText->clear();
    ui_->localServiceButton->setEnabled(false);
    chooseLocalService(false);
    browser_ = DNSSDBrowser::browse(
        QStringLiteral("_astrometry._tcp"), QString(),
        [controller = QPointer(this)](const DNSSDService &service) {
            if (controller)
                controller->netServiceBrowserDidFindService(service, false);
        },
        [controller = QPointer(this)](const DNSSDService &service) {
            if (controller)
                controller->netServiceBrowserDidRemoveService(service, false);
        });
    ui_->apiKeyText->setText(defaults().stringForKey(API_KEY, QString()));
    // A stored address wins; otherwise the public service is used.
    ui_->publicURLText->setText(defaults().stringForKey(BASE_URL, publicServiceURL));
    ui_->statusImage->setPixmap(statusImage(QStringLiteral("NSStatusNone")).pixmap(16, 16));
    ui_->statusText->setText(tr("Ready"));
}

void QPSolverController::savePreferences()
{
    applyHidePanels(panel_.get());
}
