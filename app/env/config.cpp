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

bool shallow(const rapidjson::Value& value, size_t depth)
{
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
std::unordered_set<std::string> namesOf(const rapidjson::Value& object)
{
    std::unordered_set<std::string> names;
    for (const auto& member : object.GetObject())
        names.emplace(member.name.GetString(), member.name.GetStringLength());
    return names;
}

} // namespace

void Env::filename(const std::string& path)
{
    try {
        if (!fs.isFile(path)) return;
        // Measured before it is read, so that a huge file is never held whole; the read is
        // checked too, as the file may grow in between.
        const bool tooLarge = fs.size(path) > kConfigLimit;
        const std::vector<char> content = tooLarge ? std::vector<char>() : fs.read(path);
        if (tooLarge || content.size() > kConfigLimit) {
            if (log != nullptr)
                log->print("\"Env:%s\": file is larger than %zu bytes", qel::Log::flag_t::CRITICAL, "filename",
                           kConfigLimit);
            return;
        }
        if (content.empty()) return;
        // A leading byte-order mark is skipped yet still counts in error offsets.
        const size_t bom = content.size() >= 3 && std::memcmp(content.data(), "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
        rapidjson::Document file;
        // Iterative parsing: no nesting can exhaust the stack.
        file.Parse<rapidjson::kParseIterativeFlag>(content.data() + bom, content.size() - bom);
        if (file.HasParseError()) {
            if (log != nullptr)
                log->print("\"Env:%s\": (offset %d): %s", qel::Log::flag_t::CRITICAL, "filename",
                           static_cast<int>(file.GetErrorOffset() + bom), rapidjson::GetParseError_En(file.GetParseError()));
            return;
        }
        if (!file.IsObject() || file.MemberCount() == 0) return;
        if (!shallow(file, 0)) {
            if (log != nullptr)
                log->print("\"Env:%s\": nesting is deeper than %zu levels", qel::Log::flag_t::CRITICAL, "filename",
                           kDepthLimit);
            return;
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
        if (options == file.MemberEnd() || !options->value.IsObject()) return;
        rapidjson::Value& mine = work();
        taken = namesOf(mine);
        for (const auto& member : options->value.GetObject()) {
            if (!taken.emplace(member.name.GetString(), member.name.GetStringLength()).second) continue;
            mine.AddMember(rapidjson::Value(member.name, alloc), rapidjson::Value(member.value, alloc), alloc);
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

} // namespace orvel
