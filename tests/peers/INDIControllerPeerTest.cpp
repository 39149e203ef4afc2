/*
 * Drives INDIController and its window against a private Avahi daemon and real indiserver
 * processes. A service published with avahi-publish is found, resolved, connected, reconnected
 * after a restart, and dropped when its publication ends. The application's own published server
 * is never connected. A localhost entry added by hand returns from saved preferences. Removing a
 * server while its connect is held stops the connection. Session records the table's text on every
 * reset or change. Its connector can hold connects and lists each one it was asked for.
 */
#include "indi/INDIController.h"

#include "../indi/INDIControllerTestSupport.h"
#include "../indi/INDITestServer.h"
#include "../platform/dnssd/PrivateAvahi.h"
#include "ChildProcess.h"
#include "EventLoop.h"
#include "LogRecorder.h"
#include "QtPrinters.h"
#include "PrivateINDIServer.h"
#include "Settings.h"
#include "indi/INDIWindow.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using controllertest::Connector;
using controllertest::EventLog;

namespace {

// Registered during static initialisation, so the private daemon exists for every test here;
// peers() reaches it.
const auto *environment = ::testing::AddGlobalTestEnvironment(new dnssdtest::PeersEnvironment);
dnssdtest::PrivateAvahi &peers() { return dnssdtest::PeersEnvironment::peers(); }

// Tests wait three of these intervals to show that nothing further happens.
constexpr auto monitorInterval = 500ms;
const QString focuser = QStringLiteral("Focuser Simulator");

// Names of this process's own: test programs running side by side see each other's services.
QString ownName(const QString &name)
{
    // Appends this process's id, for example "Focus Rig 4242", so only this program's publication
    // is matched.
    return name + QLatin1Char(' ') + QString::number(QCoreApplication::applicationPid());
}

// The controller with its window and a listener, and every state the table has shown.
struct Session {
    /// Connects to nothing but the port.
    explicit Session(int port) : controller(false, INDIController::Options{monitorInterval, connector->step()})
    {
        connector->keepTo(port);
        controller.setWindow(&window);
        controller.addDelegate(events);
        // Recording on each reset and change keeps every state the table passed through, even ones
        // that last shorter than a poll.
        const auto record = [this] { shown << controllertest::tableText(controller); };
        QObject::connect(controller.table(), &QAbstractItemModel::modelReset, controller.table(), record);
        QObject::connect(controller.table(), &QAbstractItemModel::dataChanged, controller.table(), record);
    }
    // Lets a held connect go before the controller and window are destroyed.
    ~Session() { connector->release(); }

    /// The images that the row whose host begins with the prefix has shown, in order, without repeats.
    QStringList imagesOf(const QString &hostPrefix) const
    {
        // The last word of a row is its status image. Only consecutive repeats are dropped, so
        // states A, A, B, A give A, B, A.
        QStringList images;
        for (const QStringList &table : shown)
            for (const QString &row : table)
                if (row.startsWith(hostPrefix) && (images.isEmpty() || images.last() != row.section(QLatin1Char(' '), -1)))
                    images << row.section(QLatin1Char(' '), -1);
        return images;
    }
    /// The listed servers of the name.
    QList<INDIServerEntry> servicesNamed(const QString &name) const
    {
        QList<INDIServerEntry> entries;
        for (const INDIServerEntry &entry : controller.services())
            if (entry.record.name() == name)
                entries << entry;
        return entries;
    }
    /// Selects the shown row of the host; false when there is none.
    bool selectRowOf(const QString &host)
    {
        int index = -1;
        const bool shown = testkit::runUntil([&] {
            const auto &rows = controller.table()->rows();
            // Leaves index at the row of the host, or at the row count when there is none.
            for (index = 0; index < rows.size() && rows[index].host != host; ++index) {
            }
            return index < rows.size();
        });
        if (!shown)
            return false;
        window.serversView()->selectRow(index);
        return true;
    }
    // Counts exact matches only.
    int count(const QString &event) const { return int(events->events().count(event)); }
    bool waitFor(const QString &event, int times = 1)
    {
        // On failure the message lists every event so far.
        const bool ok = testkit::runUntil([&] { return count(event) >= times; }, 30s);
        EXPECT_TRUE(ok) << event.toStdString() << " x" << times << ": " << events->events().join(QLatin1String(", ")).toStdString();
        return ok;
    }

