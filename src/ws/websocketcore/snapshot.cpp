// The layer's snapshot: its fields, little-endian, then the module's own snapshot.
#include "ws/websocketcore.hpp"

#include "http/snapshot.hpp"
#include "sys/log.hpp"

#include <exception>

namespace qel {

namespace {

using Snapshot = http::Snapshot;

// The smallest entries the counts can announce: a weight and its codec; an empty text.
constexpr uint64_t WEIGHT_BYTES = 5;
// A group of tokens has the same floor as a text, since its own 64-bit count comes first even when
// it is empty.
constexpr uint64_t TEXT_BYTES = 8;

// Writes the count before the names, as the reader's loops expect. The parameter is generic
// because vectors, sets and extension groups all pass through here.
void texts(Snapshot::Writer& out, const auto& names) {
    out.put<uint64_t>(names.size());
    for (const std::string& name : names) out.text(name);
}

// Fills the side before judging it, so on false the caller must discard it. A takeover byte other
// than 0 or 1 counts as damage, like a window outside its range.
bool partner(Snapshot::Reader& in, WebsocketCore::partner_t& side) {
    int16_t bits = 0;
    uint8_t takeover = 0;
    if (!in.get(bits) || !in.get(takeover)) return false;
    side.wbit = bits;
    side.takeover = takeover != 0;
    return bits >= WebsocketCore::MIN_WBIT && bits <= WebsocketCore::MAX_WBIT && takeover <= 1;
}

// DEFLATE is the upper bound: an enumerator placed after it would be refused on reading until this
// line follows.
bool knownCodec(uint8_t value) noexcept { return value <= static_cast<uint8_t>(Http::compressor_t::DEFLATE); }

} // namespace

// The order of the writes is the format and must match the reading overload step by step. The
// buffer is filled at the very end, so an exception earlier returns it empty.
Buffer WebsocketCore::dump() const {
    Buffer result(fmk, log);
    try {
        Snapshot::Writer out;
        for (const partner_t& side : {clientSide, serverSide}) {
            out.put(side.wbit);
            out.put<uint8_t>(side.takeover ? 1 : 0);
        }
        out.put(static_cast<uint8_t>(compressor));
        out.put<uint64_t>(codecWeights.size());
        for (const auto& [weight, codec] : codecWeights) {
            out.put(weight);
            out.put(static_cast<uint8_t>(codec));
        }
        out.put<uint64_t>(extensionList.size());
        for (const group_t& group : extensionList) texts(out, group);
        out.text(clientKey);
        texts(out, selectedProtocols);
        texts(out, supportedProtocols);
        const Buffer module = Http::dump();
        // The base's snapshot is nested as one length-prefixed text; length zero tells the reader
        // to leave the base alone.
        out.text(module.empty() ? std::string_view() : std::string_view(module.data(), module.size()));
        result.push(out.bytes.data(), out.bytes.size());
    } catch (const std::exception& failure) {
        report(failure.what());
    }
    return result;
}

void WebsocketCore::dump(const Buffer& snapshot) {
    if (!snapshot.empty()) dump(snapshot.data(), snapshot.size());
}

// Reads everything into locals and assigns the members after the last check, so damaged bytes
// change nothing.
void WebsocketCore::dump(const char* bytes, uint64_t size) {
    if (bytes == nullptr || size == 0) return;
    try {
        Snapshot::Reader in(bytes, size);
        partner_t client;
        partner_t server;
        uint8_t chosen = 0;
        uint64_t count = 0;
        // Once valid is false, the && chains and loop conditions stop further reads.
        bool valid = partner(in, client) && partner(in, server) && in.get(chosen) && knownCodec(chosen) &&
                     in.count(count, WEIGHT_BYTES);
        std::map<float, compressor_t> weights;
        for (uint64_t entry = 0; valid && entry < count; ++entry) {
            float weight = 0;
            uint8_t value = 0;
            valid = in.get(weight) && in.get(value) && knownCodec(value);
            // For a repeated weight the first codec stays.
            if (valid) weights.try_emplace(weight, static_cast<compressor_t>(value));
        }
        groups_t groups;
        valid = valid && in.count(count, TEXT_BYTES);
        for (uint64_t entry = 0; valid && entry < count; ++entry) {
            uint64_t tokens = 0;
            valid = in.count(tokens, TEXT_BYTES);
            group_t& group = groups.emplace_back();
            for (uint64_t at = 0; valid && at < tokens; ++at) valid = in.text(group.emplace_back());
        }
        std::string key;
        valid = valid && in.text(key);
        // The first set holds the selected names, the second the supported ones, in the order
        // dump() writes them.
        std::vector<std::string> sets[2];
        for (auto& names : sets) {
            valid = valid && in.count(count, TEXT_BYTES);
            for (uint64_t entry = 0; valid && entry < count; ++entry) {
                std::string name;
                valid = in.text(name);
                // An empty name is left out without counting as damage.
                if (valid && !name.empty()) names.push_back(std::move(name));
            }
        }
        std::string module;
        // Bytes left over after the last field make the snapshot invalid too.
        valid = valid && in.text(module) && in.done();
        if (!valid) {
            if (log != nullptr)
                log->print("%s", Log::flag_t::WARNING, "The WebSocket snapshot is damaged: nothing restored");
            return;
        }
        clientSide = client;
        serverSide = server;
        compressor = static_cast<compressor_t>(chosen);
        codecWeights = std::move(weights);
        extensionList = std::move(groups);
        clientKey = std::move(key);
        selectedProtocols = std::set<std::string>(sets[0].begin(), sets[0].end());
        supportedProtocols.clear();
        // Going through subprotocol() removes repeated names while keeping their order.
        for (const std::string& name : sets[1]) subprotocol(name);
        if (!module.empty()) Http::dump(module.data(), module.size());
    } catch (const std::exception& failure) {
        report(failure.what());
    }
}

} // namespace qel
