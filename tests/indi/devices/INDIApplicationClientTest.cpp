// The peer-application clients without a DNS-SD daemon: the tests hand them the found and resolved
// service themselves and play the peer on loopback.
#include "indi/devices/QBClient.h"
#include "indi/devices/QMClient.h"

#include "../NetTestSupport.h"
#include "EventLoop.h"
#include "FakePeer.h"
#include "LogRecorder.h"
#include "PeerRequests.h"
#include "QtPrinters.h"
#include "Settings.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Registered during static initialisation so that Google Test owns the environment and sets it up
// before the first test; the variable only exists to force that call.
const auto *environment = ::testing::AddGlobalTestEnvironment(new nettest::NoDNSSDDaemon);

// Builds a service as the resolver would report it, with type "_indi._tcp", domain "local." and
// the given port.
DNSSDService resolvedService(const QString &name, int port)
{
    DNSSDService service(name, QStringLiteral("_indi._tcp"), QStringLiteral("local."), port);
    service.setHostName(QStringLiteral("peer.local."));
    service.setAddress(QStringLiteral("127.0.0.1"));
    return service;
}

// What the browser and the resolver report when the peer's service shows up.
void appear(INDIApplicationClient &client, const DNSSDService &service)
{
    // Reports the find first and the resolution second, the order in which browser and resolver
    // deliver them; the tests rely on this pair to start the client's connection.
    client.netServiceBrowserDidFindService(service, false);
    client.netServiceDidResolveAddress(service);
}

// Checks the static text builders. Each text is one line ending in a line feed. Numbers always
// keep a decimal digit (2 → 2.0, -10 → -10.0) unless exponent form is shorter (1e20 → 1e+20). The
// message attribute appears only when a message is given; std::nullopt leaves it out.
TEST(INDIApplicationClientTest, RequestTextsAreOneLineWithNumbersAsProtocolText)
{
    using Client = INDIApplicationClient;
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {Client::numberVectorText("Queltmar", "SYNC", {{"RA", 5.5}, {"DEC", -10}}, QString("SYNC RA=5:30:00.00")),
         "<newNumberVector device='Queltmar' name='SYNC' message='SYNC RA=5:30:00.00'><oneNumber name='RA'>5.5</oneNumber>"
         "<oneNumber name='DEC'>-10.0</oneNumber></newNumberVector>\n"},
        {Client::numberVectorText("Queltmar", "FOV", {{"A", 2}, {"B", 0.1}, {"C", 1e20}, {"D", 0.33333}}, std::nullopt),
         "<newNumberVector device='Queltmar' name='FOV'><oneNumber name='A'>2.0</oneNumber><oneNumber name='B'>0.1</oneNumber>"
         "<oneNumber name='C'>1e+20</oneNumber><oneNumber name='D'>0.33333</oneNumber></newNumberVector>\n"},
        {Client::switchVectorText("Queltbris", "GUIDE", {{"DITHER", "On"}}, QString("DITHER from Queltpelm")),
         "<newSwitchVector device='Queltbris' name='GUIDE' message='DITHER from Queltpelm'><oneSwitch name='DITHER'>On</oneSwitch>"
         "</newSwitchVector>\n"},
        {Client::switchVectorText("Queltbris", "GUIDE", {{"RESUME", "On"}}, std::nullopt),
         "<newSwitchVector device='Queltbris' name='GUIDE'><oneSwitch name='RESUME'>On</oneSwitch></newSwitchVector>\n"},
    };
    // EXPECT_EQ keeps going after a mismatch, so every failing case is reported, not just the
    // first.
    for (const auto &c : cases)
        EXPECT_EQ(c.text, c.expected);
}

