#include "indi/QKStream.h"

#include "support/Defaults.h"

#include <QtGlobal>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

int serialTimeoutFromDefaults()
{
    const qint64 seconds = defaults().integerForKey(QStringLiteral("serialTimeout"), 0);
    return seconds == 0 ? 5 : int(seconds);
}

void logWriteError(int error)
{
    qWarning("write() failed - %s (%d)", strerror(error), error);
}

} // namespace

QKStream::QKStream() : serialTimeout_(serialTimeoutFromDefaults()) {}

QKStream::QKStream(int handle) : handle_(handle), serialTimeout_(serialTimeoutFromDefaults()) {}

QKStream::~QKStream()
{
    close();
    if (sender_.joinable()) {
        sender_.request_stop();
        sender_.join();
    }
}

std::shared_ptr<QKStream> QKStream::initWithHost(const QString &host, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found) != 0 || found == nullptr) {
        ::close(fd);
        return nullptr;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, qMin(sizeof address, size_t(found->ai_addrlen)));
    ::freeaddrinfo(found);
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port & 0xFFFF));

    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<QKStream>(fd);
}

std::shared_ptr<QKStream> QKStream::initWithHandle(int handle)
{
    return std::make_shared<QKStream>(handle);
}

bool QKStream::isClosed() const
{
    std::lock_guard lock(stateMutex_);
    return closed_;
}

int QKStream::acquire()
{
    std::lock_guard lock(stateMutex_);
    if (closed_ || handle_ < 0)
        return -1;
    ++users_;
    return handle_;
}

void QKStream::release()
{
    std::lock_guard lock(stateMutex_);
    if (--users_ == 0 && closed_ && !released_) {
        released_ = true;
        ::close(handle_);
    }
}

void QKStream::close()
{
    {
        std::lock_guard lock(stateMutex_);
        if (closed_)
            return;
        closed_ = true;
        if (handle_ >= 0) {
            // Wakes a reader blocked in recv() and a sender blocked in poll(); the descriptor itself stays
            // valid until they have left, so it cannot be reused under them.
            ::shutdown(handle_, SHUT_RDWR);
            if (users_ == 0) {
                released_ = true;
                ::close(handle_);
            }
        }
    }
    std::lock_guard lock(queueMutex_);
    queue_.clear();
    queuedBytes_ = 0;
    queueChanged_.notify_all();
}

void QKStream::writeLogged(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    std::lock_guard serial(writeMutex_);
    Lease use(*this);
    if (use.fd() < 0) {
        logWriteError(EBADF);
        return;
    }
    const char *data = bytes.constData();
    qsizetype remaining = bytes.size();
    while (remaining > 0) {
        const ssize_t written = ::send(use.fd(), data, size_t(remaining), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            logWriteError(errno);
            return;
        }
        data += written;
        remaining -= written;
    }
}

void QKStream::write(const QString &text)
{
    writeLogged(text.toUtf8());
}

void QKStream::writeByte(int byte)
{
    writeLogged(QByteArray(1, char(byte & 0xFF)));
}

bool QKStream::send(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty())
        return !isClosed();
    QString failure;
    {
        std::lock_guard lock(queueMutex_);
        if (isClosed())
            return false;
        if (queuedBytes_ + bytes.size() > queueCap_) {
            failure = QStringLiteral("its send queue passed %1 bytes").arg(queueCap_);
        } else if (!startSender()) {
            failure = QStringLiteral("no thread could be started to send to it");
        } else {
            queuedBytes_ += bytes.size();
            queue_.push_back(std::move(bytes));
            queueChanged_.notify_one();
            return true;
        }
    }
    closeAfterFailedSend(failure);
    return false;
}

bool QKStream::startSender()
{
    if (sender_.joinable())
        return true;
    try {
        sender_ = std::jthread([this](std::stop_token stop) { runSender(stop); });
    } catch (const std::system_error &) {
        // Out of threads (a peer may have opened many connections): this stream ends, the process goes on.
        return false;
    }
    return true;
}

