/*
 * Publishes one service record through an Avahi entry group and reports the outcome to the main
 * thread. publish() registers the publisher with the shared connection. attach() makes the group
 * and addService() adds the record and commits it. The group's states come back through
 * groupChanged(): established posts published, a network collision renames the record and adds it
 * again, and a failure calls fail(). fail() takes effect once: it frees the group and queues the
 * failed handler, and later attaches do nothing. mutex_ guards service_ because the poll thread
 * renames it while other threads read service().
 */
#include "platform/dnssd/DNSSDPublisher.h"

#include "support/Dispatch.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

namespace {

// self is the publisher that attach() passed to avahi_entry_group_new.
void onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state, void *self)
{
    static_cast<DNSSDPublisher *>(self)->groupChanged(group, state);
}

} // namespace

// Registered only after the shared_ptr exists, so the weak_from_this() in queued handlers works
// even when the daemon already runs.
std::shared_ptr<DNSSDPublisher> DNSSDPublisher::publish(const DNSSDService &service, Published published, Failed failed)
{
    auto publisher = std::make_shared<DNSSDPublisher>(Tag{}, service, std::move(published), std::move(failed));
    DNSSDConnection::shared().add(publisher.get());
    return publisher;
}

DNSSDPublisher::DNSSDPublisher(Tag, const DNSSDService &service, Published published, Failed failed)
    : service_(service), onPublished_(std::move(published)), onFailed_(std::move(failed))
{
}

DNSSDPublisher::~DNSSDPublisher()
{
    stop();
}

DNSSDService DNSSDPublisher::service() const
{
    // Returned as a copy under the lock, since the poll thread may rename the record at any time.
    std::lock_guard lock(mutex_);
    return service_;
}

void DNSSDPublisher::stop()
{
    // Idempotent: the destructor's call after an explicit stop() returns here.
    if (stopped_.exchange(true))
        return;
    DNSSDConnection::shared().remove(this);
}

void DNSSDPublisher::attach(AvahiClient *client)
{
    client_ = client;
    // Once failed, the publisher stays silent: a later daemon makes no group for it.
    if (failed_)
        return;
    group_ = avahi_entry_group_new(client, onGroupState, this);
    if (!group_) {
        fail(QString::fromUtf8(avahi_strerror(avahi_client_errno(client))));
        return;
    }
    addService();
}

// lost is ignored. The record, with any new name it took, is published again on the next attach().
void DNSSDPublisher::detach(bool)
{
    if (group_) {
        avahi_entry_group_free(group_);
        group_ = nullptr;
    }
    published_ = false;
}

void DNSSDPublisher::addService()
{
    // Type, domain and port are read once. The name is read again on each attempt because
    // takeAlternativeName() changes it.
    const DNSSDService record = service();
    const QByteArray type = record.type().toUtf8();
    const QByteArray domain = withoutTrailingDot(record.domain()).toUtf8();
    // Names already taken by this daemon are refused at once; the network's collisions come later.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = service().name().toUtf8();
        const int result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                                name.constData(), type.constData(),
                                                                domain.isEmpty() ? nullptr : domain.constData(), nullptr,
                                                                quint16(record.port()), nullptr);
        // A name this daemon already holds is refused at once. The record is renamed and tried
        // again in the same group, for example "Name" to "Name #2", up to 100 tries.
        if (result == AVAHI_ERR_COLLISION) {
            takeAlternativeName();
            continue;
        }
        if (result < 0) {
            fail(QString::fromUtf8(avahi_strerror(result)));
            return;
        }
        // Commit only starts the registration: its result comes back later through groupChanged().
        const int committed = avahi_entry_group_commit(group_);
        if (committed < 0)
            fail(QString::fromUtf8(avahi_strerror(committed)));
        return;
    }
    // Reached only after 100 names in a row were taken.
    fail(QStringLiteral("no free service name"));
}

void DNSSDPublisher::takeAlternativeName()
{
    std::lock_guard lock(mutex_);
    // The alternative name comes back as an allocated string, which is copied and then released
    // with avahi_free.
    char *alternative = avahi_alternative_service_name(service_.name().toUtf8().constData());
    const QString previous = service_.name();
    service_.setName(QString::fromUtf8(alternative));
    avahi_free(alternative);
    qInfo("DNS-SD service name \"%s\" is taken; publishing as \"%s\"", qUtf8Printable(previous),
          qUtf8Printable(service_.name()));
}

void DNSSDPublisher::groupChanged(AvahiEntryGroup *group, int state)
{
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED: {
        // published_ is atomic because isPublished() reads it from other threads.
        published_ = true;
        if (!onPublished_)
            break;
        // The record is captured now, so the handler gets the name that was established even if a
        // later collision renames it.
        runOnMainQueue([weak = weak_from_this(), record = service()] {
            const auto self = weak.lock();
            if (self && !self->stopped_)
                self->onPublished_(record);
        });
        break;
    }
    // A collision on the network: the record is renamed, the group is reset to drop its entries,
    // and the service is added under the new name in the same group.
    case AVAHI_ENTRY_GROUP_COLLISION:
        published_ = false;
        takeAlternativeName();
        avahi_entry_group_reset(group);
        addService();
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        published_ = false;
        // The reason is read from the client that owns the group.
        fail(QString::fromUtf8(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))));
        break;
    default:
        break;
    }
}

void DNSSDPublisher::fail(const QString &error)
{
    // The exchange lets only the first failure free the group and report.
    if (failed_.exchange(true))
        return;
    // Freeing here leaves group_ null, so a later detach() has nothing to free.
    if (group_) {
        avahi_entry_group_free(group_);
        group_ = nullptr;
    }
    if (!onFailed_)
        return;
    // Queued through a weak pointer. The call is dropped if the publisher is gone or stopped by
    // the time it runs.
    runOnMainQueue([weak = weak_from_this(), error] {
        const auto self = weak.lock();
        if (self && !self->stopped_)
            self->onFailed_(error);
    });
}
