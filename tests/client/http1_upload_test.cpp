// Large request bodies over HTTP/1.1, through the facade, through qel::client::Http1's queue and
// through its streaming sends: each body must reach nginx (WebDAV PUT, the stored file compared)
// or a loopback sink that hashes what it reads, whole and in order, whatever the connection's
// send queue (about 1 MiB) takes at a time; and a body the server cuts fails with a line.
#include "client/client_fixture.hpp"
#include "client/noise.hpp"
#include "support/web_peers.hpp"

#include "client/qel.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>

namespace {

using namespace ezo::test;
using namespace std::chrono_literals;
using Http1 = qel::client::Http1;
using QEL = qel::client::QEL;

// Decimal, not binary: 20 * MB is 20000000 bytes, and that figure is what the sink's answer ends
// with.
constexpr size_t MB = 1'000'000;

// Two lower-case digits per byte, high half first, so 0xAF gives "af". The sink's answers and the
// expected digests both come through here, which lets the test compare them as plain strings.
std::string hex(const unsigned char* digest, unsigned int size) {
    static const char* DIGITS = "0123456789abcdef";
    std::string text;
    for (unsigned int at = 0; at < size; ++at) {
        text += DIGITS[digest[at] >> 4];
        text += DIGITS[digest[at] & 15];
    }
    return text;
}

// EVP_Digest writes the real digest length into `size`; for SHA-256 that is 32 bytes, so the text
// has 64 characters. streamed() counts on that length.
std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return hex(digest, size);
}

// Reads each request on a connection (a Content-Length or chunked body, hashed as it comes,
// never held) and answers 200 with "<SHA-256 of the body> <its length>".
class HashSink {
public:
    // Port 0 lets the system pick a free port, which url() reads back from the server. The handler
    // captures `this`, so a sink must stay where it was built.
    HashSink() : server_("127.0.0.1", 0, 20s, [this](int fd, size_t) { serve(fd); }) {}

    // Pass "" to get a bare origin to which a path that begins with a slash can be added, as the
    // case table does.
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    }

private:
    // Bounds what is held while a line end or a head's end is still missing. The check comes
    // before the read, so `held` can pass the limit by one block: from 65536 bytes up to 131072.
    static constexpr size_t kHeadLimit = 65536;

    // Owns its OpenSSL context and frees it once, so it is handed on by reference; a copy would
    // free the same context again.
    struct Digest {
        Digest() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
        ~Digest() { EVP_MD_CTX_free(context); }
        void add(const char* data, size_t size) {
            EVP_DigestUpdate(context, data, size);
            count += size;
        }
        // Finishes the hash, so it may be called once per body and after the last add().
        std::string text() {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            EVP_DigestFinal_ex(context, digest, &size);
            return hex(digest, size) + " " + std::to_string(count);
        }
        EVP_MD_CTX* context;
        size_t count = 0;
    };

    // Appends one block of at most 65536 bytes to `held`. False means there is nothing more to
    // read: no readiness, a peer that closed (0) or an error (-1). The callers then give the
    // request up.
    bool more(int fd, std::string& held) const {
        if (!server_.ready(fd, POLLIN)) return false;
        char block[1 << 16];
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0) return false;
        held.append(block, static_cast<size_t>(n));
        return true;
    }
    // Hashes `length` bytes, the held ones first.
    bool body(int fd, std::string& held, size_t length, Digest& digest) const {
        // Takes no more than `length`, since the bytes behind it belong to the chunk's line end or
        // the next request. With 100000 to hash and 65536 held, the first turn leaves 34464; if
        // 40000 bytes come next, 5536 of them stay in `held`.
        while (length != 0) {
            if (held.empty() && !more(fd, held)) return false;
            const size_t piece = std::min(length, held.size());
            digest.add(held.data(), piece);
            held.erase(0, piece);
            length -= piece;
        }
        return true;
    }
    // Cuts one line off the front of `held` and gives it without its CRLF. It serves both for
    // chunk sizes and for the empty line that follows a chunk's data.
    bool line(int fd, std::string& held, std::string& text) const {
        size_t end;
        while ((end = held.find("\r\n")) == std::string::npos)
            if (held.size() > kHeadLimit || !more(fd, held)) return false;
        text = held.substr(0, end);
        held.erase(0, end + 2);
        return true;
    }
    // Handles requests one after another on a kept connection. `held` lives outside the loop
    // because a read may bring the start of the next request along with the end of this one; the
    // digest is new for each request.
    void serve(int fd) const {
        std::string held;
        while (true) {
            size_t end;
            while ((end = held.find("\r\n\r\n")) == std::string::npos)
                if (held.size() > kHeadLimit || !more(fd, held)) return;
            const std::string head = held.substr(0, end + 4);
            held.erase(0, end + 4);
            Digest digest;
            if (headerOf(head, "Transfer-Encoding").find("chunked") != std::string::npos) {
                for (std::string size; line(fd, held, size);) {
                    // Chunk sizes are hexadecimal: "1f4" is 500 bytes. Parsing stops at the first
                    // other character, so an extension after a semicolon is passed over.
                    const size_t length = std::stoul(size, nullptr, 16);
                    std::string blank;
                    // For the last chunk, of size 0, body() reads nothing and the line read here
                    // is the empty one that ends the message. It has to be taken off before the
                    // loop ends, or it would stand in front of the next head.
                    if (!body(fd, held, length, digest) || !line(fd, held, blank)) return;
                    if (length == 0) break;
                }
            } else {
                const std::string length = headerOf(head, "Content-Length");
                // A request with neither header has no body and is answered with the digest of
                // zero bytes.
                if (!body(fd, held, length.empty() ? 0 : std::stoul(length), digest)) return;
            }
            const std::string answer = digest.text();
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer;
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could end the whole test process.
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
        }
    }

    LoopbackServer server_; // last: it stops before the rest goes
};

