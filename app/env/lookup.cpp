/*
 * Answers questions about the store. The queries by key have find() locate a value, then test it,
 * convert it or return its text. An option missing from "work" may be taken from the environment
 * and written into the store on the way, so even a const query can change the document. The public
 * queries catch standard exceptions, log them and return a neutral result; find() and the local
 * helpers let them through.
 */
#include "app/env.hpp"
#include "app/formats/scalar.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <cmath>
#include <exception>
#include <limits>

namespace orvel {

namespace {

// The widest float, as the FLOAT test bounds it.
constexpr double kFloatLimit = 3.4028234e38;

// RapidJSON marks an integer with each width it fits: 5 passes INT, UINT, INT64 and UINT64,
// 3000000000 passes all of these but INT, and -1 passes only the two signed ones. An integer is
// not a double, so 5 fails FLOAT and DOUBLE while a stored 5.0 passes both.
bool passes(const rapidjson::Value& value, Env::type_t type) {
    switch (type) {
    case Env::type_t::NUMBER:
        return value.IsNumber();
    case Env::type_t::FLOAT:
        return value.IsDouble() && value.GetDouble() >= -kFloatLimit && value.GetDouble() <= kFloatLimit;
    case Env::type_t::DOUBLE:
        return value.IsDouble();
    case Env::type_t::ARRAY:
        return value.IsArray();
    case Env::type_t::OBJECT:
        return value.IsObject();
    case Env::type_t::STRING:
        return value.IsString();
    case Env::type_t::BOOL:
        return value.IsBool();
    case Env::type_t::INT:
        return value.IsInt();
    case Env::type_t::UINT:
        return value.IsUint();
    case Env::type_t::INT64:
        return value.IsInt64();
    case Env::type_t::UINT64:
        return value.IsUint64();
    default:
        return false;
    }
}

// The integer a value stands for as a number read: its bits for an integer, a double
// truncated toward zero within the intermediate range (else 0), 1 for true.
template <typename Intermediate> uint64_t integerBits(const rapidjson::Value& value) {
    // Takes all non-negative integers, so the signed test below meets only negative ones. There -1
    // gives 64 one bits, which the cast in convert() cuts to 255 for uint8_t.
    if (value.IsUint64()) return value.GetUint64();
    if (value.IsInt64()) return static_cast<uint64_t>(value.GetInt64());
    if (value.IsDouble()) {
        const double truncated = std::trunc(value.GetDouble());
        // The upper bound is the negated minimum because a double holds that power of two exactly;
        // the maximum of int64_t would round up to 2^63 and let an overflowing cast through. With
        // int32_t, 300.7 gives 300 and 3e9 gives 0.
        if (truncated < static_cast<double>(std::numeric_limits<Intermediate>::min()) ||
            truncated >= -static_cast<double>(std::numeric_limits<Intermediate>::min()))
            return 0;
        return static_cast<uint64_t>(static_cast<Intermediate>(truncated));
    }
    // Strings, null, false, objects and arrays give 0: the string "12" is not read as a number.
    return value.IsTrue() ? 1 : 0;
}

} // namespace

// The pointer holds only until the store next changes, since adding a member may move the others.
const rapidjson::Value* Env::find(bool config, const std::string& key, bool fallback) const {
    if (config) {
        auto found = document.FindMember(key.c_str());
        return found == document.MemberEnd() ? nullptr : &found->value;
    }
    // Once "work" exists, a missing key goes on to the environment whatever `fallback` says; the
    // flag decides only while no option object has been created.
    auto options = document.FindMember("work");
    if (options != document.MemberEnd()) {
        auto found = options->value.FindMember(key.c_str());
        if (found != options->value.MemberEnd()) return &found->value;
    } else if (!fallback) {
        return nullptr;
    }
    // A variable taken once stays in the store, typed like a command-line value.
    const std::string value = env(key);
    if (value.empty()) return nullptr;
    store(key, value, true);
    // Searched afresh because store() returns nothing and may have just created "work" or moved
    // its members.
    auto found = work().FindMember(key.c_str());
    return found == work().MemberEnd() ? nullptr : &found->value;
}

// Only the section can come from the environment; the key inside it is never sought there.
// FindMember() needs an object, so a section holding a number or a text counts as not found.
const rapidjson::Value* Env::find(bool config, const std::string& section, const std::string& key,
                                  bool fallback) const {
    const rapidjson::Value* object = find(config, section, fallback);
    if (object == nullptr || !object->IsObject() || object->MemberCount() == 0) return nullptr;
    auto found = object->FindMember(key.c_str());
    return found == object->MemberEnd() ? nullptr : &found->value;
}

// A member that holds null still exists. With no fallback, a variable goes unseen while "work" is
// absent: exist() can be false, then true after a get() of the same key has stored the variable.
bool Env::exist(bool config, const std::string& key) const {
    try {
        return find(config, key, false) != nullptr;
    } catch (const std::exception& error) {
        critical(error.what());
        return false;
    }
}

bool Env::isType(bool config, type_t type, const std::string& key) const {
    try {
        const rapidjson::Value* value = find(config, key, false);
        return value != nullptr && passes(*value, type);
    } catch (const std::exception& error) {
        critical(error.what());
        return false;
    }
}

bool Env::isType(bool config, type_t type, const std::string& section, const std::string& key) const {
    try {
        const rapidjson::Value* value = find(config, section, key, false);
        return value != nullptr && passes(*value, type);
    } catch (const std::exception& error) {
        critical(error.what());
        return false;
    }
}

// The output is cleared first, so a value without a text form and a failure both leave it empty.
void Env::get(const rapidjson::Value& value, std::string& out) const {
    out.clear();
    try {
        out = Scalar::write(fmk, Scalar::format_t::OPTION, value).value_or(std::string());
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

namespace {

// An absent value becomes "", false or 0, so callers that must tell absence from such a value need
// exist(), text() or number().
template <typename T> T convert(const Env& env, const rapidjson::Value* value) {
    if constexpr (std::is_same_v<T, std::string>) {
        std::string out;
        if (value != nullptr) env.get(*value, out);
        return out;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value != nullptr && value->IsTrue();
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        // The intermediate type sets the range for doubles before the low bits are kept: 300.0
        // becomes 44 here, and 3e9 becomes 0. The uint32_t branch goes through int64_t, so there
        // 3e9 stays 3000000000.
        return value == nullptr ? 0 : static_cast<uint8_t>(integerBits<int32_t>(*value));
    } else {
        static_assert(std::is_same_v<T, uint32_t>);
        return value == nullptr ? 0 : static_cast<uint32_t>(integerBits<int64_t>(*value));
    }
}

} // namespace

template <typename T> T Env::get(bool config, const std::string& key) const {
    try {
        return convert<T>(*this, find(config, key, true));
    } catch (const std::exception& error) {
        critical(error.what());
        return T{};
    }
}

template <typename T> T Env::get(bool config, const std::string& section, const std::string& key) const {
    try {
        return convert<T>(*this, find(config, section, key, true));
    } catch (const std::exception& error) {
        critical(error.what());
        return T{};
    }
}

// The template bodies live in this source file, so other files can link only to the instantiations
// listed here. A new type needs a branch in convert() and a line for each form.
template std::string Env::get<std::string>(bool, const std::string&) const;
template bool Env::get<bool>(bool, const std::string&) const;
template uint8_t Env::get<uint8_t>(bool, const std::string&) const;
template uint32_t Env::get<uint32_t>(bool, const std::string&) const;
template std::string Env::get<std::string>(bool, const std::string&, const std::string&) const;
template bool Env::get<bool>(bool, const std::string&, const std::string&) const;
template uint8_t Env::get<uint8_t>(bool, const std::string&, const std::string&) const;
template uint32_t Env::get<uint32_t>(bool, const std::string&, const std::string&) const;

// A stored false has the non-empty text "false", so it passes when `value` is empty. Without a
// framework no non-empty `value` can match.
bool Env::is(bool config, const std::string& key, const std::string& value) const {
    try {
        if (key.empty()) return false;
        std::string text = get<std::string>(config, key);
        // Consulted even when `config` is true, unlike in the other queries, and the variable's
        // value is not stored here.
        if (text.empty()) text = env(key);
        if (text.empty()) return false;
        return value.empty() || (fmk != nullptr && fmk->compare(text, value));
    } catch (const std::exception& error) {
        critical(error.what());
        return false;
    }
}

namespace {

// The text of a scalar that stands for a word: a string or a number.
std::optional<std::string> scalarText(const Env& env, const rapidjson::Value* value) {
    if (value == nullptr || !(value->IsString() || value->IsNumber())) return std::nullopt;
    std::string out;
    env.get(*value, out);
    return out;
}

} // namespace

std::optional<std::string> Env::text(bool config, const std::string& key) const {
    try {
        // Has to run before the search in `written`, because find() may take the option from the
        // environment and record its text there. For "a|b" the store holds an array, yet the
        // recorded text gives back "a|b".
        const rapidjson::Value* value = find(config, key, false);
        if (value == nullptr) return std::nullopt;
        if (!config) {
            auto mine = written.find(key);
            if (mine != written.end()) return mine->second;
        }
        // Reached by configuration values, by options merged from a file, which have no recorded
        // text, and by bare flags, whose boolean gives nothing.
        return scalarText(*this, value);
    } catch (const std::exception& error) {
        critical(error.what());
        return std::nullopt;
    }
}

// `written` is keyed by option name alone, so a member of a section is given in its converted
// form, never as originally spelled.
std::optional<std::string> Env::text(bool config, const std::string& section, const std::string& key) const {
    try {
        return scalarText(*this, find(config, section, key, false));
    } catch (const std::exception& error) {
        critical(error.what());
        return std::nullopt;
    }
}

// Refuses what get() would wrap: for uint8_t, 300 and -1 give nothing here, while get() returns 44
// and 255.
template <typename T>
requires std::is_integral_v<T> std::optional<T> Env::number(bool config, const std::string& key)
const {
    try {
        const rapidjson::Value* value = find(config, key, false);
        if (value == nullptr || !value->IsNumber()) return std::nullopt;
        using limits = std::numeric_limits<T>;
        // Non-negative integers end here, so the signed branch below handles negative ones, which
        // an unsigned T refuses.
        if (value->IsUint64()) {
            const uint64_t n = value->GetUint64();
            if (n > static_cast<uint64_t>(limits::max())) return std::nullopt;
            return static_cast<T>(n);
        }
        if (value->IsInt64()) {
            const int64_t n = value->GetInt64();
            if constexpr (std::is_unsigned_v<T>) {
                if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(limits::max())) return std::nullopt;
            } else {
                if (n < static_cast<int64_t>(limits::min()) || n > static_cast<int64_t>(limits::max()))
                    return std::nullopt;
            }
            return static_cast<T>(n);
        }
        // Truncation comes before the range test, so for uint8_t 255.9 gives 255 and -0.5 gives 0,
        // while 256.0 is refused. The negated condition also turns away NaN, for which both
        // comparisons are false.
        const long double truncated = std::trunc(static_cast<long double>(value->GetDouble()));
        if (!(truncated >= static_cast<long double>(limits::min()) &&
              truncated <= static_cast<long double>(limits::max())))
            return std::nullopt;
        return static_cast<T>(truncated);
    } catch (const std::exception& error) {
        critical(error.what());
        return std::nullopt;
    }
}

// As with get(), only the types listed here can be used from other source files.
template std::optional<uint8_t> Env::number<uint8_t>(bool, const std::string&) const;
template std::optional<uint16_t> Env::number<uint16_t>(bool, const std::string&) const;
template std::optional<uint32_t> Env::number<uint32_t>(bool, const std::string&) const;
template std::optional<uint64_t> Env::number<uint64_t>(bool, const std::string&) const;
template std::optional<int32_t> Env::number<int32_t>(bool, const std::string&) const;
template std::optional<int64_t> Env::number<int64_t>(bool, const std::string&) const;

} // namespace orvel
