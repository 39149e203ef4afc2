#pragma once

#include "indi/INDIClientController.h"
#include "platform/dnssd/DNSSDService.h"

#include <QList>
#include <QPair>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class INDIClient;
class QKStream;

/// One server known to the INDI window: found by DNS-SD or added by hand.
struct INDIServerEntry {
    DNSSDService record;
    /// False while a found server is not resolved yet; true once a connection is wanted.
    bool ready = false;
    /// Added by the user (and remembered), as opposed to found by DNS-SD.
    bool handAdded = false;
};

/// How the server table shows a server: "NSStatusNone", "NSStatusPartiallyAvailable" or "NSStatusAvailable".
[[nodiscard]] QString statusImageName(bool ready, bool connected);

/// The thread side of the INDI window controller: the known servers in the order they became known, the
/// live client of each connected one, the listeners, and one parser thread per connection attempt.
///
/// Every parser thread holds this object, so it outlives the controller while a connect is still blocked;
/// clients keep a plain pointer to it for as long as they parse. One recursive lock guards the lists, the
/// listeners and every write to the servers; no thread holds it while it connects or reads.
class INDIServerConnections : public INDIClientController, public std::enable_shared_from_this<INDIServerConnections> {
public:
    /// Opens a connection to the host (an address or a name) and port; nullptr on failure. Blocking.
    using ConnectStep = std::function<std::shared_ptr<QKStream>(const QString &host, int port)>;

    /// Made with std::make_shared. changed runs on whichever thread changed the lists (reloadList).
    INDIServerConnections(bool enableBLOB, ConnectStep connect, std::function<void()> changed);
    ~INDIServerConnections() override;

    [[nodiscard]] bool enableBLOB() const { return enableBLOB_; }
    /// Every known server, in the order it became known.
    [[nodiscard]] QList<INDIServerEntry> services() const;
    /// The connected servers with their clients.
    [[nodiscard]] QList<QPair<DNSSDService, std::shared_ptr<INDIClient>>> servers() const;
    [[nodiscard]] std::optional<INDIServerEntry> entry(const DNSSDService &record) const;
    [[nodiscard]] bool isConnected(const DNSSDService &record) const;
    /// Parser threads still running (connecting or reading).
    [[nodiscard]] int attempts() const;

    void synchronizedWithController(const std::function<void()> &closure) override;
    [[nodiscard]] QList<std::shared_ptr<INDIClientDelegate>> delegates() const override;
    /// Queues the text for every connected server, in the order they connected.
    void write(const QString &text) override;
    void addDelegate(const std::shared_ptr<INDIClientDelegate> &delegate);

    /// Lists a server that DNS-SD found and that is not resolved yet; a known one is left as it is.
    void addFound(const DNSSDService &record);
    /// Marks the server as wanted, listing it when it is new, and starts its parser thread (addServer).
    /// A known server keeps its place; added by hand, its entry becomes the given one (host, port, added
    /// by hand) and a connection elsewhere is closed; reported by DNS-SD, only a found server's entry is
    /// completed. True when it was new.
    bool addWanted(const DNSSDService &record, bool handAdded);
    /// Forgets the server and closes its connection; one still connecting gives up once connected.
    /// False when it was not listed.
    bool remove(const DNSSDService &record);
    /// Starts a parser thread for the server unless one runs for it already, or it is not wanted, or it
    /// has no port yet.
    void addServer(const DNSSDService &record);
    /// Starts a parser thread for every wanted server that has neither a connection nor an attempt.
    void monitorPass();
    /// Tells the table that the lists changed.
    void reloadList() const;

    /// Ends everything: no thread starts any more, every connection is closed, and this waits until the
    /// threads that were reading have finished. Threads blocked in a connect end on their own.
    void shutdown();

private:
    struct Attempt;
    struct Entry {
        INDIServerEntry server;
        std::shared_ptr<Attempt> attempt;
    };

    [[nodiscard]] qsizetype indexOf(const DNSSDService &record) const;  // lock held
    /// Ends the attempt (closing its connection) and forgets the record's clients; lock held.
    void drop(const std::shared_ptr<Attempt> &attempt, const DNSSDService &record);
    void start(const std::shared_ptr<Attempt> &attempt);
    void parse(const std::shared_ptr<Attempt> &attempt, const std::shared_ptr<QKStream> &stream);
    void finish(const std::shared_ptr<Attempt> &attempt);

    const bool enableBLOB_;
    const ConnectStep connect_;
    const std::function<void()> changed_;

    mutable std::recursive_mutex mutex_;
    std::condition_variable_any readersDone_;
    QList<Entry> services_;
    QList<QPair<DNSSDService, std::shared_ptr<INDIClient>>> servers_;
    QList<std::shared_ptr<INDIClientDelegate>> delegates_;
    int attempts_ = 0;
    int readers_ = 0;
    bool stopped_ = false;
};
