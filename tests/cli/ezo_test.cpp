// The ezo entry point run as a process: usage, banner, options, environment, configuration,
// log file and the dispatch of every road.
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ezo::test::run;
using ezo::test::slurp;
using ezo::test::TempDir;

// Fills in arguments, piped input and environment; every other field of Run keeps its default. A
// test that needs another program, working directory, unset variables or no pipe changes the
// returned value before handing it to run().
ezo::test::Run with(std::vector<std::string> args, std::string input = "",
                    std::map<std::string, std::string> env = {}) {
    ezo::test::Run r;
    r.args = std::move(args);
    r.input = std::move(input);
    r.env = std::move(env);
    return r;
}

// The usage text as a user sees it on a terminal, built entry by entry; elsewhere it comes
// without its colours (plain()).
std::string usageFor(const std::string& program) {
    // Each style ends in a bold sequence, and one reset closes both the colour and the bold. The
    // byte count checked below includes these sequences, so changing one shifts the total.
    const std::string green = "\x1b[32m\x1b[1m", blue = "\x1b[34m\x1b[1m", yellow = "\x1b[33m\x1b[1m", bold = "\x1b[1m",
                      reset = "\x1b[0m";
    // An entry looks like "+ what syntax" with the plus in yellow and the syntax in bold; the
    // description between them stays uncoloured.
    auto entry = [&](const std::string& what, const std::string& syntax) {
        return yellow + "+" + reset + " " + what + " " + bold + syntax + reset;
    };
    auto values = [&](const std::string& list) { return green + "  -" + reset + " " + list; };
    // The lines are still a printf-style format here: "%s" stands for the program name and a
    // literal percent sign is written "%%". Both are resolved by the loop at the end of the
    // function.
    std::vector<std::string> lines = {"", green + "usage:" + reset + " %s [-V | --version] [-H | --info] [<args>]", "",
                                      "", blue + "[FLAGS]" + reset};
    // The order counts, because the tests compare the whole text and not single entries.
    const std::pair<const char*, const char*> flags[] = {
        {"Flag for convert date:", "[-date | --date]"},
        {"Flag for convert bytes:", "[-bytes | --bytes]"},
        {"Flag for convert seconds:", "[-seconds | --seconds]"},
        {"Flag for convert notation:", "[-notation | --notation]"},
        {"Flag for convert currency at CoinGecko rates:", "[-currency | --currency]"},
        {"Flag for using the paid CoinGecko API plan (with -apiKey):", "[-apiPro | --apiPro]"},
        {"Flag for generating headers when parsing CSV files:", "[-header | --header]"},
        {"Flag for generating a readable file format (XML or JSON):", "[-prettify | --prettify]"},
        {"Display application version:", "[-version | --version | -V]"},
        {"Display information about available application functions:", "[-info | --info | -H]"},
    };
    for (const auto& [what, syntax] : flags) {
        lines.push_back(entry(what, syntax));
        lines.push_back("");
    }
    lines.push_back(blue + "[ARGS]" + reset);
    // A null values pointer means the option has no line of accepted values beneath it; the loop
    // over args tests for that before calling values().
    struct Arg {
        const char* what;
        const char* syntax;
        const char* values;
    };
    // formatDate is listed twice on purpose of the comparison: once with its accepted patterns and
    // once for dates made from a UnixTimeStamp. The percent signs in the patterns are doubled
    // because this text still passes through the format step.
    const Arg args[] = {
        {"CEF file parsing mode:", "[-cef <value> | --cef=<value>]", "(LOW | MEDIUM | STRONG)"},
        {"Format of the file from which reading is performed:", "[-from <value> | --from=<value>]",
         "(XML | JSON | INI | YAML | CSV | CEF | SYSLOG | GROK | TEXT | BASE64)"},
        {"File format to which the writing is made:", "[-to <value> | --to=<value>]",
         "(XML | JSON | INI | YAML | CSV | CEF | SYSLOG | TEXT | BASE64 | MD5 | SHA1 | SHA224 | SHA256 | SHA384 | "
         "SHA512)"},
        {"Format date (if required):", "[-formatDate \"<value>\" | --formatDate=\"<value>\"]",
         "( %%m/%%d/%%Y %%H:%%M:%%S | %%H:%%M:%%S %%d.%%m.%%Y | ... )"},
        {"Logging level (if required):", "[-logLevel <value> | --logLevel=<value>]",
         "( 0 = NONE | 1 = INFO | 2 = WARNING | 3 = CRITICAL | 4 = INFO and WARNING | 5 = INFO and CRITICAL | 6 = "
         "WARNING CRITICAL | 7 = ALL)"},
        {"Hash-based message authentication code:", "[-hmac <value> | --hmac=<value>]", nullptr},
        {"CoinGecko API key for currency conversion (if required):", "[-apiKey <value> | --apiKey=<value>]", nullptr},
        {"CA file with trusted root certificates for the CoinGecko connection:", "[-ca <value> | --ca=<value>]",
         nullptr},
        {"Directory with trusted root certificates (with -ca):", "[-capath <value> | --capath=<value>]", nullptr},
        {"File address for writing logs (if required):", "[-log <value> | --log=<value>]", nullptr},
        {"File or directory address for saving converted files:", "[-dest <value> | --dest=<value>]", nullptr},
        {"Separator for parsing CSV files (default: \";\"):", "[-delim <value> | --delim=<value>]", nullptr},
        {"Address of the file or directory with files to convert:", "[-src <value> | --src=<value>]", nullptr},
        {"Address of the file in JSON format with GROK templates:", "[-patterns <value> | --patterns=<value>]",
         nullptr},
        {"Date format for generating date from UnixTimeStamp:", "[-formatDate <value> | --formatDate=<value>]",
         nullptr},
        {"Address of the file with the regular expression in GROK format:", "[-express <value> | --express=<value>]",
         nullptr},
    };
    for (const Arg& a : args) {
        lines.push_back(entry(a.what, a.syntax));
        if (a.values != nullptr) lines.push_back(values(a.values));
        lines.push_back("");
    }
    // The size is checked before the program name goes in, so the expected total holds for any
    // name. Each line adds one "\n" here, and adding lines.size() stands for the "\r" of each
    // line. The check is an EXPECT, which lets a function that returns a value carry on, and it is
    // repeated on every call.
    std::string format;
    for (const auto& line : lines) format += line + "\n";
    // The constant, before formatting: 3,247 bytes with "\r\n" ends, one byte less a line here.
    EXPECT_EQ(format.size() + lines.size(), 3247u);
    std::string text;
    // Expands the format by hand in a single pass. For "%%m/%%d" the pair at the start yields one
    // "%", the extra step of i skips the second sign, and "m/" is copied as it is, giving "%m/%d".
    // The program name is appended to the result and never scanned again, so a percent sign in it
    // would survive.
    for (size_t i = 0; i < format.size(); ++i) {
        if (format.compare(i, 2, "%s") == 0)
            text += program, ++i;
        else if (format.compare(i, 2, "%%") == 0)
            text += '%', ++i;
        else
            text += format[i];
    }
    return text;
}

