/*
 * Drives qel::Log through its outputs and compares what comes out byte for byte: files are read
 * back, standard error is captured, and subscribers collect texts. Most tests get a logger with a
 * fixed date and name from a shared helper and write into a temporary directory of their own.
 * Later tests cover rotation into gzip archives, asynchronous writing from several threads and use
 * after a fork. There the logger must be destroyed before the file is read, because destruction
 * writes what is still queued.
 */
#include "sys/log.hpp"

#include "sys/framework.hpp"
#include "sys/platform/report.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using flag_t = qel::Log::flag_t;
using level_t = qel::Log::level_t;
using mode_t = qel::Log::mode_t;
using separator_t = qel::Log::separator_t;

// A fresh directory per test, removed afterwards.
class LogTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the string must be writable and
        // afterwards holds the real directory name.
        std::string pattern = (fs::temp_directory_path() / "qel-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload does not throw, so a failed removal cannot turn into a test
        // failure.
        fs::remove_all(dir, ignored);
    }

    // A logger whose date is the literal DATE, so lines compare exactly.
    static std::unique_ptr<qel::Log> make(const std::string& file, std::set<mode_t> modes) {
        auto log = std::make_unique<qel::Log>(nullptr, file);
        log->format("DATE");
        log->name("EZO");
        // Level and separator keep their defaults: console output still has its banners unless a
        // test changes them.
        log->mode(modes);
        return log;
    }

    // Binary mode keeps "\r\n" as written. A file that does not exist reads as an empty string,
    // which lets callers poll for one.
    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    static std::string gunzip(const fs::path& path) {
        gzFile gz = gzopen(path.c_str(), "rb");
        // The marker cannot be mistaken for an archive that opened but holds nothing.
        if (gz == nullptr) return "<unreadable>";
        std::string out;
        char chunk[4096];
        int got = 0;
        while ((got = gzread(gz, chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<size_t>(got));
        gzclose(gz);
        return out;
    }

    // Archives in the order they were made: by stamp, then by counter.
    std::vector<fs::path> archives() const {
        // Group 1 is everything up to the time stamp and group 2 the optional counter. The live
        // log does not match, as it lacks the stamp and the .gz ending.
        static const std::regex name(R"((.*_\d\d-\d\d-\d{4}_\d\d-\d\d-\d\d)(?:_(\d+))?\.gz)");
        std::vector<std::pair<std::pair<std::string, int>, fs::path>> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::smatch match;
            const std::string file = entry.path().filename().string();
            // A name without a counter sorts as 0, ahead of its numbered siblings. Comparing the
            // counter as an int puts 10 after 9, where text order would put it before 2.
            if (std::regex_match(file, match, name))
                found.push_back({{match[1].str(), match[2].matched ? std::stoi(match[2].str()) : 0}, entry.path()});
        }
        std::sort(found.begin(), found.end());
        std::vector<fs::path> paths;
        for (auto& item : found) paths.push_back(item.second);
        return paths;
    }

    fs::path dir;
};

TEST_F(LogTest, FileLinesHaveTheirExactFormsWithoutColours) {
    struct Case {
        flag_t flag;
        std::string text;
        std::string line;
    };
    // NONE writes the text without label, date or name. A text that is just "\r\n" stays one line
    // break instead of gaining the usual two.
    const Case cases[] = {
        {flag_t::INFO, "started", "Info DATE EZO : started\r\n\r\n"},
        {flag_t::WARNING, "slow", "Warning DATE EZO : slow\r\n\r\n"},
        {flag_t::CRITICAL, "failed", "Error DATE EZO : failed\r\n\r\n"},
        {flag_t::NONE, "plain", "plain\r\n\r\n"},
        {flag_t::NONE, "\r\n", "\r\n"},
        {flag_t::WARNING, "\33[31mred\33[0m and \33[1;32mgreen\33[0m", "Warning DATE EZO : red and green\r\n\r\n"},
    };
    const fs::path file = dir / "app.log";
    auto log = make(file.string(), {mode_t::FILE});
    // One logger writes all the cases, so the expectation grows with them and also proves that
    // lines are appended.
    std::string expected;
    for (const auto& c : cases) {
        log->print("%s", c.flag, c.text.c_str());
        expected += c.line;
    }
    EXPECT_EQ(slurp(file), expected);
    const auto perms = fs::status(file).permissions();
    // Only bits outside owner read and write and group read count as wrong, so a stricter umask
    // still passes.
    EXPECT_EQ(perms & ~(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read), fs::perms::none);
}

