// Client transport speed against plain sockets in the same program (bench/compare-transport
// starts the peers and compares the stream with socat and nc):
//
//   bench_transport roundtrips N    N connections to the echo, each sending 64 bytes and waiting
//                                   for them back, through qel::client::Core; then the same with
//                                   N blocking sockets (write on each, then read each)
//   bench_transport stream BYTES    BYTES through the core into the sink
//   bench_transport download BYTES [tls]   BYTES from the source through the core (tls: from the
//                                   TLS source, its certificate unchecked)
//
//   TRANSPORT_BENCH_ECHO  port of a TCP echo on 127.0.0.1    TRANSPORT_BENCH_SINK  port of a sink
//   TRANSPORT_BENCH_SOURCE, TRANSPORT_BENCH_TLS_SOURCE  ports of sources that write BYTES on each
//                                   connection and close it
//   TRANSPORT_BENCH_SECONDS  seconds per round-trip run, three runs each (default 1)
// Each run prints one line "name value unit"; roundtrips also the ratio (qel / sockets).
#include "core/transport/client_core.hpp"
#include "core/loop/timer.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"
#include "sys/platform/inet.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Core = qel::client::Core;
using clock_type = std::chrono::steady_clock;

constexpr size_t MESSAGE = 64;
constexpr int ROUNDS = 3;
constexpr size_t CHUNK = 256 * 1024;

uint16_t port(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? static_cast<uint16_t>(std::atoi(text)) : 0;
}

double seconds() {
    const char* text = std::getenv("TRANSPORT_BENCH_SECONDS");
    return text != nullptr ? std::atof(text) : 1.0;
}

// A core with one scheme per connection to 127.0.0.1:port, quiet.
struct Bench {
    explicit Bench(size_t connections, uint16_t to) : log(&fmk), core(&fmk, &log), events(&log), timer(&fmk, &log) {
        log.level(qel::Log::level_t::CRITICAL);
        core.verbose(false);
        for (size_t i = 0; i < connections; ++i) {
            schemes.push_back(std::make_unique<qel::client::Scheme>(&fmk, &log));
            qel::URI::URL& url = schemes.back()->url;
            url.ip = url.host = "127.0.0.1";
            url.port = to;
            url.family = qel::platform::FAMILY_IPV4;
        }
        events.on(Core::OPEN, [this](uint16_t sid) { core.open(sid); });
    }
    void attach() {
        core.callback(events);
        for (auto& scheme : schemes) core.scheme(scheme.get());
    }
    // Stops the loop after the time, from the loop.
    void stopAfter(double limit) {
        const uint16_t id = timer.timeout(static_cast<uint32_t>(limit * 1000));
        timer.on(id, [this] { core.stop(); });
    }

    qel::Framework fmk;
    qel::Log log;
    std::vector<std::unique_ptr<qel::client::Scheme>> schemes;
    Core core;
    qel::Callback events;
    qel::Timer timer;
};

double coreRoundTrips(size_t connections, uint16_t echo, double limit) {
    Bench bench(connections, echo);
    const std::string message(MESSAGE, 'm');
    std::map<uint64_t, size_t> pending;
    uint64_t trips = 0;
    clock_type::time_point start;
    size_t up = 0;
    bench.events.on(Core::CONNECT, [&](uint64_t bid, uint16_t) {
        pending[bid] = 0;
        if (++up < connections) return;
        start = clock_type::now();
        bench.stopAfter(limit);
        for (const auto& [id, got] : pending) bench.core.send(message.data(), message.size(), id);
    });
    bench.events.on(Core::READ, [&](const char*, uint64_t size, uint64_t bid, uint16_t) {
        size_t& got = pending[bid];
        got += size;
        if (got < MESSAGE || up < connections) return;
        got -= MESSAGE;
        ++trips;
        bench.core.send(message.data(), message.size(), bid);
    });
    bench.attach();
    bench.core.start();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    return elapsed > 0 ? static_cast<double>(trips) / elapsed : 0;
}

int dial(uint16_t to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

double socketRoundTrips(size_t connections, uint16_t echo, double limit) {
    std::vector<int> fds;
    for (size_t i = 0; i < connections; ++i) fds.push_back(dial(echo));
    const std::string message(MESSAGE, 'm');
    char back[MESSAGE];
    uint64_t trips = 0;
    const auto start = clock_type::now();
    const auto end = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(limit));
    while (clock_type::now() < end) {
        for (const int fd : fds) ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        for (const int fd : fds)
            for (size_t got = 0; got < MESSAGE;) {
                const ssize_t n = ::recv(fd, back + got, MESSAGE - got, 0);
                if (n <= 0) std::exit(1);
                got += static_cast<size_t>(n);
            }
        trips += connections;
    }
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    for (const int fd : fds) ::close(fd);
    return static_cast<double>(trips) / elapsed;
}

