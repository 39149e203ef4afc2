// The application's INDI server judged by INDI's own tools: indi_getprop, indi_setprop, indi_eval, and
// indiserver chaining to it as a remote device. Everything runs on loopback with ports of its own.
#include "indi/INDIItem.h"
#include "support/PrivateFolder.h"

#include "../indi/INDITestServer.h"
#include "../indi/NetTestSupport.h"
#include "Settings.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The server publishes itself: keep it from any DNS-SD daemon of the machine, so nothing leaves loopback.
const auto *environment = ::testing::AddGlobalTestEnvironment(new nettest::NoDNSSDDaemon);

// Result of one tool run; exitCode stays -1 when the tool did not end normally.
struct ToolRun {
    int exitCode = -1;
    QString output;
    QByteArray bytes; // the output as it came
};

// Runs an INDI tool to its end; a tool that is missing or hangs fails the test.
ToolRun runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    // Merged channels, so output also carries the tool's error messages for failure reports.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForStarted(5000)) << program.toStdString() << " did not start";
    EXPECT_TRUE(process.waitForFinished(30000)) << program.toStdString() << " did not finish";
    const QByteArray bytes = process.readAll();
    // A crash is reported as exit code -1, which every test treats as failure; bytes keep the raw
    // output for checks that must see exact UTF-8.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, QString::fromLocal8Bit(bytes), bytes};
}

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Polls every 10 ms until condition holds and returns false once the deadline has passed; the
// condition is checked before any sleep, so one that already holds returns at once.
template <typename Condition> bool waitUntil(Condition condition, std::chrono::milliseconds deadline = 10s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Receives on the socket until everything received holds every one of the texts.
bool receiveUntil(int fd, QByteArray &received, const QList<QByteArray> &texts)
{
    return waitUntil([&] {
        char chunk[4096];
        // A non-blocking read, so each poll takes only what has arrived and the deadline keeps
        // control; no data or a closed peer leaves received unchanged.
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (count > 0)
            received.append(chunk, count);
        // Texts may arrive split across chunks; searching everything received so far still finds
        // them.
        return std::all_of(texts.begin(), texts.end(), [&](const QByteArray &text) { return received.contains(text); });
    });
}

class INDIServerPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh server on a port of its own, holding the Queltest properties the
        // tests expect.
        server = INDITestServer::make();
        ASSERT_TRUE(server);
        port = QString::number(server->port());
    }
    void TearDown() override
    {
        // Waits for every connection to close, so no client of one test lingers into the next.
        server->finish();
        EXPECT_TRUE(waitUntil([&] { return server->connections().isEmpty(); }));
    }

    template <typename Item> auto value(const QString &key)
    {
        // The type of Item::value() with reference and const removed, so the value is copied out
        // of the model.
        std::decay_t<decltype(std::declval<Item>().value())> result{};
        // Reads inside withModel; key must name an item of type Item, because the cast result is
        // used without a check.
        server->withModel([&] { result = std::dynamic_pointer_cast<Item>(server->item(key))->value(); });
        return result;
    }

    testkit::ScopedSettings settings;
    std::shared_ptr<INDITestServer> server;
    QString port;
};

TEST_F(INDIServerPeerTest, GetPropReadsEveryDefinitionWithItsValues)
{
    // Without -1 and a key, indi_getprop prints every item as device.property.item=value.
    const ToolRun run = runTool("indi_getprop", {"-h", "127.0.0.1", "-p", port, "-t", "5"});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    QStringList lines = run.output.split(u'\n', Qt::SkipEmptyParts);
    for (QString &line : lines)
        line = line.section(u'=', 0, 0) + u'=' + line.section(u'=', 1).trimmed();
    lines.sort();
    EXPECT_EQ(lines,
              (QStringList{"Queltest.CONNECTION.CONNECT=Off", "Queltest.CONNECTION.DISCONNECT=On", "Queltest.FOCUS.POSITION=1234",
                           "Queltest.NAME.VALUE=hello", "Queltest.TEMPERATURE.CELSIUS=-5.5"}))
        << run.output.toStdString();
    // The _STATE pseudo-item asks for the property's state rather than an item's value.
    const ToolRun state =
        runTool("indi_getprop", {"-h", "127.0.0.1", "-p", port, "-t", "5", "-1", "Queltest.TEMPERATURE._STATE"});
    EXPECT_EQ(state.output.trimmed(), "Ok");
}

