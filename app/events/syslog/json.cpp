/*
 * Converts a record to a JSON object and back. Writing adds the fields that are set, so a missing
 * key means an unset field; reading looks up each key by name, stores what passes its checks and
 * gathers refusals in one result. Both directions agree on absence: a priority of 0 is not
 * written, and missing halves are read as 0. Structured values pass through Scalar both ways, and
 * the loader stores them with addParam, which relies on the lock the loader holds.
 */
#include "app/events/syslog.hpp"
#include "app/formats/scalar.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <exception>
#include <limits>

namespace orvel {

namespace {

using Value = rapidjson::Value;
using Allocator = rapidjson::Document::AllocatorType;

// Copies the bytes into the document's allocator, so the document stays valid after the record
// changes or is gone. The length goes along, so a zero byte does not end the text.
Value text(const std::string& value, Allocator& allocator) {
    return Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
}

// Host, application, message id and message are written unless absent.
bool present(const std::string& value) { return !value.empty() && value != "-"; }

// Element ids and parameter names are written bare: one that holds a separator of the line
// would read back as something else.
bool bareName(std::string_view name) {
    if (name.empty()) return false;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // count as a control character, while as unsigned it is 195 and passes.
    for (const char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == '=' || c == ']' || c == '"' || c == 127) return false;
    return true;
}

// A member of the object, or nullptr.
const Value* member(const Value& object, const char* key) {
    // The caller must pass an object: RapidJSON does not allow a member search on other types.
    const auto found = object.FindMember(key);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

} // namespace

// An exception is logged and ends the filling early; the caller then gets the members added up to
// that point.
rapidjson::Document SysLog::dump() const {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    try {
        if (standard == std_t::RFC3164)
            document.AddMember("RFC", 3164u, allocator);
        else if (standard == std_t::RFC5424)
            document.AddMember("RFC", 5424u, allocator);
        // Written in FORMAT whatever the record's own format is. The loader reads it by the
        // receiving record's format, which is FORMAT in a new or cleared record.
        if (stamp != 0) document.AddMember("date", text(date(std::string(FORMAT)), allocator), allocator);
        // A priority of 165 becomes category 20 (165 >> 3) and importance 5 (165 & 7).
        if (prio != 0) {
            document.AddMember("category", static_cast<unsigned>(category()), allocator);
            document.AddMember("importance", static_cast<unsigned>(importance()), allocator);
        }
        if (ver != 0) document.AddMember("version", static_cast<unsigned>(ver), allocator);
        if (present(hostName)) document.AddMember("host", text(hostName, allocator), allocator);
        if (present(appName)) document.AddMember("application", text(appName, allocator), allocator);
        if (procId > 0) document.AddMember("pid", static_cast<int64_t>(procId), allocator);
        if (present(msgId)) document.AddMember("mid", text(msgId, allocator), allocator);
        if (present(msg)) document.AddMember("message", text(msg, allocator), allocator);
        if (!data.empty()) {
            Value elements(rapidjson::kObjectType);
            // The maps are unordered, so the order of ids and names in the JSON is not fixed.
            for (const auto& [id, params] : data) {
                Value element(rapidjson::kObjectType);
                for (const auto& [name, value] : params)
                    element.AddMember(text(name, allocator),
                                      Scalar::typed(fmk, Scalar::format_t::SYSLOG, value, allocator), allocator);
                // Adding moves the element into its parent and leaves it null, hence a new one for
                // each id.
                elements.AddMember(text(id, allocator), element, allocator);
            }
            document.AddMember("sd", elements, allocator);
        }
    } catch (const std::exception& error) {
        log->print("%s", qel::Log::flag_t::CRITICAL, error.what());
    }
    return document;
}

// Anything but a non-empty object changes nothing and counts as success. Otherwise a refused value
// is logged and turns the result false, while the values accepted before and after it stay stored.
// A member of an unexpected type is not reported.
bool SysLog::dump(const rapidjson::Value& document) {
    if (!document.IsObject() || document.MemberCount() == 0) return true;
    try {
        // The mutex has to be recursive: date() below takes it again on the same thread.
        const std::lock_guard hold(mtx);
        bool ok = true;
        if (const Value* rfc = member(document, "RFC"); rfc && rfc->IsInt()) {
            if (rfc->GetInt() == 3164)
                standard = std_t::RFC3164;
            else if (rfc->GetInt() == 5424)
                standard = std_t::RFC5424;
        }
        // Checked as 64 bits before narrowing, since 256 would become 0 in the 8-bit field.
        if (const Value* version = member(document, "version"); version && version->IsInt64()) {
            const int64_t value = version->GetInt64();
            if (value >= 1 && value <= 255)
                ver = static_cast<uint8_t>(value);
            else
                ok = refuse("version " + std::to_string(value) + " is out of range 1-255");
        }
        // An unreadable date is logged as a warning, not as critical, and the earlier date stays.
        if (const Value* when = member(document, "date"); when && when->IsString()) {
            const std::string value = when->GetString();
            if (!value.empty() && !dateFormat.empty() && !date(value, dateFormat))
                ok = refuse("date \"" + excerpt(value) + "\" is not a valid date", false);
        }
        // A negative pid is no Uint64, and one above the signed maximum would not fit the field;
        // both are passed over, leaving the earlier pid and the result alone.
        if (const Value* id = member(document, "pid");
            id && id->IsUint64() && id->GetUint64() <= std::numeric_limits<int64_t>::max())
            procId = static_cast<int64_t>(id->GetUint64());
        const std::pair<const char*, std::string*> texts[] = {
            {"mid", &msgId}, {"message", &msg}, {"host", &hostName}, {"application", &appName}};
        for (const auto& [key, field] : texts) {
            const Value* value = member(document, key);
            if (!value || !value->IsString()) continue;
            std::string entry = value->GetString();
            // The header fields are separated by spaces and the line ends at a line end.
            const bool header = field != &msg;
            // "my host" is refused as a host for its space but accepted as a message, where only
            // line ends are barred. A refused field keeps its earlier value.
            if (entry.find_first_of(header ? std::string_view(" \t\r\n", 4) : std::string_view("\r\n", 2)) !=
                std::string::npos) {
                ok = refuse(std::string(key) + " \"" + excerpt(entry) + "\" cannot be written in a line");
                continue;
            }
            *field = std::move(entry);
        }

        // Absent halves count as 0; the priority is always rewritten.
        uint64_t halves[2] = {0, 0};
        const char* keys[2] = {"category", "importance"};
        for (int i = 0; i < 2; ++i)
            if (const Value* value = member(document, keys[i]); value && value->IsUint64())
                halves[i] = value->GetUint64();
        // The halves stay 64 bits wide until checked, so a category of 256 is refused and not
        // wrapped to 0. Category 4 with importance 2 gives 4 * 8 + 2 = 34.
        if (halves[0] > maxCategory || halves[1] > maxImportance)
            ok = refuse("priority of category " + std::to_string(halves[0]) + " and importance " +
                        std::to_string(halves[1]) + " is out of range 0-23, 0-7");
        else
            prio = static_cast<uint16_t>(halves[0] * 8 + halves[1]);

        // A non-empty "sd" replaces the structured data as a whole; otherwise the present elements
        // stay. Clearing comes first because addParam would keep old values of equal names.
        if (const Value* elements = member(document, "sd");
            elements && elements->IsObject() && elements->MemberCount() > 0) {
            data.clear();
            for (const auto& element : elements->GetObject()) {
                if (!element.value.IsObject()) continue;
                // Taking the length keeps a zero byte in the id, which bareName then refuses as a
                // control character.
                const std::string id(element.name.GetString(), element.name.GetStringLength());
                if (!bareName(id)) {
                    ok = refuse("structured-data id \"" + excerpt(id) + "\" cannot be written in a line");
                    continue;
                }
                // An element comes into being with its first stored parameter, so one whose
                // parameters are all skipped leaves no id behind.
                for (const auto& param : element.value.GetObject()) {
                    const std::string name(param.name.GetString(), param.name.GetStringLength());
                    if (!bareName(name)) {
                        ok = refuse("structured-data name \"" + excerpt(name) + "\" cannot be written in a line");
                        continue;
                    }
                    // Null, arrays and objects are skipped.
                    if (const auto entry = Scalar::write(fmk, Scalar::format_t::SYSLOG, param.value))
                        addParam(id, name, *entry);
                }
            }
        }
        return ok;
    } catch (const std::exception& error) {
        // Fields stored before the exception keep their new values; nothing is rolled back.
        log->print("%s", qel::Log::flag_t::CRITICAL, error.what());
        return false;
    }
}

} // namespace orvel
