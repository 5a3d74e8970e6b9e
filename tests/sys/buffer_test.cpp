/*
 * Exercises the byte buffer through its public calls: bytes go in at the end by push, leave at the
 * front by erase or pop, and what remains is checked as text, as typed values or as raw storage.
 * Two helpers carry text in and out of the buffer, while a recording log captures the messages
 * that an overflow leaves. The tests hold the buffer to a distinction between unread bytes, which
 * count against the memory cap, and storage, which may also keep consumed or spare bytes. Each
 * test builds its own buffers, so no state passes between them.
 */
#include "sys/buffer.hpp"

#include "support/log.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Tests for emptiness first because data() is null when nothing is unread.
std::string unread(const qel::Buffer& buffer) {
    return buffer.empty() ? std::string() : std::string(buffer.data(), buffer.size());
}

// An empty text is a push of zero bytes, which the buffer refuses, so callers that expect true
// must pass at least one byte.
bool push(qel::Buffer& buffer, const std::string& text) { return buffer.push(text.data(), text.size()); }

TEST(Buffer, PushRejectsNoDataSilently) {
    ezo::test::RecordingLog messages;
    qel::Buffer buffer(nullptr, &messages);
    const char byte = 'x';
    EXPECT_FALSE(buffer.push(nullptr, 5));
    EXPECT_FALSE(buffer.push(&byte, 0));
    EXPECT_TRUE(buffer.empty());
    // Capacity still 0 shows that a refused push allocates nothing.
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_TRUE(messages.lines().empty());
}

TEST(Buffer, MemoryCapAcceptsExactlyTheCapThenEmptiesOnOverflow) {
    ezo::test::RecordingLog messages;
    qel::Buffer buffer(nullptr, &messages);
    buffer.setMaxMemory(100);
    buffer.setMaxMemory(0); // ignored
    const std::string hundred(100, 'a');
    ASSERT_TRUE(push(buffer, hundred));
    EXPECT_EQ(buffer.size(), 100u);
    // The cap is inclusive: 100 bytes fit, and one more makes 101. The refused push also discards
    // the 100 bytes already held, so a caller can't carry on with the old content.
    EXPECT_FALSE(push(buffer, "b"));
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.data(), nullptr);
    ASSERT_EQ(messages.lines().size(), 1u);
    EXPECT_EQ(messages.lines()[0].first, qel::Log::flag_t::CRITICAL);
    EXPECT_EQ(messages.lines()[0].second,
              "You are trying to map 101 bytes of data into a 100 bytes data buffer, which is impossible");
    // Consumed bytes do not count against the cap.
    ASSERT_TRUE(push(buffer, hundred));
    buffer.erase(60);
    // 100 - 60 leaves 40 unread, and 40 + 60 lands exactly on the cap again.
    EXPECT_TRUE(push(buffer, std::string(60, 'c')));
    EXPECT_EQ(unread(buffer), std::string(40, 'a') + std::string(60, 'c'));
    // A size that would wrap 64 bits is an overflow, not a tiny push.
    EXPECT_FALSE(buffer.push("x", UINT64_MAX));
    // With 100 bytes unread, adding UINT64_MAX wraps to 99, which would pass a plain comparison
    // with the cap of 100.
    EXPECT_TRUE(buffer.empty());
}

TEST(Buffer, OverflowMessageWritesSizesInUnits) {
    const qel::Framework fmk;
    ezo::test::RecordingLog messages;
    qel::Buffer buffer(&fmk, &messages);
    buffer.setMaxMemory(1536);
    ASSERT_TRUE(push(buffer, std::string(1024, 'a')));
    // 1024 + 1024 = 2048 bytes is written as 2 Kb, and the cap of 1536 as 1.5 Kb. The buffer has a
    // framework here; with a null one, the cap test above gets plain byte counts.
    EXPECT_FALSE(push(buffer, std::string(1024, 'b')));
    ASSERT_EQ(messages.lines().size(), 1u);
    EXPECT_EQ(messages.lines()[0].second,
              "You are trying to map 2 Kb of data into a 1.5 Kb data buffer, which is impossible");
}

