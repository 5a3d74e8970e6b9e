#include "app/formats/parser.hpp"

#include "sys/framework.hpp"

#include <algorithm>
#include <cctype>

namespace orvel {

Parser::Parser(const qel::Framework* framework, const qel::Log* log) : framework(framework), log(log) {}

const Parser::Format* Parser::format(std::string_view name) noexcept {
    const auto same = [name](const Format& entry) {
        const std::string_view candidate(entry.name);
        return candidate.size() == name.size() &&
               std::equal(candidate.begin(), candidate.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    const auto table = formats();
    const auto found = std::find_if(table.begin(), table.end(), same);
    return found == table.end() ? nullptr : &*found;
}

void Parser::fail(const char* reason, qel::Log::flag_t flag) {
    failure.store(true, std::memory_order_relaxed);
    log->print("%s", flag, reason);
}

} // namespace orvel
