// HTTP/1.1 upload of one large body to a sink in the same program (127.0.0.1, a port the kernel
// chose; it reads the body and answers 200), and the memory it takes:
//   upload/streamed  Http1's streaming sends: the head, then the caller's body in one send
//   upload/queued    Http1's queue: a request whose entity holds the body
//   upload/facade    the facade's PUT of the caller's body
// peak_MiB is the process's peak resident size (getrusage), body_MiB the body's size and
// peak_per_body their ratio. The peak only grows: run each alone for a figure of its own,
//   bench_upload --benchmark_filter=upload/streamed
//   UPLOAD_BENCH_SIZE  the body's bytes (100000000)
#include "client/http1.hpp"
#include "client/qel.hpp"
#include "quiet.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Web = qel::client::Web;

size_t bodySize() {
    const char* text = std::getenv("UPLOAD_BENCH_SIZE");
    return text != nullptr && *text != '\0' ? std::stoul(text) : 100'000'000;
}

// Reads one request per connection (a Content-Length body, discarded) and answers 200.
class Sink {
public:
    Sink() : listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~Sink() {
        done = true;
        ::shutdown(listener, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        ::close(listener);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    uint16_t port = 0;
    std::atomic<uint64_t> received{0};

private:
    void serve() {
        while (!done) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string held;
            std::vector<char> block(1 << 16);
            size_t end = std::string::npos;
            ssize_t n = 0;
            while ((end = held.find("\r\n\r\n")) == std::string::npos &&
                   (n = ::recv(fd, block.data(), block.size(), 0)) > 0)
                held.append(block.data(), static_cast<size_t>(n));
            if (end != std::string::npos) {
                const size_t at = held.find("Content-Length: ");
                uint64_t left = at == std::string::npos ? 0 : std::stoull(held.substr(at + 16));
                uint64_t got = std::min<uint64_t>(left, held.size() - end - 4);
                left -= got;
                while (left != 0 && (n = ::recv(fd, block.data(), std::min<uint64_t>(left, block.size()), 0)) > 0) {
                    left -= static_cast<uint64_t>(n);
                    got += static_cast<uint64_t>(n);
                }
                received = got;
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    int listener;
    std::atomic<bool> done{false};
    std::thread thread;
};

std::vector<char> bodyOf(size_t size) {
    std::vector<char> body(size);
    for (size_t at = 0; at < size; ++at) body[at] = static_cast<char>(at * 131 + (at >> 12));
    return body;
}

void report(benchmark::State& state, const Sink& sink, size_t size) {
    if (sink.received != size) return state.SkipWithError("the body did not arrive whole");
    state.SetBytesProcessed(static_cast<int64_t>(size));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0; // kB on Linux
    state.counters["body_MiB"] = static_cast<double>(size) / 1048576.0;
    state.counters["peak_MiB"] = peak / 1048576.0;
    state.counters["peak_per_body"] = peak / static_cast<double>(size);
}

// An HTTP/1.1 client on a core of its own, stopped by the answer's first bytes.
struct Client {
    Client() : core(&quiet.fmk, &quiet.log), client(&core, &quiet.fmk, &quiet.log), uri(&quiet.fmk, &quiet.log) {
        core.verbose(false);
        client.mode({Web::flag_t::NOT_INFO});
        client.waitTimeDetect(30, 30, 5);
        client.events().on(Web::RAW, [this](const char*, uint64_t) {
            client.stop();
            return false;
        });
    }
    bench::Quiet quiet;
    qel::client::Core core;
    qel::client::Http1 client;
    qel::URI uri;
};

void streamed(benchmark::State& state) {
    const size_t size = bodySize();
    Sink sink;
    const std::vector<char> body = bodyOf(size);
    for (auto _ : state) {
        Client one;
        one.client.events().on(Web::ACTIVE, [&](Web::mode_t mode) {
            if (mode != Web::mode_t::CONNECT) return one.client.stop();
            const Web::headers_t head = {{"Content-Length", std::to_string(size)}};
            one.client.send(one.uri.parse(sink.origin() + "/up"), qel::Web::method_t::PUT, head, false);
            one.client.send(body.data(), body.size(), true);
        });
        one.client.init(sink.origin(), {});
        one.client.start();
    }
    report(state, sink, size);
}

void queued(benchmark::State& state) {
    const size_t size = bodySize();
    Sink sink;
    for (auto _ : state) {
        state.PauseTiming();
        Client one;
        Web::Request request(&one.quiet.fmk, &one.quiet.log);
        request.method = qel::Web::method_t::PUT;
        request.url = one.uri.parse(sink.origin() + "/up");
        // The caller's one copy is the request's entity itself.
        for (size_t at = 0; at < size; at += 1 << 20) {
            const std::vector<char> piece = bodyOf(std::min<size_t>(size - at, 1 << 20));
            request.entity.push(piece.data(), piece.size());
        }
        state.ResumeTiming();
        one.client.events().on(Web::ACTIVE, [&](Web::mode_t mode) {
            if (mode != Web::mode_t::CONNECT || one.client.send(request) < 0) one.client.stop();
        });
        one.client.init(sink.origin(), {});
        one.client.start();
    }
    report(state, sink, size);
}

void facade(benchmark::State& state) {
    const size_t size = bodySize();
    Sink sink;
    const std::vector<char> body = bodyOf(size);
    for (auto _ : state) {
        bench::Quiet quiet;
        qel::client::Core core(&quiet.fmk, &quiet.log);
        qel::client::QEL client(&core, &quiet.fmk, &quiet.log);
        qel::URI uri(&quiet.fmk, &quiet.log);
        client.mode({Web::flag_t::NOT_INFO});
        client.waitTimeDetect(30, 30, 5);
        benchmark::DoNotOptimize(client.PUT(uri.parse(sink.origin() + "/up"), body.data(), body.size(), {}));
    }
    report(state, sink, size);
}

} // namespace

BENCHMARK(streamed)->Name("upload/streamed")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(queued)->Name("upload/queued")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(facade)->Name("upload/facade")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
