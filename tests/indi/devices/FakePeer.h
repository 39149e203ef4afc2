#pragma once

// A companion application's INDI port on 127.0.0.1 that keeps every line it receives and can first send a
// reply of its own, optionally published by DNS-SD as a "_indi._tcp" service.

#include "../NetTestSupport.h"
#include "platform/dnssd/DNSSDPublisher.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class FakePeer {
public:
    /// Listens at once; each connection is first sent the reply (when any), then read line by line.
    explicit FakePeer(QByteArray reply = {}) : reply_(std::move(reply))
    {
        acceptor_ = std::jthread([this](std::stop_token stop) { acceptUntil(stop); });
    }

    ~FakePeer()
    {
        withdraw();
        acceptor_.request_stop();
        acceptor_.join();
        std::list<std::jthread> readers;
        {
            std::lock_guard lock(mutex_);
            readers.swap(readers_);
        }
        readers.clear();  // stops and joins; readers take the lock for their lines
    }

    FakePeer(const FakePeer &) = delete;
    FakePeer &operator=(const FakePeer &) = delete;

    int port() const { return listener_.port(); }

    /// Publishes the port as the "_indi._tcp" service of that name in the default domain.
    void publish(const QString &name)
    {
        publisher_ = DNSSDPublisher::publish(DNSSDService(name, QStringLiteral("_indi._tcp"), QString(), port()));
    }
    /// Withdraws the publication; connections stay open.
    void withdraw()
    {
        if (publisher_)
            publisher_->stop();
        publisher_.reset();
    }
    [[nodiscard]] bool isPublished() const { return publisher_ && publisher_->isPublished(); }

    /// Every complete line received so far, without its line feed, across connections.
    QStringList lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int connections() const { return connections_; }
    /// Connections whose reply went out completely.
    int repliesSent() const { return repliesSent_; }
    /// Connections the client has closed.
    int closedByClient() const { return closedByClient_; }

    /// Ends every connection from this side, also those accepted from now on.
    void hangUp()
    {
        std::lock_guard lock(mutex_);
        hungUp_ = true;
        for (auto &reader : readers_)
            reader.request_stop();
    }

private:
    void acceptUntil(const std::stop_token &stop)
    {
        while (!stop.stop_requested()) {
            pollfd waiting{listener_.fd(), POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            const int fd = listener_.accept();
            if (fd < 0)
                continue;
            ++connections_;
            std::lock_guard lock(mutex_);
            // The client counts a connection as made before this thread takes it, maybe after a hang-up.
            if (hungUp_) {
                ::close(fd);
                continue;
            }
            readers_.emplace_back([this, fd](std::stop_token readerStop) { serve(fd, readerStop); });
        }
    }

    void serve(int fd, const std::stop_token &stop)
    {
        if (sendReply(fd, stop))
            ++repliesSent_;
        QByteArray pending;
        char buffer[4096];
        while (!stop.stop_requested()) {
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count <= 0) {
                ++closedByClient_;
                break;
            }
            pending.append(buffer, count);
            for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
                std::lock_guard lock(mutex_);
                lines_ << QString::fromUtf8(pending.left(end));
                pending.remove(0, end + 1);
            }
        }
        ::close(fd);
    }

    // Blocks while the client reads nothing: a client that never drains replies never sees its requests read.
    bool sendReply(int fd, const std::stop_token &stop) const
    {
        qsizetype sent = 0;
        while (sent < reply_.size() && !stop.stop_requested()) {
            pollfd waiting{fd, POLLOUT, 0};
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            const ssize_t count = ::send(fd, reply_.constData() + sent, size_t(reply_.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count < 0 && errno != EAGAIN)
                return false;
            if (count < 0)
                continue;
            sent += count;
        }
        return sent == reply_.size() && !reply_.isEmpty();
    }

    const QByteArray reply_;
    nettest::RawListener listener_;
    std::shared_ptr<DNSSDPublisher> publisher_;
    std::atomic<int> connections_ = 0;
    std::atomic<int> repliesSent_ = 0;
    std::atomic<int> closedByClient_ = 0;
    mutable std::mutex mutex_;
    QStringList lines_;
    bool hungUp_ = false;
    std::list<std::jthread> readers_;
    std::jthread acceptor_;
};
