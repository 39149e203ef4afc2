/*
 * Drives an INDIApplicationServer from raw TCP clients and checks the exact text it sends back.
 * The fixture starts a fresh test server for each test. On teardown it stops the server and waits
 * until the connection table is empty. Most requests are followed by a marker request, so a reply
 * can be cut at the marker's answer. The reads and changes of items and properties happen inside
 * withModel. The tests cover property definitions and their filtering, value updates broadcast
 * with state Ok, number and switch parsing, and requests that are ignored. They also check size
 * and character limits that close only the offending client, a send timeout that drops stalled
 * readers, the closing of sockets accepted during shutdown, and the order of DNS-SD publication.
 */
#include "indi/INDIApplicationServer.h"
#include "indi/INDIConnection.h"
#include "indi/INDIDevice.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"
#include "indi/QKStream.h"
#include "platform/dnssd/DNSSDService.h"

#include "INDITestServer.h"
#include "NetTestSupport.h"
#include "Settings.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <arpa/inet.h>
#include <chrono>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The servers publish themselves: keep them from any DNS-SD daemon of the machine.
const auto *environment = ::testing::AddGlobalTestEnvironment(new nettest::NoDNSSDDaemon);

using Client = nettest::RawClient;

// Each connection is handled in order and its sends are queued in order, so whatever a request sends
// arrives before the answer to a later marker request.
const QByteArray marker = "<getProperties device='Queltest' name='NAME'/>";
// readThrough stops at the end of the marker's NAME definition, so the reply is read just up to
// the marker's own answer.
const QByteArray markerEnd = "</defTextVector>\n";

class INDIApplicationServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = INDITestServer::make();
        // Each test needs its own running server. Without one, the fixture stops before the test
        // body runs.
        ASSERT_TRUE(server);
    }
    void TearDown() override
    {
        // Once the server has finished, every connection must leave its table within the wait.
        server->finish();
        EXPECT_TRUE(waitForConnections(0));
    }
    bool waitForConnections(qsizetype count)
    {
        // The loop polls every 5 ms for up to 10 s and needs the exact count. It returns false if
        // the deadline passes first.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (server->connections().size() != count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Sends the request followed by the marker; what the request caused, up to the marker's answer.
    QByteArray answer(Client &client, const QByteArray &request)
    {
        client.send(request + marker);
        QByteArray received = client.readThrough(markerEnd);
        EXPECT_FALSE(received.isEmpty()) << request.constData();
        // The cut is made at the last NAME definition, which is the marker's answer. Whatever
        // comes before it is what the request itself caused, and that may be empty.
        return received.left(received.lastIndexOf("<defTextVector device='Queltest' name='NAME'"));
    }
    template <typename Item> std::shared_ptr<Item> item(const QString &key)
    {
        std::shared_ptr<Item> found;
        // The lookup runs inside withModel. A cast to the wrong item kind gives null.
        server->withModel([&] { found = std::dynamic_pointer_cast<Item>(server->item(key)); });
        return found;
    }

    std::shared_ptr<INDITestServer> server;
    testkit::ScopedSettings settings;
};

TEST_F(INDIApplicationServerTest, GetPropertiesSendsEveryDefinitionToEveryClient)
{
    Client asking(server->port()), watching(server->port());
    ASSERT_TRUE(asking.connected() && watching.connected());
    ASSERT_TRUE(waitForConnections(2));
    // Only one client asks, but both must receive every definition.
    asking.send("<getProperties version='1.7'/>");
    QByteArray all;
    // The expected text joins each property's defVector in the model's group and property order.
    server->withModel([&] {
        for (const auto &group : server->device->groups())
            for (const auto &property : group->properties())
                all += property->defVector().toLatin1();
    });
    // The final closing definition tag and everything after it. Reading through it, with equality,
    // means nothing else and nothing out of order arrived.
    const QByteArray last = all.mid(all.lastIndexOf("</def"));
    EXPECT_EQ(asking.readThrough(last), all);
    EXPECT_EQ(watching.readThrough(last), all);
}

TEST_F(INDIApplicationServerTest, GetPropertiesNarrowsByDeviceAndName)
{
    Client client(server->port());
    // An unknown name or device yields no definitions at all.
    EXPECT_EQ(answer(client, "<getProperties device='Queltest' name='NOPE'/>"), "");
    EXPECT_EQ(answer(client, "<getProperties device='Other'/>"), "");
    const QByteArray focus = answer(client, "<getProperties name='FOCUS'/>");
    EXPECT_TRUE(focus.startsWith("<defNumberVector device='Queltest' name='FOCUS'")) << focus.constData();
    EXPECT_EQ(focus.count("<defNumberVector"), 1);
}