TEST(Buffer, PushSqueezesConsumedBytesOnlyWhenRoomIsNeeded) {
    qel::Buffer buffer(nullptr, nullptr);
    ASSERT_TRUE(push(buffer, "0123456789"));
    buffer.erase(4);
    ASSERT_TRUE(push(buffer, "abcdefghij"));
    EXPECT_EQ(buffer.size(), 16u);
    EXPECT_EQ(unread(buffer), "456789abcdefghij");
    // The six unread bytes moved to the start: the read offset is 0 again and the
    // write end 16, as if the 16 bytes had been pushed at once.
    qel::Buffer fresh(nullptr, nullptr);
    ASSERT_TRUE(push(fresh, "456789abcdefghij"));
    // Compared before raw() is called, since raw() drops consumed bytes itself and would hide a
    // read offset that push had left behind.
    EXPECT_TRUE(buffer == fresh);
    EXPECT_EQ(buffer.data() + 0, buffer.raw().data());
    EXPECT_EQ(buffer.raw().size(), 16u);

    // Reads from the front never move bytes.
    buffer.erase(3);
    const char* front = buffer.data();
    EXPECT_EQ(buffer.front<char>(), '7');
    EXPECT_EQ(buffer.data(), front);
}

TEST(Buffer, PushFillsSpareRoomThenGrowsByDoublingWithinAReserve) {
    qel::Buffer buffer(nullptr, nullptr);
    ASSERT_TRUE(push(buffer, "01234"));
    buffer.clear(); // five spare bytes stay stored
    ASSERT_TRUE(push(buffer, "abcdefgh"));
    EXPECT_EQ(unread(buffer), "abcdefgh");
    EXPECT_EQ(buffer.raw().size(), 8u);

    // Byte by byte, the storage moves a few times, not once a push.
    qel::Buffer grown(nullptr, nullptr);
    std::string expected;
    size_t moves = 0;
    for (int i = 0; i < 4096; ++i) {
        const uint64_t before = grown.capacity();
        const char byte = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(grown.push(&byte, 1));
        expected += byte;
        // A change of capacity stands for one move of the storage.
        moves += grown.capacity() != before ? 1 : 0;
    }
    // Doubling from 1 to 4096 passes through 13 capacities, so the limit leaves one move to spare;
    // growing by a fixed small step would exceed it.
    EXPECT_LE(moves, 14u);
    EXPECT_EQ(unread(grown), expected);

    // Room reserved for an announced length is filled in place.
    qel::Buffer reserved(nullptr, nullptr);
    reserved.reserve(1 << 16);
    ASSERT_TRUE(push(reserved, "x"));
    const char* first = reserved.data();
    // The total is 1 + 1023 * 64 = 65473 bytes, just under the 65536 reserved, so the first byte
    // must keep its address.
    for (int i = 0; i < 1023; ++i) ASSERT_TRUE(push(reserved, std::string(64, 'y')));
    EXPECT_EQ(reserved.data(), first);
    EXPECT_EQ(reserved.size(), 1u + 1023u * 64u);
}

TEST(Buffer, EraseClearAndResetKeepTheirPromises) {
    qel::Buffer buffer(nullptr, nullptr);
    ASSERT_TRUE(push(buffer, "hello"));
    // Erasing more than the five bytes held empties the buffer instead of running past the end.
    buffer.erase(99);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
    buffer.erase(1); // nothing left: no change

    ASSERT_TRUE(push(buffer, "world"));
    const uint64_t capacity = buffer.capacity();
    buffer.clear();
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_EQ(buffer.data(), nullptr);
    // Two bytes go over the storage of the cleared "world"; reading back "ab" shows that none of
    // the old text reappears behind them.
    ASSERT_TRUE(push(buffer, "ab"));
    EXPECT_EQ(unread(buffer), "ab");

    // Unlike clear(), which keeps the capacity for reuse, reset() gives the storage back.
    buffer.reset();
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_TRUE(buffer.empty());
    buffer.reserve(64);
    EXPECT_GE(buffer.capacity(), 64u);
}

