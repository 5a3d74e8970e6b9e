// Reading and writing one generated document in each format the converter handles, beside
// the library each format is built on used alone: RapidJSON for JSON, libxml2 for XML (reading
// a tree, and writing one back), yaml-cpp for YAML (loading a node tree, and emitting one).
#include "app/formats/parser.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <string>

namespace {

// A list of records such as a service's export: nested objects, numbers, text, booleans.
rapidjson::Document records(std::size_t count) {
    // Everything below is allocated from this document's allocator, so the records live exactly as
    // long as the document. AddMember and PushBack move their argument and leave it null, so each
    // record and address is built anew in its round.
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    rapidjson::Value list(rapidjson::kArrayType);
    for (std::size_t i = 0; i < count; ++i) {
        rapidjson::Value record(rapidjson::kObjectType);
        record.AddMember("id", rapidjson::Value(static_cast<uint64_t>(i)), allocator);
        // The name is a temporary, so its characters are copied into the allocator. The keys and
        // the city are literals, which RapidJSON just points to.
        record.AddMember("name", rapidjson::Value(("user-" + std::to_string(i)).c_str(), allocator), allocator);
        // Starts at -17.5 and grows by 0.25, so the first 70 records have negative scores, record
        // 70 has 0, and whole and fractional values both occur.
        record.AddMember("score", rapidjson::Value(i * 0.25 - 17.5), allocator);
        record.AddMember("active", rapidjson::Value(i % 3 == 0), allocator);
        rapidjson::Value address(rapidjson::kObjectType);
        // The ampersand makes an XML writer escape and an XML reader decode.
        address.AddMember("city", "Springfield & Co", allocator);
        address.AddMember("zip", rapidjson::Value(static_cast<int64_t>(10000 + i % 90000)), allocator);
        record.AddMember("address", address, allocator);
        list.PushBack(record, allocator);
    }
    document.AddMember("records", list, allocator);
    return document;
}

// The members are built in this order and destroyed in reverse: the logger holds the framework's
// address and the parser is given both, so neither may be declared after its user.
struct Bench {
    qel::Framework framework;
    qel::Log log{&framework};
    orvel::Parser parser{&framework, &log};
    rapidjson::Document document = records(10'000);
    Bench() { log.mode({}); }
};

// Built on the first call and then shared, so the toolkit and RapidJSON write the very same
// document.
Bench& bench() {
    static Bench instance;
    return instance;
}

// Times one format's reader on text made by the same format's writer. The entry is used without a
// check, so the name must be one that Parser::format knows.
void read(benchmark::State& state, const char* format) {
    auto& b = bench();
    const auto* entry = orvel::Parser::format(format);
    const std::string text = entry->write(b.parser, b.document, {});
    for (auto _ : state) {
        // The reader takes its text over: each round reads a copy made off the clock.
        state.PauseTiming();
        std::string copy = text;
        state.ResumeTiming();
        benchmark::DoNotOptimize(entry->read(b.parser, std::move(copy), {}));
    }
    // Each round reads the same text, so rounds times its size is the total.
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

// The text our writer gives, as the libraries' input.
const std::string& text(const char* format) {
    // One text per format, written on the first request and kept. Elements of a std::map stay in
    // place when others are added, so the returned reference remains valid. Callers ask before
    // their loop, which keeps the writing off the clock.
    static std::map<std::string, std::string> texts;
    std::string& found = texts[format];
    if (found.empty()) found = orvel::Parser::format(format)->write(bench().parser, bench().document, {});
    return found;
}

void readRapidJson(benchmark::State& state) {
    const std::string& json = text("json");
    for (auto _ : state) {
        // A new document each round, so allocating and freeing the tree count in the time.
        rapidjson::Document document;
        document.Parse(json.data(), json.size());
        benchmark::DoNotOptimize(document.IsObject());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

void writeRapidJson(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        bench().document.Accept(writer);
        // Copied out so that this side also ends with a std::string, as write does.
        const std::string out(buffer.GetString(), buffer.GetSize());
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void readLibxml2(benchmark::State& state) {
    const std::string& xml = text("xml");
    for (auto _ : state) {
        // The length parameter is an int, so the text must stay below 2 GiB. XML_PARSE_NONET
        // forbids fetching anything over the network.
        xmlDocPtr document = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
        benchmark::DoNotOptimize(document);
        // The tree belongs to the caller. Freeing it inside the loop keeps memory level and counts
        // the release in the time.
        xmlFreeDoc(document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

void writeLibxml2(benchmark::State& state) {
    const std::string& xml = text("xml");
    // Parsed once before the loop, so the rounds time the writing alone.
    xmlDocPtr document = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    std::size_t bytes = 0;
    for (auto _ : state) {
        xmlChar* out = nullptr;
        int size = 0;
        // libxml2 allocates the output buffer and hands it over; it is copied first and then
        // released with xmlFree.
        xmlDocDumpMemory(document, &out, &size);
        const std::string copy(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
        xmlFree(out);
        bytes += copy.size();
        benchmark::DoNotOptimize(copy.data());
    }
    xmlFreeDoc(document);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void readYamlCpp(benchmark::State& state) {
    const std::string& yaml = text("yaml");
    for (auto _ : state) benchmark::DoNotOptimize(YAML::Load(yaml));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}

void writeYamlCpp(benchmark::State& state) {
    // The tree is loaded once, off the clock; the rounds emit it again and again.
    const YAML::Node node = YAML::Load(text("yaml"));
    std::size_t bytes = 0;
    for (auto _ : state) {
        YAML::Emitter out;
        out << node;
        // The characters belong to the emitter, which dies at the end of the round, hence the
        // copy.
        const std::string copy = out.c_str();
        bytes += copy.size();
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// bench::run pairs names by the part before the slash and divides the other entry's time by that
// of "qel". Both names of a pair must keep the same group, and one iteration must handle one whole
// document on both sides. If qel takes 2 ms and rapidjson 3 ms, it prints 1.50.
BENCHMARK_CAPTURE(read, json, "json")->Name("read_json/qel");
BENCHMARK(readRapidJson)->Name("read_json/rapidjson");
BENCHMARK_CAPTURE(write, json, "json")->Name("write_json/qel");
BENCHMARK(writeRapidJson)->Name("write_json/rapidjson");
BENCHMARK_CAPTURE(read, xml, "xml")->Name("read_xml/qel");
BENCHMARK(readLibxml2)->Name("read_xml/libxml2");
BENCHMARK_CAPTURE(write, xml, "xml")->Name("write_xml/qel");
BENCHMARK(writeLibxml2)->Name("write_xml/libxml2");
BENCHMARK_CAPTURE(read, yaml, "yaml")->Name("read_yaml/qel");
BENCHMARK(readYamlCpp)->Name("read_yaml/yaml_cpp");
BENCHMARK_CAPTURE(write, yaml, "yaml")->Name("write_yaml/qel");
BENCHMARK(writeYamlCpp)->Name("write_yaml/yaml_cpp");

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
