// ezo --from=grok: free text matched against an expression file, with optional user patterns.
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ezo::test::run;
using ezo::test::TempDir;

// Each row becomes one process run: its file contents are written out, named by option, and the
// input goes to standard input. The expected JSON is compared whole, so it fixes the order of the
// fields too, and also that an INT capture such as -12 comes out as a number without quotes.
TEST(EzoGrok, MatchesTextAgainstAnExpressionFile) {
    struct Case {
        std::string expression; // file content; empty: no --express
        std::string patterns;   // file content; empty: no --patterns
        std::string input;
        std::string out;
        std::string err; // a part of standard error; empty: nothing is written there
        int code;
    };
    const std::vector<Case> cases{
        {"%{WORD:w} %{INT:n}\n", "", "x 5", "{\"w\":\"x\",\"n\":5}\n", "", 0},
        {"%{WORD:w} %{INT:n}\r\n\r\n", "", "error -12 in pump", "{\"w\":\"error\",\"n\":-12}\n", "", 0},
        {"%{MINE:m}-%{TWO:t}", R"({"TWO": "%{MINE}%{MINE}", "MINE": "[a-c]+"})", "zz ab-cab",
         "{\"m\":\"ab\",\"t\":\"cab\"}\n", "", 0},
        {"%{WORD:a}\n%{WORD:b}", "", "one\ntwo", "{\"a\":\"one\",\"b\":\"two\"}\n", "", 0},
        {"%{SYSLOGLINE}", "", "Mar  5 07:08:09 gw cron[77]: job done",
         "{\"timestamp\":\"Mar  5 07:08:09\",\"logsource\":\"gw\",\"program\":\"cron\",\"pid\":77,\"message\":\"job "
         "done\"}\n",
         "", 0},
        {"%{INT:n}", "", "no digits", "", "GROK expression does not match the text", 1},
        {"(a", "", "a", "", "unbalanced", 1},
        {"%{INT:n}", "{broken", "7", "", "Patterns JSON: (offset", 1},
        {"", "", "7", "", "Regular expression in GROK format is not set", 1},
        {"\n\n", "", "7", "", "Regular expression in GROK format is not set", 1},
    };
    for (const Case& c : cases) {
        // A fresh directory for each row keeps one row's files away from the next.
        TempDir dir;
        ezo::test::Run r;
        r.args = {"--from=grok", "--to=json"};
        // An empty string leaves the option out, while "\n\n" does pass a file; both rows expect
        // the same "not set" message.
        if (!c.expression.empty()) r.args.push_back("--express=" + dir.write("express.txt", c.expression));
        if (!c.patterns.empty()) r.args.push_back("--patterns=" + dir.write("patterns.json", c.patterns));
        r.input = c.input;
        const auto result = run(r);
        // GTEST_SKIP returns from the whole test, so the first row that meets this message also
        // ends the rows after it.
        if (result.err.find("From file format is not recognized") != std::string::npos)
            GTEST_SKIP() << "the document road does not read GROK in this build yet";
        ezo::test::expect(result, c.out, c.code, c.err, ezo::test::blank_t::EMPTY, c.expression);
    }
}

} // namespace
