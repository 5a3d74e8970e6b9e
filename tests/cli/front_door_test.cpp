// What a new user types first, run as a process: a typo, --help, the GNU "--name value" form, a
// bare path, a loop over files, a pipe into head, records that CSV or INI cannot hold. Every
// such run answers: a failure never passes for success, and nothing is dropped without a word.
#include "support/cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using ezo::test::Result;
using Invocation = ezo::test::Run;
using ezo::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// One run: arguments, piped input (none: standard input is /dev/null), extra environment, its
// working directory, and what it must give.
struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;         // standard output, exactly
    int code = 0;            // exit code
    std::string err;         // a part of standard error; empty: standard error is empty
    std::string absent = ""; // a text standard error must not hold
    std::map<std::string, std::string> env = {};
};

void check(const std::vector<Case>& cases, const std::string& cwd = "") {
    for (const Case& c : cases) {
        Invocation run = ezo::test::with(c.args, c.input);
        run.pipeInput = !c.input.empty();
        run.env = c.env;
        run.env["TZ"] = "UTC";
        run.cwd = cwd;
        const Result r = ezo::test::run(run);
        const std::string what = ::testing::PrintToString(c.args) + " <<< " + c.input;
        EXPECT_EQ(r.out, c.out) << what << "\n" << r.err;
        EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
        if (c.err.empty())
            EXPECT_EQ(r.err, "") << what;
        else
            EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
        if (!c.absent.empty()) EXPECT_THAT(r.err, Not(HasSubstr(c.absent))) << what;
    }
}

const std::string hint = "Run \"ezo --help\" for the usage";

TEST(FrontDoor, HelpPrintsTheUsageAsInfoDoes) {
    const Result info = ezo::test::run(ezo::test::with({"--info"}));
    ASSERT_EQ(info.code, 0);
    ASSERT_THAT(info.out, HasSubstr("usage: ezo [-V | --version] [-H | --info] [<args>]"));
    for (const char* request : {"--help", "-h", "--help=1"}) {
        Invocation run = ezo::test::with({request});
        run.pipeInput = false;
        const Result r = ezo::test::run(run);
        EXPECT_EQ(r.out, info.out) << request;
        EXPECT_EQ(r.code, 0) << request;
        EXPECT_EQ(r.err, "") << request;
    }
}

TEST(FrontDoor, OptionsThatLeadNowhereAreNamed) {
    check({
        // No road or setting reads the option: named, then the hint, exit 2.
        {{"--bogus"}, "", "", 2, "Unknown option \"--bogus\""},
        {{"--bogus"}, "", "", 2, hint},
        {{"--form=json", "--to=yaml"}, "{\"a\":1}", "", 2, "Unknown option \"--form\" (did you mean \"--from\"?)"},
        {{"-form", "json", "--to=yaml"}, "", "", 2, "Unknown option \"-form\" (did you mean \"-from\"?)"},
        {{"--From=json", "--to=yaml"}, "", "", 2, "Unknown option \"--From\" (did you mean \"--from\"?)"},
        {{"--prettfy", "--seconds"}, "", "", 2, "Unknown option \"--prettfy\" (did you mean \"--prettify\"?)"},
        {{"-v"}, "", "", 2, "Unknown option \"-v\" (did you mean \"-V\"?)"},
        // Too far from every name to be a near miss.
        {{"-x", "--to=h"}, "", "", 2, "Unknown option \"-x\"\n", "did you mean"},
        // Every option known, no road: what the nearest road lacks, one line, no hint.
        {{"--from=json"}, "{\"a\":1}", "", 2, "\"--to\" is not given", hint},
        {{"--prettify"}, "", "", 2, "\"--from\" and \"--to\" are not given"},
        {{"--seconds"}, "3600", "", 2, "\"--to\" is not given"},
        {{"--from=10", "--to=16"}, "255", "", 2, "\"--notation\" is not given"},
        {{"--from=json", "--to"}, "", "", 2, "\"--to\" has no value"},
        {{"--from=xml", "--to=16"}, "", "", 2, "\"--to\" is not a name"},
        // A flag given asks for its road by name: what that road lacks is told.
        {{"--from=xml", "--to=16", "--notation"}, "", "", 2, "\"--from\" is not a number"},
        {{"--date", "--to=x"}, "1", "", 2, "\"--from\" is not given"},
        // A bare path alone is the source: the formats are what it lacks.
        {{"people.json"}, "", "", 2, "\"--from\" and \"--to\" are not given"},
        // An option the store reads but the chosen road ignores stays silent.
        {{"--seconds", "--to=h", "--prettify", "--delim=,"}, "3600", "1\n", 0},
    });
}

TEST(FrontDoor, ValuesInTheNextArgumentAndBarePaths) {
    TempDir dir;
    dir.write("people.json", "{\"name\":\"Ann\"}");
    dir.write("other.json", "{\"name\":\"Bob\"}");
    check(
        {
            {{"--from", "json", "--to", "yaml"}, "{\"a\":1}", "a: 1\n", 0},
            {{"--to", "h", "--seconds"}, "3600", "1\n", 0},
            {{"--from", "10", "--to", "16", "--notation"}, "255", "FF\n", 0},
            // The next argument is an option: the first stays without a value.
            {{"--from", "--to=yaml"}, "", "", 2, "\"--from\" has no value"},
            // A word left over is the source; a flag takes none.
            {{"--from=json", "--to=yaml", "people.json"}, "", "name: Ann\n", 0},
            {{"--from", "json", "--prettify", "people.json", "--to", "json"}, "", "{\n    \"name\": \"Ann\"\n}\n", 0},
            // Once there is a source, another word is refused, and nothing is converted.
            {{"--from=json", "--to=yaml", "people.json", "other.json"}, "", "", 2, "Unknown argument \"other.json\""},
            {{"--from=json", "--to=yaml", "--src=people.json", "other.json"}, "", "", 2, hint},
        },
        dir.path());
}

