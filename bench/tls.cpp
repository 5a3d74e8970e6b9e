// TLS client speed against a local server (bench/compare-tls starts nginx and sets the
// variables below): full handshakes and one large download through qel::Engine, beside the same
// work done straight through OpenSSL with one shared SSL_CTX and no verification, as
// `openssl s_time -new` does it.
//
//   TLS_BENCH_PORT  port on 127.0.0.1          TLS_BENCH_CA    CA file that signed the server
//   TLS_BENCH_HOST  name in its certificate    TLS_BENCH_PATH  path of the large file
#include "ratio.hpp"

#include "net/engine.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Engine = qel::Engine;

// Port 0 and an empty ca mean "not set"; configured() tests for exactly these.
struct Server {
    uint16_t port = 0;
    std::string ca;
    std::string host;
    std::string path;
};

// The environment is read once, on the first call, and the result is kept for the whole run. Text
// that is not a number gives port 0 through atoi, the same as a missing variable.
const Server& server() {
    static const Server settings = [] {
        Server s;
        const char* port = std::getenv("TLS_BENCH_PORT");
        s.port = port != nullptr ? static_cast<uint16_t>(std::atoi(port)) : 0;
        const char* ca = std::getenv("TLS_BENCH_CA");
        s.ca = ca != nullptr ? ca : "";
        const char* host = std::getenv("TLS_BENCH_HOST");
        s.host = host != nullptr ? host : "localhost";
        const char* path = std::getenv("TLS_BENCH_PATH");
        s.path = path != nullptr ? path : "/big";
        return s;
    }();
    return settings;
}

// On false the benchmark is already marked as skipped, and the caller has to return without
// entering its loop. Host and path are not checked, because they have defaults.
bool configured(benchmark::State& state) {
    if (server().port != 0 && !server().ca.empty()) return true;
    state.SkipWithError("no server: run bench/compare-tls, or set TLS_BENCH_PORT and TLS_BENCH_CA");
    return false;
}

// "Connection: close" makes the server end the connection after the response. drain() depends on
// it, since it reads until the stream ends and does not parse Content-Length.
std::string request() {
    return "GET " + server().path + " HTTP/1.1\r\nHost: " + server().host + "\r\nConnection: close\r\n\r\n";
}

// Our side: every connection gets its own endpoint, context and verified handshake.
class Ours {
public:
    Ours() : log(&fmk), engine(&fmk, &log) {
        log.mode({qel::Log::mode_t::CONSOLE});
        engine.ca(server().ca, "");
    }

    // A blocking TLS connection, handshake done; false when it failed.
    bool open(Engine::Address& address, Engine::Context& context) {
        address.network = {"127.0.0.1"};
        address.init("127.0.0.1", server().port, qel::platform::FAMILY_IPV4, Engine::type_t::CLIENT, false);
        engine.encrypted(true, context);
        engine.wrap(context, &address, server().host);
        // The order matters: a missing socket stops the chain before connect(), and negotiate()
        // runs only on a connected socket. Only a result of 1 counts as a finished handshake.
        return address.fd != -1 && address.connect() && context.negotiate() == 1;
    }

    // log takes a pointer to fmk, and engine takes pointers to both, so they must stay declared in
    // this order: members are built from top to bottom and destroyed in reverse.
    qel::Framework fmk;
    qel::Log log;
    Engine engine;
};

// The reference: OpenSSL alone on a plain blocking socket.
class Reference {
public:
    // One context serves all connections of a benchmark. No session is ever passed to a new SSL,
    // so each connection makes a full handshake.
    Reference() : ctx(SSL_CTX_new(TLS_client_method())) {}
    ~Reference() { SSL_CTX_free(ctx); }

