/*
 * Tests INDIController end to end. Servers typed into its window or reported by DNS-SD become
 * table rows with a status image. They are connected through a connect step that the test's
 * Connector can hold, refuse or release, and their devices reach an EventLog listener. Fixture
 * builds the controller with its window and listener. The tests drive it by clicking the window's
 * widgets and by calling the DNS-SD callbacks directly, then wait with testkit::runUntil. Other
 * tests cover removal, saving and loading of up to nine servers, the monitor's retries, the return
 * of threads and descriptors after shutdown, and the launch buttons.
 */
#include "indi/INDIController.h"

#include "EventLoop.h"
#include "INDIControllerTestSupport.h"
#include "INDITestServer.h"
#include "LogRecorder.h"
#include "QtPrinters.h"
#include "NetTestSupport.h"
#include "Settings.h"
#include "indi/INDIApplicationServer.h"
#include "indi/INDIWindow.h"
#include "support/Defaults.h"

#include <QDesktopServices>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using controllertest::Connector;
using controllertest::EventLog;
using controllertest::tableText;

namespace {

// Registered during static initialization, so gtest runs nettest::NoDNSSDDaemon's setup before the
// first test of the program.
const auto *environment = ::testing::AddGlobalTestEnvironment(new nettest::NoDNSSDDaemon);

const QString indi = QStringLiteral("_indi._tcp");
// Status images for the three row states checked here: found but not resolved, wanted but not yet
// connected, and connected.
const QString found = QStringLiteral("NSStatusNone");
const QString wanted = QStringLiteral("NSStatusPartiallyAvailable");
const QString connected = QStringLiteral("NSStatusAvailable");

// Builds one expected table line as tableText renders it: host, port and image separated by
// spaces. A port of 0 or less leaves the port field empty, so row("Mount.example", -1, found) is
// "Mount.example  NSStatusNone" with two spaces.
QString row(const QString &host, int port, const QString &image)
{
    return host + QLatin1Char(' ') + (port > 0 ? QString::number(port) : QString()) + QLatin1Char(' ') + image;
}

// A controller with its window, a connect step of the test's own and a listener.
struct Fixture {
    // The 10 s default keeps the monitor from retrying during most tests, while the retry tests
    // pass 20 ms. connector->step() can be taken here because connector is declared before
    // controller and so is built first. The body can use window for the same reason.
    explicit Fixture(std::chrono::milliseconds monitorInterval = 10s)
        : controller(std::make_unique<INDIController>(false, INDIController::Options{monitorInterval, connector->step()}))
    {
        controller->setWindow(&window);
        controller->addDelegate(events);
    }
    // Held connects are released before the controller ends, so no connect attempt the test held
    // stays blocked while the controller shuts down.
    ~Fixture()
    {
        connector->release();
        controller.reset();
    }

    // Types host and port and clicks Add as a user would. An empty port field makes the controller
    // use 7624, as the first test's cases show.
    void add(const QString &host, const QString &port = QString())
    {
        window.hostText()->setText(host);
        window.portText()->setText(port);
        window.addButton()->click();
    }
    void select(int row) { window.serversView()->selectRow(row); }
    bool removeEnabled() const { return window.removeButton()->isEnabled(); }
    // Waits up to 10 s for the table to match, then checks once more so that a mismatch prints
    // both tables. Returns whether the table matched in time.
    bool shows(const QStringList &table)
    {
        const bool ok = testkit::runUntil([&] { return tableText(*controller) == table; }, 10s);
        EXPECT_EQ(tableText(*controller), table);
        return ok;
    }
    /// No connection and no parser thread left.
    bool idle()
    {
        return testkit::runUntil([&] { return controller->servers().isEmpty() && controller->parserThreads() == 0; }, 10s);
    }
    // Waits up to 10 s for exactly this many connected servers.
    bool connectedTo(int servers)
    {
        return testkit::runUntil([&] { return controller->servers().size() == servers; }, 10s);
    }
    /// Reports a server found by DNS-SD and then resolved to 127.0.0.1 under the host name.
    DNSSDService discover(const QString &name, const QString &domain, int port, const QString &hostName)
    {
        const DNSSDService service(name, indi, domain);
        controller->netServiceBrowserDidFindService(service, false);
        DNSSDService resolved = service;
        resolved.setPort(port);
        resolved.setHostName(hostName);
        resolved.setAddress(QStringLiteral("127.0.0.1"));
        // Returns the resolved record, which tests later pass to netServiceBrowserDidRemoveService
        // to report the server lost.
        controller->netServiceDidResolveAddress(resolved);
        return resolved;
    }

    /// Ends the controller, then the server once its connections have ended: they read the server's device,
    /// which it lets go of.
    void finish(const std::shared_ptr<INDITestServer> &server)
    {
        controller.reset();
        EXPECT_TRUE(testkit::runUntil([&] { return server->connections().isEmpty(); }));
        server->finish();
    }

