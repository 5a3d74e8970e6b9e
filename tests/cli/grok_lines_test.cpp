// ezo --from=grok over a text of several lines: the whole text is matched first, and a match
// over several lines is one event; otherwise one record a line once a line matches by itself,
// the lines that do not named with their number; the whole text fails when none does.
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ezo::test::run;
using ezo::test::TempDir;

TEST(EzoGrokLines, EveryLineIsARecordOnceOneMatches) {
    struct Case {
        std::string expression;
        std::string input;
        std::string out;
        std::string err; // a part of standard error; empty: nothing is written there
        int code;
    };
    const std::vector<Case> cases{
        // Every line matches.
        {"%{WORD:w} %{INT:n}", "a 1\nb 2\nc 3\n",
         "[{\"w\":\"a\",\"n\":1},{\"w\":\"b\",\"n\":2},{\"w\":\"c\",\"n\":3}]\n", "", 0},
        // One does not: named by its number (blank lines count), left out, the run fails.
        {"%{WORD:w} %{INT:n}", "a 1\n\nnothing here\nb 2", "[{\"w\":\"a\",\"n\":1},{\"w\":\"b\",\"n\":2}]\n",
         "GROK expression does not match line 3", 1},
        // Carriage returns end lines too, alone or before a line feed.
        {"%{INT:n}", "1\r\n2\r3\rx\n", "[{\"n\":1},{\"n\":2},{\"n\":3}]\n", "GROK expression does not match line 4", 1},
        // No line matches by itself: one event over several lines.
        {"%{WORD:a}\\n%{INT:n}", "one\n5", "{\"a\":\"one\",\"n\":5}\n", "", 0},
        {"%{INT:n}", "x\ny\n", "", "GROK expression does not match the text", 1},
        // One line with its line end is one text, as before.
        {"%{INT:n}", "7\n", "{\"n\":7}\n", "", 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ezo::test::Run r;
        r.args = {"--from=grok", "--to=json", "--express=" + dir.write("express.txt", c.expression)};
        r.input = c.input;
        ezo::test::expect(run(r), c.out, c.code, c.err, ezo::test::blank_t::EMPTY, c.expression + " <<< " + c.input);
    }
}

// A Rails request is logged over several lines: it is one event, piped or from a file with its
// final line end.
TEST(EzoGrokLines, AnEventOverSeveralLinesIsOneRecord) {
    const std::string event = "Started GET \"/posts/42?page=2\" for 127.0.0.1 at 2024-03-01 10:15:22 +0000\n"
                              "Processing by PostsController#show as HTML\n"
                              "  Parameters: {\"page\"=>\"2\", \"id\"=>\"42\"}\n"
                              "  Rendered posts/show.html.erb within layouts/application (Duration: 3.2ms)\n"
                              "Completed 200 OK in 25ms (Views: 12.5ms | ActiveRecord: 4.1ms | Allocations: 5000)\n";
    const std::string record =
        "{\"verb\":\"GET\",\"request\":\"/posts/42?page=2\",\"clientip\":\"127.0.0.1\",\"timestamp\":"
        "\"2024-03-01 10:15:22 +0000\",\"controller\":\"PostsController\",\"action\":\"show\",\"format\":\"HTML\","
        "\"params\":\"\\\"page\\\"=>\\\"2\\\", \\\"id\\\"=>\\\"42\\\"\",\"context\":\"Rendered posts/show.html.erb "
        "within layouts/application (Duration: 3.2ms)\\n\",\"response\":200,\"totalms\":25,\"viewms\":12.5,"
        "\"activerecordms\":4.1}\n";
    TempDir dir;
    const std::string express = dir.write("express.txt", "%{RAILS3}");
    for (const bool piped : {true, false}) {
        ezo::test::Run r;
        r.args = {"--from=grok", "--to=json", "--express=" + express};
        if (piped)
            r.input = event;
        else
            r.args.push_back("--src=" + dir.write("rails.log", event));
        ezo::test::expect(run(r), record, 0, "", ezo::test::blank_t::EMPTY, piped ? "piped" : "file");
    }
}

TEST(EzoGrokLines, ALogFileGivesOneRecordALine) {
    TempDir dir;
    std::string log;
    for (int i = 0; i < 500; ++i) log += "host" + std::to_string(i) + " GET /" + std::to_string(i) + "\n";
    ezo::test::Run r;
    r.args = {"--from=grok", "--to=json",
              "--express=" + dir.write("express.txt", "%{HOSTNAME:host} %{WORD:verb} %{URIPATH:path}"),
              "--src=" + dir.write("access.log", log)};
    r.pipeInput = false;
    const auto result = run(r);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::size_t records = 0;
    for (std::size_t at = result.out.find("\"verb\""); at != std::string::npos;
         at = result.out.find("\"verb\"", at + 1))
        ++records;
    EXPECT_EQ(records, 500u);
    EXPECT_EQ(result.out.rfind("[{\"host\":\"host0\",\"verb\":\"GET\",\"path\":\"/0\"}", 0), 0u)
        << result.out.substr(0, 80);
}

} // namespace