TEST_F(LogTest, DefaultsDateEachLineAndNameTheLoggerQel) {
    const fs::path file = dir / "defaults.log";
    {
        qel::Log log(nullptr, file.string());
        // The capture has to start before the print, and fetching the text also ends it.
        testing::internal::CaptureStderr();
        log.print("ready %d", flag_t::INFO, 1);
        const std::string console = testing::internal::GetCapturedStderr();
        // Banners around every flagged message by default.
        EXPECT_EQ(console.rfind("*************** START ***************\n\n\33[32m", 0), 0u) << console;
        // The date between the opening banner and the logger name changes with each run, so the
        // start and the tail are checked separately.
        EXPECT_NE(console.find(" QEL :\33[0m ready 1\r\n\r\n---------------- END ----------------\n\n"),
                  std::string::npos)
            << console;
    }
    // The digits may be any, but the whole content must match, so a banner or colour sequence in
    // the file would fail.
    static const std::regex line(R"(Info \d\d/\d\d/\d{4} \d\d:\d\d:\d\d QEL : ready 1\r\n\r\n)");
    const std::string content = slurp(file);
    EXPECT_TRUE(std::regex_match(content, line)) << content;
}

TEST_F(LogTest, ConsoleLinesCarryColoursAndBanners) {
    const std::string start = "*************** START ***************\n\n";
    const std::string end = "---------------- END ----------------\n\n";
    const std::string info = "\33[32m\33[1mInfo\33[0m \33[32mDATE EZO :\33[0m ";
    const std::string warning = "\33[33m\33[1mWarning\33[0m \33[33mDATE EZO :\33[0m ";
    const std::string error = "\33[31m\33[1mError\33[0m \33[31mDATE EZO :\33[0m ";
    // These lengths straddle the LARGE limit: 1023 characters get no banners, 1024 do. The limit
    // counts the message alone, since the label, date and name would already push the shorter one
    // past 1024.
    const std::string short1023(1023, 'w');
    const std::string long1024(1024, 'w');
    struct Case {
        separator_t separator;
        flag_t flag;
        std::string text;
        std::string console;
    };
    const Case cases[] = {
        {separator_t::NONE, flag_t::INFO, "hi", info + "hi\r\n\r\n"},
        {separator_t::ALWAYS, flag_t::CRITICAL, "bad", start + error + "bad\r\n\r\n" + end},
        {separator_t::ALWAYS, flag_t::NONE, "alone", "alone\r\n\r\n"},
        {separator_t::ALWAYS, flag_t::NONE, "\r\n", "\r\n"},
        {separator_t::LARGE, flag_t::WARNING, short1023, warning + short1023 + "\r\n\r\n"},
        {separator_t::LARGE, flag_t::WARNING, long1024, start + warning + long1024 + "\r\n\r\n" + end},
        // The console keeps the caller's own colours.
        {separator_t::NONE, flag_t::INFO, "\33[35mpink\33[0m", info + "\33[35mpink\33[0m\r\n\r\n"},
    };
    for (const auto& c : cases) {
        auto log = make("", {mode_t::CONSOLE, mode_t::FILE});
        log->separator(c.separator);
        testing::internal::CaptureStderr();
        log->print("%s", c.flag, c.text.c_str());
        // Cutting the text to 20 characters keeps a failure report readable for the
        // thousand-character cases.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.console) << c.text.substr(0, 20);
    }
}