TEST_F(INDIServerPeerTest, SetPropValuesAreStoredAndBroadcast)
{
    // Connected before the tool runs, and waited for until the server counts it, so it is
    // registered when the updates go out.
    const int watcher = connectLoopback(server->port());
    ASSERT_GE(watcher, 0);
    ASSERT_TRUE(waitUntil([&] { return server->connections().size() == 1; }));

    // One run sets a number, a text and a switch.
    const ToolRun run = runTool("indi_setprop", {"-h", "127.0.0.1", "-p", port, "-t", "5", "Queltest.FOCUS.POSITION=4321",
                                                 "Queltest.NAME.VALUE=world", "Queltest.CONNECTION.CONNECT=On"});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // Polled because the tool may exit before the server has applied its last message.
    EXPECT_TRUE(waitUntil([&] {
        return value<INDITextItem>("NAME.VALUE") == "world" && value<INDINumberItem>("FOCUS.POSITION") == 4321 &&
               value<INDISwitchItem>("CONNECTION.CONNECT");
    }));

    // The client that asked for nothing receives the updates too.
    QByteArray received;
    // Each expected fragment is the server's own markup for one item, quoted with single quotes.
    EXPECT_TRUE(receiveUntil(watcher, received,
                             {"<oneNumber name='POSITION'>4321</oneNumber>", "<oneText name='VALUE'>world</oneText>",
                              "<oneSwitch name='CONNECT'>On</oneSwitch>"}))
        << received.constData();
    ::close(watcher);

    // A read-only property is left alone; once the tool's connection has ended, its request has been handled.
    ASSERT_TRUE(waitUntil([&] { return server->connections().isEmpty(); }));
    (void)runTool("indi_setprop", {"-h", "127.0.0.1", "-p", port, "-t", "5", "-n", "Queltest.TEMPERATURE.CELSIUS=20"});
    ASSERT_TRUE(waitUntil([&] { return server->connections().isEmpty(); }));
    // CELSIUS still holds its starting -5.5, so the read-only property refused the write of 20.
    EXPECT_EQ(value<INDINumberItem>("TEMPERATURE.CELSIUS"), -5.5);
}

TEST_F(INDIServerPeerTest, ANonAsciiTextComesBackAsTheSameUTF8)
{
    const ToolRun set = runTool(
        "indi_setprop", {"-h", "127.0.0.1", "-p", port, "-t", "5", QStringLiteral("Queltest.NAME.VALUE=caf\u00e9 \u00b0C")});
    EXPECT_EQ(set.exitCode, 0) << set.output.toStdString();
    ASSERT_TRUE(waitUntil([&] { return value<INDITextItem>("NAME.VALUE") == QStringLiteral("caf\u00e9 \u00b0C"); }))
        << value<INDITextItem>("NAME.VALUE").toStdString();
    const ToolRun get = runTool("indi_getprop", {"-h", "127.0.0.1", "-p", port, "-t", "5", "-1", "Queltest.NAME.VALUE"});
    // The raw bytes are compared rather than decoded text, so they must be exactly the UTF-8 form
    // of the text that was set.
    EXPECT_EQ(get.bytes.trimmed(), QByteArray("caf\xc3\xa9 \xc2\xb0"
                                              "C"));
}

// One client sends what XML forbids, by reference or raw: its connection ends or the character is left out of
// what goes to the others, and INDI's own client still reads every property.
TEST_F(INDIServerPeerTest, ForbiddenCharactersFromOneClientNeverReachTheOthers)
{
    // Each case pairs what is sent as the text value with what the model must hold afterwards:
    // both character references are refused and leave the starting "hello", while the raw bytes
    // are stored as they came.
    const struct {
        QByteArray value;
        QString stored;
    } cases[] = {
        {"a&#0;b", QStringLiteral("hello")},
        {"a&#27;[31mb", QStringLiteral("hello")},
        {QByteArray("a\x1b[31mb\x01"), QStringLiteral("a\x1b[31mb\x01")},
    };
    for (const auto &c : cases) {
        // A new connection for each case, since a bad request may end the connection.
        const int sender = connectLoopback(server->port());
        ASSERT_GE(sender, 0);
        ASSERT_TRUE(waitUntil([&] { return server->connections().size() == 1; }));
        const QByteArray request =
            "<newTextVector device='Queltest' name='NAME'><oneText name='VALUE'>" + c.value + "</oneText></newTextVector>";
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the test process.
        ASSERT_EQ(::send(sender, request.constData(), size_t(request.size()), MSG_NOSIGNAL), request.size());
        // Once the server has read to the end, the request has been handled.
        ::shutdown(sender, SHUT_WR);
        EXPECT_TRUE(waitUntil([&] { return server->connections().isEmpty(); }));
        ::close(sender);
        EXPECT_EQ(value<INDITextItem>("NAME.VALUE"), c.stored) << c.value.constData();
    }
    // The model holds ESC and a control character now; what goes out leaves them out.
    const ToolRun run = runTool("indi_getprop", {"-h", "127.0.0.1", "-p", port, "-t", "3"});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // Five lines, one per item, show that the tool parsed every property despite the stored
    // control characters.
    EXPECT_EQ(run.output.count(u'\n'), 5) << run.output.toStdString();
    // The escape and the trailing control character are missing from what was served, and the rest
    // of the text is kept.
    EXPECT_TRUE(run.bytes.contains("Queltest.NAME.VALUE=a[31mb\n")) << run.output.toStdString();
}

