// Authorization: algorithm names, parameter lists, the Digest response (published vectors) and
// the client side that reads challenges and answers them.

#include "http/client_auth.hpp"
#include "http/server_auth.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include "support/log.hpp"

#include <gtest/gtest.h>

#include <regex>

using qel::Authorization;
using hash_t = Authorization::hash_t;
using type_t = Authorization::type_t;

namespace {

// Tests the authorization module from header text to answer: algorithm names and parameter lists
// first, then the Digest calculation, then whole challenges. A challenge goes in through header(),
// which sets the scheme and the Digest record. The user, pass and uri calls supply the rest, and
// auth(method) builds the value to send or returns an empty string when a part is missing. State
// stays in the client between calls, so the order of steps inside a test matters. Rows that must
// not influence each other build their own client instead of using the fixture's.
class AuthTest : public ::testing::Test {
protected:
    AuthTest() : log(&fmk), client(&fmk, &log) {}

    // Every line logged, each ended by a newline.
    std::string logged() const { return log.joined(); }

    // The value of one parameter of an Authorization value, quotes removed.
    std::string param(const std::string& value, const std::string& key) const {
        // Cutting after the first space drops the scheme word, so "Digest nc=1" is parsed as
        // "nc=1". Without a space find() gives npos, and npos + 1 wraps to 0, so the whole value
        // is parsed. The first match is returned if a name occurs twice.
        for (const auto& [name, item] : client.params(value.substr(value.find(' ') + 1)))
            if (name == key) return item;
        // A marker rather than an empty string, so that a missing parameter can be told from one
        // that is present with an empty value.
        return "<none>";
    }

