/*
 * Tests INDIParser by feeding it bytes from an in-memory source in portions of varying size, or
 * from a socket pair. A Recorder delegate turns each callback into one text line. The parse helper
 * runs a parse to its end and strips the leading "stream" line, so each case compares what remains
 * with an expected list ending in a "finish" reason. The cases cover elements, attributes, entity
 * and character references, UTF-8 decoding, depth and size bounds, delivery over a live socket,
 * closing a blocked stream, a missing descriptor, and uncompressBLOB's length checks.
 */
#include "indi/INDIParser.h"
#include "indi/QKStream.h"

#include "MemorySource.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

// Records every event as one line: "start a k=v", "text x", "end a", "finish reason".
class Recorder : public INDIParserDelegate {
public:
    void parserDidStartStream() override { add(QStringLiteral("stream")); }
    // Appends " k=v" in the map's iteration order, not document order: the case with k then j
    // expects "start a j=2 k=1".
    void parserDidStartElement(const QString &name, const INDIAttributes &attributes) override
    {
        QString line = QStringLiteral("start ") + name;
        for (auto it = attributes.begin(); it != attributes.end(); ++it)
            line += QStringLiteral(" ") + it.key() + QStringLiteral("=") + it.value();
        // Keeps each map as handed over, so AttributeMapsHandedOverStayUnchanged can compare them
        // after the parse has moved on.
        held.append(attributes);
        add(line);
    }
    void parserFoundCharacters(const QString &text) override { add(QStringLiteral("text ") + text); }
    void parserDidEndElement(const QString &name) override { add(QStringLiteral("end ") + name); }
    void parserDidFinishStream(const QString &reason) override { add(QStringLiteral("finish ") + reason); }

    QStringList lines() const
    {
        std::lock_guard lock(mutex);
        return events;
    }
    // Blocks for up to five seconds until some recorded line equals the given one, and returns
    // false on timeout. The predicate runs under the mutex that add takes, so a line added before
    // the wait began is still found.
    bool waitFor(const QString &line)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return events.contains(line); });
    }

    // Appended without the mutex; it is read only after parseWithDelegate has returned.
    QList<INDIAttributes> held;

private:
    void add(const QString &line)
    {
        std::lock_guard lock(mutex);
        events.append(line);
        // Wakes every waitFor after each event, so a test thread sees events while the parser
        // thread is still running.
        changed.notify_all();
    }
    mutable std::mutex mutex;
    std::condition_variable changed;
    QStringList events;
};

// Parses the bytes as they would arrive in portions of the given size, then the end of the stream.
QStringList parse(const QByteArray &input, qsizetype portion = 1 << 20, qsizetype maximumTextSize = 0)
{
    // The portion caps the bytes per read, so the small portions split tags, references and text
    // across reads.
    INDIParser parser(testkit::memorySource(input, portion));
    // Zero leaves the parser's own bound in place.
    if (maximumTextSize > 0)
        parser.setMaximumTextSize(maximumTextSize);
    auto recorder = std::make_shared<Recorder>();
    parser.parseWithDelegate(recorder);
    QStringList lines = recorder->lines();
    // Every parse begins with parserDidStartStream; it is checked once here and dropped, so the
    // case lists show only what follows it.
    EXPECT_EQ(lines.value(0), QStringLiteral("stream"));
    lines.removeFirst();
    return lines;
}

// The reason given when the stream ends normally, after complete elements or when no element was
// ever started ("", "text<a/>", "</a>").
const QString noDocument = QStringLiteral("finish no document tag found");

struct Case {
    const char *input;
    QStringList events;
};

