/*
 * Wraps a TCP socket for reading and writing from several threads. A lease count (acquire and
 * release, used through Lease) lets close() shut the socket down at once but defers ::close until
 * the last user leaves. writeLogged sends at once under writeMutex_. send() instead queues bytes
 * for a jthread, started on first use, which batches them with sendmsg and retires finished texts.
 * That path enforces a queue cap and a per-text deadline: missing the deadline closes the stream,
 * while any other send failure only stops the writing side, leaving reads working.
 */
#include "indi/QKStream.h"

#include "support/Defaults.h"

#include <QtGlobal>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

int serialTimeoutFromDefaults()
{
    const qint64 seconds = defaults().integerForKey(QStringLiteral("serialTimeout"), 0);
    // A missing or zero setting gives 5 seconds.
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
    // Closing first wakes a sender waiting on the queue, whose predicate then sees the closed
    // state, so the join returns.
    close();
    if (sender_.joinable()) {
        sender_.request_stop();
        sender_.join();
    }
}

std::shared_ptr<QKStream> QKStream::initWithHost(const QString &host, int port)
{
    // A blocking socket, so connect returns only once the connection is made or has failed.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // Only the first IPv4 address found is used.
    if (::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found) != 0 || found == nullptr) {
        ::close(fd);
        return nullptr;
    }
    sockaddr_in address{};
    // Copies no more than a sockaddr_in, whatever length the lookup reports.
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
    // Keepalive is set only on outgoing connections made here; streams from initWithHandle get
    // none.
    enableKeepAlive(fd);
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
    // -1 once closed or without a descriptor, and no lease is counted then.
    if (closed_ || handle_ < 0)
        return -1;
    ++users_;
    return handle_;
}

void QKStream::release()
{
    std::lock_guard lock(stateMutex_);
    // When the last user leaves after close(), it closes the descriptor; released_ makes sure this
    // happens only once.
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
            // With no user holding a lease, the descriptor is closed now; otherwise the last
            // release() closes it.
            if (users_ == 0) {
                released_ = true;
                ::close(handle_);
            }
        }
    }
    // stateMutex_ is released first, because send() and the sender take queueMutex_ and then
    // stateMutex_ (through isClosed); holding both here in the other order could deadlock.
    std::lock_guard lock(queueMutex_);
    queue_.clear();
    queuedBytes_ = 0;
    frontSent_ = 0;
    // Wakes the sender, which finds the queue empty and returns.
    queueChanged_.notify_all();
}

