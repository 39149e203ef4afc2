#pragma once

#include "platform/dnssd/DNSSDConnection.h"
#include "platform/dnssd/DNSSDService.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

struct AvahiEntryGroup;

/// Publishes one service on every interface that the Avahi daemon serves, for as long as it lives or
/// until stop(). A name already taken on the network is replaced by the next free alternative
/// ("Name #2", ...); service() tells the name in use. The handlers run on the main thread; failed at most
/// once, after which the publisher stays silent. Without a daemon nothing is published and nothing is
/// reported here (the DNS-SD connection logs that once); a daemon that starts later gets the service.
class DNSSDPublisher : public std::enable_shared_from_this<DNSSDPublisher>, private DNSSDConnection::User {
public:
    using Published = std::function<void(const DNSSDService &service)>;
    using Failed = std::function<void(const QString &error)>;

    /// The service's name, type, domain ("" for the default) and port are published.
    [[nodiscard]] static std::shared_ptr<DNSSDPublisher> publish(const DNSSDService &service, Published published = {},
                                                                  Failed failed = {});
    ~DNSSDPublisher() override;

    /// The record as published: its name is the one in use after a collision.
    [[nodiscard]] DNSSDService service() const;
    /// True while the daemon reports the service as established.
    [[nodiscard]] bool isPublished() const { return published_; }

    /// Withdraws the service; no handler runs after this returns. Main thread or any thread but Avahi's.
    void stop();

    struct Tag {};
    DNSSDPublisher(Tag, const DNSSDService &service, Published published, Failed failed);

    /// Avahi's entry-group callback (poll thread).
    void groupChanged(AvahiEntryGroup *group, int state);

private:
    void attach(AvahiClient *client) override;
    void detach(bool lost) override;
    void addService();
    void takeAlternativeName();
    void fail(const QString &error);

    mutable std::mutex mutex_;  // guards service_, which the poll thread renames
    DNSSDService service_;
    Published onPublished_;
    Failed onFailed_;
    AvahiClient *client_ = nullptr;
    AvahiEntryGroup *group_ = nullptr;
    std::atomic<bool> published_ = false;
    std::atomic<bool> failed_ = false;
    std::atomic<bool> stopped_ = false;
};