enum class path_t : uint8_t { FACADE = 1, QUEUED = 2, STREAMED = 3 };

// One PUT or POST through a facade of its own; its log lines go to `log`.
std::string uploaded(const std::string& url, method_t method, const std::string& body, RecordingLog& log,
                     uint16_t seconds) {
    qel::Framework fmk;
    qel::client::Core core(&fmk, &log);
    QEL facade(&core, &fmk, &log);
    qel::URI uri(&fmk, &log);
    facade.mode({Web::flag_t::NOT_INFO});
    facade.waitTimeDetect(seconds, seconds, 5);
    const qel::URI::URL target = uri.parse(url);
    // Anything but PUT goes out as a POST, so a further method in the case table would need its
    // own branch here.
    const std::vector<char> result = method == method_t::PUT ? facade.PUT(target, body.data(), body.size(), {})
                                                             : facade.POST(target, body.data(), body.size(), {});
    return std::string(result.begin(), result.end());
}

// A streamed request: the head, then the whole body in one send, read back through "raw".
std::string streamed(const std::string& origin, method_t method, const std::string& body) {
    qel::Framework fmk;
    RecordingLog log;
    qel::client::Core core(&fmk, &log);
    Http1 client(&core, &fmk, &log);
    qel::URI uri(&fmk, &log);
    client.mode({Web::flag_t::NOT_INFO});
    client.waitTimeDetect(20, 20, 5);
    std::string answer;
    auto& events = client.events();
    events.on(Web::ACTIVE, [&](Web::mode_t mode) {
        // Any mode but CONNECT stops the client, so a lost connection ends start() and the test
        // fails on its answer instead of waiting on.
        if (mode != Web::mode_t::CONNECT) return client.stop();
        // The head leaves before the body, so the length must be stated here; the sink then reads
        // by Content-Length and not by chunks.
        const Web::headers_t head = {{"Content-Length", std::to_string(body.size())}};
        // The final false keeps the request open for the body; the true on the next send closes
        // it.
        EXPECT_EQ(client.send(uri.parse(origin + "/streamed"), method, head, false), 1);
        EXPECT_TRUE(client.send(body.data(), body.size(), true));
    });
    events.on(Web::RAW, [&](const char* data, uint64_t size) {
        answer.append(data, size);
        const size_t blank = answer.find("\r\n\r\n");
        // The answer may come in pieces, so it is gathered until it holds the head, the 4 bytes of
        // the blank line and the 64 hex digits of a SHA-256.
        if (blank != std::string::npos && answer.size() >= blank + 4 + 64) client.stop();
        return false;
    });
    client.init(origin, {});
    client.start();
    EXPECT_TRUE(log.texts(qel::Log::flag_t::WARNING).empty()) << ::testing::PrintToString(log.texts());
    const size_t blank = answer.find("\r\n\r\n");
    // Without a complete head the raw text is returned, so the caller's failed comparison shows
    // what did arrive.
    return blank == std::string::npos ? answer : answer.substr(blank + 4);
}

