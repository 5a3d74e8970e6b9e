#pragma once
// Tables of ezo runs: each case gives arguments and piped input, the exact standard output,
// the exit code and a part standard error must hold. Tables differ in what an empty part asks
// for, so each names it (blank_t) where it runs.
#include "support/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ezo::test {

// What an empty `err` asks of standard error.
enum class blank_t : uint8_t {
    UNCHECKED = 0, // nothing: standard error is not looked at
    EMPTY = 1,     // nothing may be written there
    QUIET = 2      // no error or warning line
};

struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out; // standard output, exactly
    int code = 0;
    std::string err = ""; // a part of standard error; empty: as the table's blank_t says
};

// The checks of one run; `what` names the case in a failure.
inline void expect(const Result& result, const std::string& out, int code, const std::string& err, blank_t blank,
                   const std::string& what) {
    EXPECT_EQ(result.out, out) << what << "\n" << result.err;
    EXPECT_EQ(result.code, code) << what << "\n" << result.err;
    if (!err.empty()) {
        EXPECT_THAT(result.err, ::testing::HasSubstr(err)) << what;
        return;
    }
    switch (blank) {
    case blank_t::UNCHECKED:
        break;
    case blank_t::EMPTY:
        EXPECT_EQ(result.err, "") << what;
        break;
    case blank_t::QUIET:
        EXPECT_THAT(result.err, ::testing::Not(::testing::HasSubstr("Error"))) << what;
        EXPECT_THAT(result.err, ::testing::Not(::testing::HasSubstr("Warning"))) << what;
        break;
    }
}

// One run in the UTC zone: dates are read and written in the system zone.
inline Result inUtc(Run run) {
    run.env["TZ"] = "UTC";
    return ezo::test::run(run);
}

inline Result inUtc(const std::vector<std::string>& args, const std::string& input) { return inUtc(with(args, input)); }

inline void check(const std::vector<Case>& cases, blank_t blank) {
    for (const auto& c : cases)
        expect(inUtc(c.args, c.input), c.out, c.code, c.err, blank,
               ::testing::PrintToString(c.args) + " <<< " + c.input);
}

} // namespace ezo::test