// Bytes into the sink through the core; MB/s from the connection to the last byte written.
double coreStream(uint64_t total, uint16_t sink) {
    Bench bench(1, sink);
    const std::string chunk(CHUNK, 's');
    uint64_t handed = 0;
    uint64_t bid = 0;
    clock_type::time_point start, end;
    // Hands over chunks while the queue has room; the write passes free it again.
    const auto pump = [&] {
        while (handed < total) {
            const uint64_t size = std::min<uint64_t>(CHUNK, total - handed);
            if (bench.core.brokerAvailableSize() - bench.core.brokerQueuedSize(bid) < size) return;
            if (!bench.core.send(chunk.data(), size, bid)) return;
            handed += size;
        }
        if (bench.core.brokerQueuedSize(bid) != 0) return;
        end = clock_type::now();
        bench.core.close(bid);
    };
    bench.events.on(Core::CONNECT, [&](uint64_t id, uint16_t) {
        bid = id;
        start = clock_type::now();
        pump();
    });
    bench.events.on(Core::AVAILABLE, [&](uint64_t, uint64_t) {
        if (end == clock_type::time_point{}) pump();
    });
    bench.events.on(Core::DISCONNECT, [&](uint64_t, uint16_t) { bench.core.stop(); });
    bench.attach();
    bench.core.start();
    const double elapsed = std::chrono::duration<double>(end - start).count();
    return handed == total && elapsed > 0 ? static_cast<double>(total) / elapsed / 1e6 : 0;
}

// Bytes from the source through the core; MB/s from the connection to the source's close.
double coreDownload(uint64_t total, uint16_t source, bool tls) {
    Bench bench(1, source);
    if (tls) {
        qel::Node::SSL settings;
        settings.verify = false;
        bench.core.ssl(settings);
        bench.events.on(Core::SSL_EVENT, [](const qel::URI::URL&, uint64_t, uint16_t) { return true; });
    }
    uint64_t got = 0;
    clock_type::time_point start, end;
    bench.events.on(Core::CONNECT, [&](uint64_t, uint16_t) { start = clock_type::now(); });
    bench.events.on(Core::READ, [&](const char*, uint64_t size, uint64_t, uint16_t) { got += size; });
    bench.events.on(Core::DISCONNECT, [&](uint64_t, uint16_t) {
        end = clock_type::now();
        bench.core.stop();
    });
    bench.attach();
    bench.core.start();
    const double elapsed = std::chrono::duration<double>(end - start).count();
    return got == total && elapsed > 0 ? static_cast<double>(total) / elapsed / 1e6 : 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "roundtrips" && argc > 2) {
        const uint16_t echo = port("TRANSPORT_BENCH_ECHO");
        if (echo == 0) return std::fprintf(stderr, "TRANSPORT_BENCH_ECHO is not set\n"), 1;
        const size_t connections = static_cast<size_t>(std::atol(argv[2]));
        // Taken in turns, the best of each: a busy machine slows one side only by chance.
        double ours = 0, plain = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            ours = std::max(ours, coreRoundTrips(connections, echo, seconds()));
            plain = std::max(plain, socketRoundTrips(connections, echo, seconds()));
        }
        std::printf("roundtrips/%zu qel %.0f sockets %.0f ratio %.2f\n", connections, ours, plain, ours / plain);
        return 0;
    }
    if (mode == "stream" && argc > 2) {
        const uint16_t sink = port("TRANSPORT_BENCH_SINK");
        if (sink == 0) return std::fprintf(stderr, "TRANSPORT_BENCH_SINK is not set\n"), 1;
        std::printf("stream qel %.1f MB/s\n", coreStream(std::strtoull(argv[2], nullptr, 10), sink));
        return 0;
    }
    if (mode == "download" && argc > 2) {
        const bool tls = argc > 3 && std::string(argv[3]) == "tls";
        const uint16_t source = port(tls ? "TRANSPORT_BENCH_TLS_SOURCE" : "TRANSPORT_BENCH_SOURCE");
        if (source == 0) return std::fprintf(stderr, "the source's port is not set\n"), 1;
        std::printf("download%s qel %.1f MB/s\n", tls ? "/tls" : "",
                    coreDownload(std::strtoull(argv[2], nullptr, 10), source, tls));
        return 0;
    }
    // Run among all the benchmarks without peers: say how, and fail nothing.
    std::fprintf(stderr, "usage: bench_transport roundtrips N | stream BYTES | download BYTES [tls] "
                         "(bench/compare-transport runs it)\n");
    return argc > 1 ? 1 : 0;
}
