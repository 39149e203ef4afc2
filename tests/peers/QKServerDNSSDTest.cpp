/*
 * Checks QKServer's DNS-SD publication against the test's private Avahi daemon. In the first test
 * the system chooses the listening port; the test then browses for the published name, resolves it
 * and connects, expecting the resolved port to equal the one the server reports. The second test
 * publishes under a service type the daemon refuses and expects the refusal to be logged with its
 * reason on the next line. Its listener still accepts connections and closes them.
 */
#include "indi/QKServer.h"
#include "platform/dnssd/DNSSDBrowser.h"
#include "platform/dnssd/DNSSDResolver.h"

#include "../indi/NetTestSupport.h"
#include "../platform/dnssd/PrivateAvahi.h"
#include "EventLoop.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const auto *environment = ::testing::AddGlobalTestEnvironment(new dnssdtest::PeersEnvironment);
dnssdtest::PrivateAvahi &peers() { return dnssdtest::PeersEnvironment::peers(); }

// The listener's publication, as another program on the network finds it: browsed, resolved, connected.
TEST(QKServerDNSSDTest, AListenerOnASystemChosenPortPublishesThatPort)
{
    ASSERT_TRUE(peers().startAvahi());

    auto server = std::make_shared<QKServer>();
    // Port 0 lets the system choose a port; port() then gives the real one.
    ASSERT_TRUE(server->initWithPort(0, QStringLiteral("_indi._tcp"), QStringLiteral("Queltvor Listener"), QString()));
    ASSERT_GT(server->port(), 0);

    std::optional<DNSSDService> found;
    auto browser = DNSSDBrowser::browse(
        QStringLiteral("_indi._tcp"), QString(),
        [&](const DNSSDService &service) {
            // Other services of the same type may be on the network, so only the name counts.
            if (service.name() == QLatin1String("Queltvor Listener"))
                found = service;
        },
        {});
    ASSERT_TRUE(testkit::runUntil([&] { return found.has_value(); }, 15s));

    std::optional<DNSSDService> resolved;
    auto resolver = DNSSDResolver::resolve(*found, [&](const DNSSDService &service) { resolved = service; });
    ASSERT_TRUE(testkit::runUntil([&] { return resolved.has_value(); }, 15s));
    EXPECT_EQ(resolved->port(), server->port());
    // A stream opened at the resolved address and port shows that the publication leads to this
    // listener.
    EXPECT_NE(QKStream::initWithHost(resolved->address(), resolved->port()), nullptr);

    server->shutdown();
    browser->stop();
    resolver->stop();
}

TEST(QKServerDNSSDTest, APublicationTheDaemonRefusesIsLoggedAndTheListenerWorksOn)
{
    ASSERT_TRUE(peers().startAvahi());
    nettest::LogCapture log;

    auto server = std::make_shared<QKServer>();
    // Initialisation succeeds although the type is refused; the refusal arrives later, in the log.
    ASSERT_TRUE(server->initWithPort(0, QStringLiteral("not a type"), QStringLiteral("Refused"), QString()));
    ASSERT_TRUE(testkit::runUntil([&] { return log.count(QStringLiteral("Service could not be published.")) == 1; }, 15s));
    const QStringList lines = log.lines();
    const qsizetype at = lines.indexOf(QStringLiteral("Service could not be published."));
    // The reason must sit on the line after the message, so that line has to exist.
    ASSERT_LT(at + 1, lines.size());
    EXPECT_FALSE(lines.at(at + 1).isEmpty()) << "the reason follows on a line of its own";

    // The base listener closes what it accepts: the client sees the end of the stream.
    auto client = QKStream::initWithHost(QStringLiteral("127.0.0.1"), server->port());
    ASSERT_NE(client, nullptr);
    // No byte arrives: the read ends with no value.
    EXPECT_FALSE(client->read(1, 5).has_value());
    server->shutdown();
}

} // namespace
