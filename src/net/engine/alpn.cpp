// Application protocol negotiation: the ALPN/NPN offer lists and the selection callbacks.
#include "net/engine.hpp"

#include <openssl/ssl.h>

#include <array>
#include <string_view>

namespace qel {

namespace {

// The protocols each setting offers, in order.
struct Offer {
    Engine::proto_t proto;
    // Shorter lists leave the remaining slots empty, and offer() skips those.
    std::array<std::string_view, 5> names;
};
constexpr std::array<Offer, 5> kOffers{{
    {Engine::proto_t::SPDY1, {"spdy/1", "http/1", "http/1.1"}},
    {Engine::proto_t::HTTP1, {"http/1"}},
    {Engine::proto_t::HTTP1_1, {"http/1", "http/1.1"}},
    {Engine::proto_t::HTTP2, {"h2", "spdy/1", "http/1", "http/1.1"}},
    {Engine::proto_t::HTTP3, {"h2", "h3", "spdy/1", "http/1", "http/1.1"}},
}};

// The selection a protocol answer stands for; anything else is HTTP/1.1.
struct Selection {
    // Compared with the whole answer, so "h2" does not match a longer name that starts the same
    // way.
    std::string_view name;
    Engine::proto_t proto;
};
constexpr std::array<Selection, 3> kSelections{{
    {"h2", Engine::proto_t::HTTP2},
    {"h3", Engine::proto_t::HTTP3},
    {"spdy/1", Engine::proto_t::SPDY1},
}};

// One entry in wire form, a length byte and then the name. The size must be exactly 3, as
// selectProto() checks it against the length byte; a string literal would add a terminating zero.
constexpr unsigned char kH2[] = {2, 'h', '2'};

// Both callbacks take "h2" from the peer's list, or nothing and fall back to HTTP/1.1.
int selectH2(const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned int inLength,
             Engine::Context* context) {
    if (context == nullptr) return SSL_TLSEXT_ERR_NOACK;
    if (context->selectProto(out, outLength, in, inLength, kH2, sizeof(kH2))) return SSL_TLSEXT_ERR_OK;
    // Recording the fallback lets proto() return it without asking OpenSSL for an answer that was
    // not agreed.
    context->proto(Engine::proto_t::HTTP1_1);
    return SSL_TLSEXT_ERR_NOACK;
}

} // namespace

// A shared SSL_CTX is passed as null: the protocol list is still built for this context, but no
// callbacks are installed on the shared object.
void Engine::httpUpgrade(Context& context) const { offer(context._shared ? nullptr : context._ctx, context, &context); }

// Builds the list in wire form once and then registers it for the context's role. HTTP1_1 gives 6
// "http/1" 8 "http/1.1", which is 7 + 9 = 16 bytes. A list that is already filled is kept, even if
// the protocol setting has changed since.
void Engine::offer(SSL_CTX* ctx, Context& context, Context* arg) const {
    if (context._protocols.empty()) {
        for (const Offer& offer : kOffers) {
            if (offer.proto != context._proto) continue;
            for (std::string_view name : offer.names) {
                if (name.empty()) continue;
                context._protocols.push_back(static_cast<unsigned char>(name.size()));
                context._protocols.insert(context._protocols.end(), name.begin(), name.end());
            }
        }
    }
    if (ctx == nullptr) return;
    if (context._type == type_t::CLIENT) {
        // A client needs both calls: under NPN it chooses from the server's list in the callback,
        // while under ALPN it sends its own list and the server chooses.
        SSL_CTX_set_next_proto_select_cb(ctx, selectNextProtoClient, arg);
        SSL_CTX_set_alpn_protos(ctx, context._protocols.data(), static_cast<unsigned int>(context._protocols.size()));
    } else if (context._type == type_t::SERVER) {
        // The server's side is the mirror image: it advertises its list under NPN and chooses from
        // the client's under ALPN.
        SSL_CTX_set_next_protos_advertised_cb(ctx, nextProto, arg);
        SSL_CTX_set_alpn_select_cb(ctx, selectNextProtoServer, arg);
    }
}

// Hands out a pointer into _protocols without copying, so that vector must not change or go away
// while OpenSSL uses it.
int Engine::nextProto(SSL* ssl, const unsigned char** out, unsigned int* outLength, void* arg) {
    const Context* context = served(ssl, arg);
    if (ssl == nullptr || context == nullptr) return SSL_TLSEXT_ERR_NOACK;
    *out = context->_protocols.data();
    *outLength = static_cast<unsigned int>(context->_protocols.size());
    return SSL_TLSEXT_ERR_OK;
}

int Engine::selectNextProtoClient(SSL* ssl, unsigned char** out, unsigned char* outLength, const unsigned char* in,
                                  unsigned int inLength, void* arg) {
    if (ssl == nullptr) return SSL_TLSEXT_ERR_NOACK;
    const unsigned char* chosen = nullptr;
    // The choice goes through a local pointer because NPN wants a non-const one; *out stays
    // untouched unless "h2" was found.
    const int result = selectH2(&chosen, outLength, in, inLength, served(ssl, arg));
    // NPN hands out a pointer into the server's own list.
    if (result == SSL_TLSEXT_ERR_OK) *out = const_cast<unsigned char*>(chosen);
    return result;
}

int Engine::selectNextProtoServer(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                                  const unsigned char* in, unsigned int inLength, void* arg) {
    if (ssl == nullptr) return SSL_TLSEXT_ERR_NOACK;
    return selectH2(out, outLength, in, inLength, served(ssl, arg));
}

// Reports what was agreed. If a layer is present, its own context answers instead of this session.
// An unfinished handshake may have no answer yet, which also reads as HTTP/1.1, so the result
// counts only once the handshake is done.
Engine::proto_t Engine::proto(Context& context) const {
    if (context._layer != nullptr) return proto(context._layer->_context);
    if (context._ssl == nullptr) return proto_t::HTTP1_1;
    context.handshake();
    // The selection callbacks may have settled on HTTP/1.1 during that step.
    if (!upgrading(context._proto)) return context._proto;
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_next_proto_negotiated(context._ssl, &data, &length);
    // NPN is asked first, and ALPN only if NPN gave nothing.
    if (data == nullptr) SSL_get0_alpn_selected(context._ssl, &data, &length);
    if (data == nullptr) return proto_t::HTTP1_1;
    // OpenSSL's answer has no terminating zero, so the length must go with it.
    const std::string_view selected(reinterpret_cast<const char*>(data), length);
    for (const Selection& selection : kSelections)
        if (selection.name == selected) return selection.proto;
    return proto_t::HTTP1_1;
}

} // namespace qel
