// qel::FS over slices: a file read slice by slice, and a file saved as a producer writes it.
#include "sys/fs.hpp"

#include "sys/framework.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test works in its own directory. The members are declared in dependency order: log is built
// from fmk, and files from both, so reordering them would hand over objects not yet constructed.
class FsSlicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        root = (fs::temp_directory_path() / ("qel-fs-slices-" + std::to_string(random()))).string();
        fs::create_directories(root);
    }
    void TearDown() override {
        // The overload taking an error code does not throw for a file system error, so a failed
        // cleanup cannot fail the test.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string at(const std::string& name) const { return root + "/" + name; }
    void put(const std::string& name, const std::string& bytes) const {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the next call reads it.
        std::ofstream(at(name), std::ios::binary) << bytes;
    }
    std::string content(const std::string& name) const {
        std::ifstream in(at(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string root;
    qel::Framework fmk;
    ezo::test::RecordingLog log{&fmk};
    qel::FS files{&fmk, &log};
};

TEST_F(FsSlicesTest, ReadsAFileInWholeSlicesAndAShortLastOne) {
    std::string bytes(10'000, '\0');
    // A step of 7 passes through all 256 byte values before repeating, so the data contains NULs
    // and newlines that a text-minded reader would trip over.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    put("data.bin", bytes);
    struct Case {
        size_t chunk;
        size_t slices;
        size_t last; // bytes of the last slice
    };
    // 10,000 bytes in slices of 4096 give two whole ones and 1808 over; in slices of 3 they give
    // 3333 whole ones and a single byte. A chunk as large as the file, or larger, gives one slice.
    const Case cases[] = {{4096, 3, 1808}, {10'000, 1, 10'000}, {1 << 20, 1, 10'000}, {3, 3334, 1}};
    for (const Case& c : cases) {
        std::string read;
        std::vector<size_t> sizes;
        EXPECT_TRUE(files.readSlices(at("data.bin"), c.chunk, [&](const char* data, size_t size) {
            read.append(data, size);
            sizes.push_back(size);
            return true;
        }));
        EXPECT_EQ(read, bytes) << c.chunk;
        // An assertion rather than an expectation, because back() on an empty vector below would
        // be undefined.
        ASSERT_EQ(sizes.size(), c.slices) << c.chunk;
        EXPECT_EQ(sizes.back(), c.last) << c.chunk;
    }
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(FsSlicesTest, ReadingStopsWhenRefusedOrUnreadable) {
    put("data.bin", std::string(100, 'x'));
    size_t calls = 0;
    // The first two slices are accepted and the third is refused, so seven of the ten possible
    // slices are never delivered.
    EXPECT_FALSE(files.readSlices(at("data.bin"), 10, [&](const char*, size_t) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3u);
    EXPECT_TRUE(log.texts().empty()); // a refusal is the consumer's to tell

    put("empty.bin", "");
    // The callback would refuse anything, so success shows that it is not called for an empty
    // file.
    EXPECT_TRUE(files.readSlices(at("empty.bin"), 10, [&](const char*, size_t) { return false; }));

    EXPECT_FALSE(files.readSlices(at("missing"), 10, [](const char*, size_t) { return true; }));
    EXPECT_FALSE(files.readSlices(root, 10, [](const char*, size_t) { return true; }));
    ASSERT_EQ(log.texts().size(), 2u);
    // rfind from position 0 tests for a prefix, which leaves the wording of the system's reason
    // open.
    EXPECT_EQ(log.texts()[0].rfind("Filename: \"" + at("missing") + "\" is not read: ", 0), 0u) << log.texts()[0];
    EXPECT_NE(log.texts()[1].find("is not read: "), std::string::npos);
}

TEST_F(FsSlicesTest, SavesWhatAProducerWrites) {
    EXPECT_TRUE(files.save(at("out.txt"),
                           [](const qel::FS::put_t& write) { return write("first ", 6) && write("second", 6); }));
    EXPECT_EQ(content("out.txt"), "first second");

    // A producer that gives up leaves the old content and no temporary, and the line is its own.
    EXPECT_FALSE(files.save(at("out.txt"), [](const qel::FS::put_t& write) { return write("partial", 7) && false; }));
    EXPECT_EQ(content("out.txt"), "first second");
    size_t entries = 0;
    // Only out.txt may be counted; a leftover temporary would make it two.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_TRUE(log.texts().empty());

    // A device takes the pieces as they come.
    EXPECT_TRUE(files.save("/dev/null", [](const qel::FS::put_t& write) { return write("x", 1); }));
    // A write that fails is said, and the producer learns it.
    bool refused = false;
    EXPECT_FALSE(files.save("/dev/full", [&](const qel::FS::put_t& write) {
        refused = !write("x", 1);
        return !refused;
    }));
    EXPECT_TRUE(refused);
    // The one line belongs to /dev/full, so the save to /dev/null logged nothing.
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_NE(log.texts()[0].find("\"/dev/full\" is not written"), std::string::npos) << log.texts()[0];
}

} // namespace
