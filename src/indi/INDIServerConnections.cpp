/*
 * Keeps the known INDI servers and runs one detached thread per connection attempt. addFound,
 * addWanted and remove edit services_ under the recursive mutex. addServer starts a thread that
 * connects through connect_, registers a client in servers_ and parses until the stream ends.
 * finish then clears the entry's attempt so monitorPass can start another. Each Attempt's
 * cancelled flag and stream let drop and shutdown stop a thread from outside it. shutdown waits
 * for readers_ to reach zero, and reloadList runs after the lock is released.
 */
#include "indi/INDIServerConnections.h"

#include "indi/INDIClient.h"
#include "indi/INDIParser.h"
#include "indi/QKStream.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

// Being connected outranks being ready: (false, true) gives Available and (true, false) gives
// PartiallyAvailable.
QString statusImageName(bool ready, bool connected)
{
    if (connected)
        return QStringLiteral("NSStatusAvailable");
    return ready ? QStringLiteral("NSStatusPartiallyAvailable") : QStringLiteral("NSStatusNone");
}

// One connection attempt: lives from addServer until its parser thread ends.
struct INDIServerConnections::Attempt {
    // A copy taken when the attempt starts, so later changes to the entry do not move the thread's
    // target.
    DNSSDService record;
    // Atomic because drop and shutdown set it under the lock, while start reads it without the
    // lock.
    std::atomic<bool> cancelled = false;
    std::shared_ptr<QKStream> stream;  // guarded by the lock; set while the thread reads
};

namespace {

QString hostAndPort(const DNSSDService &record)
{
    return record.host() + QLatin1Char(':') + QString::number(record.port());
}

// A found server has no port until it is resolved; a connection to it would go to a port it never named.
bool hasPort(const DNSSDService &record)
{
    return record.port() >= 1 && record.port() <= 65535;
}

} // namespace

INDIServerConnections::INDIServerConnections(bool enableBLOB, ConnectStep connect, std::function<void()> changed)
    : enableBLOB_(enableBLOB), connect_(std::move(connect)), changed_(std::move(changed))
{
}

INDIServerConnections::~INDIServerConnections() = default;

QList<INDIServerEntry> INDIServerConnections::services() const
{
    std::lock_guard lock(mutex_);
    QList<INDIServerEntry> copy;
    copy.reserve(services_.size());
    for (const Entry &entry : services_)
        copy << entry.server;
    return copy;
}

QList<QPair<DNSSDService, std::shared_ptr<INDIClient>>> INDIServerConnections::servers() const
{
    std::lock_guard lock(mutex_);
    return servers_;
}

std::optional<INDIServerEntry> INDIServerConnections::entry(const DNSSDService &record) const
{
    std::lock_guard lock(mutex_);
    const qsizetype index = indexOf(record);
    return index < 0 ? std::nullopt : std::optional(services_[index].server);
}

bool INDIServerConnections::isConnected(const DNSSDService &record) const
{
    std::lock_guard lock(mutex_);
    // Compares whole records, and it is also called from monitorPass with the lock already held,
    // which the recursive mutex allows.
    return std::any_of(servers_.begin(), servers_.end(), [&](const auto &server) { return server.first == record; });
}

int INDIServerConnections::attempts() const
{
    std::lock_guard lock(mutex_);
    return attempts_;
}

// The mutex is recursive, so the closure may call this object's other locking methods.
void INDIServerConnections::synchronizedWithController(const std::function<void()> &closure)
{
    std::lock_guard lock(mutex_);
    closure();
}

QList<std::shared_ptr<INDIClientDelegate>> INDIServerConnections::delegates() const
{
    std::lock_guard lock(mutex_);
    return delegates_;
}

void INDIServerConnections::write(const QString &text)
{
    std::lock_guard lock(mutex_);
    for (const auto &server : servers_)
        server.second->write(text);
}

void INDIServerConnections::addDelegate(const std::shared_ptr<INDIClientDelegate> &delegate)
{
    std::lock_guard lock(mutex_);
    delegates_ << delegate;
}

qsizetype INDIServerConnections::indexOf(const DNSSDService &record) const
{
    for (qsizetype i = 0; i < services_.size(); ++i)
        if (services_[i].server.record == record)
            return i;
    return -1;
}

void INDIServerConnections::addFound(const DNSSDService &record)
{
    {
        std::lock_guard lock(mutex_);
        // A repeated report is ignored, and a new found entry stays not ready until addWanted.
        if (indexOf(record) >= 0)
            return;
        services_ << Entry{INDIServerEntry{record, false, false}, nullptr};
    }
    reloadList();
}

bool INDIServerConnections::addWanted(const DNSSDService &record, bool handAdded)
{
    bool added = false;
    {
        std::lock_guard lock(mutex_);
        const qsizetype index = indexOf(record);
        if (index < 0) {
            services_ << Entry{INDIServerEntry{record, true, handAdded}, nullptr};
            added = true;
        } else {
            Entry &entry = services_[index];
            INDIServerEntry &server = entry.server;
            if (handAdded) {
                // The user's entry replaces the listed one; a connection to another host or port is ended,
                // so that the server is reached where the user said.
                if (entry.attempt && hostAndPort(server.record) != hostAndPort(record))
                    drop(std::exchange(entry.attempt, nullptr), server.record);
                server.record = record;
                server.handAdded = true;
            } else if (!server.handAdded) {
                // A second report of a found server only completes it; it keeps its connection.
                server.record = record;
            }
            // Set in every branch, so even an entry left unchanged, a hand-added one reported
            // again by DNS-SD, becomes wanted.
            server.ready = true;
        }
        // Under the same lock, so that the monitor cannot start an attempt of its own in between.
        addServer(record);
    }
    reloadList();
    return added;
}