TEST(INDIParser, ReportsElementsTextAndErrorsAsTheStreamGives)
{
    // In these cases, when an attribute repeats, its last value wins ("k=2"), and bytes outside
    // tags are ignored, even invalid ones. After an error nothing further is reported: "<a></b>"
    // gives no "end a". A tag cut off after a complete element ends with noDocument, but one cut
    // off inside an open element gives "unexpected end of xml data".
    const Case cases[] = {
        {"<a/>", {"start a", "end a", noDocument}},
        {"<a></a>", {"start a", "end a", noDocument}},
        {"<a> </a>", {"start a", "text  ", "end a", noDocument}},
        {"<a>x<b/>y</a>", {"start a", "text x", "start b", "end b", "text y", "end a", noDocument}},
        {"<a>\n  <b/>\n</a>", {"start a", "text \n  ", "start b", "end b", "text \n", "end a", noDocument}},
        {"<a k='1' k='2'/>", {"start a k=2", "end a", noDocument}},
        {"<a k = \"1\"  j='2'\n/>", {"start a j=2 k=1", "end a", noDocument}},
        {"<a k='<>\"'/>", {"start a k=<>\"", "end a", noDocument}},
        {"<a k='&quot;&apos;&amp;&lt;&gt;'/>", {"start a k=\"'&<>", "end a", noDocument}},
        {"<a>&#65;&#x41;&#x61;</a>", {"start a", "text AAa", "end a", noDocument}},
        // A reference that would overflow any integer is out of range, never wrapped into range.
        {"<a>&#99999999999999999999999999999999;</a>", {"start a", "finish unicode characters are not supported"}},
        {"<a>&#x10000000000000041;</a>", {"start a", "finish unicode characters are not supported"}},
        {"<a>&#;</a>", {"start a", "finish illegal use of ampersand (&)"}},
        {"<a>&foo;</a>", {"start a", "finish illegal use of ampersand (&)"}},
        {"<a>&#1a;</a>", {"start a", "finish illegal use of ampersand (&)"}},
        {"<!-- a & b -->", {"finish illegal use of ampersand (&)"}},
        {"<a></b>", {"start a", "finish mismatched end tag"}},
        {"<a k=1>", {"finish quote (either ' or \") expected"}},
        {"<a k>\n<b/>", {"finish equal sign ( = ) expected"}},
        {"<a / >", {"finish greater than sign ( > ) expected"}},
        {"<?xml version='1.0'?>\n<!-- note --><a/><!-- between --><b/>", {"start a", "end a", "start b", "end b", noDocument}},
        {"<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", {"start a", "end a", noDocument}},
        {"<a><!-- c --><?p?><!x></a>", {"start a", "end a", noDocument}},
        {"\x80\xff <a/> \xfe", {"start a", "end a", noDocument}},
        {"", {noDocument}},
        {"text<a/>", {noDocument}},
        {"</a>", {noDocument}},
        {"<!ENTITY x><a/>", {noDocument}},
        {"<a/><defTextVector", {"start a", "end a", noDocument}},
        {"<a k='v'", {"finish unexpected end of xml data"}},
        {"<a>text", {"start a", "finish unexpected end of xml data"}},
        {"<a></defTextVector", {"start a", "finish unexpected end of xml data"}},
        {"<a><!-- open", {"start a", "finish unexpected end of xml data"}},
        {"<a>&am", {"start a", "finish unexpected end of xml data"}},
    };
    for (const Case &c : cases) {
        // The same events are expected in portions of 1, 3 and 1 MiB bytes, so the way the input
        // is split never changes the outcome.
        for (qsizetype portion : {qsizetype(1), qsizetype(3), qsizetype(1 << 20)})
            EXPECT_EQ(parse(QByteArray(c.input), portion), c.events) << c.input << " in portions of " << portion;
    }
}

TEST(INDIParser, ReadsUTF8AndReplacesInvalidSequences)
{
    // Expected text for the UTF-8 bytes below: c3 a9 is U+00E9 and c2 b0 is U+00B0.
    const QString cafe = QStringLiteral("caf\u00e9 \u00b0C");
    EXPECT_EQ(parse("<a n='Cam\xc3\xa9ra'>caf\xc3\xa9 \xc2\xb0"
                    "C</a>"),
              (QStringList{QStringLiteral("start a n=Cam\u00e9ra"), "text " + cafe, "end a", noDocument}));
    // A lone Latin-1 byte and a cut sequence are not UTF-8: they become U+FFFD, and nothing ends.
    EXPECT_EQ(parse("<a n='\xe9'>x\xe2\x82y</a>"),
              (QStringList{QStringLiteral("start a n=\ufffd"), QStringLiteral("text x\ufffd\ufffdy"), "end a", noDocument}));
    // A zero byte that really arrives is kept; the writer drops it before it goes to a peer.
    EXPECT_EQ(parse(QByteArray("<a>x\0y</a>", 11)),
              (QStringList{"start a", QStringLiteral("text x") + QChar(0) + QStringLiteral("y"), "end a", noDocument}));
}

