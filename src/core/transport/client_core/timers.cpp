// The connection timers (connect, wait and response) on the steady clock, the 5000 ms scheme
// timer, and the setters of a live connection's timeouts.
#include "core/transport/client_core.hpp"

#include "sys/framework.hpp"
#include "sys/platform/sockets.hpp"

#include <chrono>

namespace qel::client {

namespace {

// Each connection has one entry in deadlines, shared by its connect, wait and answer timeouts, so
// setting one replaces the other. createTimeout() writes the entry, clearTimeout() only zeroes its
// due time, and expired() decides when the timer fires whether to forget it, wait longer, or end
// the connection. Retransmission and flush timers live in tables of their own through arm() and
// disarm(). Callbacks carry the id of their timer, so that one already replaced can be told from
// the current one.
constexpr uint64_t NS_PER_MS = 1'000'000;

uint64_t now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

// A connection keeps one timer armed; a later deadline only moves `due`, and the timer, when it
// fires early, arms itself again for what is left. Only an earlier deadline re-arms at once.
void Core::createTimeout(uint64_t bid, uint32_t ms, int code, bool reading) {
    if (ms == 0) return;
    Deadline& deadline = deadlines[bid];
    // NS_PER_MS is 64 bits wide, so the product does not wrap at 32 bits.
    deadline.due = now() + ms * NS_PER_MS;
    deadline.code = code;
    deadline.reading = reading;
    // Say a timer was armed for 5000 ms and at 1000 ms another 5000 is asked: due moves to 6000,
    // the timer still fires at 5000, and expired() arms it for the 1000 left.
    if (deadline.tid != 0 && deadline.armed <= deadline.due) return;
    if (deadline.tid != 0) timer.clear(deadline.tid);
    deadline.tid = timer.timeout(ms);
    deadline.armed = deadline.due;
    // With no timer to be had the entry stays with tid 0, which makes the next createTimeout() try
    // again.
    if (deadline.tid == 0) return;
    const uint16_t tid = deadline.tid;
    timer.on(tid, [this, bid, tid] { expired(bid, tid); });
}

void Core::readTimeout(uint64_t bid) {
    if (const Broker* record = broker(bid)) readTimeout(*record);
}

// Code 0 with reading set makes expired() report the silence and close, where a connect timeout
// goes to refused().
void Core::readTimeout(const Broker& record) {
    if (record.timeouts.read != 0)
        createTimeout(record.id(), static_cast<uint32_t>(record.timeouts.read) * 1000, 0, true);
}

// A cleared deadline keeps its entry and its reading flag, so due has to be tested too.
// Core::read() relies on this to keep the read buffer and to leave the answer's deadline in place.
bool Core::awaiting(uint64_t bid) const {
    const auto found = deadlines.find(bid);
    return found != deadlines.end() && found->second.due != 0 && found->second.reading;
}

// The timer keeps running, which spares a cancel and a new timer on each read; expired() drops the
// entry if due is still 0 by then.
void Core::clearTimeout(uint64_t bid) {
    const auto found = deadlines.find(bid);
    if (found != deadlines.end()) found->second.due = 0;
}

// Unlike clearTimeout(), this cancels the timers themselves and erases the entries. Scheme timers
// are left alone, being keyed by scheme id.
void Core::dropTimers(uint64_t bid) {
    for (auto* table : {&retransmissionTimers, &flushTimers}) {
        const auto found = table->find(bid);
        if (found == table->end()) continue;
        timer.clear(found->second);
        table->erase(found);
    }
    const auto found = deadlines.find(bid);
    if (found == deadlines.end()) return;
    if (found->second.tid != 0) timer.clear(found->second.tid);
    deadlines.erase(found);
}

// An id already in the table is overwritten without being cancelled, so callers make sure there is
// none: flush() returns if one is armed, retransmission() clears it first.
void Core::arm(std::map<uint64_t, uint16_t>& table, uint64_t bid, uint32_t ms,
               void (Core::*expiry)(uint64_t, uint16_t)) {
    const uint16_t tid = timer.timeout(ms);
    if (tid == 0) return;
    table[bid] = tid;
    timer.on(tid, expiry, this, bid, tid);
}

// The entry goes only if it still names the timer that fired; a newer timer's entry survives.
void Core::disarm(std::map<uint64_t, uint16_t>& table, uint64_t bid, uint16_t tid) {
    const auto found = table.find(bid);
    if (found != table.end() && found->second == tid) table.erase(found);
}

void Core::waiting(uint64_t bid) {
    const Broker* record = broker(bid);
    if (record == nullptr || record->timeouts.connect == 0) return;
    createTimeout(bid, static_cast<uint32_t>(record->timeouts.connect) * 1000, platform::ERROR_TIMED_OUT);
}

void Core::expired(uint64_t bid, uint16_t tid) {
    const auto found = deadlines.find(bid);
    if (found == deadlines.end() || found->second.tid != tid) return;
    Deadline& deadline = found->second;
    // This timer is spent; 0 lets a later createTimeout() arm a new one instead of trusting it.
    deadline.tid = 0;
    if (deadline.due == 0) {
        deadlines.erase(found);
        return;
    }
    const uint64_t at = now();
    if (at < deadline.due) {
        // Rounded up: 1,200,000 ns left gives 2 ms. Rounding down would fire before the deadline,
        // and ask for 0 ms when less than one is left.
        const uint64_t left = (deadline.due - at + NS_PER_MS - 1) / NS_PER_MS;
        deadline.tid = timer.timeout(static_cast<uint32_t>(left));
        deadline.armed = deadline.due;
        if (deadline.tid != 0) {
            const uint16_t again = deadline.tid;
            timer.on(again, [this, bid, again] { expired(bid, again); });
        }
        return;
    }
    // Copied out because the erase ends the reference. The entry goes before refused() or close()
    // runs, so a deadline set from there starts afresh.
    const int code = deadline.code;
    const bool reading = deadline.reading;
    deadlines.erase(found);
    if (code != 0) return refused(bid, code);
    // Comes before close(), since the message is built from the record and its scheme.
    if (reading) silence(bid);
    close(bid);
}

void Core::silence(uint64_t bid) {
    const Broker* record = broker(bid);
    client::Scheme* scheme = record != nullptr ? find(record->sid()) : nullptr;
    if (scheme == nullptr) return;
    const URI::URL& url = *peerOf(*scheme).url;
    fail(Log::flag_t::WARNING, error_t::TRANSFER,
         fmk->format("Reading from HOST=%s, PORT=%u: no answer within %u s", url.ip.c_str(), url.port,
                     static_cast<unsigned>(record->timeouts.read)));
}

// A scheme has one timer at a time: a new call cancels the earlier one and starts the full delay
// again.
void Core::createSchemeTimeout(uint16_t sid, mode_t mode) {
    if (!has(sid)) return;
    clearSchemeTimeout(sid);
    const uint16_t tid = timer.timeout(RECONNECT_MS);
    if (tid == 0) return;
    schemeTimers[sid] = tid;
    timer.on(tid, [this, sid, tid, mode] { schemeExpired(sid, tid, mode); });
}

void Core::clearSchemeTimeout(uint16_t sid) {
    const auto found = schemeTimers.find(sid);
    if (found == schemeTimers.end()) return;
    timer.clear(found->second);
    schemeTimers.erase(found);
}

void Core::schemeExpired(uint16_t sid, uint16_t tid, mode_t mode) {
    const auto found = schemeTimers.find(sid);
    if (found != schemeTimers.end() && found->second == tid) schemeTimers.erase(found);
    timeout(sid, mode);
}

void Core::timeout(uint16_t sid, mode_t mode) {
    client::Scheme* scheme = find(sid);
    if (scheme == nullptr) return;
    if (mode == mode_t::CONNECT) return connect(sid);
    if (mode != mode_t::RECONNECT) return;
    scheme->pending = mode_t::NONE;
    reconnect(sid);
}

void Core::clearAllTimers() {
    timer.clear();
    deadlines.clear();
    schemeTimers.clear();
    retransmissionTimers.clear();
    flushTimers.clear();
}

// The deadlines are used without a lock, so a call from another thread is posted and runs again on
// the loop thread, where elsewhere() is false.
void Core::waitAnswer(uint64_t bid) {
    if (bid == 0) return;
    if (elsewhere()) return post([this, bid] { waitAnswer(bid); });
    readTimeout(bid);
}

void Core::waitMessage(uint64_t bid, uint16_t seconds) {
    if (bid == 0) return;
    if (elsewhere()) return post([this, bid, seconds] { waitMessage(bid, seconds); });
    clearTimeout(bid);
    Broker* record = broker(bid);
    if (record == nullptr || record->address.fd == -1) return;
    // Nothing is armed here: Core::read() starts the wait timer at the end of a pass, and 0
    // seconds leaves it off.
    record->timeouts.wait = seconds;
    letGo(*record);
}

void Core::waitTimeDetect(uint64_t bid, uint16_t read, uint16_t write, uint16_t connect) {
    if (bid == 0) return;
    if (elsewhere()) return post([this, bid, read, write, connect] { waitTimeDetect(bid, read, write, connect); });
    clearTimeout(bid);
    Broker* record = broker(bid);
    if (record == nullptr || record->address.fd == -1) return;
    // The deadline was just cleared, so no answer is awaited and the kept read buffer can go.
    letGo(*record);
    record->timeout(read, Engine::method_t::READ);
    record->timeout(write, Engine::method_t::WRITE);
    record->timeout(connect, Engine::method_t::CONNECT);
}

} // namespace qel::client
