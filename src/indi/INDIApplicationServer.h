#pragma once

#include "indi/INDIWriter.h"
#include "indi/QKServer.h"
#include "platform/dnssd/DNSSDService.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class INDIConnection;
class INDIDevice;
class INDIProperty;
class QKStream;

/// The server side of INDI inside the application: serves the devices of its subclass to every client that
/// connects. Answers "getProperties" with definitions and "new...Vector" requests by storing the values
/// (state "Ok") and sending the updated vector to all clients. Whatever is written to it goes to every client.
///
/// Locks: the served model is guarded by the model lock (withModel): texts are composed under it and
/// queued after it is released. The connection lock guards only the table of connections and is never held
/// across a socket write; each client has its own ordered send queue, and one that stalls is dropped.
class INDIApplicationServer : public QKServer, public INDIWriter {
public:
    /// Default time within which a text queued for a client must have gone out before that client is dropped.
    static constexpr std::chrono::milliseconds defaultSendTimeout{10000};
    /// Bytes that may wait in one client's send queue before that client is dropped.
    static constexpr qsizetype sendQueueCap = qsizetype(64) * 1024 * 1024;

    /// Made with std::make_shared, then initWithName.
    INDIApplicationServer() = default;
    ~INDIApplicationServer() override;

    /// Listens on a port the system chooses, on every interface, publishes the "_indi._tcp" service of the
    /// name in the default domain and lists it in publishedServices(). False when the socket cannot be set
    /// up (logged).
    [[nodiscard]] bool initWithName(const QString &name);

    /// "localhost".
    [[nodiscard]] QString host() const override { return QStringLiteral("localhost"); }
    /// The devices served; none in the base. An override reads its model, so callers hold the model lock.
    [[nodiscard]] virtual QList<std::shared_ptr<INDIDevice>> devices() const;
    /// The connections whose parse is running.
    [[nodiscard]] QList<std::shared_ptr<INDIConnection>> connections() const;

    /// Runs the closure while holding the served model's lock (recursive). Everything that reads or changes
    /// the served devices takes it; nothing is sent while it is held by this class.
    void withModel(const std::function<void()> &closure) const;

    /// Registers a connection for the accepted socket; its thread starts at once. After stop() the socket is
    /// closed instead.
    void accept(std::shared_ptr<QKStream> stream) override;
    /// Queues the text for every connected client and returns at once.
    void write(const QString &text) override;
    /// Writes the definition of every matching property (names compared exactly; none given matches all).
    virtual void getProperties(const std::optional<QString> &device, const std::optional<QString> &property);
    /// Sets the named items of the matching text property, state "Ok", and sends its new values. A property
    /// of another kind, or one that is read-only, is left alone and nothing is sent.
    virtual void newTextVector(const QString &device, const QString &property, const QMap<QString, QString> &values,
                               const std::optional<QString> &message);
    virtual void newNumberVector(const QString &device, const QString &property, const QMap<QString, double> &values,
                                 const std::optional<QString> &message);
    virtual void newSwitchVector(const QString &device, const QString &property, const QMap<QString, bool> &values,
                                 const std::optional<QString> &message);

    /// Stops listening (QKServer::shutdown) and ends every connection, closing their sockets.
    void stop();
    /// Send time-out for clients accepted from now on (tests shorten it).
    void setSendTimeout(std::chrono::milliseconds timeout) { sendTimeout_ = timeout; }

    /// Called by a connection whose parse has ended.
    void removeConnection(const INDIConnection *connection);

protected:
    /// The served property of that device and name, or none. Callers hold the model lock.
    [[nodiscard]] std::shared_ptr<INDIProperty> findProperty(const QString &device, const QString &property) const;

private:
    /// Applies the values to a target of the handler's kind under the model lock, then sends its update; a
    /// target of another kind, a read-only one or none changes and sends nothing.
    template <typename Property, typename Item, typename Value>
    void setValues(const QString &device, const QString &property, const QMap<QString, Value> &values);

    using QKServer::initWithPort;

    mutable std::recursive_mutex modelMutex_;
    mutable std::mutex connectionsMutex_;
    QHash<INDIConnection *, std::shared_ptr<INDIConnection>> connections_;
    bool stopped_ = false; // guarded by connectionsMutex_: no connection is registered after stop()
    std::atomic<std::chrono::milliseconds> sendTimeout_{defaultSendTimeout};
};

/// The DNS-SD records under which this process publishes its INDI application servers, in creation order.
[[nodiscard]] QList<DNSSDService> publishedServices();
