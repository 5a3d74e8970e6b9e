// Set-up and end of the session: init, the event registry, the operation bracket, close.
#include "http/http2/inner.hpp"
#include "sys/framework.hpp"

#include <cstdio>
#include <utility>
#include <vector>

namespace qel {

namespace {

// Sent first in every SETTINGS frame: the peer need not keep the old priority tree.
constexpr nghttp2_settings_entry NO_PRIORITIES = {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1};
// The receive limit on header lists when the settings give none.
constexpr uint32_t CLIENT_HEADER_LIST = 262'144;
constexpr uint32_t SERVER_HEADER_LIST = 65'536;
// The debug hook's first attempt fits this many bytes.
constexpr size_t DEBUG_GUESS = 1024;

// The events callback() takes, in the order it takes them.
constexpr const Callback::Name* EVENTS[] = {&Http2::SEND,   &Http2::CLOSE, &Http2::BEGIN,  &Http2::CHUNK,
                                            &Http2::ERROR,  &Http2::FRAME, &Http2::CREATE, &Http2::HEADER,
                                            &Http2::ORIGIN, &Http2::ALTSVC};

} // namespace

Http2::Http2(const Framework* fmk, const Log* log) noexcept : callbacks(log), fmk(fmk), log(log) {}

Http2::~Http2() {
    if (session != nullptr) nghttp2_session_del(session);
}

Http2& Http2::operator=(std::nullptr_t) noexcept {
    session = nullptr;
    lead = nullptr;
    return *this;
}

Http2& Http2::operator=(const Http2& other) noexcept {
    session = other.session;
    // The role is the session's: what the peer's SETTINGS say is read by it.
    mode = other.mode;
    lead = nullptr;
    return *this;
}

void Http2::follow(Http2& other) noexcept {
    *this = other;
    lead = other.lead != nullptr ? other.lead : &other;
}

bool Http2::init(mode_t role, const std::map<settings_t, uint32_t>& settings) {
    if (settings.empty() || (role != mode_t::CLIENT && role != mode_t::SERVER)) return false;
    free();
    mode = role;
    const bool client = role == mode_t::CLIENT;

    nghttp2_session_callbacks* hooks = nullptr;
    nghttp2_option* options = nullptr;
    if (nghttp2_session_callbacks_new(&hooks) != 0 || nghttp2_option_new(&options) != 0) {
        if (hooks != nullptr) nghttp2_session_callbacks_del(hooks);
        report(Log::flag_t::CRITICAL, http::error_t::HTTP2_SETTINGS, "Memory allocation error");
        return false;
    }
    nghttp2_session_callbacks_set_error_callback2(hooks, &Http2::error);
    nghttp2_session_callbacks_set_on_header_callback2(hooks, &Http2::header);
    nghttp2_session_callbacks_set_on_begin_frame_callback(hooks, &Http2::create);
    nghttp2_session_callbacks_set_on_stream_close_callback(hooks, &Http2::close);
    nghttp2_session_callbacks_set_on_begin_headers_callback(hooks, &Http2::begin);
    nghttp2_session_callbacks_set_on_frame_recv_callback(hooks, &Http2::frameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(hooks, &Http2::frameSend);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(hooks, &Http2::chunk);

    // The session hands flow-control credit back itself, as the "chunk" handler accepts bytes.
    nghttp2_option_set_no_closed_streams(options, 1);
    nghttp2_option_set_no_auto_window_update(options, 1);
    std::vector<nghttp2_settings_entry> entries = {NO_PRIORITIES};
    for (const auto& [key, value] : settings) {
        if (const h2::Setting* row = h2::setting(key)) {
            const int32_t id = client ? row->client : row->server;
            if (id != h2::NONE_SENT) entries.push_back({id, value});
        }
        if (!client || value == 0) continue;
        if (key == settings_t::STREAMS) nghttp2_option_set_peer_max_concurrent_streams(options, value);
        if (key == settings_t::ENABLE_ALTSVC) nghttp2_option_set_builtin_recv_extension_type(options, NGHTTP2_ALTSVC);
        if (key == settings_t::ENABLE_ORIGIN) nghttp2_option_set_builtin_recv_extension_type(options, NGHTTP2_ORIGIN);
    }
    const int made = client ? nghttp2_session_client_new2(&session, hooks, this, options)
                            : nghttp2_session_server_new2(&session, hooks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(hooks);
    if (made != 0) {
        session = nullptr;
        report(Log::flag_t::CRITICAL, http::error_t::HTTP2_SETTINGS,
               fmk->format("Could not submit SETTINGS: %s", nghttp2_strerror(made)));
        return false;
    }

    headerListLimit = client ? CLIENT_HEADER_LIST : SERVER_HEADER_LIST;
    if (const auto given = settings.find(settings_t::HEADER_LIST_SIZE); given != settings.end())
        headerListLimit = given->second;
    if (headerListLimit != 0) entries.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, headerListLimit});

    if (const auto window = settings.find(settings_t::PAYLOAD_SIZE); window != settings.end() && window->second != 0) {
        const int r =
            nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(window->second));
        if (nghttp2_is_fatal(r)) {
            report(Log::flag_t::CRITICAL, http::error_t::HTTP2_SETTINGS,
                   fmk->format("Could not set PAYLOAD SIZE: %s", nghttp2_strerror(r)));
            free();
            return false;
        }
    }
    const int r = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
    if (nghttp2_is_fatal(r)) {
        report(Log::flag_t::CRITICAL, http::error_t::HTTP2_SETTINGS,
               fmk->format("Could not submit SETTINGS: %s", nghttp2_strerror(r)));
        free();
        return false;
    }
    return true;
}

