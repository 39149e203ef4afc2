#pragma once

#include "platform/dnssd/DNSSDConnection.h"
#include "platform/dnssd/DNSSDService.h"

#include <QHash>

#include <atomic>
#include <functional>
#include <memory>

struct AvahiServiceBrowser;

/// Browses for services of one type. found runs once per service (however many interfaces and protocols
/// carry it) and removed when its last instance is gone, or when the daemon goes away. The records are
/// unresolved (port -1). Handlers run on the main thread, never after stop().
class DNSSDBrowser : public std::enable_shared_from_this<DNSSDBrowser>, private DNSSDConnection::User {
public:
    using Handler = std::function<void(const DNSSDService &service)>;

    /// Browses the domain ("" for the default browse domains) for the type, e.g. "_indi._tcp".
    [[nodiscard]] static std::shared_ptr<DNSSDBrowser> browse(const QString &type, const QString &domain, Handler found,
                                                               Handler removed);
    ~DNSSDBrowser() override;

    /// Ends browsing; no handler runs after this returns. Any thread but Avahi's.
    void stop();

    struct Tag {};
    DNSSDBrowser(Tag, const QString &type, const QString &domain, Handler found, Handler removed);

    /// Avahi's browser callback (poll thread).
    void browserEvent(int interface, int event, const char *name, const char *type, const char *domain);

private:
    void attach(AvahiClient *client) override;
    void detach(bool lost) override;
    void post(const Handler &handler, const DNSSDService &service);

    const QString type_;
    const QString domain_;
    const Handler onFound_;
    const Handler onRemoved_;
    AvahiServiceBrowser *browser_ = nullptr;
    QHash<DNSSDService, int> instances_;  // poll thread only
    std::atomic<bool> stopped_ = false;
};
