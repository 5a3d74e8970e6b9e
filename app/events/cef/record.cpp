// The CEF record: construction, defaults, dictionaries and the storing of values.
#include "app/events/cef/codec.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace orvel {

namespace {

using form_t = CefCodec::form_t;
using encoded_t = CefCodec::encoded_t;

// Characters that would break a written line if a NONE-mode key held them.
constexpr const char* keyBreakers = " =|\\\r\n\t";

} // namespace

// Text that does not fit is cut so that a terminator remains: with size 8, "abcdefghij" leaves
// "abcdefg" and a zero. The whole buffer is zeroed first because holds() and operator== compare
// the block byte by byte, and leftovers of a longer text would make equal fields differ.
void copyFn(char* buffer, std::size_t size, const std::string& text) {
    // With size 0 the size - 1 below would wrap to the largest value and the copy would overrun
    // the buffer.
    if (size == 0) return;
    std::memset(buffer, 0, size);
    std::memcpy(buffer, text.data(), std::min(text.size(), size - 1));
}

Cef::Extension::Extension(const std::string& name, const std::string& description, type_t type, uint64_t length)
    : type(type), length(length), name(name), description(description) {}

Cef::Cef(const qel::Framework* framework, const qel::Log* log)
    // The address value stays quiet: a refused address is told once, by the entry's own
    // message.
    : chrono(framework), net(nullptr), framework(framework), log(log) {
    const auto v0 = entriesV0();
    const auto v1 = entriesV1();
    dictionaryV0.reserve(v0.size());
    dictionaryV1.reserve(v1.size());
    nameIndex.reserve(v0.size() + v1.size());
    ranks.reserve(v0.size() + v1.size());
    uint16_t rank = 0;
    for (const auto& [dictionary, entries] : {std::pair{&dictionaryV0, v0}, std::pair{&dictionaryV1, v1}}) {
        for (const Entry& entry : entries) {
            dictionary->emplace(entry.key, Extension(entry.name, entry.description, entry.type, entry.length));
            // A full name already present keeps its first key.
            nameIndex.emplace(entry.name, entry.key);
            // The rank is the row's position across both tables, which ordered() sorts by. It
            // advances even when the key is already present, so version 0 takes 0 to 156 and the
            // first version 1 row gets 157.
            ranks.emplace(entry.key, rank++);
        }
    }
}

void Cef::clear() {
    strictness = mode_t::STRONG;
    // Being above 0, this default lets find() search both dictionaries; the writer truncates it to
    // 1.
    number = 1.2;
    prefix.clear();
    timeFormat = FORMAT;
    block = Event{};
    values.clear();
    verbatim.clear();
}

void Cef::header(const std::string& text) {
    if (text.empty()) {
        CefCodec::critical(*this, "Header not passed");
        return;
    }
    prefix = text;
}

Cef& Cef::operator=(const Cef& other) {
    strictness = other.strictness;
    prefix = other.prefix;
    number = other.number;
    if (this != &other) {
        values = other.values;
        verbatim = other.verbatim;
    }
    block = other.block;
    return *this;
}

const std::vector<char>& Cef::extension(const std::string& key) const {
    static const std::vector<char> none;
    if (key.empty()) return none;
    const auto found = values.find(key);
    return found == values.end() ? none : found->second;
}

// These bytes go in as they are, without a check against mode, dictionary or type, and a value
// already held under the key stays.
void Cef::extension(const std::string& key, const std::vector<char>& bytes) {
    if (key.empty() || bytes.empty()) return;
    values.try_emplace(key, bytes);
}

const Cef::Extension* Cef::find(const std::string& key) const {
    auto found = dictionaryV0.find(key);
    if (found != dictionaryV0.end()) return &found->second;
    // A record with number 0 knows the version 0 keys alone; a key in both dictionaries would
    // resolve to its version 0 entry.
    if (number > 0) {
        found = dictionaryV1.find(key);
        if (found != dictionaryV1.end()) return &found->second;
    }
    return nullptr;
}

const std::string* Cef::fullName(const std::string& name) const {
    const auto found = nameIndex.find(name);
    return found == nameIndex.end() ? nullptr : &found->second;
}

// Tells under which key store() would file a value, so that _set() can take the old one out
// beforehand. In MEDIUM mode "sourceAddress" gives "src"; in STRONG mode it gives null, as full
// names are not accepted there. The two methods must keep the same mapping rules.
const std::string* Cef::target(const std::string& key) const {
    if (strictness == mode_t::NONE) return &key;
    if (find(key)) return &key;
    if (strictness == mode_t::STRONG) return nullptr;
    return fullName(key);
}

