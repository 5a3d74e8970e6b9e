#pragma once
// orvel::Parser: the document converter. Each reader turns one format's text into a JSON
// document (its root an empty object when nothing was read) and each writer turns a
// document back into text (empty when the document was refused). Nothing is raised to the
// caller: failures are logged and leave failed() set until the next operation.
//
// One recursive lock serialises the conversions of a converter; input checks run before it.
// Every reader and writer bounds the nesting it follows (depthLimit) and the YAML reader
// also bounds how far aliases expand, so no document can exhaust the stack or the memory.
// The YAML reader reads a long block sequence on threads of its own, within the lock.

#include "app/events/cef.hpp"
#include "app/events/grok.hpp"
#include "app/events/syslog.hpp"
#include "app/formats/csv.hpp"
#include "sys/log.hpp"

#include <rapidjson/document.h>

#include <atomic>
#include <cstddef>
#include <functional>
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

    // A writer that hands its text over in pieces: `put` takes each piece in order and answers
    // false once one could not be written; a producer puts the whole text through it and
    // answers whether every piece was taken; an output runs the producer (into a file, onto
    // standard output).
    using put_t = std::function<bool(const char* data, std::size_t size)>;
    using producer_t = std::function<bool(const put_t& put)>;
    using output_t = std::function<void(const producer_t& producer)>;

    // The settings a format's reader or writer may take besides its text or document.
    struct Options {
        bool prettify = false;                  // indented XML and JSON
        bool header = false;                    // CSV: the first row names the columns
        char delimiter = ';';                   // CSV writer: the field separator
        bool detect = true;                     // CSV reader: find the separator in the text, not delimiter
        std::string expression;                 // GROK reader: the expression to match
        Cef::mode_t mode = Cef::mode_t::STRONG; // CEF reader and writer: the strictness
    };

    // One document format of the converter. A format that has no reader (or no writer)
    // cannot be a source (or a target).
    struct Format {
        const char* name; // lower case; looked up ignoring ASCII case
        bool lines;       // one record a line: a text of several lines is several records
        // The reader owns the text it is given and may consume it as it reads.
        rapidjson::Document (*read)(Parser& parser, std::string&& text, const Options& options);
        std::string (*write)(Parser& parser, const rapidjson::Value& document, const Options& options);
        bool ends = false; // piped text keeps its final line ends: they may belong to the last value
        // The writer's text in pieces (nullptr: the format writes one string); false when the
        // document was refused (the writer has logged why, where there was a why) and output
        // never ran.
        bool (*pieces)(Parser& parser, const rapidjson::Value& document, const Options& options,
                       const output_t& output) = nullptr;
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
    // The same of a text given up to the reader: the pages it has read go back to the system
    // as the parse goes, so the text and its document are never held whole together.
    rapidjson::Document json(std::string&& text);
    std::string json(const rapidjson::Value& document, bool prettify);
    // The same text in pieces: the whole document is checked first, and only a document that
    // converts reaches output, so a refused one writes nothing (false). A document, unlike its
    // text, is never held twice.
    bool json(const rapidjson::Value& document, bool prettify, const output_t& output);
    rapidjson::Document yaml(const std::string& text);
    std::string yaml(const rapidjson::Value& document);
    rapidjson::Document ini(const std::string& text);
    std::string ini(const rapidjson::Value& document);
    // CSV: an array of rows, or with header an object of columns named by the first row.
    rapidjson::Document csv(const std::string& text, bool header, char delimiter = CSV::automatic);
    std::string csv(const rapidjson::Value& document, bool header, char delimiter);
    // GROK: the fields the expression captures from the text, typed. A text of several lines
    // of which one matches by itself gives an array, the fields of each line that matches; the
    // lines that do not are logged and left out (partial). Any other text is matched whole. A
    // text the expression does not match, or one that does not compile, fails the operation.
    rapidjson::Document grok(const std::string& text, const std::string& expression);
    // Whether a GROK expression compiles with the patterns registered now; the engine has
    // logged why when it does not.
    bool compiles(const std::string& expression);
    // User GROK patterns stay registered for every later grok call until clearPatterns.
    void pattern(const std::string& name, const std::string& expression);
    void patterns(const rapidjson::Value& document);
    void clearPatterns();
    // Syslog: one RFC 3164 or RFC 5424 line (the standard detected) as its JSON object, and
    // such an object back as a line in the standard its "RFC" member names. A line in
    // neither standard, a refused value or an object without a standard fails the operation.
    rapidjson::Document syslog(const std::string& text);
    std::string syslog(const rapidjson::Value& document);
    // CEF: one line as its JSON object, read under the mode, and such an object back as a
    // line under the mode its "mode" member names (the given one when it names none). A
    // malformed line fails the operation.
    rapidjson::Document cef(const std::string& text, Cef::mode_t mode);
    std::string cef(const rapidjson::Value& document, Cef::mode_t mode);

    // Whether the latest operation gave up after logging why: a reader's empty object then
    // means "could not be read" rather than "an empty document".
    bool failed() const noexcept { return failure.load(std::memory_order_relaxed); }
    // Whether the latest read left part of its text out, after a warning saying what: the
    // document holds the rest (the YAML reader converts the first document of a stream).
    bool partial() const noexcept { return leftOut.load(std::memory_order_relaxed); }

private:
    using Allocator = rapidjson::Document::AllocatorType;

    // The JSON reader; with owned (the text's own bytes), the text is consumed as it is read.
    rapidjson::Document jsonOf(std::string_view text, char* owned);
    // Logs the reason under "%s" and marks the operation failed.
    void fail(const char* reason, qel::Log::flag_t flag = qel::Log::flag_t::CRITICAL);
    // Every operation starts with a clean slate.
    void begin() noexcept {
        failure.store(false, std::memory_order_relaxed);
        leftOut.store(false, std::memory_order_relaxed);
    }

    std::recursive_mutex mtx;
    std::atomic<bool> failure{false};
    std::atomic<bool> leftOut{false};
    const qel::Framework* framework;
    const qel::Log* log;
    // Working state of the CSV operations, built on the two pointers above.
    Cef cefRecord{framework, log};
    CSV csvTable{framework, log};
    Grok grokEngine{framework, log};
    SysLog syslogRecord{framework, log};
};

} // namespace orvel