// Degrees become arcminutes and are kept to at most two decimals. For example, 0.33333 × 60 =
// 19.9998 → 20.0, 1.47834 × 60 = 88.7004 → 88.7, and 0.98556 × 60 = 59.1336 → 59.13. The angle
// rounds to a whole number with halves going away from zero: 2.5 → 3.0, -0.5 → -1.0, 12.4 → 12.0.
// An angle of 0 is still printed when it is passed, and is left out only when omitted.
TEST(INDIApplicationClientTest, FieldOfViewMessagesRoundArcminutesAndAngleHalvesAwayFromZero)
{
    const struct {
        QString message;
        QString expected;
    } cases[] = {
        {QMClient::fovMessage(1.5, 1.0), "FOV WIDTH=90.0, HEIGHT=60.0 from Queltpelm"},
        {QMClient::fovMessage(0.5, 0.33333), "FOV WIDTH=30.0, HEIGHT=20.0 from Queltpelm"},
        {QMClient::fovMessage(1.47834, 0.98556), "FOV WIDTH=88.7, HEIGHT=59.13 from Queltpelm"},
        {QMClient::fovMessage(1.5, 1.0, 12.4), "FOV WIDTH=90.0, HEIGHT=60.0 ANGLE=12.0 from Queltpelm"},
        {QMClient::fovMessage(1.5, 1.0, -0.5), "FOV WIDTH=90.0, HEIGHT=60.0 ANGLE=-1.0 from Queltpelm"},
        {QMClient::fovMessage(1.5, 1.0, 2.5), "FOV WIDTH=90.0, HEIGHT=60.0 ANGLE=3.0 from Queltpelm"},
        {QMClient::fovMessage(0, 0, 0), "FOV WIDTH=0.0, HEIGHT=0.0 ANGLE=0.0 from Queltpelm"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.message, c.expected);
}

// Requests made before the peer appears are refused or dropped. Afterwards, the peer must receive
// exactly the expected list, so neither the early sync nor the all-zero field of view may show up
// later.
TEST(INDIApplicationClientTest, TheTelescopeApplicationReceivesExactlyTheRequestsOnceConnected)
{
    testkit::ScopedSettings settings;
    testkit::LogRecorder log;
    FakePeer peer;
    QMClient client;

    // Before the peer is found nothing is sent, and a field of view of zeros is not worth re-sending.
    EXPECT_FALSE(client.isOpened());
    EXPECT_FALSE(client.newNumberVector("SYNC", {{"RA", 1}}));
    client.sync(1, 2);
    client.setFOV(0, 0, 0);

    appear(client, resolvedService("Queltmar", peer.port()));
    // runUntil keeps the event loop turning until the condition holds, because the connection
    // completes asynchronously.
    ASSERT_TRUE(testkit::runUntil([&] { return client.isOpened(); }));
    EXPECT_EQ(log.linesContaining("Queltmar"), (QStringList{"Queltmar detected", "Queltmar connected"}));

    peerrequests::sendTelescopeRequests(client);
    const QStringList &expected = peerrequests::telescopeLines;
    // Waits until enough lines have arrived, then compares the whole list so that a missing or
    // reordered line fails; the joined lines explain a time-out.
    ASSERT_TRUE(testkit::runUntil([&] { return peer.lines().size() >= expected.size(); })) << peer.lines().join('\n');
    EXPECT_EQ(peer.lines(), expected);
}

// The client remembers the field of view. A new connection gets the last width and height together
// with the last angle given, even when the latest call had no angle.
TEST(INDIApplicationClientTest, TheLastFieldOfViewReachesEachNewConnectionWithTheLastAngle)
{
    testkit::ScopedSettings settings;
    testkit::LogRecorder log;
    FakePeer peer;
    QMClient client;
    const DNSSDService service = resolvedService("Queltmar", peer.port());
    const QString firstFOV = "<newNumberVector device='Queltmar' name='FOV' message='FOV WIDTH=60.0, HEIGHT=30.0 ANGLE=30.0 "
                             "from Queltpelm'><oneNumber name='WIDTH'>1.0</oneNumber><oneNumber name='HEIGHT'>0.5</oneNumber>"
                             "<oneNumber name='ANGLE'>30.0</oneNumber></newNumberVector>";
    const QString laterFOV = "<newNumberVector device='Queltmar' name='FOV' message='FOV WIDTH=120.0, HEIGHT=60.0 from Queltpelm'>"
                             "<oneNumber name='WIDTH'>2.0</oneNumber><oneNumber name='HEIGHT'>1.0</oneNumber></newNumberVector>";
    const QString resentFOV = "<newNumberVector device='Queltmar' name='FOV' message='FOV WIDTH=120.0, HEIGHT=60.0 ANGLE=30.0 "
                              "from Queltpelm'><oneNumber name='WIDTH'>2.0</oneNumber><oneNumber name='HEIGHT'>1.0</oneNumber>"
                              "<oneNumber name='ANGLE'>30.0</oneNumber></newNumberVector>";

    // Set while the telescope application is not running yet: it learns it once its connection is up.
    client.setFOV(1.0, 0.5, 30);
    appear(client, service);
    ASSERT_TRUE(testkit::runUntil([&] { return peer.lines().size() == 1; }));
    EXPECT_EQ(peer.lines(), QStringList{firstFOV});

    client.setFOV(2.0, 1.0);
    ASSERT_TRUE(testkit::runUntil([&] { return peer.lines().size() == 2; }));

    // Removing the service closes at once: isOpened turns false synchronously and requests are
    // refused, while the peer sees the close a little later.
    client.netServiceBrowserDidRemoveService(service, false);
    EXPECT_FALSE(client.isOpened());
    EXPECT_TRUE(log.contains("Queltmar disconnected"));
    EXPECT_FALSE(client.newNumberVector("FOV", {{"WIDTH", 3}}));
    ASSERT_TRUE(testkit::runUntil([&] { return peer.closedByClient() == 1; }));

    // The second connection receives only the resent line. Its values are 2.0 and 1.0 from the
    // later call, and its angle of 30.0 comes from the first call.
    appear(client, service);
    ASSERT_TRUE(testkit::runUntil([&] { return peer.lines().size() == 3; }));
    EXPECT_EQ(peer.lines(), (QStringList{firstFOV, laterFOV, resentFOV}));
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(log.count("Queltmar connected"), 2);
}

// Only an exact name match is the peer. A suffix, a different case, a trailing space or a shorter
// prefix are all passed over, so "detected" is logged once.
TEST(INDIApplicationClientTest, OnlyTheServiceNamedExactlyAfterThePeerIsThePeer)
{
    testkit::ScopedSettings settings;
    testkit::LogRecorder log;
    FakePeer other;
    FakePeer peer;
    QMClient client;
    const DNSSDService duplicate = resolvedService("Queltmar #2", other.port());
    const struct {
        QString name;
    } others[] = {{"Queltmar #2"}, {"queltmar"}, {"Queltmar "}, {"Queltma"}};
    for (const auto &c : others)
        appear(client, resolvedService(c.name, other.port()));
    appear(client, resolvedService("Queltmar", peer.port()));
    ASSERT_TRUE(testkit::runUntil([&] { return client.isOpened(); }));
    EXPECT_EQ(log.count("Queltmar detected"), 1);

    // Losing a look-alike leaves the peer's connection alone.
    client.netServiceBrowserDidRemoveService(duplicate, false);
    EXPECT_TRUE(client.isOpened());
    EXPECT_EQ(log.count("Queltmar disconnected"), 0);

    client.sync(1, 1);
    ASSERT_TRUE(testkit::runUntil([&] { return peer.lines().size() == 1; }));
    // Zero connections on the other listener proves that no look-alike was ever dialled.
    EXPECT_EQ(other.connections(), 0);
    EXPECT_EQ(peer.connections(), 1);
}

// The guider exposes the menus that GuidingMenus registers. A resume before any connection is
// dropped. The menus are enabled once connected and disabled as soon as the service is removed.
TEST(INDIApplicationClientTest, TheGuiderReceivesItsRequestsAndItsMenusFollowTheConnection)
{
    testkit::ScopedSettings settings;
    FakePeer peer;
    QBClient client;
    peerrequests::GuidingMenus menus(client);
    EXPECT_EQ(client.ditherMenu(), &menus.dither);
    EXPECT_EQ(client.suspendGuidingMenu(), &menus.suspendGuiding);

    client.resume();
    EXPECT_FALSE(client.newSwitchVector("GUIDE", {{"RESUME", "On"}}));
    const DNSSDService service = resolvedService("Queltbris", peer.port());
    appear(client, service);
    ASSERT_TRUE(testkit::runUntil([&] { return menus.enabled(); }));
    EXPECT_TRUE(client.isOpened());

    peerrequests::sendGuiderRequests(client);
    const QStringList &expected = peerrequests::guiderLines;
    ASSERT_TRUE(testkit::runUntil([&] { return peer.lines().size() >= expected.size(); })) << peer.lines().join('\n');
    EXPECT_EQ(peer.lines(), expected);

    client.netServiceBrowserDidRemoveService(service, false);
    EXPECT_TRUE(menus.disabled());
}

// The listener is built with false, so the connection attempt fails. That failure must be logged,
// and the client must never report itself as connected.
TEST(INDIApplicationClientTest, APeerThatRefusesTheConnectionIsLoggedAndNeverCountsAsConnected)
{
    testkit::ScopedSettings settings;
    testkit::LogRecorder log;
    QBClient client;
    peerrequests::GuidingMenus menus(client);

    const nettest::RawListener refusing(false);
    ASSERT_GT(refusing.port(), 0);
    appear(client, resolvedService("Queltbris", refusing.port()));
    ASSERT_TRUE(testkit::runUntil([&] { return log.contains("Failed to connnect to Queltbris"); }));
    // Gives any late callback a chance to log "connected" or enable the menus before the checks
    // below.
    testkit::runFor(50ms);
    EXPECT_FALSE(log.contains("Queltbris connected"));
    EXPECT_TRUE(menus.disabled());
    EXPECT_FALSE(client.isOpened());
}

// The loss is reported before the event loop runs. The finished connection is therefore handed
// over after the guider is gone, and it must be closed rather than adopted.
TEST(INDIApplicationClientTest, AConnectionMadeForAGuiderThatIsGoneMeanwhileIsDropped)
{
    testkit::ScopedSettings settings;
    testkit::LogRecorder log;
    FakePeer peer;
    QBClient client;
    peerrequests::GuidingMenus menus(client);
    const DNSSDService service = resolvedService("Queltbris", peer.port());

    // The connection completes off the main thread; its hand-over can only run after the loss.
    appear(client, service);
    client.netServiceBrowserDidRemoveService(service, false);
    ASSERT_TRUE(testkit::runUntil([&] { return peer.closedByClient() == 1; }));
    testkit::runFor(50ms);
    EXPECT_TRUE(menus.disabled());
    EXPECT_FALSE(client.isOpened());
    EXPECT_FALSE(log.contains("Queltbris connected"));
}

// The 24 MiB reply counts as sent only if the client keeps reading, because sendReply polls until
// the socket takes more. The 30 s limit allows for that. The later sync proves that the reply was
// read and dropped without blocking requests.
TEST(INDIApplicationClientTest, RepliesOfAnyLengthAreReadAndDropped)
{
    testkit::ScopedSettings settings;
    // Far more than the socket buffers hold: the peer gets it all out only while the client reads.
    FakePeer peer(QByteArray(24 << 20, 'x'));
    QMClient client;
    appear(client, resolvedService("Queltmar", peer.port()));
    ASSERT_TRUE(testkit::runUntil([&] { return peer.repliesSent() == 1; }, 30s));
    client.sync(2, 3);
    ASSERT_TRUE(testkit::runUntil([&] { return peer.lines().size() == 1; }));
    EXPECT_TRUE(peer.lines().first().startsWith("<newNumberVector device='Queltmar' name='SYNC'"));
}

// hangUp stops the peer's readers, which close their sockets. The client must notice the end by
// itself and then refuse new requests.
TEST(INDIApplicationClientTest, APeerThatHangsUpTakesNoMoreRequests)
{
    testkit::ScopedSettings settings;
    FakePeer peer;
    QMClient client;
    appear(client, resolvedService("Queltmar", peer.port()));
    ASSERT_TRUE(testkit::runUntil([&] { return client.isOpened(); }));
    peer.hangUp();
    ASSERT_TRUE(testkit::runUntil([&] { return !client.isOpened(); }));
    EXPECT_FALSE(client.newNumberVector("SYNC", {{"RA", 1}}));
}

} // namespace
