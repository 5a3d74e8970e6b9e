// File unit hot paths: reading a file by lines both ways, in chunks, and walking a tree.
#include "sys/framework.hpp"
#include "sys/fs.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fsys = std::filesystem;

// A scratch tree shared by the benchmarks of one run, removed at exit.
struct Scratch {
    Scratch() {
        std::random_device random;
        root = fsys::temp_directory_path() / ("qel-fs-bench-" + std::to_string(random()));
        fsys::create_directories(root);
        std::ofstream out(root / "lines.txt", std::ios::binary);
        for (int i = 0; i < 100000; ++i) out << "line " << i << " with some text to split\r\n";
        for (int d = 0; d < 20; ++d) {
            const auto dir = root / "tree" / std::to_string(d) / "sub";
            fsys::create_directories(dir);
            for (int f = 0; f < 25; ++f) std::ofstream(dir / (std::to_string(f) + (f % 2 ? ".json" : ".txt"))) << "{}";
        }
    }
    ~Scratch() {
        std::error_code ignored;
        fsys::remove_all(root, ignored);
    }
    fsys::path root;
};

const Scratch& scratch() {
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
        files.readFile(path, static_cast<uint64_t>(state.range(0)), [&](const char*, uint64_t count) { total += count; });
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fsys::file_size(path)));
}

void BM_WalkTree(benchmark::State& state) {
    const qel::Framework fmk;
    const qel::FS files(&fmk, nullptr);
    const std::string path = (scratch().root / "tree").string();
    for (auto _ : state) {
        size_t found = 0;
        files.readDir(path, "JSON", true, [&](const std::string&) { ++found; }, true);
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(BM_ReadLinesWhole);
BENCHMARK(BM_ReadLinesStream);
BENCHMARK(BM_ReadChunks)->Arg(0)->Arg(1 << 16);
BENCHMARK(BM_WalkTree);

} // namespace
BENCHMARK_MAIN();