// References to tab, LF, CR, U+0020 to U+D7FF, U+E000 to U+FFFD and U+10000 to U+10FFFF decode to
// that character. Any other value ends the stream with "unicode characters are not supported", as
// does the empty hex reference "&#x;". In contrast, the decimal "&#;" counts as an illegal
// ampersand.
TEST(INDIParser, DecodesReferencesToEveryCharacterXMLAllowsAndEndsOnOthers)
{
    const QString unsupported = QStringLiteral("finish unicode characters are not supported");
    const struct {
        const char *reference;
        QString text; // empty: the reference ends the stream
    } cases[] = {
        {"&#9;&#10;&#13;", QStringLiteral("\t\n\r")},
        {"&#32;&#x7E;", QStringLiteral(" ~")},
        {"&#233;", QStringLiteral("\u00e9")},
        {"&#8364;", QStringLiteral("\u20ac")},
        {"&#xD7FF;&#xE000;&#xFFFD;", QStringLiteral("\ud7ff\ue000\ufffd")},
        {"&#x10000;", QString::fromUcs4(U"\U00010000", 1)},
        {"&#x1F52D;", QString::fromUcs4(U"\U0001F52D", 1)},
        {"&#x10FFFF;", QString::fromUcs4(U"\U0010FFFF", 1)},
        {"&#0;", {}},
        {"&#x;", {}},
        {"&#27;", {}},
        {"&#x1F;", {}},
        {"&#8;", {}},
        {"&#xD800;", {}},
        {"&#xDFFF;", {}},
        {"&#xFFFE;", {}},
        {"&#xFFFF;", {}},
        {"&#x110000;", {}},
    };
    for (const auto &c : cases) {
        const QByteArray input = QByteArray("<a>") + c.reference + "</a>";
        // No "end a" and no noDocument: the rejected reference ends the parse straight after the
        // start event.
        const QStringList expected = c.text.isEmpty() ? QStringList{"start a", unsupported}
                                                      : QStringList{"start a", "text " + c.text, "end a", noDocument};
        for (qsizetype portion : {qsizetype(1), qsizetype(1 << 20)})
            EXPECT_EQ(parse(input, portion), expected) << c.reference;
    }
}

TEST(INDIParser, BoundsNestingDepth)
{
    // nested(3) gives "<e><e><e></e></e></e>".
    auto nested = [](int depth) { return QByteArray("<e>").repeated(depth) + QByteArray("</e>").repeated(depth); };
    // At exactly maximumDepth every element starts and ends normally.
    const QStringList deepest = parse(nested(INDIParser::maximumDepth));
    EXPECT_EQ(deepest.count("start e"), INDIParser::maximumDepth);
    EXPECT_EQ(deepest.last(), noDocument);

    // One level more: the outer maximumDepth elements start, the innermost is refused, nothing
    // ends, and the reason is "out of memory".
    const QStringList tooDeep = parse(nested(INDIParser::maximumDepth + 1));
    EXPECT_EQ(tooDeep.count("start e"), INDIParser::maximumDepth);
    EXPECT_EQ(tooDeep.count("end e"), 0);
    EXPECT_EQ(tooDeep.last(), "finish out of memory");
}

