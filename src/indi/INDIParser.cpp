#include "indi/INDIParser.h"

#include <QtGlobal>

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

enum Error {
    NoError = 0,
    NotStarted = 1,
    OutOfMemory = 2,
    UnexpectedEnd = 3,
    IllegalAmpersand = 4,
    UnicodeUnsupported = 5,
    GreaterThanExpected = 6,
    QuoteExpected = 7,
    IllegalHandler = 8,
    NotInitialized = 9,
    NoDocumentTag = 10,
    MismatchedEndTag = 11,
    AttributeExpected = 12,
    EqualSignExpected = 13,
};

QString errorMessage(int code)
{
    switch (code) {
    case NoError:
        return QStringLiteral("no error");
    case NotStarted:
        return QStringLiteral("parsing has not yet started");
    case OutOfMemory:
        return QStringLiteral("out of memory");
    case UnexpectedEnd:
        return QStringLiteral("unexpected end of xml data");
    case IllegalAmpersand:
        return QStringLiteral("illegal use of ampersand (&)");
    case UnicodeUnsupported:
        return QStringLiteral("unicode characters are not supported");
    case GreaterThanExpected:
        return QStringLiteral("greater than sign ( > ) expected");
    case QuoteExpected:
        return QStringLiteral("quote (either ' or \") expected");
    case IllegalHandler:
        return QStringLiteral("illegal xml handler specified");
    case NotInitialized:
        return QStringLiteral("xml parser not initialized");
    case NoDocumentTag:
        return QStringLiteral("no document tag found");
    case MismatchedEndTag:
        return QStringLiteral("mismatched end tag");
    case AttributeExpected:
        return QStringLiteral("attribute expected");
    case EqualSignExpected:
        return QStringLiteral("equal sign ( = ) expected");
    default:
        return code <= 1000 ? QStringLiteral("unknown error") : QStringLiteral("parsing aborted");
    }
}

enum class Token {
    StartTag,
    EndOfAttributes,
    EndTag,
    ProcessingInstruction,
    DocumentType,
    Comment,
    Attribute,
    CharacterData,
    OtherDeclaration,
};

// Receives the tokenizer's element events (the parser forwards them to its delegate).
class ElementHandler {
public:
    virtual ~ElementHandler() = default;
    virtual void tagOpened(const QByteArray &name) = 0;
    virtual void attribute(const QByteArray &name, const QByteArray &value) = 0;
    virtual void attributesFinished(const QByteArray &name) = 0;
    virtual void text(QByteArray &text) = 0;
    virtual void tagClosed(const QByteArray &name) = 0;
};

// Byte-level reader and recursive element parser. Peeks are served from a block buffer filled with
// whatever the descriptor has ready; a read is made only when a byte is needed and none is buffered,
// so the parser never waits for input beyond the ">" that ends an element.
class XMLTokenizer {
public:
    XMLTokenizer(const INDIParser::ByteSource &source, qsizetype maximumTextSize, ElementHandler &handler)
        : source_(source), maximumTextSize_(maximumTextSize), handler_(handler)
    {
        text_.reserve(512);
    }

    [[nodiscard]] int error() const { return error_; }

    // One top-level document; false with error() set when the stream has to end.
    bool parseDocument()
    {
        error_ = NoError;
        for (;;) {
            if (!skipBlanks())
                return topLevelFailure();
            text_.clear();
            Token kind;
            if (!readToken(kind))
                return topLevelFailure();
            switch (kind) {
            case Token::ProcessingInstruction:
            case Token::DocumentType:
            case Token::Comment:
                continue;
            case Token::StartTag:
                return parseElement(1);
            default:
                return fail(NoDocumentTag);
            }
        }
    }

private:
    static constexpr qsizetype blockSize = 64 * 1024;

    bool fail(int code)
    {
        error_ = code;
        return false;
    }

    bool topLevelFailure()
    {
        if (error_ == UnexpectedEnd)
            error_ = NoDocumentTag;
        return false;
    }

    // Makes more bytes available; false (error 3) at the end of the stream or on a read error.
    bool fill()
    {
        if (ended_) {
            if (error_ == NoError)
                error_ = UnexpectedEnd;
            return false;
        }
        if (begin_ > 0) {
            std::memmove(buffer_, buffer_ + begin_, size_t(end_ - begin_));
            end_ -= begin_;
            begin_ = 0;
        }
        const qsizetype count = source_(buffer_ + end_, blockSize - end_);
        if (count <= 0) {
            ended_ = true;
            if (error_ == NoError)
                error_ = UnexpectedEnd;
            return false;
        }
        end_ += count;
        return true;
    }

