#pragma once
// The options ezo knows: every name that a road or a setting reads, and which of them take a
// value, so that "--from json" reads as "--from=json" and a name nothing reads is told apart
// from one a road merely ignores.
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace orvel::options {

struct Option {
    const char* name;
    bool valued; // takes a value; otherwise a flag
};

// Every option, in the order the usage text lists them.
std::span<const Option> known();
// The names of the options that take a value.
const std::unordered_set<std::string>& valued();
bool knows(std::string_view name);
// The known name a mistyped one most likely meant: a few edits away (a swap of two
// neighbours counts as one), letter case aside; nullptr when none is near.
const char* nearest(std::string_view name);

} // namespace orvel::options
