// Sending: HEADERS, the DATA queues under flow control, and the other frames a role may send.
#include "http/http2/inner.hpp"
#include "sys/framework.hpp"

#include <array>
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace qel {

namespace {

// The library copies names and values; the entries only point at the caller's strings. A
// usual list fits in the object, so a send builds no array of its own.
class Entries {
public:
    // Lists of up to 24 fields stay in the object and a list of 25 moves to the vector, which is
    // sized before data() is asked for it. The caller's strings must stay unchanged until the
    // submit call returns.
    explicit Entries(const Http2::fields_t& fields) : count(fields.size()) {
        if (count > inline_.size()) spilled.resize(count);
        nghttp2_nv* into = data();
        for (const auto& [name, value] : fields)
            *into++ = {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE};
    }

    nghttp2_nv* data() noexcept { return count > inline_.size() ? spilled.data() : inline_.data(); }
    size_t size() const noexcept { return count; }

private:
    // Only the first count entries are ever filled, so data() is of use only together with size().
    static constexpr size_t INLINE_FIELDS = 24;
    size_t count;
    std::array<nghttp2_nv, INLINE_FIELDS> inline_;
    std::vector<nghttp2_nv> spilled;
};

// The library sets END_HEADERS on its own, so END_STREAM is the one value here that changes what a
// HEADERS frame carries.
uint8_t headerFlags(Http2::flag_t flag) {
    if (flag == Http2::flag_t::END_STREAM) return NGHTTP2_FLAG_END_STREAM;
    if (flag == Http2::flag_t::END_HEADERS) return NGHTTP2_FLAG_END_HEADERS;
    return NGHTTP2_FLAG_NONE;
}

} // namespace

int32_t Http2::sendHeaders(int32_t stream, const fields_t& headers, flag_t flag) {
    const Operation running(*this, event_t::SEND_HEADERS);
    if (headers.empty() || session == nullptr) return -1;
    Entries list(headers);
    if (!alive()) return -1;
    // With stream -1 the result is the new id, with a known stream it is 0. A refusal that is not
    // fatal, such as running out of stream ids, passes the check below and is returned as a
    // negative code, so callers test the sign.
    const int32_t r =
        nghttp2_submit_headers(session, headerFlags(flag), stream, nullptr, list.data(), list.size(), nullptr);
    if (nghttp2_is_fatal(r)) {
        warn(Log::flag_t::WARNING, http::error_t::HTTP2_SUBMIT, r);
        return r;
    }
    return commit(event_t::SEND_HEADERS) ? r : -1;
}

bool Http2::sendData(int32_t stream, const uint8_t* data, uint64_t size, flag_t flag) {
    const Operation running(*this, event_t::SEND_DATA);
    return queue(stream, data, size, nullptr, flag);
}

bool Http2::sendData(int32_t stream, Buffer&& bytes, flag_t flag) {
    const Operation running(*this, event_t::SEND_DATA);
    return queue(stream, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &bytes, flag);
}

// Both sendData() overloads end here; whole is null when the bytes must be copied. The rule kept
// is that the sizes in pieces add up to the bytes held: the piece is recorded only after the last
// check, and a failure in between releases the stream, which empties both.
bool Http2::queue(int32_t stream, const uint8_t* data, uint64_t size, Buffer* whole, flag_t flag) {
    // Empty input also drops what the stream still holds. Ending a stream without bytes is the
    // work of endStream().
    if (size == 0 || data == nullptr || session == nullptr) {
        release(stream);
        return false;
    }
    // Odd ids are the client's requests. When the library no longer knows one, its answer has
    // outlived the stream, and the bytes are dropped as a success. Even ids pass, since a pushed
    // stream may still wait for its promise to be written.
    if (mode == mode_t::SERVER && (stream % 2) == 1 && nghttp2_session_find_stream(session, stream) == nullptr)
        return true;
    Outgoing* out = nullptr;
    try {
        out = held(stream);
        // Nothing may follow the end of a stream's DATA.
        if (out->end) return false;
        // Taking the buffer over is possible only while nothing is queued; otherwise the bytes are
        // appended as a copy and the caller's buffer keeps its content.
        if (whole != nullptr && out->bytes->empty()) {
            out->bytes->swap(*whole);
            // The queue, not the one body, is what the budgets of the node bound.
            out->bytes->setMaxMemory(UINT64_MAX);
        } else if (!out->bytes->push(data, size)) {
            release(stream);
            return false;
        }
    } catch (const std::bad_alloc&) {
        // This handler must stand before the one for std::exception, its base: lack of memory ends
        // the process, any other failure costs only this stream's DATA.
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, "Memory allocation error");
        std::exit(1);
    } catch (const std::exception& failure) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, failure.what());
        release(stream);
        return false;
    }
    if (!alive()) {
        release(stream);
        return false;
    }
    out->pieces.push_back(size);
    // A plain assignment cannot undo an earlier end, because an ended queue has already returned
    // above.
    out->end = flag == flag_t::END_STREAM;
    return submit(stream, *out);
}

