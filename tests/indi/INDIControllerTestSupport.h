#pragma once

// What the INDI window controller's tests share: a listener that writes down what its clients report, a
// connect step that records where it connects and can be held open, and the window's table as text.

#include "indi/INDIClient.h"
#include "indi/INDIClientDelegate.h"
#include "indi/INDIController.h"
#include "indi/INDIDevice.h"
#include "indi/INDIServerTable.h"
#include "indi/QKStream.h"

#include <QDir>
#include <QStringList>

#include <condition_variable>
#include <mutex>

namespace controllertest {

/// Writes down connections, devices and disconnections as lines ("connected host", "deviceAdded Name",
/// "deviceRemoved Name", "disconnected").
class EventLog : public INDIClientDelegate {
public:
    void connected(const std::shared_ptr<INDIClient> &client) override { add(QStringLiteral("connected ") + client->host()); }
    void messageReceived(const std::shared_ptr<INDIDevice> &, const QString &) override {}
    void deviceAdded(const std::shared_ptr<INDIDevice> &device) override { add(QStringLiteral("deviceAdded ") + device->name()); }
    void groupAdded(const std::shared_ptr<INDIGroup> &) override {}
    void propertyDefined(const std::shared_ptr<INDIProperty> &) override {}
    void itemDefined(const std::shared_ptr<INDIItem> &) override {}
    void itemUpdated(const std::shared_ptr<INDIItem> &) override {}
    void propertyUpdated(const std::shared_ptr<INDIProperty> &) override {}
    void deviceRemoved(const std::shared_ptr<INDIDevice> &device) override { add(QStringLiteral("deviceRemoved ") + device->name()); }
    void groupRemoved(const std::shared_ptr<INDIGroup> &) override {}
    void propertyRemoved(const std::shared_ptr<INDIProperty> &) override {}
    void disconnected(const std::shared_ptr<INDIClient> &, const QString &) override { add(QStringLiteral("disconnected")); }

    QStringList events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool contains(const QString &event) const { return events().contains(event); }

private:
    void add(const QString &event)
    {
        std::lock_guard lock(mutex_);
        events_ << event;
    }
    mutable std::mutex mutex_;
    QStringList events_;
};

/// A connect step that writes down "host:port" for every attempt and connects for real, unless it is
/// told to refuse, or to hold each attempt until released. Told to keep to one port, it refuses every other
/// port at once without writing it down (DNS-SD tests side by side see each other's services).
class Connector : public std::enable_shared_from_this<Connector> {
public:
    INDIServerConnections::ConnectStep step()
    {
        return [self = shared_from_this()](const QString &host, int port) { return self->connect(host, port); };
    }
    void setRefusing(bool refusing)
    {
        std::lock_guard lock(mutex_);
        refusing_ = refusing;
    }
    void keepTo(int port)
    {
        std::lock_guard lock(mutex_);
        onlyPort_ = port;
    }
    void hold()
    {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    QStringList calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    /// Attempts that are held right now.
    int waiting() const
    {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::shared_ptr<QKStream> connect(const QString &host, int port)
    {
        std::unique_lock lock(mutex_);
        if (onlyPort_ > 0 && port != onlyPort_)
            return nullptr;
        calls_ << host + QLatin1Char(':') + QString::number(port);
        ++waiting_;
        released_.wait(lock, [&] { return !held_; });
        --waiting_;
        if (refusing_)
            return nullptr;
        lock.unlock();
        return QKStream::initWithHost(host, port);
    }

    mutable std::mutex mutex_;
    std::condition_variable released_;
    QStringList calls_;
    bool refusing_ = false;
    bool held_ = false;
    int waiting_ = 0;
    int onlyPort_ = 0;
};

/// The shown table, one "host port image" line per row.
inline QStringList tableText(const INDIController &controller)
{
    QStringList lines;
    for (const INDIServerTable::Row &row : controller.table()->rows())
        lines << row.host + QLatin1Char(' ') + row.port + QLatin1Char(' ') + row.imageName;
    return lines;
}

/// Threads of this process.
inline int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

} // namespace controllertest
