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

void INDIConnection::start()
{
    INDIParser parser(stream_);
    parser.setMaximumTextSize(maximumTextSize);
    parser.parseWithDelegate(shared_from_this());
    server_->removeConnection(this);
    stream_->close();
}

void INDIConnection::write(const QString &text)
{
    (void)stream_->send(text);
}

void INDIConnection::close()
{
    stream_->close();
}

bool INDIConnection::collect(qsizetype bytes)
{
    collectedBytes_ += bytes;
    if (collectedBytes_ <= maximumTextSize)
        return true;
    qWarning("INDI server: a client's request exceeds %lld bytes; closing its connection",
             static_cast<long long>(maximumTextSize));
    close();
    return false;
}

void INDIConnection::parserDidStartElement(const QString &name, const INDIAttributes &attributes)
{
    if (name == u"getProperties") {
        server_->getProperties(attribute(attributes, QStringLiteral("device")), attribute(attributes, QStringLiteral("name")));
    } else if (name == u"newTextVector" || name == u"newNumberVector" || name == u"newSwitchVector") {
        device_ = attribute(attributes, QStringLiteral("device"));
        property_ = attribute(attributes, QStringLiteral("name"));
        message_ = attribute(attributes, QStringLiteral("message"));
        textValues_.clear();
        numberValues_.clear();
        switchValues_.clear();
        text_.reset();
        collectedBytes_ = 0;
    } else if (name == u"oneText" || name == u"oneNumber" || name == u"oneSwitch") {
        item_ = attribute(attributes, QStringLiteral("name"));
        text_ = QString();
        (void)collect(item_ ? item_->size() : 0);
    }
}

void INDIConnection::parserFoundCharacters(const QString &text)
{
    if (!text_)
        return;
    const QString trimmed = text.trimmed();
    if (collect(trimmed.size()))
        *text_ += trimmed;
}

void INDIConnection::parserDidEndElement(const QString &name)
{
    if (name == u"newTextVector") {
        if (device_ && property_)
            server_->newTextVector(*device_, *property_, textValues_, message_);
    } else if (name == u"newNumberVector") {
        if (device_ && property_)
            server_->newNumberVector(*device_, *property_, numberValues_, message_);
    } else if (name == u"newSwitchVector") {
        if (device_ && property_)
            server_->newSwitchVector(*device_, *property_, switchValues_, message_);
    } else if (name == u"oneText" || name == u"oneNumber" || name == u"oneSwitch") {
        if (!item_)
            return;
        if (text_) {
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
