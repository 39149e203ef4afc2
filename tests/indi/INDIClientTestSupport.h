/*
 * Provides a fake INDIClientController and a delegate that turns each client notification into a
 * line of text, so tests can check what a client reports and under which lock. Tests register a
 * Recorder with FakeController::addDelegate, hand clients to addClient, drive them, and then
 * compare Recorder::events() with expected lines. The controller keeps every text passed to write
 * and forwards it to each added client under its lock. synchronizedWithController raises a shared
 * depth counter while its closure runs. Recorder reads that counter at each notification, so
 * allUnderLock() turns false as soon as one notification arrives while the counter is zero.
 */
#pragma once

// A controller fake and a listener that writes down every notification, for the INDI client's tests.

#include "indi/INDIClient.h"
#include "indi/INDIClientController.h"
#include "indi/INDIClientDelegate.h"
#include "indi/INDIDevice.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"
#include "support/Dispatch.h"

#include <QStringList>

#include <atomic>
#include <mutex>

namespace clienttest {

/// The controller's part: its recursive lock, its listeners and its write to every connected client.
class FakeController : public INDIClientController {
public:
    // The depth is raised only after synchronized has taken the lock and is lowered before it lets
    // go, so isLocked() is true exactly while some closure runs inside it.
    void synchronizedWithController(const std::function<void()> &closure) override
    {
        synchronized(this, [&] {
            ++lockDepth_;
            closure();
            --lockDepth_;
        });
    }
    // Returns the list by value, so a caller can iterate over it while addDelegate appends.
    QList<std::shared_ptr<INDIClientDelegate>> delegates() const override { return delegates_; }
    // The text is recorded before it is forwarded, so writes() shows it even when no client is
    // added. Forwarding runs under the lock, so a concurrent addClient or removeClients waits
    // until every client has been written to.
    void write(const QString &text) override
    {
        synchronized(this, [&] {
            writes_ << text;
            for (const auto &client : clients_)
                client->write(text);
        });
    }

    void addDelegate(const std::shared_ptr<INDIClientDelegate> &delegate)
    {
        synchronized(this, [&] { delegates_ << delegate; });
    }
    void addClient(const std::shared_ptr<INDIClient> &client)
    {
        synchronized(this, [&] { clients_ << client; });
    }
    void removeClients()
    {
        synchronized(this, [&] { clients_.clear(); });
    }
    // Copies under the lock and returns the copy, so the caller gets a consistent list while other
    // threads keep writing.
    QStringList writes() const
    {
        QStringList copy;
        synchronized(this, [&] { copy = writes_; });
        return copy;
    }
    // Reads the atomic counter without locking, so a delegate may ask from any thread; the answer
    // says that some thread holds the lock, not necessarily the caller.
    bool isLocked() const { return lockDepth_ > 0; }

private:
    // Number of synchronizedWithController closures in progress; 0 when none runs.
    std::atomic<int> lockDepth_ = 0;
    QList<std::shared_ptr<INDIClientDelegate>> delegates_;
    QList<std::shared_ptr<INDIClient>> clients_;
    QStringList writes_;
};

/// The value of an item as the listener sees it: protocol text, or a payload's file and state.
inline QString describe(const std::shared_ptr<INDIItem> &item)
{
    // A BLOB item shows "-" when it has no value, and " downloading" is appended while a download
    // runs. For example, key "P.I" with no value gives "P.I=-".
    if (const auto blob = std::dynamic_pointer_cast<INDIBLOBItem>(item))
        return item->key() + QStringLiteral("=") + blob->value().value_or(QStringLiteral("-"))
               + (blob->downloading() ? QStringLiteral(" downloading") : QString());
    // Any other item shows its value text, e.g. "P.I=3".
    return item->key() + QStringLiteral("=") + item->valueText();
}

/// Writes each notification down as one line ("deviceAdded D", "itemUpdated P.I=3", ...), checking that
/// the controller's lock is held for each.
class Recorder : public INDIClientDelegate {
public:
    // Keeps only a reference, so the controller must outlive the recorder.
    explicit Recorder(const FakeController &controller) : controller_(controller) {}

    void connected(const std::shared_ptr<INDIClient> &client) override { add(QStringLiteral("connected ") + client->host()); }
    void messageReceived(const std::shared_ptr<INDIDevice> &device, const QString &message) override
    {
        // A message without a device is written with "(none)" in the device's place.
        add(QStringLiteral("message ") + (device ? device->name() : QStringLiteral("(none)")) + QStringLiteral(": ") + message);
    }
    void deviceAdded(const std::shared_ptr<INDIDevice> &device) override { add(QStringLiteral("deviceAdded ") + device->name()); }
    void groupAdded(const std::shared_ptr<INDIGroup> &group) override { add(QStringLiteral("groupAdded ") + group->name()); }
    void propertyDefined(const std::shared_ptr<INDIProperty> &property) override
    {
        add(QStringLiteral("propertyDefined ") + property->name());
    }
    void itemDefined(const std::shared_ptr<INDIItem> &item) override { add(QStringLiteral("itemDefined ") + describe(item)); }
    void itemUpdated(const std::shared_ptr<INDIItem> &item) override
    {
        add(QStringLiteral("itemUpdated ") + describe(item));
        // Keeps the item itself, so a test can inspect more of its state than the text line holds.
        std::lock_guard lock(mutex_);
        lastUpdated_ = item;
    }
    void propertyUpdated(const std::shared_ptr<INDIProperty> &property) override
    {
        add(QStringLiteral("propertyUpdated ") + property->name() + QStringLiteral(" ") + toText(property->state()));
    }
    void deviceRemoved(const std::shared_ptr<INDIDevice> &device) override { add(QStringLiteral("deviceRemoved ") + device->name()); }
    void groupRemoved(const std::shared_ptr<INDIGroup> &group) override { add(QStringLiteral("groupRemoved ") + group->name()); }
    void propertyRemoved(const std::shared_ptr<INDIProperty> &property) override
    {
        add(QStringLiteral("propertyRemoved ") + property->name());
    }
    void disconnected(const std::shared_ptr<INDIClient> &, const QString &message) override
    {
        // No separator is added, so an empty message gives exactly "disconnected", which is the
        // line the controller tests count.
        add(QStringLiteral("disconnected") + message);
    }

    // Returns a copy taken under the mutex, so the caller may keep it while notifications keep
    // arriving.
    QStringList events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Matches whole lines only: "deviceAdded D" does not match a recorded "deviceAdded DX".
    bool contains(const QString &event) const { return events().contains(event); }
    bool allUnderLock() const { return allUnderLock_; }
    std::shared_ptr<INDIItem> lastUpdated() const
    {
        std::lock_guard lock(mutex_);
        return lastUpdated_;
    }

private:
    // The lock check runs before the mutex is taken. Once allUnderLock_ turns false nothing sets
    // it back, so a single notification outside the lock fails the whole run.
    void add(const QString &event)
    {
        if (!controller_.isLocked())
            allUnderLock_ = false;
        std::lock_guard lock(mutex_);
        events_ << event;
    }

    const FakeController &controller_;
    mutable std::mutex mutex_;
    QStringList events_;
    std::shared_ptr<INDIItem> lastUpdated_;
    // Starts true, and only add() clears it.
    std::atomic<bool> allUnderLock_ = true;
};

} // namespace clienttest
