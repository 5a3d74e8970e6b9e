#pragma once
// How the sources of orvel::Currency read JSON, the service's answers and the cache file alike:
// a member of an object, or nullptr for a missing one or a value that is no object.

#include <rapidjson/document.h>

#include <string>

namespace orvel::currency {

inline const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// A string value's text, zero bytes included.
inline std::string text(const rapidjson::Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

} // namespace orvel::currency