// A text without its colour sequences.
std::string plain(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

// Resolves symbolic links first, so the result is the directory of the real executable even when a
// test starts it through a link.
std::string binaryDir() { return std::filesystem::canonical(ezo::test::binary()).parent_path().string(); }

// The bits of a text read as one little-endian number, most significant first.
std::string bits(const std::string& text) {
    // The last byte comes first and every byte gives eight digits, leading zeros included. For
    // "ab" the bytes are 0x61 and 0x62, so the result is "0110001001100001" and a newline. An
    // empty text gives the newline alone.
    std::string out;
    for (auto c = text.rbegin(); c != text.rend(); ++c)
        for (int bit = 7; bit >= 0; --bit) out += (static_cast<unsigned char>(*c) >> bit) & 1 ? '1' : '0';
    return out + "\n";
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so a process started afterwards reads the full content. The directory must already
// exist, and a failed write is not reported here.
void write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Whether a road another part of the program provides is still missing from this build.
bool missing(const ezo::test::Result& r) { return r.err.find("not available in this build") != std::string::npos; }

// Each case must give the same uncoloured usage text, nothing on standard error and exit code 0,
// however the usage was asked for.
TEST(Ezo, UsageTextExactBytes) {
    const std::string usage = plain(usageFor("ezo"));
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string input;
    };
    // Beyond the plain requests, these rows fix three rules: a value given to the info flag does
    // not switch it off, not even "false"; info wins over version when both are present; and EZO_H
    // in the environment brings up the usage although the arguments alone would convert 3600
    // seconds.
    const Case cases[] = {
        {{}, {}, ""},
        // Without any option the environment cannot make a conversion.
        {{}, {{"EZO_FROM", "timestamp"}, {"EZO_TO", "x"}, {"EZO_DATE", "true"}}, "1700000000000"},
        {{"-H"}, {}, ""},
        {{"--info"}, {}, "piped text\n"},
        {{"--info=anything"}, {}, ""},
        {{"-info", "false"}, {}, ""},
        {{"-H", "-V"}, {}, ""},
        {{"--seconds", "--to=h"}, {{"EZO_H", "1"}}, "3600"},
    };
    for (const Case& c : cases) {
        const auto r = run(with(c.args, c.input, c.env));
        EXPECT_EQ(r.out, usage) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code, 0);
    }
}

