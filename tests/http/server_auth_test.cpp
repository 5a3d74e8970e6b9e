// Server authentication: challenges and their renewal, reading Authorization values, every
// refusal of a Digest answer, the replay table and its eviction, with an injected clock.

#include "http/client_auth.hpp"
#include "http/server_auth.hpp"
#include "sys/framework.hpp"
#include "sys/hash.hpp"
#include "sys/log.hpp"

#include "support/log.hpp"

#include <gtest/gtest.h>

#include <regex>

using qel::Authorization;
using hash_t = Authorization::hash_t;
using type_t = Authorization::type_t;

namespace {

constexpr uint64_t T0 = 1'700'000'000'000; // ms
constexpr uint64_t MINUTE = 60'000;

// Works both ends of the exchange: the server issues challenges and checks answers, and the
// client-side helper computes the responses. Tests move time by assigning to now, which the
// server's clock reads at each call.
class ServerAuthTest : public ::testing::Test {
protected:
    ServerAuthTest() : log(&fmk), server(&fmk, &log), helper(&fmk, &log) {
        server.clock([this] { return now; });
        server.type(type_t::DIGEST, hash_t::MD5);
        server.realm("area");
        // An unknown user gets an empty password, which the server treats as a refusal and not as
        // a password to compare.
        server.extractPassCallback([](const std::string& user) { return user == "alice" ? "pw" : ""; });
    }

    // Every line logged, each ended by a newline.
    std::string logged() const { return log.joined(); }

    // The value of one challenge parameter.
    std::string param(const std::string& challenge, const std::string& key) const {
        // The scheme word before the first blank is cut off, so that only the parameters are
        // split.
        for (const auto& [name, value] : helper.params(challenge.substr(challenge.find(' ') + 1)))
            if (name == key) return value;
        // A text no challenge contains, so a missing parameter cannot pass for an empty one.
        return "<none>";
    }

    // A Digest answer to the last challenge, every field chosen by the test.
    struct Answer {
        // Tests name only the fields they change, and must name them in the order declared here.
        std::string user = "alice";
        std::string password = "pw";
        std::string method = "GET";
        std::string uri = "/a";
        std::string nc = "00000001";
        std::string cnonce = "c0ffee";
        std::string nonce = {};  // empty: the server's current one
        std::string opaque = {}; // empty: the server's current one
        bool upperResponse = false;
    };
    // Takes a copy because the empty nonce and opaque are filled in here. The response is hashed
    // over the same values that go into the header, so a wrong field is refused for itself and not
    // for a mismatched hash.
    std::string answer(Answer a) {
        const auto& own = server.digest();
        if (a.nonce.empty()) a.nonce = own.nonce;
        if (a.opaque.empty()) a.opaque = own.opaque;
        // The helper follows the hash of the server's challenge, or its response could never
        // match.
        helper.type(type_t::DIGEST, own.hash);
        Authorization::Digest record;
        record.realm = own.realm;
        record.nonce = a.nonce;
        record.cnonce = a.cnonce;
        record.nc = a.nc;
        record.uri = a.uri;
        std::string response = helper.response(a.method, a.user, a.password, record);
        if (a.upperResponse)
            for (char& c : response) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return "Digest username=\"" + a.user + "\", realm=\"" + own.realm + "\", nonce=\"" + a.nonce + "\", uri=\"" +
               a.uri + "\", qop=auth, nc=" + a.nc + ", cnonce=\"" + a.cnonce + "\", opaque=\"" + a.opaque +
               "\", response=\"" + response + "\"";
    }
    // The method given here is what the server checks, while the one in the answer is what was
    // hashed. Letting the two differ tests a response made for another method.
    bool verify(const Answer& a, const std::string& method = "GET") {
        server.header(answer(a));
        return server.check(method);
    }
    // The conversion is more than a read: it can renew the nonce, and it uses up the stale mark.
    std::string challenge() { return static_cast<std::string>(server); }

