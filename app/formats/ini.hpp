#pragma once
// ini::File and ini::Section: an INI document as named sections of key and value pairs.
// Both keep their entries in the order they were first stored, each name once, so a read
// and a write keep the order of the text. Names, keys and values are byte strings taken as
// they stand: nothing is escaped or quoted.

#include <cstddef>
#include <deque>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ini {

// One section: keys in first-stored order.
class Section {
public:
    using Entry = std::pair<std::string, std::string>;

    // The value of that key, created empty when missing; valid until the next key is added.
    std::string& operator[](const std::string& key);
    bool contains(const std::string& key) const { return index.contains(key); }
    std::size_t size() const noexcept { return entries.size(); }
    bool empty() const noexcept { return entries.empty(); }
    auto begin() const noexcept { return entries.cbegin(); }
    auto end() const noexcept { return entries.cend(); }

private:
    // A vector, not a deque: an empty deque still costs over 500 bytes, and a text of many
    // short sections would cost a hundred times its size.
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> index; // key -> position in entries
};

// Sections in first-stored order.
class File {
public:
    using Entry = std::pair<std::string, Section>;

    // Reads INI lines and adds them to the file; a line ends at a line feed, a carriage
    // return and line feed, or a carriage return alone. Throws std::invalid_argument on the
    // first line it refuses; the lines before it stay.
    void read(std::istream& stream);
    // The section of that name, created empty when missing; an empty name is refused with
    // std::invalid_argument.
    Section& operator[](const std::string& name);
    // The same, accepting an empty name.
    Section& section(const std::string& name);
    bool contains(const std::string& name) const { return index.contains(name); }
    std::size_t size() const noexcept { return sections.size(); }
    bool empty() const noexcept { return sections.empty(); }
    auto begin() const noexcept { return sections.cbegin(); }
    auto end() const noexcept { return sections.cend(); }
    // Each section as its "[name]" line, its "key = value" lines and an empty line.
    std::string print() const;

private:
    // One line, without its line end, into the current section.
    void line(std::string_view text, Section*& current);

    std::deque<Entry> sections;
    std::unordered_map<std::string, std::size_t> index; // name -> position in sections
};

} // namespace ini