    // Declared first, so it is built before the controller and destroyed after it; the
    // controller's savePreferences and loadPreferences work on the defaults.
    testkit::ScopedSettings settings;
    std::shared_ptr<Connector> connector = std::make_shared<Connector>();
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    INDIWindow window;
    std::unique_ptr<INDIController> controller;
};

// Uses EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
// a value. A null server is reported, and the test then fails where the server is used.
std::shared_ptr<INDITestServer> testServer()
{
    auto server = INDITestServer::make();
    EXPECT_NE(server, nullptr);
    return server;
}

// One typed host and port, with the record name, domain, host and port the controller must derive
// from them.
struct AddCase {
    QString hostText;
    QString portText;
    QString name;
    QString domain;
    QString host;
    int port;
};

TEST(INDIControllerTest, AServerAddedByHandIsListedUnderItsHostAndConnectedAtOnce)
{
    const QList<AddCase> cases = {
        {"observatory", "", "observatory", "local.", "observatory.local", 7624},
        {"10.0.0.5", "", "10", "0.0.5.", "10.0.0.5", 7624},
        {"pi.lan", "7625", "pi", "lan.", "pi.lan", 7625},
        {"localhost", "0", "localhost", "local.", "localhost", 7624},
        {"localhost", "port", "localhost", "local.", "localhost", 7624},
        {"dome.", "65535", "dome", ".", "dome", 65535},
    };
    for (const AddCase &c : cases) {
        SCOPED_TRACE(c.hostText.toStdString() + " " + c.portText.toStdString());
        testkit::LogRecorder log;
        Fixture f;
        // Refused connects keep the row in the wanted state and let every attempt end, so the
        // parser thread's start and finish lines can be counted.
        f.connector->setRefusing(true);
        f.add(c.hostText, c.portText);
        const QString hostPort = c.host + QLatin1Char(':') + QString::number(c.port);
        // The first call to the connect step shows which host:port the controller chose.
        ASSERT_TRUE(testkit::runUntil([&] { return !f.connector->calls().isEmpty(); }));
        EXPECT_EQ(f.connector->calls().first(), hostPort);
        const QList<INDIServerEntry> services = f.controller->services();
        ASSERT_EQ(services.size(), 1);
        EXPECT_EQ(services[0].record.name(), c.name);
        EXPECT_EQ(services[0].record.domain(), c.domain);
        EXPECT_EQ(services[0].record.type(), indi);
        EXPECT_EQ(services[0].record.port(), c.port);
        EXPECT_TRUE(services[0].ready);
        EXPECT_TRUE(services[0].handAdded);
        f.shows({row(c.host, c.port, wanted)});
        EXPECT_TRUE(f.idle());
        // One pair of lines per attempt (the monitor's first pass may have retried it already).
        const int attempts = int(f.connector->calls().size());
        EXPECT_EQ(log.count(QStringLiteral("INDI parser thread for ") + hostPort + QStringLiteral(" started ")), attempts);
        EXPECT_EQ(log.count(QStringLiteral("INDI parser thread ") + hostPort + QStringLiteral(" finished")), attempts);
    }
}

TEST(INDIControllerTest, ATypedServerWithoutANameOrWithAPortOutOfRangeAddsNothing)
{
    // Rejected inputs: a port above 65535, a negative port, an empty host, and a host that starts
    // with a dot and so has an empty name.
    const QList<QPair<QString, QString>> cases = {{"localhost", "65536"}, {"localhost", "-5"}, {"", "7624"}, {".lan", ""}};
    for (const auto &[host, port] : cases) {
        SCOPED_TRACE(host.toStdString() + " " + port.toStdString());
        testkit::LogRecorder log;
        Fixture f;
        f.add(host, port);
        // Lets any queued connect run before the test checks that none was made.
        testkit::runFor(50ms);
        EXPECT_TRUE(f.controller->services().isEmpty());
        EXPECT_TRUE(f.connector->calls().isEmpty());
        // The rejection shows only in the log.
        EXPECT_TRUE(log.contains(QStringLiteral("not added")));
    }
}

TEST(INDIControllerTest, AFoundServerShowsItsStateUntilConnectedAndItsDevicesReachTheListeners)
{
    auto server = testServer();
    Fixture f;
    // Holding the connect step keeps the resolved server in the wanted state long enough for the
    // table to be checked.
    f.connector->hold();
    const DNSSDService service(QStringLiteral("Mount"), indi, QStringLiteral("example."));
    f.controller->netServiceBrowserDidFindService(service, false);
    // Before resolution, the row shows name and domain without the trailing dot and no port.
    f.shows({row(QStringLiteral("Mount.example"), -1, found)});
    f.select(0);
    // A server found by DNS-SD does not enable the remove button.
    EXPECT_FALSE(f.removeEnabled());

    DNSSDService resolved = service;
    resolved.setPort(server->port());
    resolved.setHostName(QStringLiteral("mount-pc.local."));
    resolved.setAddress(QStringLiteral("127.0.0.1"));
    f.controller->netServiceDidResolveAddress(resolved);
    // After resolution, the row shows the resolved host name without its trailing dot, together
    // with the resolved port.
    f.shows({row(QStringLiteral("mount-pc.local"), server->port(), wanted)});

    f.connector->release();
    f.shows({row(QStringLiteral("mount-pc.local"), server->port(), connected)});
    // Reached at the resolved address; the client carries the host name, from which device aliases follow.
    EXPECT_EQ(f.connector->calls(), QStringList{QStringLiteral("127.0.0.1:") + QString::number(server->port())});
    ASSERT_TRUE(testkit::runUntil([&] { return f.events->contains(QStringLiteral("deviceAdded Queltest")); }));
    EXPECT_EQ(f.events->events().first(), QStringLiteral("connected mount-pc.local"));
    EXPECT_EQ(f.controller->servers().value(0).second->devices().value(0)->alias(), QStringLiteral("Queltest [mount-pc.local]"));

    // The table's cells as the view reads them.
    const INDIServerTable &table = *f.controller->table();
    EXPECT_EQ(table.data(table.index(0, 0)).toString(), QStringLiteral("mount-pc.local"));
    EXPECT_EQ(table.data(table.index(0, 0), INDIServerTable::ImageNameRole).toString(), connected);
    EXPECT_FALSE(table.data(table.index(0, 0), Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_EQ(table.data(table.index(0, 1)).toString(), QString::number(server->port()));
    EXPECT_EQ(f.controller->numberOfRowsInTableView(), 1);
    // Index 0 gives the resolved record, and -1 gives std::nullopt.
    EXPECT_EQ(f.controller->tableViewObjectValueForTableColumn(0), resolved);
    EXPECT_EQ(f.controller->tableViewObjectValueForTableColumn(-1), std::nullopt);
    f.finish(server);
}

TEST(INDIControllerTest, TheOwnServerIsDroppedInItsDomainButAnotherDomainsServerOnItsPortIsConnected)
{
    auto own = testServer();
    const QList<DNSSDService> published = publishedServices();
    // Precondition: this process publishes a service on the test server's port. The "local."
    // report below matches it and is dropped.
    ASSERT_TRUE(std::any_of(published.begin(), published.end(), [&](const DNSSDService &s) { return s.port() == own->port(); }));
    Fixture f;
    f.discover(QStringLiteral("Queltest"), QStringLiteral("local."), own->port(), QStringLiteral("me.local."));
    f.discover(QStringLiteral("Queltest"), QStringLiteral("example."), own->port(), QStringLiteral("other.example."));
    // Both reports carry the same name and port, yet only the "example." one gets a row and a
    // connect.
    f.shows({row(QStringLiteral("other.example"), own->port(), connected)});
    EXPECT_EQ(f.connector->calls().size(), 1);
    EXPECT_EQ(f.controller->services().value(0).record.domain(), QStringLiteral("example."));
    f.finish(own);
}

TEST(INDIControllerTest, TheRemoveButtonFollowsTheSelectionAndRemovesOnlyServersAddedByHand)
{
    auto server = testServer();
    Fixture f;
    f.connector->hold();
    // With connects held, all three rows are listed before any of them connects. The unresolved
    // row is never connected.
    f.controller->netServiceBrowserDidFindService(DNSSDService(QStringLiteral("Unresolved"), indi, QStringLiteral("local.")), false);
    f.discover(QStringLiteral("Remote"), QStringLiteral("example."), server->port(), QStringLiteral("remote.example."));
    f.add(QStringLiteral("localhost"), QString::number(server->port()));
    f.connector->release();
    f.shows({row(QStringLiteral("Unresolved.local"), -1, found), row(QStringLiteral("remote.example"), server->port(), connected),
             row(QStringLiteral("localhost"), server->port(), connected)});
    ASSERT_TRUE(testkit::runUntil([&] { return f.events->events().count(QStringLiteral("deviceAdded Queltest")) == 2; }));

    // Only the third row, the one added by hand, enables remove, and clearing the selection
    // disables it again.
    for (const auto &[selected, enabled] : QList<QPair<int, bool>>{{0, false}, {1, false}, {2, true}, {-1, false}}) {
        if (selected < 0)
            f.window.serversView()->clearSelection();
        else
            f.select(selected);
        EXPECT_EQ(f.removeEnabled(), enabled) << selected;
    }
    // Servers found by DNS-SD stay, also when the action is called without the button.
    for (const int selected : {0, 1}) {
        f.select(selected);
        f.controller->removeServerAction();
    }
    f.select(2);
    f.window.removeButton()->click();
    f.shows({row(QStringLiteral("Unresolved.local"), -1, found), row(QStringLiteral("remote.example"), server->port(), connected)});
    EXPECT_FALSE(f.removeEnabled());
    // Its connection was closed: the listener heard it end.
    ASSERT_TRUE(testkit::runUntil([&] { return f.events->contains(QStringLiteral("deviceRemoved Queltest")); }));
    // Exactly one disconnect: the connection of the server found by DNS-SD stays up.
    EXPECT_EQ(f.events->events().count(QStringLiteral("disconnected")), 1);
    EXPECT_EQ(f.controller->servers().size(), 1);
    f.finish(server);
}

// Calling removeServer directly keeps the entry, its connection and the listener's view unchanged.
// Rows are removed through removeServerAction, as the tests above do.
TEST(INDIControllerTest, RemoveServerOnlyRefreshesTheTable)
{
    auto server = testServer();
    Fixture f;
    f.add(QStringLiteral("localhost"), QString::number(server->port()));
    ASSERT_TRUE(f.connectedTo(1));
    const auto services = f.controller->services();
    const auto servers = f.controller->servers();
    f.controller->removeServer(services[0].record);
    // Lets any queued work run before the test checks that nothing changed.
    testkit::runFor(50ms);
    ASSERT_EQ(f.controller->services().size(), 1);
    EXPECT_EQ(f.controller->services()[0].record, services[0].record);
    EXPECT_EQ(f.controller->servers(), servers);
    EXPECT_FALSE(f.events->contains(QStringLiteral("disconnected")));
    f.finish(server);
}

TEST(INDIControllerTest, AServerAddedByHandIsLeftAloneByDNSSDReportsOfTheSameName)
{
    Fixture f;
    f.connector->setRefusing(true);
    f.add(QStringLiteral("observatory"), QStringLiteral("7000"));
    const DNSSDService service(QStringLiteral("observatory"), indi, QStringLiteral("local."));
    // A report of the same name is found, resolved on another port and then removed. None of this
    // touches the hand-added row or its port 7000.
    f.controller->netServiceBrowserDidFindService(service, false);
    DNSSDService resolved = service;
    resolved.setPort(7001);
    resolved.setHostName(QStringLiteral("observatory-pc.local."));
    f.controller->netServiceDidResolveAddress(resolved);
    f.controller->netServiceBrowserDidRemoveService(service, false);
    f.shows({row(QStringLiteral("observatory.local"), 7000, wanted)});
    EXPECT_TRUE(f.controller->services().value(0).handAdded);
}

// Adding by hand a server already listed overwrites its entry: host, port and origin.
TEST(INDIControllerTest, AServerAddedAgainByHandOnAnotherPortIsReconnectedThereAndSavedSo)
{
    auto first = testServer();
    auto second = testServer();
    Fixture f;
    f.add(QStringLiteral("localhost"), QString::number(first->port()));
    f.shows({row(QStringLiteral("localhost"), first->port(), connected)});
    f.add(QStringLiteral("localhost"), QString::number(second->port()));
    f.shows({row(QStringLiteral("localhost"), second->port(), connected)});
    EXPECT_TRUE(testkit::runUntil([&] { return first->connections().isEmpty(); })) << "the old connection is closed";
    // The client may see its connection up before the server's accept thread has listed it.
    EXPECT_TRUE(testkit::runUntil([&] { return second->connections().size() == 1; }));
    EXPECT_EQ(f.controller->servers().size(), 1);
    // The connect step was called once for each port, in the order the servers were added.
    EXPECT_EQ(f.connector->calls(), (QStringList{QStringLiteral("localhost:%1").arg(first->port()),
                                                 QStringLiteral("localhost:%1").arg(second->port())}));
    ASSERT_TRUE(testkit::runUntil([&] { return f.events->events().count(QStringLiteral("connected localhost")) == 2; }));
    EXPECT_TRUE(testkit::runUntil([&] { return f.events->events().count(QStringLiteral("disconnected")) == 1; }));

    // Saved in slot 1 with the second port. There is no slot 2, because the second add replaced
    // the entry rather than adding one.
    f.controller->savePreferences();
    EXPECT_EQ(defaults().integerForKey(QStringLiteral("indiPort1")), second->port());
    EXPECT_FALSE(defaults().hasKey(QStringLiteral("indiName2")));
    f.finish(first);
    second->finish();
}

// A server found by DNS-SD (resolved or not yet) and then added by hand is the user's: connected where the
// user said, removable, saved, and kept when DNS-SD loses it.
TEST(INDIControllerTest, AFoundServerAddedByHandBecomesTheUsersServer)
{
    for (const bool resolved : {true, false}) {
        SCOPED_TRACE(resolved ? "resolved" : "not resolved");
        testkit::LogRecorder log;
        // A 20 ms monitor retries the refused server several times within the wait below.
        Fixture f(20ms);
        f.connector->setRefusing(true);
        const DNSSDService service(QStringLiteral("observatory"), indi, QStringLiteral("local."));
        const int foundPort = nettest::unusedPort();
        if (resolved)
            f.discover(service.name(), service.domain(), foundPort, QStringLiteral("observatory-pc.local."));
        else
            f.controller->netServiceBrowserDidFindService(service, false);

        f.add(QStringLiteral("observatory"), QStringLiteral("7000"));
        f.shows({row(QStringLiteral("observatory.local"), 7000, wanted)});
        EXPECT_TRUE(f.controller->services().value(0).handAdded);
        f.select(0);
        EXPECT_TRUE(f.removeEnabled());
        // Retried by the monitor where the user said; before the add, only a resolved server was tried.
        ASSERT_TRUE(testkit::runUntil([&] { return log.count(QStringLiteral("Restarting parser thread for observatory.local:7000")) >= 3; }));
        const QString found = QStringLiteral("127.0.0.1:%1").arg(foundPort);
        for (const QString &call : f.connector->calls())
            EXPECT_TRUE(call == QLatin1String("observatory.local:7000") || (resolved && call == found)) << call.toStdString();

        f.controller->savePreferences();
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("indiName1")), QStringLiteral("observatory"));
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("indiDomain1")), QStringLiteral("local."));
        EXPECT_EQ(defaults().integerForKey(QStringLiteral("indiPort1")), 7000);

