#include "app/formats/parser.hpp"

#include <array>

namespace orvel {

namespace {

using Document = rapidjson::Document;
using Value = rapidjson::Value;
using Options = Parser::Options;

// A new format is one more row.
const std::array<Parser::Format, 4> table{{
    {"xml", [](Parser& p, const std::string& text, const Options&) { return p.xml(text); },
     [](Parser& p, const Value& document, const Options& o) { return p.xml(document, o.prettify); }},
    {"json", [](Parser& p, const std::string& text, const Options&) { return p.json(text); },
     [](Parser& p, const Value& document, const Options& o) { return p.json(document, o.prettify); }},
    {"ini", [](Parser& p, const std::string& text, const Options&) { return p.ini(text); },
     [](Parser& p, const Value& document, const Options&) { return p.ini(document); }},
    {"yaml", [](Parser& p, const std::string& text, const Options&) { return p.yaml(text); },
     [](Parser& p, const Value& document, const Options&) { return p.yaml(document); }},
}};

} // namespace

std::span<const Parser::Format> Parser::formats() noexcept { return table; }

} // namespace orvel
