// The HTTP/2 session: a client-role session joined in memory to a server-role one, the bytes
// each writes, flow control over small windows, the header list limit and deferred closing.

#include "http/http2.hpp"
#include "support/log.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

using qel::Http2;
using settings_t = Http2::settings_t;
using flag_t = Http2::flag_t;
using role_t = Http2::mode_t;
using code_t = Http2::error_t;
using Settings = std::map<settings_t, uint32_t>;

namespace {

// Runs HTTP/2 sessions without a network: what a session writes is collected in a string and
// handed to the other session as input. A Side bundles a session with the handlers that record its
// events, and the fixture joins a client side to a server side. join() sets both up, then pump()
// carries bytes back and forth until neither writes more. Tests then compare the recorded headers,
// bodies, close codes and log lines, or split the raw bytes into frames. Tests that need a fresh
// session for each case build local sides and carry the bytes themselves.
const std::string PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What the client's base announces unless told otherwise.
const Settings DEFAULTS = {{settings_t::STREAMS, 128},        {settings_t::FRAME_SIZE, 16384},
                           {settings_t::ENABLE_PUSH, 0},      {settings_t::WINDOW_SIZE, 268435455},
                           {settings_t::PAYLOAD_SIZE, 65535}, {settings_t::HEADER_TABLE_SIZE, 4096}};
// 65535 is the window HTTP/2 starts with, so a larger body has to wait for WINDOW_UPDATE frames on
// its way.
const Settings SMALL_WINDOWS = {
    {settings_t::STREAMS, 100}, {settings_t::WINDOW_SIZE, 65535}, {settings_t::PAYLOAD_SIZE, 65535}};

// No content-length is given, so a test may follow this with a body of any size or none.
const Http2::fields_t REQUEST = {
    {":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/"}};

// One frame of a byte stream.
struct Frame {
    // Counts the payload only, not the nine bytes of frame head before it.
    uint32_t length;
    uint8_t type;
    // The raw bits, whose meaning depends on the type: 0x1 is END_STREAM on DATA but ACK on PING
    // and SETTINGS.
    uint8_t flags;
    int32_t stream;
    std::string payload;
};

// Reads a number of up to four bytes, most significant first: 00 00 2a gives 42. The cast to
// uint8_t matters because a signed char of 0x80 or more would otherwise set all the higher bits.
// The caller makes sure that the bytes exist.
uint32_t big(const std::string& bytes, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// The frames after an optional preface; a torn last frame is left out.
std::vector<Frame> frames(const std::string& bytes) {
    std::vector<Frame> list;
    // Only the first bytes a client writes begin with the preface, so it is skipped when there and
    // later output is read from its start.
    size_t at = bytes.compare(0, PREFACE.size(), PREFACE) == 0 ? PREFACE.size() : 0;
    // A frame head takes nine bytes: three of length, one of type, one of flags and four of stream
    // id. The top bit of the id is reserved and masked off below.
    while (at + 9 <= bytes.size()) {
        const uint32_t length = big(bytes, at, 3);
        if (at + 9 + length > bytes.size()) break;
        list.push_back({length, static_cast<uint8_t>(bytes[at + 3]), static_cast<uint8_t>(bytes[at + 4]),
                        static_cast<int32_t>(big(bytes, at + 5, 4) & 0x7fffffff), bytes.substr(at + 9, length)});
        at += 9 + length;
    }
    return list;
}

using Entries = std::vector<std::pair<uint16_t, uint32_t>>;

// A SETTINGS payload is a row of six-byte entries, two bytes of id and four of value: 00 03 00 00
// 00 80 gives (3, 128). The order is kept, because the tests compare it as well.
Entries entries(const Frame& settings) {
    Entries list;
    for (size_t at = 0; at + 6 <= settings.payload.size(); at += 6)
        list.emplace_back(big(settings.payload, at, 2), big(settings.payload, at + 2, 4));
    return list;
}

// One side: its session, its handlers and what it wrote and received.
struct Side {
    // `frames`: whether a "frame" handler is registered.
    explicit Side(const qel::Framework* fmk, bool frames = true) : log(fmk), events(&log), session(fmk, &log) {
        // The handlers capture this, so a Side has to stay where it was built and must not be
        // copied or moved. Returning false tells the session that nothing of the block was taken.
        events.on(Http2::SEND, [this](const uint8_t* data, uint64_t size) {
            // A writer whose queue holds `room` bytes takes a block whole or not at all.
            if (wrote.size() + size > room) return false;
            wrote.append(reinterpret_cast<const char*>(data), size);
            return true;
        });
        events.on(Http2::ERROR,
                  [this](qel::Log::flag_t, qel::http::error_t code, const std::string&) { errors.push_back(code); });
        // Optional so that a test can show flow control working without this handler.
        if (frames)
            events.on(Http2::FRAME,
                      [](int32_t, Http2::direct_t, Http2::frame_t, const std::set<flag_t>&) { return 0; });
        events.on(Http2::BEGIN, [this](int32_t stream) {
            begun.push_back(stream);
            return 0;
        });
        // Fields of all streams and blocks, trailers included, go into one list in order of
        // arrival; the stream id is not kept.
        events.on(Http2::HEADER, [this](int32_t, const std::string& name, const std::string& value) {
            headers.emplace_back(name, value);
            return 0;
        });
        // Bodies of all streams are joined as they arrive. A test with interleaved streams has to
        // register its own handler to tell them apart.
        events.on(Http2::CHUNK, [this](int32_t, const uint8_t* data, uint64_t size) {
            body.append(reinterpret_cast<const char*>(data), size);
            return 0;
        });
        events.on(Http2::CLOSE, [this](int32_t stream, code_t code) {
            closed.emplace_back(stream, code);
            return 0;
        });
        // Registered before any init(), so the recorders are in place for the session's first
        // output.
        session.callback(events);
    }

    ezo::test::RecordingLog log;
    qel::Callback events;
    Http2 session;
    // The default takes everything; lowering it imitates a slow connection.
    uint64_t room = UINT64_MAX;
    // Serves as the outgoing queue: taking the bytes out both delivers them and makes room for
    // more.
    std::string wrote;
    std::string body;
    Http2::fields_t headers;
    std::vector<std::pair<int32_t, code_t>> closed;
    std::vector<qel::http::error_t> errors;
    std::vector<int32_t> begun;
};

// Both sides are built without a session, so a test can also check calls made before init(); those
// that need a connection call join().
class Http2Test : public ::testing::Test {
protected:
    // Moves what each side wrote to the other until both are quiet.
    void pump() {
        constexpr int ROUNDS = 1000; // far more than any exchange here needs
        for (int round = 0; round < ROUNDS; ++round) {
            if (client.wrote.empty() && server.wrote.empty()) return;
            // The bytes are moved out before they are delivered, so the string being read cannot
            // change underneath. The server's replies are picked up after this delivery and travel
            // back in the same round.
            const std::string up = std::exchange(client.wrote, {});
            if (!up.empty()) server.session.frame(reinterpret_cast<const uint8_t*>(up.data()), up.size());
            const std::string down = std::exchange(server.wrote, {});
            if (!down.empty()) client.session.frame(reinterpret_cast<const uint8_t*>(down.data()), down.size());
        }
        // A fatal failure leaves only this function; the calling test carries on, as it does after
        // a failed ASSERT in join().
        FAIL() << "the sessions never went quiet";
    }

    // Both sides set up and their SETTINGS exchanged.
    void join(const Settings& clientSettings, const Settings& serverSettings) {
        ASSERT_TRUE(client.session.init(role_t::CLIENT, clientSettings));
        ASSERT_TRUE(server.session.init(role_t::SERVER, serverSettings));
        // init() writes nothing by itself. The ping is the first operation and takes the client's
        // preface and both sides' SETTINGS out with it.
        ASSERT_TRUE(client.session.ping());
        ASSERT_TRUE(server.session.ping());
        pump();
    }

    // The id -1 asks for a new stream, whose number is returned. The default flag leaves the
    // client's side open for a body.
    int32_t request(flag_t flag = flag_t::END_HEADERS) { return client.session.sendHeaders(-1, REQUEST, flag); }

    static bool send(Side& side, int32_t stream, const std::string& bytes, flag_t flag) {
        return side.session.sendData(stream, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), flag);
    }

    qel::Framework fmk;
    Side client{&fmk};
    Side server{&fmk};
};

TEST_F(Http2Test, SettingsFrameOfEachRole) {
    // A header list size of 0 means that no limit is announced, so entry 0x6 must be absent rather
    // than sent as 0.
    Settings noList = DEFAULTS;
    noList[settings_t::HEADER_LIST_SIZE] = 0;
    Settings connect = {{settings_t::CONNECT, 1}, {settings_t::ENABLE_ALTSVC, 1}, {settings_t::PAYLOAD_SIZE, 0}};
    const struct {
        role_t mode;
        Settings settings;
        Entries expected; // after the priorities entry (0x9, 1), which always comes first
    } cases[] = {
        {role_t::CLIENT, DEFAULTS, {{0x3, 128}, {0x5, 16384}, {0x2, 0}, {0x4, 268435455}, {0x1, 4096}, {0x6, 262144}}},
        {role_t::CLIENT, noList, {{0x3, 128}, {0x5, 16384}, {0x2, 0}, {0x4, 268435455}, {0x1, 4096}}},
        {role_t::CLIENT, {{settings_t::HEADER_LIST_SIZE, 4096}}, {{0x6, 4096}}},
        {role_t::CLIENT, connect, {{0x6, 262144}}}, // CONNECT is a server's
        {role_t::SERVER, connect, {{0x8, 1}, {0x6, 65536}}},
    };
    // Without an explicit value the header list limit is announced as 262144 by a client and 65536
    // by a server. PAYLOAD_SIZE and ENABLE_ALTSVC are local matters and produce no entry.
    for (const auto& [mode, settings, expected] : cases) {
        Side side(&fmk);
        ASSERT_TRUE(side.session.init(mode, settings));
        EXPECT_TRUE(side.wrote.empty()) << "nothing leaves before the first operation";
        ASSERT_TRUE(side.session.ping());
        const std::string bytes = side.wrote;
        EXPECT_EQ(bytes.compare(0, PREFACE.size(), PREFACE) == 0, mode == role_t::CLIENT);
        const std::vector<Frame> list = frames(bytes);
        // Exactly SETTINGS and PING: a third frame would mean that something else was sent at the
        // start.
        ASSERT_EQ(list.size(), 2u);
        Entries wanted = {{0x9, 1}};
        wanted.insert(wanted.end(), expected.begin(), expected.end());
        EXPECT_EQ(list[0].type, 0x4);
        EXPECT_EQ(list[0].length, wanted.size() * 6);
        EXPECT_EQ(entries(list[0]), wanted);
        // A PING with the ACK bit and eight zero bytes.
        const std::string ping = bytes.substr(bytes.size() - 17);
        // The lengths are passed explicitly because the literal begins with zero bytes, where an
        // ordinary C string would end.
        EXPECT_EQ(ping, std::string("\x00\x00\x08\x06\x01\x00\x00\x00\x00", 9) + std::string(8, '\0'));
    }
    // The exact head of the client's defaults.
    Side side(&fmk);
    ASSERT_TRUE(side.session.init(role_t::CLIENT, DEFAULTS));
    ASSERT_TRUE(side.session.ping());
    // 0x2a is 42, seven entries of six bytes: the priorities entry and the six of the defaults.
    EXPECT_EQ(side.wrote.substr(PREFACE.size(), 9), std::string("\x00\x00\x2a\x04\x00\x00\x00\x00\x00", 9));
    noList = DEFAULTS;
    noList[settings_t::HEADER_LIST_SIZE] = 0;
    Side bare(&fmk);
    ASSERT_TRUE(bare.session.init(role_t::CLIENT, noList));
    ASSERT_TRUE(bare.session.ping());
    // 0x24 is 36, one entry of six bytes fewer than above.
    EXPECT_EQ(bare.wrote.substr(PREFACE.size(), 4), std::string("\x00\x00\x24\x04", 4));
    const std::string payload = bare.wrote.substr(PREFACE.size() + 9, 36);
    // Steps from id to id, because the pair 00 06 could also occur within a value.
    for (size_t at = 0; at < payload.size(); at += 6)
        EXPECT_NE(payload.substr(at, 2), std::string("\x00\x06", 2)) << "entry " << at / 6;
}

TEST_F(Http2Test, InitRefusesAndReplaces) {
    // Empty settings and a missing role are each refused, and neither leaves a session behind.
    EXPECT_FALSE(client.session.init(role_t::CLIENT, {}));
    EXPECT_FALSE(client.session.init(role_t::NONE, DEFAULTS));
    EXPECT_FALSE(client.session.initialized());
    ASSERT_TRUE(client.session.init(role_t::CLIENT, DEFAULTS));
    EXPECT_FALSE(client.session.init(role_t::NONE, DEFAULTS));
    EXPECT_TRUE(client.session.initialized()) << "a refused init leaves the session alone";
    // A new init starts over: the stalled stream's bytes are gone with the old session.
    const int32_t stream = request();
    // No SETTINGS have come from a peer, so the starting window of 65535 applies and 4465 of the
    // 70000 bytes stay queued.
    ASSERT_TRUE(send(client, stream, std::string(70000, 'o'), flag_t::NONE));
    ASSERT_TRUE(client.session.init(role_t::CLIENT, DEFAULTS));
    // The new session does not know the old stream id, so there is no room to report for it.
    EXPECT_EQ(client.session.available(stream), 0u);
    // Drops the first session's output, so that the preface found next must come from the new one.
    client.wrote.clear();
    ASSERT_TRUE(client.session.ping());
    EXPECT_EQ(client.wrote.compare(0, PREFACE.size(), PREFACE), 0);
    client.session.free();
    EXPECT_FALSE(client.session.initialized());
}

TEST_F(Http2Test, RefusedChunksKeepTheWindowsShut) {
    join(SMALL_WINDOWS, SMALL_WINDOWS);
    qel::Callback refusing(&server.log);
    refusing.on(Http2::CHUNK, [](int32_t, const uint8_t*, uint64_t) { return -521; });
    server.session.callback(refusing);
    const int32_t stream = request();
    // 20000 bytes fit the starting windows, so all of them leave in one burst and no credit is
    // needed to send them.
    ASSERT_TRUE(send(client, stream, std::string(20000, 'r'), flag_t::END_STREAM));
    pump();
    // The library drops bytes refused with a non-fatal code and goes on reading.
    EXPECT_TRUE(server.errors.empty());
    EXPECT_TRUE(server.body.empty());
    const int32_t next = request();
    // A new stream has its own full window, so a lower figure must come from the window shared by
    // the connection: 65535 - 20000 leaves 45535, below the bound of 49151. Had the refused bytes
    // been credited, the figure would be back near 65535.
    EXPECT_LT(client.session.available(next), 65535u - 16384u) << "no credit came back for the refused bytes";
}

TEST_F(Http2Test, ClientRefusalsAndSilentFalses) {
    const std::string goaway = "Client is not allowed to call the \"GOAWAY\" method";
    EXPECT_TRUE(client.session.ping()) << "no session yet";
    EXPECT_TRUE(client.session.shutdown()) << "no session yet";
    ASSERT_TRUE(client.session.init(role_t::CLIENT, DEFAULTS));
    // The last stream id is checked before the role, so this returns false without the warning
    // that the next calls produce.
    EXPECT_FALSE(client.session.goaway(0, code_t::NONE, nullptr, 0));
    EXPECT_TRUE(client.log.lines().empty()) << "last stream 0 is refused before the role";
    EXPECT_TRUE(client.errors.empty());
    // The refused calls run while the array is being filled, in the order written. The check of
    // the first log line relies on that.
    const struct {
        const char* method;
        bool result;
    } refused[] = {
        {"GOAWAY", client.session.goaway(1, code_t::NONE, nullptr, 0)},
        {"REJECT", client.session.reject(1, code_t::CANCEL)},
        {"TRAILERS", client.session.sendTrailers(1, {{"x", "y"}})},
    };
    for (const auto& [method, result] : refused) {
        EXPECT_FALSE(result) << method;
        EXPECT_TRUE(client.log.holds(std::string("Client is not allowed to call the \"") + method + "\" method",
                                     qel::Log::flag_t::WARNING))
            << method;
    }
    EXPECT_EQ(client.log.texts().front(), goaway);
    // One error event for each of the three refusals; the silent false above added none.
    EXPECT_EQ(client.errors, std::vector<qel::http::error_t>(3, qel::http::error_t::HTTP2_CANCEL));
    client.log.clear();
    client.session.sendAltSvc(0);
    client.session.sendOrigin();
    EXPECT_TRUE(client.log.lines().empty()) << "empty lists send nothing and refuse nothing";
    EXPECT_TRUE(client.session.shutdown()) << "the library turns a client's notice down harmlessly";
    // A client's streams have odd numbers. Starting at 1 shows that the refused calls used up no
    // id.
    EXPECT_EQ(request(), 1);
    EXPECT_EQ(request(), 3);
    // Without fields no stream is opened, and -1 is returned instead of an id.
    EXPECT_EQ(client.session.sendHeaders(-1, {}, flag_t::NONE), -1);
}

TEST_F(Http2Test, LargePieceGoesOutFrameByFrame) {
    ASSERT_TRUE(client.session.init(role_t::CLIENT, DEFAULTS));
    const int32_t stream = request();
    ASSERT_EQ(stream, 1);
    // Drops preface, SETTINGS and HEADERS, so that only what sendData() writes is examined.
    client.wrote.clear();
    // Below the 65535-byte window, so only the frame size splits it: 16384 + 16384 + 7232. The end
    // flag belongs on the last frame alone, or the receiver would stop early.
    const std::string body(40000, 'b');
    ASSERT_TRUE(client.session.sendData(stream, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                        flag_t::END_STREAM));
    std::vector<std::pair<uint32_t, bool>> data; // length, END_STREAM
    for (const Frame& frame : frames(client.wrote))
        if (frame.type == 0x0) data.emplace_back(frame.length, (frame.flags & 0x1) != 0);
    const std::vector<std::pair<uint32_t, bool>> expected = {{16384, false}, {16384, false}, {7232, true}};
    EXPECT_EQ(data, expected);
}

TEST_F(Http2Test, PiecesLargerThanTheWindowsArriveWhole) {
    join(SMALL_WINDOWS, SMALL_WINDOWS);
    // i * 7 alone repeats every 256 bytes; adding i / 251 breaks the pattern, so a lost, repeated
    // or swapped block shows in the comparison.
    const std::string body = [] {
        std::string bytes(70000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
        return bytes;
    }();
    const int32_t stream = request();
    ASSERT_GT(stream, 0);
    // Two pieces, of which the second crosses the window limit: 65535 bytes leave at once and 4465
    // wait for the server's credit.
    ASSERT_TRUE(client.session.sendData(stream, reinterpret_cast<const uint8_t*>(body.data()), 30000, flag_t::NONE));
    ASSERT_TRUE(client.session.sendData(stream, reinterpret_cast<const uint8_t*>(body.data()) + 30000, 40000,
                                        flag_t::END_STREAM));
    EXPECT_EQ(client.session.available(stream), 0u) << "the first burst fills the windows";
    pump();
    EXPECT_EQ(server.body.size(), body.size());
    // Compared inside EXPECT_TRUE so that a failure does not print 70000 bytes twice.
    EXPECT_TRUE(server.body == body);
    // The client's END_STREAM closes only its own direction; the stream ends when the server has
    // finished too.
    ASSERT_EQ(server.closed.size(), 0u) << "the server has not answered yet";
    // And the other way: the server's answer over the client's windows.
    ASSERT_GT(server.session.sendHeaders(stream, {{":status", "200"}}, flag_t::NONE), -1);
    ASSERT_TRUE(server.session.sendData(stream, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                        flag_t::END_STREAM));
    pump();
    EXPECT_TRUE(client.body == body);
    EXPECT_EQ(client.closed, (std::vector<std::pair<int32_t, code_t>>{{stream, code_t::NONE}}));
    EXPECT_TRUE(client.log.lines().empty());
}

TEST_F(Http2Test, HeaderListLimitCountsEveryField) {
    const struct {
        // HTTP/2 counts name, value and 32 more bytes for each field. ":status: 200" makes 7 + 3 +
        // 32 = 42 and "x" with 4021 bytes makes 1 + 4021 + 32 = 4054, together exactly the limit
        // of 4096. One byte more is over it.
        size_t value; // bytes of the value of field "x" beside ":status: 200"
        bool passes;
    } cases[] = {{4021, true}, {4022, false}};
    for (const auto& [value, passes] : cases) {
        Side near(&fmk);
        Side far(&fmk);
        Settings limited = DEFAULTS;
        limited[settings_t::HEADER_LIST_SIZE] = 4096;
        ASSERT_TRUE(near.session.init(role_t::CLIENT, limited));
        ASSERT_TRUE(far.session.init(role_t::SERVER, SMALL_WINDOWS));
        // The same shuttle as pump(), for sides that exist only within this case.
        const auto exchange = [&] {
            for (int round = 0; round < 100 && !(near.wrote.empty() && far.wrote.empty()); ++round) {
                const std::string up = std::exchange(near.wrote, {});
                if (!up.empty()) far.session.frame(reinterpret_cast<const uint8_t*>(up.data()), up.size());
                const std::string down = std::exchange(far.wrote, {});
                if (!down.empty()) near.session.frame(reinterpret_cast<const uint8_t*>(down.data()), down.size());
            }
        };
        // Ends the client's direction at once, so the stream closes as soon as the response has
        // ended.
        const int32_t stream = near.session.sendHeaders(-1, REQUEST, flag_t::END_STREAM);
        ASSERT_EQ(stream, 1);
        exchange();
        ASSERT_GE(
            far.session.sendHeaders(stream, {{":status", "200"}, {"x", std::string(value, 'v')}}, flag_t::END_STREAM),
            0);
        exchange();
        const std::string warning = "Stream 1 header list size exceeds the limit of 4096 bytes";
        EXPECT_EQ(near.log.holds(warning, qel::Log::flag_t::WARNING), !passes) << value;
        // Over the limit, the long field must not reach the handler, so the last recorded field is
        // then not the one of this size.
        const bool whole = !near.headers.empty() && near.headers.back().second.size() == value;
        EXPECT_EQ(whole, passes) << value;
        ASSERT_EQ(near.closed.size(), 1u) << value;
        // Either way the stream closes exactly once, with NONE when the list fits and with some
        // error code when it does not.
        EXPECT_EQ(near.closed[0].second == code_t::NONE, passes) << value;
    }
}

TEST_F(Http2Test, StreamCloseCodesAreReported) {
    const struct {
        code_t sent;
        const char* line; // logged by the client; null for none
        qel::Log::flag_t level;
    } cases[] = {
        {code_t::CANCEL, "Stream 1 closed with error=CANCEL", qel::Log::flag_t::WARNING},
        {code_t::REFUSED_STREAM, "Stream 1 closed with error=REFUSED_STREAM", qel::Log::flag_t::WARNING},
        {code_t::INTERNAL_ERROR, "Stream 1 closed with error=INTERNAL_ERROR", qel::Log::flag_t::CRITICAL},
        {code_t::NONE, nullptr, qel::Log::flag_t::NONE},
        {code_t(42), nullptr, qel::Log::flag_t::NONE}, // outside the table: NO_ERROR
    };
    for (const auto& [sent, line, level] : cases) {
        Side near(&fmk);
        Side far(&fmk);
        ASSERT_TRUE(near.session.init(role_t::CLIENT, DEFAULTS));
        ASSERT_TRUE(far.session.init(role_t::SERVER, SMALL_WINDOWS));
        ASSERT_EQ(near.session.sendHeaders(-1, REQUEST, flag_t::NONE), 1);
        // The server has to have seen the request before it can reject stream 1. The bytes are
        // carried by hand because one trip each way is enough.
        far.session.frame(reinterpret_cast<const uint8_t*>(near.wrote.data()), near.wrote.size());
        near.wrote.clear();
        ASSERT_TRUE(far.session.reject(1, sent));
        near.session.frame(reinterpret_cast<const uint8_t*>(far.wrote.data()), far.wrote.size());
        // Rows without a log line are those reported as a normal close, including the unknown code
        // 42.
        const code_t expected = line == nullptr ? code_t::NONE : sent;
        EXPECT_EQ(near.closed, (std::vector<std::pair<int32_t, code_t>>{{1, expected}}));
        if (line == nullptr) {
            EXPECT_TRUE(near.log.lines().empty());
        } else {
            // Compares the complete log, so a second line or a different level also fails.
            EXPECT_EQ(near.log.lines(), (std::vector<ezo::test::RecordingLog::Line>{{level, line}}));
        }
    }
}

TEST_F(Http2Test, CloseInsideAHandlerWaitsForTheOperation) {
    join(DEFAULTS, SMALL_WINDOWS);
    std::vector<std::string> order;
    qel::Callback deferred(&client.log);
    // Work to be done once the running operation has ended; handing it over inside a handler only
    // stores it.
    deferred.on(Http2::DEFERRED_TASK, [&] {
        order.push_back("task");
        // The ping must not start the task again, or the order list would grow without end.
        client.session.ping(); // an operation of its own completes inside the task
    });
    qel::Callback handlers(&client.log);
    handlers.on(Http2::HEADER, [&](int32_t, const std::string& name, const std::string&) {
        // Acts on the first field only, so close() is called once, while the rest of the header
        // block is still being read.
        if (name != ":status") return 0;
        // The session is in the middle of frame() here. Freeing it now would pull it away from the
        // code that called the handler, so the close is put off until frame() is done.
        client.session.close();
        client.session.callback(deferred);
        order.push_back(client.session.initialized() ? "handler, session kept" : "handler, session gone");
        return 0;
    });
    client.session.callback(handlers);
    const int32_t stream = request(flag_t::END_STREAM);
    pump();
    ASSERT_GE(server.session.sendHeaders(stream, {{":status", "204"}, {"a", "1"}}, flag_t::END_STREAM), 0);
    // Delivered by hand instead of through pump(), so that the result of the very frame() call
    // that contains the close can be checked.
    const std::string down = std::exchange(server.wrote, {});
    EXPECT_TRUE(client.session.frame(reinterpret_cast<const uint8_t*>(down.data()), down.size()));
    EXPECT_EQ(order, (std::vector<std::string>{"handler, session kept", "task"}));
    EXPECT_FALSE(client.session.initialized());
    EXPECT_EQ(client.session.running(), Http2::event_t::NONE);
    // Handed over while idle, a task runs at once and is not kept.
    client.session.callback(deferred);
    EXPECT_EQ(order.size(), 3u);
    EXPECT_TRUE(client.session.ping());
    // The count stays at 3: if the task had been kept, this ping would have run it again.
    EXPECT_EQ(order.size(), 3u);
}

TEST_F(Http2Test, WindowUpdatesReleaseQueuedStreams) {
    // Each body fits its own stream's window, but together they are 90000 bytes against a
    // connection window of 65535. The second stream stops after 25535 bytes and needs an update to
    // go on.
    const std::string first(40000, '1');
    const std::string second(50000, '2');
    // Run with and without a handler for frame events on the sending side; delivery must not
    // depend on it.
    for (const bool frames : {true, false}) {
        Side near(&fmk, frames);
        Side far(&fmk);
        ASSERT_TRUE(near.session.init(role_t::CLIENT, DEFAULTS));
        ASSERT_TRUE(far.session.init(role_t::SERVER, SMALL_WINDOWS));
        const int32_t one = near.session.sendHeaders(-1, REQUEST, flag_t::NONE);
        const int32_t three = near.session.sendHeaders(-1, REQUEST, flag_t::NONE);
        ASSERT_EQ(three, 3);
        ASSERT_TRUE(send(near, one, first, flag_t::END_STREAM));
        ASSERT_TRUE(send(near, three, second, flag_t::END_STREAM));
        for (int round = 0; round < 100 && !(near.wrote.empty() && far.wrote.empty()); ++round) {
            const std::string up = std::exchange(near.wrote, {});
            if (!up.empty()) far.session.frame(reinterpret_cast<const uint8_t*>(up.data()), up.size());
            const std::string down = std::exchange(far.wrote, {});
            if (!down.empty()) near.session.frame(reinterpret_cast<const uint8_t*>(down.data()), down.size());
        }
        // The library reopens the windows itself: a "frame" handler is not needed for it.
        EXPECT_EQ(far.body, first + second) << "with a frame handler: " << frames;
    }
    // An empty piece drops what a stream still had queued.
    join(SMALL_WINDOWS, SMALL_WINDOWS);
    const int32_t stream = request();
    ASSERT_TRUE(send(client, stream, std::string(70000, 'q'), flag_t::END_STREAM));
    // The empty piece returns false and discards the 4465 bytes still waiting. The 65535 already
    // written cannot be recalled, and exactly those arrive.
    EXPECT_FALSE(client.session.sendData(stream, nullptr, 0, flag_t::END_STREAM));
    pump();
    EXPECT_EQ(server.body.size(), 65535u);
}

TEST_F(Http2Test, AFullWriterLosesNothing) {
    // Two bodies over windows far larger than the writer's queue: every block the writer turned
    // down goes again on resume(), in order, and the streams' bytes do not mix.
    Settings wide = DEFAULTS;
    // Both sizes are far above the 4,000,000 bytes sent below, so the writer's room is what holds
    // the data back, not flow control.
    wide[settings_t::WINDOW_SIZE] = 16'777'215;
    wide[settings_t::PAYLOAD_SIZE] = 16'777'215;
    join(wide, wide);
    // The two seeds give different patterns, so bytes that strayed into the other stream would be
    // noticed.
    const auto pattern = [](size_t size, int seed) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * seed + i / 4093);
        return bytes;
    };
    const std::string one = pattern(3'000'000, 7);
    const std::string two = pattern(1'000'000, 13);
    // Lowered only after join(), so the opening exchange is not held up by it.
    client.room = 200'000;
    const int32_t first = request();
    const int32_t second = request();
    qel::Buffer whole(&fmk, &client.log);
    ASSERT_TRUE(whole.push(one.data(), one.size()));
    // One body goes in as a moved Buffer and the other as pointer and size, so both ways of
    // sending meet a full writer.
    ASSERT_TRUE(client.session.sendData(first, std::move(whole), flag_t::END_STREAM));
    ASSERT_TRUE(send(client, second, two, flag_t::END_STREAM));
    EXPECT_LE(client.wrote.size(), 200'000u);
    // At most 200,000 of the 4,000,000 bytes can have left, so about 3,800,000 must still be
    // queued; the bound leaves some slack.
    EXPECT_GT(client.session.queued(first) + client.session.queued(second), 3'500'000u) << "held, not dropped";
    std::map<int32_t, std::string> bodies;
    qel::Callback byStream(&server.log);
    // Sorted by stream, because Side::body would join the two bodies in the order their blocks
    // arrive. Nothing has reached the server since the requests were made, so registering it here
    // misses nothing.
    byStream.on(Http2::CHUNK, [&](int32_t stream, const uint8_t* data, uint64_t size) {
        bodies[stream].append(reinterpret_cast<const char*>(data), size);
        return 0;
    });
    server.session.callback(byStream);
    // Goes on until both queues and both outputs are empty. With at most 200,000 bytes a round
    // this takes at least 20 rounds; the cap only stops a session that makes no progress.
    for (int round = 0; round < 10'000 && (client.session.queued(first) + client.session.queued(second) != 0 ||
                                           !client.wrote.empty() || !server.wrote.empty());
         ++round) {
        const std::string up = std::exchange(client.wrote, {});
        if (!up.empty()) server.session.frame(reinterpret_cast<const uint8_t*>(up.data()), up.size());
        const std::string down = std::exchange(server.wrote, {});
        if (!down.empty()) client.session.frame(reinterpret_cast<const uint8_t*>(down.data()), down.size());
        // Called after the output was taken, when the writer has room again. The session offers
        // the blocks that were turned down once more, starting where it stopped.
        ASSERT_TRUE(client.session.resume());
    }
    EXPECT_TRUE(bodies[first] == one) << bodies[first].size();
    EXPECT_TRUE(bodies[second] == two) << bodies[second].size();
    EXPECT_TRUE(client.log.lines().empty());
}

