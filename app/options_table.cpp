#include "app/options.hpp"

#include "sys/platform/ascii.hpp"

#include <algorithm>
#include <vector>

namespace orvel::options {

namespace {

// A new option is one more row.
constexpr Option table[] = {
    {"date", false},   {"bytes", false},  {"seconds", false},   {"notation", false}, {"currency", false},
    {"apiPro", false}, {"header", false}, {"prettify", false},  {"version", false},  {"V", false},
    {"info", false},   {"H", false},      {"help", false},      {"h", false},        {"cef", true},
    {"from", true},    {"to", true},      {"formatDate", true}, {"logLevel", true},  {"hmac", true},
    {"apiKey", true},  {"ca", true},      {"capath", true},     {"log", true},       {"dest", true},
    {"delim", true},   {"src", true},     {"patterns", true},   {"express", true},   {"config", true},
};

// Edits between two names, letter case aside; a swap of neighbours is one edit.
std::size_t distance(std::string_view a, std::string_view b) {
    const std::string x = qel::platform::ascii::lowered(std::string(a));
    const std::string y = qel::platform::ascii::lowered(std::string(b));
    std::vector<std::vector<std::size_t>> d(x.size() + 1, std::vector<std::size_t>(y.size() + 1));
    for (std::size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i)
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t change = x[i - 1] == y[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[x.size()][y.size()];
}

// How many edits a name of this length may be away and still be a near miss: a name of one
// or two letters is near only in another letter case, else any short word would be.
std::size_t slack(std::string_view name) { return name.size() <= 2 ? 0 : name.size() <= 5 ? 1 : 2; }

// Names of any length are compared: a name longer than this cannot be a near miss anyway.
constexpr std::size_t kLongest = 32;

} // namespace

std::span<const Option> known() { return table; }

const std::unordered_set<std::string>& valued() {
    static const std::unordered_set<std::string> names = [] {
        std::unordered_set<std::string> all;
        for (const Option& option : table)
            if (option.valued) all.insert(option.name);
        return all;
    }();
    return names;
}

bool knows(std::string_view name) {
    return std::any_of(std::begin(table), std::end(table),
                       [name](const Option& option) { return option.name == name; });
}

const char* nearest(std::string_view name) {
    if (name.size() > kLongest) return nullptr;
    const char* best = nullptr;
    std::size_t fewest = kLongest;
    for (const Option& option : table) {
        const std::size_t edits = distance(name, option.name);
        if (edits <= slack(option.name) && edits < fewest) {
            best = option.name;
            fewest = edits;
        }
    }
    return best;
}

} // namespace orvel::options
