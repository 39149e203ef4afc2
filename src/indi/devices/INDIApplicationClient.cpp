/*
 * Finds the companion application over DNS-SD, connects to it and queues INDI requests on that
 * connection. Browser and resolver callbacks run on the main thread: a service named exactly like
 * the application is resolved, and its address is connected to on a background thread. That thread
 * hands the stream to the main thread, then reads and drops the peer's replies until the
 * connection ends. appearance_ counts every find and loss, so a connection completed for an
 * earlier appearance is closed instead of kept. stream_ is the only state touched from other
 * threads; it is read and swapped under streamMutex_, and requests send outside that lock.
 */
#include "indi/devices/INDIApplicationClient.h"

#include "indi/INDIXML.h"
#include "indi/QKStream.h"
#include "platform/dnssd/DNSSDBrowser.h"
#include "platform/dnssd/DNSSDResolver.h"
#include "support/Dispatch.h"

#include <QPointer>

#include <array>

namespace {

const QString serviceType = QStringLiteral("_indi._tcp");
const QString serviceDomain = QStringLiteral("local.");

// Replies are read this much at a time and dropped.
constexpr qsizetype replyBufferSize = 1024;

// Builds one request line: the opening tag with device, name and an optional message attribute,
// one member element per value in list order, then the closing tag and a line feed; valueText
// turns each value into element text.
template <typename Values, typename ValueText>
QString vectorText(const char *kind, const char *member, const QString &device, const QString &property,
                   const Values &values, const std::optional<QString> &message, ValueText valueText)
{
    // The multi-argument arg() fills %1, %2 and %3 in a single pass, so a name or value containing
    // "%1" is not substituted again.
    QString text = QStringLiteral("<%1 device='%2' name='%3'")
                       .arg(QLatin1String(kind), escapedXML(device), escapedXML(property));
    if (message)
        text += QStringLiteral(" message='%1'").arg(escapedXML(*message));
    text += QLatin1Char('>');
    for (const auto &[name, value] : values)
        text += QStringLiteral("<%1 name='%2'>%3</%1>").arg(QLatin1String(member), escapedXML(name), valueText(value));
    text += QStringLiteral("</%1>\n").arg(QLatin1String(kind));
    return text;
}

} // namespace

INDIApplicationClient::INDIApplicationClient(const QString &application, QObject *parent)
    : QObject(parent), application_(application)
{
    // The callbacks may outlive the client; the QPointer turns a late notification into nothing
    // once the client is destroyed.
    const QPointer<INDIApplicationClient> self(this);
    browser_ = DNSSDBrowser::browse(
        serviceType, serviceDomain,
        [self](const DNSSDService &service) {
            if (self)
                self->netServiceBrowserDidFindService(service, false);
        },
        [self](const DNSSDService &service) {
            if (self)
                self->netServiceBrowserDidRemoveService(service, false);
        });
}

// Stopping the browser and resolver first keeps new callbacks out; closing the stream makes the
// background reader's readSome() return 0, so that thread ends too.
INDIApplicationClient::~INDIApplicationClient()
{
    if (browser_)
        browser_->stop();
    if (resolver_)
        resolver_->stop();
    if (const auto stream = takeStream())
        stream->close();
}

bool INDIApplicationClient::isOpened() const
{
    std::lock_guard lock(streamMutex_);
    // A stream whose sending stopped still reads but accepts no requests, so it counts as not
    // opened.
    return stream_ && !stream_->isClosed() && !stream_->isSendStopped();
}

bool INDIApplicationClient::newNumberVector(const QString &property, const NumberValues &values,
                                            const std::optional<QString> &message)
{
    return send(numberVectorText(application_, property, values, message));
}

bool INDIApplicationClient::newSwitchVector(const QString &property, const SwitchValues &values,
                                            const std::optional<QString> &message)
{
    return send(switchVectorText(application_, property, values, message));
}

QString INDIApplicationClient::numberVectorText(const QString &device, const QString &property,
                                                const NumberValues &values, const std::optional<QString> &message)
{
    return vectorText("newNumberVector", "oneNumber", device, property, values, message,
                      [](double value) { return numberText(value); });
}