        // Losing the DNS-SD report keeps the row, because it is now the user's.
        f.controller->netServiceBrowserDidRemoveService(service, false);
        f.shows({row(QStringLiteral("observatory.local"), 7000, wanted)});
        f.select(0);
        f.window.removeButton()->click();
        f.shows({});
    }
}

// A listed server whose port is not known is never connected, by the report that lists it nor by the monitor.
TEST(INDIControllerTest, AServerWithoutAPortIsNeverConnected)
{
    testkit::LogRecorder log;
    Fixture f(20ms);
    f.connector->setRefusing(true);
    const DNSSDService portless(QStringLiteral("Portless"), indi, QStringLiteral("example."));
    f.controller->netServiceBrowserDidFindService(portless, false);
    // A resolution without a port leaves the row listed but never connected.
    f.controller->netServiceDidResolveAddress(portless);
    // A server retried at every pass shows that the monitor has passed several times.
    f.add(QStringLiteral("pi.lan"), QStringLiteral("7700"));
    ASSERT_TRUE(testkit::runUntil([&] { return log.count(QStringLiteral("Restarting parser thread for pi.lan:7700")) >= 3; }));
    EXPECT_EQ(f.connector->calls().filter(QStringLiteral("Portless")), QStringList());
    EXPECT_EQ(log.count(QStringLiteral("Restarting parser thread for Portless")), 0);
    // Both servers are listed, though only one is ever tried.
    EXPECT_EQ(f.controller->services().size(), 2);
}

