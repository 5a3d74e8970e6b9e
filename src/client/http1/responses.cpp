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

void Http1::defer(int32_t sid, uint64_t rid) { deferAnswer(deferred, sid, rid, module); }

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
        if (known) callbacks.call(ANSWER, sid, rid, status_t::FAULT);
        stopped = true;
        result(sid);
        drop();
        return 0;
    }
    if (!config().redirects && verdict == status_t::RETRY && isRedirect(code)) verdict = status_t::GOOD;
    if (known) callbacks.call(ANSWER, sid, rid, verdict);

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
        callbacks.call(ERROR, Log::flag_t::CRITICAL, http::error_t::RECV, module.message(code));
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
            callbacks.call(ERROR, Log::flag_t::CRITICAL, http::error_t::RECV, "authorization failed");
        stopped = attemptCount >= config().attempts;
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
                follow(request, module.url());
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
        callbacks.call(STREAM, sid, rid, mode_t::CLOSE);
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
        reopen();
        return true;
    }
    if (!isRedirect(code) || !module.is(suite_t::HEADER, "location")) return false;
    buffer.clear();
    if (module.url().empty()) return false;
    ++attemptCount;
    const URI::URL from = scheme.url;
    uri.combine(scheme.url, module.url());
    retarget(*requests.begin()->second, from, code);
    reopen();
    return true;
}

void Http1::redirected(Request& request, const URI::URL& from, const URI::URL& to) {
    Web::redirected(request, from, to);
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
    stashedUser = held.user != nullptr && !held.user->empty() ? *held.user : config().login;
    stashedPassword = held.password != nullptr && !held.password->empty() ? *held.password : config().password;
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
    callbacks.call(RESULT, sid, rid);
}

} // namespace qel::client
