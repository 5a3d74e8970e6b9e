#include "app/events/grok.hpp"
#include "app/events/grok/regex.hpp"
#include "app/formats/scalar.hpp"

#include "sys/framework.hpp"

#include <exception>
#include <unordered_set>

namespace orvel {

std::string Grok::Variables::get(const std::string& value, std::size_t position) const {
    try {
        if (value.empty() || position >= names.size()) return {};
        const std::string& name = names[position];
        if (name.empty()) return {};
        const auto [first, last] = patterns.equal_range(name);
        for (auto it = first; it != last; ++it)
            if (it->second->match(value.data(), value.size()) == match_t::MATCHED) return name;
    } catch (const std::exception& error) {
        complain("get", std::string(error.what()) + ". Input text [" + value + "]");
    }
    return {};
}

Grok::match_t Grok::match(const std::string& text, uint64_t id) {
    if (text.empty() || id == 0) return match_t::NONE;
    try {
        const auto found = cache.find(id);
        if (found == cache.end() || !found->second->compiled) return match_t::NONE;
        Cache& entry = *found->second;
        Regex& regex = *entry.regex;
        if (const match_t outcome = regex.match(text.data(), text.size()); outcome != match_t::MATCHED)
            return outcome;
        const std::size_t count = regex.groups() + 1;
        const std::vector<std::string>& names = entry.variables.list();
        for (std::size_t group = 1; group < count; ++group) {
            const auto [start, end] = regex.group(group);
            if (start == Regex::unset || start >= end) continue;
            // Cheap refusals first: no field here, or the field already holds its value.
            const std::size_t position = group - 1;
            if (position >= names.size() || names[position].empty() || entry.values.contains(names[position]))
                continue;
            std::string value = text.substr(start, end - start);
            std::string name = entry.variables.get(value, position);
            if (name.empty()) continue;
            std::lock_guard<std::mutex> lock(captureLock);
            entry.values.try_emplace(std::move(name), std::move(value));
        }
        return match_t::MATCHED;
    } catch (const std::exception& error) {
        critical(error.what());
        return match_t::NONE;
    }
}

std::string Grok::get(const std::string& name, uint64_t id) const {
    try {
        const auto found = cache.find(id);
        if (found == cache.end()) return {};
        const auto value = found->second->values.find(name);
        return value == found->second->values.end() ? std::string() : value->second;
    } catch (const std::exception& error) {
        critical(error.what());
        return {};
    }
}

rapidjson::Document Grok::dump(uint64_t id) const {
    rapidjson::Document document;
    document.SetObject();
    try {
        const auto found = cache.find(id);
        if (found == cache.end()) return document;
        const Cache& entry = *found->second;
        auto& allocator = document.GetAllocator();
        // Members follow the fields' order in the expression.
        std::unordered_set<std::string_view> written;
        for (const std::string& name : entry.variables.list()) {
            if (name.empty() || !written.insert(name).second) continue;
            const auto value = entry.values.find(name);
            if (value == entry.values.end()) continue;
            rapidjson::Value key(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator);
            document.AddMember(key, Scalar::typed(framework, Scalar::format_t::GROK, value->second, allocator), allocator);
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return document;
}

void Grok::reset(uint64_t id) {
    try {
        std::lock_guard<std::mutex> lock(captureLock);
        const auto found = cache.find(id);
        if (found != cache.end()) std::unordered_map<std::string, std::string>().swap(found->second->values);
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void Grok::clear() {
    forget();
    clearPatterns();
}

} // namespace orvel