bool Http2::endStream(int32_t stream) {
    const Operation running(*this, event_t::SEND_DATA);
    if (stream <= 0 || session == nullptr || !alive()) return false;
    Outgoing* out = nullptr;
    try {
        out = held(stream);
    } catch (const std::bad_alloc&) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, "Memory allocation error");
        std::exit(1);
    }
    // After what the stream holds, a DATA frame of no bytes carries the flag.
    out->end = true;
    return submit(stream, *out);
}

// Creates the entry on first use. The pointer stays valid while other streams are added, since map
// nodes do not move, but it must not be kept past the running operation, after which released
// entries are erased.
Http2::Outgoing* Http2::held(int32_t stream) {
    Outgoing& out = outgoing[stream];
    if (!out.bytes) {
        out.bytes = std::make_unique<Buffer>(fmk, log);
        out.bytes->setMaxMemory(UINT64_MAX);
    }
    return &out;
}

uint64_t Http2::queued(int32_t stream) const noexcept {
    const auto found = outgoing.find(stream);
    return found == outgoing.end() || !found->second.bytes ? 0 : found->second.bytes->size();
}

// Three cases. With a source in place, it is woken if it had deferred; otherwise the library reads
// it in its own time. A stream the library does not know yet, as when sendHeaders(-1) and
// sendData() share a batch, is noted in unsourced for sources() to serve later. A known stream
// without a source gets one now.
bool Http2::submit(int32_t stream, Outgoing& out) {
    if (!alive()) return false;
    if (out.open) {
        // The source said it had nothing: it is read again now.
        if (std::exchange(out.deferred, false)) nghttp2_session_resume_data(session, stream);
        return commit(event_t::SEND_DATA);
    }
    if (nghttp2_session_find_stream(session, stream) == nullptr) {
        // The stream opens when its HEADERS are written: its source follows them then.
        unsourced.insert(stream);
        return commit(event_t::SEND_DATA);
    }
    if (!source(stream, out)) return false;
    return commit(event_t::SEND_DATA);
}

bool Http2::source(int32_t stream, Outgoing& out) {
    unsourced.erase(stream);
    h2shim::provider source{};
    source.read_callback = static_cast<h2shim::read_callback>(&Http2::send);
    // END_STREAM here applies to the frame on which send() reports the end of the data, not to the
    // first one. The provider carries no pointer: send() finds the queue by stream id.
    const int r = h2shim::submitData(session, NGHTTP2_FLAG_END_STREAM, stream, &source);
    if (r == NGHTTP2_ERR_DATA_EXIST) {
        // A source from before a release still reads the stream.
        out.open = true;
        // The entry may be newer than the source, so its deferred flag says nothing about it.
        // Resuming a source that is not waiting does no harm.
        nghttp2_session_resume_data(session, stream);
    } else if (nghttp2_is_fatal(r)) {
        warn(Log::flag_t::WARNING, http::error_t::HTTP2_SUBMIT, r);
        return false;
    } else if (r == 0) {
        out.open = true;
    }
    // A refusal that is not fatal leaves open false and the bytes queued, so the next submit() for
    // the stream tries again.
    return true;
}

void Http2::sources() {
    for (auto at = unsourced.begin(); at != unsourced.end();) {
        // The iterator moves on first, because source() and the erase below remove this id from
        // the set.
        const int32_t stream = *at++;
        const auto found = outgoing.find(stream);
        if (found == outgoing.end()) {
            unsourced.erase(stream);
        } else if (nghttp2_session_find_stream(session, stream) != nullptr) {
            source(stream, found->second);
        }
    }
}

bool Http2::resume() {
    const Operation running(*this, event_t::SEND_DATA);
    return session == nullptr || commit(event_t::SEND_DATA);
}