TEST_F(INDIServerPeerTest, EvalEvaluatesServedValues)
{
    // indi_eval exits with 0 when the expression holds; the DISCONNECT switch, which is On,
    // compares equal to 1.
    EXPECT_EQ(runTool("indi_eval", {"-h", "127.0.0.1", "-p", port, "-t", "5",
                                    "\"Queltest.FOCUS.POSITION\"==1234 && \"Queltest.CONNECTION.DISCONNECT\"==1"})
                  .exitCode,
              0);
    // A false expression must give a non-zero exit code.
    EXPECT_NE(runTool("indi_eval", {"-h", "127.0.0.1", "-p", port, "-t", "5", "\"Queltest.FOCUS.POSITION\"==99"}).exitCode, 0);
}

TEST_F(INDIServerPeerTest, IndiserverChainsToItAsARemoteDevice)
{
    // A free port for the chaining indiserver, apart from the test server's port.
    const QString chainPort = QString::number(nettest::unusedPort());
    QProcess indiserver;
    indiserver.setProcessChannelMode(QProcess::MergedChannels);
    // The Device@host:port argument makes indiserver connect to this server as a remote device; -u
    // points its local path into the private folder, and the process is started so that it dies
    // with the test.
    testkit::startDyingWithTest(indiserver, "indiserver", {"-p", chainPort, "-u", privateFolder() + "/indiserver", "Queltest@localhost:" + port});
    ASSERT_TRUE(indiserver.waitForStarted(5000));

    ToolRun run;
    // indiserver needs time to start and reach the remote device, so the read is retried until it
    // succeeds, for up to 20 s.
    EXPECT_TRUE(waitUntil(
        [&] {
            run = runTool("indi_getprop", {"-h", "127.0.0.1", "-p", chainPort, "-t", "2", "-1", "Queltest.NAME.VALUE"});
            return run.exitCode == 0;
        },
        20s))
        << run.output.toStdString();
    EXPECT_EQ(run.output.trimmed(), "hello");

    // A write made through the chain must reach this server's model.
    const ToolRun set = runTool("indi_setprop", {"-h", "127.0.0.1", "-p", chainPort, "-t", "5", "Queltest.FOCUS.POSITION=777"});
    EXPECT_EQ(set.exitCode, 0) << set.output.toStdString();
    EXPECT_TRUE(waitUntil([&] { return value<INDINumberItem>("FOCUS.POSITION") == 777; }));

    // Asked to terminate first, then killed if it has not ended within 5 s.
    indiserver.terminate();
    if (!indiserver.waitForFinished(5000)) {
        indiserver.kill();
        indiserver.waitForFinished(5000);
    }
}

TEST_F(INDIServerPeerTest, DescriptorsReturnToTheirCountAfterAHundredClients)
{
    // Descriptors of the previous test's server may still be closing; start from a settled count.
    int before = nettest::openDescriptorCount();
    // The count must stay the same over five polls 50 ms apart; any change resets the run and the
    // baseline.
    for (int settled = 0; settled < 5; ++settled) {
        std::this_thread::sleep_for(50ms);
        if (const int now = nettest::openDescriptorCount(); now != before) {
            before = now;
            settled = 0;
        }
    }
    // Each client asks for all properties and waits until a switch vector definition has arrived,
    // so the server has really served it before the close.
    for (int i = 0; i < 100; ++i) {
        const int fd = connectLoopback(server->port());
        ASSERT_GE(fd, 0);
        const char request[] = "<getProperties version='1.7'/>";
        ASSERT_EQ(::send(fd, request, sizeof request - 1, MSG_NOSIGNAL), ssize_t(sizeof request - 1));
        QByteArray received;
        ASSERT_TRUE(receiveUntil(fd, received, {"</defSwitchVector>"}));
        ::close(fd);
    }
    // Every descriptor opened for the hundred clients must be closed once they have disconnected.
    EXPECT_TRUE(waitUntil([&] { return server->connections().isEmpty() && nettest::openDescriptorCount() == before; }))
        << nettest::openDescriptorCount() << " open, " << before << " before";
}

} // namespace
