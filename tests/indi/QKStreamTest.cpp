#include "indi/QKStream.h"

#include "NetTestSupport.h"
#include "Settings.h"
#include "support/Defaults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A stream connected to a raw peer descriptor that the test reads and writes itself.
struct ConnectedPair {
    std::atomic<qint64> now = 0; // the clock of useManualClock(); outlives the stream's sender
    nettest::RawListener listener;
    std::shared_ptr<QKStream> stream;
    int peer = -1;

    ConnectedPair()
    {
        stream = QKStream::initWithHost(QStringLiteral("127.0.0.1"), listener.port());
        peer = listener.accept();
    }
    ~ConnectedPair()
    {
        if (peer >= 0)
            ::close(peer);
    }
    // Reads from the peer until the given number of bytes arrived or nothing comes for a second.
    QByteArray peerRead(qsizetype wanted)
    {
        QByteArray received;
        char buffer[65536];
        while (received.size() < wanted) {
            pollfd entry{peer, POLLIN, 0};
            if (::poll(&entry, 1, 1000) <= 0)
                break;
            const ssize_t count = ::recv(peer, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            received.append(buffer, count);
        }
        return received;
    }
    void peerWrite(const QByteArray &bytes) { ASSERT_EQ(::send(peer, bytes.constData(), bytes.size(), 0), bytes.size()); }
    // Measures the stream's send time-out against `now` (milliseconds) in place of the steady clock.
    void useManualClock(std::chrono::milliseconds timeout)
    {
        stream->setSendClock([this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now.load())); });
        stream->setSendLimits(timeout, qsizetype(256) << 20);
    }
    // Drops the connection with a reset, so the stream's next writes fail.
    void peerReset()
    {
        linger option{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        ::close(peer);
        peer = -1;
    }
};

TEST(QKStreamTest, OpeningFailuresGiveNoStreamAndLogNothing)
{
    const struct {
        const char *host;
        int port;
    } cases[] = {
        {"no-such-host.invalid", 7624},
        {"127.0.0.1", nettest::unusedPort()},
    };
    for (const auto &c : cases) {
        nettest::LogCapture log;
        EXPECT_EQ(QKStream::initWithHost(QString::fromLatin1(c.host), c.port), nullptr) << c.host;
        EXPECT_TRUE(log.lines().isEmpty()) << c.host << ": " << log.lines().join('\n').toStdString();
    }
}

TEST(QKStreamTest, OpensByNameUsingTheLowSixteenBitsOfThePort)
{
    nettest::RawListener listener;
    auto stream = QKStream::initWithHost(QStringLiteral("localhost"), listener.port() | 0x70000);
    ASSERT_NE(stream, nullptr);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    ::close(peer);
}

TEST(QKStreamTest, WritesAndReadsExactLengths)
{
    ConnectedPair pair;
    ASSERT_NE(pair.stream, nullptr);
    nettest::LogCapture log;

    pair.stream->write(QString());
    pair.stream->write(QStringLiteral("<getProperties version='1.7'/>"));
    pair.stream->writeByte(0x141);
    EXPECT_EQ(pair.peerRead(31), QByteArray("<getProperties version='1.7'/>A"));
    EXPECT_TRUE(log.lines().isEmpty());

    pair.peerWrite("abcdefgh");
    EXPECT_EQ(pair.stream->read(3), QStringLiteral("abc"));
    EXPECT_EQ(pair.stream->read(5, 1), QStringLiteral("defgh"));
    EXPECT_EQ(pair.stream->read(0), QString());
}

TEST(QKStreamTest, TimedReadGivesEmptyTextOnSilenceAndNothingAtEnd)
{
    ConnectedPair pair;
    ASSERT_NE(pair.stream, nullptr);
    EXPECT_FALSE(pair.stream->waitu(20000));
    const auto silent = pair.stream->read(4, 0);
    ASSERT_TRUE(silent.has_value());
    EXPECT_TRUE(silent->isEmpty());

    pair.peerWrite("xy");
    EXPECT_TRUE(pair.stream->wait(1));
    // Two of four bytes arrive, then silence: the partial text is dropped.
    const auto partial = pair.stream->read(4, 0);
    ASSERT_TRUE(partial.has_value());
    EXPECT_TRUE(partial->isEmpty());

    ::close(pair.peer);
    pair.peer = -1;
    EXPECT_FALSE(pair.stream->read(4, 1).has_value());
    EXPECT_FALSE(pair.stream->read(1).has_value());
}