    std::shared_ptr<Connector> connector = std::make_shared<Connector>();
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    QList<QStringList> shown;
    INDIWindow window;
    INDIController controller;
};

// avahi-publish announcing a service on the private daemon for as long as it runs.
class Publication {
public:
    Publication(const QString &name, int port)
    {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        // The process is tied to the test's lifetime; the service stays announced until end() or
        // the destructor terminates it.
        testkit::startDyingWithTest(process_, QStringLiteral("avahi-publish"),
                                    {QStringLiteral("-s"), name, QStringLiteral("_indi._tcp"), QString::number(port)});
        EXPECT_TRUE(process_.waitForStarted(10000)) << "avahi-publish did not start";
    }
    ~Publication() { end(); }
    void end()
    {
        process_.terminate();
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
};

TEST(INDIControllerPeerTest, APublishedServerIsConnectedReconnectedAfterARestartAndDroppedWithItsPublication)
{
    ASSERT_TRUE(peers().startAvahi());
    PrivateINDIServer server({QStringLiteral("indi_simulator_focus")});
    ASSERT_TRUE(server.isRunning());
    testkit::LogRecorder log;
    Session s(server.port());
    // Held before publishing, so the resolved connect waits and the table's state before
    // connecting can be seen.
    s.connector->hold();
    const QString name = ownName(QStringLiteral("Focus Rig"));
    Publication publication(name, server.port());

    // Found, then resolved (the connect is held so that the wanted state can be seen), then connected.
    ASSERT_TRUE(testkit::runUntil([&] { return s.connector->waiting() == 1; }, 30s)) << peers().avahiLog().toStdString();
    // The single connect goes to the resolved address, not to the host name.
    EXPECT_EQ(s.connector->calls(), QStringList{QStringLiteral("127.0.0.1:") + QString::number(server.port())});
    ASSERT_EQ(s.servicesNamed(name).size(), 1);
    const QString host = s.servicesNamed(name)[0].record.host();
    EXPECT_TRUE(host.startsWith(QLatin1String("queltvor-test-")) && host.endsWith(QLatin1String(".local"))) << host.toStdString();
    // Before it is resolved the row shows the service's name in its domain, afterwards the resolved host.
    ASSERT_TRUE(testkit::runUntil([&] { return s.imagesOf(host).size() == 1; }));
    s.connector->release();
    ASSERT_TRUE(s.waitFor(QStringLiteral("deviceAdded ") + focuser));
    ASSERT_TRUE(testkit::runUntil([&] { return s.imagesOf(host).size() == 2; }));
    // Before it is resolved, the row named "<name>.local" only ever showed NSStatusNone.
    EXPECT_EQ(s.imagesOf(name + QStringLiteral(".local")), QStringList{QStringLiteral("NSStatusNone")});
    EXPECT_EQ(s.imagesOf(host), (QStringList{QStringLiteral("NSStatusPartiallyAvailable"), QStringLiteral("NSStatusAvailable")}));
    EXPECT_EQ(s.events->events().first(), QStringLiteral("connected ") + host);
    // A device's alias is its name followed by the host in brackets.
    EXPECT_EQ(s.controller.servers().value(0).second->devices().value(0)->alias(), focuser + QStringLiteral(" [") + host + QLatin1Char(']'));

    // The server stops: the row stays wanted; it starts again on the same port and is reconnected.
    server.stop();
    ASSERT_TRUE(s.waitFor(QStringLiteral("deviceRemoved ") + focuser));
    // A third image, partially available again, shows the row kept wanted after the server
    // stopped.
    ASSERT_TRUE(testkit::runUntil([&] { return s.imagesOf(host).size() == 3; }));
    EXPECT_EQ(s.imagesOf(host).last(), QStringLiteral("NSStatusPartiallyAvailable"));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(s.waitFor(QStringLiteral("deviceAdded ") + focuser, 2));
    EXPECT_GE(log.count(QStringLiteral("Restarting parser thread for ") + host + QLatin1Char(':') + QString::number(server.port())), 1);
    ASSERT_TRUE(testkit::runUntil([&] { return s.imagesOf(host).last() == QLatin1String("NSStatusAvailable"); }));

    // The publication ends: the row goes, the connection is closed and never retried.
    publication.end();
    ASSERT_TRUE(s.waitFor(QStringLiteral("deviceRemoved ") + focuser, 2));
    const QStringList events = s.events->events();
    EXPECT_EQ(events.mid(events.size() - 2), (QStringList{QStringLiteral("disconnected"), QStringLiteral("deviceRemoved ") + focuser}));
    EXPECT_TRUE(testkit::runUntil([&] {
        const QStringList table = controllertest::tableText(s.controller);
        return s.servicesNamed(name).isEmpty()
               && std::none_of(table.begin(), table.end(), [&](const QString &row) { return row.startsWith(host); });
    }));
    // Once the publication is gone, no further connect is attempted over three monitor intervals.
    const int attempts = int(s.connector->calls().size());
    testkit::runFor(3 * monitorInterval);
    EXPECT_EQ(s.connector->calls().size(), attempts);
    EXPECT_EQ(s.count(QStringLiteral("deviceAdded ") + focuser), 2);
}

TEST(INDIControllerPeerTest, TheApplicationsOwnServerIsDroppedAndNeverConnected)
{
    ASSERT_TRUE(peers().startAvahi());
    const QString name = ownName(QStringLiteral("Queltvor Own"));
    // The application's own test server, published under a name of this process, which must be
    // listed while found and dropped once resolved.
    auto own = INDITestServer::make(name);
    ASSERT_NE(own, nullptr);
    Session s(own->port());
    // It is listed while found, and gone once resolved.
    const QString row = name + QStringLiteral(".local");
    ASSERT_TRUE(testkit::runUntil([&] { return !s.imagesOf(row).isEmpty(); }, 30s)) << peers().avahiLog().toStdString();
    EXPECT_TRUE(testkit::runUntil([&] { return s.servicesNamed(name).isEmpty(); }, 30s));
    testkit::runFor(3 * monitorInterval);
    EXPECT_TRUE(s.servicesNamed(name).isEmpty());
    const QStringList table = controllertest::tableText(s.controller);
    EXPECT_TRUE(std::none_of(table.begin(), table.end(), [&](const QString &shown) { return shown.startsWith(row); }));
    // Neither the connector nor the server saw a connection.
    EXPECT_TRUE(s.connector->calls().isEmpty());
    EXPECT_TRUE(own->connections().isEmpty());
    own->finish();
}

TEST(INDIControllerPeerTest, LocalhostAddedByHandConnectsIsRemovedAndComesBackFromTheSavedPreferences)
{
    ASSERT_TRUE(peers().startAvahi());
    PrivateINDIServer server({QStringLiteral("indi_simulator_focus")});
    ASSERT_TRUE(server.isRunning());
    // Keeps savePreferences's writes within the test, so the second session reads what the first
    // one saved.
    testkit::ScopedSettings settings;
    {
        Session s(server.port());
        s.window.hostText()->setText(QStringLiteral("localhost"));
        s.window.portText()->setText(QString::number(server.port()));
        s.window.addButton()->click();
        ASSERT_TRUE(s.waitFor(QStringLiteral("deviceAdded ") + focuser));
        EXPECT_EQ(s.events->events().first(), QStringLiteral("connected localhost"));
        s.controller.savePreferences();
        ASSERT_TRUE(s.selectRowOf(QStringLiteral("localhost")));
        s.window.removeButton()->click();
        ASSERT_TRUE(s.waitFor(QStringLiteral("deviceRemoved ") + focuser));
        EXPECT_TRUE(testkit::runUntil([&] { return s.controller.servers().isEmpty() && s.controller.parserThreads() == 0; }));
    }
    // The first session is destroyed by then; initialize alone restores the saved localhost entry.
    Session next(server.port());
    next.controller.initialize();
    ASSERT_TRUE(next.waitFor(QStringLiteral("deviceAdded ") + focuser));
    // The saved entry connects by the name "localhost", not a resolved address.
    EXPECT_EQ(next.connector->calls(), QStringList{QStringLiteral("localhost:") + QString::number(server.port())});
}

TEST(INDIControllerPeerTest, AServerRemovedWhileItsConnectIsHeldIsNotConnected)
{
    ASSERT_TRUE(peers().startAvahi());
    PrivateINDIServer server({QStringLiteral("indi_simulator_focus")});
    ASSERT_TRUE(server.isRunning());
    Session s(server.port());
    s.connector->hold();
    s.window.hostText()->setText(QStringLiteral("localhost"));
    s.window.portText()->setText(QString::number(server.port()));
    s.window.addButton()->click();
    ASSERT_TRUE(testkit::runUntil([&] { return s.connector->waiting() == 1; }));
    ASSERT_TRUE(s.selectRowOf(QStringLiteral("localhost")));
    // The row is removed while its connect is still held; releasing afterwards must bring no
    // events and no server.
    s.window.removeButton()->click();
    s.connector->release();
    EXPECT_TRUE(testkit::runUntil([&] { return s.controller.parserThreads() == 0; }));
    testkit::runFor(3 * monitorInterval);
    EXPECT_TRUE(s.events->events().isEmpty());
    EXPECT_TRUE(s.controller.servers().isEmpty());
    // Exactly one connect was asked for, and it is never retried.
    EXPECT_EQ(s.connector->calls().size(), 1);
}

} // namespace
