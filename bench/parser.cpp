// Reading and writing one generated document in each format the converter handles.
#include "app/formats/parser.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A list of records such as a service's export: nested objects, numbers, text, booleans.
rapidjson::Document records(std::size_t count) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    rapidjson::Value list(rapidjson::kArrayType);
    for (std::size_t i = 0; i < count; ++i) {
        rapidjson::Value record(rapidjson::kObjectType);
        record.AddMember("id", rapidjson::Value(static_cast<uint64_t>(i)), allocator);
        record.AddMember("name", rapidjson::Value(("user-" + std::to_string(i)).c_str(), allocator), allocator);
        record.AddMember("score", rapidjson::Value(i * 0.25 - 17.5), allocator);
        record.AddMember("active", rapidjson::Value(i % 3 == 0), allocator);
        rapidjson::Value address(rapidjson::kObjectType);
        address.AddMember("city", "Springfield & Co", allocator);
        address.AddMember("zip", rapidjson::Value(static_cast<int64_t>(10000 + i % 90000)), allocator);
        record.AddMember("address", address, allocator);
        list.PushBack(record, allocator);
    }
    document.AddMember("records", list, allocator);
    return document;
}

struct Bench {
    qel::Framework framework;
    qel::Log log{&framework};
    orvel::Parser parser{&framework, &log};
    rapidjson::Document document = records(10'000);
    Bench() { log.mode({}); }
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void read(benchmark::State& state, const char* format) {
    auto& b = bench();
    const auto* entry = orvel::Parser::format(format);
    const std::string text = entry->write(b.parser, b.document, {});
    for (auto _ : state) benchmark::DoNotOptimize(entry->read(b.parser, text, {}));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void write(benchmark::State& state, const char* format) {
    auto& b = bench();
    const auto* entry = orvel::Parser::format(format);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = entry->write(b.parser, b.document, {});
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK_CAPTURE(read, json, "json");
BENCHMARK_CAPTURE(write, json, "json");
BENCHMARK_CAPTURE(read, xml, "xml");
BENCHMARK_CAPTURE(write, xml, "xml");
BENCHMARK_CAPTURE(read, yaml, "yaml");
BENCHMARK_CAPTURE(write, yaml, "yaml");

} // namespace

BENCHMARK_MAIN();
