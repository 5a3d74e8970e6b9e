#pragma once
// orvel::Parser: the document converter. Each reader turns one format's text into a JSON
// document (its root an empty object when nothing was read) and each writer turns a
// document back into text (empty when the document was refused). Nothing is raised to the
// caller: failures are logged and leave failed() set until the next operation.
//
// One recursive lock serialises the conversions of a converter; input checks run before it.
// Every reader and writer bounds the nesting it follows (depthLimit) and the YAML reader
// also bounds how far aliases expand, so no document can exhaust the stack or the memory.

#include "sys/log.hpp"

#include <rapidjson/document.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace qel {
class Framework;
}

namespace orvel {

class Parser {
public:
    // The deepest nesting of objects and arrays (or elements) a reader accepts and a
    // writer writes.
    static constexpr std::size_t depthLimit = 512;

    // The settings a format's reader or writer may take besides its text or document.
    struct Options {
        bool prettify = false;    // indented XML and JSON
        bool header = false;      // CSV: the first row names the columns
        char delimiter = ';';     // CSV writer: the field separator
        std::string expression;   // GROK reader: the expression to match
    };

    // One document format of the converter. A format that has no reader (or no writer)
    // cannot be a source (or a target).
    struct Format {
        const char* name;  // lower case; looked up ignoring ASCII case
        rapidjson::Document (*read)(Parser& parser, const std::string& text, const Options& options);
        std::string (*write)(Parser& parser, const rapidjson::Value& document, const Options& options);
    };

    Parser(const qel::Framework* framework, const qel::Log* log);
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Every format of the converter, in the order the dispatch recognises them.
    static std::span<const Format> formats() noexcept;
    // The format of that name ignoring ASCII case, or nullptr.
    static const Format* format(std::string_view name) noexcept;

    // Readers need a non-empty text; writers need an object or array root with at least one
    // entry, except the INI writer, which takes any object.
    rapidjson::Document xml(const std::string& text);
    std::string xml(const rapidjson::Value& document, bool prettify);
    rapidjson::Document json(const std::string& text);
    std::string json(const rapidjson::Value& document, bool prettify);
    rapidjson::Document yaml(const std::string& text);
    std::string yaml(const rapidjson::Value& document);
    rapidjson::Document ini(const std::string& text);
    std::string ini(const rapidjson::Value& document);

    // Whether the latest operation gave up after logging why: a reader's empty object then
    // means "could not be read" rather than "an empty document".
    bool failed() const noexcept { return failure.load(std::memory_order_relaxed); }

private:
    using Allocator = rapidjson::Document::AllocatorType;

    // The narrowest JSON value a scalar text reads as: an integer (signed when the trimmed
    // text starts with "-"), a double ("1,5" reads as 1.5), a boolean or the text itself. An
    // integer out of range becomes a double when widen is set, else stays text.
    rapidjson::Value typed(const std::string& text, Allocator& allocator, bool widen) const;
    // Logs the reason under "%s" and marks the operation failed.
    void fail(const char* reason, qel::Log::flag_t flag = qel::Log::flag_t::CRITICAL);
    // Every operation starts with a clean slate.
    void begin() noexcept { failure.store(false, std::memory_order_relaxed); }

    std::recursive_mutex mtx;
    std::atomic<bool> failure{false};
    const qel::Framework* framework;
    const qel::Log* log;
};

} // namespace orvel
