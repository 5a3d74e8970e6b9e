#pragma once
// The handshake layer under test: a client layer, a server-side layer for answers, the heads
// they write read back as (name, value) lines, and answers fed to the client as a peer sends.

#include "ws/client_ws.hpp"

#include "net/uri.hpp"
#include "support/log.hpp"
#include "sys/platform/ascii.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace wstest {

using qel::Http;
using qel::Web;
using qel::WebsocketCore;
using flag_t = WebsocketCore::flag_t;
using process_t = Http::process_t;
using compressor_t = Http::compressor_t;
using Lines = std::vector<std::pair<std::string, std::string>>;

// The layer as a server: it reads requests and writes answers; every answer judged GOOD.
class ServerLayer : public WebsocketCore {
public:
    ServerLayer(const qel::Framework* fmk, const qel::Log* log) : WebsocketCore(fmk, log) {
        identity(identity_t::WEBSOCKET);
        web.hid(Web::hid_t::SERVER);
    }
    void commit() override { Http::commit(); }
    status_t status() override { return status_t::GOOD; }
    // The key the request carried.
    void received(const std::string& key) { clientKey = key; }
};

// The client layer with the cipher and the module's marks in view.
class ClientLayer : public qel::client::WS {
public:
    using WS::WS;
    qel::Hash::cipher_t cipherValue() const noexcept { return cipher; }
    bool enciphered() const { return Http::crypted(); }
};

// A head's lines after the first, in order.
inline Lines lines(const qel::Buffer& head) {
    Lines found;
    const std::string text = head.empty() ? "" : std::string(head.data(), head.size());
    size_t at = text.find("\r\n");
    while (at != std::string::npos && at + 2 < text.size()) {
        const size_t end = text.find("\r\n", at + 2);
        const std::string line = text.substr(at + 2, end - at - 2);
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) found.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        at = end;
    }
    return found;
}

inline std::vector<std::string> values(const Lines& found, const std::string& name) {
    std::vector<std::string> all;
    for (const auto& [key, value] : found)
        if (qel::platform::ascii::same(key, name)) all.push_back(value);
    return all;
}

inline std::string first(const qel::Buffer& head) {
    const std::string text = head.empty() ? "" : std::string(head.data(), head.size());
    return text.substr(0, text.find("\r\n"));
}

class LayerTest : public ::testing::Test {
protected:
    Web::Request request(const std::string& url, Web::method_t method = Web::method_t::GET, double version = 1.1) {
        return Web::Request(version, method, uri.parse(url));
    }
    // Sends an upgrade request, then feeds the answer head (its lines, CRLF added).
    void exchange(ClientLayer& layer, const std::string& status, const std::vector<std::string>& headers) {
        layer.process(process_t::REQUEST, request("ws://example.org/chat"));
        std::string head = status + "\r\n";
        for (const std::string& header : headers) head += header + "\r\n";
        head += "\r\n";
        layer.parse(head.data(), head.size());
    }
    std::string accept(const ClientLayer& layer) const { return "Sec-WebSocket-Accept: " + layer.sha1(); }

    qel::Framework fmk;
    ezo::test::RecordingLog log{&fmk};
    qel::URI uri{&fmk, &log};
    ClientLayer client{&fmk, &log};
    ServerLayer server{&fmk, &log};
};

} // namespace wstest
