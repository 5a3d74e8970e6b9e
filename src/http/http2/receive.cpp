// Receiving: the bytes fed in and the library callbacks that turn frames into events.
#include "http/http2/inner.hpp"
#include "sys/framework.hpp"

namespace qel {

namespace {

// A header field costs its name, its value and this much in a header list.
constexpr uint64_t FIELD_OVERHEAD = 32;

Http2* owner(void* user) { return static_cast<Http2*>(user); }

std::string text(const uint8_t* data, size_t size) {
    return size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}

} // namespace

bool Http2::frame(const uint8_t* data, uint64_t size) {
    const Operation running(*this, event_t::RECV_FRAME);
    if (data == nullptr || size == 0) return false;
    if (session == nullptr) return true;
    if (!alive()) return false;
    // What the handlers send while the bytes are read (answers, new requests) goes out in one
    // write after them.
    ++batching;
    const h2shim::ssize r = h2shim::receive(session, data, size);
    if (batching != 0) --batching;
    if (r < 0 && nghttp2_is_fatal(static_cast<int>(r))) {
        warn(Log::flag_t::WARNING, http::error_t::HTTP2_RECV, static_cast<int>(r));
        return false;
    }
    if (!commit(event_t::RECV_FRAME)) return false;
    return session == nullptr || alive();
}

int Http2::create(nghttp2_session*, const nghttp2_frame_hd* head, void* user) {
    Http2* self = owner(user);
    const frame_t kind = h2::kind(head->type);
    if (self->mode == mode_t::SERVER) {
        if (kind == frame_t::HEADERS && head->stream_id > 0) {
            self->sendOrigin();
            self->sendAltSvc(head->stream_id);
        } else if (kind == frame_t::SETTINGS && (head->flags & NGHTTP2_FLAG_ACK) == 0) {
            // Not again for the acknowledgement of our own SETTINGS.
            self->sendAltSvc(0);
        }
    }
    return self->callbacks.call(CREATE, head->stream_id, kind);
}

int Http2::begin(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2* self = owner(user);
    self->headerListSize = 0;
    const int32_t stream = frame->hd.stream_id;
    switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
        const nghttp2_headers_category opening =
            self->mode == mode_t::CLIENT ? NGHTTP2_HCAT_RESPONSE : NGHTTP2_HCAT_REQUEST;
        if (frame->headers.cat != opening) return 0;
        return self->callbacks.call(BEGIN, stream);
    }
    case NGHTTP2_PUSH_PROMISE:
        // The header category belongs to HEADERS frames: a promise opens its block by itself.
        return self->callbacks.call(BEGIN, stream);
    default:
        return 0;
    }
}