TEST_F(INDIApplicationServerTest, APropertyNameAloneMatchesInEveryDevice)
{
    server->finish();
    // The server is rebuilt so that its model also holds a second device, Queltest2, which has its
    // own FOCUS in group Optics and no NAME.
    server = INDITestServer::make(QStringLiteral("Queltest"), true);
    ASSERT_TRUE(server);
    Client client(server->port());
    const QByteArray focus = answer(client, "<getProperties name='FOCUS'/>");
    EXPECT_EQ(focus.count("<defNumberVector"), 2);
    EXPECT_TRUE(focus.contains("<defNumberVector device='Queltest' name='FOCUS' group='Main'"));
    EXPECT_TRUE(focus.contains("<defNumberVector device='Queltest2' name='FOCUS' group='Optics'"));
    EXPECT_EQ(answer(client, "<getProperties device='Queltest2' name='NAME'/>"), "");
}

TEST_F(INDIApplicationServerTest, RequestsStoreValuesMarkOkAndReachEveryClient)
{
    Client writer(server->port()), watcher(server->port());
    ASSERT_TRUE(waitForConnections(2));
    writer.send("<newSwitchVector device='Queltest' name='CONNECTION'><oneSwitch name='CONNECT'>On</oneSwitch>"
                "</newSwitchVector>");
    // Writer and watcher must receive the same setSwitchVector, with state Ok.
    const QByteArray expected = "<setSwitchVector device='Queltest' name='CONNECTION' group='Main' state='Ok' "
                                "perm='rw' rule='OneOfMany'>\n  <oneSwitch name='CONNECT'>On</oneSwitch>\n"
                                "  <oneSwitch name='DISCONNECT'>On</oneSwitch>\n</setSwitchVector>\n";
    EXPECT_EQ(writer.readThrough("</setSwitchVector>\n"), expected);
    EXPECT_EQ(watcher.readThrough("</setSwitchVector>\n"), expected);
    EXPECT_TRUE(item<INDISwitchItem>("CONNECTION.CONNECT")->value());
}

TEST_F(INDIApplicationServerTest, NumberAndSwitchTextsAreReadAsTheProtocolSays)
{
    Client client(server->port());
    const struct {
        const char *text;
        double value;
    } numbers[] = {{" \n 12.5 \n", 12.5}, {"letters", 0}, {"12:30:00", 12.5}, {"12;30;36", 12.51}, {"-1:30", -1.5}};
    for (const auto &number : numbers) {
        const QByteArray sent = answer(client, QByteArray("<newNumberVector device='Queltest' name='FOCUS'>"
                                                          "<oneNumber name='POSITION'>") +
                                                   number.text + "</oneNumber></newNumberVector>");
        EXPECT_TRUE(sent.contains("<setNumberVector")) << number.text;
        EXPECT_DOUBLE_EQ(item<INDINumberItem>("FOCUS.POSITION")->value(), number.value) << number.text;
    }
    (void)answer(client, "<newSwitchVector device='Queltest' name='CONNECTION'><oneSwitch name='DISCONNECT'>on"
                         "</oneSwitch></newSwitchVector>");
    // The lower-case "on" leaves DISCONNECT off.
    EXPECT_FALSE(item<INDISwitchItem>("CONNECTION.DISCONNECT")->value());
}

TEST_F(INDIApplicationServerTest, RequestsThatMatchNothingChangeAndSendNothing)
{
    Client client(server->port());
    const char *ignored[] = {
        // not served
        "<newTextVector device='Queltest' name='NOPE'><oneText name='VALUE'>x</oneText></newTextVector>",
        "<newTextVector device='Other' name='NAME'><oneText name='VALUE'>x</oneText></newTextVector>",
        // another kind than the one served
        "<newNumberVector device='Queltest' name='NAME'><oneNumber name='VALUE'>3</oneNumber></newNumberVector>",
        "<newTextVector device='Queltest' name='CONNECTION'><oneText name='CONNECT'>On</oneText></newTextVector>",
        // read-only
        "<newNumberVector device='Queltest' name='TEMPERATURE'><oneNumber name='CELSIUS'>20</oneNumber>"
        "</newNumberVector>",
        // no device or name
        "<newTextVector name='NAME'><oneText name='VALUE'>x</oneText></newTextVector>",
        "<newTextVector device='Queltest'><oneText name='VALUE'>x</oneText></newTextVector>",
    };
    // Each request must produce no reply at all.
    for (const char *request : ignored)
        EXPECT_EQ(answer(client, request), "") << request;
    // The stored values must still be the ones the test server starts with.
    EXPECT_EQ(item<INDITextItem>("NAME.VALUE")->value(), "hello");
    EXPECT_DOUBLE_EQ(item<INDINumberItem>("TEMPERATURE.CELSIUS")->value(), -5.5);
    EXPECT_FALSE(item<INDISwitchItem>("CONNECTION.CONNECT")->value());
}

