// The telescope-control and guiding clients find fake "Queltmar" and "Queltbris" peers published on the
// test's own Avahi daemon, reach them at the resolved address and send them exactly their requests.
#include "indi/devices/QBClient.h"
#include "indi/devices/QMClient.h"
#include "platform/dnssd/DNSSDBrowser.h"

#include "../indi/devices/FakePeer.h"
#include "../indi/devices/PeerRequests.h"
#include "../platform/dnssd/PrivateAvahi.h"
#include "EventLoop.h"
#include "LogRecorder.h"
#include "QtPrinters.h"
#include "Settings.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const auto *environment = ::testing::AddGlobalTestEnvironment(new dnssdtest::PeersEnvironment);
dnssdtest::PrivateAvahi &peers() { return dnssdtest::PeersEnvironment::peers(); }

// True once a browser of this process has seen the service, so the clients' browsers have been told too.
bool seenOnTheNetwork(const QString &name)
{
    bool seen = false;
    auto browser = DNSSDBrowser::browse(QStringLiteral("_indi._tcp"), QStringLiteral("local."),
                                        [&](const DNSSDService &service) { seen = seen || service.name() == name; }, {});
    const bool found = testkit::runUntil([&] { return seen; }, 20s);
    browser->stop();
    return found;
}

TEST(PeerApplicationClientsTest, TheTelescopeApplicationFoundLateLearnsTheFieldOfViewAndGetsExactlyItsRequests)
{
    ASSERT_TRUE(peers().startAvahi());
    testkit::ScopedSettings settings;
    testkit::LogRecorder log;
    QMClient client;

    // No telescope application yet: nothing goes out, but the field of view is kept.
    EXPECT_FALSE(client.newNumberVector("SYNC", {{"RA", 1.0}, {"DEC", 2.0}}));
    client.setFOV(1.47834, 0.98556);

    // A duplicate name is another program: it gets nothing, also while the real one is about.
    FakePeer lookalike;
    lookalike.publish("Queltmar #2");
    ASSERT_TRUE(seenOnTheNetwork("Queltmar #2")) << peers().avahiLog().toStdString();

    FakePeer peer;
    peer.publish("Queltmar");
    ASSERT_TRUE(testkit::runUntil([&] { return peer.lines().size() == 1; }, 20s)) << peers().avahiLog().toStdString();
    EXPECT_EQ(peer.lines().first(),
              "<newNumberVector device='Queltmar' name='FOV' message='FOV WIDTH=88.7, HEIGHT=59.13 ANGLE=0.0 from Queltpelm'>"
              "<oneNumber name='WIDTH'>1.47834</oneNumber><oneNumber name='HEIGHT'>0.98556</oneNumber>"
              "<oneNumber name='ANGLE'>0.0</oneNumber></newNumberVector>");
    EXPECT_TRUE(client.isOpened());
    EXPECT_EQ(log.linesContaining("Queltmar"), (QStringList{"Queltmar detected", "Queltmar connected"}));

    peerrequests::sendTelescopeRequests(client);
    ASSERT_TRUE(testkit::runUntil([&] { return peer.lines().size() == 1 + peerrequests::telescopeLines.size(); }));
    EXPECT_EQ(peer.lines().mid(1), peerrequests::telescopeLines);
    EXPECT_EQ(lookalike.connections(), 0);

    peer.withdraw();
    ASSERT_TRUE(testkit::runUntil([&] { return log.contains("Queltmar disconnected"); }, 20s));
    EXPECT_FALSE(client.isOpened());
    ASSERT_TRUE(testkit::runUntil([&] { return peer.closedByClient() == 1; }));
    EXPECT_EQ(lookalike.connections(), 0);
}

TEST(PeerApplicationClientsTest, TheGuidingMenusFollowTheGuidersAppearanceAndRemoval)
{
    ASSERT_TRUE(peers().startAvahi());
    testkit::ScopedSettings settings;
    QBClient client;
    peerrequests::GuidingMenus menus(client);

    FakePeer guider;
    for (int appearance = 1; appearance <= 2; ++appearance) {
        SCOPED_TRACE(appearance);
        EXPECT_FALSE(client.newSwitchVector("GUIDE", {{"DITHER", "On"}}));
        guider.publish("Queltbris");
        ASSERT_TRUE(testkit::runUntil([&] { return menus.enabled(); }, 20s)) << peers().avahiLog().toStdString();

        peerrequests::sendGuiderRequests(client);
        ASSERT_TRUE(testkit::runUntil([&] { return guider.lines().size() == 3 * appearance; }));
        EXPECT_EQ(guider.lines().mid(3 * (appearance - 1)), peerrequests::guiderLines);
        // Counted once the peer has read from it: the peer's accept may trail the client's connect.
        EXPECT_EQ(guider.connections(), appearance);

        guider.withdraw();
        ASSERT_TRUE(testkit::runUntil([&] { return menus.disabled(); }, 20s));
        EXPECT_FALSE(client.isOpened());
    }
}

} // namespace
