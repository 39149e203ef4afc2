/*
 * Tests QKServer, a TCP listener that hands each accepted connection to accept() as a QKStream.
 * RecordingServer counts the accepted streams and keeps them or closes them. A global environment
 * points the system bus at a missing socket, so no DNS-SD announcement leaves the machine. Most
 * tests listen on a system-chosen port via initWithPort(0, ...), drive connections, and end in
 * shutdownAndRelease. Other tests cover a busy port, repeated shutdown, a listener on descriptor
 * 0, descriptor leaks, having no room for a thread, and running out of descriptors.
 */
#include "indi/QKServer.h"

#include "EventLoop.h"
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

using namespace std::chrono_literals;

namespace {

// No bus and so no DNS-SD daemon here: nothing is published, and the listeners must work regardless.
const auto *environment = ::testing::AddGlobalTestEnvironment(new nettest::NoDNSSDDaemon);

// Keeps every accepted stream, or closes each at once.
class RecordingServer : public QKServer {
public:
    // With closeAtOnce each stream is closed inside accept and not kept; the descriptor-count test
    // uses this.
    explicit RecordingServer(bool closeAtOnce = false) : closeAtOnce_(closeAtOnce) {}
    // Runs on the accept thread while the test thread reads the count and streams, hence the
    // mutex.
    void accept(std::shared_ptr<QKStream> stream) override
    {
        std::lock_guard lock(mutex_);
        ++accepted_;
        if (closeAtOnce_)
            stream->close();
        else
            streams_.push_back(std::move(stream));
    }
    int acceptedCount()
    {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    // at() throws if that stream has not been accepted yet, so callers wait on acceptedCount
    // first.
    std::shared_ptr<QKStream> stream(size_t index)
    {
        std::lock_guard lock(mutex_);
        return streams_.at(index);
    }

private:
    const bool closeAtOnce_;
    std::mutex mutex_;
    int accepted_ = 0;
    std::vector<std::shared_ptr<QKStream>> streams_;
};

// Shuts the listener down and waits until its accept thread has let go of it (and of its descriptors).
template <typename Server>
void shutdownAndRelease(std::shared_ptr<Server> &server)
{
    // Shutdown comes first. Then the test's reference is dropped, and the weak pointer expires
    // only once the accept thread's reference is gone too.
    server->shutdown();
    std::weak_ptr<Server> weak = server;
    server.reset();
    EXPECT_TRUE(testkit::runUntil([&] { return weak.expired(); }, 5s)) << "the accept thread did not end";
}

TEST(QKServerTest, ASystemChosenPortIsPublishedAndEachConnectionReachesAccept)
{
    auto server = std::make_shared<RecordingServer>();
    ASSERT_TRUE(server->initWithPort(0, QStringLiteral("_indi._tcp"), QStringLiteral("Queltvor"), QString()));
    ASSERT_GT(server->port(), 0);
    ASSERT_TRUE(server->service().has_value());
    EXPECT_EQ(server->service()->port(), server->port());
    EXPECT_EQ(server->service()->type(), QStringLiteral("_indi._tcp"));
    EXPECT_EQ(server->service()->name(), QStringLiteral("Queltvor"));

    std::vector<std::shared_ptr<QKStream>> clients;
    // Three clients, one by name, so that accepted stream i can be matched to clients[i] below.
    for (const char *host : {"127.0.0.1", "localhost", "127.0.0.1"})
        clients.push_back(QKStream::initWithHost(QString::fromLatin1(host), server->port()));
    for (const auto &client : clients)
        ASSERT_NE(client, nullptr);
    ASSERT_TRUE(testkit::runUntil([&] { return server->acceptedCount() == 3; }));

    // The accepted streams are the far ends of the clients, in order.
    for (size_t i = 0; i < clients.size(); ++i) {
        const QString text = QStringLiteral("<to n='%1'/>").arg(i);
        server->stream(i)->write(text);
        EXPECT_EQ(clients[i]->read(int(text.size()), 5), text);
    }
    shutdownAndRelease(server);
}

TEST(QKServerTest, APortInUseIsLoggedAndGivesNoListener)
{
    // occupant holds the port, so the bind fails. The log must hold exactly one matching line, and
    // no service may be published.
    nettest::RawListener occupant;
    nettest::LogCapture log;
    auto server = std::make_shared<QKServer>();
    EXPECT_FALSE(server->initWithPort(occupant.port(), QStringLiteral("_indi._tcp"), QStringLiteral("Busy"), QString()));
    EXPECT_EQ(log.count(QStringLiteral("bind() failed - Address already in use (98)")), 1) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(server->service().has_value());
}

TEST(QKServerTest, ShutdownRefusesNewConnectionsAndEndsTheAcceptThread)
{
    auto server = std::make_shared<RecordingServer>();
    ASSERT_TRUE(server->initWithPort(0, QStringLiteral("_indi._tcp"), QStringLiteral("Closing"), QString()));
    const int port = server->port();
    ASSERT_NE(QKStream::initWithHost(QStringLiteral("127.0.0.1"), port), nullptr);
    ASSERT_TRUE(testkit::runUntil([&] { return server->acceptedCount() == 1; }));

    server->shutdown();
    // A second shutdown must do nothing harmful. After shutdown, connecting to the same port gives
    // no stream.
    server->shutdown();
    EXPECT_EQ(QKStream::initWithHost(QStringLiteral("127.0.0.1"), port), nullptr);

    // The thread held the last other reference: once it has ended, the listener goes.
    shutdownAndRelease(server);
}

TEST(QKServerTest, AListenerOnDescriptorZeroAcceptsAndShutsDown)
{
    // A process started with standard input closed gets descriptor 0 for its first socket.
    const int savedInput = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedInput, 0);
    ::close(0);
    auto server = std::make_shared<RecordingServer>();
    const bool listening = server->initWithPort(0, QStringLiteral("_indi._tcp"), QStringLiteral("Zero"), QString());
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    const bool onZero = ::getsockname(0, reinterpret_cast<sockaddr *>(&bound), &length) == 0;
    if (listening) {
        if (onZero) {
            EXPECT_EQ(ntohs(bound.sin_port), server->port());
            EXPECT_NE(QKStream::initWithHost(QStringLiteral("127.0.0.1"), server->port()), nullptr);
            EXPECT_TRUE(testkit::runUntil([&] { return server->acceptedCount() == 1; }, 5s));
        }
        shutdownAndRelease(server);
        // After release, descriptor 0 must no longer be open if the listener had it.
        EXPECT_FALSE(onZero && nettest::isOpenDescriptor(0)) << "the listener was not closed";
    }
    ::dup2(savedInput, 0);
    ::close(savedInput);
    ASSERT_TRUE(listening);
    ASSERT_TRUE(onZero) << "the listener did not get descriptor 0";
}

// "before" is taken after the listener exists, so only per-connection descriptors are compared.
// Each client's read must return nothing, because the server closed its end at once.
TEST(QKServerTest, DescriptorsReturnToTheirCountAfterAHundredConnections)
{
    auto server = std::make_shared<RecordingServer>(true);
    ASSERT_TRUE(server->initWithPort(0, QStringLiteral("_indi._tcp"), QStringLiteral("Many"), QString()));
    const int before = nettest::openDescriptorCount();
    for (int i = 0; i < 100; ++i) {
        auto client = QKStream::initWithHost(QStringLiteral("127.0.0.1"), server->port());
        ASSERT_NE(client, nullptr);
        EXPECT_FALSE(client->read(1, 5).has_value()) << "the server side was not closed";
    }
    ASSERT_TRUE(testkit::runUntil([&] { return server->acceptedCount() == 100; }));
    EXPECT_EQ(nettest::openDescriptorCount(), before);
    shutdownAndRelease(server);
}

// Sets up a listener while the address space is barely above what is in use, so that no thread can start;
// exits with 0 when that gave no listener and left nothing listening.
void listenWithoutRoomForAThread()
{
    // Exits 2 when the address-space limit could not be set. It exits 0 only if initWithPort
    // failed, a port had still been assigned, and connecting to that port was refused.
    auto server = std::make_shared<RecordingServer>();
    bool listening;
    {
        const nettest::NoRoomForAThread limit;
        if (!limit.isActive())
            std::exit(2);
        listening = server->initWithPort(0, QStringLiteral("_indi._tcp"), QStringLiteral("Threadless"), QString());
    }
    const bool refused = server->port() > 0 && !QKStream::initWithHost(QStringLiteral("127.0.0.1"), server->port());
    std::exit(!listening && refused ? 0 : 1);
}

TEST(QKServerDeathTest, NoThreadToAcceptGivesNoListenerInsteadOfEndingTheProcess)
{
    // A process of its own: there no finished thread has left a stack behind that a new thread could reuse.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the child process afresh.
    EXPECT_EXIT(listenWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "");
}

// Client sockets are made before the limit is lowered. The limit is then set to the open count
// plus 64, and dup(0) fills every descriptor left, so accept() fails with EMFILE while the kernel
// still completes the three connects.
TEST(QKServerTest, RunningOutOfDescriptorsBacksOffAndLogsOncePerBurst)
{
    auto server = std::make_shared<RecordingServer>();
    ASSERT_TRUE(server->initWithPort(0, QStringLiteral("_indi._tcp"), QStringLiteral("Starved"), QString()));

    // Client sockets first; then every remaining descriptor is taken, so accept() has none left.
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    lowered.rlim_cur = rlim_t(nettest::openDescriptorCount() + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;)
        fillers.push_back(fd);

    nettest::LogCapture log;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(server->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int client : clients)
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    rusage usageBefore{};
    ::getrusage(RUSAGE_SELF, &usageBefore);
    std::this_thread::sleep_for(700ms);
    rusage usageAfter{};
    ::getrusage(RUSAGE_SELF, &usageAfter);
    const auto cpu = [](const rusage &u) {
        // User plus system time in microseconds: 1 s and 250000 µs give 1250000.
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    };
    // Over 700 ms the process may use under 0.2 s of CPU, so the failing accept loop must back off
    // rather than retry at once.
    EXPECT_LT(cpu(usageAfter) - cpu(usageBefore), 200000) << "the accept loop spun";
    EXPECT_EQ(server->acceptedCount(), 0);

    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    // Once descriptors are free again, all three pending connections must be accepted, and the
    // failure logged only once for the whole burst.
    EXPECT_TRUE(testkit::runUntil([&] { return server->acceptedCount() == 3; }, 5s));
    EXPECT_EQ(log.count(QStringLiteral("accept() failed - Too many open files (24)")), 1) << log.lines().join('\n').toStdString();
    for (int client : clients)
        ::close(client);
    shutdownAndRelease(server);
}

} // namespace
