#pragma once

// An astrometry service on loopback that answers from tables: the web service's login, upload,
// submissions and job info, and the local service's upload and status. Runs on the main thread, so
// tests spin the event loop (testkit::runUntil) while the controller's requests are under way.

#include <QHash>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

namespace solvertest {

struct Request {
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers)
            if (key == name.toLower())
                return value;
        return {};
    }
    bool hasHeader(const QByteArray &name) const
    {
        for (const auto &entry : headers)
            if (entry.first == name.toLower())
                return true;
        return false;
    }
};

struct Reply {
    int status = 200;
    QByteArray body;
};

class FakeAstrometryService : public QObject {
public:
    using Handler = std::function<Reply(const Request &)>;

    /// Listens on the loopback address and port given (0: any free port); see isListening().
    explicit FakeAstrometryService(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0)
    {
        server_.listen(address, port);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    bool isListening() const { return server_.isListening(); }
    quint16 port() const { return server_.serverPort(); }
    QString url() const { return QStringLiteral("http://%1:%2").arg(server_.serverAddress().toString()).arg(port()); }
    void close() { server_.close(); }

    /// Replies to the path, in turn; the last one is repeated. A path without replies gets 404.
    void reply(const QByteArray &path, QList<QByteArray> bodies) { replies_[path] = std::move(bodies); }
    /// Computes the reply to the path.
    void handle(const QByteArray &path, Handler handler) { handlers_[path] = std::move(handler); }
    /// What a reply without end streams: its body, or (with a short chunked body) trailer lines.
    enum class Endless { Body, Trailers };
    /// Answers the path with the start of a JSON text followed by bytes without end, or with a whole JSON
    /// body followed by trailer lines without end, sent as fast as the client reads them. A client that
    /// never stops reading gets `limit` bytes and then the end of the connection, so that a test of an
    /// unbounded client ends instead of filling the memory.
    void streamWithoutEnd(const QByteArray &path, qint64 limit, Endless endless = Endless::Body,
                          const QByteArray &body = R"({"status": "busy"})")
    {
        streamLimit_ = limit;
        streamed_.insert(path, 0);
        endless_.insert(path, {endless, body});
    }
    /// Bytes streamed without end to the path so far, and whether the connection has ended.
    qint64 streamed(const QByteArray &path) const { return streamed_.value(path); }
    bool streamEnded() const { return streamsEnded_ > 0; }

    QList<Request> requests() const { return requests_; }
    int count(const QByteArray &path) const
    {
        int n = 0;
        for (const Request &request : requests_)
            n += request.path == path;
        return n;
    }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = buffers_[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.first().trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name == "content-length")
                length = value.toLongLong();
        }
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        buffers_.remove(socket);
        requests_.append(request);
        if (streamed_.contains(request.path)) {
            stream(socket, request.path);
            return;
        }
        Reply answer{404, "{}"};
        if (const auto handler = handlers_.constFind(request.path); handler != handlers_.constEnd()) {
            answer = (*handler)(request);
        } else if (auto list = replies_.find(request.path); list != replies_.end() && !list->isEmpty()) {
            answer = {200, list->size() > 1 ? list->takeFirst() : list->first()};
        }
        socket->write("HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Type: application/json\r\n"
                      "Connection: close\r\nContent-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n"
                      + answer.body);
        socket->disconnectFromHost();
    }

    void stream(QTcpSocket *socket, const QByteArray &path)
    {
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this] { ++streamsEnded_; });
        const auto [endless, body] = endless_.value(path);
        const bool trailers = endless == Endless::Trailers;
        if (trailers)
            socket->write("HTTP/1.1 200 X\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                          "Trailer: X-Note\r\nConnection: close\r\n\r\n" +
                          QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n");
        else
            socket->write("HTTP/1.1 200 X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                          R"({"status": "busy", "message": ")");
        // Topped up as the client reads, so the bytes counted are the bytes the client could take.
        const auto topUp = [this, socket, path, trailers] {
            constexpr qint64 chunk = 16 * 1024;
            const QByteArray line = "X-Note: " + QByteArray(1014, 'a') + "\r\n";
            while (socket->bytesToWrite() < 4 * chunk && streamed_[path] < streamLimit_) {
                socket->write(trailers ? line.repeated(chunk / line.size()) : QByteArray(chunk, 'a'));
                streamed_[path] += chunk;
            }
            if (streamed_[path] >= streamLimit_)
                socket->disconnectFromHost();
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, this, topUp);
        topUp();
    }

    QTcpServer server_;
    QHash<QTcpSocket *, QByteArray> buffers_;
    QHash<QByteArray, QList<QByteArray>> replies_;
    QHash<QByteArray, Handler> handlers_;
    QList<Request> requests_;
    QHash<QByteArray, qint64> streamed_;
    QHash<QByteArray, QPair<Endless, QByteArray>> endless_;
    qint64 streamLimit_ = 0;
    int streamsEnded_ = 0;
};

} // namespace solvertest