// A server removed by hand or lost by DNS-SD while its connect is still under way leaves no connection.
TEST(INDIControllerTest, AServerGoneWhileConnectingIsNotConnectedOnceTheConnectCompletes)
{
    for (const bool byHand : {true, false}) {
        SCOPED_TRACE(byHand ? "removed by hand" : "lost by DNS-SD");
        auto server = testServer();
        testkit::LogRecorder log;
        Fixture f;
        f.connector->hold();
        if (byHand) {
            f.add(QStringLiteral("localhost"), QString::number(server->port()));
            f.shows({row(QStringLiteral("localhost"), server->port(), wanted)});
            // Waits until the connect is blocked in the step, so that the removal happens in the
            // middle of the connect.
            ASSERT_TRUE(testkit::runUntil([&] { return f.connector->waiting() == 1; }));
            f.select(0);
            f.window.removeButton()->click();
        } else {
            const DNSSDService service = f.discover(QStringLiteral("Gone"), QStringLiteral("example."), server->port(),
                                                    QStringLiteral("gone.example."));
            ASSERT_TRUE(testkit::runUntil([&] { return f.connector->waiting() == 1; }));
            f.controller->netServiceBrowserDidRemoveService(service, false);
        }
        f.shows({});
        // The connect is still held after the row is gone. Releasing it lets the attempt complete,
        // and the attempt is then discarded.
        ASSERT_EQ(f.connector->waiting(), 1);
        f.connector->release();
        EXPECT_TRUE(f.idle());
        // No listener event at all: the completed connection never reached the delegates.
        EXPECT_TRUE(f.events->events().isEmpty());
        EXPECT_TRUE(testkit::runUntil([&] { return server->connections().isEmpty(); }));
        // Threads of earlier tests may still log while they end: count only this server's.
        const QString port = QStringLiteral(":%1").arg(server->port());
        EXPECT_EQ(log.lines().filter(QStringLiteral("INDI parser thread ")).filter(port).size(), 2);  // started and finished
        f.finish(server);
    }
}