TEST(Http1Upload, LargeBodiesArriveWhole) {
    const Watchdog watchdog(280s, "the uploads");
    // In nginx a client_max_body_size of 0 lifts the limit, whose default of 1 MB would refuse
    // these bodies with a 413. create_full_put_path makes the missing "up" directory on the first
    // PUT.
    Nginx nginx("    location /up/ { dav_methods PUT; client_max_body_size 0; create_full_put_path on; }\n");
    HashSink sink;
    const std::string origin = "http://127.0.0.1:" + std::to_string(nginx.port);
    const std::string small = noise(20 * MB);
    const std::string large = noise(100 * MB);
    const struct {
        const char* what;
        path_t path;
        method_t method;
        // A reference, so the nine cases share two bodies and none copies 100 MB. Its address also
        // tells below which digest belongs to the case.
        const std::string& body;
        bool toNginx; // a WebDAV PUT, the stored file compared; else the sink's digest
    } cases[] = {
        {"the facade's PUT of 20 MB to nginx", path_t::FACADE, method_t::PUT, small, true},
        {"the facade's POST of 20 MB", path_t::FACADE, method_t::POST, small, false},
        {"the facade's PUT of 100 MB", path_t::FACADE, method_t::PUT, large, false},
        {"the facade's POST of 100 MB", path_t::FACADE, method_t::POST, large, false},
        {"a queued PUT of 20 MB to nginx", path_t::QUEUED, method_t::PUT, small, true},
        {"a queued POST of 20 MB", path_t::QUEUED, method_t::POST, small, false},
        {"a queued PUT of 100 MB to nginx", path_t::QUEUED, method_t::PUT, large, true},
        {"a queued POST of 100 MB", path_t::QUEUED, method_t::POST, large, false},
        {"a streamed PUT of 100 MB", path_t::STREAMED, method_t::PUT, large, false},
    };
    const std::string smallDigest = sha256(small), largeDigest = sha256(large);
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& digest = &c.body == &small ? smallDigest : largeDigest;
        // Each case has a name of its own, so a file stored by an earlier case cannot pass for the
        // result of a later one.
        const std::string name = "/up/" + std::to_string(++number);
        const std::string base = c.toNginx ? origin : sink.url("");
        std::string answer;
        uint32_t code = 0;
        if (c.path == path_t::FACADE) {
            RecordingLog log;
            answer = uploaded(base + name, c.method, c.body, log, 20);
            EXPECT_TRUE(log.texts(qel::Log::flag_t::WARNING).empty()) << ::testing::PrintToString(log.texts());
        } else if (c.path == path_t::QUEUED) {
            ClientRun<Http1> run;
            run.client.waitTimeDetect(20, 20, 5);
            run.requests.push_back(run.request(c.method, base + name, c.body));
            run.go(base);
            // Has to be an ASSERT: the lines below read completes[0].
            ASSERT_EQ(run.completes.size(), 1u) << ::testing::PrintToString(run.log.texts());
            code = run.completes[0].code;
            answer = run.completes[0].body;
            EXPECT_TRUE(run.log.texts(qel::Log::flag_t::WARNING).empty()) << ::testing::PrintToString(run.log.texts());
        } else {
            answer = streamed(base, c.method, c.body);
        }
        if (c.toNginx) {
            // The facade hands back only the body, so the status is known for queued requests
            // alone. It is 201 and not 204 because the file did not exist before.
            if (c.path == path_t::QUEUED) {
                EXPECT_EQ(code, 201u);
            }
            std::ifstream stored(nginx.dir.file("www" + name), std::ios::binary);
            // The extra parentheses around the first argument keep this from being parsed as a
            // function declaration.
            const std::string bytes((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
            EXPECT_EQ(bytes.size(), c.body.size());
            EXPECT_EQ(sha256(bytes), digest);
        } else {
            // For a 20 MB body the expected text is the 64 digits followed by " 20000000", so both
            // content and length must match.
            EXPECT_EQ(answer, digest + " " + std::to_string(c.body.size()));
        }
    }
}

TEST(Http1Upload, ABodyCutByTheServerFailsWithALine) {
    const Watchdog watchdog(60s, "the cut upload");
    // Reads the head and a little of the body, then closes.
    LoopbackServer cutter("127.0.0.1", 0, 10s, [](int fd, size_t) {
        // One read takes at most 65536 of the 20000000 bytes, so the body cannot have been read
        // whole when the handler returns.
        char block[65536];
        ::recv(fd, block, sizeof block, 0);
    });
    RecordingLog log;
    const std::string result =
        uploaded("http://127.0.0.1:" + std::to_string(cutter.port()) + "/up", method_t::PUT, noise(20 * MB), log, 5);
    EXPECT_TRUE(result.empty());
    // Either level will do: the test asks that the failure leaves a line, not how severe that line
    // is.
    EXPECT_FALSE(log.texts(qel::Log::flag_t::WARNING).empty() && log.texts(qel::Log::flag_t::CRITICAL).empty())
        << ::testing::PrintToString(log.texts());
}

} // namespace
