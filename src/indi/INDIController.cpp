/*
 * Runs the client side's hub on the main thread. The constructor builds the table model and the
 * shared INDIServerConnections, which opens streams through the connect step and refreshes the
 * table on the main queue; it also starts DNS-SD browsing and the monitor thread, which calls
 * monitorPass once per interval. A found service is listed as found, resolved by one resolver,
 * then wanted unless an entry added by hand or one of this process's own servers claims it.
 * Servers added by hand come from the entry fields or the saved defaults, and savePreferences
 * writes them back.
 */
#include "indi/INDIController.h"

#include "indi/INDIApplicationServer.h"
#include "indi/INDIServerTable.h"
#include "indi/INDIWindow.h"
#include "indi/QKStream.h"
#include "platform/dnssd/DNSSDBrowser.h"
#include "platform/dnssd/DNSSDResolver.h"
#include "support/Defaults.h"
#include "support/Dispatch.h"
#include "support/TextConversions.h"

#include <QDesktopServices>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QProcess>

#include <condition_variable>
#include <system_error>

namespace {

const QString serviceType = QStringLiteral("_indi._tcp");
// Used when the port field gives 0 and when a saved entry has no port.
constexpr int defaultPort = 7624;
// Entries 1 to this number of the servers added by hand are read back at launch.
constexpr int savedServers = 9;

// numbered("indiName", 3) gives "indiName3", the key of the third saved server.
QString numbered(const char *prefix, int n)
{
    return QLatin1String(prefix) + QString::number(n);
}

bool isValidPort(qint64 port)
{
    return port >= 1 && port <= 65535;
}

} // namespace

const QUrl INDIController::serverDownloadPage(QStringLiteral("https://www.queltvor.org/download/halvern"));
const QUrl INDIController::controlPanelDownloadPage(QStringLiteral("https://www.queltvor.org/download/quillet"));

// Default Options: a ten-second monitor pause and QKStream::initWithHost as the connect step.
INDIController::INDIController(bool enableBLOB, QObject *parent) : INDIController(enableBLOB, Options(), parent) {}

INDIController::INDIController(bool enableBLOB, Options options, QObject *parent)
    : QObject(parent), monitorInterval_(options.monitorInterval)
{
    // Parented to this controller, so Qt deletes the model with it.
    table_ = new INDIServerTable(this);
    INDIServerConnections::ConnectStep connect = options.connect;
    if (!connect)
        connect = [](const QString &host, int port) { return QKStream::initWithHost(host, port); };
    connections_ = std::make_shared<INDIServerConnections>(enableBLOB, std::move(connect),
                                                           [self = QPointer<INDIController>(this)] {
                                                               runOnMainQueue([self] {
                                                                   if (self)
                                                                       self->refreshTable();
                                                               });
                                                           });
    const QPointer<INDIController> self(this);
    // Each DNS-SD report is forwarded only while the controller exists, with moreComing always
    // false.
    browser_ = DNSSDBrowser::browse(
        serviceType, QString(),
        [self](const DNSSDService &service) {
            if (self)
                self->netServiceBrowserDidFindService(service, false);
        },
        [self](const DNSSDService &service) {
            if (self)
                self->netServiceBrowserDidRemoveService(service, false);
        });
    try {
        // The thread captures this; the destructor joins it before connections_ shuts down.
        // Without it, servers still connect but lost ones are never retried.
        monitor_ = std::jthread([this](std::stop_token stop) { monitor(stop); });
    } catch (const std::system_error &error) {
        qWarning("INDI: no monitor thread (%s); lost servers are not reconnected", error.what());
    }
}

INDIController::~INDIController()
{
    // Browsing and pending resolutions stop first so no new server is added, then the monitor is
    // stopped and joined so no monitorPass runs during or after shutdown.
    if (browser_)
        browser_->stop();
    for (const auto &resolver : std::as_const(resolvers_))
        resolver->stop();
    if (monitor_.joinable()) {
        monitor_.request_stop();
        monitor_.join();
    }
    connections_->shutdown();
}

QList<INDIServerEntry> INDIController::services() const { return connections_->services(); }

QList<QPair<DNSSDService, std::shared_ptr<INDIClient>>> INDIController::servers() const { return connections_->servers(); }

QList<std::shared_ptr<INDIClientDelegate>> INDIController::delegates() const { return connections_->delegates(); }

bool INDIController::enableBLOB() const { return connections_->enableBLOB(); }

int INDIController::parserThreads() const { return connections_->attempts(); }

