/*
 * Publishes the services of one type that the Avahi daemon finds, to handlers on the main thread.
 * browse() registers the browser with the shared DNS-SD connection. The connection calls attach()
 * whenever the daemon runs, and attach() creates the Avahi service browser. That browser's
 * poll-thread events reach browserEvent() through onBrowserEvent. browserEvent() counts the
 * instances of each record in instances_, so found and removed fire only on the first and last
 * instance. detach() frees the Avahi browser and, when the daemon was lost, reports every known
 * record as removed. post() queues handlers through a weak pointer and drops them once stop() has
 * run.
 */
#include "platform/dnssd/DNSSDBrowser.h"

#include "support/Dispatch.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

namespace {

// Forwards only what browserEvent needs. The void pointer is the browser that attach() handed to
// avahi_service_browser_new.
void onBrowserEvent(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol, AvahiBrowserEvent event, const char *name,
                    const char *type, const char *domain, AvahiLookupResultFlags, void *self)
{
    static_cast<DNSSDBrowser *>(self)->browserEvent(interface, event, name, type, domain);
}

} // namespace

// The browser is registered only after the shared_ptr exists, so weak_from_this() in post() works
// even when add() attaches it at once to a running daemon.
std::shared_ptr<DNSSDBrowser> DNSSDBrowser::browse(const QString &type, const QString &domain, Handler found, Handler removed)
{
    auto browser = std::make_shared<DNSSDBrowser>(Tag{}, type, domain, std::move(found), std::move(removed));
    DNSSDConnection::shared().add(browser.get());
    return browser;
}

DNSSDBrowser::DNSSDBrowser(Tag, const QString &type, const QString &domain, Handler found, Handler removed)
    : type_(type), domain_(domain), onFound_(std::move(found)), onRemoved_(std::move(removed))
{
}

DNSSDBrowser::~DNSSDBrowser()
{
    stop();
}

void DNSSDBrowser::stop()
{
    // The exchange makes stop() idempotent: the destructor's call after an explicit stop() returns
    // here without removing twice.
    if (stopped_.exchange(true))
        return;
    DNSSDConnection::shared().remove(this);
}

void DNSSDBrowser::attach(AvahiClient *client)
{
    const QByteArray type = type_.toUtf8();
    // Domains are stored with their trailing dot, but Avahi takes them without one. The empty text
    // becomes nullptr, which selects the default browse domains.
    const QByteArray domain = withoutTrailingDot(domain_).toUtf8();
    // Browsing on every interface and protocol is why one service arrives as several events, and
    // why they are counted per record below.
    browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.constData(),
                                         domain.isEmpty() ? nullptr : domain.constData(), AvahiLookupFlags(0),
                                         onBrowserEvent, this);
    // On failure browser_ stays null and the browser stays registered, so the next attach() after
    // the daemon runs again tries anew.
    if (!browser_)
        qWarning("DNS-SD browsing for %s failed: %s", type.constData(), avahi_strerror(avahi_client_errno(client)));
}

void DNSSDBrowser::detach(bool lost)
{
    if (browser_) {
        avahi_service_browser_free(browser_);
        browser_ = nullptr;
    }
    // lost is true only when the connection detaches all its users. remove() passes false, so
    // stop() posts no removals.
    if (lost)
        for (auto it = instances_.cbegin(); it != instances_.cend(); ++it)
            post(onRemoved_, it.key());
    // Clearing the counts makes a later attach() report every service as found again.
    instances_.clear();
}

void DNSSDBrowser::browserEvent(int interface, int event, const char *name, const char *type, const char *domain)
{
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        // The interface is set on the record but is not part of its equality or hash, so instances
        // on other interfaces count under the same key.
        DNSSDService service(QString::fromUtf8(name), QString::fromUtf8(type), withTrailingDot(QString::fromUtf8(domain)));
        service.setInterfaceIndex(interface);
        // For example, one service seen on two interfaces over IPv4 and IPv6 counts 1, 2, 3, 4,
        // and found is posted only at 1. An existing key keeps the interface of its first
        // instance.
        if (++instances_[service] == 1)
            post(onFound_, service);
        break;
    }
    case AVAHI_BROWSER_REMOVE: {
        const DNSSDService service(QString::fromUtf8(name), QString::fromUtf8(type),
                                   withTrailingDot(QString::fromUtf8(domain)));
        const auto it = instances_.find(service);
        // A removal for a record that was never counted is ignored. Only the event that brings the
        // count to zero posts removed.
        if (it != instances_.end() && --it.value() == 0) {
            // The key is copied before erase() invalidates the iterator. The posted record carries
            // the interface of the first instance found.
            const DNSSDService known = it.key();
            instances_.erase(it);
            post(onRemoved_, known);
        }
        break;
    }
    case AVAHI_BROWSER_FAILURE:
        // A failure is only logged: the counts stay and no removal is posted.
        qWarning("DNS-SD browsing for %s failed: %s", qUtf8Printable(type_),
                 browser_ ? avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser_))) : "");
        break;
    default:
        break;
    }
}

void DNSSDBrowser::post(const Handler &handler, const DNSSDService &service)
{
    // An empty handler queues nothing.
    if (!handler)
        return;
    // Capturing the handler by reference holds because it is a member of the object that
    // weak.lock() keeps alive. The stopped_ check drops calls that were queued before stop() but
    // run after it.
    runOnMainQueue([weak = weak_from_this(), &handler, service] {
        const auto self = weak.lock();
        if (self && !self->stopped_)
            handler(service);
    });
}
