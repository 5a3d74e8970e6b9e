// The HTTP/2 client base's sends: HEADERS, DATA and PING through the session, under the
// handler guard.
#include "client/web2.hpp"

namespace qel::client {

// Goes out only when the guard admits a SEND from the CONNECT, READ or SEND event. When it
// refuses, the session is not touched and the caller gets false.
bool Web2::ping() {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::CONNECT, event_t::READ, event_t::SEND}, event_t::SEND)) return false;
    return session.ping();
}

int32_t Web2::send(int32_t stream, const qel::Http2::fields_t& fields, qel::Http2::flag_t flag) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::CONNECT, event_t::READ, event_t::SEND}, event_t::SEND)) return -1;
    return submit(stream, fields, flag);
}

// Takes no guard of its own, so the caller must already have been admitted, as send() is. An empty
// field list is refused with -1 and leaves the connection open.
int32_t Web2::submit(int32_t stream, const qel::Http2::fields_t& fields, qel::Http2::flag_t flag) {
    if (clientCore == nullptr || !clientCore->working() || fields.empty()) return -1;
    const int32_t result = session.sendHeaders(stream, fields, flag);
    // A negative result from the session costs the whole connection, not just this stream. close()
    // waits for a running session operation, so the result still reaches the caller.
    if (result < 0) close(bid);
    return result;
}

bool Web2::send(int32_t stream, const uint8_t* data, uint64_t size, qel::Http2::flag_t flag) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::CONNECT, event_t::READ, event_t::SEND}, event_t::SEND)) return false;
    // Size 0 is refused here, so this overload cannot send an empty DATA frame that only carries a
    // flag.
    if (clientCore == nullptr || !clientCore->working() || data == nullptr || size == 0) return false;
    const bool sent = session.sendData(stream, data, size, flag);
    if (!sent) close(bid);
    return sent;
}

bool Web2::send(int32_t stream, Buffer&& bytes, qel::Http2::flag_t flag) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::CONNECT, event_t::READ, event_t::SEND}, event_t::SEND)) return false;
    return submit(stream, std::move(bytes), flag);
}

// The checks come before the move, so a block refused by them is still intact in the caller's
// buffer.
bool Web2::submit(int32_t stream, Buffer&& bytes, qel::Http2::flag_t flag) {
    if (clientCore == nullptr || !clientCore->working() || bytes.empty()) return false;
    const bool sent = session.sendData(stream, std::move(bytes), flag);
    if (!sent) close(bid);
    return sent;
}

} // namespace qel::client
