// File unit hot paths: reading a file by lines both ways, in chunks, walking a tree and
// writing a file, each beside the plain C or C++ library way (getline, fread, the standard
// directory iterator, fwrite).
#include "sys/framework.hpp"
#include "sys/fs.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;

// A scratch tree shared by the benchmarks of one run, removed at exit.
struct Scratch {
    Scratch() {
        // The random suffix gives each process its own directory, so runs that overlap are
        // unlikely to write into or delete each other's files.
        std::random_device random;
        root = fsys::temp_directory_path() / ("qel-fs-bench-" + std::to_string(random()));
        fsys::create_directories(root);
        std::ofstream out(root / "lines.txt", std::ios::binary);
        // The CRLF endings make stripping the carriage return part of the work, and binary mode
        // keeps them as written. A line is 29 fixed characters, the digits of i and 2 ending
        // bytes, so i = 0 takes 32 bytes and the whole file 3,588,890.
        for (int i = 0; i < 100000; ++i) out << "line " << i << " with some text to split\r\n";
        for (int d = 0; d < 20; ++d) {
            const auto dir = root / "tree" / std::to_string(d) / "sub";
            fsys::create_directories(dir);
            // Odd f gives .json and even f .txt: 12 and 13 files per directory, so the 20
            // directories hold 240 .json files among 500. Each temporary stream closes its file at
            // the end of the statement.
            for (int f = 0; f < 25; ++f) std::ofstream(dir / (std::to_string(f) + (f % 2 ? ".json" : ".txt"))) << "{}";
        }
    }
    ~Scratch() {
        // With an error code, a failed removal is reported there instead of being thrown out of
        // the destructor.
        std::error_code ignored;
        fsys::remove_all(root, ignored);
    }
    fsys::path root;
};

const Scratch& scratch() {
    // Built on the first call. The benchmarks ask for their path before the timed loop, so making
    // the tree is not measured.
    static const Scratch tree;
    return tree;
}

void BM_ReadLinesWhole(benchmark::State& state) {
    const qel::Framework fmk;
    const qel::FS files(&fmk, nullptr);
    const std::string path = (scratch().root / "lines.txt").string();
    for (auto _ : state) {
        size_t total = 0;
        files.readFile2(path, [&](const std::string& line) { total += line.size(); });
        benchmark::DoNotOptimize(total);
    }
    // The rate counts bytes on disk, line endings included, whatever the callback was handed, so
    // all readers of this file are measured on the same basis.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fsys::file_size(path)));
}

void BM_ReadLinesStream(benchmark::State& state) {
    const qel::Framework fmk;
    const qel::FS files(&fmk, nullptr);
    const std::string path = (scratch().root / "lines.txt").string();
    for (auto _ : state) {
        size_t total = 0;
        files.readFile3(path, [&](const std::string& line) { total += line.size(); });
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fsys::file_size(path)));
}

void BM_ReadChunks(benchmark::State& state) {
    const qel::Framework fmk;
    const qel::FS files(&fmk, nullptr);
    const std::string path = (scratch().root / "lines.txt").string();
    for (auto _ : state) {
        uint64_t total = 0;
        files.readFile(path, static_cast<uint64_t>(state.range(0)),
                       [&](const char*, uint64_t count) { total += count; });
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fsys::file_size(path)));
}

void BM_GetlineLines(benchmark::State& state) {
    const std::string path = (scratch().root / "lines.txt").string();
    for (auto _ : state) {
        size_t total = 0;
        std::ifstream in(path, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            // getline removes only the newline, so the carriage return is taken off by hand: the
            // first line shrinks from 31 to 30 characters.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            total += line.size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fsys::file_size(path)));
}

void BM_FreadChunks(benchmark::State& state) {
    const std::string path = (scratch().root / "lines.txt").string();
    // Allocated once outside the loop, so an iteration pays for opening, reading and closing, not
    // for the buffer.
    std::vector<char> chunk(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint64_t total = 0;
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) break;
        // Only a count of 0 ends the loop, so the short last chunk is still added. With
        // 65,536-byte chunks the file takes 54 full reads, one of 49,946 bytes and a final empty
        // one.
        for (size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) total += got;
        std::fclose(file);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fsys::file_size(path)));
}

// A result file of 1 MiB written whole.
const std::string& written() {
    // One buffer serves both writers, so they put the same 1,048,576 bytes on disk.
    static const std::string text(1 << 20, 'w');
    return text;
}

void BM_WriteFile(benchmark::State& state) {
    const qel::Framework fmk;
    const qel::FS files(&fmk, nullptr);
    const std::string path = (scratch().root / "out.qel").string();
    for (auto _ : state) benchmark::DoNotOptimize(files.write(path, written().data(), written().size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written().size()));
}

void BM_FwriteFile(benchmark::State& state) {
    const std::string path = (scratch().root / "out.plain").string();
    for (auto _ : state) {
        // Mode "wb" empties the file at each open, so it stays at 1 MiB however many iterations
        // run. The fclose below belongs to the measured work because it flushes what the stream
        // still buffers.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) break;
        benchmark::DoNotOptimize(std::fwrite(written().data(), 1, written().size(), file));
        std::fclose(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written().size()));
}

void BM_IterateTree(benchmark::State& state) {
    const fsys::path path = scratch().root / "tree";
    for (auto _ : state) {
        size_t found = 0;
        for (const auto& entry : fsys::recursive_directory_iterator(path)) {
            // The iterator also yields the 40 directories of the tree, which must not reach the
            // extension test.
            if (!entry.is_regular_file()) continue;
            std::string extension = entry.path().extension().string();
            // The cast to unsigned char is needed because tolower is undefined for negative char
            // values other than EOF.
            for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (extension == ".json") ++found;
        }
        benchmark::DoNotOptimize(found);
    }
}

void BM_WalkTree(benchmark::State& state) {
    const qel::Framework fmk;
    const qel::FS files(&fmk, nullptr);
    const std::string path = (scratch().root / "tree").string();
    for (auto _ : state) {
        size_t found = 0;
        // The files end in lower-case .json while the request says JSON, so a hit depends on a
        // comparison that ignores case; BM_IterateTree does that folding by hand.
        files.readDir(
            path, "JSON", true, [&](const std::string&) { ++found; }, true);
        benchmark::DoNotOptimize(found);
    }
}

// The part of a name before the slash is the job and the part after it is who does it; benchmarks
// to be compared share the first part.
BENCHMARK(BM_ReadLinesWhole)->Name("read_lines/qel");
BENCHMARK(BM_ReadLinesStream)->Name("read_lines_stream/qel");
BENCHMARK(BM_GetlineLines)->Name("read_lines/getline");
// This size has no fread partner, since fread with an empty buffer returns 0 and reads nothing.
BENCHMARK(BM_ReadChunks)->Arg(0);
BENCHMARK(BM_ReadChunks)->Name("read_chunks/qel")->Arg(1 << 16);
BENCHMARK(BM_FreadChunks)->Name("read_chunks/fread")->Arg(1 << 16);
BENCHMARK(BM_WriteFile)->Name("write_file/qel");
BENCHMARK(BM_FwriteFile)->Name("write_file/fwrite");
BENCHMARK(BM_WalkTree)->Name("walk_tree/qel");
BENCHMARK(BM_IterateTree)->Name("walk_tree/std_filesystem");

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
