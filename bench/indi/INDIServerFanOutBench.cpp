// One number vector updated 10,000 times and sent to 10 connected clients that read as fast as they can:
// the server's CPU time (composing, queueing and sending) per update per client. The clients run in a child
// process, so that their reading is not counted.
#include "INDITestServer.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int clientCount = 10;
constexpr int updateCount = 10000;
const QByteArray endMarker = "<end/>";

// The child: connects the clients to the port read from the pipe, reads everything each one receives and
// reports one byte per client that has seen the end marker; exits when the server closes the connections.
[[noreturn]] void runClients(int portPipe, int donePipe)
{
    int port = 0;
    if (::read(portPipe, &port, sizeof port) != sizeof port)
        ::_exit(1);
    std::vector<std::thread> readers;
    for (int i = 0; i < clientCount; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            ::_exit(1);
        readers.emplace_back([fd, donePipe] {
            char buffer[65536];
            QByteArray tail;
            for (;;) {
                const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
                if (count <= 0)
                    return;
                tail = (tail + QByteArray(buffer, count)).right(endMarker.size());
                if (tail == endMarker && ::write(donePipe, "x", 1) != 1)
                    return;
            }
        });
    }
    for (auto &reader : readers)
        reader.join();
    ::_exit(0);
}

void fanOut(benchmark::State &state)
{
    int portPipe[2], donePipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(donePipe) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0)
        runClients(portPipe[0], donePipe[1]);

    const auto server = INDITestServer::make(QStringLiteral("QueltvorFanOutBench"));
    if (!server) {
        state.SkipWithError("the server cannot listen");
        return;
    }
    const int port = server->port();
    (void)::write(portPipe[1], &port, sizeof port);
    while (server->connections().size() < clientCount)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const auto position = std::static_pointer_cast<INDINumberItem>(server->item(QStringLiteral("FOCUS.POSITION")));
    for (auto _ : state) {
        for (int update = 0; update < updateCount; ++update) {
            QString text;
            server->withModel([&] {
                position->setValue(update);
                text = position->property()->setVector();
            });
            server->write(text);
        }
        server->write(QString::fromLatin1(endMarker));
        // Blocks without using CPU until every client has seen the marker.
        for (int i = 0; i < clientCount; ++i) {
            char done;
            if (::read(donePipe[0], &done, 1) != 1)
                state.SkipWithError("a client went away");
        }
    }
    state.counters["cpu_per_update_per_client"] = benchmark::Counter(double(state.iterations()) * updateCount * clientCount,
                                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    server->finish();
    ::waitpid(child, nullptr, 0);
    for (int fd : {portPipe[0], portPipe[1], donePipe[0], donePipe[1]})
        ::close(fd);
}
BENCHMARK(fanOut)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace
