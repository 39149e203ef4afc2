#include "indi/QKServer.h"
#include "platform/dnssd/DNSSDBrowser.h"
#include "platform/dnssd/DNSSDResolver.h"

#include "../platform/dnssd/PrivateAvahi.h"
#include "EventLoop.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The listener's publication, as another program on the network finds it: browsed, resolved, connected.
TEST(QKServerDNSSDTest, AListenerOnASystemChosenPortPublishesThatPort)
{
    dnssdtest::PrivateAvahi peers;
    ASSERT_TRUE(peers.busRunning());
    ASSERT_TRUE(peers.startAvahi());

    auto server = std::make_shared<QKServer>();
    ASSERT_TRUE(server->initWithPort(0, QStringLiteral("_indi._tcp"), QStringLiteral("Queltvor Listener"), QString()));
    ASSERT_GT(server->port(), 0);

    std::optional<DNSSDService> found;
    auto browser = DNSSDBrowser::browse(
        QStringLiteral("_indi._tcp"), QString(),
        [&](const DNSSDService &service) {
            if (service.name() == QLatin1String("Queltvor Listener"))
                found = service;
        },
        {});
    ASSERT_TRUE(testkit::runUntil([&] { return found.has_value(); }, 15s));

    std::optional<DNSSDService> resolved;
    auto resolver = DNSSDResolver::resolve(*found, [&](const DNSSDService &service) { resolved = service; });
    ASSERT_TRUE(testkit::runUntil([&] { return resolved.has_value(); }, 15s));
    EXPECT_EQ(resolved->port(), server->port());
    EXPECT_NE(QKStream::initWithHost(resolved->address(), resolved->port()), nullptr);

    server->shutdown();
    browser->stop();
    resolver->stop();
}

} // namespace
