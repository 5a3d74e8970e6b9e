#include "core/loop/descriptor_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

using qel::DescriptorMap;
constexpr uint64_t FLAT = DescriptorMap<int>::FLAT_KEYS;

TEST(DescriptorMap, KeepsSmallAndLargeKeysAlike) {
    DescriptorMap<std::string> map;
    // Below, at and far above the flat range, and one that makes the vector grow far at once.
    const uint64_t keys[] = {0, 3, 63, 64, 5000, FLAT - 1, FLAT, FLAT + 1, ~uint64_t{0}};
    for (const uint64_t key : keys) map[key] = std::to_string(key);
    EXPECT_EQ(map.size(), std::size(keys));
    for (const uint64_t key : keys) {
        ASSERT_NE(map.find(key), nullptr) << key;
        EXPECT_EQ(*map.find(key), std::to_string(key));
    }
    for (const uint64_t absent : {uint64_t{1}, uint64_t{65}, FLAT + 2, uint64_t{1} << 40})
        EXPECT_FALSE(map.contains(absent)) << absent;

    // A second look-up of a key made no new entry; an erased key is gone and erased once.
    map[3] += "!";
    EXPECT_EQ(*map.find(3), "3!");
    EXPECT_EQ(map.size(), std::size(keys));
    EXPECT_TRUE(map.erase(3));
    EXPECT_FALSE(map.erase(3));
    EXPECT_TRUE(map.erase(FLAT));
    EXPECT_FALSE(map.erase(FLAT));
    EXPECT_FALSE(map.erase(uint64_t{1} << 20)); // never there
    EXPECT_EQ(map.size(), std::size(keys) - 2);
    EXPECT_EQ(map[3], ""); // made anew, not the erased value

    std::map<uint64_t, std::string> visited;
    map.each([&](uint64_t key, std::string& value) { visited[key] = value; });
    EXPECT_EQ(visited.size(), map.size());
    EXPECT_EQ(visited.count(FLAT), 0u);
    EXPECT_EQ(visited.at(~uint64_t{0}), std::to_string(~uint64_t{0}));

    // Past the vector of a map that holds only small keys.
    DescriptorMap<int> small;
    small[2] = 7;
    EXPECT_FALSE(small.contains(FLAT - 1));
    EXPECT_FALSE(small.erase(FLAT - 1));
    EXPECT_EQ(small.size(), 1u);

    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.contains(0));
    EXPECT_FALSE(map.contains(FLAT + 1));
}

} // namespace
