/*
 * Checks what qel::OS reports about the process, accounts and command output against the system's
 * `id` tool or fixed values. The expected user and group values come through OS::exec itself, so a
 * break there also fails those tests. Ids travel as wide strings of decimal digits and names as
 * narrow strings, so the argument's string type picks the direction in which account() translates.
 * The fixed cases need a system where root is 0 and nobody is 65534.
 */
#include "sys/os.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// What `id` says, without its line feed.
std::string id(const std::string& flags) {
    std::string text = qel::OS().exec("id " + flags, true);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Widens byte by byte, which is right only for ASCII such as the digits `id` prints.
std::wstring wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

TEST(OsTest, FamilyAndMemoryFigures) {
    const qel::OS os;
    EXPECT_EQ(os.family(), qel::OS::family_t::LINUX);
    // Read before the peak, so growth between the two calls cannot put the current figure above
    // it.
    const uint64_t current = os.rss(qel::OS::rss_t::CURRENT);
    EXPECT_GT(current, 0u);
    EXPECT_LE(current, os.rss(qel::OS::rss_t::PEAK));
    EXPECT_EQ(os.rss(static_cast<qel::OS::rss_t>(2)), 0u);
}

TEST(OsTest, UserAndGroupsMatchTheProcess) {
    const qel::OS os;
    EXPECT_EQ(os.user(), wide(id("-u")));
    EXPECT_EQ(os.isAdmin(), id("-u") == "0");
    EXPECT_EQ(os.account(os.user()), id("-un"));

    const std::vector<std::wstring> groups = os.groups();
    ASSERT_FALSE(groups.empty());
    // Only the first entry is compared, with the primary group that `id -g` prints; the order of
    // the others is left open.
    EXPECT_EQ(groups.front(), wide(id("-g")));
    const std::vector<std::wstring> named = os.groups(id("-un"));
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named.front(), wide(id("-g")));
    EXPECT_TRUE(os.groups("qel-no-such-user").empty());
    EXPECT_TRUE(os.groups("host\\" + id("-un")).empty());
    EXPECT_TRUE(os.groups("").empty());
}

TEST(OsTest, AnUnprivilegedProcessIsNoAdministrator) {
    if (::geteuid() != 0) {
        EXPECT_FALSE(qel::OS().isAdmin());
        return;
    }
    // Drop to "nobody" in a child so this process keeps its rights.
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
            const qel::OS os;
            std::_Exit(!os.isAdmin() && os.user() == L"65534" && os.account(os.user()) == "nobody" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(OsTest, AccountsTranslateBothWays) {
    const qel::OS os;
    // An empty host part before the backslash is accepted, a named one is not. The explicit length
    // 6 keeps the embedded NUL: a lookup stopping there would see "root" and wrongly give 0.
    const std::vector<std::pair<std::string, std::wstring>> names = {
        {"root", L"0"},
        {"nobody", L"65534"},
        {"\\root", L"0"},
        {"host\\root", L""},
        {"ROOT", L""},
        {"qel-no-such-user", L""},
        {std::string("root\0x", 6), L""},
        {"", L""},
    };
    CaptureStderr();
    for (const auto& [name, expected] : names) EXPECT_EQ(os.account(name), expected) << name;
    EXPECT_EQ(os.account(std::wstring(L"0")), "root");
    EXPECT_EQ(os.account(std::wstring(L"65534")), "nobody");
    EXPECT_EQ(os.account(std::wstring()), "");
    EXPECT_EQ(GetCapturedStderr(), "");

    // Not a number, a trailing letter, and a value beyond 32 bits. Unlike the unknown names above,
    // each must log an error.
    for (const std::wstring& bad : {std::wstring(L"S-1-5-32"), std::wstring(L"12a"), std::wstring(L"99999999999")}) {
        CaptureStderr();
        EXPECT_EQ(os.account(bad), "");
        EXPECT_EQ(GetCapturedStderr().rfind("ERROR! ", 0), 0u);
    }
}

TEST(OsTest, ExecReturnsTheFirstPieceOrAllOutput) {
    const qel::OS os;
    const std::string longLine(300, 'x');
    const std::string longCommand = "printf '" + longLine + "\\nend\\n'";
    // Two-byte characters: a piece counts characters and never splits one.
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
    const std::string accentCommand = "printf '" + accents + "\\n'";
    // With false, output ends after the first line feed or 255 characters, so 300 two-byte
    // characters give 510 bytes. CR LF becomes LF, while a lone CR stays.
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {"", true, ""},
        {"printf 'abc\\ndef\\n'", false, "abc\n"},
        {"printf 'abc\\ndef\\n'", true, "abc\ndef\n"},
        {"printf 'no line end'", false, "no line end"},
        {"printf 'a\\r\\nb\\rc\\r\\n'", true, "a\nb\rc\n"},
        {longCommand, false, std::string(255, 'x')},
        {longCommand, true, longLine + "\nend\n"},
        {accentCommand, false, accents.substr(0, 510)},
        {accentCommand, true, accents + "\n"},
        {"true", true, ""},
        {"qel-no-such-command 2>/dev/null", true, ""},
        // A command that never stops writing ends once its first line is read.
        {"yes", false, "y\n"},
    };
    for (const auto& [command, all, expected] : cases)
        EXPECT_EQ(os.exec(command, all), expected) << command.substr(0, 40) << " all " << all;
}

} // namespace
