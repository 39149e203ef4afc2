#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int terminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A handler may only do what is safe in a signal handler: it wakes the event loop through this pipe,
// and the quit runs there.
int wakeUp = -1;

// When the first signal came, on the monotonic clock; 0 until then.
std::atomic<int64_t> firstSignalAt = 0;
static_assert(std::atomic<int64_t>::is_always_lock_free, "read and written in a signal handler");

int64_t monotonicNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Never 0, which stands for "no signal yet".
    return std::max<int64_t>(int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec, 1);
}

void onTerminationSignal(int signal)
{
    const int savedErrno = errno;
    const int64_t now = monotonicNanoseconds();
    int64_t first = 0;
    if (firstSignalAt.compare_exchange_strong(first, now)) {
        const char byte = char(signal);
        (void)!::write(wakeUp, &byte, 1);
        errno = savedErrno;
        return;
    }
    // systemd sends SIGTERM and SIGHUP to a session at once, and Ctrl+C may come with a closing terminal:
    // those are the same request, and the quit they asked for is already under way.
    if (now - first < std::chrono::nanoseconds(signalsJoiningTheQuit).count()) {
        errno = savedErrno;
        return;
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(signal, &standard, nullptr);
    ::raise(signal);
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
        // nohup and shells that start a program in the background ignore some of these signals in it, so that
        // it outlives its terminal or a Ctrl+C meant for the script: such a signal stays ignored.
        struct sigaction atStart {};
        if (::sigaction(signal, nullptr, &atStart) == 0 && atStart.sa_handler == SIG_IGN)
            continue;
        if (::sigaction(signal, &handler, nullptr) != 0) {
            qWarning("sigaction(%d) failed - %s (%d); the program cannot quit on that signal", signal, std::strerror(errno), errno);
            return false;
        }
    }
    return true;
}