    // Must stay declared before log and client: members are built in declaration order, and the
    // constructor hands this address to both.
    qel::Framework fmk;
    ezo::test::RecordingLog log;
    qel::client::Auth client;
};

TEST_F(AuthTest, AlgorithmNames) {
    // Writing has a fallback: NONE and the raw value 7 both come out as "MD5". The written form is
    // not uniform either, since SHA-256 has a hyphen and the others have none.
    const std::pair<hash_t, const char*> written[] = {
        {hash_t::SHA256, "SHA-256"}, {hash_t::SHA1, "SHA1"}, {hash_t::SHA224, "SHA224"}, {hash_t::SHA384, "SHA384"},
        {hash_t::SHA512, "SHA512"},  {hash_t::MD5, "MD5"},   {hash_t::NONE, "MD5"},      {hash_t(7), "MD5"}};
    for (const auto& [kind, name] : written) EXPECT_EQ(client.algorithm(kind), name);

    // Reading is looser than writing: case is ignored and so are hyphens wherever they stand,
    // which is why even "SHA-2-5-6" is SHA256.
    const std::pair<const char*, hash_t> read[] = {{"sha-256", hash_t::SHA256},   {"Sha256", hash_t::SHA256},
                                                   {"SHA-2-5-6", hash_t::SHA256}, {"SHA256", hash_t::SHA256},
                                                   {"sha-1", hash_t::SHA1},       {"md5", hash_t::MD5},
                                                   {"SHA-512", hash_t::SHA512}};
    for (const auto& [name, kind] : read) {
        hash_t found = hash_t::NONE;
        EXPECT_TRUE(client.algorithm(name, found)) << name;
        EXPECT_EQ(found, kind) << name;
    }
    // Names that merely begin like a known one are refused, as is an empty name. Taking
    // "SHA-512-256" for SHA512 would produce a digest of another algorithm.
    for (const char* name : {"MD5-sess", "SHA-512-256", ""}) {
        // Preset to a kind none of these names could give, so the check below proves that a failed
        // read leaves the output alone. Challenge reading depends on this to keep its earlier
        // algorithm.
        hash_t kept = hash_t::SHA384;
        EXPECT_FALSE(client.algorithm(name, kept)) << name;
        EXPECT_EQ(kept, hash_t::SHA384);
    }
}

TEST_F(AuthTest, ParameterLists) {
    using params_t = Authorization::params_t;
    // The rules by row: a comma inside quotes does not split, blanks are trimmed outside quotes
    // but kept inside, an item without "=" gets an empty value, and an item without a name is
    // dropped. Text after a closing quote is ignored, a backslash takes the next character
    // literally, and an unterminated quote runs to the end of the text. Key case is preserved, so
    // "Key" and "KEY" remain two entries.
    const std::pair<std::string, params_t> rows[] = {
        {"realm=\"a, b\", nonce=abc , qop=auth", {{"realm", "a, b"}, {"nonce", "abc"}, {"qop", "auth"}}},
        {"a=1,,b", {{"a", "1"}, {"b", ""}}},
        {"=x, y=2", {{"y", "2"}}},
        {"k=  ", {{"k", ""}}},
        {"q=\"q\"tail, r=1", {{"q", "q"}, {"r", "1"}}},
        {"x=\"a\\\"b\"", {{"x", "a\"b"}}},
        {"x=\"unterminated, y=1", {{"x", "unterminated, y=1"}}},
        {"x=\"ends\\", {{"x", "ends\\"}}},
        {"Key = Value , KEY=\" spaced \"", {{"Key", "Value"}, {"KEY", " spaced "}}},
        {"", {}},
        {" , ,", {}},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(client.params(text), expected) << text;
}

TEST_F(AuthTest, ResponseVectors) {
    // RFC 2617 section 3.5 and RFC 7616 section 3.9.1.
    const struct {
        hash_t kind;
        const char* user;
        // The first row has a capital "Of" and the others do not. The digest depends on each
        // letter, so making the rows alike would break the first one.
        const char* password;
        const char* realm;
        const char* nonce;
        const char* cnonce;
        const char* expected;
    } rows[] = {
        {hash_t::MD5, "Mufasa", "Circle Of Life", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
         "0a4f113b", "6629fae49393a05397450978507c4ef1"},
        {hash_t::MD5, "Mufasa", "Circle of Life", "http-auth@example.org",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
         "8ca523f5e9506fed4657c9700eebdbec"},
        {hash_t::SHA256, "Mufasa", "Circle of Life", "http-auth@example.org",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const auto& row : rows) {
        // response() takes its algorithm from this call, so it has to come before each
        // calculation.
        client.type(type_t::DIGEST, row.kind);
        Authorization::Digest record;
        record.realm = row.realm;
        record.nonce = row.nonce;
        record.cnonce = row.cnonce;
        // The counter goes into the hash as this eight-digit text, not as a number. No qop is set
        // here: the expected values are those for "auth", so the record's default has to be that.
        record.nc = "00000001";
        record.uri = "/dir/index.html";
        record.hash = hash_t::SHA512; // the own kind counts, not the record's
        EXPECT_EQ(client.response("GET", row.user, row.password, record), row.expected);
    }
}

TEST_F(AuthTest, ResponseLengthsAndMissingParts) {
    Authorization::Digest record;
    record.nonce = "n";
    record.cnonce = "c";
    // Lengths are in hex digits, two for each digest byte: SHA-256 gives 32 bytes and so 64
    // characters.
    const std::pair<hash_t, size_t> lengths[] = {{hash_t::MD5, 32},    {hash_t::SHA1, 40},   {hash_t::SHA224, 56},
                                                 {hash_t::SHA256, 64}, {hash_t::SHA384, 96}, {hash_t::SHA512, 128}};
    for (const auto& [kind, size] : lengths) {
        client.type(type_t::DIGEST, kind);
        EXPECT_EQ(client.response("GET", "u", "p", record).size(), size);
    }
    // NONE yields no response at all, although algorithm() writes the same kind as "MD5".
    client.type(type_t::DIGEST, hash_t::NONE);
    EXPECT_EQ(client.response("GET", "u", "p", record), "");
    client.type(type_t::DIGEST, hash_t::MD5);
    // Each round leaves out exactly one of method, user and password; any one missing is enough
    // for an empty result.
    for (const auto& [method, user, password] : {std::tuple{"", "u", "p"}, {"GET", "", "p"}, {"GET", "u", ""}})
        EXPECT_EQ(client.response(method, user, password, record), "");
    // Only the cnonce is removed and the nonce stays, so the empty result can be put down to the
    // cnonce alone.
    Authorization::Digest noCnonce = record;
    noCnonce.cnonce.clear();
    EXPECT_EQ(client.response("GET", "u", "p", noCnonce), "");
}

TEST_F(AuthTest, ChallengeSchemes) {
    const struct {
        const char* challenge;
        // The scheme set before the challenge is read. The Bearer row starts from BASIC to show
        // that an unsupported scheme leaves the earlier choice in place.
        type_t before;
        type_t after;
    } rows[] = {
        {"Basic realm=\"x\"", type_t::NONE, type_t::BASIC},
        {"Basic realm=\"digest area\"", type_t::NONE, type_t::BASIC},
        {"Basic realm=\"a\", Digest realm=\"b\", nonce=\"n\"", type_t::NONE, type_t::DIGEST},
        {"Bearer realm=\"x\"", type_t::BASIC, type_t::BASIC},
        {"Bearer error=\"digest\"", type_t::NONE, type_t::NONE},
        {"Digested realm=\"x\"", type_t::NONE, type_t::NONE},
        {"DIGEST", type_t::NONE, type_t::DIGEST},
    };
    // A scheme counts only as a whole word outside quotes, in either case: "digest area" inside a
    // realm and "Digested" do not select Digest. When one value offers both Basic and Digest,
    // Digest wins.
    for (const auto& row : rows) {
        qel::client::Auth auth(&fmk, &log);
        auth.type(row.before, hash_t::MD5);
        auth.header(row.challenge);
        EXPECT_EQ(auth.type(), row.after) << row.challenge;
    }
    qel::client::Auth basic(&fmk, &log);
    basic.header("Basic realm=\"elsewhere\"");
    EXPECT_EQ(basic.digest().realm, Authorization::DEFAULT_REALM); // a Basic challenge reads no parameter

    qel::client::Auth both(&fmk, &log);
    both.header("Digest realm=\"first\", nonce=\"n\", Basic realm=\"second\", opaque=\"late\"");
    EXPECT_EQ(both.digest().realm, "first"); // the key of that pair is "Basic realm"
    EXPECT_EQ(both.digest().opaque, "late"); // read to the end of the value
}

TEST_F(AuthTest, ChallengeParameters) {
    // Only "auth-int" is offered, yet the record below holds "auth", the one form of qop the
    // answers use here. The unquoted upper-case TRUE also has to count as stale.
    client.header("Digest realm=\"r\", nonce=\"n1\", opaque=\"o\", algorithm=SHA-256, qop=\"auth-int\", stale=TRUE");
    EXPECT_EQ(client.digest().realm, "r");
    EXPECT_EQ(client.digest().nonce, "n1");
    EXPECT_EQ(client.digest().opaque, "o");
    EXPECT_EQ(client.digest().hash, hash_t::SHA256);
    EXPECT_EQ(client.digest().qop, "auth");
    EXPECT_TRUE(client.stale());
    client.header("Digest nonce=\"n1\", stale=\"true\", qop=\"auth,auth-int\", algorithm=MD5-sess");
    EXPECT_TRUE(client.stale());
    EXPECT_EQ(client.digest().hash, hash_t::SHA256); // an unknown name changes nothing
    EXPECT_EQ(client.digest().opaque, "");           // an opaque belongs to its own challenge
    client.header("Digest nonce=\"n1\", stale=false");
    EXPECT_FALSE(client.stale());
    client.header("Digest nonce=\"n1\", stale=true");
    // A challenge of an unsupported scheme still clears the stale flag, so a flag from an earlier
    // challenge cannot outlive it.
    client.header("Bearer x=1");
    EXPECT_FALSE(client.stale());
}

TEST_F(AuthTest, BasicAnswer) {
    client.header("Basic realm=\"x\"");
    // With the scheme known but no credentials, and then with a user but no password, there is no
    // answer; an empty string tells the caller to send no header.
    EXPECT_EQ(client.auth("get"), "");
    client.user("Aladdin");
    EXPECT_EQ(client.auth("get"), "");
    client.pass("open sesame");
    // The text after the scheme is the Base64 form of "Aladdin:open sesame".
    EXPECT_EQ(client.auth("get"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    client.pass("");
    EXPECT_EQ(client.auth("get"), "");
}

TEST_F(AuthTest, DigestAnswerCountsAndClientNonces) {
    client.user("Mufasa");
    client.pass("Circle of Life");
    // An empty URI is sent as "/", which the uri check below confirms.
    client.uri("");
    client.header("Digest realm=\"r\", nonce=\"n1\", opaque=\"o\"");
    const std::string first = client.auth("get");
    EXPECT_EQ(param(first, "nc"), "00000001");
    EXPECT_EQ(param(first, "uri"), "/");
    EXPECT_EQ(param(first, "opaque"), "o");
    EXPECT_TRUE(std::regex_match(param(first, "cnonce"), std::regex("[0-9a-f]{32}")));
    const std::string cnonce = param(first, "cnonce");
    // Eight more answers after the first make nine, so the next is the tenth. Its counter must
    // read 0000000a, which a decimal counter would show as 00000010.
    for (int answer = 2; answer < 10; ++answer) client.auth("get");
    const std::string tenth = client.auth("GET");
    EXPECT_EQ(param(tenth, "nc"), "0000000a");
    EXPECT_EQ(param(tenth, "cnonce"), cnonce);
    // Fixes the order of the parameters and which of them are quoted: algorithm, qop and nc are
    // written bare, the rest in quotes.
    EXPECT_TRUE(std::regex_match(tenth, std::regex("Digest username=\"Mufasa\", realm=\"r\", nonce=\"n1\", uri=\"/\", "
                                                   "algorithm=MD5, qop=auth, nc=0000000a, cnonce=\"[0-9a-f]{32}\", "
                                                   "opaque=\"o\", response=\"[0-9a-f]{32}\"")))
        << tenth;

    client.header("Digest realm=\"r\", nonce=\"n1\", opaque=\"o\""); // the same nonce keeps counting
    EXPECT_EQ(param(client.auth("get"), "nc"), "0000000b");
    // The counter belongs to the nonce: a new nonce starts again at 1 and draws a new cnonce.
    client.header("Digest realm=\"r\", nonce=\"n2\", opaque=\"o\"");
    const std::string renewed = client.auth("get");
    EXPECT_EQ(param(renewed, "nc"), "00000001");
    EXPECT_NE(param(renewed, "cnonce"), cnonce);
    EXPECT_EQ(logged().find("Circle"), std::string::npos);
}

TEST_F(AuthTest, DigestAnswerQuotingAndRefusals) {
    client.user("a\"b\\c");
    client.pass("p");
    client.uri("/x");
    client.header("Digest realm=\"r\", nonce=\"n\"");
    // The user a"b\c has to appear as a\"b\\c inside the quotes. Reading the answer back through
    // params() must undo exactly that.
    const std::string answer = client.auth("get");
    EXPECT_NE(answer.find("username=\"a\\\"b\\\\c\""), std::string::npos) << answer;
    EXPECT_EQ(answer.find("opaque="), std::string::npos); // none was offered
    EXPECT_EQ(param(answer, "username"), "a\"b\\c");

    // A line break in the URI would end the header line early, so no answer is built. The explicit
    // length 4 keeps the NUL in the second string, which would otherwise stop at "nul".
    for (const std::string& bad : {std::string("line\r\nX: 1"), std::string("nul\0", 4)}) {
        qel::client::Auth auth(&fmk, &log);
        auth.user("u");
        auth.pass("p");
        auth.uri(bad);
        auth.header("Digest realm=\"r\", nonce=\"n\"");
        EXPECT_EQ(auth.auth("get"), "");
    }
    qel::client::Auth noNonce(&fmk, &log);
    noNonce.user("u");
    noNonce.pass("p");
    noNonce.header("Digest realm=\"r\"");
    EXPECT_EQ(noNonce.auth("get"), "");
    EXPECT_EQ(noNonce.auth(""), "");
}

TEST_F(AuthTest, StrongestChallengeIsChosen) {
    const struct {
        std::vector<std::string> challenges;
        // The chosen challenge is returned as it was received, ready for header(); empty means
        // that none can be answered.
        std::string chosen;
    } rows[] = {
        {{"Basic realm=\"a\"", "Digest realm=\"a\", algorithm=MD5", "Digest realm=\"a\", algorithm=SHA-256"},
         "Digest realm=\"a\", algorithm=SHA-256"},
        {{"Digest realm=\"a\", algorithm=SHA-256", "Digest realm=\"b\", algorithm=SHA-256"},
         "Digest realm=\"a\", algorithm=SHA-256"},
        {{"Basic realm=\"a\"", "Digest realm=\"a\""}, "Digest realm=\"a\""},
        {{"Digest realm=\"a\", algorithm=SHA-512-256", "Basic realm=\"a\""}, "Basic realm=\"a\""},
        {{"Bearer realm=\"a\"", "Negotiate"}, ""},
        {{}, ""},
    };
    // A stronger algorithm wins and the first of equals is kept. A Digest naming an unknown
    // algorithm is passed over, even in favour of Basic.
    for (const auto& row : rows) EXPECT_EQ(client.choose(row.challenges), row.chosen);
}

TEST_F(AuthTest, StateCopiesThroughItsView) {
    client.user("u");
    client.pass("p");
    client.header("Digest realm=\"r\", nonce=\"n\", opaque=\"o\", algorithm=SHA-256");
    client.auth("get");
    qel::client::Auth other(&fmk, &log);
    other.data(client.data());
    EXPECT_EQ(other.type(), type_t::DIGEST);
    EXPECT_EQ(other.digest().cnonce, client.digest().cnonce);
    EXPECT_EQ(other.digest().nc, "00000001");
    // The second client was never given a user or password, so an answer here shows that the
    // credentials were copied too. The counter continues at 2 because the nonce came along.
    EXPECT_EQ(param(other.auth("get"), "nc"), "00000002");
    other.data(qel::client::Auth::Data{}); // an incomplete view copies nothing
    EXPECT_EQ(other.type(), type_t::DIGEST);
}

TEST_F(AuthTest, AnswersVerifyOnTheServerSide) {
    for (const hash_t kind : {hash_t::MD5, hash_t::SHA256, hash_t::SHA512}) {
        qel::server::Auth server(&fmk, &log);
        server.type(type_t::DIGEST, kind);
        server.realm("test area");
        // An unknown user gets an empty password from this lookup.
        server.extractPassCallback([](const std::string& user) { return user == "alice" ? "s3cret" : ""; });
        qel::client::Auth auth(&fmk, &log);
        auth.user("alice");
        auth.pass("s3cret");
        auth.uri("/private/?a=1");
        // Converting the server object to a string gives its challenge, which the client reads as
        // if it had come in a response.
        auth.header(static_cast<std::string>(server));
        // Three answers to one challenge, so the server has to accept a rising counter on the same
        // nonce. The client is given "post" and the server checks "POST": both must hash the
        // method in the same case.
        for (int round = 0; round < 3; ++round) {
            server.header(auth.auth("post"));
            EXPECT_TRUE(server.check("POST")) << static_cast<int>(kind);
        }
        // Only the password changes; nonce and URI stay, so a refusal can only come from the
        // digest.
        auth.pass("wrong");
        server.header(auth.auth("post"));
        EXPECT_FALSE(server.check("POST"));
    }
    // Neither side may write the password to the log, even after a failed check.
    EXPECT_EQ(logged().find("s3cret"), std::string::npos);
}

} // namespace