// A console that is no terminal, or ends its lines with "\n", is set so: the lines lose every
// colour, the caller's own too, and end as told; the file keeps its form.
TEST_F(LogTest, ConsoleWithoutColoursEndsLinesAsTold) {
    const std::string start = "*************** START ***************\n\n";
    const std::string end = "---------------- END ----------------\n\n";
    struct Case {
        flag_t flag;
        std::string text;
        std::string console;
    };
    // The line ending given to console() replaces the one the logger adds, not one inside the
    // message: the text "\r\n" comes out unchanged. NONE has no banners here either.
    const Case cases[] = {
        {flag_t::CRITICAL, "bad", start + "Error DATE EZO : bad\n\n" + end},
        {flag_t::INFO, "\33[35mpink\33[0m", start + "Info DATE EZO : pink\n\n" + end},
        {flag_t::NONE, "\33[1malone\33[0m", "alone\n\n"},
        {flag_t::NONE, "\r\n", "\r\n"},
    };
    const fs::path file = dir / "plain.log";
    std::string lines;
    for (const auto& c : cases) {
        // Each case opens the same file with a new logger, so the content checked after the loop
        // also shows that opening does not truncate.
        auto log = make(file.string(), {mode_t::CONSOLE, mode_t::FILE});
        log->console(false, "\n");
        testing::internal::CaptureStderr();
        log->print("%s", c.flag, c.text.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.console) << c.text;
    }
    // The file keeps "\r\n" whatever the console was told. The lone break at the end comes from
    // the fourth case.
    EXPECT_EQ(slurp(file), "Error DATE EZO : bad\r\n\r\nInfo DATE EZO : pink\r\n\r\nalone\r\n\r\n\r\n");
    // Colours kept, lines ended as told.
    auto log = make("", {mode_t::CONSOLE});
    log->console(true, "\n");
    log->separator(separator_t::NONE);
    testing::internal::CaptureStderr();
    log->print("%s", flag_t::WARNING, "slow");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\33[33m\33[1mWarning\33[0m \33[33mDATE EZO :\33[0m slow\n\n");
}

TEST_F(LogTest, LevelAdmitsExactlyItsFlags) {
    // Letters of the flags that pass: N none, I info, W warning, C critical.
    const std::map<int, std::string> passes = {
        {0, ""}, {1, "I"}, {2, "W"}, {3, "C"}, {4, "IW"}, {5, "IC"}, {6, "WC"}, {7, "NIWC"}, {8, ""}, {255, ""},
    };
    // The table order is also the print order, so a level that admits several flags yields its
    // letters in the order of the map, such as "NIWC" for 7.
    const std::pair<flag_t, char> flags[] = {
        {flag_t::NONE, 'N'}, {flag_t::INFO, 'I'}, {flag_t::WARNING, 'W'}, {flag_t::CRITICAL, 'C'}};
    // NONE passes at level 7 only. Values 8 and 255 admit nothing, so an unknown level silences
    // the logger rather than opening it.
    for (const auto& [level, letters] : passes) {
        qel::Log log(nullptr);
        log.mode({mode_t::SUBSCRIBER});
        std::string seen;
        log.subscribe([&](flag_t, const std::string& text) { seen += text; });
        log.level(static_cast<level_t>(level));
        for (const auto& [flag, letter] : flags) log.print("%c", flag, letter);
        EXPECT_EQ(seen, letters) << "level " << level;
    }
}

TEST_F(LogTest, PrintfTextsAreWholeAndEmptyOnesAreDropped) {
    qel::Log log(nullptr);
    log.mode({mode_t::SUBSCRIBER});
    std::vector<std::pair<flag_t, std::string>> seen;
    log.subscribe([&](flag_t flag, const std::string& text) { seen.emplace_back(flag, text); });

    const std::string big(5000, 'x');
    // With its terminating null this text takes exactly 1024 bytes, the next one 1025.
    log.print("%s", flag_t::INFO, std::string(1023, 'a').c_str());
    log.print("%s", flag_t::INFO, std::string(1024, 'b').c_str()); // just past the first buffer
    log.print("<%s>", flag_t::WARNING, big.c_str());
    log.print("%d-%s", flag_t::CRITICAL, 42, "\33[31mraw\33[0m");
    const char* nothing = "";
    log.print(nothing, flag_t::CRITICAL);
    // The cast picks the narrow overload, as a bare nullptr has no character type to choose by. A
    // null format is dropped like an empty one.
    log.print(static_cast<const char*>(nullptr), flag_t::CRITICAL);
    log.print("%s", flag_t::CRITICAL, "");

    // Seven prints, four messages: the empty format, the null format and the "%s" that expands to
    // nothing are dropped. The assertion also guards the indexing below.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].second, std::string(1023, 'a'));
    EXPECT_EQ(seen[1].second, std::string(1024, 'b'));
    EXPECT_EQ(seen[2].second, "<" + big + ">");
    EXPECT_EQ(seen[2].first, flag_t::WARNING);
    // The subscriber gets the text exactly as made, colours included.
    EXPECT_EQ(seen[3].second, "42-\33[31mraw\33[0m");
}

TEST_F(LogTest, WideAndPlaceholderFormsDeliverUtf8) {
    // Declared before the logger that takes its address, so it is destroyed after it.
    const qel::Framework fmk;
    qel::Log log(&fmk);
    log.mode({mode_t::SUBSCRIBER});
    std::vector<std::string> seen;
    log.subscribe([&](flag_t, const std::string& text) { seen.push_back(text); });

    const std::wstring wide(5000, L'\u00e9'); // far past the first wide buffer
    log.print(L"%ls=%d", flag_t::INFO, L"caf\u00e9", 7);
    log.print(L"%ls", flag_t::INFO, wide.c_str());
    log.print(L"%ls", flag_t::INFO, L"");
    // Placeholders count from 1 and may come in any order: $2 takes "two" and $1 takes "one".
    log.print("$2 before $1", flag_t::WARNING, std::vector<std::string>{"one", "two"});
    log.print(std::string("$1"), flag_t::WARNING, std::vector<std::string>{""}); // left as written
    log.print("$1", flag_t::WARNING, std::vector<std::string>{});                // no values: nothing
    log.print(L"$1 \u00fcber", flag_t::CRITICAL, std::vector<std::wstring>{L"stra\u00dfe"});
    // From here warnings are filtered, which shows that the placeholder form obeys the level as
    // the printf form does.
    log.level(level_t::CRITICAL);
    log.print("$1", flag_t::WARNING, std::vector<std::string>{"filtered"});

    std::string manyE;
    // Each wide character becomes two bytes in UTF-8, so 5000 characters must arrive as 10000
    // bytes, none cut at a buffer's end.
    for (int i = 0; i < 5000; ++i) manyE += "\xc3\xa9";
    // Eight prints were made. The empty wide text, the call without values and the filtered
    // warning deliver nothing.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "caf\xc3\xa9=7");
    EXPECT_EQ(seen[1], manyE);
    EXPECT_EQ(seen[2], "two before one");
    EXPECT_EQ(seen[3], "$1");
    // The literal is split because a hexadecimal escape takes every hexadecimal digit that
    // follows: the "e" after \x9f and the "b" after \xbc would otherwise join the escape.
    EXPECT_EQ(seen[4], "stra\xc3\x9f"
                       "e \xc3\xbc"
                       "ber");
}

TEST_F(LogTest, SubscriberMayLogAgainAndMayThrow) {
    const fs::path file = dir / "nested.log";
    auto log = make(file.string(), {mode_t::SUBSCRIBER, mode_t::FILE});
    qel::Log* raw = log.get();
    log->subscribe([raw](flag_t, const std::string& text) {
        // The subscriber calls print while print is still running, so a plain mutex held during
        // the callback would deadlock. "inner" matches neither condition, which ends the recursion
        // after one level.
        if (text == "outer") raw->print("inner", flag_t::INFO);
        if (text == "throw") throw std::runtime_error("subscriber failed");
    });
    log->print("outer", flag_t::INFO);
    testing::internal::CaptureStderr();
    log->print("throw", flag_t::WARNING);
    const std::string err = testing::internal::GetCapturedStderr();
    // The exception text reaches standard error although this logger has no CONSOLE mode.
    EXPECT_EQ(err, "ERROR! subscriber failed\n\n");
    // The nested message is delivered whole inside the outer one; a throwing
    // subscriber does not cost the other outputs their line.
    EXPECT_EQ(slurp(file), "Info DATE EZO : inner\r\n\r\nInfo DATE EZO : outer\r\n\r\n"
                           "Warning DATE EZO : throw\r\n\r\n");
}

TEST_F(LogTest, ReportsFromBeneathReachTheNewestLogger) {
    using seen_t = std::vector<std::pair<flag_t, std::string>>;
    const fs::path file = dir / "reports.log";
    // CONSOLE is on, yet the capture below holds each report once: a report passed on to the
    // logger is not printed on the console a second time.
    auto outer = make(file.string(), {mode_t::SUBSCRIBER, mode_t::FILE, mode_t::CONSOLE});
    seen_t outerSeen;
    outer->subscribe([&](flag_t flag, const std::string& text) { outerSeen.emplace_back(flag, text); });

    testing::internal::CaptureStderr();
    qel::platform::report("first");
    seen_t innerSeen;
    {
        // While this logger lives it takes over the reports. Its destruction at the end of the
        // block gives them back to the outer one.
        auto inner = make("", {mode_t::SUBSCRIBER});
        inner->subscribe([&](flag_t flag, const std::string& text) { innerSeen.emplace_back(flag, text); });
        qel::platform::report("second");
        // A WARNING level excludes CRITICAL reports. "filtered" is then lost to both loggers, as
        // the newest one's refusal does not pass it on to the older.
        inner->level(level_t::WARNING);
        qel::platform::report("filtered");
    }
    qel::platform::report("third");
    // Standard error keeps the sink's own line whatever the receiver.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR! first\n\nERROR! second\n\nERROR! filtered\n\nERROR! third\n\n");
    EXPECT_EQ(outerSeen, (seen_t{{flag_t::CRITICAL, "first"}, {flag_t::CRITICAL, "third"}}));
    EXPECT_EQ(innerSeen, (seen_t{{flag_t::CRITICAL, "second"}}));
    EXPECT_EQ(slurp(file), "Error DATE EZO : first\r\n\r\nError DATE EZO : third\r\n\r\n");
}

TEST_F(LogTest, CleanerRemovesColourSequences) {
    // A sequence is the escape, the bracket, any digits and semicolons, and an "m" if one follows.
    // Other characters stay, so "\33[1A" leaves "A", and a sequence cut off by the end of the text
    // is removed as far as it goes.
    const std::pair<std::string, std::string> cases[] = {
        {"\33[1A", "A"},  {"text\33[", "text"},    {"\33[31mred\33[0m", "red"},  {"\33[1;31;40mx\33[0m\33[0m", "x"},
        {"a\33[12", "a"}, {"\33[\33[32mok", "ok"}, {"no colours", "no colours"}, {"", ""},
    };
    for (const auto& [input, output] : cases) {
        std::string text = input;
        // The cleaner edits its argument and also returns the result, so both are compared.
        EXPECT_EQ(qel::Log::cleaner(text), output);
        EXPECT_EQ(text, output);
    }
}

TEST_F(LogTest, ComponentsSplitTheLogPath) {
    // The directory ends at the last slash and keeps it. The base name stops at the first dot
    // after that, so "app.2024.log" gives "app", while the dot in "my.logs" has no effect.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/var/logs/app.2024.log", "/var/logs/", "app"},
        {"app.log", "", "app"},
        {"logs/journal", "logs/", "journal"},
        {"journal", "", "journal"},
        {"/var/my.logs/app", "/var/my.logs/", "app"},
        {"", "", ""},
    };
    for (const auto& [path, directory, base] : cases) {
        const auto [gotDir, gotBase] = qel::Log::components(path);
        EXPECT_EQ(gotDir, directory) << path;
        EXPECT_EQ(gotBase, base) << path;
    }
}

TEST_F(LogTest, TheLineReachingTheLimitIsWrittenThenArchived) {
    const fs::path file = dir / "app.2024.log";
    auto log = make(file.string(), {mode_t::FILE});
    log->maxSize(1500.9f);                                             // 1500 bytes
    const std::string shortLine = std::string(1495, 's') + "\r\n\r\n"; // 1499 bytes
    // 1495 characters and the 4 bytes of line ending make 1499, one below the limit, so nothing is
    // archived yet.
    log->print("%s", flag_t::NONE, std::string(1495, 's').c_str());
    EXPECT_EQ(slurp(file), shortLine);
    EXPECT_TRUE(archives().empty());
    // Without the removal the first archive would start with this short line, and its comparison
    // would fail.
    fs::remove(file);

    // Two rotations, most likely in the same second: the second archive must not
    // replace the first.
    const std::string first = std::string(1496, '1') + "\r\n\r\n";
    const std::string second = std::string(1496, '2') + "\r\n\r\n";
    // 1496 + 4 = 1500 bytes reach the limit with a single line, so the file is archived at once
    // and is gone when print returns.
    log->print("%s", flag_t::NONE, std::string(1496, '1').c_str());
    EXPECT_FALSE(fs::exists(file));
    log->print("%s", flag_t::NONE, std::string(1496, '2').c_str());
    EXPECT_FALSE(fs::exists(file));
    const auto made = archives();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(gunzip(made[0]), first);
    EXPECT_EQ(gunzip(made[1]), second);
    // The archive name starts from the base name, here "app", and drops "2024" along with the
    // extension.
    EXPECT_EQ(made[0].filename().string().rfind("app_", 0), 0u);
    const auto perms = fs::status(made[0]).permissions();
    EXPECT_EQ(perms & ~(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read), fs::perms::none);
}

TEST_F(LogTest, RotationKeepsEveryLineAcrossArchives) {
    const fs::path file = dir / "journal";
    auto log = make(file.string(), {mode_t::FILE});
    // A line takes 19 bytes of prefix, 29 of text and 4 of ending, 52 in all. The limit is reached
    // at the 20th line with 1040 bytes, so 120 lines give about six archives.
    log->maxSize(1000);
    std::string written;
    for (int i = 0; i < 120; ++i) {
        log->print("line %03d of the rotation test", flag_t::WARNING, i);
        // Pads the number by hand to match the %03d in the format: 7 becomes "007" and 42 becomes
        // "042".
        written += "Warning DATE EZO : line " +
                   std::string(i < 10    ? "00"
                               : i < 100 ? "0"
                                         : "") +
                   std::to_string(i) + " of the rotation test\r\n\r\n";
    }
    const auto made = archives();
    ASSERT_GE(made.size(), 5u);
    std::string recovered;
    for (const auto& archive : made) {
        EXPECT_EQ(archive.filename().string().rfind("journal_", 0), 0u) << archive;
        // Joining the archives only restores the text if they come in the order they were made, so
        // this also tests the counter in their names.
        recovered += gunzip(archive);
    }
    // The live file is missing when the last line happened to trigger a rotation.
    if (fs::exists(file)) recovered += slurp(file);
    EXPECT_EQ(recovered, written);
}

TEST_F(LogTest, AsynchronousLinesKeepEachThreadsOrder) {
    constexpr int THREADS = 8;
    constexpr int LINES = 250;
    const fs::path file = dir / "async.log";
    {
        auto log = make(file.string(), {mode_t::FILE});
        // Set before the threads start, so all their lines go through the queue.
        log->async(true);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&log, t] {
                // The number n counts up within one thread, which lets the reader check the order
                // later. The thread number is captured by value because the loop goes on changing
                // it.
                for (int n = 0; n < LINES; ++n) log->print("t%d n%d", flag_t::INFO, t, n);
            });
        // Joined inside the block, since the threads use the logger by reference and it is
        // destroyed at the block's end.
        for (auto& thread : threads) thread.join();
        // Destruction writes what is still queued.
    }
    std::istringstream lines(slurp(file));
    std::vector<int> next(THREADS, 0);
    std::string line;
    int total = 0;
    static const std::regex form(R"(Info DATE EZO : t(\d+) n(\d+)\r)");
    while (std::getline(lines, line)) {
        // Each message ends in "\r\n\r\n", so getline returns its text with a trailing "\r" and
        // then a line holding only "\r".
        if (line == "\r") continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        const int t = std::stoi(match[1].str());
        const int n = std::stoi(match[2].str());
        // Threads may interleave freely, but each one's numbers must rise by one, so a lost,
        // doubled or swapped line shows here.
        ASSERT_EQ(n, next[t]) << "thread " << t;
        ++next[t];
        ++total;
    }
    // Catches lines missing at the end of a thread's run, which leave no gap for the order check
    // to find. The total is 8 * 250 = 2000.
    EXPECT_EQ(total, THREADS * LINES);
}

TEST_F(LogTest, ForkedChildStartsItsOwnWorker) {
    // The fast style forks and runs the statement directly in the child, which thus inherits this
    // logger and its queue. The threadsafe style would start the test program anew instead.
    testing::FLAGS_gtest_death_test_style = "fast";
    const fs::path file = dir / "fork.log";
    auto log = make(file.string(), {mode_t::FILE});
    log->async(true);
    log->print("parent", flag_t::INFO); // the worker now runs in this process
    // Fork only once the worker is idle again: a thread caught inside the C library (its zone
    // lock, say) at the fork would leave that lock held in the child for good.
    for (int i = 0; i < 1000 && slurp(file).find("parent") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The line can be visible in the file before the worker has gone back to waiting, so this
    // allows it a little more time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The child inherits a running queue without its thread: it must start its own,
    // and must not wait on the parent's thread when it ends.
    EXPECT_EXIT(
        {
            log->print("child", flag_t::INFO);
            log.reset();
            // Skip exit handlers: memory that the parent's threads own looks leaked here.
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    // The reset above took place in the child's copy of memory, so this process still has its
    // logger and worker.
    log->print("parent again", flag_t::INFO);
    // Destroying the logger writes the queued line, so the file is complete before it is read.
    log.reset();
    const std::string content = slurp(file);
    EXPECT_NE(content.find("Info DATE EZO : parent\r\n\r\n"), std::string::npos);
    EXPECT_NE(content.find("Info DATE EZO : child\r\n\r\n"), std::string::npos);
    EXPECT_NE(content.find("Info DATE EZO : parent again\r\n\r\n"), std::string::npos);
}

} // namespace