void Http2::callback(const Callback& registry) {
    if (registry.is(DEFERRED_TASK)) {
        if (event != event_t::NONE)
            callbacks.set(DEFERRED_TASK, registry);
        else
            registry.call(DEFERRED_TASK);
        return;
    }
    for (const Callback::Name* name : EVENTS) callbacks.set(*name, registry);
}

void Http2::free() {
    if (session != nullptr) nghttp2_session_del(session);
    session = nullptr;
    outgoing.clear();
    unsourced.clear();
    released.clear();
    if (out) out->reset();
    headerListSize = 0;
    batching = 0;
    windowOpened = false;
}

void Http2::close() {
    closePending = depth != 0;
    if (!closePending && session != nullptr) terminate();
}

void Http2::terminate() {
    // Nothing is sent between the two: the GOAWAY the library queues stays unwritten.
    const int r = nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    if (nghttp2_is_fatal(r))
        report(Log::flag_t::WARNING, http::error_t::HTTP2_CANCEL,
               fmk->format("Could not terminate session: %s", nghttp2_strerror(r)));
    free();
}

void Http2::activate(event_t kind) noexcept {
    if (depth++ == 0) event = kind;
}

void Http2::completed(event_t) noexcept {
    if (depth > 0 && --depth > 0) return;
    event = event_t::NONE;
    for (const int32_t stream : released) outgoing.erase(stream);
    released.clear();
    // The close waits for the task too, even when the task runs operations of its own.
    const bool closing = std::exchange(closePending, false);
    if (callbacks.is(DEFERRED_TASK)) {
        // Out of the registry before it runs: a task that runs an operation itself comes back
        // here and must not find itself again.
        Callback task(log);
        task.set(DEFERRED_TASK, callbacks);
        callbacks.erase(DEFERRED_TASK);
        task.call(DEFERRED_TASK);
    }
    if (closing && session != nullptr) terminate();
}

bool Http2::commit(event_t) {
    if (session == nullptr) return true;
    // Inside a batch, or inside the write below (a handler of a frame just written sent more):
    // the frames wait for the write that ends it.
    return batching != 0 || drain();
}

