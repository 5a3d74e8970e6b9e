#include "core/loop/fds.hpp"

#include "support/log.hpp"
#include "sys/platform/limits.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using Warnings = ezo::test::RecordingLog;
constexpr auto WARNING = qel::Log::flag_t::WARNING;

size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
}

class FDSTest : public testing::Test {
protected:
    // The limit belongs to the whole process: each change runs in a child of its own.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each check answers the exit code of the child it runs in: 0 when it holds.
int raisesAndKeeps() {
    Warnings sink;
    const qel::FDS fds(&sink);
    uint64_t soft = 0;
    uint64_t hard = 0;
    const bool raised = fds.limit(16384) && qel::platform::descriptorLimit(soft, hard) && soft >= 16384;
    const bool kept = fds.limit(16) && qel::platform::descriptorLimit(soft, hard) && soft >= 16384;
    return raised && kept && sink.lines().empty() ? 0 : 1;
}

int refusesTheImpossible() {
    Warnings sink;
    const qel::FDS fds(&sink);
    // Far beyond the kernel's nr_open, for anyone.
    const bool refused = !fds.limit(1ULL << 40);
    const bool told = sink.texts(WARNING) == std::vector<std::string>{"setrlimit(RLIMIT_NOFILE, 1099511627776) failed"};
    return refused && told ? 0 : 1;
}

int probes() {
    Warnings sink;
    const qel::FDS fds(&sink);
    uint64_t soft = 0;
    uint64_t hard = 0;
    if (!qel::platform::descriptorLimit(soft, hard)) return 2;
    const auto counted = fds.limit();
    if (counted.first == 0) // refused: nothing counted, one warning
        return counted.second == 0 &&
                       sink.texts(WARNING) == std::vector<std::string>{"setrlimit(RLIMIT_NOFILE, 65536) failed"}
                   ? 0
                   : 1;
    return counted.first == 65536 && counted.second > 1000 && counted.second <= 100000 ? 0 : 1;
}

// Anyone may lower the hard limit, and only a privileged process may raise it again: a
// child that is not privileged now sees the request refused.
int probesUnderALowHardLimit() {
    const rlimit low{3000, 3000};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
    return probes();
}

TEST_F(FDSTest, RaisesTheLimitAndNeverLowersIt) {
    EXPECT_EXIT(std::_Exit(raisesAndKeeps()), testing::ExitedWithCode(0), "");
}

TEST_F(FDSTest, ImpossibleCountWarnsWithTheRealCall) {
    EXPECT_EXIT(std::_Exit(refusesTheImpossible()), testing::ExitedWithCode(0), "");
}

TEST_F(FDSTest, ProbeCountsSocketsOrReportsTheRefusal) {
    EXPECT_EXIT(std::_Exit(probes()), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(probesUnderALowHardLimit()), testing::ExitedWithCode(0), "");
}

TEST_F(FDSTest, HelpFillsItsPlaceholdersInOrder) {
    Warnings sink;
    qel::FDS(&sink).help(0, 16384);
    const std::vector<std::string> warnings = sink.texts(WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string& text = warnings[0];
    EXPECT_NE(text.find("Maximum sockets requested: 16384, but current system limit is: 0."), std::string::npos);
    EXPECT_NE(text.find("ulimit -n 16384"), std::string::npos);
    EXPECT_NE(text.find("rlimit wanted{16384, RLIM_INFINITY}"), std::string::npos);
    EXPECT_NE(text.find("nofile  16384"), std::string::npos);
    EXPECT_NE(text.find("LimitNOFILE="), std::string::npos);
    EXPECT_EQ(count(text, "16384"), 4u);
    EXPECT_EQ(count(text, "%"), 0u);
}

} // namespace
