#include "sys/platform/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>

namespace {

using qel::platform::preparePages;
using qel::platform::releasePages;

constexpr std::size_t kPage = 4096; // the smallest page of the machines we build for

struct Freed {
    void operator()(char* data) const { std::free(data); }
};

// Pages given back read as zero; the bytes of pages only partly inside the range stay.
TEST(Memory, GivesBackOnlyTheWholePagesInsideTheRange) {
    constexpr std::size_t size = 8 * kPage;
    const std::unique_ptr<char[], Freed> data(static_cast<char*>(std::aligned_alloc(kPage, size)));
    ASSERT_NE(data, nullptr);
    char* const begin = data.get();
    std::fill(begin, begin + size, 'x');

    EXPECT_EQ(releasePages(begin + 1, begin + 2 * kPage - 1), begin + 1); // no whole page inside
    char* const end = releasePages(begin + 1, begin + 5 * kPage + 7);
    EXPECT_EQ(end, begin + 5 * kPage);
    for (std::size_t i = 0; i < size; ++i) {
        const char expected = i >= kPage && i < 5 * kPage ? '\0' : 'x';
        ASSERT_EQ(begin[i], expected) << i;
    }
    // Going on from there gives back the rest, and the memory is the caller's to write again.
    EXPECT_EQ(releasePages(end, begin + size), begin + size);
    EXPECT_EQ(begin[size - 1], '\0');
    begin[size - 1] = 'y';
    EXPECT_EQ(begin[size - 1], 'y');
    EXPECT_EQ(releasePages(begin + 3, begin + 3), begin + 3);
}

// Pages made resident ahead of writes keep the bytes written before, partial pages included.
TEST(Memory, PreparedPagesKeepTheirBytes) {
    constexpr std::size_t size = 64 * kPage;
    const std::unique_ptr<char[], Freed> data(static_cast<char*>(std::aligned_alloc(kPage, size)));
    ASSERT_NE(data, nullptr);
    char* const begin = data.get();
    std::fill(begin, begin + 3 * kPage + 5, 'x');
    // From inside the written bytes to the middle of a page never touched.
    EXPECT_TRUE(preparePages(begin + 2 * kPage + 1, begin + 40 * kPage + 9));
    for (std::size_t i = 0; i < 3 * kPage + 5; ++i) ASSERT_EQ(begin[i], 'x') << i;
    std::fill(begin + 3 * kPage + 5, begin + size, 'y');
    EXPECT_EQ(begin[size - 1], 'y');
    EXPECT_TRUE(preparePages(begin + 7, begin + 7));
}

} // namespace