TEST(QKStreamTest, WriteToAGonePeerLogsOncePerTextAndStaysUsable)
{
    ConnectedPair pair;
    ASSERT_NE(pair.stream, nullptr);
    pair.peerReset();
    // The reset may need a moment to arrive; a first text can still be taken by the system.
    std::this_thread::sleep_for(20ms);
    nettest::LogCapture log;
    for (int i = 1; i <= 3; ++i) {
        pair.stream->write(QString(5000, QLatin1Char('x')));
        EXPECT_LE(log.count(QStringLiteral("write() failed - ")), i);
    }
    EXPECT_GE(log.count(QStringLiteral("write() failed - ")), 2);
    EXPECT_FALSE(pair.stream->isClosed());
}

TEST(QKStreamTest, CloseWakesABlockedReaderAndReleasesTheDescriptorAfterIt)
{
    ConnectedPair pair;
    ASSERT_NE(pair.stream, nullptr);
    const int fd = pair.stream->handle();

    std::promise<qsizetype> result;
    std::thread reader([&] {
        char buffer[16];
        result.set_value(pair.stream->readSome(buffer, sizeof buffer));
    });
    std::this_thread::sleep_for(50ms);
    auto lease = pair.stream->lease();
    ASSERT_EQ(lease.fd(), fd);

    const auto started = std::chrono::steady_clock::now();
    pair.stream->close();
    auto woken = result.get_future();
    ASSERT_EQ(woken.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(woken.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    reader.join();

    // The lease still holds the number: it cannot have been reused for another file.
    EXPECT_TRUE(nettest::isOpenDescriptor(fd));
    EXPECT_TRUE(pair.stream->isClosed());
    { auto dropped = std::move(lease); }
    EXPECT_FALSE(nettest::isOpenDescriptor(fd));

    char byte;
    EXPECT_EQ(pair.stream->readSome(&byte, 1), 0);
    EXPECT_EQ(pair.stream->lease().fd(), -1);
    pair.stream->close();
}

TEST(QKStreamTest, DestroyingAStreamClosesItsDescriptor)
{
    const int before = nettest::openDescriptorCount();
    {
        nettest::RawListener listener;
        for (int i = 0; i < 100; ++i) {
            auto stream = QKStream::initWithHost(QStringLiteral("127.0.0.1"), listener.port());
            ASSERT_NE(stream, nullptr);
            ::close(listener.accept());
            if (i % 2 == 0)
                stream->close();
        }
    }
    EXPECT_EQ(nettest::openDescriptorCount(), before);
}

TEST(QKStreamTest, ConcurrentWritersNeverInterleaveTexts)
{
    ConnectedPair pair;
    ASSERT_NE(pair.stream, nullptr);
    constexpr int writers = 6;
    constexpr int textsEach = 60;
    // Long texts so that one text needs several system writes.
    auto textOf = [](int writer, int index) {
        return QStringLiteral("<t w='%1' i='%2'>%3</t>").arg(writer).arg(index).arg(QString(40000, QChar(u'a' + writer)));
    };
    qsizetype total = 0;
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < textsEach; ++i)
            total += textOf(w, i).size();

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < textsEach; ++i) {
                // Half the writers queue, half write in place: both keep texts whole.
                if (w % 2 == 0)
                    ASSERT_TRUE(pair.stream->send(textOf(w, i)));
                else
                    pair.stream->write(textOf(w, i));
            }
        });
    const QByteArray received = pair.peerRead(total);
    for (auto &thread : threads)
        thread.join();
    ASSERT_EQ(received.size(), total);

    int nextIndex[writers] = {};
    qsizetype at = 0;
    while (at < received.size()) {
        const qsizetype end = received.indexOf("</t>", at) + 4;
        ASSERT_GT(end, at);
        const QByteArray text = received.mid(at, end - at);
        const int writer = text.at(6) - '0';
        ASSERT_GE(writer, 0);
        ASSERT_LT(writer, writers);
        ASSERT_EQ(QString::fromLatin1(text), textOf(writer, nextIndex[writer])) << "text out of order or torn";
        ++nextIndex[writer];
        at = end;
    }
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(nextIndex[w], textsEach);
}

