// The JSON form of a CEF record, both ways.
#include "app/events/cef/codec.hpp"

#include "sys/framework.hpp"

#include <cmath>
#include <cstring>
#include <exception>

namespace orvel {

namespace {

using Value = rapidjson::Value;

// Turns a record into a JSON document and fills a record from one. Writing emits the mode,
// version, header and event fields first, then the extensions, each typed by its dictionary entry
// or, under mode NONE, by its text alone. Reading clears the record, settles the mode and header
// fields, and passes each scalar extension through store as text. Both directions use the mode
// names by index, so their order must match mode_t. Exceptions are logged and not passed on, so a
// failure part way leaves a partial document or record.
const char* const modeNames[] = {"NONE", "LOW", "MEDIUM", "STRONG"};

// Passing the allocator makes RapidJSON copy the characters, so the document does not depend on
// the record's buffers.
Value string(const char* text, std::size_t size, rapidjson::Document::AllocatorType& allocator) {
    return Value(text, static_cast<rapidjson::SizeType>(size), allocator);
}

// A whole version as an integer, anything else as a double.
Value versionValue(double version) {
    // JSON has no form for infinity or NaN, so these become 0.
    if (!std::isfinite(version)) return Value(0);
    if (version == std::trunc(version)) {
        // The limits lie just under 2^64 and 2^63, which keeps both casts in range. Version 1.0 is
        // written as 1, while 0.1 stays a double.
        if (version > 0 && version < 1.8e19) return Value(static_cast<uint64_t>(version));
        if (version <= 0 && version > -9.2e18) return Value(static_cast<int64_t>(version));
    }
    return Value(version);
}

// The text of a JSON scalar; empty for null, arrays and objects.
std::string textOf(const qel::Framework& framework, const Value& value) {
    return Scalar::write(&framework, Scalar::format_t::CEF, value).value_or(std::string());
}

const Value* member(const Value& object, const char* name) {
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

} // namespace

// A record that holds nothing gives an empty object, which the reading overload in turn ignores.
rapidjson::Document Cef::dump() const {
    rapidjson::Document document(rapidjson::kObjectType);
    try {
        if (!holds()) return document;
        auto& allocator = document.GetAllocator();
        const auto mode = static_cast<std::size_t>(strictness);
        // StringRef stores only the pointer, which is fine for these names because they live as
        // long as the program.
        document.AddMember("mode", rapidjson::StringRef(mode < 4 ? modeNames[mode] : "NONE"), allocator);
        document.AddMember("version", versionValue(number), allocator);
        if (!prefix.empty()) document.AddMember("header", string(prefix.data(), prefix.size(), allocator), allocator);

        Value event(rapidjson::kObjectType);
        const auto field = [&](const char* name, const char* text, std::size_t capacity) {
            // The length is bounded by the array, so a field that fills its whole capacity needs
            // no terminator. Empty fields are left out of the event.
            const std::size_t size = strnlen(text, capacity);
            if (size) event.AddMember(rapidjson::StringRef(name), string(text, size, allocator), allocator);
        };
        field("name", block.name, sizeof(block.name));
        field("vendor", block.vendor, sizeof(block.vendor));
        field("version", block.version, sizeof(block.version));
        field("product", block.product, sizeof(block.product));
        field("signature", block.signature, sizeof(block.signature));
        Value severity(rapidjson::kObjectType);
        severity.AddMember("level", Value(static_cast<unsigned>(block.severity)), allocator);
        severity.AddMember("text", string(block.level, strnlen(block.level, sizeof(block.level)), allocator),
                           allocator);
        event.AddMember("severity", severity, allocator);
        document.AddMember("event", event, allocator);

        // The object is added first and then filled in place. Adding another member to the
        // document after taking the reference could move its members and leave the reference
        // dangling.
        document.AddMember("extensions", Value(rapidjson::kObjectType), allocator);
        Value& extensions = document["extensions"];
        for (const auto* item : ordered()) {
            const std::string& key = item->first;
            const std::vector<char>& bytes = item->second;
            Scalar scalar;
            if (strictness == mode_t::NONE) {
                // This mode consults no dictionary entry, so the text itself decides between
                // number and string.
                scalar = Scalar::read(framework, Scalar::format_t::CEF, std::string(bytes.begin(), bytes.end()));
            } else {
                const Extension* entry = find(key);
                // A key without a dictionary entry has no type to read by and is left out of the
                // JSON.
                if (!entry) continue;
                scalar = CefCodec::scalar(*this, key, *entry, bytes);
            }
            extensions.AddMember(string(key.data(), key.size(), allocator), scalar.json(allocator), allocator);
        }
    } catch (const std::exception& error) {
        CefCodec::critical(*this, error.what());
    }
    return document;
}

// Fills the record from the document, replacing its content. Anything but a non-empty object
// returns before clear(), so the record then keeps what it had.
void Cef::dump(const rapidjson::Value& document, mode_t fallback) {
    if (!document.IsObject() || document.ObjectEmpty()) return;
    try {
        clear();
        strictness = fallback;
        if (const Value* mode = member(document, "mode"); mode && mode->IsString()) {
            // The position of the matching name is the mode's value. A missing or unknown name,
            // including one in other letter case, leaves the fallback.
            for (std::size_t i = 0; i < std::size(modeNames); ++i)
                if (std::strcmp(mode->GetString(), modeNames[i]) == 0) strictness = static_cast<mode_t>(i);
        }
        if (const Value* text = member(document, "header"); text && text->IsString())
            prefix.assign(text->GetString(), text->GetStringLength());
        if (const Value* version = member(document, "version"); version && version->IsNumber())
            number = version->GetDouble();

        const Value* event = member(document, "event");
        if (event && event->IsObject() && !event->ObjectEmpty()) {
            const struct {
                const char* name;
                char* target;
                std::size_t capacity;
            } fields[] = {
                {"name", block.name, sizeof(block.name)},
                {"vendor", block.vendor, sizeof(block.vendor)},
                {"version", block.version, sizeof(block.version)},
                {"product", block.product, sizeof(block.product)},
                {"signature", block.signature, sizeof(block.signature)},
            };
            for (const auto& field : fields) {
                const Value* value = member(*event, field.name);
                // Numbers are accepted as well, so a version given as 7 is stored as the text "7".
                // Other kinds leave the field as clear() left it.
                if (value && (value->IsString() || value->IsNumber()))
                    copyFn(field.target, field.capacity, textOf(*framework, *value));
            }
            const Value* severity = member(*event, "severity");
            if (severity && severity->IsObject() && !severity->ObjectEmpty()) {
                const Value* text = member(*severity, "text");
                const Value* level = member(*severity, "level");
                if (text && text->IsString()) {
                    const std::string word(text->GetString(), text->GetStringLength());
                    copyFn(block.level, sizeof(block.level), word);
                    // Each half of the severity is derived only when it is absent: the number from
                    // the word here, the word from the number below. When both are present they
                    // are taken as given, even if they disagree.
                    if (!level) CefCodec::severityOf(*framework, block, word);
                }
                if (level && level->IsNumber()) {
                    const double whole = std::trunc(level->GetDouble());
                    // Integers are read directly because a double cannot hold all 64-bit values.
                    // Fractions are cut, so 7.9 gives 7, and a double too large for int64_t gives
                    // 0 to avoid an undefined cast.
                    const int64_t integer = level->IsInt64()            ? level->GetInt64()
                                            : level->IsUint64()         ? static_cast<int64_t>(level->GetUint64())
                                            : std::fabs(whole) < 9.2e18 ? static_cast<int64_t>(whole)
                                                                        : 0;
                    block.severity = static_cast<uint8_t>(integer & 0xFF);
                    if (!text) CefCodec::levelOf(block);
                }
            }
        }

        const Value* extensions = member(document, "extensions");
        if (extensions && extensions->IsObject()) {
            for (const auto& item : extensions->GetObject()) {
                const Value& value = item.value;
                // Null, arrays and objects have no text, so they are skipped here and not stored
                // as empty values.
                if (!(value.IsString() || value.IsNumber() || value.IsBool())) continue;
                store(std::string(item.name.GetString(), item.name.GetStringLength()), textOf(*framework, value), 0);
            }
        }
    } catch (const std::exception& error) {
        CefCodec::critical(*this, error.what());
    }
}

} // namespace orvel
