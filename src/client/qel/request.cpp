// The facade's synchronous request and its method wrappers.
#include "client/qel.hpp"

#include "core/loop/timer.hpp"
#include "sys/framework.hpp"

#include <algorithm>
#include <cstdint>

namespace qel::client {

namespace {

using compressor_t = qel::Http::compressor_t;
using mode_t = Web::mode_t;

// What REQUEST offers when no codecs were given.
const std::vector<compressor_t> OFFERED = {compressor_t::ZSTD, compressor_t::BR, compressor_t::GZIP,
                                           compressor_t::DEFLATE};

// The names REQUEST registers for its own run, and takes away again.
constexpr const Callback::Name* OWN_NAMES[] = {&Web::ACTIVE, &Web::RESPONSE, &Web::COMPLETE, &Web::STATUS};

} // namespace

// The core is handed the address of the dns member, so the facade has to stay where it is for as
// long as the core resolves names through it.
QEL::QEL(Core* core, const Framework* fmk, const Log* log)
    : uri(fmk, log), dns(fmk, log), web(core, fmk, log), fmk(fmk), log(log), clientCore(core) {
    if (core != nullptr) core->resolver(&dns);
}

// Blocks until the exchange is over: it registers handlers, runs the loop through web.start() and
// leaves the outcome in the two reference parameters. headers goes in as the request's headers and
// comes back as the response's; result receives the body. Nothing is thrown or returned for a
// failed request, so the caller sees both parameters unchanged.
void QEL::REQUEST(method_t method, const URI::URL& url, const char* data, uint64_t size, headers_t& headers,
                  std::vector<char>& result) {
    if (url.empty()) return;
    Web::Request request(fmk, log);
    request.url = url;
    request.method = method;
    // The request keeps its own copy, because the COMPLETE handler overwrites the caller's map.
    request.headers = headers;
    if (data != nullptr && size != 0) request.entity.push(data, size);

    // The three entries reach these locals only while the loop runs: they are erased below.
    struct {
        int32_t sid = -1;
        uint64_t rid = 0;
        uint32_t code = 0;
        std::string message;
    } answer;
    Callback& events = web.events();
    // The request can only go out once the connection stands, so it is sent from here. Any mode
    // other than CONNECT, a disconnect included, stops the loop, without which start() would not
    // return after a lost connection.
    events.on(Web::ACTIVE, [this, &request](mode_t mode) {
        // A request that cannot go out ends the run as a lost connection would.
        if (mode != mode_t::CONNECT || web.send(request) < 0) web.stop();
    });
    // Each response replaces the one before: after a 302 that is followed to a 200, answer.code is
    // 200 and no warning is logged at the end.
    events.on(Web::RESPONSE, [this, &answer](int32_t sid, uint64_t rid, uint32_t code, const std::string& message) {
        answer = {sid, rid, code, message};
    });
    events.on(Web::COMPLETE, [this, &answer, &headers, &result,
                              &request](int32_t sid, uint64_t rid, uint32_t code, const std::string& message,
                                        const std::vector<char>& body, const headers_t& received) {
        answer = {sid, rid, code, message};
        // A response without headers leaves the caller's headers and result as they were, even if
        // it had a body.
        if (!received.empty()) {
            if (&received != &headers) headers = received;
            // The answer to the request itself brings a body of its own (a proxy's refusal,
            // id 0, does not), which the client drops when this last entry returns: it is
            // taken, not copied.
            if (rid != 0 && rid == request.id)
                result = std::move(const_cast<std::vector<char>&>(body));
            else
                result = body;
        }
        // The first complete response ends the run, whatever its code.
        web.stop();
    });
    // The whole run, however the peer trickles its bytes, ends by the deadline.
    const Scheme::timeouts_t& timeouts = web.connection().timeouts;
    // An explicit deadline wins. Otherwise the three timeouts are added up: read 30, write 10 and
    // connect 5 give 45 seconds. The result is 0 only when no deadline is set and all three are 0,
    // and then no timer is armed.
    const uint32_t seconds =
        deadlineSeconds != 0 ? deadlineSeconds : uint32_t{timeouts.read} + timeouts.write + timeouts.connect;
    // The timer lives in this call's frame, so it has to be cleared and unbound from the core on
    // STOP, before the frame is gone.
    Timer deadline(fmk, log);
    deadline.verbose(false);
    // The timer is bound when the core reports START, not earlier, so the deadline counts from the
    // start of the run.
    events.on(Web::STATUS, [this, &deadline, seconds](qel::Core::status_t status) {
        if (status == qel::Core::status_t::STOP) {
            deadline.clear();
            clientCore->unbind(&deadline);
            return;
        }
        if (status != qel::Core::status_t::START || seconds == 0) return;
        clientCore->bind(&deadline);
        // The product is taken in 64 bits and then capped to what the timer's 32-bit argument
        // holds: 30 s becomes 30000 ms, while 5000000 s would be 5000000000 ms and is cut to
        // 4294967295.
        const uint64_t ms = std::min<uint64_t>(uint64_t{seconds} * 1000, UINT32_MAX);
        deadline.on(deadline.timeout(static_cast<uint32_t>(ms)), [this, seconds] {
            const std::string text = fmk->format("The request did not end within its deadline of %u s", seconds);
            log->print("%s", Log::flag_t::WARNING, text.c_str());
            // The timeout is also raised as an error event, so a handler the user registered hears
            // of it. If no response had come, answer.code is still 0 and the warning at the end of
            // REQUEST stays silent.
            web.events().call(Web::ERROR, Log::flag_t::WARNING, http::error_t::RECV, text);
            web.stop();
        });
    });
    const std::vector<compressor_t>& held = web.config().compressors;
    // Only the origin goes to init(); the full URL travels in the request.
    web.init(uri.origin(url), held.empty() ? OFFERED : held);
    // All handlers must be in place before this call, as it runs the loop in this thread until one
    // of them calls stop().
    web.start();
    // OWN_NAMES has to list every event registered above: an entry left behind would hold
    // references to locals that no longer exist.
    for (const Callback::Name* event : OWN_NAMES) events.erase(*event);
    // Only the last answer of a chain of redirects says how the request ended.
    if (answer.code > 299)
        log->print("%s: %u %s", Log::flag_t::WARNING, "Request failed", answer.code, answer.message.c_str());
}

// entity is both the body sent and the place for the answer. The answer is gathered in a separate
// vector, so the bytes being sent are not overwritten; if it is empty, entity still holds what was
// sent.
void QEL::REQUEST(method_t method, const URI::URL& url, std::vector<char>& entity, headers_t& headers) {
    std::vector<char> result;
    REQUEST(method, url, entity.data(), entity.size(), headers, result);
    if (!result.empty()) entity = std::move(result);
}

// REQUEST writes the response's headers into the map it is given, so it gets a copy, and those
// headers are dropped here.
std::vector<char> QEL::withBody(method_t method, const URI::URL& url, const char* data, uint64_t size,
                                const headers_t& headers) {
    headers_t copy = headers;
    std::vector<char> result;
    REQUEST(method, url, data, size, copy, result);
    return result;
}

std::vector<char> QEL::withForm(method_t method, const URI::URL& url, const form_t& form, const headers_t& headers) {
    std::string body;
    for (const auto& [name, value] : form) {
        // A pair adds at least its "=", so an empty body means the first pair. The pairs a: 1 and
        // b: 2 become "a=1&b=2".
        if (!body.empty()) body += '&';
        body += uri.encode(name) + "=" + uri.encode(value);
    }
    headers_t copy;
    // The map allows duplicate keys, so the caller's content type must be left out or it would be
    // sent beside the form's own.
    for (const auto& entry : headers)
        if (!fmk->compare(entry.first, "content-type")) copy.insert(entry);
    copy.emplace("Content-Type", "application/x-www-form-urlencoded");
    std::vector<char> result;
    REQUEST(method, url, body.data(), body.size(), copy, result);
    return result;
}

// The map starts as the request's headers and is replaced by the response's. When no response
// headers arrive, the caller gets its own headers back, so a map with entries does not prove
// success.
QEL::headers_t QEL::headersOf(method_t method, const URI::URL& url, const headers_t& headers) {
    headers_t answer = headers;
    std::vector<char> unused;
    REQUEST(method, url, nullptr, 0, answer, unused);
    return answer;
}

// An empty vector comes back both for a failed request and for an answer without a body; the
// status code is not returned.
std::vector<char> QEL::GET(const URI::URL& url, const headers_t& headers) {
    return withBody(method_t::GET, url, nullptr, 0, headers);
}

std::vector<char> QEL::DEL(const URI::URL& url, const headers_t& headers) {
    return withBody(method_t::DELETE, url, nullptr, 0, headers);
}

std::vector<char> QEL::PUT(const URI::URL& url, const std::vector<char>& body, const headers_t& headers) {
    return withBody(method_t::PUT, url, body.data(), body.size(), headers);
}

std::vector<char> QEL::PUT(const URI::URL& url, const char* data, uint64_t size, const headers_t& headers) {
    return withBody(method_t::PUT, url, data, size, headers);
}

std::vector<char> QEL::PUT(const URI::URL& url, const form_t& form, const headers_t& headers) {
    return withForm(method_t::PUT, url, form, headers);
}

std::vector<char> QEL::POST(const URI::URL& url, const std::vector<char>& body, const headers_t& headers) {
    return withBody(method_t::POST, url, body.data(), body.size(), headers);
}

std::vector<char> QEL::POST(const URI::URL& url, const char* data, uint64_t size, const headers_t& headers) {
    return withBody(method_t::POST, url, data, size, headers);
}

std::vector<char> QEL::POST(const URI::URL& url, const form_t& form, const headers_t& headers) {
    return withForm(method_t::POST, url, form, headers);
}

std::vector<char> QEL::PATCH(const URI::URL& url, const std::vector<char>& body, const headers_t& headers) {
    return withBody(method_t::PATCH, url, body.data(), body.size(), headers);
}

std::vector<char> QEL::PATCH(const URI::URL& url, const char* data, uint64_t size, const headers_t& headers) {
    return withBody(method_t::PATCH, url, data, size, headers);
}

std::vector<char> QEL::PATCH(const URI::URL& url, const form_t& form, const headers_t& headers) {
    return withForm(method_t::PATCH, url, form, headers);
}

QEL::headers_t QEL::HEAD(const URI::URL& url, const headers_t& headers) {
    return headersOf(method_t::HEAD, url, headers);
}

QEL::headers_t QEL::TRACE(const URI::URL& url, const headers_t& headers) {
    return headersOf(method_t::TRACE, url, headers);
}

QEL::headers_t QEL::OPTIONS(const URI::URL& url, const headers_t& headers) {
    return headersOf(method_t::OPTIONS, url, headers);
}

} // namespace qel::client