TEST(INDIControllerTest, AServerLostByDNSSDIsDisconnectedAndNotRetried)
{
    auto server = testServer();
    testkit::LogRecorder log;
    Fixture f(20ms);
    const DNSSDService service = f.discover(QStringLiteral("Lost"), QStringLiteral("example."), server->port(),
                                            QStringLiteral("lost.example."));
    ASSERT_TRUE(testkit::runUntil([&] { return f.events->contains(QStringLiteral("deviceAdded Queltest")); }));
    f.controller->netServiceBrowserDidRemoveService(service, false);
    f.shows({});
    ASSERT_TRUE(testkit::runUntil([&] { return f.events->contains(QStringLiteral("deviceRemoved Queltest")); }));
    const QStringList events = f.events->events();
    // The disconnect is reported before the device is removed.
    EXPECT_LT(events.indexOf(QStringLiteral("disconnected")), events.indexOf(QStringLiteral("deviceRemoved Queltest")));
    EXPECT_TRUE(f.idle());
    testkit::runFor(200ms);  // ten monitor passes
    // Still only the first connect: a lost server is not retried.
    EXPECT_EQ(f.connector->calls().size(), 1);
    EXPECT_EQ(log.count(QStringLiteral("Restarting parser thread")), 0);
    EXPECT_TRUE(server->connections().isEmpty());
    f.finish(server);
}

