#pragma once
// Tables of ezo runs: arguments and piped input, with the exact standard output, the exit code
// and a part of standard error each must give.
#include "run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ezo::test {

struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;  // standard output, exactly
    int code;
    std::string err = "";  // a part of standard error, or empty
};

// One run in the UTC zone: dates are read and written in the system zone.
inline Result inUtc(const std::vector<std::string>& args, const std::string& input) {
    Run r = with(args, input);
    r.env["TZ"] = "UTC";
    return run(r);
}

inline void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto result = inUtc(c.args, c.input);
        const std::string what = ::testing::PrintToString(c.args) + " <<< " + c.input;
        EXPECT_EQ(result.out, c.out) << what << "\n" << result.err;
        EXPECT_EQ(result.code, c.code) << what << "\n" << result.err;
        if (!c.err.empty()) {
            EXPECT_THAT(result.err, ::testing::HasSubstr(c.err)) << what;
        }
    }
}

} // namespace ezo::test