    // The byte at look-ahead position n without consuming it; 0 with error 3 when the stream ends first.
    unsigned char peek(qsizetype n)
    {
        while (end_ - begin_ <= n)
            if (!fill())
                return 0;
        return static_cast<unsigned char>(buffer_[begin_ + n]);
    }

    unsigned char take()
    {
        if (begin_ == end_ && !fill())
            return 0;
        return static_cast<unsigned char>(buffer_[begin_++]);
    }

    void skip()
    {
        if (begin_ < end_)
            ++begin_;
    }

    bool append(const char *bytes, qsizetype count)
    {
        if (text_.size() + count > maximumTextSize_) {
            qWarning("INDI parser: a name, value or text exceeds %lld bytes", static_cast<long long>(maximumTextSize_));
            return fail(OutOfMemory);
        }
        try {
            // Grown by reserve(), which reallocates in place where it can; append() alone would copy a
            // payload of many megabytes into a new block each time it grows, holding both for a moment.
            if (text_.size() + count > text_.capacity())
                text_.reserve(
                    qMin(qMax(text_.capacity() * 2, text_.size() + count), qMax(maximumTextSize_, text_.size() + count)));
            text_.append(bytes, count);
        } catch (const std::bad_alloc &) {
            return fail(OutOfMemory);
        }
        return true;
    }

    bool append(char byte) { return append(&byte, 1); }

    // The number of buffered bytes before the first "<" or "&".
    qsizetype plainBytesBuffered() const
    {
        qsizetype count = 0;
        while (begin_ + count < end_ && buffer_[begin_ + count] != '<' && buffer_[begin_ + count] != '&')
            ++count;
        return count;
    }

    bool skipBlanks()
    {
        while (static_cast<signed char>(peek(0)) <= 32) {
            if (error_)
                return false;
            skip();
        }
        return true;
    }

    static int digitValue(unsigned char byte, int base)
    {
        if (byte >= '0' && byte <= '9')
            return byte - '0';
        if (base == 16 && byte >= 'a' && byte <= 'f')
            return byte - 'a' + 10;
        if (base == 16 && byte >= 'A' && byte <= 'F')
            return byte - 'A' + 10;
        return -1;
    }

    // Characters a reference may name: the ones XML 1.0 allows in a document.
    static bool isAllowedCharacter(char32_t value)
    {
        return value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
               (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF);
    }

    bool appendUTF8(char32_t value)
    {
        char bytes[4];
        qsizetype count;
        if (value < 0x80) {
            bytes[0] = char(value);
            count = 1;
        } else if (value < 0x800) {
            bytes[0] = char(0xC0 | (value >> 6));
            bytes[1] = char(0x80 | (value & 0x3F));
            count = 2;
        } else if (value < 0x10000) {
            bytes[0] = char(0xE0 | (value >> 12));
            bytes[1] = char(0x80 | ((value >> 6) & 0x3F));
            bytes[2] = char(0x80 | (value & 0x3F));
            count = 3;
        } else {
            bytes[0] = char(0xF0 | (value >> 18));
            bytes[1] = char(0x80 | ((value >> 12) & 0x3F));
            bytes[2] = char(0x80 | ((value >> 6) & 0x3F));
            bytes[3] = char(0x80 | (value & 0x3F));
            count = 4;
        }
        return append(bytes, count);
    }

    // "&#" has been read; decodes a decimal or "x"-prefixed hexadecimal character reference up to ";" into
    // UTF-8. A character XML forbids (NUL, other controls, surrogates, beyond U+10FFFF) ends the stream, so
    // that it is never stored and passed on to other peers.
    bool readCharacterReference()
    {
        unsigned char byte = take();
        if (error_)
            return false;
        int base = 10;
        if (byte == 'x') {
            base = 16;
        } else if (digitValue(byte, 10) < 0) {
            return fail(IllegalAmpersand);
        }
        // The value saturates above U+10FFFF, which is already out of range, so no digit string can overflow it.
        constexpr char32_t outOfRange = 0x110000;
        char32_t value = base == 10 ? char32_t(digitValue(byte, 10)) : 0;
        for (;;) {
            byte = take();
            if (error_)
                return false;
            if (byte == ';')
                break;
            const int digit = digitValue(byte, base);
            if (digit < 0)
                return fail(IllegalAmpersand);
            value = qMin(value * char32_t(base) + char32_t(digit), outOfRange);
        }
        if (!isAllowedCharacter(value))
            return fail(UnicodeUnsupported);
        return appendUTF8(value);
    }