// The monitor, repeated reports and a repeated add start no second attempt while one is under way; a refused
// server is retried at every pass once its attempt has ended.
TEST(INDIControllerTest, ARecordHasAtMostOneParserThreadAndARefusedServerIsRetriedByTheMonitor)
{
    // Any connect is refused by the connector anyway, so the port only has to be free.
    const int port = nettest::unusedPort();
    testkit::LogRecorder log;
    Fixture f(20ms);
    f.connector->hold();
    f.connector->setRefusing(true);
    const DNSSDService service = f.discover(QStringLiteral("Slow"), QStringLiteral("example."), port, QStringLiteral("slow.example."));
    // Reports the resolution of the same record a second time.
    f.controller->netServiceDidResolveAddress(service);
    f.add(QStringLiteral("localhost"), QString::number(port));
    // Adds the same server by hand twice.
    f.add(QStringLiteral("localhost"), QString::number(port));
    testkit::runFor(200ms);
    // Two records with one held attempt each. The repeats started no further connect or thread.
    // The DNS-SD record and the hand-added one stay two services, even though they share a port.
    EXPECT_EQ(f.connector->calls().size(), 2);
    EXPECT_EQ(f.controller->parserThreads(), 2);
    EXPECT_EQ(f.controller->services().size(), 2);
    EXPECT_EQ(log.count(QStringLiteral("Restarting parser thread")), 0);

    f.connector->release();
    const QString restart = QStringLiteral("Restarting parser thread for localhost:") + QString::number(port);
    // After the release, the refused attempts end and each monitor pass restarts them. Three
    // restarts show that the monitor passed repeatedly.
    ASSERT_TRUE(testkit::runUntil([&] { return log.count(restart) >= 3; }));
    EXPECT_GE(log.count(QStringLiteral("Restarting parser thread for slow.example:") + QString::number(port)), 1);
    f.shows({row(QStringLiteral("slow.example"), port, wanted), row(QStringLiteral("localhost"), port, wanted)});
}

TEST(INDIControllerTest, WrittenTextReachesEveryConnectedServer)
{
    auto first = testServer();
    auto second = testServer();
    Fixture f;
    f.add(QStringLiteral("localhost"), QString::number(first->port()));
    f.add(QStringLiteral("127.0.0.1"), QString::number(second->port()));
    ASSERT_TRUE(f.connectedTo(2));
    ASSERT_TRUE(testkit::runUntil([&] { return f.events->events().count(QStringLiteral("deviceAdded Queltest")) == 2; }));
    // One write from the controller reaches both connections.
    f.controller->write(QStringLiteral("<newNumberVector device='Queltest' name='FOCUS'><oneNumber name='POSITION'>4321</oneNumber>"
                                       "</newNumberVector>"));
    for (const auto &server : {first, second})
        EXPECT_TRUE(testkit::runUntil([&] {
            QString value;
            // Reads the server's item inside its model lock. The value is compared trimmed.
            server->withModel([&] { value = server->item(QStringLiteral("FOCUS.POSITION"))->valueText(); });
            return value.trimmed() == QLatin1String("4321");
        }));
    f.finish(first);
    f.finish(second);
}

TEST(INDIControllerTest, SavingStoresTheServersAddedByHandAndTheEntryFields)
{
    Fixture f;
    f.connector->setRefusing(true);
    // Old values fill slots 1 to 9, and saving must clear whatever it does not overwrite.
    for (int i = 1; i <= 9; ++i)
        for (const char *prefix : {"indiName", "indiDomain", "indiPort"})
            defaults().setObject(QStringLiteral("old"), QLatin1String(prefix) + QString::number(i));
    f.controller->netServiceBrowserDidFindService(DNSSDService(QStringLiteral("Unresolved"), indi, QStringLiteral("local.")), false);
    f.discover(QStringLiteral("Found"), QStringLiteral("local."), nettest::unusedPort(), QStringLiteral("found.local."));
    // With no port typed, the server is saved with 7624.
    f.add(QStringLiteral("observatory"));
    f.add(QStringLiteral("pi.lan"), QStringLiteral("7700"));
    f.window.hostText()->setText(QStringLiteral("dome"));
    f.window.portText()->setText(QString());
    f.controller->savePreferences();

    // Only the two servers added by hand are saved, numbered from 1. The entry fields are saved as
    // typed, with an empty port here.
    const QMap<QString, QString> expected = {{"indiName1", "observatory"}, {"indiDomain1", "local."}, {"indiPort1", "7624"},
                                             {"indiName2", "pi"}, {"indiDomain2", "lan."}, {"indiPort2", "7700"},
                                             {"indiHost", "dome"}, {"indiPort", ""}};
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        EXPECT_TRUE(defaults().hasKey(it.key())) << it.key().toStdString();
        EXPECT_EQ(defaults().stringForKey(it.key()), it.value()) << it.key().toStdString();
    }
    for (int i = 3; i <= 9; ++i)
        for (const char *prefix : {"indiName", "indiDomain", "indiPort"})
            EXPECT_FALSE(defaults().hasKey(QLatin1String(prefix) + QString::number(i))) << prefix << i;

    f.window.hostText()->clear();
    // Loading puts the saved entry fields back into the window.
    f.controller->loadPreferences();
    EXPECT_EQ(f.window.hostText()->text(), QStringLiteral("dome"));
    EXPECT_EQ(f.window.portText()->text(), QString());
}