// Neither prefix nor number counts as content, so a record with just a prefix is still written as
// an empty string.
bool Cef::holds() const noexcept {
    static const Event fresh{};
    return !values.empty() || std::memcmp(&block, &fresh, sizeof(Event)) != 0;
}

std::vector<const Cef::values_t::value_type*> Cef::ordered() const {
    std::vector<std::pair<uint32_t, const values_t::value_type*>> ranked;
    ranked.reserve(values.size());
    for (const auto& value : values) {
        const auto found = ranks.find(value.first);
        // Keys without a rank, which NONE mode allows, sort behind all ranked ones and among
        // themselves by name, which keeps the output order repeatable.
        ranked.emplace_back(found == ranks.end() ? UINT32_MAX : found->second, &value);
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
    });
    std::vector<const values_t::value_type*> keys;
    keys.reserve(ranked.size());
    for (const auto& item : ranked) keys.push_back(item.second);
    return keys;
}

// NONE means that nothing changed, because the key or value was empty or the key already held a
// value; REFUSED means that a rule was broken and a warning was given.
Cef::stored_t Cef::store(const std::string& key, std::string value, uint8_t depth) {
    if (key.empty() || value.empty()) return stored_t::NONE;
    framework->transform(value, qel::Framework::transform_t::TRIM);
    // Emptiness is tested again because a value of blanks has nothing left after the trim.
    if (value.empty()) return stored_t::NONE;
    const auto put = [this](const std::string& name, const std::string& text) {
        return values.try_emplace(name, text.begin(), text.end()).second ? stored_t::STORED : stored_t::NONE;
    };
    if (strictness == mode_t::NONE) {
        if (key.find_first_of(keyBreakers) != std::string::npos) {
            CefCodec::warn(*this, "Extension \"" + key + "\" is not a valid key");
            return stored_t::REFUSED;
        }
        return put(key, value);
    }
    const Extension* entry = find(key);
    if (!entry) {
        if (strictness == mode_t::STRONG) {
            CefCodec::warn(*this, "The \"" + key + "\" key is not defined in the specification");
            return stored_t::REFUSED;
        }
        const std::string* mapped = fullName(key);
        // The full name is followed for one step, and depth 1 bars a second. With number 0,
        // "Threat actor" maps to "threatActor", which find() does not know, so the second call
        // warns and refuses.
        if (mapped && depth == 0) return store(*mapped, std::move(value), 1);
        CefCodec::warn(*this, "Extension \"" + key + "\" does not exist");
        return stored_t::REFUSED;
    }
    const auto refuse = [&] {
        // A few entries carry no description; the refusal is still told.
        CefCodec::warn(*this, entry->description.empty() ? "The value of the \"" + key + "\" key is refused"
                                                         : entry->description);
        return stored_t::REFUSED;
    };
    switch (CefCodec::form(entry->type, strictness)) {
    case form_t::TEXT:
        return put(key, value);
    case form_t::BOUNDED:
        // The length is counted in bytes and a longer value is refused, not cut: "av" accepts 31
        // bytes and refuses 32.
        return value.size() <= entry->length ? put(key, value) : refuse();
    case form_t::TYPED:
        break;
    }
    std::vector<char> bytes;
    switch (CefCodec::cell(entry->type).encode(*this, value, bytes)) {
    case encoded_t::TYPED:
        return values.try_emplace(key, std::move(bytes)).second ? stored_t::STORED : stored_t::NONE;
    case encoded_t::RANGE: {
        const stored_t result = put(key, value);
        // The value is kept as text although its type has a binary form, and verbatim records
        // that. The key is marked just when this text was stored, since otherwise the value
        // already there may be a binary one.
        if (result == stored_t::STORED) verbatim.insert(key);
        return result;
    }
    case encoded_t::REFUSED:
        break;
    }
    return refuse();
}

void Cef::extension(const std::string& key, std::string value) {
    try {
        store(key, std::move(value), 0);
    } catch (const std::exception& error) {
        CefCodec::critical(*this, error.what());
    }
}

void Cef::_set(const std::string& key, const std::string& value) {
    try {
        const std::string* landing = target(key);
        const std::string destination = landing ? *landing : key;
        // The old value goes only once the new one is stored.
        auto old = values.extract(destination);
        // The mark belongs to the old value and must go with it, or a binary replacement would be
        // taken for text. store() sets it anew if needed.
        const bool wasVerbatim = verbatim.erase(destination) > 0;
        store(key, value, 0);
        // Nothing landed, because the new value was empty or refused, so the old value returns
        // together with its mark.
        if (!old.empty() && !values.count(destination)) {
            values.insert(std::move(old));
            if (wasVerbatim) verbatim.insert(destination);
        }
    } catch (const std::exception& error) {
        CefCodec::critical(*this, error.what());
    }
}

} // namespace orvel