    // Returns null when the connection or the handshake fails. The descriptor is still left in fd
    // then, so the caller must pass both to close() in either case.
    SSL* open(int& fd) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server().port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Turns off Nagle's algorithm, so small handshake messages are not held back waiting for
        // acknowledgements.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return nullptr;
        SSL* ssl = SSL_new(ctx);
        // SSL_set_fd does not hand over ownership of the descriptor: SSL_free leaves it open, and
        // close() closes it separately.
        SSL_set_fd(ssl, fd);
        // Sends the name to the server in the handshake (SNI); it does not check the certificate
        // against it.
        SSL_set_tlsext_host_name(ssl, server().host.c_str());
        if (SSL_connect(ssl) == 1) return ssl;
        SSL_free(ssl);
        return nullptr;
    }
    static void close(SSL* ssl, int fd) {
        if (ssl != nullptr) {
            // A single call sends close_notify without waiting for the peer's reply. It has to
            // come before the socket is closed.
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::close(fd);
    }

private:
    SSL_CTX* ctx;
};

void handshakeQel(benchmark::State& state) {
    if (!configured(state)) return;
    // Built outside the loop, so the setup of the engine and its CA is not timed; the address and
    // context are new for each iteration.
    Ours ours;
    for (auto _ : state) {
        Engine::Address address(&ours.fmk, &ours.log);
        Engine::Context context(&ours.fmk, &ours.log);
        if (!ours.open(address, context)) {
            state.SkipWithError("handshake failed");
            return;
        }
        // Inside the loop, so the teardown is timed here as it is in handshakeOpenssl.
        context.clear();
    }
    state.SetItemsProcessed(state.iterations());
}

void handshakeOpenssl(benchmark::State& state) {
    if (!configured(state)) return;
    Reference reference;
    for (auto _ : state) {
        int fd = -1;
        SSL* ssl = reference.open(fd);
        // Runs before the check for failure, so the descriptor is released on both paths.
        Reference::close(ssl, fd);
        if (ssl == nullptr) {
            state.SkipWithError("handshake failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Reads the whole response; the bytes received.
template <typename Read> int64_t drain(Read read) {
    // 64 KiB, reused by each call with the same reader type. The data is overwritten by the next
    // read, as only the count matters.
    static char buffer[1 << 16];
    int64_t total = 0;
    // Any result of zero or less ends the loop, so the closed stream and a read error both stop
    // it.
    for (int64_t count = read(buffer, sizeof(buffer)); count > 0; count = read(buffer, sizeof(buffer))) total += count;
    return total;
}

void downloadQel(benchmark::State& state) {
    if (!configured(state)) return;
    Ours ours;
    int64_t bytes = 0;
    const std::string get = request();
    for (auto _ : state) {
        Engine::Address address(&ours.fmk, &ours.log);
        Engine::Context context(&ours.fmk, &ours.log);
        if (!ours.open(address, context) || context.write(get.data(), get.size()) <= 0) {
            state.SkipWithError("request failed");
            return;
        }
        // Counts everything the response brings, its headers included. The timed iteration also
        // covers the connection and the handshake.
        bytes += drain([&](char* buffer, size_t size) { return context.read(buffer, size); });
    }
    state.SetBytesProcessed(bytes);
}

void downloadOpenssl(benchmark::State& state) {
    if (!configured(state)) return;
    Reference reference;
    int64_t bytes = 0;
    const std::string get = request();
    for (auto _ : state) {
        int fd = -1;
        SSL* ssl = reference.open(fd);
        if (ssl == nullptr || SSL_write(ssl, get.data(), static_cast<int>(get.size())) <= 0) {
            // Serves both failures: close() accepts a null ssl and then only closes the
            // descriptor.
            Reference::close(ssl, fd);
            state.SkipWithError("request failed");
            return;
        }
        bytes +=
            drain([&](char* buffer, size_t size) { return int64_t{SSL_read(ssl, buffer, static_cast<int>(size))}; });
        Reference::close(ssl, fd);
    }
    state.SetBytesProcessed(bytes);
}

// Wall time is used because much of a handshake is spent waiting for the server, which CPU time
// would leave out.
BENCHMARK(handshakeQel)->Name("handshake/qel")->MinTime(3)->UseRealTime();
BENCHMARK(handshakeOpenssl)->Name("handshake/openssl")->MinTime(3)->UseRealTime();
// The count is fixed at five downloads, so both sides move the same number of responses.
BENCHMARK(downloadQel)->Name("download/qel")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(downloadOpenssl)->Name("download/openssl")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
