/*
 * Runs an IPv4 TCP listener. initWithPort creates a nonblocking socket, binds and listens on it,
 * reads back the port and creates an eventfd for waking. It then publishes the service over DNS-SD
 * and starts a detached accept thread that holds a shared_ptr to the object. That thread polls the
 * listener and the eventfd, wraps each accepted descriptor in a QKStream and passes it to
 * accept(). shutdown sets server_socket to -1, shuts the socket down and signals the eventfd; the
 * thread then sees -1, closes the listener under closing_ and returns, dropping its reference.
 */
#include "indi/QKServer.h"

#include <QtGlobal>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Accept errors that more tries cannot cure at once: wait before the next one instead of spinning.
bool isResourceShortage(int error)
{
    // These are descriptor-table or memory limits, which retrying at once cannot lift.
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

constexpr int shortageBackOffMilliseconds = 500;

} // namespace

QKServer::~QKServer()
{
    closeDescriptors();
}

std::optional<DNSSDService> QKServer::service() const
{
    // None until initWithPort has reached the publishing step.
    if (!publisher_)
        return std::nullopt;
    return publisher_->service();
}

void QKServer::closeDescriptors()
{
    // Each descriptor is closed at most once and set to -1, so a later call, such as the
    // destructor's after a failed setup, closes nothing twice.
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

bool QKServer::initWithPort(int port, const QString &type, const QString &name, const QString &domain)
{
    // Empty when the object is not owned by a shared_ptr; the thread needs this reference to keep
    // the object alive while it runs.
    const std::shared_ptr<QKServer> self = weak_from_this().lock();
    if (!self) {
        qWarning("A listener must be owned by a shared_ptr before it starts");
        return false;
    }
    // Nonblocking, so an accept4 after a spurious wake from poll returns EAGAIN instead of
    // blocking.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0)
        return false;

    sockaddr_in server_address{};
    server_address.sin_family = AF_INET;
    // Only the low 16 bits are used, e.g. 65536 becomes 0, which lets the system choose the port.
    server_address.sin_port = htons(quint16(port & 0xFFFF));
    server_address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listenFd_, reinterpret_cast<const sockaddr *>(&server_address), sizeof server_address) < 0) {
        qWarning("bind() failed - %s (%d)", strerror(errno), errno);
        closeDescriptors();
        return false;
    }
    socklen_t length = sizeof server_address;
    // Reads back the bound address, so port_ holds the system's choice when 0 was asked for.
    if (::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&server_address), &length) < 0) {
        closeDescriptors();
        return false;
    }
    if (::listen(listenFd_, 20) < 0) {
        qWarning("listen() failed - %s (%d)", strerror(errno), errno);
        closeDescriptors();
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        closeDescriptors();
        return false;
    }
    port_ = ntohs(server_address.sin_port);
    // Set last, because start() loops only while server_socket is not negative.
    server_socket = listenFd_;

    publisher_ = DNSSDPublisher::publish(DNSSDService(name, type, domain, port_), {}, [](const QString &error) {
        qWarning("Service could not be published.");
        qWarning("%s", qUtf8Printable(error));
    });

    try {
        // The lambda's copy of self keeps the listener alive until the thread returns.
        std::thread([self] { self->start(); }).detach();
    } catch (const std::system_error &error) {
        qWarning("No thread could be started to accept connections (%s)", error.what());
        // The thread never ran, so the listener is closed here rather than by start().
        server_socket = -1;
        if (publisher_)
            publisher_->stop();
        closeDescriptors();
        return false;
    }
    return true;
}

void QKServer::accept(std::shared_ptr<QKStream>) {}

void QKServer::shutdown()
{
    std::lock_guard lock(closing_);
    // The exchange lets only the first call go on; any later call sees -1 and returns.
    const int fd = server_socket.exchange(-1);
    if (fd < 0)
        return;
    // Refuses new connections at once; the accept thread closes the descriptor when it leaves.
    ::shutdown(fd, SHUT_RDWR);
    const quint64 one = 1;
    // Adding to the eventfd counter makes the poll in start() return.
    if (::write(wakeFd_, &one, sizeof one) < 0)
        qWarning("Could not wake the accept thread - %s (%d)", strerror(errno), errno);
    if (publisher_)
        publisher_->stop();
}

void QKServer::start()
{
    // Set during a run of resource errors, so each run is logged once.
    bool inShortage = false;
    // Descriptor 0 is a valid listener (a process started with standard input closed).
    while (server_socket >= 0) {
        pollfd waits[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // On EINTR the loop goes on to the accept attempt, which then returns EAGAIN when nothing
        // is pending.
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
            qWarning("poll() failed - %s (%d)", strerror(errno), errno);
            break;
        }
        if (server_socket < 0)
            break;
        // No SOCK_NONBLOCK here: accepted connections are blocking sockets.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            inShortage = false;
            accept(QKStream::initWithHandle(fd));
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            continue;
        if (isResourceShortage(error)) {
            if (!inShortage)
                qWarning("accept() failed - %s (%d)", strerror(error), error);
            inShortage = true;
            pollfd wake{wakeFd_, POLLIN, 0};
            ::poll(&wake, 1, shortageBackOffMilliseconds);
            continue;
        }
        // Any other error is logged, and the loop tries again.
        qWarning("accept() failed - %s (%d)", strerror(error), error);
    }
    // Holding closing_ keeps this close from running while shutdown() is still using the
    // descriptor it took.
    std::lock_guard lock(closing_);
    ::close(listenFd_);
    listenFd_ = -1;
}