TEST_F(INDIApplicationServerTest, EmptyOrNamelessMembersStillMarkTheVectorOk)
{
    Client client(server->port());
    // The state is set to idle first, so the Ok in the reply can only come from handling this
    // request.
    server->withModel([&] { server->property("NAME")->setState(INDIState::IDLE); });
    // A member without a name changes no value, yet the vector is still answered with state Ok.
    EXPECT_EQ(answer(client, "<newTextVector device='Queltest' name='NAME'><oneText>lost</oneText></newTextVector>"),
              "<setTextVector device='Queltest' name='NAME' group='Main' state='Ok' perm='rw'>\n"
              "  <oneText name='VALUE'>hello</oneText>\n</setTextVector>\n");
    EXPECT_EQ(item<INDITextItem>("NAME.VALUE")->value(), "hello");
}

TEST_F(INDIApplicationServerTest, OversizedRequestsEndOnlyThatClient)
{
    Client flooding(server->port()), other(server->port());
    ASSERT_TRUE(waitForConnections(2));
    // One text member longer than maximumTextSize closes this client's connection.
    flooding.send("<newTextVector device='Queltest' name='NAME'><oneText name='VALUE'>" +
                  QByteArray(INDIConnection::maximumTextSize + 1, 'x'));
    EXPECT_TRUE(flooding.closedWithin(10s));
    // Pieces each within the bound may not add up past it either.
    Client piecewise(server->port());
    QByteArray pieces = "<newTextVector device='Queltest' name='NAME'><oneText name='VALUE'>";
    for (int i = 0; i < 3; ++i)
        pieces += QByteArray(INDIConnection::maximumTextSize / 2, 'y') + "<!-- -->";
    piecewise.send(pieces);
    EXPECT_TRUE(piecewise.closedWithin(10s));
    // Even an empty request returns the marker's answer, so a non-null reply shows the other
    // client is still being served.
    EXPECT_FALSE(answer(other, "").isNull());
    EXPECT_EQ(item<INDITextItem>("NAME.VALUE")->value(), "hello");
}

TEST_F(INDIApplicationServerTest, ManySmallMembersCountAgainstTheBoundOfARequest)
{
    const auto members = [](int count) {
        QByteArray request = "<newTextVector device='Queltest' name='NAME'>";
        for (int i = 0; i < count; ++i)
            request += "<oneText name='m'/>";
        return request + "<oneText name='VALUE'>set</oneText></newTextVector>";
    };
    // Members are counted at memberCost plus two bytes each, less a margin of 100, which keeps the
    // request inside the bound.
    const int withinBound = int(INDIConnection::maximumTextSize / (INDIConnection::memberCost + 2)) - 100;
    Client client(server->port());
    ASSERT_TRUE(waitForConnections(1));
    EXPECT_TRUE(answer(client, members(withinBound)).contains("<oneText name='VALUE'>set</oneText>"));
    // Each request has a bound of its own: one within it does not use up the next one's.
    EXPECT_TRUE(answer(client, members(withinBound)).contains("<oneText name='VALUE'>set</oneText>"));

    nettest::LogCapture log;
    Client flooding(server->port());
    // One member more than maximumTextSize / memberCost passes the bound on the member count
    // alone, however short each member is.
    flooding.send(members(int(INDIConnection::maximumTextSize / INDIConnection::memberCost) + 1));
    EXPECT_TRUE(flooding.closedWithin(10s));
    // Exactly one log line is expected for the dropped request.
    EXPECT_EQ(log.count(QStringLiteral("INDI server: a client's request exceeds")), 1);
}

