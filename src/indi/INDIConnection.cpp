/*
 * Runs one client of the application's INDI server. initWithServer starts a detached thread whose
 * body, start, parses the client's stream with this connection as the delegate; when the parse
 * ends it leaves the server's table and closes the stream. A new…Vector start element opens a
 * request, each one… member collects its trimmed text and stores it in the map of its kind, and
 * the vector's end hands the maps to the server's matching handler. collect counts one request's
 * bytes against maximumTextSize and closes the connection past it.
 */
#include "indi/INDIConnection.h"

#include "indi/INDIApplicationServer.h"
#include "indi/INDIXML.h"
#include "indi/QKStream.h"

#include <system_error>
#include <thread>

INDIConnection::INDIConnection(std::shared_ptr<INDIApplicationServer> server, std::shared_ptr<QKStream> stream)
    : server_(std::move(server)), stream_(std::move(stream))
{
}

INDIConnection::~INDIConnection() = default;

std::shared_ptr<INDIConnection> INDIConnection::initWithServer(std::shared_ptr<INDIApplicationServer> server,
                                                               std::shared_ptr<QKStream> stream)
{
    // Plain new because the constructor is protected, which std::make_shared cannot call.
    std::shared_ptr<INDIConnection> connection(new INDIConnection(std::move(server), std::move(stream)));
    try {
        // The thread holds the connection for as long as it runs.
        std::thread([connection] { connection->start(); }).detach();
    } catch (const std::system_error &error) {
        qWarning("INDI server: no thread for a new client (%s); closing its connection", error.what());
        connection->close();
        return nullptr;
    }
    return connection;
}

namespace {

// Bytes a collected text occupies (UTF-16).
qsizetype textBytes(const std::optional<QString> &text)
{
    // Two bytes per UTF-16 unit: "ab" counts 4; an absent text counts 0.
    return text ? text->size() * qsizetype(sizeof(QChar)) : 0;
}

} // namespace

void INDIConnection::start()
{
    INDIParser parser(stream_);
    // One run of text in the parser gets the same bound as one whole request.
    parser.setMaximumTextSize(maximumTextSize);
    // Blocks for the life of the stream; shared_from_this works because initWithServer made the
    // owning shared_ptr.
    parser.parseWithDelegate(shared_from_this());
    server_->removeConnection(this);
    stream_->close();
}

void INDIConnection::write(const QString &text)
{
    send(text.toUtf8());
}

void INDIConnection::send(const QByteArray &bytes)
{
    (void)stream_->send(bytes);
}

void INDIConnection::close()
{
    stream_->close();
}

bool INDIConnection::collect(qsizetype bytes)
{
    collectedBytes_ += bytes;
    // With maximumTextSize 1048576, a request at 1048000 bytes that adds 1000 reaches 1049000 and
    // fails.
    if (collectedBytes_ <= maximumTextSize)
        return true;
    qWarning("INDI server: a client's request exceeds %lld bytes; closing its connection",
             static_cast<long long>(maximumTextSize));
    // After release, text_ is empty and device_ unset, so later events until the parse ends
    // collect nothing and hand nothing to the server.
    releaseRequest();
    close();
    return false;
}

void INDIConnection::releaseRequest()
{
    device_.reset();
    property_.reset();
    item_.reset();
    text_.reset();
    message_.reset();
    textValues_ = {};
    numberValues_ = {};
    switchValues_ = {};
    collectedBytes_ = 0;
}

void INDIConnection::parserDidStartElement(const QString &name, const INDIAttributes &attributes)
{
    if (name == u"getProperties") {
        server_->getProperties(attribute(attributes, QStringLiteral("device")), attribute(attributes, QStringLiteral("name")));
    } else if (name == u"newTextVector" || name == u"newNumberVector" || name == u"newSwitchVector") {
        // A new vector drops anything an unfinished earlier request left and restarts the byte
        // count at 0.
        releaseRequest();
        device_ = attribute(attributes, QStringLiteral("device"));
        property_ = attribute(attributes, QStringLiteral("name"));
        message_ = attribute(attributes, QStringLiteral("message"));
        (void)collect(textBytes(device_) + textBytes(property_) + textBytes(message_));
    } else if (name == u"oneText" || name == u"oneNumber" || name == u"oneSwitch") {
        item_ = attribute(attributes, QStringLiteral("name"));
        // An engaged text_ is what lets parserFoundCharacters collect; outside a member it is
        // reset.
        text_ = QString();
    }
}

void INDIConnection::parserFoundCharacters(const QString &text)
{
    if (!text_)
        return;
    // Each chunk is trimmed on its own, so blanks at the edges of every chunk are dropped.
    const QString trimmed = text.trimmed();
    if (collect(textBytes(trimmed)))
        *text_ += trimmed;
}

void INDIConnection::parserDidEndElement(const QString &name)
{
    const auto hand = [&](auto handler, const auto &values) {
        // A vector without a device or name attribute is dropped, but its members are still
        // released.
        if (device_ && property_)
            (server_.get()->*handler)(*device_, *property_, values, message_);
        // What one request collected goes with it, not with the connection's next request.
        releaseRequest();
    };
    if (name == u"newTextVector") {
        hand(&INDIApplicationServer::newTextVector, textValues_);
    } else if (name == u"newNumberVector") {
        hand(&INDIApplicationServer::newNumberVector, numberValues_);
    } else if (name == u"newSwitchVector") {
        hand(&INDIApplicationServer::newSwitchVector, switchValues_);
    } else if (name == u"oneText" || name == u"oneNumber" || name == u"oneSwitch") {
        if (!item_)
            return;
        // Every member counts (its text was counted as it came), also one that replaces an earlier value.
        if (text_ && collect(textBytes(item_) + memberCost)) {
            if (name == u"oneText")
                textValues_.insert(*item_, *text_);
            else if (name == u"oneNumber")
                numberValues_.insert(*item_, numberValue(*text_));
            else
                switchValues_.insert(*item_, *text_ == u"On");
        }
        text_.reset();
    }
}
