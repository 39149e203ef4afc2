#pragma once

#include "indi/INDIParser.h"

#include <QMap>
#include <QString>

#include <memory>
#include <optional>

class INDIApplicationServer;
class QKStream;

/// One accepted client of an INDIApplicationServer: its own thread parses the client's XML, collects the
/// values of each request vector and hands the complete request to the server. When the parse ends, the
/// connection leaves the server's table and closes its socket.
class INDIConnection : public INDIParserDelegate, public std::enable_shared_from_this<INDIConnection> {
public:
    /// Bytes that one name, value or text of a client may hold, and the memory that one request's collected
    /// members may take together (their names and values, plus memberCost for each).
    static constexpr qsizetype maximumTextSize = 1024 * 1024;
    /// What one collected member costs besides its texts: the map's node and the texts' headers.
    static constexpr qsizetype memberCost = 128;

    /// Creates the connection and starts its thread at once; none (logged, stream closed) when no thread
    /// can be started.
    [[nodiscard]] static std::shared_ptr<INDIConnection> initWithServer(std::shared_ptr<INDIApplicationServer> server,
                                                                        std::shared_ptr<QKStream> stream);
    ~INDIConnection() override;

    [[nodiscard]] const std::shared_ptr<QKStream> &stream() const { return stream_; }

    /// Queues the text on this client's ordered send queue and returns at once; a client whose send does not
    /// complete within the stream's time-out is dropped (its stream is closed, which ends this connection).
    virtual void write(const QString &text);
    /// The same for UTF-8 bytes, which are shared with the other clients' queues rather than copied.
    virtual void send(const QByteArray &bytes);
    /// Ends the connection: closes the stream, which ends the parse.
    void close();

    void parserDidStartStream() override {}
    void parserDidStartElement(const QString &name, const INDIAttributes &attributes) override;
    void parserFoundCharacters(const QString &text) override;
    void parserDidEndElement(const QString &name) override;
    void parserDidFinishStream(const QString &) override {}

protected:
    INDIConnection(std::shared_ptr<INDIApplicationServer> server, std::shared_ptr<QKStream> stream);

private:
    /// Body of the connection's thread.
    void start();
    /// Counts bytes collected for the current request; false (and the connection closed) past the bound.
    bool collect(qsizetype bytes);
    /// Lets go of everything the current request collected.
    void releaseRequest();

    std::shared_ptr<INDIApplicationServer> server_;
    std::shared_ptr<QKStream> stream_;
    std::optional<QString> device_;
    std::optional<QString> property_;
    std::optional<QString> item_;
    std::optional<QString> text_;
    std::optional<QString> message_;
    QMap<QString, QString> textValues_;
    QMap<QString, double> numberValues_;
    QMap<QString, bool> switchValues_;
    qsizetype collectedBytes_ = 0;
};