bool INDIServerConnections::remove(const DNSSDService &record)
{
    {
        std::lock_guard lock(mutex_);
        const qsizetype index = indexOf(record);
        if (index < 0)
            return false;
        // takeAt both removes the entry and hands over its attempt; with no attempt, drop only
        // removes the record's clients.
        drop(services_.takeAt(index).attempt, record);
    }
    reloadList();
    return true;
}

void INDIServerConnections::drop(const std::shared_ptr<Attempt> &attempt, const DNSSDService &record)
{
    if (attempt) {
        // Set before the close so that a thread still connecting sees it in parse and discards its
        // new stream.
        attempt->cancelled = true;
        if (attempt->stream)
            attempt->stream->close();
    }
    // Removes every client for this record; the parser thread later removes only its own client,
    // so removing twice does no harm.
    servers_.removeIf([&](const auto &server) { return server.first == record; });
}

void INDIServerConnections::addServer(const DNSSDService &record)
{
    std::lock_guard lock(mutex_);
    const qsizetype index = indexOf(record);
    // An entry that is not wanted, not resolved to a port, or already has a thread gets no second
    // thread.
    if (stopped_ || index < 0 || !services_[index].server.ready || !hasPort(services_[index].server.record)
        || services_[index].attempt)
        return;
    auto attempt = std::make_shared<Attempt>();
    attempt->record = services_[index].server.record;
    try {
        // The thread holds this object, so a connect that blocks past the controller's end stays safe.
        std::thread([self = shared_from_this(), attempt] { self->start(attempt); }).detach();
    } catch (const std::system_error &error) {
        qWarning("INDI: no thread to connect to %s (%s)", qUtf8Printable(hostAndPort(attempt->record)), error.what());
        return;
    }
    // This runs under the lock the new thread needs in finish, so the attempt is recorded and
    // counted before the thread can clear it or decrement attempts_.
    services_[index].attempt = attempt;
    ++attempts_;
}

void INDIServerConnections::monitorPass()
{
    std::lock_guard lock(mutex_);
    // Walks a copy, because addServer writes into services_ during the loop.
    for (const Entry &entry : QList<Entry>(services_)) {
        if (!entry.server.ready || !hasPort(entry.server.record) || entry.attempt || isConnected(entry.server.record))
            continue;
        qInfo("Restarting parser thread for %s", qUtf8Printable(hostAndPort(entry.server.record)));
        addServer(entry.server.record);
    }
}

void INDIServerConnections::reloadList() const
{
    if (changed_)
        changed_();
}

void INDIServerConnections::start(const std::shared_ptr<Attempt> &attempt)
{
    const DNSSDService &record = attempt->record;
    qInfo("INDI parser thread for %s started ", qUtf8Printable(hostAndPort(record)));
    // A resolved server is reached at the address DNS-SD gave; its client still carries the host name.
    const QString address = record.address().isEmpty() ? record.host() : record.address();
    // Checked once before the blocking connect; a removal during the connect is caught in parse.
    if (!attempt->cancelled) {
        if (const auto stream = connect_(address, record.port()))
            parse(attempt, stream);
    }
    qInfo("INDI parser thread %s finished", qUtf8Printable(hostAndPort(record)));
    // Runs whether the connect failed or the parse ended, which frees the entry for the next
    // monitorPass.
    finish(attempt);
}

void INDIServerConnections::parse(const std::shared_ptr<Attempt> &attempt, const std::shared_ptr<QKStream> &stream)
{
    const DNSSDService &record = attempt->record;
    // The client is made before the cancellation check and is simply dropped if the attempt was
    // cancelled.
    const auto client = INDIClient::initWithController(this, record.host(), stream, enableBLOB_);
    {
        std::lock_guard lock(mutex_);
        // Removed (or lost) while connecting: nobody wants this connection any more.
        if (attempt->cancelled || stopped_) {
            stream->close();
            return;
        }
        // Publishing the stream lets drop and shutdown close it, which ends the blocking parse.
        // readers_ counts the threads shutdown waits for.
        attempt->stream = stream;
        servers_ << qMakePair(record, client);
        ++readers_;
    }
    reloadList();
    // The first request is queued before reading starts, so the server's replies reach a parser
    // already running.
    client->write(QStringLiteral("<getProperties version='1.7'/>"));
    INDIParser parser(stream);
    parser.parseWithDelegate(client);
    // Also closes the stream when the parse ended on bad input rather than a closed connection.
    stream->close();
    {
        std::lock_guard lock(mutex_);
        // Only this thread's own client: the server may have been removed and connected anew meanwhile.
        servers_.removeIf([&](const auto &server) { return server.second == client; });
        attempt->stream = nullptr;
        --readers_;
    }
    // Wakes shutdown, which checks readers_ again.
    readersDone_.notify_all();
    reloadList();
}

void INDIServerConnections::finish(const std::shared_ptr<Attempt> &attempt)
{
    std::lock_guard lock(mutex_);
    for (Entry &entry : services_)
        if (entry.attempt == attempt)
            entry.attempt = nullptr;
    // Exactly one decrement for each thread started in addServer.
    --attempts_;
}

void INDIServerConnections::shutdown()
{
    std::unique_lock lock(mutex_);
    // From here on addServer starts nothing and parse discards any stream it connects.
    stopped_ = true;
    for (const Entry &entry : services_) {
        if (!entry.attempt)
            continue;
        entry.attempt->cancelled = true;
        if (entry.attempt->stream)
            entry.attempt->stream->close();
    }
    readersDone_.wait(lock, [&] { return readers_ == 0; });
}
