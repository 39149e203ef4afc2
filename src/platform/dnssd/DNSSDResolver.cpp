/*
 * Resolves one browsed service to its host name, IPv4 address and port, retrying until it
 * succeeds. resolve() registers the resolver with the shared connection. attach() starts an
 * attempt unless one has already succeeded. Each attempt creates an Avahi service resolver, whose
 * single event reaches resolverEvent() through onResolverEvent and frees it. A failed event or a
 * failed creation arms a one-second timer on the connection's poll API, and retryTimerFired()
 * starts the next attempt. detach() frees the resolver and the timer. The first success sets
 * resolved_ and queues the completed record once to the main thread.
 */
#include "platform/dnssd/DNSSDResolver.h"

#include "support/Dispatch.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

namespace {

// The address is turned into text on the poll thread while Avahi's pointer is still valid. Failed
// events pass empty text.
void onResolverEvent(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char *,
                     const char *, const char *, const char *hostName, const AvahiAddress *address, uint16_t port,
                     AvahiStringList *, AvahiLookupResultFlags, void *self)
{
    QString text;
    if (event == AVAHI_RESOLVER_FOUND && address) {
        // The buffer size is Avahi's bound for any printed address.
        char buffer[AVAHI_ADDRESS_STR_MAX];
        text = QString::fromUtf8(avahi_address_snprint(buffer, sizeof buffer, address));
    }
    static_cast<DNSSDResolver *>(self)->resolverEvent(event, hostName, text, port);
}

// self is the resolver that scheduleRetry() passed to timeout_new.
void onRetryTimer(AvahiTimeout *, void *self)
{
    static_cast<DNSSDResolver *>(self)->retryTimerFired();
}

} // namespace

// Registered after the shared_ptr exists, so the queued handler's weak_from_this() works.
std::shared_ptr<DNSSDResolver> DNSSDResolver::resolve(const DNSSDService &service, Handler resolved)
{
    auto resolver = std::make_shared<DNSSDResolver>(Tag{}, service, std::move(resolved));
    DNSSDConnection::shared().add(resolver.get());
    return resolver;
}

DNSSDResolver::DNSSDResolver(Tag, const DNSSDService &service, Handler resolved)
    : service_(service), onResolved_(std::move(resolved))
{
}

DNSSDResolver::~DNSSDResolver()
{
    stop();
}

void DNSSDResolver::stop()
{
    // Idempotent: the destructor's call after an explicit stop() returns here.
    if (stopped_.exchange(true))
        return;
    DNSSDConnection::shared().remove(this);
}

void DNSSDResolver::attach(AvahiClient *client)
{
    client_ = client;
    // After a success, a new attach() (for example, when the daemon comes back) does not resolve
    // again, so the handler runs once.
    if (!resolved_)
        startAttempt();
}

void DNSSDResolver::detach(bool)
{
    freeAttempt();
    // attach() sets the client again. retryTimerFired() checks it before starting an attempt.
    client_ = nullptr;
}

void DNSSDResolver::startAttempt()
{
    const QByteArray name = service_.name().toUtf8();
    const QByteArray type = service_.type().toUtf8();
    const QByteArray domain = withoutTrailingDot(service_.domain()).toUtf8();
    // Index 0 means any interface and becomes AVAHI_IF_UNSPEC. A browsed service carries the
    // interface it was found on.
    const AvahiIfIndex interface = service_.interfaceIndex() > 0 ? service_.interfaceIndex() : AVAHI_IF_UNSPEC;
    // AVAHI_PROTO_INET as the address protocol asks for an IPv4 address, while the service itself
    // may be found over either protocol.
    resolver_ = avahi_service_resolver_new(client_, interface, AVAHI_PROTO_UNSPEC, name.constData(), type.constData(),
                                           domain.isEmpty() ? nullptr : domain.constData(), AVAHI_PROTO_INET,
                                           AvahiLookupFlags(0), onResolverEvent, this);
    // A resolver that cannot be made is retried by the timer instead of being given up.
    if (!resolver_)
        scheduleRetry();
}

void DNSSDResolver::freeAttempt()
{
    if (resolver_) {
        avahi_service_resolver_free(resolver_);
        resolver_ = nullptr;
    }
    if (retryTimer_) {
        // pollApi() is not null here, because the timer was made through it.
        DNSSDConnection::shared().pollApi()->timeout_free(retryTimer_);
        retryTimer_ = nullptr;
    }
}

void DNSSDResolver::retryTimerFired()
{
    // The timer is freed as it fires, which leaves retryTimer_ null so freeAttempt() will not free
    // it again.
    DNSSDConnection::shared().pollApi()->timeout_free(retryTimer_);
    retryTimer_ = nullptr;
    // Starts a new attempt only while attached and still unresolved.
    if (client_ && !resolved_)
        startAttempt();
}

void DNSSDResolver::scheduleRetry()
{
    timeval due;
    // Due 1000 ms from now, with no random jitter.
    avahi_elapse_time(&due, 1000, 0);
    const AvahiPoll *api = DNSSDConnection::shared().pollApi();
    retryTimer_ = api->timeout_new(api, &due, onRetryTimer, this);
}

void DNSSDResolver::resolverEvent(int event, const char *hostName, const QString &address, int port)
{
    // Each resolver is freed after its one event, found or not, so every retry makes a fresh one.
    if (resolver_) {
        avahi_service_resolver_free(resolver_);
        resolver_ = nullptr;
    }
    // Failures, including Avahi's own time-outs, are retried one second later.
    if (event != AVAHI_RESOLVER_FOUND) {
        scheduleRetry();
        return;
    }
    resolved_ = true;
    // A copy of the browsed record is completed. The host name gets its trailing dot, matching how
    // records keep names, and the resolved port replaces -1.
    DNSSDService resolved = service_;
    resolved.setHostName(withTrailingDot(QString::fromUtf8(hostName)));
    resolved.setAddress(address);
    resolved.setPort(port);
    if (!onResolved_)
        return;
    // Queued once, through a weak pointer. The call is dropped if the resolver is gone or stopped
    // by the time it runs.
    runOnMainQueue([weak = weak_from_this(), resolved] {
        const auto self = weak.lock();
        if (self && !self->stopped_)
            self->onResolved_(resolved);
    });
}