    // The members are built in this order, and the later ones take the addresses of the framework
    // and the log.
    qel::Framework fmk;
    ezo::test::RecordingLog log;
    qel::server::Auth server;
    qel::client::Auth helper;
    uint64_t now = T0;
};

TEST_F(ServerAuthTest, BasicChallengeAndValues) {
    server.type(type_t::BASIC, hash_t::MD5);
    // The realm "area" set by the fixture does not show in this Basic challenge, which carries a
    // general text.
    EXPECT_EQ(challenge(), "Basic realm=\"Please login for access\", charset=\"UTF-8\"");
    std::vector<std::pair<std::string, std::string>> logins;
    // The callback is also asked for unreadable credentials, then with an empty user and password,
    // so it has to refuse those itself.
    server.authCallback([&](const std::string& user, const std::string& password) {
        logins.emplace_back(user, password);
        return user == "u";
    });
    qel::Hash hash(&log);
    const auto basic = [&](const std::string& credentials) {
        return "Basic " + hash.encode<std::string>(credentials.data(), credentials.size(), qel::Hash::cipher_t::BASE64);
    };
    // Only the first colon separates: the user is u and the password is p:q.
    server.header(basic("u:p:q"));
    EXPECT_TRUE(server.check("GET"));
    server.header(basic("nocolon"));
    EXPECT_FALSE(server.check("GET"));
    server.header("Basic    ");
    EXPECT_FALSE(server.check("GET"));
    EXPECT_EQ(logins, (std::vector<std::pair<std::string, std::string>>{{"u", "p:q"}, {"", ""}, {"", ""}}));
    EXPECT_EQ(logged().find("p:q"), std::string::npos);

    qel::server::Auth undecided(&fmk, &log);
    undecided.type(type_t::BASIC, hash_t::MD5);
    undecided.header(basic("u:p"));
    // Without a callback nobody can approve the login, so it is refused.
    EXPECT_FALSE(undecided.check("GET"));
    qel::server::Auth none(&fmk, &log);
    EXPECT_EQ(static_cast<std::string>(none), "");
    EXPECT_FALSE(none.check("GET"));
}

TEST_F(ServerAuthTest, DigestChallengeRenewal) {
    const std::string first = challenge();
    EXPECT_TRUE(std::regex_match(first, std::regex("Digest realm=\"area\", qop=\"auth\", stale=FALSE, algorithm=MD5, "
                                                   "nonce=\"[0-9a-f]{48}\", opaque=\"[0-9a-f]{32}\"")))
        << first;
    EXPECT_EQ(param(first, "nonce").substr(0, 16), "0000018bcfe56800"); // T0 in hexadecimal
    // The nonce lives 30 minutes: after 29 the challenge is unchanged, and one minute later it is
    // renewed. The renewal keeps the opaque value, starts the count again and says stale once, so
    // the challenge after it reads FALSE.
    now += 29 * MINUTE;
    EXPECT_EQ(challenge(), first);
    now += MINUTE;
    const std::string renewed = challenge();
    EXPECT_EQ(param(renewed, "stale"), "TRUE");
    EXPECT_NE(param(renewed, "nonce"), param(first, "nonce"));
    EXPECT_EQ(param(renewed, "opaque"), param(first, "opaque"));
    EXPECT_EQ(server.digest().nc, "00000000");
    EXPECT_EQ(param(challenge(), "stale"), "FALSE");
}

TEST_F(ServerAuthTest, FailedNonceMakesTheNextChallengeStale) {
    const std::string first = challenge();
    now += 30 * MINUTE; // the nonce has expired, but no challenge was asked since
    EXPECT_FALSE(verify({.cnonce = "stale1"}));
    // Ten minutes after the first challenge the nonce would be young enough again. The renewal can
    // therefore come only from the failed check, which the server has to remember.
    now -= 20 * MINUTE;
    const std::string next = challenge();
    EXPECT_EQ(param(next, "stale"), "TRUE");
    EXPECT_NE(param(next, "nonce"), param(first, "nonce"));
}

TEST_F(ServerAuthTest, HashKindsOfTheChallenge) {
    // A nonce is 16 digits of time followed by one hash, and the opaque value is one hash long:
    // SHA-256 gives 16 + 64 = 80 and 64. The kind NONE falls back to MD5.
    const struct {
        hash_t kind;
        const char* name;
        size_t nonce;
        size_t opaque;
    } rows[] = {{hash_t::SHA256, "SHA-256", 80, 64},
                {hash_t::NONE, "MD5", 48, 32},
                {hash_t::SHA512, "SHA512", 144, 128},
                {hash_t::MD5, "MD5", 48, 32}};
    for (const auto& row : rows) {
        qel::server::Auth auth(&fmk, &log);
        auth.type(type_t::DIGEST, row.kind);
        const std::string text = static_cast<std::string>(auth);
        EXPECT_EQ(param(text, "algorithm"), row.name);
        EXPECT_EQ(param(text, "nonce").size(), row.nonce);
        EXPECT_EQ(param(text, "opaque").size(), row.opaque);
    }
}

TEST_F(ServerAuthTest, DigestRefusals) {
    challenge();
    // This accepted answer proves that the defaults are good and uses up the count that the first
    // row below replays.
    ASSERT_TRUE(verify({.cnonce = "good"}));
    const std::string nonce = server.digest().nonce;
    std::string upperNonce = nonce;
    // The time part of this nonce contains letters, so the upper-case form always differs from the
    // original.
    for (char& c : upperNonce) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string altered = nonce;
    // Picks a digit that is surely different, whatever the nonce ends in.
    altered.back() = altered.back() == '0' ? '1' : '0';
    // Each row spoils one thing and, apart from the replay, has a client nonce of its own, so it
    // cannot be refused merely as a repeat.
    const struct {
        const char* name;
        Answer answer;
        const char* method;
    } rows[] = {
        {"replayed", {.cnonce = "good"}, "GET"},
        {"count 0", {.nc = "00000000", .cnonce = "r1"}, "GET"},
        {"count not hexadecimal", {.nc = "0000000g", .cnonce = "r2"}, "GET"},
        {"count of 17 digits", {.nc = "00000000000000001", .cnonce = "r3"}, "GET"},
        {"unknown user", {.user = "bob", .cnonce = "r4"}, "GET"},
        {"wrong password", {.password = "nope", .cnonce = "r5"}, "GET"},
        {"other method", {.cnonce = "r6"}, "POST"},
        {"no method", {.cnonce = "r7"}, ""},
        {"nonce in upper case", {.cnonce = "r8", .nonce = upperNonce}, "GET"},
        {"altered nonce", {.cnonce = "r9", .nonce = altered}, "GET"},
        {"nonce of another secret", {.cnonce = "r10", .nonce = nonce.substr(0, 16) + std::string(32, 'a')}, "GET"},
        {"short nonce", {.cnonce = "r12", .nonce = nonce.substr(0, 16)}, "GET"},
        {"other opaque", {.cnonce = "r13", .opaque = "0123"}, "GET"},
    };
    for (const auto& row : rows) EXPECT_FALSE(verify(row.answer, row.method)) << row.name;
    EXPECT_TRUE(verify({.cnonce = "upper", .upperResponse = true})); // the response's case is free
}

TEST_F(ServerAuthTest, NonceFromTheFuture) {
    now = T0 + MINUTE;
    challenge();
    // The clock goes back one minute, so the nonce carries a later time than now. It is refused,
    // and the next challenge is stale although the nonce has no age by then.
    now = T0;
    EXPECT_FALSE(verify({.cnonce = "future"}));
    now = T0 + MINUTE;
    EXPECT_EQ(param(challenge(), "stale"), "TRUE");
}

TEST_F(ServerAuthTest, MissingCallbacksRefuse) {
    qel::server::Auth bare(&fmk, &log);
    bare.type(type_t::DIGEST, hash_t::MD5);
    static_cast<std::string>(bare);
    helper.user("alice");
    helper.pass("pw");
    helper.uri("/a");
    helper.header(static_cast<std::string>(bare));
    // The helper reads the real challenge and answers it as a client would, so the missing
    // password callback is what stands in the way.
    bare.header(helper.auth("get"));
    EXPECT_FALSE(bare.check("GET"));
    // An empty password from the callback refuses just as a missing callback does.
    bare.extractPassCallback([](const std::string&) { return std::string(); });
    bare.header(helper.auth("get"));
    EXPECT_FALSE(bare.check("GET"));
}

TEST_F(ServerAuthTest, CountsInAnyOrderOnce) {
    challenge();
    // All the counts share one client nonce, so only the count tells these requests apart.
    const auto count = [&](const char* nc) { return verify({.nc = nc, .cnonce = "order"}); };
    EXPECT_TRUE(count("00000005"));
    EXPECT_TRUE(count("00000003"));
    EXPECT_TRUE(count("00000004"));
    EXPECT_FALSE(count("00000004"));
    // The counts are hexadecimal: 50 is 80, so 10, which is 16, lies 64 below and is too old,
    // while 11, which is 17, lies 63 below and is still accepted.
    EXPECT_TRUE(count("00000050"));
    EXPECT_FALSE(count("00000010")); // 64 below the highest
    EXPECT_TRUE(count("00000011"));  // 63 below
    // The stored count is the last one accepted, not the highest.
    EXPECT_EQ(server.digest().nc, "00000011");
}

TEST_F(ServerAuthTest, ExpectedUri) {
    challenge();
    qel::URI uri(&fmk, &log);
    server.uri(uri.parse("http://h/a?x=1"));
    // Path and query must both match the expected address. Setting an empty address lifts the
    // rule.
    EXPECT_FALSE(verify({.uri = "/a?x=2", .cnonce = "u1"}));
    EXPECT_FALSE(verify({.uri = "/b?x=1", .cnonce = "u2"}));
    EXPECT_TRUE(verify({.uri = "/a?x=1", .cnonce = "u3"}));
    server.uri(qel::URI::URL());
    EXPECT_TRUE(verify({.uri = "/anything", .cnonce = "u4"}));
    // The slash at the end and the parameter without a value are both kept, and no equals sign is
    // added to f.
    EXPECT_EQ(server.target(uri.parse("http://h/d/e/?k=v&f")), "/d/e/?k=v&f");
}

TEST_F(ServerAuthTest, ReplayTableEvictsTheLeastRecentlyUsed) {
    // Far enough ahead that the first sweep clears what earlier tests left in the shared table.
    now = T0 + 1'000 * MINUTE;
    challenge();
    const auto digest = server.digest();
    const auto once = [&](const std::string& cnonce) {
        // One millisecond for each try gives every entry its own time, so the least recently used
        // one is definite. The nonce lives for 1,800,000 such steps, which bounds the table size
        // this test can fill.
        ++now;
        return verify({.cnonce = cnonce});
    };
    ASSERT_TRUE(once("first"));
    ASSERT_FALSE(once("first"));
    // Starts at 1 because "first" already holds one place, so the table is exactly full after the
    // loop.
    for (size_t entry = 1; entry < qel::server::Auth::REPLAY_ENTRIES; ++entry) ASSERT_TRUE(once(std::to_string(entry)));
    EXPECT_FALSE(once("1"));       // still held
    EXPECT_TRUE(once("one more")); // evicts "first", the least recently used
    // Accepting a repeated answer is the proof that its entry was evicted.
    EXPECT_TRUE(once("first"));
}

TEST_F(ServerAuthTest, StateCopiesThroughItsView) {
    challenge();
    // The header is only read here and never checked, so the user name in the copy comes from
    // parsing alone.
    server.header(answer({.cnonce = "view"}));
    qel::server::Auth other(&fmk, &log);
    other.data(server.data());
    EXPECT_EQ(other.type(), type_t::DIGEST);
    EXPECT_EQ(other.digest().nonce, server.digest().nonce);
    EXPECT_EQ(other.user(), "alice");
}

} // namespace