// The library calls this for each DATA frame, with length as the most it may carry. Pieces of
// 20000 and 5 bytes with a length of 16384 leave as frames of 16384, 3616 and 5 bytes: a piece may
// be split, but two are never joined.
h2shim::ssize Http2::send(nghttp2_session* library, int32_t stream, uint8_t* out, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* self = static_cast<Http2*>(user);
    const auto found = self->outgoing.find(stream);
    // There is no entry to mark as deferred here; source() covers this by resuming when it finds a
    // source already attached.
    if (found == self->outgoing.end() || !found->second.bytes) return NGHTTP2_ERR_DEFERRED;
    Outgoing& held = found->second;
    Buffer& bytes = *held.bytes;
    uint64_t n = 0;
    if (!held.pieces.empty()) {
        n = std::min<uint64_t>({length, held.pieces.front(), bytes.size()});
        if (n > 0) std::memcpy(out, bytes.data(), n);
        bytes.erase(n);
        if ((held.pieces.front() -= n) == 0 || bytes.empty()) held.pieces.pop_front();
    }
    if (!bytes.empty()) return static_cast<h2shim::ssize>(n);
    held.pieces.clear();
    // Its memory goes as soon as the bytes are read, not with the stream.
    bytes.reset();
    // Bytes just read go out first. Only a read that finds nothing defers, and the mark tells
    // submit() that a wake-up is needed.
    if (!held.end) {
        if (n > 0) return static_cast<h2shim::ssize>(n);
        held.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    held.open = false;
    // The trailers' HEADERS frame must carry END_STREAM, so the last DATA frame is told not to.
    if (!held.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        Entries list(held.trailers);
        const int r = nghttp2_submit_trailer(library, stream, list.data(), list.size());
        // Cleared only after the submit, as the list points into these strings.
        held.trailers.clear();
        if (nghttp2_is_fatal(r)) self->warn(Log::flag_t::WARNING, http::error_t::HTTP2_SUBMIT, r);
    }
    return static_cast<h2shim::ssize>(n);
}

// Empties the entry instead of erasing it, because queue() or submit() further up the stack may
// still hold a reference to it. The id in released marks it for erasing later.
void Http2::release(int32_t stream) {
    const auto found = outgoing.find(stream);
    if (found == outgoing.end()) return;
    // The source stays the library's: with nothing held it holds the stream's DATA back.
    if (found->second.bytes) found->second.bytes->reset();
    found->second.pieces.clear();
    found->second.end = false;
    found->second.trailers.clear();
    released.insert(stream);
}

// The library gives -1 for an unknown stream, and a stream's window can drop below zero when the
// peer shrinks its initial size; both answer 0. Windows of 65535 and 1000 answer 1000.
uint32_t Http2::available(int32_t stream) const noexcept {
    if (session == nullptr) return 0;
    const int32_t connection = nghttp2_session_get_remote_window_size(session);
    const int32_t own = nghttp2_session_get_stream_remote_window_size(session, stream);
    if (connection <= 0 || own <= 0) return 0;
    return static_cast<uint32_t>(std::min(connection, own));
}

bool Http2::sendTrailers(int32_t stream, const fields_t& headers) {
    const Operation running(*this, event_t::SEND_TRAILERS);
    if (headers.empty() || session == nullptr || !serverOnly("TRAILERS") || !alive()) return false;
    if (const auto found = outgoing.find(stream); found != outgoing.end() && found->second.open) {
        // After the stream's DATA: its source sends them when its bytes are read.
        found->second.trailers = headers;
        found->second.end = true;
        // Needed even though no bytes were added: a source that had deferred would otherwise never
        // be read again, and the trailers would stay here.
        return submit(stream, found->second);
    }
    Entries list(headers);
    const int r = nghttp2_submit_trailer(session, stream, list.data(), list.size());
    if (nghttp2_is_fatal(r)) {
        warn(Log::flag_t::WARNING, http::error_t::HTTP2_SUBMIT, r);
        return false;
    }
    return commit(event_t::SEND_TRAILERS);
}

// On success the result is the promised stream's even id, under which the pushed answer is then
// sent; stream is the client's request it belongs to.
int32_t Http2::sendPush(int32_t stream, const fields_t& headers, flag_t flag) {
    const Operation running(*this, event_t::SEND_PUSH);
    if (headers.empty() || session == nullptr || !alive()) return -1;
    Entries list(headers);
    const int32_t r =
        nghttp2_submit_push_promise(session, headerFlags(flag), stream, list.data(), list.size(), nullptr);
    if (nghttp2_is_fatal(r)) {
        warn(Log::flag_t::WARNING, http::error_t::HTTP2_SUBMIT, r);
        return r;
    }
    return commit(event_t::SEND_PUSH) ? r : -1;
}

bool Http2::ping() {
    const Operation running(*this, event_t::SEND_PING);
    if (session == nullptr) return true;
    if (!alive()) return false;
    const int r = nghttp2_submit_ping(session, NGHTTP2_FLAG_ACK, nullptr);
    if (nghttp2_is_fatal(r)) {
        warn(Log::flag_t::WARNING, http::error_t::HTTP2_PING, r);
        return false;
    }
    return commit(event_t::SEND_PING);
}

// Now, inside a batch too: the wait for the server's answer starts when these are out.
bool Http2::preface() { return session != nullptr && drain(); }

// The notice is a GOAWAY with the highest possible stream id: the peer learns to open no more
// streams, while those under way go on. A later goaway() names the real last one.
bool Http2::shutdown() {
    const Operation running(*this, event_t::SEND_SHUTDOWN);
    if (session == nullptr) return true;
    if (!alive()) return false;
    // A client is refused without harm: the notice is a server's.
    const int r = nghttp2_submit_shutdown_notice(session);
    if (nghttp2_is_fatal(r)) {
        warn(Log::flag_t::WARNING, http::error_t::HTTP2_PING, r);
        return false;
    }
    return commit(event_t::SEND_SHUTDOWN);
}

bool Http2::reject(int32_t stream, error_t code) {
    const Operation running(*this, event_t::SEND_REJECT);
    if (!serverOnly("REJECT") || !alive()) return false;
    const int r = nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, h2::wire(code));
    if (nghttp2_is_fatal(r)) {
        logged(r);
        return false;
    }
    return commit(event_t::SEND_REJECT);
}