void QKStream::setSendLimits(std::chrono::milliseconds timeout, qsizetype queueCap)
{
    std::lock_guard lock(queueMutex_);
    sendTimeout_ = timeout;
    queueCap_ = queueCap;
}

void QKStream::runSender(std::stop_token stop)
{
    for (;;) {
        QByteArray bytes;
        std::chrono::milliseconds timeout;
        {
            std::unique_lock lock(queueMutex_);
            if (!queueChanged_.wait(lock, stop, [this] { return !queue_.empty() || isClosed(); }))
                return;
            if (queue_.empty())
                return;
            bytes = queue_.front();
            timeout = sendTimeout_;
        }
        SendResult result;
        {
            std::lock_guard serial(writeMutex_);
            result = sendWithin(bytes, std::chrono::steady_clock::now() + timeout);
        }
        {
            std::lock_guard lock(queueMutex_);
            if (!queue_.empty()) {
                queuedBytes_ -= queue_.front().size();
                queue_.pop_front();
            }
        }
        if (result == SendResult::TimedOut) {
            closeAfterFailedSend(QStringLiteral("a send did not complete within %1 ms").arg(timeout.count()));
            return;
        }
        if (result == SendResult::Failed) {
            closeAfterFailedSend(QStringLiteral("a send failed"));
            return;
        }
    }
}

QKStream::SendResult QKStream::sendWithin(const QByteArray &bytes, std::chrono::steady_clock::time_point deadline)
{
    Lease use(*this);
    if (use.fd() < 0)
        return SendResult::Failed;
    const char *data = bytes.constData();
    qsizetype remaining = bytes.size();
    while (remaining > 0) {
        const ssize_t written = ::send(use.fd(), data, size_t(remaining), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written >= 0) {
            data += written;
            remaining -= written;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (!isClosed())
                logWriteError(errno);
            return SendResult::Failed;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return SendResult::TimedOut;
        pollfd entry{use.fd(), POLLOUT, 0};
        if (::poll(&entry, 1, int(left.count())) < 0 && errno != EINTR)
            return SendResult::Failed;
    }
    return SendResult::Sent;
}

void QKStream::closeAfterFailedSend(const QString &reason)
{
    if (isClosed())
        return;
    qWarning("Closing the connection on descriptor %d: %s", handle_, qUtf8Printable(reason));
    close();
}

bool QKStream::pollFor(short events, std::chrono::microseconds timeout)
{
    Lease use(*this);
    if (use.fd() < 0)
        return false;
    pollfd entry{use.fd(), events, 0};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec limit{time_t(seconds.count()), long((timeout - seconds).count() * 1000)};
    return ::ppoll(&entry, 1, timeout.count() < 0 ? nullptr : &limit, nullptr) > 0;
}

bool QKStream::wait(int seconds)
{
    return pollFor(POLLIN, std::chrono::seconds(seconds));
}

bool QKStream::waitu(int microseconds)
{
    return pollFor(POLLIN, std::chrono::microseconds(microseconds));
}

qsizetype QKStream::readSome(char *buffer, qsizetype capacity)
{
    Lease use(*this);
    if (use.fd() < 0)
        return 0;
    for (;;) {
        const ssize_t count = ::recv(use.fd(), buffer, size_t(capacity), 0);
        if (count >= 0 || errno != EINTR)
            return count;
    }
}

std::optional<QString> QKStream::read(int n)
{
    QByteArray bytes(qMax(n, 0), Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const qsizetype count = readSome(bytes.data() + filled, bytes.size() - filled);
        if (count <= 0)
            return std::nullopt;
        filled += count;
    }
    return QString::fromLatin1(bytes);
}

std::optional<QString> QKStream::read(int n, int seconds)
{
    QByteArray bytes(qMax(n, 0), Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        if (!wait(seconds))
            return isClosed() ? std::nullopt : std::optional<QString>(QString(""));
        const qsizetype count = readSome(bytes.data() + filled, bytes.size() - filled);
        if (count <= 0)
            return std::nullopt;
        filled += count;
    }
    return QString::fromLatin1(bytes);
}
