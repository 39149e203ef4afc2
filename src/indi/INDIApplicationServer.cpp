/*
 * Runs the application's INDI server. initWithName opens a listener on a port the system picks and
 * adds its DNS-SD record to a process-wide list. accept registers one connection per accepted
 * stream in a table keyed by its raw pointer, and write encodes a text once and queues it on every
 * registered connection. getProperties and the new...Vector handlers read or change the served
 * model under the recursive model lock, build their reply texts there, and write them only after
 * the lock is released. stop sets a flag under the connection lock so that any stream accepted
 * afterwards is closed rather than registered.
 */
#include "indi/INDIApplicationServer.h"

#include "indi/INDIConnection.h"
#include "indi/INDIDevice.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"
#include "indi/QKStream.h"
#include "platform/dnssd/DNSSDService.h"

namespace {

// Guards the list below; publishedServices returns a copy made while holding it.
std::mutex publishedMutex;

QList<DNSSDService> &publishedList()
{
    // A function-local static is built on first use, so no appender can run before it exists.
    static QList<DNSSDService> services;
    return services;
}

} // namespace

QList<DNSSDService> publishedServices()
{
    std::lock_guard lock(publishedMutex);
    return publishedList();
}

INDIApplicationServer::~INDIApplicationServer() = default;

bool INDIApplicationServer::initWithName(const QString &name)
{
    const QString type = QStringLiteral("_indi._tcp");
    // Port 0 asks the system for any free port.
    if (!initWithPort(0, type, name, QString()))
        return false;
    std::lock_guard lock(publishedMutex);
    // If the listener has no service record, one is built from the name, the type and the port
    // actually bound, so each successful init adds exactly one entry.
    publishedList().append(service().value_or(DNSSDService(name, type, QString(), port())));
    return true;
}

QList<std::shared_ptr<INDIDevice>> INDIApplicationServer::devices() const
{
    // The base serves no devices, so getProperties and findProperty find nothing until a subclass
    // overrides this.
    return {};
}

QList<std::shared_ptr<INDIConnection>> INDIApplicationServer::connections() const
{
    std::lock_guard lock(connectionsMutex_);
    // Returns a copy, so callers iterate over it without holding the lock.
    return connections_.values();
}

void INDIApplicationServer::withModel(const std::function<void()> &closure) const
{
    std::lock_guard lock(modelMutex_);
    // The mutex is recursive, so the closure may call withModel again on the same thread without
    // deadlocking.
    closure();
}

void INDIApplicationServer::accept(std::shared_ptr<QKStream> stream)
{
    // The connection receives a shared owner of the server, so the server outlives every
    // connection that still refers to it.
    auto self = std::static_pointer_cast<INDIApplicationServer>(shared_from_this());
    // The limits are applied before the connection exists, so its first send already obeys them; a
    // later setSendTimeout does not change this stream.
    stream->setSendLimits(sendTimeout_.load(), sendQueueCap);
    // Held across creation and insertion, so the connection's removal at the end of its parse finds its entry.
    std::lock_guard lock(connectionsMutex_);
    if (stopped_) {
        // Accepted just before the listener was shut down: it would outlive stop().
        stream->close();
        return;
    }
    // Creation may fail and return null; the stream is then not registered.
    auto connection = INDIConnection::initWithServer(self, std::move(stream));
    if (connection)
        connections_.insert(connection.get(), connection);
}

void INDIApplicationServer::removeConnection(const INDIConnection *connection)
{
    // Declared before the lock guard, so it is destroyed after the lock is released; if this was
    // the last reference, the connection's destructor runs with connectionsMutex_ free.
    std::shared_ptr<INDIConnection> removed; // let go of outside the lock
    std::lock_guard lock(connectionsMutex_);
    // An unknown or already removed connection yields an empty pointer, and nothing changes.
    removed = connections_.take(const_cast<INDIConnection *>(connection));
}

void INDIApplicationServer::write(const QString &text)
{
    // Encoded once: every client's queue holds the same bytes.
    const QByteArray bytes = text.toUtf8();
    std::lock_guard lock(connectionsMutex_);
    // send only queues the bytes, so the lock is held for the loop but never across a socket
    // write.
    for (const auto &connection : std::as_const(connections_))
        connection->send(bytes);
}

void INDIApplicationServer::stop()
{
    // The listener stops first; a stream accepted in the meantime is caught by stopped_ in accept.
    shutdown();
    QList<std::shared_ptr<INDIConnection>> ending;
    {
        std::lock_guard lock(connectionsMutex_);
        stopped_ = true;
        // A snapshot is taken, and the connections are closed outside the non-recursive lock, so a
        // connection that ends and calls removeConnection meanwhile is not blocked by it.
        ending = connections_.values();
    }
    for (const auto &connection : std::as_const(ending))
        connection->close();
}

void INDIApplicationServer::getProperties(const std::optional<QString> &device, const std::optional<QString> &property)
{
    // Definitions are collected under the model lock and written after it is released, so nothing
    // is sent while the lock is held.
    QStringList definitions;
    withModel([&] {
        for (const auto &served : devices()) {
            // No device name given matches every device.
            if (device && *device != served->name())
                continue;
            for (const auto &group : served->groups())
                for (const auto &candidate : group->properties())
                    if (!property || *property == candidate->name())
                        definitions.append(candidate->defVector());
        }
    });
    // Each definition is a separate write, sent in model order.
    for (const QString &definition : std::as_const(definitions))
        write(definition);
}

std::shared_ptr<INDIProperty> INDIApplicationServer::findProperty(const QString &device, const QString &property) const
{
    // Linear search; the first device, group and property whose names match is returned.
    for (const auto &served : devices()) {
        if (served->name() != device)
            continue;
        for (const auto &group : served->groups())
            for (const auto &candidate : group->properties())
                if (candidate->name() == property)
                    return candidate;
    }
    return nullptr;
}

template <typename Property, typename Item, typename Value>
void INDIApplicationServer::setValues(const QString &device, const QString &property, const QMap<QString, Value> &values)
{
    QString update;
    withModel([&] {
        // The cast gives null for a property of another kind, so, for example, a newNumberVector
        // naming a text property changes nothing.
        const auto target = std::dynamic_pointer_cast<Property>(findProperty(device, property));
        if (!target || target->permission() == INDIPermission::RO)
            return;
        for (const auto &item : target->items()) {
            auto *typed = dynamic_cast<Item *>(item.get());
            const auto value = values.find(item->name());
            // Items absent from the values keep their value, and names that match no item are
            // ignored: values {"A": 1} on items A and B set only A.
            if (typed && value != values.end())
                typed->setValue(*value);
        }
        // The state becomes OK even when no item name matched.
        target->setState(INDIState::OK);
        update = target->setVector();
    });
    // update stays empty when the target was missing, of another kind or read-only, so nothing is
    // written.
    if (!update.isEmpty())
        write(update);
}

void INDIApplicationServer::newTextVector(const QString &device, const QString &property, const QMap<QString, QString> &values,
                                          const std::optional<QString> &)
{
    setValues<INDITextProperty, INDITextItem>(device, property, values);
}

void INDIApplicationServer::newNumberVector(const QString &device, const QString &property, const QMap<QString, double> &values,
                                            const std::optional<QString> &)
{
    setValues<INDINumberProperty, INDINumberItem>(device, property, values);
}

void INDIApplicationServer::newSwitchVector(const QString &device, const QString &property, const QMap<QString, bool> &values,
                                            const std::optional<QString> &)
{
    setValues<INDISwitchProperty, INDISwitchItem>(device, property, values);
}
