/*
 * Binds each format name to the Parser calls that read and write it, so a caller can pick a
 * conversion by looking through rows. The lambdas give calls of differing signatures one shape:
 * each takes the options and passes on just those its format uses. Trailing fields a row omits
 * keep their defaults.
 */
#include "app/formats/parser.hpp"

#include <utility>

namespace orvel {

namespace {

using Document = rapidjson::Document;
using Value = rapidjson::Value;
using Options = Parser::Options;

// A new format is one more row: name, one record a line, reader, writer (nullptr: none),
// whether piped text keeps its final line ends, the writer in pieces (nullptr: none).
const Parser::Format table[] = {
    {"xml", false, [](Parser& p, std::string&& text, const Options&) { return p.xml(text); },
     [](Parser& p, const Value& document, const Options& o) { return p.xml(document, o.prettify); }},
    {"json", false, [](Parser& p, std::string&& text, const Options&) { return p.json(std::move(text)); },
     [](Parser& p, const Value& document, const Options& o) { return p.json(document, o.prettify); }, false,
     [](Parser& p, const Value& document, const Options& o, const Parser::output_t& output) {
         // Returns false, with output never called, when the document is empty or fails the
         // counting pass; a piece refused later does not change the true returned here.
         return p.json(document, o.prettify, output);
     }},
    {"ini", false, [](Parser& p, std::string&& text, const Options&) { return p.ini(text); },
     [](Parser& p, const Value& document, const Options&) { return p.ini(document); }},
    {"yaml", false, [](Parser& p, std::string&& text, const Options&) { return p.yaml(text); },
     [](Parser& p, const Value& document, const Options&) { return p.yaml(document); }, true},
    {"cef", true, [](Parser& p, std::string&& text, const Options& o) { return p.cef(text, o.mode); },
     [](Parser& p, const Value& document, const Options& o) { return p.cef(document, o.mode); }},
    {"csv", false,
     [](Parser& p, std::string&& text, const Options& o) {
         // Detection overrides a given delimiter when reading; the writer below has no text to
         // detect from and takes the delimiter as set.
         return p.csv(text, o.header, o.detect ? CSV::automatic : o.delimiter);
     },
     [](Parser& p, const Value& document, const Options& o) { return p.csv(document, o.header, o.delimiter); }},
    {"grok", false, [](Parser& p, std::string&& text, const Options& o) { return p.grok(text, o.expression); },
     nullptr},
    {"syslog", true, [](Parser& p, std::string&& text, const Options&) { return p.syslog(text); },
     [](Parser& p, const Value& document, const Options&) { return p.syslog(document); }},
};

} // namespace

// The span views a static array, so it stays valid without being copied.
std::span<const Parser::Format> Parser::formats() noexcept { return table; }

} // namespace orvel
