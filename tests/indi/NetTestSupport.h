#pragma once

// Small helpers for tests of sockets and streams: a captured log, a raw loopback listener, descriptor counts,
// and a system bus that leads nowhere.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

#include "LogRecorder.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {

using LogCapture = testkit::LogRecorder;

/// A plain listening socket on 127.0.0.1 with a port chosen by the system. Not listening, it holds a port
/// that refuses connections and that nothing else can take meanwhile.
class RawListener {
public:
    explicit RawListener(bool listening = true)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0 && (!listening || ::listen(fd_, 16) == 0)
            && ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~RawListener() { ::close(fd_); }
    int port() const { return port_; }
    /// The listening descriptor, for a caller that polls it.
    int fd() const { return fd_; }
    /// Accepts one connection; the caller closes the descriptor.
    int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    int port_ = 0;
};

/// A port on 127.0.0.1 that nobody listens on (bound and released again).
inline int unusedPort()
{
    RawListener listener;
    return listener.port();
}

/// Number of descriptors open in this process.
inline int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

/// True while the descriptor number is open in this process.
inline bool isOpenDescriptor(int fd)
{
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

/// While it lives, the process's address space may grow only a little beyond what is in use, so that no new
/// thread's stack fits. Use it in a process of its own (a threadsafe death test): elsewhere a finished
/// thread may have left a stack behind that a new thread reuses.
class NoRoomForAThread {
public:
    NoRoomForAThread()
    {
        QFile statm(QStringLiteral("/proc/self/statm"));
        if (!statm.open(QIODevice::ReadOnly) || ::getrlimit(RLIMIT_AS, &original_) != 0)
            return;
        const rlim_t inUse = rlim_t(statm.readAll().split(' ').value(0).toULongLong()) * rlim_t(::sysconf(_SC_PAGESIZE));
        rlimit lowered = original_;
        lowered.rlim_cur = inUse + (rlim_t(2) << 20);
        active_ = ::setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~NoRoomForAThread()
    {
        if (active_)
            ::setrlimit(RLIMIT_AS, &original_);
    }
    NoRoomForAThread(const NoRoomForAThread &) = delete;
    NoRoomForAThread &operator=(const NoRoomForAThread &) = delete;

    bool isActive() const { return active_; }

private:
    rlimit original_{};
    bool active_ = false;
};

/// Points the process's system bus at a socket that does not exist, so that a listener made by a test reaches
/// no DNS-SD daemon of the machine and announces nothing beyond loopback (the DNS-SD layer logs once and
/// publishes nothing). Register it with ::testing::AddGlobalTestEnvironment before any listener is made.
class NoDNSSDDaemon : public ::testing::Environment {
public:
    void SetUp() override
    {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + folder_.filePath(QStringLiteral("no-bus")).toUtf8());
    }

private:
    QTemporaryDir folder_;
};

/// A bare TCP client on 127.0.0.1 that sends text and reads the server's replies as they come, in order.
class RawClient {
public:
    explicit RawClient(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    [[nodiscard]] bool connected() const { return connected_; }
    void send(const QByteArray &text)
    {
        qsizetype sent = 0;
        while (sent < text.size()) {
            const ssize_t count = ::send(fd_, text.constData() + sent, size_t(text.size() - sent), MSG_NOSIGNAL);
            if (count <= 0)
                return;
            sent += count;
        }
    }
    // Everything received up to and including the first occurrence of the needle (consumed); empty when
    // it does not arrive in time.
    QByteArray readThrough(const QByteArray &needle, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const qsizetype at = buffer_.indexOf(needle);
            if (at >= 0) {
                const QByteArray head = buffer_.left(at + needle.size());
                buffer_.remove(0, at + needle.size());
                return head;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0) || !readSome(int(left.count())))
                return {};
        }
    }
    // True when the server closed the connection within the time.
    bool closedWithin(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0))
                return false;
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, int(left.count())) <= 0)
                continue;
            char chunk[65536];
            if (::recv(fd_, chunk, sizeof chunk, 0) <= 0)
                return true;
        }
    }

private:
    bool readSome(int milliseconds)
    {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, milliseconds) <= 0)
            return false;
        char chunk[65536];
        const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
        if (count <= 0)
            return false;
        buffer_.append(chunk, count);
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    QByteArray buffer_;
};

} // namespace nettest
