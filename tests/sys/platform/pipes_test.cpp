#include "sys/platform/pipes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// The descriptor flags, read with the system's own call.
#include <fcntl.h>

namespace {

using namespace qel::platform;

struct Ends {
    Ends(bool blockingReader, bool blockingWriter) {
        EXPECT_TRUE(openPipe(reader, writer, blockingReader, blockingWriter));
    }
    ~Ends() { close(); }
    void close() {
        closePipeEnd(writer);
        closePipeEnd(reader);
        writer = reader = INVALID_PIPE;
    }
    uint64_t reader = INVALID_PIPE;
    uint64_t writer = INVALID_PIPE;
};

bool nonBlocking(uint64_t end) { return (::fcntl(static_cast<int>(end), F_GETFL) & O_NONBLOCK) != 0; }
bool closeOnExec(uint64_t end) { return (::fcntl(static_cast<int>(end), F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Pipes, EndsAreMadeAsAskedAndReportEmptyAndClosed) {
    Ends ends(false, true);
    ASSERT_NE(ends.reader, INVALID_PIPE);
    EXPECT_TRUE(nonBlocking(ends.reader));
    EXPECT_FALSE(nonBlocking(ends.writer));
    EXPECT_TRUE(closeOnExec(ends.reader));
    EXPECT_TRUE(closeOnExec(ends.writer));

    char bytes[8] = {};
    errno = 0;
    EXPECT_EQ(readPipe(ends.reader, bytes, sizeof(bytes)), -1); // empty: no wait
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(writePipe(ends.writer, "abc", 3), 3);
    ASSERT_EQ(readPipe(ends.reader, bytes, sizeof(bytes)), 3);
    EXPECT_EQ(std::string(bytes, 3), "abc");

    closePipeEnd(ends.writer);
    ends.writer = INVALID_PIPE;
    EXPECT_EQ(readPipe(ends.reader, bytes, sizeof(bytes)), 0); // every writer gone

    errno = 0;
    EXPECT_EQ(writePipe(INVALID_PIPE, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    closePipeEnd(INVALID_PIPE); // nothing to close
}

TEST(Pipes, AFullNonBlockingWriterRefusesAtOnce) {
    Ends ends(true, false);
    const std::vector<char> block(PIPE_ATOMIC, 'x');
    int64_t moved = 0;
    // The pipe holds a bounded number of pages; the loop ends at the first refused write.
    for (int i = 0; i < 4096 && (moved = writePipe(ends.writer, block.data(), block.size())) > 0; ++i) {}
    EXPECT_EQ(moved, -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(Pipes, RecordsFromSeveralWritersStayWholeAndInEachWritersOrder) {
    constexpr uint64_t WRITERS = 4;
    constexpr uint64_t RECORDS = 20000; // each: far more than the pipe holds, so writers wait on it
    Ends ends(true, true);
    std::thread closer([&] {
        std::vector<std::thread> writers;
        for (uint64_t w = 0; w < WRITERS; ++w)
            writers.emplace_back([&, w] {
                for (uint64_t i = 0; i < RECORDS; ++i) {
                    const uint64_t record = w << 32 | i;
                    ASSERT_EQ(writePipe(ends.writer, &record, sizeof(record)), 8);
                }
            });
        for (auto& writer : writers) writer.join();
        closePipeEnd(ends.writer); // the reader sees the end
        ends.writer = INVALID_PIPE;
    });
    // Read to the end whatever is seen, so the writers never wait on a reader that gave up.
    std::vector<uint64_t> next(WRITERS, 0);
    bool whole = true;
    bool ordered = true;
    uint64_t record = 0;
    uint64_t count = 0;
    int64_t got = 0;
    while ((got = readPipe(ends.reader, &record, sizeof(record))) > 0) {
        ++count;
        const uint64_t writer = record >> 32;
        if (got != 8 || writer >= WRITERS) {
            whole = false;
            continue;
        }
        ordered = ordered && (record & 0xFFFFFFFF) == next[writer]++;
    }
    closer.join();
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(whole); // never a piece of a record
    EXPECT_TRUE(ordered);
    EXPECT_EQ(count, WRITERS * RECORDS);
}

} // namespace
