#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QKStream;

/// Attribute name to value of one start tag, references already decoded.
using INDIAttributes = QMap<QString, QString>;

/// The value of the named attribute, none when the element does not carry it.
[[nodiscard]] inline std::optional<QString> attribute(const INDIAttributes &attributes, const QString &name)
{
    const auto it = attributes.find(name);
    return it == attributes.end() ? std::nullopt : std::optional<QString>(*it);
}

/// Receives the element events of an INDIParser, all on the thread that runs the parse, in stream order.
class INDIParserDelegate {
public:
    virtual ~INDIParserDelegate() = default;

    /// Once, before the first byte is read.
    virtual void parserDidStartStream() = 0;
    /// A start tag and all its attributes have been read; the map is never changed afterwards.
    virtual void parserDidStartElement(const QString &name, const INDIAttributes &attributes) = 0;
    /// One run of character data inside an element, delivered whole.
    virtual void parserFoundCharacters(const QString &text) = 0;
    /// The same run as the UTF-8 bytes read; the delegate may take the buffer over (a payload is kept as
    /// it came, without a copy). The default hands it on as text.
    virtual void parserFoundCharacterBytes(QByteArray &bytes) { parserFoundCharacters(QString::fromUtf8(bytes)); }
    /// The end tag, or right after the start of an empty element ("/>").
    virtual void parserDidEndElement(const QString &name) = 0;
    /// Once, last, with the message of the error that ended the parse ("no document tag found" at a clean end).
    virtual void parserDidFinishStream(const QString &reason) = 0;
};

/// Turns an endless INDI byte stream (a sequence of top-level XML elements) into element events.
///
/// Reads the descriptor on the calling thread. It reads in blocks of whatever has arrived, but never
/// waits for a byte beyond the one that ends an element, so each element is reported as soon as it is
/// complete. Nesting deeper than `maximumDepth` or a name, value or text longer than `maximumTextSize()`
/// bytes ends the stream with "out of memory", so a peer cannot exhaust the stack or memory.
class INDIParser {
public:
    static constexpr int maximumDepth = 32;
    static constexpr qsizetype defaultMaximumTextSize = qsizetype(512) * 1024 * 1024;

    /// Reads what has arrived, at most capacity bytes, blocking until something has: the count, 0 at the
    /// end of the stream, negative on error.
    using ByteSource = std::function<qsizetype(char *buffer, qsizetype capacity)>;

    /// Parses the stream through its readSome(), holding it while the parser lives; the stream's owner
    /// closes it, which ends the parse at once.
    explicit INDIParser(std::shared_ptr<QKStream> stream);
    /// Parses the given connected descriptor; the parser neither owns nor closes it.
    explicit INDIParser(int socket);
    /// Parses whatever the source delivers (a stream's reader, a test's or fuzzer's buffer).
    explicit INDIParser(ByteSource source);

    /// The descriptor parsed, -1 when the parser reads a ByteSource.
    [[nodiscard]] int socket() const { return socket_; }
    [[nodiscard]] std::shared_ptr<INDIParserDelegate> delegate() const { return delegate_; }
    /// Bytes that one name, attribute value or run of character data may hold (and all attributes of one
    /// start tag together).
    [[nodiscard]] qsizetype maximumTextSize() const { return maximumTextSize_; }

    void setDelegate(std::shared_ptr<INDIParserDelegate> delegate) { delegate_ = std::move(delegate); }
    void setMaximumTextSize(qsizetype bytes) { maximumTextSize_ = bytes; }

    /// Runs until the stream ends or cannot be parsed, then sends parserDidFinishStream and returns.
    /// Call once per parser. A negative descriptor (or no source) reads nothing and finishes with "xml parser not initialized".
    void parseWithDelegate(std::shared_ptr<INDIParserDelegate> delegate);

private:
    int socket_ = -1;
    ByteSource source_;
    qsizetype maximumTextSize_ = defaultMaximumTextSize;
    std::shared_ptr<INDIParserDelegate> delegate_;
};

/// Expands a zlib-compressed BLOB payload into exactly the announced number of bytes at most;
/// none when the size is negative or too large, or zlib does not succeed.
[[nodiscard]] std::optional<QByteArray> uncompressBLOB(const QByteArray &payload, qint64 size);