// With the bound set to 1000 and 4096-byte portions, 1000 bytes of text pass and 1001 fail. The
// same bound applies to attribute values, element names and comments. The last case shows that
// attribute values are also counted together: 600 + 600 = 1200 exceeds 1000.
TEST(INDIParser, BoundsTextNamesAndAttributesBySize)
{
    const qsizetype bound = 1000;
    const QByteArray fits(bound, 'x');
    const QByteArray tooLong(bound + 1, 'x');
    EXPECT_EQ(parse("<a>" + fits + "</a>", 4096, bound),
              (QStringList{"start a", "text " + QString::fromLatin1(fits), "end a", noDocument}));
    const struct {
        QByteArray input;
        QStringList events;
    } cases[] = {
        {"<a>" + tooLong + "</a>", {"start a", "finish out of memory"}},
        {"<a k='" + tooLong + "'/>", {"finish out of memory"}},
        {"<" + tooLong + "/>", {"finish out of memory"}},
        {"<!--" + tooLong + "-->", {"finish out of memory"}},
        // Many attributes, each within the bound, may not add up to more than it.
        {"<a k1='" + QByteArray(600, 'x') + "' k2='" + QByteArray(600, 'x') + "'/>", {"finish out of memory"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.input, 4096, bound), c.events) << c.input.left(20).constData();
}

// With the default bound, 3 MiB + 7 bytes arriving in 64 KiB portions still give exactly four
// events, so the text comes as one callback and not one per read. If the default bound rejected
// it, only "start" and "finish" would remain.
TEST(INDIParser, DeliversAMultiMegabyteTextInOnePiece)
{
    const QByteArray payload(3 * 1024 * 1024 + 7, 'Q');
    const QStringList events = parse("<oneBLOB name='b'>" + payload + "</oneBLOB>", 65536);
    ASSERT_EQ(events.size(), 4);
    // "text " adds 5 characters to the payload's length.
    EXPECT_EQ(events[1].size(), 5 + payload.size());
}

// The first map must still read k=1 after b's attributes have been parsed, so the parser does not
// reuse a map it has handed over.
TEST(INDIParser, AttributeMapsHandedOverStayUnchanged)
{
    auto recorder = std::make_shared<Recorder>();
    INDIParser parser(testkit::memorySource("<a k='1'><b j='2'/></a>"));
    parser.parseWithDelegate(recorder);
    ASSERT_EQ(recorder->held.size(), 2);
    EXPECT_EQ(recorder->held[0], (INDIAttributes{{"k", "1"}}));
    EXPECT_EQ(recorder->held[1], (INDIAttributes{{"j", "2"}}));
}

// The parser runs on its own thread over one end of a socket pair. Each send waits for its
// element's end event before the next send, so every element must be reported from the bytes
// already received, without waiting for more.
TEST(INDIParser, ReportsEachElementBeforeAnyFurtherByteArrives)
{
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    auto recorder = std::make_shared<Recorder>();
    std::thread reader([&] { INDIParser(sockets[0]).parseWithDelegate(recorder); });

    const auto send = [&](const char *text) { ASSERT_EQ(write(sockets[1], text, strlen(text)), ssize_t(strlen(text))); };
    send("<defTextVector device='D'><defText name='T'>v</defText></defTextVector>");
    EXPECT_TRUE(recorder->waitFor("end defTextVector"));
    send("<message message='hello'/>");
    EXPECT_TRUE(recorder->waitFor("end message"));
    send("<getProperties version='1.7'></getProperties>");
    EXPECT_TRUE(recorder->waitFor("end getProperties"));
    // The stream is still open, so no finish event may have arrived yet.
    EXPECT_FALSE(recorder->lines().contains(noDocument));

    // Shutting down the write side gives the parser end of file; only then does the parse finish
    // and the join return.
    shutdown(sockets[1], SHUT_WR);
    reader.join();
    EXPECT_EQ(recorder->lines().last(), noDocument);
    close(sockets[0]);
    close(sockets[1]);
}

// The parser blocks waiting for the rest of an open "<b>". Closing the stream from this thread
// must wake that read; the join returning shows it did, and the open element makes the reason
// "unexpected end of xml data".
TEST(INDIParser, ClosingTheStreamEndsABlockedParseAtOnce)
{
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    auto stream = QKStream::initWithHandle(sockets[0]);
    auto recorder = std::make_shared<Recorder>();
    std::thread reader([&] { INDIParser(stream).parseWithDelegate(recorder); });
    ASSERT_EQ(write(sockets[1], "<a/><b>", 7), 7);
    EXPECT_TRUE(recorder->waitFor("end a"));
    stream->close();
    reader.join();
    EXPECT_EQ(recorder->lines().last(), "finish unexpected end of xml data");
    close(sockets[1]);
}

// Descriptor -1: the delegate still gets the stream start and a finish event, with "xml parser not
// initialized".
TEST(INDIParser, WithoutADescriptorReadsNothingAndStillFinishes)
{
    auto recorder = std::make_shared<Recorder>();
    INDIParser(-1).parseWithDelegate(recorder);
    EXPECT_EQ(recorder->lines(), (QStringList{"stream", "finish xml parser not initialized"}));
}

// 8640 bytes of the pattern i*7 % 251 are compressed with zlib. uncompressBLOB returns the
// original bytes when the announced size equals or exceeds the real one (+100 still works). It
// returns nullopt when the announced size is one byte short, when the data is not zlib, when the
// size is negative and when it is 2^40.
TEST(INDIParser, UncompressBLOBGivesTheAnnouncedBytesOrNone)
{
    QByteArray original(8640, '\0');
    for (qsizetype i = 0; i < original.size(); ++i)
        original[i] = char(i * 7 % 251);
    // compressBound gives the largest size compress can need. compress writes the real length into
    // length, and the buffer is cut to it afterwards.
    QByteArray compressed(qsizetype(compressBound(uLong(original.size()))), '\0');
    uLongf length = uLongf(compressed.size());
    ASSERT_EQ(compress(reinterpret_cast<Bytef *>(compressed.data()), &length,
                       reinterpret_cast<const Bytef *>(original.constData()), uLong(original.size())),
              Z_OK);
    compressed.truncate(qsizetype(length));

    EXPECT_EQ(uncompressBLOB(compressed, original.size()), original);
    EXPECT_EQ(uncompressBLOB(compressed, original.size() + 100), original);
    EXPECT_EQ(uncompressBLOB(compressed, original.size() - 1), std::nullopt);
    EXPECT_EQ(uncompressBLOB(QByteArray("not zlib data"), 100), std::nullopt);
    EXPECT_EQ(uncompressBLOB(compressed, -1), std::nullopt);
    EXPECT_EQ(uncompressBLOB(compressed, qint64(1) << 40), std::nullopt);
}

} // namespace
