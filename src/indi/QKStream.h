#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <sys/uio.h>

/// One connected TCP socket. Shared by its creator, the thread that parses it and its writers.
///
/// Reading: the one reader (the parser thread) reads through readSome(), or holds a Lease for as long as it
/// reads handle() itself, so that close() can wake it at once (shutdown) and release the descriptor only
/// after it has let go (a descriptor number is never reused under a reader).
/// Writing: write() blocks and send() queues; both keep each text whole on the wire, whatever the number
/// of writing threads. Texts go out as UTF-8.
class QKStream {
public:
    /// A stream around no descriptor; "serialTimeout" is read from the user defaults.
    QKStream();
    /// Wraps a descriptor that is already connected (an accepted socket); the stream owns it from now on.
    explicit QKStream(int handle);
    /// Closes the descriptor unless close() did already (no descriptor outlives its stream).
    ~QKStream();

    QKStream(const QKStream &) = delete;
    QKStream &operator=(const QKStream &) = delete;

    /// Opens an IPv4 TCP connection, blocking until connected or failed; nullptr on failure (not logged:
    /// the caller reports it). Only the low 16 bits of the port are used.
    [[nodiscard]] static std::shared_ptr<QKStream> initWithHost(const QString &host, int port);
    /// Wraps an accepted descriptor.
    [[nodiscard]] static std::shared_ptr<QKStream> initWithHandle(int handle);

    /// Keeps the descriptor from being released while it lives; close() still shuts the socket down, so a
    /// reader holding a lease sees the end of the stream at once. fd() is -1 when the stream was closed.
    class Lease {
    public:
        explicit Lease(QKStream &stream) : stream_(&stream), fd_(stream.acquire()) {}
        Lease(Lease &&other) noexcept : stream_(other.stream_), fd_(std::exchange(other.fd_, -1)) {}
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Lease &operator=(Lease &&) = delete;
        ~Lease()
        {
            if (fd_ >= 0)
                stream_->release();
        }
        int fd() const { return fd_; }

    private:
        QKStream *stream_;
        int fd_;
    };
    /// A lease for a reader that reads handle() directly (the parser thread, for the whole parse).
    [[nodiscard]] Lease lease() { return Lease(*this); }

    /// The descriptor; -1 before one is set. A reader holds a lease() while it reads it.
    int handle() const { return handle_; }
    /// Seconds from the user default "serialTimeout" (0 or absent gives 5); nothing here applies it.
    int serialTimeout() const { return serialTimeout_; }
    /// True once close() has been called (by anyone, also by a failed send()).
    bool isClosed() const;

    /// Writes the whole text, blocking; an error is logged ("write() failed - %s (%d)") and drops the rest
    /// of the text, and the stream stays usable.
    void write(const QString &text);
    /// Writes the low 8 bits of the value as one byte; an error is logged like write().
    void writeByte(int byte);

    /// Queues the text for the stream's sender thread and returns at once; texts leave in the order queued,
    /// several in one system call. A text still not sent when the send time-out has passed since it was
    /// queued, or a queue that would grow past its cap, closes the stream (one log line), which ends its
    /// reader. A send error stops sending only (one log line): the reader goes on to the end of what has
    /// arrived. False when the text was not queued.
    bool send(const QString &text);
    /// The same for UTF-8 bytes, which are shared, not copied: many streams can queue one text.
    bool send(const QByteArray &bytes);
    /// Time-out of one queued text and the cap of the queue in bytes (defaults: 10 s, 64 MiB).
    void setSendLimits(std::chrono::milliseconds timeout, qsizetype queueCap);
    /// The clock that the send time-out is measured with (tests set their own); the steady clock by default.
    /// Set it before the first send.
    void setSendClock(std::function<std::chrono::steady_clock::time_point()> clock);
    /// True once a send failed: nothing more is sent, while reading goes on.
    [[nodiscard]] bool isSendStopped() const;

    /// True when the descriptor becomes readable (data, end of stream or error) within the time.
    [[nodiscard]] bool wait(int seconds);
    [[nodiscard]] bool waitu(int microseconds);

    /// Blocks until exactly n bytes arrived; nullopt at end of stream or on error.
    [[nodiscard]] std::optional<QString> read(int n);
    /// Reads n bytes, waiting at most the given seconds for each portion: the empty text on a time-out
    /// (a partial read is dropped), nullopt at end of stream or on error.
    [[nodiscard]] std::optional<QString> read(int n, int seconds);

    /// Reads what has arrived, at most capacity bytes, blocking until something has: the count, 0 at end
    /// of stream or once the stream is closed, -1 on error (errno kept). The parser's one way in.
    [[nodiscard]] qsizetype readSome(char *buffer, qsizetype capacity);

    /// Closes the stream at once: a reader blocked in readSome() returns 0 straight away, queued texts
    /// are dropped, and the descriptor is released as soon as no reader or writer is inside a call.
    /// Safe from any thread and more than once.
    void close();

private:
    enum class SendResult { Sent, Failed, TimedOut };

    [[nodiscard]] int acquire();
    void release();
    [[nodiscard]] bool pollFor(short events, std::chrono::microseconds timeout);
    void writeLogged(const QByteArray &bytes);
    /// Sends the pieces (queued at the given times) until some are complete and none is half sent, the
    /// oldest one not yet out has waited past the time-out, or sending fails; sent grows by the bytes that went out.
    [[nodiscard]] SendResult sendWithin(iovec *pieces, const std::chrono::steady_clock::time_point *queuedAt, int count,
                                        std::chrono::milliseconds timeout, qsizetype &sent);
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;
    void stopSending();
    /// Client connections probe an idle server, so one that vanished ends the stream.
    static void enableKeepAlive(int fd);
    /// Starts the sender thread unless it runs; false when the system gives no thread. The queue lock is held.
    [[nodiscard]] bool startSender();
    void runSender(std::stop_token stop);
    void closeAfterFailedSend(const QString &reason);

    struct Queued {
        QByteArray bytes;
        std::chrono::steady_clock::time_point queuedAt;
    };

    int handle_ = -1;
    int serialTimeout_ = 5;

    mutable std::mutex stateMutex_;
    bool closed_ = false;
    bool released_ = false;
    int users_ = 0;

    std::mutex writeMutex_;

    std::mutex queueMutex_;
    std::condition_variable_any queueChanged_;
    std::deque<Queued> queue_;
    qsizetype frontSent_ = 0; // bytes of the oldest text already sent
    qsizetype queuedBytes_ = 0;
    std::atomic<bool> sendStopped_ = false;
    std::function<std::chrono::steady_clock::time_point()> clock_;
    std::chrono::milliseconds sendTimeout_ = std::chrono::seconds(10);
    qsizetype queueCap_ = qsizetype(64) << 20;
    std::jthread sender_;
};
