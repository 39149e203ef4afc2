/*
 * Tests the DNS-SD publisher, browser and resolver against a private Avahi daemon that only joins
 * the loopback interface. One bus lives for the whole program through the registered global
 * environment, while each test starts or stops the daemon itself, so the order is environment
 * set-up, then startAvahi, then publish, browse and resolve. Every test waits with runUntil for
 * the callbacks and checks that each one arrived on the main thread. BrowseLog gathers what a
 * browser reports, and resolveNow turns a resolve into a result the caller can wait for.
 */
#include "platform/dnssd/DNSSDBrowser.h"
#include "platform/dnssd/DNSSDPublisher.h"
#include "platform/dnssd/DNSSDResolver.h"

#include "../../indi/NetTestSupport.h"
#include "EventLoop.h"
#include "PrivateAvahi.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <net/if.h>

using namespace std::chrono_literals;

namespace {

// Registered during static initialisation so gtest builds the private bus, and sets the system-bus
// address, before the first test creates any DNS-SD object; the layer's connection is made once
// per process.
const auto *environment = ::testing::AddGlobalTestEnvironment(new dnssdtest::PeersEnvironment);
// The one PrivateAvahi for the program, valid only between the environment's SetUp and TearDown.
dnssdtest::PrivateAvahi &peers() { return dnssdtest::PeersEnvironment::peers(); }

bool onMainThread()
{
    // Needs a QCoreApplication to exist, and compares against the thread that owns it.
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Everything a browser has reported, checked for the main thread as it arrives.
struct BrowseLog {
    // Appended in arrival order and never emptied, so a service reported again after a daemon
    // restart counts twice.
    QList<DNSSDService> found;
    QList<DNSSDService> removed;
    // A single callback off the main thread clears this, and nothing sets it back.
    bool allOnMainThread = true;
    std::shared_ptr<DNSSDBrowser> browser;

    explicit BrowseLog(const QString &type)
    {
        // The callbacks capture this, so the log must stay where it was built for as long as
        // browser lives.
        browser = DNSSDBrowser::browse(
            type, QString(),
            [this](const DNSSDService &service) {
                allOnMainThread &= onMainThread();
                found << service;
            },
            [this](const DNSSDService &service) {
                allOnMainThread &= onMainThread();
                removed << service;
            });
    }
    // Returns the first report with that name, or nothing when there is none.
    std::optional<DNSSDService> foundNamed(const QString &name) const
    {
        for (const DNSSDService &service : found)
            if (service.name() == name)
                return service;
        return std::nullopt;
    }
    bool removedNamed(const QString &name) const
    {
        return std::any_of(removed.begin(), removed.end(), [&](const DNSSDService &s) { return s.name() == name; });
    }
};

std::optional<DNSSDService> resolveNow(const DNSSDService &service)
{
    std::optional<DNSSDService> result;
    bool mainThread = false;
    // result and mainThread are captured by reference; resolver is declared after them, so it is
    // destroyed first when the function returns.
    auto resolver = DNSSDResolver::resolve(service, [&](const DNSSDService &resolved) {
        mainThread = onMainThread();
        result = resolved;
    });
    // On a 15 s time-out the thread check is skipped and the caller gets nothing.
    if (!testkit::runUntil([&] { return result.has_value(); }, 15s))
        return std::nullopt;
    EXPECT_TRUE(mainThread);
    return result;
}

TEST(DNSSDTest, PublishesBrowsesAndResolvesOnTheLoopbackInterfaceOnly)
{
    // A failed start already adds a gtest failure with the daemon's output; ASSERT also ends the
    // test here.
    ASSERT_TRUE(peers().startAvahi());
    bool published = false;
    bool publishedOnMain = false;
    auto publisher = DNSSDPublisher::publish(DNSSDService(QStringLiteral("Queltvor Probe"), QStringLiteral("_indi._tcp"), QString(), 4321),
                                             [&](const DNSSDService &service) {
                                                 publishedOnMain = onMainThread();
                                                 // published only becomes true when the reported name
                                                 // is unchanged, meaning no conflict renamed the
                                                 // service.
                                                 published = service.name() == QLatin1String("Queltvor Probe");
                                             });
    ASSERT_TRUE(testkit::runUntil([&] { return published; }, 15s));
    EXPECT_TRUE(publishedOnMain);
    EXPECT_TRUE(publisher->isPublished());

    BrowseLog log(QStringLiteral("_indi._tcp"));
    ASSERT_TRUE(testkit::runUntil([&] { return log.foundNamed(QStringLiteral("Queltvor Probe")).has_value(); }, 15s));
    const DNSSDService found = *log.foundNamed(QStringLiteral("Queltvor Probe"));
    EXPECT_EQ(found.type(), QStringLiteral("_indi._tcp"));
    EXPECT_EQ(found.domain(), QStringLiteral("local."));
    // A browsed record carries no port yet, so it is -1 here; the real 4321 appears only after
    // resolving.
    EXPECT_EQ(found.port(), -1);
    const int loopback = int(if_nametoindex("lo"));
    // Every browsed report must come from the loopback interface's index, not only the probe's
    // report.
    for (const DNSSDService &service : log.found)
        EXPECT_EQ(service.interfaceIndex(), loopback) << service.name().toStdString();

    const auto resolved = resolveNow(found);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->port(), 4321);
    EXPECT_EQ(resolved->address(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(resolved->hostName().endsWith(QLatin1String(".local."))) << resolved->hostName().toStdString();
    // host is hostName without its trailing dot, e.g. queltvor-test-1234.local. becomes
    // queltvor-test-1234.local.
    EXPECT_EQ(resolved->host(), resolved->hostName().chopped(1));
    // Resolving adds a port and an address, yet the record must still compare equal to the browsed
    // one.
    EXPECT_EQ(*resolved, found);

    // The daemon joined no interface but the loopback one, so nothing went out anywhere else.
    const QString daemonLog = peers().avahiLog();
    EXPECT_TRUE(daemonLog.contains(QLatin1String("New relevant interface lo.IPv4")));
    // Each line about interfaces or multicast joins must name lo, so any other interface showing
    // up in the log fails the test.
    for (const QString &line : daemonLog.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("relevant interface")) || line.contains(QLatin1String("Joining mDNS"))) {
            EXPECT_TRUE(line.contains(QLatin1String(" lo."))) << line.toStdString();
        }
    }

    // Withdrawing the service must reach the browser as a removal.
    publisher->stop();
    EXPECT_TRUE(testkit::runUntil([&] { return log.removedNamed(QStringLiteral("Queltvor Probe")); }, 15s));
    EXPECT_TRUE(log.allOnMainThread);
}

TEST(DNSSDTest, ATakenNameIsReplacedByTheNextFreeOne)
{
    ASSERT_TRUE(peers().startAvahi());
    const DNSSDService twin(QStringLiteral("Twin"), QStringLiteral("_indi._tcp"), QString(), 1001);
    int established = 0;
    auto first = DNSSDPublisher::publish(twin, [&](const DNSSDService &) { ++established; });
    // Waits for the first name to be taken before the second publication starts, so the conflict
    // falls on the second.
    ASSERT_TRUE(testkit::runUntil([&] { return established == 1; }, 15s));
    // Same name, type and domain as the first, with only the port differing.
    DNSSDService second = twin;
    second.setPort(1002);
    auto renamed = DNSSDPublisher::publish(second, [&](const DNSSDService &) { ++established; });
    ASSERT_TRUE(testkit::runUntil([&] { return established == 2; }, 15s));
    EXPECT_EQ(first->service().name(), QStringLiteral("Twin"));
    // The clash is settled by appending #2 to the taken name.
    EXPECT_EQ(renamed->service().name(), QStringLiteral("Twin #2"));

    BrowseLog log(QStringLiteral("_indi._tcp"));
    ASSERT_TRUE(testkit::runUntil([&] { return log.foundNamed(QStringLiteral("Twin #2")).has_value()
                                               && log.foundNamed(QStringLiteral("Twin")).has_value(); }, 15s));
    const auto resolved = resolveNow(*log.foundNamed(QStringLiteral("Twin #2")));
    ASSERT_TRUE(resolved.has_value());
    // Port 1002 shows that the renamed entry resolves to the second publisher, not the first.
    EXPECT_EQ(resolved->port(), 1002);
}

TEST(DNSSDTest, ARefusedPublicationIsReportedOnceOnTheMainThread)
{
    ASSERT_TRUE(peers().startAvahi());
    QStringList errors;
    bool onMain = true;
    // "no type" is not a valid service type, so the publication is refused; the success callback
    // is left empty.
    auto publisher = DNSSDPublisher::publish(DNSSDService(QStringLiteral("Refused"), QStringLiteral("no type"), QString(), 1), {},
                                             [&](const QString &error) {
                                                 onMain &= onMainThread();
                                                 errors << error;
                                             });
    ASSERT_TRUE(testkit::runUntil([&] { return !errors.isEmpty(); }, 15s));
    // Keeps the loop running 200 ms past the first error so that a second report would be caught.
    testkit::runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(errors.size(), 1);
    EXPECT_FALSE(errors.first().isEmpty());
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(publisher->isPublished());
}

TEST(DNSSDTest, ADaemonThatStartsLaterGetsTheServiceAndTheOutageIsLoggedOnce)
{
    // Constructed before any DNS-SD call so that the outage message is captured.
    nettest::LogCapture captured;
    // Only the daemon stops here; the bus stays up.
    peers().stopAvahi();
    bool published = false;
    auto publisher = DNSSDPublisher::publish(DNSSDService(QStringLiteral("Late"), QStringLiteral("_qvlate._tcp"), QString(), 777),
                                             [&](const DNSSDService &) { published = true; });
    BrowseLog log(QStringLiteral("_qvlate._tcp"));
    // 300 ms without a daemon must bring neither a publication nor a browse result.
    testkit::runFor(300ms);
    EXPECT_FALSE(published);
    EXPECT_TRUE(log.found.isEmpty());

    ASSERT_TRUE(peers().startAvahi());
    EXPECT_TRUE(testkit::runUntil([&] { return published && log.foundNamed(QStringLiteral("Late")).has_value(); }, 30s));
    // However many attempts the wait took, the outage is logged exactly once.
    EXPECT_EQ(captured.count(QStringLiteral("DNS-SD unavailable")), 1) << captured.lines().join('\n').toStdString();
}

TEST(DNSSDTest, ADaemonThatGoesAwayTakesItsServicesAlongAndARestartBringsThemBack)
{
    ASSERT_TRUE(peers().startAvahi());
    auto publisher = DNSSDPublisher::publish(DNSSDService(QStringLiteral("Phoenix"), QStringLiteral("_qvphoenix._tcp"), QString(), 4242));
    BrowseLog log(QStringLiteral("_qvphoenix._tcp"));
    // The Phoenix service's single report, taken before the daemon goes away.
    ASSERT_TRUE(testkit::runUntil([&] { return log.found.size() == 1; }, 15s));

    peers().stopAvahi();
    // Losing the daemon must reach the browser as the service's removal and leave the publisher
    // unpublished.
    ASSERT_TRUE(testkit::runUntil([&] { return log.removedNamed(QStringLiteral("Phoenix")); }, 15s));
    EXPECT_FALSE(publisher->isPublished());

    ASSERT_TRUE(peers().startAvahi());
    // found keeps the first report, so a size of two means the service was found again after the
    // restart.
    EXPECT_TRUE(testkit::runUntil([&] { return log.found.size() == 2 && publisher->isPublished(); }, 30s));
    EXPECT_TRUE(log.allOnMainThread);
}

} // namespace
