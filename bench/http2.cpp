// HTTP/2 client speed against local servers (bench/compare-http2 starts nginx and nghttpd, sets
// the variables below and sets the figures beside h2load doing the same requests): N GETs of
// one file on one connection, M streams in flight at once (a new one as each completes).
//   {nginx,nghttpd}/{1k,1m}/m{1,10,100}
//
//   HTTP2_BENCH_NGINX    URL directory on nginx     HTTP2_BENCH_NGHTTPD  URL directory on nghttpd
//   HTTP2_BENCH_CA       CA file of both servers    HTTP2_BENCH_SMALL    requests of 1 KiB (1000)
//   HTTP2_BENCH_LARGE    requests of 1 MiB (100)
#include "client/http2.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

using Web = qel::client::Web;

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

size_t number(const char* name, size_t fallback) {
    const std::string text = setting(name);
    return text.empty() ? fallback : std::stoul(text);
}

// N GETs of `file` under the server's URL, `streams` at a time, on one connection.
void streams(benchmark::State& state, const char* server, const char* file, size_t inFlight) {
    const std::string base = setting(server);
    if (base.empty()) return state.SkipWithError("run through bench/compare-http2");
    const bool large = std::string(file) == "1m.bin";
    const size_t n = large ? number("HTTP2_BENCH_LARGE", 100) : number("HTTP2_BENCH_SMALL", 1000);
    qel::Framework fmk;
    qel::Log log(&fmk);
    log.level(qel::Log::level_t::CRITICAL);
    const qel::URI uri(&fmk, &log);
    size_t delivered = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        qel::client::Core core(&fmk, &log);
        core.verbose(false);
        core.proto(qel::Engine::proto_t::HTTP2);
        qel::Node::SSL ssl;
        ssl.ca = setting("HTTP2_BENCH_CA");
        core.ssl(ssl);
        qel::client::Http2 client(&core, &fmk, &log);
        client.mode({Web::flag_t::NOT_INFO});
        Web::Request request(&fmk, &log);
        request.method = qel::Web::method_t::GET;
        request.url = uri.parse(base + "/" + file);
        size_t sent = 0;
        size_t done = 0;
        const auto next = [&] {
            request.id = 0;
            if (client.send(request) > 0) ++sent;
        };
        client.events().on(Web::ACTIVE, [&](Web::mode_t mode) {
            if (mode != Web::mode_t::CONNECT) return client.stop();
            while (sent < inFlight && sent < n) next();
        });
        client.events().on(Web::COMPLETE, [&](int32_t, uint64_t, uint32_t code, const std::string&,
                                              const std::vector<char>& body, const Web::headers_t&) {
            if (code == 200) bytes += body.size();
            if (++done == n) return client.stop();
            if (sent < n) next();
        });
        client.init(uri.origin(request.url), {});
        client.start();
        delivered += done;
    }
    if (delivered != state.iterations() * n) state.SkipWithError("some requests failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void registerAll() {
    for (const char* server : {"nginx", "nghttpd"}) {
        const char* variable = std::string(server) == "nginx" ? "HTTP2_BENCH_NGINX" : "HTTP2_BENCH_NGHTTPD";
        for (const char* file : {"1k.bin", "1m.bin"}) {
            for (const size_t m : {1, 10, 100}) {
                const std::string name =
                    std::string(server) + "/" + (file[1] == 'k' ? "1k" : "1m") + "/m" + std::to_string(m);
                benchmark::RegisterBenchmark(name.c_str(), streams, variable, file, m)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->Iterations(3);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
