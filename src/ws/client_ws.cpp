/*
 * Decides from the server's answer whether a WebSocket handshake succeeded, must be sent again or
 * failed, and takes over the settings the server chose. status() maps the response code to a
 * verdict, and on a retry it has by then updated the request's URL or handed the challenge to
 * clientAuth. commit() resets what an earlier answer left, lets the base class do its part and
 * then reads the extension and subprotocol headers.
 */
#include "ws/client_ws.hpp"

#include "sys/platform/ascii.hpp"

#include <exception>

namespace qel::client {

namespace ascii = platform::ascii;

WS::WS(const Framework* fmk, const Log* log) : WebsocketCore(fmk, log) {
    Http::compressors({compressor_t::ZSTD, compressor_t::BR, compressor_t::GZIP, compressor_t::DEFLATE});
    identity(identity_t::WEBSOCKET);
    web.hid(Web::hid_t::CLIENT);
}

bool WS::check(flag_t flag) const {
    try {
        if (flag == flag_t::KEY) {
            // Base64 tells letters by their case: the value must be the very one expected.
            const std::string& accept = web.header("sec-websocket-accept");
            return !accept.empty() && accept == sha1();
        }
        if (flag == flag_t::VERSION) return true;
    } catch (const std::exception& failure) {
        report(failure.what());
        return false;
    }
    return WebsocketCore::check(flag);
}

Http::status_t WS::redirect() {
    const std::string& location = web.header("location");
    if (location.empty()) return status_t::FAULT;
    // Edits a copy and stores it back, so the rest of the request is sent again as it was.
    Web::Request moved = web.request();
    uri.combine(moved.url, uri.parse(location));
    web.request(moved);
    return status_t::RETRY;
}

Http::status_t WS::challenge(const char* header) {
    const std::string& value = web.header(header);
    if (value.empty()) return status_t::FAULT;
    clientAuth.header(value);
    return status_t::RETRY;
}

Http::status_t WS::status() {
    try {
        const Web::Response& answer = web.response();
        switch (answer.code) {
        case 101:
            // A 101 opens the connection only when modern() is false for the answer's version, and
            // a 200 only when it is true.
            return modern(answer.version) ? status_t::FAULT : status_t::GOOD;
        case 200:
            return modern(answer.version) ? status_t::GOOD : status_t::FAULT;
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return redirect();
        case 401:
            return challenge("www-authenticate");
        case 407:
            return challenge("proxy-authenticate");
        default:
            return status_t::FAULT;
        }
    } catch (const std::exception& failure) {
        report(failure.what());
    }
    return status_t::FAULT;
}

void WS::commit() {
    // Until the verdict is NONE again, further calls change nothing.
    if (verdict != status_t::NONE) return;
    // Must be read before `crypt` is cleared below; from then on `crypt` tells what the answer
    // turned on.
    const bool offered = crypt && keyed;
    compressor = compressor_t::NONE;
    crypt = false;
    unasked = false;
    freshWindows();
    chosen = compressor_t::NONE;
    appliedCodec = compressor_t::NONE;
    // The verdict, the state, the content codings and the cipher mark, as any answer.
    Http::commit();
    try {
        for (const auto& [name, value] : web.headers()) {
            if (ascii::same(name, "sec-websocket-extensions")) {
                answer(value);
            } else if (ascii::same(name, "sec-websocket-protocol")) {
                // A protocol this side does not list is not selected.
                for (const std::string& protocol : supportedProtocols)
                    if (protocol == value) selectedProtocols.insert(value);
            }
        }
    } catch (const std::exception& failure) {
        report(failure.what());
    }
    if (crypt && !offered) {
        unasked = true;
        crypt = false;
        report("The server turned on permessage-encrypt, which was not offered");
    }
}

void WS::user(const std::string& login, const std::string& password) {
    // If either is empty, the credentials already stored stay in place.
    if (login.empty() || password.empty()) return;
    clientAuth.user(login);
    clientAuth.pass(password);
}

} // namespace qel::client
