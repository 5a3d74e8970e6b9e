// Sending: HEADERS, the DATA queues under flow control, and the other frames a role may send.
#include "http/http2/inner.hpp"
#include "sys/framework.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace qel {

namespace {

// The library copies names and values; the entries only point at the caller's strings.
std::vector<nghttp2_nv> entries(const Http2::fields_t& fields) {
    std::vector<nghttp2_nv> list;
    list.reserve(fields.size());
    for (const auto& [name, value] : fields)
        list.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE});
    return list;
}

uint8_t headerFlags(Http2::flag_t flag) {
    if (flag == Http2::flag_t::END_STREAM) return NGHTTP2_FLAG_END_STREAM;
    if (flag == Http2::flag_t::END_HEADERS) return NGHTTP2_FLAG_END_HEADERS;
    return NGHTTP2_FLAG_NONE;
}

} // namespace

int32_t Http2::sendHeaders(int32_t stream, const fields_t& headers, flag_t flag) {
    const Operation running(*this, event_t::SEND_HEADERS);
    if (headers.empty() || session == nullptr) return -1;
    const std::vector<nghttp2_nv> list = entries(headers);
    if (!alive()) return -1;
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
    if (size == 0 || data == nullptr || session == nullptr) {
        release(stream);
        return false;
    }
    if (mode == mode_t::SERVER && (stream % 2) == 1 && nghttp2_session_find_stream(session, stream) == nullptr)
        return true;
    try {
        auto& buffer = buffers[stream];
        if (!buffer) buffer = std::make_unique<Buffer>(fmk, log);
        if (!buffer->push(data, size)) {
            release(stream);
            return false;
        }
        queues[stream].push_back({size, flag});
    } catch (const std::bad_alloc&) {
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
    flush(stream);
    return true;
}

bool Http2::endStream(int32_t stream) {
    const Operation running(*this, event_t::SEND_DATA);
    if (stream <= 0 || session == nullptr || !alive()) return false;
    try {
        // An empty piece: the sender writes a DATA frame of no bytes that carries the flag.
        auto& buffer = buffers[stream];
        if (!buffer) buffer = std::make_unique<Buffer>(fmk, log);
        queues[stream].push_back({0, flag_t::END_STREAM});
    } catch (const std::bad_alloc&) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, "Memory allocation error");
        std::exit(1);
    }
    flush(stream);
    return true;
}

void Http2::flush(int32_t stream) {
    const auto found = queues.find(stream);
    if (found == queues.end()) return;
    const std::deque<Piece>& queue = found->second;
    // Each submission fills at most what both windows allow, so an open window is enough;
    // one that moved nothing (or failed) ends the flush, which the next WINDOW_UPDATE resumes.
    while (!queue.empty() && available(stream) > 0) {
        const size_t pieces = queue.size();
        const uint64_t front = queue.front().size;
        if (!submit(stream, queue.front().flag)) return;
        if (queue.size() == pieces && !queue.empty() && queue.front().size == front) return;
    }
}

bool Http2::submit(int32_t stream, flag_t flag) {
    if (!alive()) return false;
    h2shim::provider source{};
    source.read_callback = static_cast<h2shim::read_callback>(&Http2::send);
    const int r = h2shim::submitData(session, flag == flag_t::END_STREAM ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE,
                                     stream, &source);
    if (nghttp2_is_fatal(r)) {
        warn(Log::flag_t::WARNING, http::error_t::HTTP2_SUBMIT, r);
        return false;
    }
    return commit(event_t::NONE);
}

h2shim::ssize Http2::send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    static_cast<Http2*>(user)->callbacks.call(SEND, data, static_cast<uint64_t>(length));
    return static_cast<h2shim::ssize>(length);
}

h2shim::ssize Http2::send(nghttp2_session*, int32_t stream, uint8_t* out, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* self = static_cast<Http2*>(user);
    const auto queue = self->queues.find(stream);
    if (queue == self->queues.end() || queue->second.empty()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Piece& piece = queue->second.front();
    const auto held = self->buffers.find(stream);
    if (held == self->buffers.end() || !held->second || held->second->size() < piece.size) {
        self->release(stream);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    Buffer& buffer = *held->second;
    const uint64_t n = std::min<uint64_t>(length, piece.size);
    if (n > 0) std::memcpy(out, buffer.data(), n);
    buffer.erase(n);
    piece.size -= n;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (piece.size > 0) {
        // One DATA frame per submission: this one ends the item but not the piece's stream.
        if (piece.flag == flag_t::END_STREAM) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    } else {
        queue->second.pop_front();
        if (buffer.empty()) buffer.clear();
    }
    return static_cast<h2shim::ssize>(n);
}

void Http2::release(int32_t stream) {
    bool held = false;
    if (const auto queue = queues.find(stream); queue != queues.end()) {
        queue->second.clear();
        held = true;
    }
    if (const auto buffer = buffers.find(stream); buffer != buffers.end()) {
        if (buffer->second) buffer->second->clear();
        held = true;
    }
    if (held) released.insert(stream);
}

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
    const std::vector<nghttp2_nv> list = entries(headers);
    const int r = nghttp2_submit_trailer(session, stream, list.data(), list.size());
    if (nghttp2_is_fatal(r)) {
        warn(Log::flag_t::WARNING, http::error_t::HTTP2_SUBMIT, r);
        return false;
    }
    return commit(event_t::SEND_TRAILERS);
}

int32_t Http2::sendPush(int32_t stream, const fields_t& headers, flag_t flag) {
    const Operation running(*this, event_t::SEND_PUSH);
    if (headers.empty() || session == nullptr || !alive()) return -1;
    const std::vector<nghttp2_nv> list = entries(headers);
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

bool Http2::preface() { return session != nullptr && commit(event_t::NONE); }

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

bool Http2::windowUpdate(int32_t stream, int32_t size) {
    if (size <= 0 || session == nullptr) return false;
    const int r = nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, stream, size);
    if (nghttp2_is_fatal(r)) {
        logged(r);
        return false;
    }
    return commit(event_t::NONE);
}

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