TEST(Buffer, RawReshapesToExactlyTheUnreadBytes) {
    struct Case {
        std::string pushed;
        uint64_t consumed;
        std::string left;
    };
    const Case cases[] = {
        {"abcde", 2, "cde"}, // consumed bytes go
        {"abcde", 0, "abcde"},
        {"abcde", 5, ""}, // nothing unread frees the storage
    };
    for (const auto& c : cases) {
        qel::Buffer buffer(nullptr, nullptr);
        ASSERT_TRUE(push(buffer, c.pushed));
        buffer.erase(c.consumed);
        // The call itself reshapes the buffer, so the size and content checks below see the state
        // after it.
        const std::vector<char>& storage = buffer.raw();
        EXPECT_EQ(std::string(storage.begin(), storage.end()), c.left) << c.pushed << " less " << c.consumed;
        EXPECT_EQ(buffer.size(), c.left.size());
        EXPECT_EQ(unread(buffer), c.left);
        // With nothing unread data() is null, while an empty vector need not return a null
        // pointer, so the addresses are compared just for the other cases.
        if (!c.left.empty()) {
            EXPECT_EQ(buffer.data(), storage.data()); // read offset 0
        }
    }
    // Spare room past the write end is cut off too.
    qel::Buffer spare(nullptr, nullptr);
    spare = std::vector<char>{'x', 'y', 'z'};
    spare.erase(3);
    ASSERT_TRUE(push(spare, "q"));
    EXPECT_EQ(spare.raw(), (std::vector<char>{'q'}));
}

TEST(Buffer, TypedAccessReadsUnalignedLittleEndianValuesInPlace) {
    qel::Buffer buffer(nullptr, nullptr);
    const int32_t value = -123456789;
    ASSERT_TRUE(buffer.push(&value, sizeof(value)));
    EXPECT_EQ(buffer.front<int32_t>(), value);
    EXPECT_EQ(buffer.back<int32_t>(), value);
    EXPECT_EQ(buffer.count<int32_t>(), 1u);
    EXPECT_EQ(buffer.at<int32_t>(0), value);
    // An index past the last whole value yields zero, as does front() when the four bytes are too
    // few for an int64_t.
    EXPECT_EQ(buffer.at<int32_t>(1), 0);
    EXPECT_EQ(buffer.count<int64_t>(), 0u);
    EXPECT_EQ(buffer.front<int64_t>(), 0);
    // -123456789 is 0xF8A432EB in 32 bits, so 0xEB comes first in little-endian order.
    EXPECT_EQ(buffer.front<uint8_t>(), 0xEB); // lowest byte first

    // An odd offset: the values sit unaligned after one consumed byte.
    qel::Buffer odd(nullptr, nullptr);
    const double numbers[] = {1.5, -2.25, 1e300};
    ASSERT_TRUE(push(odd, "!"));
    ASSERT_TRUE(odd.push(numbers, sizeof(numbers)));
    odd.pop<char>();
    ASSERT_EQ(odd.count<double>(), 3u);
    EXPECT_EQ(odd.at<double>(1), -2.25);
    EXPECT_EQ(odd.back<double>(), 1e300);
    odd.set<double>(7.0, 2);
    odd.set<double>(9.0, 3); // past the data: nothing
    EXPECT_EQ(odd.at<double>(2), 7.0);
    EXPECT_EQ(odd.size(), sizeof(numbers));
    odd.pop<double>();
    EXPECT_EQ(odd.front<double>(), -2.25);
    // Two doubles remain, 16 bytes, which make eight 16-bit values.
    EXPECT_EQ(odd.count<uint16_t>(), 8u);

    // Fewer bytes than the type: pop consumes what is left.
    qel::Buffer three(nullptr, nullptr);
    ASSERT_TRUE(push(three, "abc"));
    three.pop<int64_t>();
    EXPECT_TRUE(three.empty());
    three.pop<int64_t>(); // nothing to consume
    EXPECT_TRUE(three.empty());
}

