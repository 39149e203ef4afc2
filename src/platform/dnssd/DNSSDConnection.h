#pragma once

#include <QString>

#include <mutex>
#include <set>

struct AvahiClient;
struct AvahiPoll;
struct AvahiThreadedPoll;

/// The process's one connection to the Avahi daemon, on a poll thread of its own, made on first use.
///
/// Publishers, browsers and resolvers register as users: each is attached (makes its Avahi objects)
/// whenever the daemon is running and detached when the daemon goes. Avahi calls their callbacks on the
/// poll thread; users hand results to the main thread themselves. With no daemon reachable the
/// connection logs one line and its users simply stay unattached; a daemon that starts later is joined.
class DNSSDConnection {
public:
    class User {
    public:
        virtual ~User() = default;
        /// Called on the poll thread, or under the poll lock, with a running client.
        virtual void attach(AvahiClient *client) = 0;
        /// Frees the user's Avahi objects; lost is true when the daemon went away.
        virtual void detach(bool lost) = 0;
    };

    static DNSSDConnection &shared();

    /// Registers the user and attaches it when the daemon runs. Not from an Avahi callback.
    void add(User *user);
    /// Detaches and forgets the user; no callback of it runs once this returns. Not from an Avahi callback.
    void remove(User *user);

    /// The poll's interface, for timers of the users (use only from Avahi callbacks and attach/detach).
    const AvahiPoll *pollApi() const;

    /// The client's state callback (on the poll thread, or inside the client's creation).
    void clientChanged(AvahiClient *client, int state);

private:
    DNSSDConnection();
    void start();
    void createClient();
    void detachAll();  // the users' lock is held
    void reportUnavailable(const QString &why);
    void lock();
    void unlock();

    std::mutex usersMutex_;
    std::set<User *> users_;
    AvahiThreadedPoll *poll_ = nullptr;
    AvahiClient *client_ = nullptr;
    bool running_ = false;
    bool pollStarted_ = false;
    std::once_flag startOnce_;
    bool unavailableLogged_ = false;
};