TEST_F(INDIApplicationServerTest, AReferenceToACharacterXMLForbidsEndsOnlyThatClient)
{
    Client sender(server->port()), other(server->port());
    ASSERT_TRUE(waitForConnections(2));
    // Both values hold a numeric reference to a character that XML forbids. Each is sent from a
    // client of its own, and each such client must be closed.
    for (const char *value : {"a&#0;b", "a&#27;[31mb"}) {
        Client client(server->port());
        client.send(QByteArray("<newTextVector device='Queltest' name='NAME'><oneText name='VALUE'>") + value +
                    "</oneText></newTextVector>");
        EXPECT_TRUE(client.closedWithin(10s)) << value;
    }
    EXPECT_EQ(item<INDITextItem>("NAME.VALUE")->value(), "hello");
    // Legal characters, by reference or as UTF-8, are stored and go out as UTF-8.
    EXPECT_TRUE(answer(sender, "<newTextVector device='Queltest' name='NAME'><oneText name='VALUE'>&#8364; caf\xc3\xa9 \xc2\xb0"
                               "C</oneText></newTextVector>")
                    .contains("<oneText name='VALUE'>\xe2\x82\xac caf\xc3\xa9 \xc2\xb0"
                              "C</oneText>"));
    EXPECT_EQ(item<INDITextItem>("NAME.VALUE")->value(), QStringLiteral("\u20ac caf\u00e9 \u00b0C"));
    // The broadcast with the stored text also reaches the client that did not send it.
    EXPECT_FALSE(other
                     .readThrough("\xc2\xb0"
                                  "C</oneText>")
                     .isEmpty());
}

TEST_F(INDIApplicationServerTest, AClientThatStopsReadingIsDroppedWithoutDelayingOthers)
{
    // With a 1 s timeout, a client whose buffers stay full is dropped soon after.
    server->setSendTimeout(1s);
    Client stalled(server->port()), reader(server->port());
    ASSERT_TRUE(waitForConnections(2));
    // Enough to fill both socket buffers of the client that never reads.
    const QString big = QStringLiteral("<message message='%1'/>\n").arg(QString(512 * 1024, u'z'));
    for (int i = 0; i < 40; ++i) {
        server->write(big);
        // The reader receives each message as it is written, so the stalled client does not hold
        // up the others.
        ASSERT_FALSE(reader.readThrough("'/>\n").isEmpty());
    }
    // Only the stalled client leaves the table, and its socket is closed.
    EXPECT_TRUE(waitForConnections(1));
    EXPECT_TRUE(stalled.closedWithin(10s));
}

TEST_F(INDIApplicationServerTest, ConnectionsLeaveTheTableWhenClientsGo)
{
    {
        Client a(server->port()), b(server->port());
        ASSERT_TRUE(waitForConnections(2));
    }
    // Closing both clients at the end of the scope must empty the connection table.
    EXPECT_TRUE(waitForConnections(0));
}

TEST_F(INDIApplicationServerTest, ASocketAcceptedAsTheServerStopsIsClosedNotServed)
{
    // The server is stopped before the socket is handed over, so it must close the socket rather
    // than add a connection.
    server->stop();
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    // As the accept thread hands over a socket it took just before the listener was shut down.
    server->accept(QKStream::initWithHandle(sockets[0]));
    EXPECT_TRUE(server->connections().isEmpty());
    pollfd entry{sockets[1], POLLIN, 0};
    // Poll waits up to 5 s for the peer to become readable. recv then returning 0 means the end of
    // the stream, that is, the socket was closed.
    ASSERT_EQ(::poll(&entry, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::recv(sockets[1], &byte, 1, 0), 0) << "the socket was left open";
    ::close(sockets[1]);
}

TEST(INDIApplicationServerPublication, ServersAreListedInCreationOrder)
{
    testkit::ScopedSettings settings;
    // Services published earlier are counted first, so the two new ones are checked at their
    // positions after them.
    const qsizetype before = publishedServices().size();
    auto first = std::make_shared<INDIApplicationServer>();
    auto second = std::make_shared<INDIApplicationServer>();
    ASSERT_TRUE(first->initWithName("Queltest first"));
    ASSERT_TRUE(second->initWithName("Queltest second"));
    const QList<DNSSDService> services = publishedServices();
    ASSERT_EQ(services.size(), before + 2);
    EXPECT_EQ(services[before].name(), "Queltest first");
    EXPECT_EQ(services[before + 1].name(), "Queltest second");
    EXPECT_EQ(services[before].port(), first->port());
    // Each service is published with the INDI TCP service type and the port its server listens on.
    EXPECT_EQ(services[before].type(), "_indi._tcp");
    first->stop();
    second->stop();
}

} // namespace