TEST(QKStreamTest, SendReturnsAtOnceAndAStalledPeerIsDroppedAfterTheTimeOut)
{
    ConnectedPair pair;
    ASSERT_NE(pair.stream, nullptr);
    pair.useManualClock(300ms);
    nettest::LogCapture log;

    std::promise<qsizetype> readerResult;
    std::thread reader([&] {
        char buffer[16];
        readerResult.set_value(pair.stream->readSome(buffer, sizeof buffer));
    });

    // The peer never reads: far more than the socket buffers can take, so a send() that waited on the
    // peer would never get through the loop.
    const QString chunk(1 << 20, QLatin1Char('z'));
    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE(pair.stream->send(chunk));
    EXPECT_FALSE(pair.stream->isClosed());
    pair.now = 301;

    auto ended = readerResult.get_future();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the stalled stream was not closed";
    EXPECT_EQ(ended.get(), 0);
    reader.join();
    EXPECT_TRUE(pair.stream->isClosed());
    EXPECT_EQ(log.count(QStringLiteral("Closing the connection")), 1);
    EXPECT_FALSE(pair.stream->send(QStringLiteral("<late/>")));
}

// The peer reads a little now and then, so the kernel keeps taking bytes; the text queued first still has
// to be gone within the time-out counted from when it was queued.
TEST(QKStreamTest, ASlowlyReadingPeerIsDroppedWhenItsOldestTextHasWaitedTooLong)
{
    ConnectedPair pair;
    ASSERT_NE(pair.stream, nullptr);
    pair.useManualClock(10s);
    nettest::LogCapture log;

    // Each second the peer takes more than one text, so a new text starts going out every time.
    const QByteArray text(512 * 1024, 's');
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(pair.stream->send(text));
    for (qint64 second = 1; second <= 9; ++second) {
        pair.now = second * 1000;
        EXPECT_GE(pair.peerRead(600 * 1024).size(), 600 * 1024) << "the sender stopped early at " << second << " s";
        EXPECT_FALSE(pair.stream->isClosed()) << second << " s";
    }
    pair.now = 10000;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pair.stream->isClosed() && std::chrono::steady_clock::now() < deadline) {
        (void)pair.peerRead(1024);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(pair.stream->isClosed());
    EXPECT_EQ(log.count(QStringLiteral("Closing the connection")), 1);
}

TEST(QKStreamTest, ManyQueuedTextsArriveWholeAndInOrder)
{
    ConnectedPair pair;
    ASSERT_NE(pair.stream, nullptr);
    QByteArray expected;
    for (int i = 0; i < 20000; ++i) {
        const QByteArray text = "<t n='" + QByteArray::number(i) + "'/>\n";
        expected += text;
        ASSERT_TRUE(pair.stream->send(text));
    }
    EXPECT_EQ(pair.peerRead(expected.size()), expected);
}

TEST(QKStreamTest, ClientStreamsProbeAnIdleServer)
{
    ConnectedPair pair;
    ASSERT_NE(pair.stream, nullptr);
    const auto option = [&](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(pair.stream->handle(), level, name, &value, &length), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST(QKStreamTest, AQueuePastItsCapClosesTheStream)
{
    ConnectedPair pair;
    ASSERT_NE(pair.stream, nullptr);
    pair.stream->setSendLimits(10s, 1000);
    nettest::LogCapture log;
    EXPECT_FALSE(pair.stream->send(QString(2000, QLatin1Char('q'))));
    EXPECT_TRUE(pair.stream->isClosed());
    EXPECT_EQ(log.count(QStringLiteral("Closing the connection")), 1);
}

// Queues a text while the address space is barely above what is in use, so that the sender's thread cannot
// start; exits with 0 when the stream was closed and logged instead.
void sendWithoutRoomForAThread()
{
    ConnectedPair pair;
    nettest::LogCapture log;
    bool queued;
    {
        const nettest::NoRoomForAThread limit;
        if (!pair.stream || !limit.isActive())
            std::exit(2);
        queued = pair.stream->send(QStringLiteral("<a/>"));
    }
    std::exit(!queued && pair.stream->isClosed() && log.count(QStringLiteral("Closing the connection")) == 1 ? 0 : 1);
}

TEST(QKStreamDeathTest, NoThreadForTheSenderClosesTheStreamInsteadOfEndingTheProcess)
{
    // A process of its own: there no finished thread has left a stack behind that a new thread could reuse.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sendWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "");
}

TEST(QKStreamTest, SerialTimeoutComesFromTheDefaults)
{
    testkit::ScopedSettings settings;
    const struct {
        const char *stored;
        int expected;
    } cases[] = {{nullptr, 5}, {"0", 5}, {"12", 12}, {"-3", -3}};
    for (const auto &c : cases) {
        defaults().setObject(c.stored ? QString::fromLatin1(c.stored) : QString(), QStringLiteral("serialTimeout"));
        EXPECT_EQ(QKStream().serialTimeout(), c.expected) << (c.stored ? c.stored : "absent");
    }
}

} // namespace
