// HTTP/1.1 client speed against a local server (bench/compare-http1 starts nginx, sets the
// variables below and sets the figures beside one curl process doing the same requests):
//   sequential/{http,https}  N GETs, each on a new client core and facade, as the currency road
//                            makes them (a new connection, and handshake, each)
//   keepalive/{http,https}   N GETs queued on one HTTP/1.1 client, one keep-alive connection
//   proxied/{connect,socks5} the keep-alive run on the TLS URL through an HTTP proxy's CONNECT
//                            tunnel, and through a SOCKS5 proxy
//   download/{http,https}    one GET of a large body on an HTTP/1.1 client, whole in memory when
//                            "complete" delivers it; peak_MiB is the process's peak resident size
//                            (run it alone for a figure of its own)
//   idle/https               1,000 HTTP/1.1 clients, each on its own core, each with one GET
//                            answered on its keep-alive connection, then idle: the heap they
//                            hold (KiB each) and the CPU it took to open them (64 at a time)
//
//   HTTP1_BENCH_HTTP   plain URL              HTTP1_BENCH_HTTPS  TLS URL (name in the certificate)
//   HTTP1_BENCH_CA     CA file of the server  HTTP1_BENCH_COUNT  requests per iteration (100)
//   HTTP1_BENCH_PROXY  "http://host:port"     HTTP1_BENCH_SOCKS  "socks5://host:port"
//   HTTP1_BENCH_BIG_HTTP, HTTP1_BENCH_BIG_HTTPS  the large body's plain and TLS URLs
#include "client/http1.hpp"
#include "client/qel.hpp"
#include "net/dns.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"
#include "sys/platform/process.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Web = qel::client::Web;

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

size_t count() {
    const std::string text = setting("HTTP1_BENCH_COUNT");
    return text.empty() ? 100 : std::stoul(text);
}

// A core set up as the road sets it: quiet, HTTP/1.1, the bench's CA.
void prepare(qel::client::Core& core) {
    core.verbose(false);
    core.proto(qel::Engine::proto_t::HTTP1_1);
    qel::Node::SSL ssl;
    ssl.ca = setting("HTTP1_BENCH_CA");
    core.ssl(ssl);
}

// The target of a benchmark, and what every request of it shares; an empty target skips it.
struct Run {
    explicit Run(benchmark::State& state, const char* variable) : target(setting(variable)), log(&fmk) {
        log.level(qel::Log::level_t::CRITICAL);
        if (target.empty()) state.SkipWithError("run through bench/compare-http1");
    }

    const std::string target;
    qel::Framework fmk;
    qel::Log log;
    const size_t n = count();
};

// One HTTP/1.1 client on a core of its own, as the road sets it up, and a GET of the target.
struct Connection {
    explicit Connection(Run& run)
        : core(&run.fmk, &run.log), dns(&run.fmk, &run.log), client(&core, &run.fmk, &run.log), uri(&run.fmk, &run.log),
          request(&run.fmk, &run.log) {
        core.resolver(&dns);
        prepare(core);
        request.method = qel::Web::method_t::GET;
        request.url = uri.parse(run.target);
    }
    // Runs the loop until the client stops.
    void run() {
        client.init(uri.origin(request.url), {});
        client.start();
    }

    qel::client::Core core;
    qel::DNS dns;
    qel::client::Http1 client;
    const qel::URI uri;
    Web::Request request;
};