TEST(Ezo, UsageNamesTheProgramAsItWasStarted) {
    TempDir dir;
    // The name contains a dot so that the test also shows the usage keeping the whole file name,
    // extension included.
    const std::string link = dir.file("conv.run");
    std::filesystem::create_symlink(ezo::test::binary(), link);
    auto started = with({"-H"});
    started.program = link;
    EXPECT_EQ(run(started).out, plain(usageFor("conv.run")));
    // The banner still names the directory of the file that runs.
    started.args = {"-V"};
    // The newlines on both sides make this a match of the complete line, so a longer path that
    // merely starts with the directory would fail.
    const auto r = run(started);
    EXPECT_NE(r.out.find("\ninstalled dir: " + binaryDir() + "\n"), std::string::npos) << r.out;

    // A program path that is no UTF-8 gives no name: usage and banner print nothing.
    started.program = dir.file("bad\xff");
    std::filesystem::create_symlink(ezo::test::binary(), started.program);
    // Both requests still end with exit code 0; only the output is empty.
    for (const char* request : {"-H", "-V"}) {
        started.args = {request};
        const auto bad = run(started);
        EXPECT_EQ(bad.out, "") << request;
        EXPECT_EQ(bad.code, 0) << request;
    }
}

TEST(Ezo, VersionBanner) {
    // The directory becomes part of a regular expression, so its special characters need a
    // backslash. In the replacement "$&" is the matched character, which turns "/opt/ezo-1.2" into
    // "/opt/ezo-1\.2". Without this a path holding "+" or "(" would match wrongly or make the
    // pattern invalid.
    const std::string dir = std::regex_replace(binaryDir(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    // The build time, site and contact fields are matched by shape only, so a rebuild does not
    // break the test. The day may start with a space, as in "Nov  4". regex_match must cover the
    // entire output, so extra text before or after the banner fails.
    const std::regex banner("\nORVEL - conversion utility 1\\.1\\.3 \\(built: [A-Z][a-z]{2} [ 0-9]\\d \\d{4} "
                            "\\d\\d:\\d\\d:\\d\\d\\)\nqel: 4\\.4\\.3\ntarget: Linux\ninstalled dir: " +
                            dir +
                            "\n\n\\*\n\\* site:     \\S+\n\\* email:    \\S+@\\S+\n\\* telegram: \\S+\n"
                            "\\*\n\n");
    // The first element spells out its type so that the type of the list can be deduced; the bare
    // braces then convert to it. The number piped in shows that a version request does not turn
    // into a conversion.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"-V"}, {"--version=1"}}) {
        const auto r = run(with(args, "3600"));
        EXPECT_TRUE(std::regex_match(r.out, banner)) << r.out;
        EXPECT_EQ(r.code, 0);
    }
}

// Colour escapes only where a terminal shows them, and lines ending in "\n": off a terminal,
// with NO_COLOR or TERM=dumb there is no escape at all; the log file keeps its own form.
TEST(Ezo, ColoursAndLineEndsFollowTheTerminal) {
    // The coloured form resets right after the word "Error", so the plain text "Error " with its
    // space does not occur in it. That lets one search below tell the two forms apart.
    const std::string red = "\x1b[31m\x1b[1mError\x1b[0m \x1b[31m";
    // Where standard error goes.
    enum class to_t : uint8_t { PIPE = 1, FILE = 2, TERMINAL = 3 };
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        to_t to;
        bool coloured;
    };
    // TERM is set in every row so that the terminal the tests themselves run in cannot decide the
    // outcome. The first and third rows differ only in where standard error goes.
    const Case cases[] = {
        {{"--bogus"}, {{"TERM", "xterm"}}, to_t::PIPE, false},
        {{"--from=jsn", "--to=json"}, {{"TERM", "xterm"}}, to_t::FILE, false},
        {{"--bogus"}, {{"TERM", "xterm"}}, to_t::TERMINAL, true},
        {{"--bogus"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, to_t::TERMINAL, false},
        {{"--bogus"}, {{"TERM", "dumb"}}, to_t::TERMINAL, false},
        // Set but empty, NO_COLOR asks for nothing.
        {{"--bogus"}, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, to_t::TERMINAL, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        auto r = with(c.args, "", c.env);
        r.pipeInput = false;
        // Removes an inherited NO_COLOR unless the row sets it. Otherwise a developer who exports
        // the variable would see the coloured rows fail.
        if (!c.env.count("NO_COLOR")) r.unset = {"NO_COLOR"};
        std::string err;
        int code = 0;
        if (c.to == to_t::TERMINAL) {
            // Standard error is what the terminal received.
            const auto result = ezo::test::runOnTerminal(r);
            err = result.out;
            code = result.code;
        } else if (c.to == to_t::FILE) {
            // Lets a shell redirect standard error to a real file. The word after the script
            // becomes $0, here the ezo binary, and the case's own arguments, already in the list,
            // become "$@". Because exec replaces the shell, the exit code is that of ezo.
            r.args.insert(r.args.begin(),
                          {"-c", "exec \"$0\" \"$@\" 2>\"" + dir.file("err.txt") + "\"", ezo::test::binary()});
            r.program = "/bin/sh";
            code = run(r).code;
            // The redirection leaves nothing of the program's errors in the result of run(), so
            // they are read back from the file.
            err = slurp(dir.file("err.txt"));
        } else {
            const auto result = run(r);
            err = result.err;
            code = result.code;
        }
        // The number in the label is the to_t value, so "to 3" in a failure message means the
        // terminal.
        const std::string what = ::testing::PrintToString(c.args) + " to " + std::to_string(static_cast<int>(c.to));
        EXPECT_NE(code, 0) << what;
        // Terminals commonly turn "\n" into "\r\n" on output, so this check depends on
        // runOnTerminal returning text without that change.
        EXPECT_EQ(err.find('\r'), std::string::npos) << what << err;
        EXPECT_NE(err.find(c.coloured ? red : "Error "), std::string::npos) << what << err;
        if (!c.coloured) EXPECT_EQ(err.find('\x1b'), std::string::npos) << what << err;
    }

    // The usage text on a terminal is the coloured one; the banner ends its lines in "\n" too.
    auto usage = with({"-H"}, "", {{"TERM", "xterm"}});
    usage.unset = {"NO_COLOR"};
    // The comparison is with the text before plain(), so every colour sequence has to be in its
    // exact place.
    EXPECT_EQ(ezo::test::runOnTerminal(usage).out, usageFor("ezo"));
    usage.args = {"-V"};
    const auto banner = ezo::test::runOnTerminal(usage);
    EXPECT_EQ(banner.out.find('\r'), std::string::npos) << banner.out;
    // rfind with position 0 can only match at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(banner.out.rfind("\nORVEL - conversion utility 1.1.3", 0), 0u) << banner.out;

    // The log file keeps its form: no colours, "\r\n" and an empty line after each line.
    auto logged = with({"--bogus", "--log=" + dir.file("ezo.log")}, "", {{"TERM", "xterm"}});
    logged.unset = {"NO_COLOR"};
    // The terminal output of this run is coloured while the log file written by the same run is
    // checked for its uncoloured form just below.
    EXPECT_NE(ezo::test::runOnTerminal(logged).out.find(red), std::string::npos);
    // "Error " must be followed directly by the date, which leaves no room for an escape sequence.
    // The pattern also requires the blank line after the entry and a following entry that begins
    // with "Info".
    EXPECT_TRUE(std::regex_search(slurp(dir.file("ezo.log")),
                                  std::regex("^Error [0-9/: ]+ EZO : Unknown option \"--bogus\"\r\n\r\nInfo ")))
        << slurp(dir.file("ezo.log"));
}

TEST(Ezo, OptionSyntaxesAndEnvironment) {
    // The exit code defaults to 0, so only the rows that expect a failure name one.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string input;
        std::string out;
        int code = 0;
    };
    // The numbers are easy to check: 3600 seconds are 1 hour, 7200 are 2, and 1700000000000 counts
    // milliseconds since 1970. TZ is fixed in the date row because the text names the zone. The
    // two EZO_SECONDS rows show that "1" does not switch the flag on while "TRUE" does.
    const Case cases[] = {
        {{"-to", "h", "-seconds"}, {}, "3600", "1\n"},
        {{"--to=h", "--seconds"}, {}, "3600", "1\n"},
        // A long option that takes a value takes the next word too.
        {{"--to", "h", "--seconds"}, {}, "3600", "1\n"},
        // A word left over names the source: the pipe is then not read, and there is no value.
        {{"-seconds", "-to", "h", "stray"}, {}, "3600", "", 1},
        // Names are case-sensitive: no road runs.
        {{"--To=h", "--seconds"}, {}, "3600", "", 2},
        {{"--seconds"}, {{"EZO_TO", "h"}}, "7200", "2\n"},
        {{"--date"},
         {{"EZO_FROM", "timestamp"}, {"EZO_TO", "x"}, {"TZ", "UTC"}},
         "1700000000000",
         "Tue, 14 Nov 2023 22:13:20 UTC\n"},
        {{"--to=h"}, {{"EZO_SECONDS", "1"}}, "3600", "", 2},
        {{"--to=h"}, {{"EZO_SECONDS", "TRUE"}}, "3600", "1\n"},
        // One option given: the formats of a document road come from the environment.
        {{"--prettify"}, {{"EZO_FROM", "json"}, {"EZO_TO", "yaml"}}, R"({"a":1})", "a: 1\n"},
    };
    for (const Case& c : cases) {
        const auto r = run(with(c.args, c.input, c.env));
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << r.err;
    }
}

TEST(Ezo, EveryArgumentCounts) {
    // 300 entries: a count cut to 8 bits would lose the last ones.
    std::vector<std::string> args;
    // 297 fillers, two real options and the program name make 300. Cut to 8 bits that would be 44,
    // so "--to" and "--seconds", which sit at the very end, would drop out and no conversion would
    // run.
    for (int i = 0; i < 297; ++i) args.push_back("--pad" + std::to_string(i) + "=1");
    args.push_back("--to=h");
    args.push_back("--seconds");
    const auto r = run(with(args, "3600"));
    EXPECT_EQ(r.out, "1\n");
}

TEST(Ezo, PipedInputIsReadToItsEnd) {
    // This conversion prints the bits of the raw text, so each byte that was kept or dropped shows
    // up as eight digits. Line ends that would be hard to see in ordinary output become visible.
    const std::vector<std::string> rawBits = {"--notation", "--from=0", "--to=2"};
    struct Case {
        std::string piped;
        std::string text;
    };
    // Line ends are removed only at the end of the input, as "\n" or "\r\n"; those at the start or
    // in the middle stay. A lone "\r" is not a line end: "x\r" keeps both bytes and is expected as
    // "0000110101111000".
    const Case cases[] = {
        {"a\nb\n\nc\n", "a\nb\n\nc"}, {"\nabc", "\nabc"}, {"x\r\n\r\n", "x"}, {"x\n\n\n", "x"}, {"x\r", "x\r"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(with(rawBits, c.piped)).out, bits(c.text)) << c.piped;
    // Nothing piped in: no value.
    auto closed = with(rawBits);
    // An empty input string alone still leaves the pipe in place; this flag is what takes it away.
    closed.pipeInput = false;
    const auto r = run(closed);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("No value specified for conversion"), std::string::npos);
}

TEST(Ezo, ConfigurationFile) {
    TempDir dir;
    const std::string config = dir.file("ezo.json");
    // One hour as input makes the source of each setting visible: 60 when the unit comes from the
    // file and 3600 when "--to=s" on the command line replaces it.
    write(config, R"({"work":{"to":"m","from":"h","logLevel":0}})");
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string out;
        bool logged;
    };
    // The unit "x" exists to provoke an error whose presence or absence shows which log level is
    // in force. In the last row the configuration file does not exist, so no target unit is known
    // and there is no output.
    const Case cases[] = {
        {{"--seconds", "--config=" + config}, {}, "60\n", false},
        {{"--seconds", "--to=s", "--config=" + config}, {}, "3600\n", false},
        {{"--seconds"}, {{"EZO_CONFIG", config}}, "60\n", false},
        // The file's level silences the log; the command line's level wins over it.
        {{"--seconds", "--to=x", "--config=" + config}, {}, "", false},
        {{"--seconds", "--to=x", "--logLevel=7", "--config=" + config}, {}, "", true},
        {{"--seconds", "--config=" + dir.file("none.json")}, {}, "", false},
    };
    for (const Case& c : cases) {
        const auto r = run(with(c.args, "1", c.env));
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        // Only this one message is looked for. A row with logged set to false may still write
        // other errors.
        EXPECT_EQ(r.err.find("Unit \"x\" is not supported") != std::string::npos, c.logged) << r.err;
    }
    // Three blanks put the end of the text at offset 3, the position the message has to report.
    write(config, "   ");
    const auto r = run(with({"--seconds", "--config=" + config}, "1"));
    EXPECT_NE(r.err.find("\"Env:filename\": (offset 3): The document is empty."), std::string::npos) << r.err;
}