TEST_F(Http2Test, EndStreamClosesAStreamTheServerEnded) {
    Settings connect = SMALL_WINDOWS;
    connect[settings_t::CONNECT] = 1;
    join(DEFAULTS, connect);
    // nextStream() only looks ahead: asking uses up no number, and the request below still gets
    // stream 1.
    EXPECT_EQ(client.session.nextStream(), 1);
    const int32_t stream = request();
    EXPECT_EQ(client.session.nextStream(), 3);
    pump();
    // The server ends its direction while the client's is open, leaving the stream half closed.
    ASSERT_GE(server.session.sendHeaders(stream, {{":status", "401"}}, flag_t::END_STREAM), 0);
    pump();
    EXPECT_TRUE(client.closed.empty()) << "the client's side is still open";
    ASSERT_TRUE(client.session.endStream(stream));
    // pump() emptied the output before, so whatever is found here was written by endStream()
    // alone: an empty DATA frame that carries only the end flag.
    const std::vector<Frame> sent = frames(client.wrote);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 0x0) << "DATA";
    EXPECT_EQ(sent[0].length, 0u);
    EXPECT_EQ(sent[0].flags, 0x1) << "END_STREAM";
    pump();
    EXPECT_EQ(client.closed, (std::vector<std::pair<int32_t, code_t>>{{stream, code_t::NONE}}));
    EXPECT_EQ(server.closed, (std::vector<std::pair<int32_t, code_t>>{{stream, code_t::NONE}}));
    // Stream 0 stands for the connection itself and has no end to send.
    EXPECT_FALSE(client.session.endStream(0));
    // A copied handle reads the peer's SETTINGS as its session's role does.
    Http2 copy(&fmk, &client.log);
    copy = client.session;
    EXPECT_EQ(copy.remote(settings_t::CONNECT), 1u);
    EXPECT_EQ(copy.nextStream(), 3);
    copy = nullptr;
}

