#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int terminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A handler may only do what is safe in a signal handler: it wakes the event loop through this pipe,
// and the quit runs there.
int wakeUp = -1;
std::atomic<bool> quitRequested = false;

void onTerminationSignal(int signal)
{
    if (quitRequested.exchange(true)) {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        ::sigaction(signal, &standard, nullptr);
        ::raise(signal);
        return;
    }
    const int savedErrno = errno;
    const char byte = char(signal);
    (void)!::write(wakeUp, &byte, 1);
    errno = savedErrno;
}

} // namespace

bool quitOnTerminationSignals()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("pipe2() failed - %s (%d); the program cannot quit on a signal", std::strerror(errno), errno);
        return false;
    }
    wakeUp = ends[1];
    auto *notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [readEnd = ends[0]] {
        char received[16];
        const ssize_t count = ::read(readEnd, received, sizeof received);
        if (count <= 0)
            return;
        qInfo("Quitting on signal %d (%s)", int(received[0]), sigdescr_np(received[0]));
        QCoreApplication::quit();
    });

    struct sigaction handler {};
    handler.sa_handler = onTerminationSignal;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    for (const int signal : terminationSignals) {
        if (::sigaction(signal, &handler, nullptr) != 0) {
            qWarning("sigaction(%d) failed - %s (%d); the program cannot quit on that signal", signal, std::strerror(errno), errno);
            return false;
        }
    }
    return true;
}