void sequential(benchmark::State& state, const char* variable) {
    Run run(state, variable);
    if (run.target.empty()) return;
    auto& [target, fmk, log, n] = run;
    const qel::URI uri(&fmk, &log);
    const qel::URI::URL url = uri.parse(target);
    size_t failed = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            qel::client::Core core(&fmk, &log);
            qel::client::QEL facade(&core, &fmk, &log);
            prepare(core);
            facade.mode({Web::flag_t::NOT_INFO});
            if (facade.GET(url, {}).empty()) ++failed;
        }
    }
    if (failed != 0) state.SkipWithError("some requests failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// N GETs on one connection, through the proxy a variable names when one is given.
void keepalive(benchmark::State& state, const char* variable, const char* through = nullptr) {
    Run run(state, variable);
    if (run.target.empty()) return;
    const std::string proxy = through != nullptr ? setting(through) : "";
    if (through != nullptr && proxy.empty()) return state.SkipWithError("run through bench/compare-http1");
    const size_t n = run.n;
    size_t delivered = 0;
    for (auto _ : state) {
        Connection one(run);
        auto& [core, dns, client, uri, request] = one;
        client.mode({Web::flag_t::NOT_INFO, Web::flag_t::CONNECT_METHOD_ENABLE});
        if (!proxy.empty()) {
            client.proxy(proxy, qel::Scheme::family_t::IPV4);
            client.proxy(qel::client::Scheme::work_t::ALLOW);
        }
        size_t done = 0;
        client.events().on(Web::ACTIVE, [&](Web::mode_t mode) {
            if (mode != Web::mode_t::CONNECT) return client.stop();
            for (size_t i = 0; i < n; ++i) {
                request.id = 0;
                client.send(request);
            }
        });
        client.events().on(Web::COMPLETE, [&](int32_t, uint64_t, uint32_t, const std::string&, const std::vector<char>&,
                                              const Web::headers_t&) {
            if (++done == n) client.stop();
        });
        one.run();
        delivered += done;
    }
    if (delivered != state.iterations() * n) state.SkipWithError("some requests failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// One GET on one connection of a fresh client; the body arrives whole through "complete". The
// time runs from the new client to the body in the caller's hands, as curl's time_total runs to
// its last byte: freeing the body and the client after that is counted apart (teardown_ms).
void download(benchmark::State& state, const char* variable) {
    using Clock = std::chrono::steady_clock;
    Run run(state, variable);
    if (run.target.empty()) return;
    uint64_t bytes = 0;
    double teardown = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Clock::time_point delivered = start;
        {
            Connection one(run);
            auto& [core, dns, client, uri, request] = one;
            client.mode({Web::flag_t::NOT_INFO});
            client.events().on(Web::ACTIVE, [&](Web::mode_t mode) {
                if (mode != Web::mode_t::CONNECT || client.send(request) < 0) client.stop();
            });
            client.events().on(Web::COMPLETE, [&](int32_t, uint64_t, uint32_t code, const std::string&,
                                                  const std::vector<char>& body, const Web::headers_t&) {
                delivered = Clock::now();
                if (code == 200) bytes += body.size();
                client.stop();
            });
            one.run();
        }
        state.SetIterationTime(std::chrono::duration<double>(delivered - start).count());
        teardown += std::chrono::duration<double, std::milli>(Clock::now() - delivered).count();
    }
    if (bytes == 0) return state.SkipWithError("the download failed");
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["teardown_ms"] = teardown / static_cast<double>(state.iterations());
    uint64_t peak = 0;
    if (qel::platform::residentMemory(true, peak)) state.counters["peak_MiB"] = static_cast<double>(peak) / 1048576.0;
}

constexpr size_t IDLE_CONNECTIONS = 1000;
// Connections opening at once: all of them would overflow the server's accept queue.
constexpr size_t IDLE_OPENING = 64;

// Bytes taken from the allocator, on the heap and mapped alone.
double heap() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Seconds of CPU of the whole process (the resolver's threads included).
double cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One keep-alive connection: its core and HTTP/1.1 client, and the request it sends once.
struct Idle {
    Idle(Run& run, qel::DNS& dns, const qel::URI::URL& url)
        : core(&run.fmk, &run.log), client(&core, &run.fmk, &run.log), request(&run.fmk, &run.log) {
        core.resolver(&dns);
        prepare(core);
        client.mode({Web::flag_t::NOT_INFO});
        request.method = qel::Web::method_t::GET;
        request.url = url;
    }

    qel::client::Core core;
    qel::client::Http1 client;
    Web::Request request;
};

void idle(benchmark::State& state, const char* variable) {
    Run run(state, variable);
    if (run.target.empty()) return;
    const qel::URI uri(&run.fmk, &run.log);
    const qel::URI::URL url = uri.parse(run.target);
    double held = 0, opening = 0;
    size_t failed = 0;
    for (auto _ : state) {
        const double startHeap = heap();
        const double startCpu = cpu();
        qel::DNS dns(&run.fmk, &run.log);
        // The first core runs the loop; the others are bound to it and start at once.
        std::vector<std::unique_ptr<Idle>> connections;
        size_t done = 0, lost = 0, next = IDLE_OPENING;
        bool measured = false;
        // Each answer (or loss) lets the next connection open.
        const auto more = [&] {
            if (next < IDLE_CONNECTIONS) connections[next++]->client.start();
        };
        // Measured when the last answer is in, every other connection idle by then; the stop
        // that follows closes them all.
        const auto settle = [&] {
            if (measured || done + lost != IDLE_CONNECTIONS) return;
            measured = true;
            held = (heap() - startHeap) / IDLE_CONNECTIONS;
            opening = cpu() - startCpu;
            connections.front()->core.stop();
        };
        for (size_t i = 0; i < IDLE_CONNECTIONS; ++i) {
            Idle& one = *connections.emplace_back(std::make_unique<Idle>(run, dns, url));
            if (i != 0) connections.front()->core.bind(&one.core);
            one.client.events().on(Web::ACTIVE, [&](Web::mode_t mode) {
                if (mode == Web::mode_t::CONNECT) {
                    one.request.id = 0;
                    one.client.send(one.request);
                } else if (!measured) {
                    ++lost;
                    more();
                    settle();
                }
            });
            one.client.events().on(Web::COMPLETE, [&](int32_t, uint64_t, uint32_t, const std::string&,
                                                      const std::vector<char>&, const Web::headers_t&) {
                ++done;
                more();
                settle();
            });
            one.client.init(uri.origin(url), {});
        }
        for (size_t i = 1; i < IDLE_OPENING; ++i) connections[i]->client.start();
        connections.front()->client.start();
        failed += lost;
        // The core that runs the loop goes last.
        while (!connections.empty()) connections.pop_back();
    }
    if (failed != 0) state.SkipWithError("some connections failed");
    state.counters["KiB_each"] = held / 1024;
    state.counters["cpu_s"] = opening;
}

} // namespace

BENCHMARK_CAPTURE(sequential, http, "HTTP1_BENCH_HTTP")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(sequential, https, "HTTP1_BENCH_HTTPS")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(keepalive, http, "HTTP1_BENCH_HTTP")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(keepalive, https, "HTTP1_BENCH_HTTPS")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(keepalive, proxied_connect, "HTTP1_BENCH_HTTPS", "HTTP1_BENCH_PROXY")
    ->Name("proxied/connect")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(keepalive, proxied_socks5, "HTTP1_BENCH_HTTPS", "HTTP1_BENCH_SOCKS")
    ->Name("proxied/socks5")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_CAPTURE(download, http, "HTTP1_BENCH_BIG_HTTP")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(download, https, "HTTP1_BENCH_BIG_HTTPS")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(idle, https, "HTTP1_BENCH_HTTPS")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