void INDIController::setWindow(INDIWindow *window)
{
    // Outlets are QPointers, so they become null if the window's widgets go away; every handler
    // checks them.
    serversView_ = window->serversView();
    addButton_ = window->addButton();
    removeButton_ = window->removeButton();
    hostText_ = window->hostText();
    portText_ = window->portText();
    serversView_->setModel(table_);
    // Column 0 (host) takes the spare width; column 1 (port) fits its contents.
    serversView_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    serversView_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    connect(serversView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &INDIController::tableViewSelectionDidChange);
    connect(addButton_, &QPushButton::clicked, this, &INDIController::addServerAction);
    connect(removeButton_, &QPushButton::clicked, this, &INDIController::removeServerAction);
    connect(window->serverButton(), &QPushButton::clicked, this, &INDIController::startINDIServer);
    connect(window->controlPanelButton(), &QPushButton::clicked, this, &INDIController::startINDIControlPanel);
    // Stays off until a row added by hand is selected.
    removeButton_->setEnabled(false);
}

void INDIController::addDelegate(const std::shared_ptr<INDIClientDelegate> &delegate) { connections_->addDelegate(delegate); }

void INDIController::synchronizedWithController(const std::function<void()> &closure)
{
    connections_->synchronizedWithController(closure);
}

void INDIController::write(const QString &text) { connections_->write(text); }

void INDIController::reloadList() { connections_->reloadList(); }

void INDIController::addServer(const DNSSDService &record) { connections_->addServer(record); }

// Only a refresh; the caller closes the connection itself.
void INDIController::removeServer(const DNSSDService &) { reloadList(); }

void INDIController::netServiceBrowserDidFindService(const DNSSDService &service, bool)
{
    // Listed before the resolver check, so a repeated report still updates the entry while keeping
    // one resolver per service.
    connections_->addFound(service);
    if (resolvers_.contains(service))
        return;
    const QPointer<INDIController> self(this);
    // The resolver is kept in resolvers_ until it answers or the service is lost; the QPointer
    // guards the answer as for browsing.
    resolvers_.insert(service, DNSSDResolver::resolve(service, [self](const DNSSDService &resolved) {
                          if (self)
                              self->netServiceDidResolveAddress(resolved);
                      }));
}

void INDIController::netServiceBrowserDidRemoveService(const DNSSDService &service, bool)
{
    // A lost service also cancels its resolution still pending.
    if (const auto resolver = resolvers_.take(service))
        resolver->stop();
    const auto entry = connections_->entry(service);
    // A server the user added by hand under the same name stays until the user removes it.
    if (entry && entry->handAdded)
        return;
    // A ready entry triggers a table refresh; an unready one has not been shown as connected.
    if (entry && entry->ready)
        removeServer(service);
    // Closed, not left to run on: a server that comes back is connected anew, and two connections would
    // mirror the same devices under one alias.
    connections_->remove(service);
}

void INDIController::netServiceDidResolveAddress(const DNSSDService &service)
{
    // One answer is enough, so the resolver is dropped at once.
    resolvers_.remove(service);
    // The user's own entry under the same name keeps the address and port the user gave.
    if (const auto entry = connections_->entry(service); entry && entry->handAdded)
        return;
    const QList<DNSSDService> own = publishedServices();
    // Own means a "local." service whose port matches one this process publishes; the host name is
    // not compared.
    const bool isOwn = service.domain() == QLatin1String("local.")
                       && std::any_of(own.begin(), own.end(), [&](const DNSSDService &s) { return s.port() == service.port(); });
    if (isOwn) {
        connections_->remove(service);
        return;
    }
    // false: the entry is discovered, so the user cannot remove it and it is not saved.
    connections_->addWanted(service, false);
}

int INDIController::numberOfRowsInTableView() const { return table_->rowCount(); }

std::optional<DNSSDService> INDIController::tableViewObjectValueForTableColumn(int row) const
{
    const INDIServerTable::Row *cells = table_->row(row);
    // A row past the end, or -1, yields no row and so none.
    return cells ? std::optional(cells->record) : std::nullopt;
}

void INDIController::tableViewSelectionDidChange()
{
    if (!removeButton_)
        return;
    const INDIServerTable::Row *selected = nullptr;
    if (serversView_ && serversView_->selectionModel()) {
        const QModelIndexList rows = serversView_->selectionModel()->selectedRows();
        if (!rows.isEmpty())
            selected = table_->row(rows.first().row());
    }
    removeButton_->setEnabled(selected && selected->handAdded);
}

void INDIController::refreshTable()
{
    QList<INDIServerTable::Row> rows;
    for (const INDIServerEntry &entry : connections_->services()) {
        const DNSSDService &record = entry.record;
        // An unresolved server has no port yet.
        const QString port = record.port() > 0 ? QString::number(record.port()) : QString();
        rows << INDIServerTable::Row{record, entry.handAdded, record.host(), port,
                                     statusImageName(entry.ready, connections_->isConnected(record))};
    }
    table_->setRows(rows);
    // The rows may have changed under the selection, so the remove button is judged again.
    tableViewSelectionDidChange();
}