TEST(Buffer, EqualityCountsPositionsAndEveryStoredByte) {
    qel::Buffer first(nullptr, nullptr);
    qel::Buffer second(nullptr, nullptr);
    ASSERT_TRUE(push(first, "xabc"));
    first.erase(1);
    ASSERT_TRUE(push(second, "abc"));
    EXPECT_EQ(unread(first), unread(second));
    EXPECT_FALSE(first == second); // same unread bytes, other read offsets
    // A copy takes over the read offset and the consumed 'x' as well, otherwise it would not equal
    // its source.
    qel::Buffer copy(first);
    EXPECT_TRUE(copy == first);
    copy.set<char>('z', 0);
    EXPECT_FALSE(copy == first);
}

TEST(Buffer, CopiesMovesSwapsAndAssignmentsTransferContent) {
    ezo::test::RecordingLog messages;
    qel::Buffer source(nullptr, &messages);
    source.setMaxMemory(8);
    ASSERT_TRUE(push(source, "abcdef"));
    source.erase(2);

    // A copy keeps the cap and reports through the source's logger.
    qel::Buffer copy(source);
    EXPECT_EQ(unread(copy), "cdef");
    // Four unread bytes plus nine exceed the cap of 8. The copy is emptied, but the source keeps
    // its text because the two share no storage.
    EXPECT_FALSE(push(copy, "123456789"));
    EXPECT_EQ(messages.lines().size(), 1u);
    EXPECT_EQ(unread(source), "cdef");

    qel::Buffer moved(std::move(source));
    EXPECT_EQ(unread(moved), "cdef");
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(source.capacity(), 0u);

    qel::Buffer other(nullptr, nullptr);
    ASSERT_TRUE(push(other, "xyz"));
    moved.swap(other);
    EXPECT_EQ(unread(moved), "xyz");
    EXPECT_EQ(unread(other), "cdef");
    other.swap(other);
    EXPECT_EQ(unread(other), "cdef");

    // The cap of 8 set on source passes by move to moved, by swap to other, by copy to target and
    // by move to taken, where 4 + 5 = 9 bytes overflow it.
    qel::Buffer target(nullptr, nullptr);
    target = other;
    EXPECT_TRUE(target == other);
    // Self-assignment, like the self-swap above, must not free or clear the content before copying
    // it.
    target = target;
    EXPECT_EQ(unread(target), "cdef");
    qel::Buffer taken(nullptr, nullptr);
    taken = std::move(target);
    EXPECT_EQ(unread(taken), "cdef");
    EXPECT_TRUE(target.empty());
    // The cap travelled with the content: 8 bytes, 4 unread.
    EXPECT_FALSE(push(taken, "12345"));

    std::vector<char> bytes{'k', 'l'};
    taken = bytes;
    EXPECT_EQ(unread(taken), "kl");
    taken = std::vector<char>{'m'};
    EXPECT_EQ(unread(taken), "m");
}

TEST(Buffer, StreamsReadWordsAndWriteUnreadBytes) {
    qel::Buffer buffer(nullptr, nullptr);
    std::istringstream in("  alpha beta");
    in >> buffer >> buffer;
    std::ostringstream out;
    out << buffer;
    EXPECT_EQ(out.str(), "alphabeta");
    // Writing to a stream consumes nothing: all nine bytes are still unread here, and dropping
    // "alpha" leaves "beta".
    buffer.erase(5);
    std::ostringstream rest;
    rest << buffer;
    EXPECT_EQ(rest.str(), "beta");
    qel::Buffer blank(nullptr, nullptr);
    std::istringstream none("   ");
    // Extraction skips blanks and appends one word without a separator; with no word to find, the
    // buffer stays empty.
    none >> blank;
    EXPECT_TRUE(blank.empty());
}

} // namespace
