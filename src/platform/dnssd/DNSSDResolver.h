#pragma once

#include "platform/dnssd/DNSSDConnection.h"
#include "platform/dnssd/DNSSDService.h"

#include <atomic>
#include <functional>
#include <memory>

struct AvahiServiceResolver;
struct AvahiTimeout;

/// Resolves one service to its host name, IPv4 address and port. Resolution has no time-out: an attempt
/// that fails is retried every second until one succeeds or stop() is called. The handler runs once, on
/// the main thread, with the service record completed.
class DNSSDResolver : public std::enable_shared_from_this<DNSSDResolver>, private DNSSDConnection::User {
public:
    using Handler = std::function<void(const DNSSDService &resolved)>;

    [[nodiscard]] static std::shared_ptr<DNSSDResolver> resolve(const DNSSDService &service, Handler resolved);
    ~DNSSDResolver() override;

    /// Ends resolving; the handler does not run after this returns. Any thread but Avahi's.
    void stop();

    struct Tag {};
    DNSSDResolver(Tag, const DNSSDService &service, Handler resolved);

    /// Avahi's resolver callback and the retry timer (poll thread).
    void resolverEvent(int event, const char *hostName, const QString &address, int port);
    void retryTimerFired();

private:
    void attach(AvahiClient *client) override;
    void detach(bool lost) override;
    void startAttempt();
    void scheduleRetry();
    void freeAttempt();

    const DNSSDService service_;
    const Handler onResolved_;
    AvahiClient *client_ = nullptr;
    AvahiServiceResolver *resolver_ = nullptr;
    AvahiTimeout *retryTimer_ = nullptr;
    bool resolved_ = false;  // poll thread only
    std::atomic<bool> stopped_ = false;
};