TEST(INDIControllerTest, TheEntryFieldsDefaultToLocalhostAndTheStandardPort)
{
    Fixture f;
    f.window.hostText()->setText(QStringLiteral("typed"));
    f.window.portText()->setText(QStringLiteral("1"));
    // Nothing has been saved in this fixture's settings, so loading replaces the typed fields with
    // localhost and 7624.
    f.controller->loadPreferences();
    EXPECT_EQ(f.window.hostText()->text(), QStringLiteral("localhost"));
    EXPECT_EQ(f.window.portText()->text(), QStringLiteral("7624"));
}

TEST(INDIControllerTest, ElevenServersAreSavedAndTheFirstNineComeBackAtTheNextStart)
{
    Fixture f;
    f.connector->setRefusing(true);
    // Eleven servers added by hand, saved below to slots 1 to 11.
    for (int i = 1; i <= 11; ++i)
        f.add(QStringLiteral("host%1").arg(i), QString::number(7000 + i));
    f.controller->savePreferences();
    for (int i = 1; i <= 11; ++i) {
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("indiName%1").arg(i)), QStringLiteral("host%1").arg(i));
        EXPECT_EQ(defaults().integerForKey(QStringLiteral("indiPort%1").arg(i)), 7000 + i);
    }
    auto connector = std::make_shared<Connector>();
    connector->setRefusing(true);
    // A second controller on the same defaults reads back only slots 1 to 9.
    INDIController next(false, INDIController::Options{10s, connector->step()});
    next.initialize();
    QStringList expected;
    for (int i = 1; i <= 9; ++i)
        expected << QStringLiteral("host%1.local:%2").arg(i).arg(7000 + i);
    // The monitor may retry, so calls are made distinct and sorted before the comparison.
    const auto distinctCalls = [&] {
        QStringList calls = connector->calls();
        calls.removeDuplicates();
        calls.sort();
        return calls;
    };
    // Servers added by hand without a domain connect as "hostN.local:port".
    ASSERT_TRUE(testkit::runUntil([&] { return distinctCalls().size() >= 9; }));
    const QStringList calls = distinctCalls();
    expected.sort();
    EXPECT_EQ(calls, expected);
    QStringList names;
    for (const INDIServerEntry &entry : next.services()) {
        names << entry.record.name();
        EXPECT_TRUE(entry.handAdded && entry.ready);
    }
    // Services are listed in slot order.
    EXPECT_EQ(names, (QStringList{"host1", "host2", "host3", "host4", "host5", "host6", "host7", "host8", "host9"}));
}

TEST(INDIControllerTest, AtStartASavedEntryWithoutNameOrDomainIsSkippedAndAMissingPortIsTheStandardOne)
{
    // This test builds its own controller without a Fixture, so it opens a settings scope itself.
    testkit::ScopedSettings settings;
    for (int i = 1; i <= 9; ++i) {
        defaults().setObject(QStringLiteral("s%1").arg(i), QStringLiteral("indiName%1").arg(i));
        defaults().setObject(QStringLiteral("example."), QStringLiteral("indiDomain%1").arg(i));
        defaults().setInteger(7000 + i, QStringLiteral("indiPort%1").arg(i));
    }
    // Slot 4 loses its domain and slot 6 its name, so both are skipped. Slot 8 loses its port and
    // gets 7624. Slot 9's port 70000 is out of range, so that slot is skipped too.
    defaults().removeObjectForKey(QStringLiteral("indiDomain4"));
    defaults().removeObjectForKey(QStringLiteral("indiName6"));
    defaults().removeObjectForKey(QStringLiteral("indiPort8"));
    defaults().setInteger(70000, QStringLiteral("indiPort9"));
    auto connector = std::make_shared<Connector>();
    connector->setRefusing(true);
    INDIController controller(false, INDIController::Options{10s, connector->step()});
    controller.initialize();
    QStringList names;
    for (const INDIServerEntry &entry : controller.services())
        names << entry.record.host() + QLatin1Char(':') + QString::number(entry.record.port());
    EXPECT_EQ(names, (QStringList{"s1.example:7001", "s2.example:7002", "s3.example:7003", "s5.example:7005",
                                  "s7.example:7007", "s8.example:7624"}));
    EXPECT_TRUE(testkit::runUntil([&] {
        QStringList calls = connector->calls();
        calls.removeDuplicates();
        return calls.size() == 6;
    }));
}

