// The response side of the HTTP/1.1 client: the verdict on each complete response, redirects
// and authentication retries on the same connection or through a reconnect, and the
// bookkeeping that keeps credentials to the first origin.
#include "client/http1.hpp"

#include "sys/framework.hpp"

namespace qel::client {

using method_t = qel::Web::method_t;
using state_t = qel::Http::state_t;
using status_t = qel::Http::status_t;
using suite_t = qel::Http::suite_t;

void Http1::drop() {
    buffer.clear();
    if (closer)
        closer();
    else if (clientCore != nullptr && bid != 0)
        clientCore->close(bid);
}

void Http1::defer(int32_t sid, uint64_t rid) {
    const qel::Web::Response& response = module.response();
    const uint32_t code = response.code;
    const std::string message = response.message;
    const Buffer& held = module.body();
    std::vector<char> body(held.data(), held.data() + held.size());
    if (!body.empty()) {
        if (auto entity = callbacks.get<entity_event_t>("entity"))
            deferred.on<void()>("entity",
                                [entity, sid, rid, code, message, body] { entity(sid, rid, code, message, body); });
    }
    if (auto complete = callbacks.get<complete_event_t>("complete")) {
        deferred.on<void()>("complete",
                            [complete, sid, rid, code, message, body = std::move(body),
                             headers = map(module.headers())] { complete(sid, rid, code, message, body, headers); });
    }
}

int Http1::prepare(int32_t sid, uint64_t) {
    // Decoded before it is judged: a body that cannot be is refused with the message.
    module.body();
    const uint32_t code = module.response().code;
    status_t verdict = module.auth();
    const auto entry = requests.find(sid);
    const bool known = entry != requests.end();
    const uint64_t rid = known ? entry->second->id : 0;

    // A message the parser refused is never delivered; the parser has said why.
    if (module.fault() != 0) {
        if (known) callbacks.call<answer_event_t>("answer", sid, rid, status_t::FAULT);
        stopped = true;
        result(sid);
        drop();
        return 0;
    }
    if (!redirects && verdict == status_t::RETRY && isRedirect(code)) verdict = status_t::GOOD;
    if (known) callbacks.call<answer_event_t>("answer", sid, rid, verdict);

    switch (verdict) {
    case status_t::GOOD:
        if (!known) return 1;
        attemptCount = 0;
        defer(sid, rid);
        result(sid);
        if (module.is(state_t::ALIVE)) return 1;
        drop();
        return 0;
    case status_t::FAULT:
        if (!known) return 1;
        stopped = true;
        callbacks.call<error_event_t>("error", Log::flag_t::CRITICAL, http::error_t::RECV, module.message(code));
        defer(sid, rid);
        result(sid);
        // After an upgrade nobody asked for, the connection no longer speaks HTTP.
        if (code == 101) {
            drop();
            return 0;
        }
        return 1;
    case status_t::RETRY:
        if (isChallenge(code))
            callbacks.call<error_event_t>("error", Log::flag_t::CRITICAL, http::error_t::RECV, "authorization failed");
        stopped = attemptCount >= attemptLimit;
        if (stopped) break;
        if (!known) {
            drop();
            return 0;
        }
        // A proxy that reads the requests itself asks for its own credentials: its module
        // takes the challenge and answers it on the next request.
        if (code == 407 && proxyEnabled) challenged();
        if (module.is(state_t::ALIVE) && (isChallenge(code) || sameOrigin(module.url(), scheme.url))) {
            Request& request = *entry->second;
            flush();
            ++attemptCount;
            if (!isChallenge(code)) {
                const URI::URL from = scheme.url;
                uri.combine(request.url, module.url());
                URI::URL to = scheme.url;
                uri.combine(to, request.url);
                redirected(request, from, to);
                if (code == 303) {
                    request.method = method_t::GET;
                    request.entity.clear();
                }
            }
            submit(request);
        } else {
            // Followed, when the switch allows, once the close has come back.
            drop();
        }
        callbacks.call<stream_event_t>("stream", sid, rid, mode_t::CLOSE);
        return 2;
    default:
        break;
    }
    // No verdict, or the attempts are used up: the response is the answer.
    if (!known) {
        drop();
        return 0;
    }
    buffer.clear();
    defer(sid, rid);
    result(sid);
    drop();
    return 0;
}

void Http1::challenged() {
    proxyHttp.reset();
    proxyHttp.clear();
    for (const auto& [name, value] : module.headers())
        if (fmk->exists("proxy-", name)) proxyHttp.header(name, value);
    proxyHttp.response(module.response());
    proxyHttp.commit();
}

bool Http1::redirect(uint64_t, uint16_t) {
    if (stopped || requests.empty()) return false;
    const uint32_t code = module.response().code;
    if (proxyAnswer == 407 || isChallenge(code)) {
        ++attemptCount;
        buffer.clear();
        open();
        return true;
    }
    if (!isRedirect(code) || !module.is(suite_t::HEADER, "location")) return false;
    buffer.clear();
    if (module.url().empty()) return false;
    ++attemptCount;
    const URI::URL from = scheme.url;
    uri.combine(scheme.url, module.url());
    Request& request = *requests.begin()->second;
    request.url = scheme.url;
    redirected(request, from, scheme.url);
    if ((code == 201 || code == 303) && request.method != method_t::GET) {
        request.entity.clear();
        request.method = method_t::GET;
    }
    open();
    return true;
}

void Http1::redirected(Request& request, const URI::URL& from, const URI::URL& to) {
    if (!originCaptured) {
        originUrl = from;
        originCaptured = true;
    }
    if (!sameOrigin(to, originUrl)) dropCredentials(request.headers);
    credentials(to);
}

void Http1::credentials(const URI::URL& target) {
    if (!originCaptured) return;
    if (sameOrigin(target, originUrl)) {
        if (!credentialsStashed) return;
        module.user(stashedUser, stashedPassword);
        stashedUser.clear();
        stashedPassword.clear();
        credentialsStashed = false;
        return;
    }
    if (credentialsStashed) return;
    const Auth::Data held = module.authorization();
    // The module may have set them aside already when it judged the redirect.
    stashedUser = held.user != nullptr && !held.user->empty() ? *held.user : login;
    stashedPassword = held.password != nullptr && !held.password->empty() ? *held.password : password;
    const std::string none;
    module.authorization(Auth::Data{held.scheme, held.digest, &none, &none});
    credentialsStashed = true;
}

void Http1::result(int32_t sid) {
    const auto entry = requests.find(sid);
    if (entry == requests.end()) return;
    const uint64_t rid = entry->second->id;
    requests.erase(entry);
    // The exchange is over, whatever its verdict: the next request starts a count of its own.
    attemptCount = 0;
    callbacks.call<result_event_t>("result", sid, rid);
}

} // namespace qel::client