    bool readEntityReference()
    {
        static const struct {
            const char *name;
            char byte;
        } entities[] = {{"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}, {"lt;", '<'}, {"gt;", '>'}};
        for (const auto &entity : entities) {
            const qsizetype length = qsizetype(std::strlen(entity.name));
            qsizetype matched = 0;
            while (matched < length && peek(matched) == static_cast<unsigned char>(entity.name[matched]))
                ++matched;
            if (error_)
                return false;
            if (matched == length) {
                for (qsizetype i = 0; i < length; ++i)
                    skip();
                return append(entity.byte);
            }
        }
        return fail(IllegalAmpersand);
    }

    // One character into the text buffer, with references decoded.
    bool readCharacter()
    {
        const unsigned char byte = take();
        if (byte == 0 && error_)
            return false;
        if (byte != '&')
            return append(static_cast<char>(byte));
        const unsigned char next = peek(0);
        if (error_)
            return false;
        if (next == '#') {
            skip();
            return readCharacterReference();
        }
        return readEntityReference();
    }

    bool nextIs(const char *bytes)
    {
        for (qsizetype i = 0; bytes[i]; ++i)
            if (peek(i) != static_cast<unsigned char>(bytes[i]))
                return false;
        return true;
    }

    void skipCount(qsizetype count)
    {
        for (qsizetype i = 0; i < count; ++i)
            skip();
    }

    // Reads characters while the peeked byte is at least 33 and none of the stop bytes.
    bool readName(const char *stops)
    {
        for (;;) {
            const unsigned char byte = peek(0);
            if (error_)
                return false;
            if (static_cast<signed char>(byte) < 33 || std::strchr(stops, byte))
                return true;
            if (!readCharacter())
                return false;
        }
    }

    bool readToken(Token &kind)
    {
        unsigned char byte = peek(0);
        if (error_)
            return false;
        if (byte != '<') {
            kind = Token::CharacterData;
            for (;;) {
                // Plain bytes already buffered go over in one piece; "<", "&" and the buffer's end take the slow path.
                const qsizetype plain = plainBytesBuffered();
                if (plain > 0) {
                    if (!append(buffer_ + begin_, plain))
                        return false;
                    begin_ += plain;
                    continue;
                }
                if (peek(0) == '<')
                    return true;
                if (error_ || !readCharacter())
                    return false;
            }
        }
        skip();
        byte = peek(0);
        if (error_)
            return false;
        if (byte == '/') {
            kind = Token::EndTag;
            skip();
            if (!readName(">"))
                return false;
            while (peek(0) != '>') {
                if (error_)
                    return false;
                skip();
            }
            skip();
            return true;
        }
        if (byte == '?') {
            kind = Token::ProcessingInstruction;
            skip();
            for (;;) {
                if (nextIs("?>")) {
                    skipCount(2);
                    return true;
                }
                if (error_ || !readCharacter())
                    return false;
            }
        }
        if (byte != '!') {
            kind = Token::StartTag;
            return readName("/>") && skipBlanks();
        }
        skip();
        if (nextIs("--")) {
            kind = Token::Comment;
            skipCount(2);
            for (;;) {
                if (nextIs("-->")) {
                    skipCount(3);
                    return true;
                }
                if (error_ || !readCharacter())
                    return false;
            }
        }
        if (error_)
            return false;
        if (nextIs("DOCTYPE")) {
            kind = Token::DocumentType;
            skipCount(7);
            int depth = 1;
            for (;;) {
                byte = peek(0);
                if (error_)
                    return false;
                if (byte == '>' && --depth == 0) {
                    skip();
                    return true;
                }
                if (byte == '<')
                    ++depth;
                if (!readCharacter())
                    return false;
            }
        }
        if (error_)
            return false;
        kind = Token::OtherDeclaration;
        while (peek(0) != '>') {
            if (error_ || !readCharacter())
                return false;
        }
        skip();
        return true;
    }

    // One attribute into attributeName_ and text_, or the end of the start tag (EndOfAttributes or, for "/>", EndTag).
    bool readAttribute(Token &kind)
    {
        unsigned char byte = peek(0);
        if (error_)
            return false;
        if (byte == '/') {
            skip();
            byte = peek(0);
            if (error_)
                return false;
            if (byte != '>')
                return fail(GreaterThanExpected);
            skip();
            kind = Token::EndTag;
            return true;
        }
        if (byte == '>') {
            skip();
            kind = Token::EndOfAttributes;
            return true;
        }
        kind = Token::Attribute;
        if (!readName("=") || !skipBlanks())
            return false;
        if (peek(0) != '=')
            return error_ ? false : fail(EqualSignExpected);
        skip();
        attributeName_ = text_;
        text_.clear();
        if (!skipBlanks())
            return false;
        const unsigned char quote = take();
        if (error_)
            return false;
        if (quote != '\'' && quote != '"')
            return fail(QuoteExpected);
        while (peek(0) != quote) {
            if (error_ || !readCharacter())
                return false;
        }
        skip();
        return skipBlanks();
    }

    // The element whose start tag name is in the text buffer; depth 1 is a top-level element.
    bool parseElement(int depth)
    {
        if (depth > INDIParser::maximumDepth) {
            qWarning("INDI parser: elements nested deeper than %d levels", INDIParser::maximumDepth);
            return fail(OutOfMemory);
        }
        const QByteArray name = text_;
        text_.clear();
        handler_.tagOpened(name);
        Token kind;
        qsizetype attributeBytes = 0;
        for (;;) {
            if (!readAttribute(kind))
                return false;
            if (kind != Token::Attribute)
                break;
            attributeBytes += attributeName_.size() + text_.size();
            if (attributeBytes > maximumTextSize_) {
                qWarning("INDI parser: the attributes of one element exceed %lld bytes",
                         static_cast<long long>(maximumTextSize_));
                return fail(OutOfMemory);
            }
            handler_.attribute(attributeName_, text_);
            text_.clear();
        }
        handler_.attributesFinished(name);
        if (kind == Token::EndOfAttributes) {
            for (;;) {
                text_.clear();
                if (!readToken(kind))
                    return false;
                if (kind == Token::StartTag) {
                    if (!parseElement(depth + 1))
                        return false;
                } else if (kind == Token::CharacterData) {
                    handler_.text(text_);
                } else if (kind == Token::EndTag) {
                    if (text_ != name)
                        return fail(MismatchedEndTag);
                    break;
                }
            }
        }
        text_.clear();
        handler_.tagClosed(name);
        return true;
    }

    const INDIParser::ByteSource &source_;
    qsizetype maximumTextSize_;
    ElementHandler &handler_;
    int error_ = NotStarted;
    QByteArray text_;
    QByteArray attributeName_;
    char buffer_[blockSize];
    qsizetype begin_ = 0;
    qsizetype end_ = 0;
    bool ended_ = false;
};

// Forwards the tokenizer's events to the delegate as texts read from UTF-8 (an invalid sequence becomes
// U+FFFD, so no byte ends anything).
class DelegateForwarder final : public ElementHandler {
public:
    explicit DelegateForwarder(INDIParserDelegate &delegate) : delegate_(delegate) {}

    void tagOpened(const QByteArray &) override { attributes_ = INDIAttributes(); }
    void attribute(const QByteArray &name, const QByteArray &value) override
    {
        attributes_.insert(QString::fromUtf8(name), QString::fromUtf8(value));
    }
    void attributesFinished(const QByteArray &name) override
    {
        delegate_.parserDidStartElement(QString::fromUtf8(name), attributes_);
    }
    void text(QByteArray &text) override { delegate_.parserFoundCharacterBytes(text); }
    void tagClosed(const QByteArray &name) override { delegate_.parserDidEndElement(QString::fromUtf8(name)); }

private:
    INDIParserDelegate &delegate_;
    INDIAttributes attributes_;
};

} // namespace

INDIParser::INDIParser(int socket) : socket_(socket)
{
    if (socket < 0)
        return;
    source_ = [socket](char *buffer, qsizetype capacity) -> qsizetype {
        ssize_t count;
        do
            count = ::read(socket, buffer, size_t(capacity));
        while (count < 0 && errno == EINTR);
        return count;
    };
}

INDIParser::INDIParser(ByteSource source) : source_(std::move(source)) {}

void INDIParser::parseWithDelegate(std::shared_ptr<INDIParserDelegate> delegate)
{
    delegate_ = std::move(delegate);
    if (!delegate_)
        return;
    // Keeps the delegate alive for the whole parse even if someone replaces it meanwhile.
    const std::shared_ptr<INDIParserDelegate> receiver = delegate_;
    receiver->parserDidStartStream();
    if (!source_) {
        receiver->parserDidFinishStream(errorMessage(NotInitialized));
        return;
    }
    DelegateForwarder forwarder(*receiver);
    auto tokenizer = std::make_unique<XMLTokenizer>(source_, maximumTextSize_, forwarder);
    while (tokenizer->parseDocument()) {
    }
    receiver->parserDidFinishStream(errorMessage(tokenizer->error()));
}

std::optional<QByteArray> uncompressBLOB(const QByteArray &payload, qint64 size)
{
    if (size < 0 || size > INT_MAX)
        return std::nullopt;
    QByteArray bytes;
    try {
        bytes.resize(qsizetype(size));
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
    uLongf produced = uLongf(size);
    const int result = uncompress(reinterpret_cast<Bytef *>(bytes.data()), &produced,
                                  reinterpret_cast<const Bytef *>(payload.constData()), uLong(payload.size()));
    if (result != Z_OK)
        return std::nullopt;
    bytes.truncate(qsizetype(produced));
    return bytes;
}
