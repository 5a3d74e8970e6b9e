#pragma once
// The few library calls whose form changed between releases: the receive, the send into
// memory, the DATA submission and the read callback took a signed size of their own in newer
// releases. Everything else in the session calls the library directly.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>

namespace qel::h2shim {

#if NGHTTP2_VERSION_NUM >= 0x013c00

using ssize = nghttp2_ssize;
using provider = nghttp2_data_provider2;
using read_callback = nghttp2_data_source_read_callback2;

inline ssize receive(nghttp2_session* session, const uint8_t* data, size_t size) {
    return nghttp2_session_mem_recv2(session, data, size);
}
inline ssize take(nghttp2_session* session, const uint8_t** data) { return nghttp2_session_mem_send2(session, data); }
inline int submitData(nghttp2_session* session, uint8_t flags, int32_t stream, const provider* source) {
    return nghttp2_submit_data2(session, flags, stream, source);
}

#else

using ssize = ssize_t;
using provider = nghttp2_data_provider;
using read_callback = nghttp2_data_source_read_callback;

inline ssize receive(nghttp2_session* session, const uint8_t* data, size_t size) {
    return nghttp2_session_mem_recv(session, data, size);
}
inline ssize take(nghttp2_session* session, const uint8_t** data) { return nghttp2_session_mem_send(session, data); }
inline int submitData(nghttp2_session* session, uint8_t flags, int32_t stream, const provider* source) {
    return nghttp2_submit_data(session, flags, stream, source);
}

#endif

} // namespace qel::h2shim