// The last id must be positive, so a GOAWAY that accepts no stream at all cannot be sent from
// here.
bool Http2::goaway(int32_t last, error_t code, const uint8_t* data, uint64_t size) {
    const Operation running(*this, event_t::SEND_GOAWAY);
    if (last <= 0 || !serverOnly("GOAWAY") || !alive()) return false;
    const int r = nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, last, h2::wire(code), data, size);
    if (nghttp2_is_fatal(r)) {
        logged(r);
        return false;
    }
    return commit(event_t::SEND_GOAWAY);
}

// The size is added to the window, it does not replace it; stream 0 means the connection.
bool Http2::windowUpdate(int32_t stream, int32_t size) {
    if (size <= 0 || session == nullptr) return false;
    const int r = nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, stream, size);
    if (nghttp2_is_fatal(r)) {
        logged(r);
        return false;
    }
    return commit(event_t::NONE);
}

// Only queues the frames: create() calls this while the library is reading, and frame() writes
// them afterwards. Called from elsewhere, they wait for the next write.
void Http2::sendAltSvc(int32_t stream) {
    if (altsvcs.empty()) return;
    const Operation running(*this, event_t::SEND_ALTSVC);
    if (!serverOnly("ALTSVC") || session == nullptr) return;
    for (const auto& [origin, field] : altsvcs) {
        // The connection's entries name their origin; a stream's entries are those without one,
        // since a stream-bound ALTSVC speaks for the stream's own origin.
        if ((stream == 0) == origin.empty()) continue;
        if (!alive()) return;
        const int r =
            nghttp2_submit_altsvc(session, NGHTTP2_FLAG_NONE, stream, reinterpret_cast<const uint8_t*>(origin.data()),
                                  origin.size(), reinterpret_cast<const uint8_t*>(field.data()), field.size());
        if (nghttp2_is_fatal(r)) {
            logged(r);
            return;
        }
    }
}

// Queues the whole list in one frame, and like sendAltSvc() leaves the writing to a later commit.
// create() calls it for each HEADERS frame a server receives on a stream.
void Http2::sendOrigin() {
    if (origins.empty()) return;
    const Operation running(*this, event_t::SEND_ORIGIN);
    if (!serverOnly("ORIGIN") || !alive()) return;
    std::vector<nghttp2_origin_entry> list;
    list.reserve(origins.size());
    for (const std::string& origin : origins)
        list.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(origin.data())), origin.size()});
    const int r = nghttp2_submit_origin(session, NGHTTP2_FLAG_NONE, list.data(), list.size());
    if (nghttp2_is_fatal(r)) logged(r);
}

} // namespace qel
