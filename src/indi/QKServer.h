#pragma once

#include "indi/QKStream.h"
#include "platform/dnssd/DNSSDPublisher.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

/// A TCP listener on every IPv4 interface, published by DNS-SD, with an accept thread of its own that
/// hands each connection to accept(). Subclasses override accept(); the base does nothing with it.
///
/// The object must be owned by a std::shared_ptr before initWithPort() (make it with std::make_shared):
/// the accept thread holds a reference, so the listener lives at least as long as that thread, which
/// runs until shutdown().
class QKServer : public std::enable_shared_from_this<QKServer> {
public:
    QKServer() = default;
    virtual ~QKServer();

    QKServer(const QKServer &) = delete;
    QKServer &operator=(const QKServer &) = delete;

    /// The bound port: the system's choice when 0 was asked for; 0 before binding.
    int port() const { return port_; }
    /// The DNS-SD record as published (its name changes when the name was taken); none before publishing.
    [[nodiscard]] std::optional<DNSSDService> service() const;

    /// Binds the port on every interface (0: chosen by the system), listens, publishes the service
    /// ("" domain: the default) and starts the accept thread. False when the socket cannot be set up
    /// (bind and listen failures are logged) or no thread can be started (logged). A publication that fails
    /// is logged; the listener works on.
    [[nodiscard]] bool initWithPort(int port, const QString &type, const QString &name, const QString &domain);

    /// Called on the accept thread for each connection, one at a time.
    virtual void accept(std::shared_ptr<QKStream> stream);

    /// Stops accepting at once and withdraws the publication; the accept thread then closes the
    /// listening socket and ends. Any thread; more than once is harmless.
    void shutdown();

private:
    void start();
    void closeDescriptors();

    std::mutex closing_;  // keeps shutdown() and the accept thread's close of the listener apart
    std::atomic<int> server_socket{-1};  // the listening descriptor; -1 before listening and once shut down
    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    std::shared_ptr<DNSSDPublisher> publisher_;
};
