/*
 * Checks that with no D-Bus system bus to reach, publishing, browsing and resolving all stay
 * silent: one log line reports the outage, no callback fires, and the publisher keeps its record
 * unpublished.
 */
#include "platform/dnssd/DNSSDBrowser.h"
#include "platform/dnssd/DNSSDPublisher.h"
#include "platform/dnssd/DNSSDResolver.h"

#include "../../indi/NetTestSupport.h"
#include "EventLoop.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(DNSSDUnavailableTest, WithoutABusTheLayerLogsOnceAndStaysQuiet)
{
    QTemporaryDir folder;
    // The socket path lies in an empty folder that never holds a bus, and it must be set before
    // the first DNS-SD object is created.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + folder.filePath(QStringLiteral("no-bus")).toUtf8());
    nettest::LogCapture captured;

    int calls = 0;
    const DNSSDService record(QStringLiteral("Alone"), QStringLiteral("_indi._tcp"), QString(), 7624);
    auto publisher = DNSSDPublisher::publish(record, [&](const DNSSDService &) { ++calls; }, [&](const QString &) { ++calls; });
    auto browser = DNSSDBrowser::browse(QStringLiteral("_indi._tcp"), QString(), [&](const DNSSDService &) { ++calls; },
                                        [&](const DNSSDService &) { ++calls; });
    auto resolver = DNSSDResolver::resolve(record, [&](const DNSSDService &) { ++calls; });
    auto second = DNSSDPublisher::publish(record);
    testkit::runFor(300ms);

    EXPECT_EQ(captured.count(QStringLiteral("DNS-SD unavailable")), 1) << captured.lines().join('\n').toStdString();
    // The outage line must be the only line that all four objects log together.
    EXPECT_EQ(captured.lines().size(), 1);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(publisher->isPublished());
    EXPECT_EQ(publisher->service().port(), 7624);
    EXPECT_EQ(publisher->service().name(), QStringLiteral("Alone"));
    publisher->stop();
    browser->stop();
    resolver->stop();
}

} // namespace