TEST(INDIControllerTest, ThreadsAndDescriptorsReturnToTheirCountAfterFiftyAddsAndRemovals)
{
    auto server = testServer();
    Fixture f;
    const auto addAndRemove = [&] {
        f.add(QStringLiteral("localhost"), QString::number(server->port()));
        ASSERT_TRUE(f.connectedTo(1));
        ASSERT_TRUE(testkit::runUntil([&] { return f.controller->numberOfRowsInTableView() == 1; }));
        f.select(0);
        f.window.removeButton()->click();
        ASSERT_TRUE(f.idle());
        ASSERT_TRUE(testkit::runUntil([&] { return server->connections().isEmpty(); }));
    };
    addAndRemove();  // threads that stay for the process (the DNS-SD connection's) start here
    const int threads = controllertest::threadCount();
    const int descriptors = nettest::openDescriptorCount();
    for (int i = 0; i < 50; ++i)
        addAndRemove();
    // 51 connects: the one made before the counts were taken plus fifty in the loop.
    EXPECT_EQ(f.events->events().count(QStringLiteral("connected localhost")), 51);
    // Threads of earlier tests may still be ending while the first count is taken, hence "at most".
    EXPECT_TRUE(testkit::runUntil([&] { return controllertest::threadCount() <= threads; })) << controllertest::threadCount();
    EXPECT_TRUE(testkit::runUntil([&] { return nettest::openDescriptorCount() <= descriptors; }))
        << nettest::openDescriptorCount() << " " << descriptors;
    f.finish(server);
}

TEST(INDIControllerTest, TheControllersEndClosesItsConnectionsAndEndsItsThreads)
{
    auto server = testServer();
    auto events = std::make_shared<EventLog>();
    const int threads = controllertest::threadCount();
    {
        // Ends at the block's closing brace, which is what the checks after the block observe.
        QVINDIController controller;
        EXPECT_TRUE(controller.enableBLOB());
        controller.addDelegate(events);
        // The slot is written after the controller is built but before initialize, which reads it
        // and connects to the server.
        testkit::ScopedSettings settings;
        defaults().setObject(QStringLiteral("localhost"), QStringLiteral("indiName1"));
        defaults().setObject(QStringLiteral("local."), QStringLiteral("indiDomain1"));
        defaults().setInteger(server->port(), QStringLiteral("indiPort1"));
        controller.initialize();
        ASSERT_TRUE(testkit::runUntil([&] { return events->contains(QStringLiteral("deviceAdded Queltest")); }));
    }
    // Once the block has ended, the listener has already heard the device removed.
    EXPECT_TRUE(events->contains(QStringLiteral("deviceRemoved Queltest")));
    EXPECT_TRUE(testkit::runUntil([&] { return server->connections().isEmpty(); }));
    EXPECT_TRUE(testkit::runUntil([&] { return controllertest::threadCount() <= threads + 1; }));  // + the DNS-SD connection's
    server->finish();
}

} // namespace

// Receives the download pages the controller opens.
class PageCatcher : public QObject {
    Q_OBJECT
public:
    // Every URL opened through QDesktopServices while this object is registered, in the order
    // opened.
    QList<QUrl> pages;
public slots:
    // Must stay a slot named "open", because setUrlHandler below reaches it by that name.
    void open(const QUrl &url) { pages << url; }
};

namespace {

TEST(INDIControllerTest, TheLaunchButtonsStartTheCompanionProgramsOrOpenTheirDownloadPages)
{
    QTemporaryDir bin;
    const QString started = bin.filePath(QStringLiteral("started"));
    QFile program(bin.filePath(QStringLiteral("Halvern")));
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    // A shell script whose only effect is to create the "started" file, so the test can tell that
    // it ran.
    program.write(QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(started).toUtf8());
    program.close();
    program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // The temporary directory is put first on PATH, so the server button finds the script.
    qputenv("PATH", bin.path().toUtf8() + ':' + path);
    PageCatcher catcher;
    // https URLs go to the catcher instead of a browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");

    Fixture f;
    f.window.serverButton()->click();
    EXPECT_TRUE(testkit::runUntil([&] { return QFile::exists(started); }));
    f.window.controlPanelButton()->click();
    // The control panel button opens only its download page here.
    EXPECT_EQ(catcher.pages, QList<QUrl>{INDIController::controlPanelDownloadPage});

    // With the program gone, the server button falls back to its download page.
    QFile::remove(program.fileName());
    f.window.serverButton()->click();
    EXPECT_EQ(catcher.pages, (QList<QUrl>{INDIController::controlPanelDownloadPage, INDIController::serverDownloadPage}));
    // Restores the URL handler and PATH, so later tests see neither change.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    qputenv("PATH", path);
}

} // namespace

#include "INDIControllerTest.moc"
