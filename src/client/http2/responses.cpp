// The HTTP/2 client's side of a response served by the fallback: the reconnect for a retry it
// follows, and the end of a stream.
#include "client/http2.hpp"

namespace qel::client {

bool Http2::redirect(uint64_t, uint16_t)
{
    if (fallback.requests.empty()) return false;
    const Request& queued = *fallback.requests.begin()->second;
    for (const auto& [sid, worker] : workers) {
        if (worker->agent != agent_t::HTTP || worker->proto == Engine::proto_t::HTTP2) continue;
        const auto stored = requests.find(sid);
        if (stored == requests.end()) continue;
        // The fallback has rewritten its request for the retry: the stored copy follows it.
        worker->resend = true;
        attemptCount = fallback.attemptCount;
        scheme.url = fallback.scheme.url;
        Request& request = *stored->second;
        request.url = queued.url;
        request.method = queued.method;
        request.headers = queued.headers;
        request.entity = queued.entity;
        open();
        return true;
    }
    return false;
}

void Http2::forget(int32_t sid)
{
    workers.erase(sid);
    requests.erase(sid);
}

void Http2::result(int32_t sid, uint64_t rid)
{
    forget(sid);
    // The response was delivered, whatever its verdict: the next request counts afresh.
    attemptCount = 0;
    callbacks.call<result_event_t>("result", sid, rid);
}

void Http2::answer(int32_t sid, uint64_t rid, qel::Http::status_t status)
{
    if (status == qel::Http::status_t::GOOD) attemptCount = 0;
    callbacks.call<answer_event_t>("answer", sid, rid, status);
}

} // namespace qel::client