void QKStream::writeLogged(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    // The sender takes writeMutex_ around each batch, so bytes written here do not interleave with
    // a batch being written.
    std::lock_guard serial(writeMutex_);
    Lease use(*this);
    if (use.fd() < 0) {
        logWriteError(EBADF);
        return;
    }
    const char *data = bytes.constData();
    qsizetype remaining = bytes.size();
    while (remaining > 0) {
        // Loops until every byte is out; MSG_NOSIGNAL turns a closed peer into EPIPE instead of
        // SIGPIPE.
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
    // Only the low 8 bits are sent, e.g. 0x141 sends 0x41.
    writeLogged(QByteArray(1, char(byte & 0xFF)));
}

bool QKStream::send(const QString &text)
{
    return send(text.toUtf8());
}

bool QKStream::send(const QByteArray &bytes)
{
    // Nothing is queued for empty bytes; the result only says whether sending is still possible.
    if (bytes.isEmpty())
        return !isClosed() && !sendStopped_;
    QString failure;
    bool wasEmpty = false;
    {
        std::lock_guard lock(queueMutex_);
        if (isClosed() || sendStopped_)
            return false;
        // The cap counts bytes already queued: with a cap of 1000 and 900 queued, 200 more bytes
        // close the stream.
        if (queuedBytes_ + bytes.size() > queueCap_) {
            failure = QStringLiteral("its send queue passed %1 bytes").arg(queueCap_);
        } else if (!startSender()) {
            failure = QStringLiteral("no thread could be started to send to it");
        } else {
            wasEmpty = queue_.empty();
            queuedBytes_ += bytes.size();
            // The time of queueing sets this text's deadline in sendWithin.
            queue_.push_back({bytes, now()});
        }
    }
    if (failure.isEmpty()) {
        // Only an empty queue can have the sender waiting; woken after the lock is let go, it does not
        // block on it straight away.
        if (wasEmpty)
            queueChanged_.notify_one();
        return true;
    }
    // Called outside the queue lock, since close() takes queueMutex_.
    closeAfterFailedSend(failure);
    return false;
}

bool QKStream::startSender()
{
    // One sender per stream, started by the first non-empty send.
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
    // Takes effect for the next batch, since runSender copies the timeout for each batch.
    sendTimeout_ = timeout;
    queueCap_ = queueCap;
}

void QKStream::setSendClock(std::function<std::chrono::steady_clock::time_point()> clock)
{
    std::lock_guard lock(queueMutex_);
    clock_ = std::move(clock);
}

bool QKStream::isSendStopped() const
{
    return sendStopped_;
}

std::chrono::steady_clock::time_point QKStream::now() const
{
    // A clock set through setSendClock is used instead of steady_clock when present.
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void QKStream::runSender(std::stop_token stop)
{
    // At most this many texts go out in one system call.
    constexpr int batch = 64;
    for (;;) {
        iovec pieces[batch];
        std::chrono::steady_clock::time_point queuedAt[batch];
        QByteArray held[batch]; // keeps the shared texts alive while they are sent
        int count = 0;
        std::chrono::milliseconds timeout;
        {
            std::unique_lock lock(queueMutex_);
            // False when a stop is requested before the queue has anything or the stream has
            // closed.
            if (!queueChanged_.wait(lock, stop, [this] { return !queue_.empty() || isClosed(); }))
                return;
            // After close() the queue is empty, so a closed stream ends the thread.
            if (queue_.empty())
                return;
            timeout = sendTimeout_;
            for (auto it = queue_.begin(); it != queue_.end() && count < batch; ++it, ++count) {
                // held shares each text's data, so the pointers stay valid even if close() clears
                // the queue meanwhile.
                held[count] = it->bytes;
                queuedAt[count] = it->queuedAt;
                // The front text may have been partly sent in an earlier batch; its first
                // frontSent_ bytes are skipped.
                const qsizetype skip = count == 0 ? frontSent_ : 0;
                pieces[count] = {const_cast<char *>(held[count].constData()) + skip, size_t(held[count].size() - skip)};
            }
        }
        qsizetype sent = 0;
        SendResult result;
        {
            std::lock_guard serial(writeMutex_);
            result = sendWithin(pieces, queuedAt, count, timeout, sent);
        }
        {
            std::lock_guard lock(queueMutex_);
            // Maps the bytes sent back onto texts. E.g. a front text of 10 bytes with frontSent_ 4
            // and 15 bytes sent: the front is popped, leaving 9, and a next text of 20 bytes gets
            // frontSent_ 9. An emptied queue ends the loop.
            while (sent > 0 && !queue_.empty()) {
                const qsizetype left = queue_.front().bytes.size() - frontSent_;
                if (sent < left) {
                    frontSent_ += sent;
                    break;
                }
                sent -= left;
                queuedBytes_ -= queue_.front().bytes.size();
                queue_.pop_front();
                frontSent_ = 0;
            }
        }
        // Only a missed deadline closes the stream; any other failure stops the writing side.
        if (result == SendResult::TimedOut) {
            closeAfterFailedSend(QStringLiteral("a text waited more than %1 ms to be sent").arg(timeout.count()));
            return;
        }
        if (result == SendResult::Failed) {
            stopSending();
            return;
        }
    }
}

QKStream::SendResult QKStream::sendWithin(iovec *pieces, const std::chrono::steady_clock::time_point *queuedAt, int count,
                                          std::chrono::milliseconds timeout, qsizetype &sent)
{
    Lease use(*this);
    if (use.fd() < 0)
        return SendResult::Failed;
    // Returns once every piece is out, or once some are and none is half sent (so that the caller can retire
    // the finished texts and another writer cannot come between the bytes of one text), or on failure.
    for (;;) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = size_t(count);
        const ssize_t written = ::sendmsg(use.fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            sent += written;
            qsizetype rest = written;
            bool completed = false;
            // Drops every piece the write covered completely.
            while (count > 0 && rest >= qsizetype(pieces->iov_len)) {
                rest -= qsizetype(pieces->iov_len);
                ++pieces;
                ++queuedAt;
                --count;
                completed = true;
            }
            // Returns when all pieces are out, or when the write ended exactly at a text boundary;
            // otherwise it trims the partial piece and writes again.
            if (count == 0 || (completed && rest == 0))
                return SendResult::Sent;
            pieces->iov_base = static_cast<char *>(pieces->iov_base) + rest;
            pieces->iov_len -= size_t(rest);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // After close() the error comes from the shutdown, so it is not logged.
            if (!isClosed())
                logWriteError(errno);
            return SendResult::Failed;
        }
        // The oldest text not yet out sets the deadline: progress on it does not buy a slow peer more time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*queuedAt + timeout - now());
        if (left.count() <= 0)
            return SendResult::TimedOut;
        // Waits in short slices, so that a clock set from outside is looked at again soon.
        pollfd entry{use.fd(), POLLOUT, 0};
        // Each wait is capped at 100 ms, or the time left when shorter.
        if (::poll(&entry, 1, int(qMin<qint64>(left.count(), 100))) < 0 && errno != EINTR)
            return SendResult::Failed;
        // A close during the wait ends the batch.
        if (isClosed())
            return SendResult::Failed;
    }
}

void QKStream::stopSending()
{
    {
        std::lock_guard lock(queueMutex_);
        // Acts only once, and never after close().
        if (sendStopped_ || isClosed())
            return;
        sendStopped_ = true;
        queue_.clear();
        queuedBytes_ = 0;
        frontSent_ = 0;
    }
    qWarning("Stopped sending on descriptor %d: a send failed; what has arrived is still read", handle_);
    Lease use(*this);
    if (use.fd() >= 0)
        ::shutdown(use.fd(), SHUT_WR);
}

void QKStream::closeAfterFailedSend(const QString &reason)
{
    // Checked here so that a stream that is already closed logs nothing.
    if (isClosed())
        return;
    qWarning("Closing the connection on descriptor %d: %s", handle_, qUtf8Printable(reason));
    close();
}

void QKStream::enableKeepAlive(int fd)
{
    // A server whose machine lost power or network is noticed within idle + interval * probes.
    const int on = 1, idle = 60, interval = 10, probes = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

bool QKStream::pollFor(short events, std::chrono::microseconds timeout)
{
    Lease use(*this);
    if (use.fd() < 0)
        return false;
    pollfd entry{use.fd(), events, 0};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    // Splits the timeout for ppoll, e.g. 2,500,000 µs gives {2 s, 500,000,000 ns}; a negative
    // timeout waits without limit.
    const timespec limit{time_t(seconds.count()), long((timeout - seconds).count() * 1000)};
    // True only when an event is ready; false on timeout, on error, or without a descriptor.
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
        // Returns 0 at the end of the stream, or -1 on any error other than EINTR.
        if (count >= 0 || errno != EINTR)
            return count;
    }
}

std::optional<QString> QKStream::read(int n)
{
    // A zero or negative n gives an empty buffer, so an empty string is returned at once.
    QByteArray bytes(qMax(n, 0), Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const qsizetype count = readSome(bytes.data() + filled, bytes.size() - filled);
        // The end of the stream or an error discards the bytes read so far.
        if (count <= 0)
            return std::nullopt;
        filled += count;
    }
    // Latin-1 maps each byte to exactly one character.
    return QString::fromLatin1(bytes);
}

std::optional<QString> QKStream::read(int n, int seconds)
{
    QByteArray bytes(qMax(n, 0), Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        // Each wait gets the full number of seconds, so the total time can exceed it.
        if (!wait(seconds))
            return isClosed() ? std::nullopt : std::optional<QString>(QString(""));
        const qsizetype count = readSome(bytes.data() + filled, bytes.size() - filled);
        if (count <= 0)
            return std::nullopt;
        filled += count;
    }
    return QString::fromLatin1(bytes);
}
