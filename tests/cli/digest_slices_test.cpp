// ezo --from=text --to=<digest|base64>: a file larger than a slice gives what the one-shot
// codec gives for its whole, on standard output, under dest and from a pipe.
#include "support/cases.hpp"

#include "sys/hash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using ezo::test::run;
using ezo::test::TempDir;
using type_t = qel::Hash::type_t;

std::string bytes(size_t size) {
    std::mt19937 random(5);
    std::string text(size, '\0');
    for (char& byte : text) byte = static_cast<char>(random());
    return text;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EzoDigestSlices, ResultsEqualTheWhole) {
    // Three slices and a piece: the last one shorter, none a multiple of a digest block.
    const std::string text = bytes((size_t{3} << 20) * 3 + 1001);
    const qel::Hash hash(nullptr);
    TempDir dir;
    const std::string file = dir.path() + "/big.bin";
    std::ofstream(file, std::ios::binary) << text;
    struct Case {
        std::string target;
        std::string key;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"sha256", "", hash.hashing<std::string>(text, type_t::SHA256)},
        {"md5", "", hash.hashing<std::string>(text, type_t::MD5)},
        {"sha512", "k3y", hash.hmac<std::string>("k3y", text, type_t::SHA512)},
        {"base64", "", hash.encode<std::string>(text.data(), text.size(), qel::Hash::cipher_t::BASE64)},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--from=text", "--to=" + c.target};
        if (!c.key.empty()) args.push_back("--hmac=" + c.key);
        // From the file to standard output.
        ezo::test::Run fromFile;
        fromFile.args = args;
        fromFile.args.push_back("--src=" + file);
        fromFile.pipeInput = false;
        ezo::test::expect(run(fromFile), c.expected + "\n", 0, "", ezo::test::blank_t::EMPTY, c.target + " file");
        // From the file under dest: the result alone.
        ezo::test::Run intoDest = fromFile;
        intoDest.args.push_back("--dest=" + dir.path());
        ezo::test::expect(run(intoDest), "", 0, "", ezo::test::blank_t::EMPTY, c.target + " dest");
        EXPECT_EQ(slurp(dir.path() + "/big." + c.target), c.expected) << c.target;
        // Piped.
        ezo::test::Run piped;
        piped.args = args;
        piped.input = text;
        ezo::test::expect(run(piped), c.expected + "\n", 0, "", ezo::test::blank_t::EMPTY, c.target + " piped");
    }
}

TEST(EzoDigestSlices, AFailedOutputFailsTheRun) {
    TempDir dir;
    const std::string file = dir.path() + "/some.bin";
    std::ofstream(file, std::ios::binary) << bytes(size_t{5} << 20);
    ezo::test::Run full;
    full.args = {"--from=text", "--to=base64", "--src=" + file, "--dest=/dev/full"};
    full.pipeInput = false;
    const auto result = run(full);
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("\"/dev/full\" is not written"), std::string::npos) << result.err;
}

} // namespace