void INDIController::addServerAction()
{
    if (!hostText_ || !portText_)
        return;
    const QString text = hostText_->text().trimmed();
    qint64 port = integerValue(portText_->text());
    // A port of 0 is taken to mean the default, 7624.
    if (port == 0)
        port = defaultPort;
    // "mount.lan" splits into the name "mount" and the domain "lan."; "mount" alone gets the
    // domain "local.".
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    const QString name = dot < 0 ? text : text.left(dot);
    const QString domain = dot < 0 ? QStringLiteral("local.") : text.mid(dot + 1) + QLatin1Char('.');
    // Empty text, or text such as ".lan", leaves no name and is refused.
    if (name.isEmpty()) {
        qWarning("INDI server not added: no host name given");
        return;
    }
    if (!isValidPort(port)) {
        // A port such as 70000 or -5 is logged and refused.
        qWarning("INDI server %s not added: the port %lld is not between 1 and 65535", qUtf8Printable(text),
                 static_cast<long long>(port));
        return;
    }
    const DNSSDService record(name, serviceType, domain, int(port));
    // true marks the entry as added by hand: removable, saved, and kept over a discovered server
    // of the same name.
    connections_->addWanted(record, true);
}

void INDIController::removeServerAction()
{
    if (!serversView_ || !serversView_->selectionModel())
        return;
    const QModelIndexList rows = serversView_->selectionModel()->selectedRows();
    const INDIServerTable::Row *selected = rows.isEmpty() ? nullptr : table_->row(rows.first().row());
    // Discovered rows cannot be removed; they leave only when DNS-SD loses them.
    if (!selected || !selected->handAdded)
        return;
    connections_->remove(selected->record);
    if (removeButton_)
        removeButton_->setEnabled(false);
}

void INDIController::startINDIServer() { launch(QStringLiteral("Halvern"), serverDownloadPage); }

void INDIController::startINDIControlPanel() { launch(QStringLiteral("Quillet"), controlPanelDownloadPage); }

void INDIController::launch(const QString &program, const QUrl &downloadPage)
{
    // Started by name with no arguments; true when the process was launched.
    if (QProcess::startDetached(program, {}))
        return;
    qInfo("%s could not be started; opening its download page", qUtf8Printable(program));
    QDesktopServices::openUrl(downloadPage);
}

void INDIController::initialize()
{
    for (int i = 1; i <= savedServers; ++i) {
        const QString name = defaults().stringForKey(numbered("indiName", i));
        const QString domain = defaults().stringForKey(numbered("indiDomain", i));
        // A slot missing its name or domain is empty and skipped; its port then defaults to 7624.
        if (name.isNull() || domain.isNull())
            continue;
        const qint64 port = defaults().integerForKey(numbered("indiPort", i), defaultPort);
        if (!isValidPort(port)) {
            qWarning("INDI server %s saved with the port %lld is skipped", qUtf8Printable(name), static_cast<long long>(port));
            continue;
        }
        const DNSSDService record(name, serviceType, domain, int(port));
        connections_->addWanted(record, true);
    }
}

void INDIController::loadPreferences()
{
    if (hostText_)
        hostText_->setText(defaults().stringForKey(QStringLiteral("indiHost"), QStringLiteral("localhost")));
    if (portText_)
        portText_->setText(defaults().stringForKey(QStringLiteral("indiPort"), QString::number(defaultPort)));
    reloadList();
}

void INDIController::savePreferences()
{
    // Entries added by hand are renumbered from 1 in the order services() gives, so gaps left by
    // removed entries close.
    int n = 1;
    for (const INDIServerEntry &entry : connections_->services()) {
        if (!entry.handAdded)
            continue;
        defaults().setObject(entry.record.name(), numbered("indiName", n));
        defaults().setObject(entry.record.domain(), numbered("indiDomain", n));
        defaults().setInteger(entry.record.port(), numbered("indiPort", n));
        ++n;
    }
    // Clears the slots after the last written one up to 9: with 2 saved where 4 were before, slots
    // 3 to 9 are removed, so removed servers do not come back.
    for (; n <= savedServers; ++n)
        for (const char *prefix : {"indiName", "indiDomain", "indiPort"})
            defaults().removeObjectForKey(numbered(prefix, n));
    // An empty field is stored as empty text, not dropped back to the default.
    if (hostText_)
        defaults().setObject(hostText_->text().isNull() ? QStringLiteral("") : hostText_->text(), QStringLiteral("indiHost"));
    if (portText_)
        defaults().setObject(portText_->text().isNull() ? QStringLiteral("") : portText_->text(), QStringLiteral("indiPort"));
}

void INDIController::monitor(std::stop_token stop)
{
    qInfo("INDI monitor thread started");
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        // The first pass runs as soon as the thread starts.
        connections_->monitorPass();
        std::unique_lock lock(mutex);
        // The predicate is never true, so the wait lasts the full interval unless a stop is
        // requested, which wakes it at once; the local mutex and condition exist only for this
        // interruptible sleep.
        wake.wait_for(lock, stop, monitorInterval_, [] { return false; });
    }
}

// true: clients of this controller accept binary payloads.
QVINDIController::QVINDIController(QObject *parent) : INDIController(true, parent) {}

QVINDIController::QVINDIController(Options options, QObject *parent) : INDIController(true, std::move(options), parent) {}