TEST_F(Http2Test, TrailersAndPushesOpenNoSecondBlock) {
    Settings push = DEFAULTS;
    // The client has to permit pushes in its SETTINGS before the server may promise one.
    push[settings_t::ENABLE_PUSH] = 1;
    join(push, SMALL_WINDOWS);
    const int32_t stream = request(flag_t::END_STREAM);
    pump();
    // Streams opened by a server have even numbers, so the first promise is 2.
    const int32_t promised = server.session.sendPush(stream, REQUEST, flag_t::NONE);
    EXPECT_EQ(promised, 2);
    ASSERT_GE(server.session.sendHeaders(stream, {{":status", "200"}}, flag_t::NONE), 0);
    ASSERT_TRUE(send(server, stream, "body", flag_t::NONE));
    // The trailers end the stream, which is why neither the headers nor the body carried the end
    // flag.
    ASSERT_TRUE(server.session.sendTrailers(stream, {{"x-sum", "1"}, {"x-end", "2"}}));
    pump();
    // Two entries rather than three: trailers deliver fields without announcing a new block. The
    // promise is reported under the stream it came on, not under stream 2.
    EXPECT_EQ(client.begun, (std::vector<int32_t>{stream, stream})) << "the promise's block, then the response's";
    // The list starts with the promised request's fields, so only its last three entries belong to
    // the response and its trailers.
    const Http2::fields_t tail(client.headers.end() - 3, client.headers.end());
    EXPECT_EQ(tail, (Http2::fields_t{{":status", "200"}, {"x-sum", "1"}, {"x-end", "2"}}));
    EXPECT_EQ(client.body, "body");
    EXPECT_EQ(server.begun, (std::vector<int32_t>{stream}));
}

