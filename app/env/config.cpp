#include "app/env.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <rapidjson/error/en.h>

#include <cstring>
#include <exception>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvel {

namespace {

// A configuration file is a handful of settings: anything larger or deeper is refused
// before it can cost much memory or stack.
constexpr size_t kConfigLimit = 16 * 1024 * 1024;
constexpr size_t kDepthLimit = 64;

bool shallow(const rapidjson::Value& value, size_t depth) {
    if (depth > kDepthLimit) return false;
    if (value.IsObject()) {
        for (const auto& member : value.GetObject())
            if (!shallow(member.value, depth + 1)) return false;
    } else if (value.IsArray()) {
        for (const auto& item : value.GetArray())
            if (!shallow(item, depth + 1)) return false;
    }
    return true;
}

// The names of an object's members: a file of many members then costs no scan of the store
// for each of them.
std::unordered_set<std::string> namesOf(const rapidjson::Value& object) {
    std::unordered_set<std::string> names;
    for (const auto& member : object.GetObject()) names.emplace(member.name.GetString(), member.name.GetStringLength());
    return names;
}

} // namespace

bool Env::filename(const std::string& path) {
    try {
        // Bounded before it is read, so that a huge file is never held whole.
        std::vector<char> content;
        if (!fs.readWhole(path, content, kConfigLimit)) return false; // the reason is logged
        // A leading byte-order mark is skipped yet still counts in error offsets.
        const size_t bom = content.size() >= 3 && std::memcmp(content.data(), "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
        rapidjson::Document file;
        // Iterative parsing: no nesting can exhaust the stack.
        file.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(content.data() + bom,
                                                                                           content.size() - bom);
        if (file.HasParseError()) {
            if (log != nullptr)
                log->print("\"Env:%s\": (offset %d): %s", qel::Log::flag_t::CRITICAL, "filename",
                           static_cast<int>(file.GetErrorOffset() + bom),
                           rapidjson::GetParseError_En(file.GetParseError()));
            return false;
        }
        if (!file.IsObject()) {
            if (log != nullptr)
                log->print("\"Env:%s\": the file holds no JSON object", qel::Log::flag_t::CRITICAL, "filename");
            return false;
        }
        if (!shallow(file, 0)) {
            if (log != nullptr)
                log->print("\"Env:%s\": nesting is deeper than %zu levels", qel::Log::flag_t::CRITICAL, "filename",
                           kDepthLimit);
            return false;
        }
        auto& alloc = document.GetAllocator();
        // Configuration sections and plain values: what the store already has stays.
        std::unordered_set<std::string> taken = namesOf(document);
        for (const auto& member : file.GetObject()) {
            std::string name(member.name.GetString(), member.name.GetStringLength());
            if (fmk != nullptr ? fmk->compare(name, "work") : name == "work") continue;
            if (!taken.insert(std::move(name)).second) continue;
            document.AddMember(rapidjson::Value(member.name, alloc), rapidjson::Value(member.value, alloc), alloc);
        }
        // Option values stand in for options the command line did not give.
        auto options = file.FindMember("work");
        if (options == file.MemberEnd() || !options->value.IsObject()) return true;
        rapidjson::Value& mine = work();
        taken = namesOf(mine);
        for (const auto& member : options->value.GetObject()) {
            if (!taken.emplace(member.name.GetString(), member.name.GetStringLength()).second) continue;
            mine.AddMember(rapidjson::Value(member.name, alloc), rapidjson::Value(member.value, alloc), alloc);
        }
        return true;
    } catch (const std::exception& error) {
        critical(error.what());
        return false;
    }
}

} // namespace orvel