bool Http2::drain() {
    if (session == nullptr || writing) return true;
    // A handler of a frame just written (a close after the last frame) waits until the frames
    // taken are written.
    const Operation running(*this, event_t::SEND_DATA);
    writing = true;
    const bool written = write();
    writing = false;
    return written;
}

bool Http2::write() {
    if (!out) out = std::make_unique<Buffer>(fmk, log);
    for (;;) {
        if (!out->empty()) {
            // A writer that is full keeps nothing: the block stays here until resume().
            if (callbacks.is(SEND) && !callbacks.call(SEND, reinterpret_cast<const uint8_t*>(out->data()), out->size()))
                return true;
            out->erase(out->size());
        }
        // Every frame the library holds, up to a block: few writes and few TLS records.
        while (session != nullptr && out->size() < WRITE_BLOCK) {
            const uint8_t* data = nullptr;
            const h2shim::ssize n = h2shim::take(session, &data);
            if (n < 0) {
                report(Log::flag_t::CRITICAL, http::error_t::HTTP2_SEND, nghttp2_strerror(static_cast<int>(n)));
                return false;
            }
            if (n == 0) break;
            if (!out->push(data, static_cast<uint64_t>(n))) return false;
            // A request's HEADERS just opened its stream: its DATA may follow in this block.
            if (!unsourced.empty()) sources();
        }
        if (out->empty()) {
            // The storage of a block no larger than one serves the next write; a larger one's goes.
            if (out->capacity() > WRITE_BLOCK) out->reset();
            return true;
        }
    }
}

bool Http2::flush() {
    Http2& owner = lead != nullptr ? *lead : *this;
    if (owner.session == nullptr || owner.depth != 0) return true;
    return owner.drain();
}

void Http2::batch(bool on) {
    if (on) {
        ++batching;
        return;
    }
    if (batching != 0 && --batching == 0) commit(event_t::NONE);
}

bool Http2::alive() const noexcept {
    return session != nullptr && (nghttp2_session_want_read(session) != 0 || nghttp2_session_want_write(session) != 0);
}

bool Http2::serverOnly(const char* method) const {
    if (mode == mode_t::SERVER) return true;
    if (mode == mode_t::CLIENT)
        report(Log::flag_t::WARNING, http::error_t::HTTP2_CANCEL,
               fmk->format("Client is not allowed to call the \"%s\" method", method));
    return false;
}

void Http2::report(Log::flag_t flag, http::error_t code, const std::string& text) const {
    if (log != nullptr) log->print("%s", flag, text.c_str());
    callbacks.call(ERROR, flag, code, text);
}

void Http2::warn(Log::flag_t flag, http::error_t code, int result) const {
    report(flag, code, nghttp2_strerror(result));
}

void Http2::logged(int result) const {
    if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, nghttp2_strerror(result));
}

void Http2::debug(const char* format, va_list args) {
    if (format == nullptr) return;
    std::vector<char> text(DEBUG_GUESS);
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(text.data(), text.size(), format, args);
    if (needed >= 0 && static_cast<size_t>(needed) >= text.size()) {
        text.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
    }
    va_end(again);
    if (needed >= 0) std::fprintf(stderr, "DEBUG! %s\n\n", text.data());
}

uint32_t Http2::remote(settings_t key) const noexcept {
    const h2::Setting* row = h2::setting(key);
    if (session == nullptr || row == nullptr) return 0;
    // The peer sends the entries of the other role.
    const int32_t id = mode == mode_t::CLIENT ? row->server : row->client;
    if (id == h2::NONE_SENT) return 0;
    return nghttp2_session_get_remote_settings(session, static_cast<nghttp2_settings_id>(id));
}

int32_t Http2::nextStream() const noexcept {
    if (session == nullptr) return 0;
    return static_cast<int32_t>(nghttp2_session_get_next_stream_id(session));
}

} // namespace qel
