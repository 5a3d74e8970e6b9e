// The module's snapshot: flags, codings, preferences, identification texts, blacklist and the
// parser's own snapshot.
#include "http/http.hpp"
#include "http/snapshot.hpp"

namespace qel {

namespace {

// Four bytes of float and one of codec. The reader hands this size to count() together with the
// number of entries.
constexpr uint64_t PREFERENCE_BYTES = 5; // a weight and a codec
constexpr uint64_t TEXT_BYTES = 8;       // the length of an empty text

// The writer stores a bool as 0 or 1, so any higher value marks a damaged snapshot.
bool flag(uint8_t value) { return value <= 1; }

} // namespace

// The order and width of these writes are the whole format, as no field names are stored. Any
// change here needs the same change in the reading overload below. Lists are preceded by their
// count.
Buffer Http::dump() const {
    http::Snapshot::Writer out;
    out.put<uint8_t>(teFlag);
    out.put<uint8_t>(acceptsTrailers);
    out.put<uint8_t>(chunked);
    // Written in the width of the member itself; the reader expects eight bytes.
    out.put(chunkSize);
    out.put(static_cast<uint8_t>(stateValue));
    out.put(static_cast<uint8_t>(verdict));
    out.put<uint8_t>(cryptedFlag);
    out.put<uint8_t>(encryptionFlag);
    out.put(static_cast<uint8_t>(appliedCodec));
    out.put(static_cast<uint8_t>(chosen));
    out.put<uint64_t>(preferred.size());
    for (const auto& [weight, codec] : preferred) {
        out.put(weight);
        out.put(static_cast<uint8_t>(codec));
    }
    for (const std::string* text : {&identId, &identVersion, &identName, static_cast<const std::string*>(&agent)})
        out.text(*text);
    out.put<uint64_t>(blocked.size());
    for (const std::string& name : blocked) out.text(name);
    // The parser's snapshot goes last as one text with its length, so its inner format can change
    // without touching this one.
    const Buffer parser = web.dump();
    out.text(std::string_view(parser.data(), parser.size()));
    Buffer snapshot(fmk, log);
    snapshot.push(out.bytes.data(), out.bytes.size());
    return snapshot;
}

void Http::dump(const Buffer& snapshot) {
    if (!snapshot.empty()) dump(snapshot.data(), snapshot.size());
}

// Reads everything into locals, checks it, and only then assigns, so a damaged snapshot leaves the
// module as it was. Null or empty input returns without a warning.
void Http::dump(const char* bytes, uint64_t size) {
    if (bytes == nullptr || size == 0) return;
    http::Snapshot::Reader in(bytes, size);
    uint8_t te = 0, trailers = 0, chunks = 0, state = 0, status = 0, crypt = 0, encrypt = 0, applied = 0,
            chosenCodec = 0;
    uint64_t piece = 0;
    uint64_t count = 0;
    // The chain stops at the first failed read, and later steps are skipped because each of them
    // tests `valid`.
    bool valid = in.get(te) && in.get(trailers) && in.get(chunks) && in.get(piece) && in.get(state) && in.get(status) &&
                 in.get(crypt) && in.get(encrypt) && in.get(applied) && in.get(chosenCodec) &&
                 in.count(count, PREFERENCE_BYTES);
    std::map<float, compressor_t> preferences;
    for (uint64_t entry = 0; valid && entry < count; ++entry) {
        float weight = 0;
        uint8_t codec = 0;
        // The codec is checked before the cast, so no value outside the enumeration enters the
        // map. Of two entries with equal weight, emplace keeps the first.
        valid = in.get(weight) && in.get(codec) && codec <= static_cast<uint8_t>(compressor_t::DEFLATE);
        if (valid) preferences.emplace(weight, static_cast<compressor_t>(codec));
    }
    std::string texts[4];
    for (std::string& text : texts) valid = valid && in.text(text);
    std::set<std::string> names;
    valid = valid && in.count(count, TEXT_BYTES);
    for (uint64_t entry = 0; valid && entry < count; ++entry) {
        std::string name;
        valid = in.text(name);
        // An empty name is passed over without making the snapshot invalid.
        if (valid && !name.empty()) names.insert(std::move(name));
    }
    std::string parser;
    // The comparisons treat HANDSHAKE, FAULT and DEFLATE as the highest values of their
    // enumerations. If an enumerator is added above one of them, its bound here must move too, or
    // snapshots holding the new value are refused.
    valid = valid && in.text(parser) && in.done() && flag(te) && flag(trailers) && flag(chunks) && flag(crypt) &&
            flag(encrypt) && state <= static_cast<uint8_t>(state_t::HANDSHAKE) &&
            status <= static_cast<uint8_t>(status_t::FAULT) && applied <= static_cast<uint8_t>(compressor_t::DEFLATE) &&
            chosenCodec <= static_cast<uint8_t>(compressor_t::DEFLATE);
    if (!valid) {
        if (log != nullptr) log->print("%s", Log::flag_t::WARNING, "The module snapshot is damaged: nothing restored");
        return;
    }
    teFlag = te != 0;
    acceptsTrailers = trailers != 0;
    chunked = chunks != 0;
    chunkSize = piece;
    stateValue = static_cast<state_t>(state);
    verdict = static_cast<status_t>(status);
    cryptedFlag = crypt != 0;
    encryptionFlag = encrypt != 0;
    appliedCodec = static_cast<compressor_t>(applied);
    chosen = static_cast<compressor_t>(chosenCodec);
    preferred = std::move(preferences);
    // Same order as the texts were written. An empty text keeps the module's present value.
    std::string* kept[] = {&identId, &identVersion, &identName, &agent};
    for (size_t at = 0; at < 4; ++at)
        if (!texts[at].empty()) *kept[at] = std::move(texts[at]);
    // The blacklist is replaced and not merged, like the preferences above.
    blocked = std::move(names);
    if (!parser.empty()) web.dump(parser.data(), parser.size());
}

} // namespace qel