TEST(FrontDoor, AGivenSourceLeavesStandardInputUnread) {
    TempDir dir;
    dir.write("a.json", "{\"a\":1}");
    dir.write("b.json", "{\"b\":2}");
    dir.write("config.json", "{\"src\":\"b.json\"}");
    check(
        {
            // The file is converted, not the pipe.
            {{"--from=json", "--to=yaml", "--src=a.json"}, "{\"piped\":true}", "a: 1\n", 0},
            {{"--from=json", "--to=yaml", "--prettify"},
             "{\"piped\":true}",
             "a: 1\n",
             0,
             "",
             "",
             {{"EZO_SRC", "a.json"}}},
            {{"--from=json", "--to=yaml", "--config=config.json"}, "{\"piped\":true}", "b: 2\n", 0},
            // Nothing piped and no source: the Part's line, and no success.
            {{"--from=json", "--to=yaml"},
             "",
             "",
             1,
             "Address of the file or directory for conversion is not specified"},
        },
        dir.path());
    // An empty pipe is no input either.
    Invocation empty = ezo::test::with({"--from=json", "--to=yaml"});
    const Result r = ezo::test::run(empty);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Address of the file or directory for conversion is not specified"));

    // Inside a loop that reads its own input, every file is converted: no run eats the list.
    Invocation loop;
    loop.program = "/bin/sh";
    loop.args = {"-c", "while read f; do \"$0\" --from=json --to=yaml --src=\"$f\" || exit 9; done",
                 ezo::test::binary()};
    loop.input = "a.json\nb.json\n";
    loop.cwd = dir.path();
    const Result each = ezo::test::run(loop);
    EXPECT_EQ(each.out, "a: 1\nb: 2\n") << each.err;
    EXPECT_EQ(each.code, 0);
}

TEST(FrontDoor, WritersSayWhatTheyCannotHold) {
    check({
        {{"--from=json", "--to=csv"},
         "[{\"a\":1},{\"a\":2}]",
         "",
         1,
         "CSV needs an array of rows or an object of columns"},
        {{"--from=json", "--to=csv"},
         "{\"a\":1,\"b\":\"x\"}",
         "",
         1,
         "CSV needs an array of rows or an object of columns"},
        {{"--from=json", "--to=csv"}, "\"text\"", "", 1, "CSV needs an array of rows or an object of columns"},
        {{"--from=json", "--to=ini"},
         "{\"people\":[{\"name\":\"Ann\"}]}",
         "",
         1,
         "INI cannot hold the array \"people\""},
        {{"--from=json", "--to=ini"},
         "{\"app\":{\"ports\":[80,443]}}",
         "",
         1,
         "INI cannot hold the array \"app.ports\""},
        {{"--from=json", "--to=ini"},
         "{\"app\":{\"db\":{\"host\":\"x\"}}}",
         "",
         1,
         "INI cannot hold the object \"app.db\""},
    });
    // Nothing is written where the result would have gone.
    TempDir dir;
    Invocation run = ezo::test::with({"--from=json", "--to=ini", "--dest=" + dir.file("out.ini")}, "{\"a\":[1]}");
    EXPECT_EQ(ezo::test::run(run).code, 1);
    EXPECT_EQ(ezo::test::slurp(dir.file("out.ini")), "");
}

TEST(FrontDoor, RefusalsNameWhatWasGiven) {
    TempDir dir;
    dir.write("people/good.json", "{\"a\":1}");
    dir.write("people/bad.json", "{x");
    check(
        {
            {{"--from=jsn", "--to=yaml"},
             "{}",
             "",
             1,
             "From file format is not recognized: \"jsn\" (text, xml, json, ini, yaml, cef, csv, grok, syslog, "
             "base64)"},
            {{"--from=json", "--to=yml"},
             "{}",
             "",
             1,
             "To file format is not recognized: \"yml\" (text, xml, json, ini, yaml, cef, csv, syslog, base64, md5, "
             "sha1, sha224, sha256, sha384, sha512)"},
            // A walk names the file that failed, as the user wrote its folder.
            {{"--from=json", "--to=yaml", "--src=people"},
             "",
             "a: 1\n",
             1,
             "people/bad.json: Parsing JSON: (offset 1): Missing a name for object member."},
            {{"--from=json", "--to=yaml", "--src=people/"}, "", "a: 1\n", 1, ": people/bad.json: Parsing JSON"},
        },
        dir.path());
}

TEST(FrontDoor, APipeClosedEarlyEndsTheRunQuietly) {
    std::string records = "[";
    for (int i = 0; i < 50000; ++i) records += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + "}";
    records += "]";
    // The exit status of ezo in the pipeline, as the shell sees it.
    Invocation run;
    run.program = "/bin/bash";
    run.args = {"-c", "\"$0\" --from=json --to=yaml | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}",
                ezo::test::binary()};
    run.input = records;
    const Result r = ezo::test::run(run);
    EXPECT_EQ(r.code, 141) << r.err;
    EXPECT_EQ(r.err, "");
}

} // namespace