int Http2::header(nghttp2_session*, const nghttp2_frame* frame, nghttp2_rcbuf* name, nghttp2_rcbuf* value, uint8_t,
                  void* user) {
    Http2* self = owner(user);
    const int32_t stream = frame->hd.stream_id;
    const nghttp2_vec nameView = nghttp2_rcbuf_get_buf(name);
    const nghttp2_vec valueView = nghttp2_rcbuf_get_buf(value);
    self->headerListSize += nameView.len + valueView.len + FIELD_OVERHEAD;
    if (self->headerListLimit != 0 && self->headerListSize > self->headerListLimit) {
        self->report(Log::flag_t::WARNING, http::error_t::HTTP2_RECV,
                     self->fmk->format("Stream %d header list size exceeds the limit of %u bytes", stream,
                                       self->headerListLimit));
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    // Without a handler the call below answers 0 by itself: no lookup of its own first.
    bool passes = frame->hd.type == NGHTTP2_PUSH_PROMISE;
    if (frame->hd.type == NGHTTP2_HEADERS) {
        const nghttp2_headers_category category = frame->headers.cat;
        passes = self->mode == mode_t::CLIENT ? category != NGHTTP2_HCAT_REQUEST
                                              : category == NGHTTP2_HCAT_REQUEST || category == NGHTTP2_HCAT_HEADERS;
    }
    if (!passes) return 0;
    self->fieldName.assign(reinterpret_cast<const char*>(nameView.base), nameView.len);
    self->fieldValue.assign(reinterpret_cast<const char*>(valueView.base), valueView.len);
    return self->callbacks.call(HEADER, stream, self->fieldName, self->fieldValue);
}

int Http2::chunk(nghttp2_session* library, uint8_t, int32_t stream, const uint8_t* data, size_t length, void* user) {
    Http2* self = owner(user);
    // Without a handler the call answers 0.
    if (const int32_t r = self->callbacks.call(CHUNK, stream, data, static_cast<uint64_t>(length)); r != 0) return r;
    // Without automatic window updates this is what reopens the peer's windows: a window
    // whose count of bytes not yet given back drops has its WINDOW_UPDATE queued.
    const int32_t connection = nghttp2_session_get_effective_recv_data_length(library);
    const int32_t own = nghttp2_session_get_stream_effective_recv_data_length(library, stream);
    const int r = nghttp2_session_consume(library, stream, length);
    if (nghttp2_is_fatal(r)) {
        self->warn(Log::flag_t::CRITICAL, http::error_t::HTTP2_RECV, r);
        return r;
    }
    if (nghttp2_session_get_effective_recv_data_length(library) < connection ||
        nghttp2_session_get_stream_effective_recv_data_length(library, stream) < own)
        self->windowOpened = true;
    return 0;
}

int Http2::frameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2* self = owner(user);
    if (!self->callbacks.is(FRAME)) return 0;
    const int32_t stream = frame->hd.stream_id;
    const frame_t kind = h2::kind(frame->hd.type);
    const std::set<flag_t>& flags = h2::flags(frame->hd.flags);
    if (kind == frame_t::ALTSVC && self->callbacks.is(ALTSVC)) {
        const auto* payload = static_cast<const nghttp2_ext_altsvc*>(frame->ext.payload);
        self->callbacks.call(ALTSVC, text(payload->origin, payload->origin_len),
                             text(payload->field_value, payload->field_value_len));
    } else if (kind == frame_t::ORIGIN && self->callbacks.is(ORIGIN)) {
        const auto* payload = static_cast<const nghttp2_ext_origin*>(frame->ext.payload);
        std::vector<std::string> list;
        list.reserve(payload->nov);
        for (size_t i = 0; i < payload->nov; ++i)
            list.push_back(text(payload->ov[i].origin, payload->ov[i].origin_len));
        self->callbacks.call(ORIGIN, list);
    }
    return self->callbacks.call(FRAME, stream, direct_t::RECV, kind, flags);
}

int Http2::frameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2* self = owner(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        // The session ends the connection over what the peer sent: the library's reason rides
        // in the frame, and is said here, once.
        const h2::Closing& row = h2::closing(frame->goaway.error_code);
        if (row.name != nullptr) {
            const std::string reason = text(frame->goaway.opaque_data, frame->goaway.opaque_data_len);
            self->report(row.level, row.report,
                         reason.empty()
                             ? self->fmk->format("Session closed with error=%s", row.name)
                             : self->fmk->format("Session closed with error=%s: %s", row.name, reason.c_str()));
        }
    }
    return self->callbacks.call(FRAME, frame->hd.stream_id, direct_t::SEND, h2::kind(frame->hd.type),
                                h2::flags(frame->hd.flags));
}

int Http2::close(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    Http2* self = owner(user);
    self->release(stream);
    const h2::Closing& row = h2::closing(code);
    if (row.name != nullptr)
        self->report(row.level, row.report, self->fmk->format("Stream %d closed with error=%s", stream, row.name));
    return self->callbacks.call(CLOSE, stream, row.code);
}

int Http2::error(nghttp2_session*, int code, const char* message, size_t length, void* user) {
    Http2* self = owner(user);
    self->report(Log::flag_t::CRITICAL, http::error_t::PROTOCOL,
                 self->fmk->format("%s [%d]", text(reinterpret_cast<const uint8_t*>(message), length).c_str(), code));
    return 0;
}

} // namespace qel
