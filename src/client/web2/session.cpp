// The HTTP/2 client base: construction, the session set-up on an "h2" connection, its events,
// the deferred close and the core's stop.
#include "client/web2.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <functional>
#include <string>
#include <utility>

namespace qel::client {

using namespace std::placeholders;

namespace {

// As much of the answers as a window of the protocol's first size half-used would let come.
constexpr uint64_t RELEASE_READ = 32 * 1024;

} // namespace

Web2::Web2(const Framework* fmk, const Log* log) : Web(fmk, log), session(fmk, log), tunnel(fmk, log) {
    settings({});
    tunnel.events().on(Tunnel::READY, [this] { tunnelConnected(bid, scheme.sid); });
    tunnel.events().on(Tunnel::READ, [this](const char* data, uint64_t size) { tunnelRead(data, size); });
}

Web2::Web2(Core* core, const Framework* fmk, const Log* log) : Web2(fmk, log) { Web::core(core); }

void Web2::connectEvent(uint64_t bid, uint16_t) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::OPEN, event_t::READ, event_t::READ_PROXY, event_t::CONNECT}, event_t::CONNECT)) return;
    implementation(bid);
}

void Web2::awaitSettings(uint64_t bid, std::function<bool()> waiting) {
    const uint16_t seconds = scheme.timeouts.connect;
    if (clientCore == nullptr || seconds == 0) return;
    // Nothing goes out before the SETTINGS come: the preface's answer deadline goes now.
    clientCore->waitMessage(bid, scheme.timeouts.wait);
    clientCore->bind(&timer);
    timer.on(timer.timeout(uint32_t{seconds} * 1000), [this, bid, seconds, waiting = std::move(waiting)] {
        if (this->bid != bid || !waiting()) return;
        const std::string text = fmk->format("The server sent no SETTINGS within the connect timeout of %u s",
                                             static_cast<unsigned>(seconds));
        log->print("%s", Log::flag_t::CRITICAL, text.c_str());
        callbacks.call(ERROR, Log::flag_t::CRITICAL, http::error_t::HTTP2_SETTINGS, text);
        close(bid);
    });
}

void Web2::implementation(uint64_t bid) {
    if (session.initialized() || clientCore == nullptr || sessionSettings.empty()) return;
    if (clientCore->proto(bid) != Engine::proto_t::HTTP2) return;
    Callback events(log);
    if (callbacks.is(ERROR)) events.set(qel::Http2::ERROR, callbacks);
    events.on(qel::Http2::BEGIN, &Web2::beginSignal, this, _1);
    events.on(qel::Http2::ORIGIN, &Web2::originCallback, this, _1);
    events.on(qel::Http2::SEND, &Web2::sendSignal, this, _1, _2);
    events.on(qel::Http2::ALTSVC, &Web2::altsvcCallback, this, _1, _2);
    events.on(qel::Http2::CLOSE, &Web2::closedSignal, this, _1, _2);
    events.on(qel::Http2::CHUNK, &Web2::chunkSignal, this, _1, _2, _3);
    events.on(qel::Http2::HEADER, &Web2::headerSignal, this, _1, _2, _3);
    events.on(qel::Http2::FRAME, &Web2::frameSignal, this, _1, _2, _3, _4);
    session.callback(events);
    blocked = false;
    // A caller that needs the session asks initialized(); a failed init has said why.
    if (!session.init(qel::Http2::mode_t::CLIENT, sessionSettings)) return;
    // The session writes each frame by itself: small ones must not wait for the peer's
    // delayed acknowledgement of the one before.
    clientCore->nodelay(bid, Engine::mode_t::ENABLED);
}

void Web2::close(uint64_t bid) {
    if (clientCore == nullptr) return;
    if (session.running() == qel::Http2::event_t::NONE) {
        if (bid == this->bid) letGo();
        clientCore->close(bid);
        return;
    }
    // The session runs the task once its outermost operation is over; a second close in the
    // same operation replaces the first.
    Callback task(log);
    task.on(qel::Http2::DEFERRED_TASK, [this, core = clientCore, bid] {
        if (bid == this->bid) letGo();
        core->close(bid);
    });
    session.callback(task);
}

void Web2::hold() {
    if (holding || !session.initialized()) return;
    holding = true;
    session.batch(true);
}

void Web2::afterRead(uint64_t size) {
    const bool reopened = session.reopened();
    if (!holding) return;
    readHeld += size;
    if (!reopened && readHeld < RELEASE_READ) return;
    release();
    hold();
}

void Web2::release() {
    if (!std::exchange(holding, false)) return;
    readHeld = 0;
    session.batch(false);
}

void Web2::letGo() {
    // What was held back goes first: a GOAWAY, the last frames of a stream, a close message.
    release();
    session.flush();
}

void Web2::stop() {
    if (clientCore != nullptr && session.running() == qel::Http2::event_t::NONE) letGo();
    Web::stop();
}

void Web2::readEndEvent(uint64_t bid, uint16_t) {
    if (bid != this->bid || !holding) return;
    release();
    // A session that has written its last (a GOAWAY) wants nothing more from the connection.
    if (session.initialized() && !session.alive()) close(bid);
}

void Web2::statusEvent(qel::Core::status_t status) {
    if (status == qel::Core::status_t::STOP) session.close();
    Web::statusEvent(status);
}

bool Web2::sendSignal(const uint8_t* data, uint64_t size) {
    if (clientCore == nullptr) return true;
    // The node takes a block whole or not at all: what it cannot hold now stays the session's
    // until it says it has room.
    if (clientCore->brokerRoom(bid) < size && clientCore->brokerQueuedSize(bid) != 0) {
        blocked = true;
        return false;
    }
    // A connection that is gone takes nothing ever again: the block is dropped with it.
    clientCore->send(reinterpret_cast<const char*>(data), size, bid);
    return true;
}

void Web2::availableEvent(uint64_t bid, uint64_t) {
    if (bid != this->bid || !blocked || session.running() != qel::Http2::event_t::NONE) return;
    blocked = false;
    session.resume();
}

void Web2::originCallback(const std::vector<std::string>& origins) { callbacks.call(ORIGIN, origins); }

void Web2::altsvcCallback(const std::string& origin, const std::string& field) {
    callbacks.call(ALTSVC, origin, field);
}

} // namespace qel::client
