/*
 * Reads INI text into ordered sections and prints it back. read splits the stream into lines and
 * passes each to line, which either switches the current section or stores a key in it. Sections
 * and entries are found through an index of positions, which holds because both are only ever
 * added at the end.
 */
#include "app/formats/ini.hpp"

#include <stdexcept>
#include <string_view>

namespace ini {

namespace {

// Only spaces: a tab is part of the text.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

} // namespace

std::string& Section::operator[](const std::string& key) {
    if (const auto found = index.find(key); found != index.end()) return entries[found->second].second;
    // The size before the entry is added is the position it will get: 0 for the first key.
    index.emplace(key, entries.size());
    entries.emplace_back(key, std::string());
    return entries.back().second;
}

Section& File::operator[](const std::string& name) {
    if (name.empty()) throw std::invalid_argument("section headers cannot be empty");
    return section(name);
}

// Adding to the end of a deque leaves references to its elements valid, so the section that read
// holds as current survives later additions.
Section& File::section(const std::string& name) {
    if (const auto found = index.find(name); found != index.end()) return sections[found->second].second;
    index.emplace(name, sections.size());
    sections.emplace_back(name, Section());
    return sections.back().second;
}

void File::read(std::istream& stream) {
    // Null until a header is met, so each read needs a header of its own before its first key.
    Section* current = nullptr;
    std::string raw;
    while (std::getline(stream, raw)) {
        // A carriage return ends a line too, before a line feed or alone.
        std::string_view rest(raw);
        // getline leaves "a=1\r" of a line ended by both bytes; the loop passes on "a=1" and the
        // empty rest is ignored.
        for (std::size_t end; (end = rest.find('\r')) != std::string_view::npos; rest.remove_prefix(end + 1))
            line(rest.substr(0, end), current);
        line(rest, current);
    }
}

void File::line(std::string_view text, Section*& current) {
    const std::string_view line = trimmed(text);
    if (line.empty()) return;
    if (line.front() == '[') {
        // The last bracket closes the name, so "[a]b]" names the section "a]b". A name seen before
        // resumes its section. Without a closing bracket the line is treated as a key line.
        if (const auto close = line.rfind(']'); close != std::string_view::npos) {
            if (close == 1) throw std::invalid_argument("section headers cannot be empty");
            // Text after the last "]" is ignored; the name is not trimmed.
            current = &section(std::string(line.substr(1, close - 1)));
            return;
        }
    }
    if (line.front() == ';' || line.front() == '#') return;
    // Whichever separator comes first splits the line, so later ones belong to the value.
    const auto separator = line.find_first_of(":=");
    if (separator == std::string_view::npos) return;
    if (current == nullptr) throw std::invalid_argument("file is missing a section header");
    const std::string key(trimmed(line.substr(0, separator)));
    if (key.empty()) throw std::invalid_argument("keys cannot be empty");
    // Checked before storing, since operator[] would return the existing value and the assignment
    // would replace it.
    if (current->contains(key)) throw std::invalid_argument("key already exists");
    (*current)[key] = trimmed(line.substr(separator + 1));
}

std::string File::print() const {
    std::string out;
    for (const auto& [name, keys] : sections) {
        out += '[';
        out += name;
        out += "]\n";
        for (const auto& [key, value] : keys) {
            out += key;
            out += " = ";
            out += value;
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

} // namespace ini