TEST_F(Http2Test, ServerAnnouncesOriginsAndAlternatives) {
    // Both lists are given to the server before its session exists and are sent once the session
    // runs.
    server.session.origin({"https://a.test", "https://b.test", "https://c.test"});
    server.session.altsvc({{"https://a.test", "h2=\":8443\""}, {"", "h2=\":9443\""}});
    std::vector<std::vector<std::string>> origins;
    std::vector<std::pair<std::string, std::string>> alternatives;
    qel::Callback listeners(&client.log);
    listeners.on(Http2::ORIGIN, [&](const std::vector<std::string>& list) { origins.push_back(list); });
    listeners.on(Http2::ALTSVC, [&](const std::string& origin, const std::string& field) {
        alternatives.emplace_back(origin, field);
    });
    // In place before the first bytes arrive, since the announcements could otherwise pass
    // unheard.
    client.session.callback(listeners);
    Settings parsing = DEFAULTS;
    // The client has to switch on the reading of both frame kinds.
    parsing[settings_t::ENABLE_ORIGIN] = 1;
    parsing[settings_t::ENABLE_ALTSVC] = 1;
    join(parsing, SMALL_WINDOWS);
    request(flag_t::END_STREAM);
    pump();
    // All three origins arrive in a single call, while the alternatives below come one call each.
    EXPECT_EQ(origins, (std::vector<std::vector<std::string>>{{"https://a.test", "https://b.test", "https://c.test"}}));
    const std::vector<std::pair<std::string, std::string>> expected = {{"https://a.test", "h2=\":8443\""},
                                                                       {"", "h2=\":9443\""}};
    EXPECT_EQ(alternatives, expected);
}

TEST_F(Http2Test, FrameEdges) {
    const uint8_t byte = 0;
    // Without a session the bytes are accepted and ignored; once there is one, an empty or null
    // block is refused.
    EXPECT_TRUE(client.session.frame(&byte, 1)) << "no session";
    ASSERT_TRUE(client.session.init(role_t::CLIENT, DEFAULTS));
    EXPECT_FALSE(client.session.frame(&byte, 0));
    EXPECT_FALSE(client.session.frame(nullptr, 1));
    // A server expects the client preface first, so bytes that differ from it must fail at once
    // and leave a line in the log.
    const std::string garbage(64, 'z');
    EXPECT_FALSE(server.session.init(role_t::SERVER, {}));
    ASSERT_TRUE(server.session.init(role_t::SERVER, SMALL_WINDOWS));
    EXPECT_FALSE(server.session.frame(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()));
    EXPECT_FALSE(server.log.lines().empty());
}

} // namespace