QString INDIApplicationClient::switchVectorText(const QString &device, const QString &property,
                                                const SwitchValues &values, const std::optional<QString> &message)
{
    return vectorText("newSwitchVector", "oneSwitch", device, property, values, message,
                      [](const QString &value) { return escapedXML(value); });
}

void INDIApplicationClient::netServiceBrowserDidFindService(const DNSSDService &service, bool)
{
    // DNS-SD renames a duplicate ("Queltmar #2"): that is some other program, not the peer.
    if (service.name() != application_)
        return;
    qInfo("%s detected", qUtf8Printable(application_));
    // Any connection still being made for the previous appearance is dropped in streamOpened()
    // once this number has moved on.
    ++appearance_;
    netService_ = service;
    // A connection of an earlier appearance is not left open beside the new one.
    if (const auto stream = takeStream())
        stream->close();
    if (resolver_)
        resolver_->stop();
    const QPointer<INDIApplicationClient> self(this);
    resolver_ = DNSSDResolver::resolve(service, [self](const DNSSDService &resolved) {
        if (self)
            self->netServiceDidResolveAddress(resolved);
    });
}

void INDIApplicationClient::netServiceDidResolveAddress(const DNSSDService &service)
{
    // Ignores a resolution for a service that was since replaced or removed.
    if (!netService_ || !(*netService_ == service))
        return;
    // The address Avahi resolved needs no mDNS name service.
    const QString host = service.address().isEmpty() ? service.host() : service.address();
    const int port = service.port();
    // Copies are captured because the background task must not read main-thread members.
    const quint64 appearance = appearance_;
    const QString application = application_;
    const QPointer<INDIApplicationClient> self(this);
    runInBackground([self, appearance, application, host, port] {
        // initWithHost() blocks until connected or failed, which is why this runs off the main
        // thread.
        const std::shared_ptr<QKStream> stream = QKStream::initWithHost(host, port);
        if (!stream) {
            qInfo("Failed to connnect to %s", qUtf8Printable(application));
            return;
        }
        // The stream is stored only on the main thread; if the client is gone by then, the
        // connection is closed.
        runOnMainQueue([self, appearance, stream] {
            if (self)
                self->streamOpened(appearance, stream);
            else
                stream->close();
        });
        std::array<char, replyBufferSize> buffer{};
        // Ends on 0 (end of stream or closed) and on -1 (error).
        while (stream->readSome(buffer.data(), qsizetype(buffer.size())) > 0) {
        }
        // The peer ended the connection: later requests fail instead of queueing for nobody.
        stream->close();
    });
}

// Runs on the main thread. The isClosed() check covers a reader that already saw the end of the
// stream before this task ran.
void INDIApplicationClient::streamOpened(quint64 appearance, const std::shared_ptr<QKStream> &stream)
{
    // Lost, found again or ended meanwhile.
    if (appearance != appearance_ || !netService_ || stream->isClosed()) {
        stream->close();
        return;
    }
    {
        std::lock_guard lock(streamMutex_);
        stream_ = stream;
    }
    connected();
    qInfo("%s connected", qUtf8Printable(application_));
}

void INDIApplicationClient::netServiceBrowserDidRemoveService(const DNSSDService &service, bool)
{
    if (!netService_ || !(*netService_ == service))
        return;
    // Invalidates any connection still in progress for this appearance.
    ++appearance_;
    netService_.reset();
    if (resolver_) {
        resolver_->stop();
        resolver_.reset();
    }
    disconnected();
    if (const auto stream = takeStream())
        stream->close();
    qInfo("%s disconnected", qUtf8Printable(application_));
}

bool INDIApplicationClient::send(const QString &text)
{
    // The copy keeps the stream alive even if takeStream() clears stream_ on another thread while
    // the request is queued.
    std::shared_ptr<QKStream> stream;
    {
        std::lock_guard lock(streamMutex_);
        stream = stream_;
    }
    return stream && stream->send(text);
}

// Hands over ownership and leaves stream_ empty, so each stream is closed by exactly one caller.
std::shared_ptr<QKStream> INDIApplicationClient::takeStream()
{
    std::lock_guard lock(streamMutex_);
    return std::exchange(stream_, nullptr);
}
