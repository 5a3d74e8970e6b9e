/*
 * Looks up a format by name in the table that formats() gives and records the failure of an
 * operation.
 */
#include "app/formats/parser.hpp"

#include "sys/framework.hpp"
#include "sys/platform/ascii.hpp"

#include <algorithm>

namespace orvel {

Parser::Parser(const qel::Framework* framework, const qel::Log* log) : framework(framework), log(log) {}

const Parser::Format* Parser::format(std::string_view name) noexcept {
    const auto table = formats();
    const auto found = std::find_if(table.begin(), table.end(), [name](const Format& entry) {
        return qel::platform::ascii::same(entry.name, name);
    });
    return found == table.end() ? nullptr : &*found;
}

// The operation counts as failed whatever the flag, so a reason logged at a milder level still
// makes failed() true.
void Parser::fail(const char* reason, qel::Log::flag_t flag) {
    failure.store(true, std::memory_order_relaxed);
    log->print("%s", flag, reason);
}

} // namespace orvel