TEST(Ezo, LogFileAndDateFormat) {
    TempDir dir;
    // None of the directories a, b and c exists yet, so finding the message in the file proves
    // that ezo creates the whole chain.
    const std::string nested = dir.file("a/b/c/ezo.log");
    auto r = run(with({"--seconds", "--to=h", "--log=" + nested}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(slurp(nested).find("EZO : No value specified for conversion"), std::string::npos);

    // A bare name lands in the working directory; the configured date format applies.
    write(dir.file("ezo.json"), R"({"log":"plain.log","formatDate":"[%Y]","logLevel":0})");
    // Level 7 on the command line has to lift the configured level 0; otherwise there would be no
    // entry to look at. The configuration is named by a relative path and is found because the
    // working directory is set on the next line.
    auto inDir = with({"--seconds", "--to=h", "--config=ezo.json", "--logLevel=7"});
    inDir.cwd = dir.path();
    r = run(inDir);
    // The configured "[%Y]" leaves only a year in brackets, so an entry begins like "Error [2024]
    // EZO". The default date form would not match.
    EXPECT_TRUE(std::regex_search(slurp(dir.file("plain.log")),
                                  std::regex(R"(Error \[\d{4}\] EZO : No value specified for conversion)")));
    // The option wins over the configuration.
    inDir.args.push_back("--log=opt.log");
    r = run(inDir);
    // Only the new file is checked, since plain.log already exists from the run before.
    EXPECT_FALSE(slurp(dir.file("opt.log")).empty());
}

TEST(Ezo, DispatchRows) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string out;
        std::string err; // a text standard error holds, or "" for none
        int code;
    };
    // Rows that give flags for several conversions show which one wins. With "--seconds" present,
    // xml to json is treated as a duration, so "<a/>" is refused as not being a number and the
    // exit code is 1. Exit code 2 means that no road accepted the combination of options.
    const Case cases[] = {
        // Rows are tried in order: date before duration, duration before size.
        {{"--from=timestamp", "--to=x", "--date", "--seconds"},
         "1700000000000",
         "Tue, 14 Nov 2023 22:13:20 UTC\n",
         "",
         0},
        {{"--to=h", "--seconds", "--bytes"}, "3600", "1\n", "", 0},
        {{"--to=Kb", "--bytes"}, "2048", "2\n", "", 0},
        {{"--from=10", "--to=16", "--notation"}, "255", "FF\n", "", 0},
        {{"--from=xml", "--to=json", "--seconds"},
         "<a/>",
         "",
         "Data to be converted must be in the form of a number",
         1},
        // No row: what the nearest road lacks, exit 2.
        {{"--from=xml"}, "<a/>", "", "\"--to\" is not given", 2},
        {{"--from=10", "--to=16"}, "255", "", "\"--notation\" is not given", 2},
        {{"--from=xml", "--to=16", "--notation"}, "255", "", "\"--from\" is not a number", 2},
        {{"--to=h"}, "3600", "", "\"--from\" is not given", 2},
        {{"--date", "--to=x"}, "1", "", "\"--from\" is not given", 2},
    };
    for (const Case& c : cases) {
        // TZ is set for all rows, though only the date row prints a zone, so that the expected
        // text does not depend on the machine.
        ezo::test::expect(run(with(c.args, c.input, {{"TZ", "UTC"}})), c.out, c.code, c.err, ezo::test::blank_t::EMPTY,
                          ::testing::PrintToString(c.args));
    }
}

TEST(Ezo, DispatchReachesTheDocumentAndCurrencyRoads) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int code;
    };
    // Neither row supplies any input. Each road is recognised by an error of its own, which is
    // enough to show that the dispatch got there without a document or a network connection.
    const Case cases[] = {
        {{"--from=nosuch", "--to=json"}, "From file format is not recognized", 1},
        {{"--from=usd", "--to=eur", "--currency"}, "No value specified for conversion", 1},
    };
    for (const Case& c : cases) {
        const auto r = run(with(c.args));
        // GTEST_SKIP returns from the test body, so when the first row meets a road that the build
        // lacks, the second is not tried and the test counts as skipped, not failed.
        if (missing(r)) {
            GTEST_SKIP() << "road not in this build yet";
        }
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.code, c.code);
    }
}

} // namespace
