/*
 * Keeps the process's one Avahi client and the users attached to it. The first add() builds a
 * threaded poll and a client created with AVAHI_CLIENT_NO_FAIL, which waits for a daemon when none
 * is reachable, and then starts the poll thread. The client's state callbacks, through
 * clientChanged(), attach or detach every registered user under usersMutex_. add() and remove()
 * take the poll lock first and then usersMutex_, so they never overlap a poll-thread callback.
 * When the daemon disconnects, the client is freed and a new one is created to wait for the next
 * daemon. unavailableLogged_ limits logging to one line per outage.
 */
#include "platform/dnssd/DNSSDConnection.h"

#include <QtGlobal>

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

namespace {

// self is the connection that createClient() passed to avahi_client_new.
void onClientState(AvahiClient *client, AvahiClientState state, void *self)
{
    static_cast<DNSSDConnection *>(self)->clientChanged(client, state);
}

} // namespace

DNSSDConnection &DNSSDConnection::shared()
{
    // Never destroyed: the poll thread may still run while the process ends.
    static auto *connection = new DNSSDConnection;
    return *connection;
}

DNSSDConnection::DNSSDConnection() = default;

const AvahiPoll *DNSSDConnection::pollApi() const
{
    // Null before start() or when the poll could not be made. Users see it only after an attach(),
    // which needs a running client.
    return poll_ ? avahi_threaded_poll_get(poll_) : nullptr;
}

void DNSSDConnection::start()
{
    // If no poll is made, client_ stays null and running_ stays false, so users are never
    // attached. pollStarted_ stays false, so lock() and unlock() do nothing.
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
        reportUnavailable(QStringLiteral("no poll thread"));
        return;
    }
    // Before the poll thread runs, client callbacks come synchronously and need no lock.
    createClient();
    // If the thread does not start, pollStarted_ stays false and lock() and unlock() keep doing
    // nothing.
    if (avahi_threaded_poll_start(poll_) < 0) {
        reportUnavailable(QStringLiteral("the poll thread did not start"));
        return;
    }
    pollStarted_ = true;
}

void DNSSDConnection::createClient()
{
    int error = 0;
    // With AVAHI_CLIENT_NO_FAIL, the client is made even without a daemon and reports a connecting
    // state while it waits. Its state callback can run inside this call, before the assignment.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, onClientState, this, &error);
    if (!client_)
        reportUnavailable(QString::fromUtf8(avahi_strerror(error)));
}

void DNSSDConnection::lock()
{
    // The poll lock is only needed once a poll thread runs that could dispatch callbacks
    // concurrently.
    if (pollStarted_)
        avahi_threaded_poll_lock(poll_);
}

void DNSSDConnection::unlock()
{
    if (pollStarted_)
        avahi_threaded_poll_unlock(poll_);
}

void DNSSDConnection::add(User *user)
{
    // Only the first add(), from any thread, starts the connection. Concurrent callers wait until
    // start() returns.
    std::call_once(startOnce_, [this] { start(); });
    // The poll lock is taken before usersMutex_, in the same order as the callbacks, which run
    // under the poll lock and then take usersMutex_. The shared order keeps the two locks from
    // deadlocking.
    lock();
    {
        std::lock_guard guard(usersMutex_);
        users_.insert(user);
        // While no daemon runs, the user waits in users_ until clientChanged() sees the running
        // state.
        if (running_)
            user->attach(client_);
    }
    unlock();
}

void DNSSDConnection::remove(User *user)
{
    lock();
    {
        std::lock_guard guard(usersMutex_);
        // Only a registered user is detached, so a second remove() does nothing. false means
        // nothing is reported as lost.
        if (users_.erase(user) > 0)
            user->detach(false);
    }
    unlock();
}

void DNSSDConnection::clientChanged(AvahiClient *client, int state)
{
    // Stored first, because during avahi_client_new this callback runs before createClient()
    // assigns client_.
    client_ = client;
    bool reconnect = false;
    {
        std::lock_guard guard(usersMutex_);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            running_ = true;
            // Reset so the next outage is logged again.
            unavailableLogged_ = false;
            // Every registered user is attached with the current client while usersMutex_ is held.
            for (User *user : users_)
                user->attach(client);
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The daemon is renaming this host: publications are made anew once it runs again.
            detachAll();
            break;
        case AVAHI_CLIENT_CONNECTING:
            // A connecting client is waiting for a daemon. Marking it not running keeps add() from
            // attaching new users to it.
            running_ = false;
            reportUnavailable(QStringLiteral("no Avahi daemon is running"));
            break;
        case AVAHI_CLIENT_FAILURE: {
            detachAll();
            const int error = avahi_client_errno(client);
            reportUnavailable(QString::fromUtf8(avahi_strerror(error)));
            // Only a disconnection makes a new client. Other failures are logged and the client is
            // left as it is.
            reconnect = error == AVAHI_ERR_DISCONNECTED;
            break;
        }
        default:
            break;
        }
    }
    if (reconnect) {
        // The daemon went away: wait for the next one. The new client reports its state at once, so the
        // users' lock is not held here.
        avahi_client_free(client);
        // Cleared before createClient() so that a failed creation leaves no freed pointer behind.
        client_ = nullptr;
        createClient();
    }
}

void DNSSDConnection::detachAll()
{
    // The guard makes users detach once per outage. For example, a failure that follows a
    // collision does not detach them again.
    if (!running_)
        return;
    running_ = false;
    for (User *user : users_)
        user->detach(true);
}

void DNSSDConnection::reportUnavailable(const QString &why)
{
    // A new line is logged only after a running state has reset the flag.
    if (unavailableLogged_)
        return;
    unavailableLogged_ = true;
    qWarning("DNS-SD unavailable (%s): services are neither published nor found; servers added by hand still connect",
             qUtf8Printable(why));
}
