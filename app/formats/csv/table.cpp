#include "app/formats/csv.hpp"

#include "sys/log.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <istream>
#include <ostream>

namespace orvel {

namespace {

constexpr char quote = '"';
constexpr std::array<char, 3> candidates{';', ',', '|'};

bool candidate(char c) noexcept { return c == ',' || c == ';' || c == '|'; }

// Bytes that make the row writer quote a field, whatever the delimiter.
bool special(unsigned char c) noexcept {
    return c == quote || candidate(static_cast<char>(c)) || c == ' ' || (c >= '\t' && c <= '\r');
}

// Calls line(start, size) for every line of the text, without its line end; a carriage
// return before a line feed, or ending the text, belongs to no line.
template <typename Line>
void lines(std::string_view text, Line&& line) {
    std::size_t start = 0;
    while (start < text.size()) {
        const char* found = static_cast<const char*>(std::memchr(text.data() + start, '\n', text.size() - start));
        std::size_t end = found ? static_cast<std::size_t>(found - text.data()) : text.size();
        const std::size_t next = found ? end + 1 : end;
        if (end > start && text[end - 1] == '\r') --end;
        if (!line(text.data() + start, end - start)) return;
        start = next;
    }
}

} // namespace

CSV::CSV(const qel::Framework* fmk, const qel::Log* log) : fs(fmk, log), fmk(fmk), log(log) {}

CSV& CSV::operator=(const CSV& other) {
    if (this != &other) {
        table = other.table;
        held = other.held;
        overflowed = other.overflowed;
        titled = other.titled;
    }
    return *this;
}

void CSV::overflow() {
    if (!overflowed)
        log->print("The table would hold more than %llu fields", qel::Log::flag_t::CRITICAL,
                   static_cast<unsigned long long>(fieldLimit));
    overflowed = true;
}

bool CSV::append(fields_t&& fields) {
    if (fields.size() > fieldLimit - held) {
        overflow();
        return false;
    }
    held += fields.size();
    table.push_back(std::move(fields));
    return true;
}

void CSV::critical(const char* text) const { log->print("%s", qel::Log::flag_t::CRITICAL, text); }

bool CSV::split(const char* text, std::size_t size, char delim, fields_t& fields) {
    try {
        fields.clear();
        const uint64_t room = fieldLimit - held;
        std::string field;
        bool quoting = false;
        // Automatic mode: 0 until the first delimiter that ends a field fixes one.
        char fixed = delim == automatic ? '\0' : delim;
        const auto isDelim = [&fixed](char c) { return fixed ? c == fixed : candidate(c); };
        const auto endField = [&] {
            fields.push_back(std::move(field));
            field.clear();
            return fields.size() <= room;
        };
        std::size_t i = 0;
        while (i < size) {
            const char c = text[i];
            const bool doubled = i + 1 < size && text[i + 1] == quote;
            if (quoting) {
                if (c != quote) {
                    // Copy the run up to the next quote at once.
                    const void* next = std::memchr(text + i, quote, size - i);
                    const std::size_t end = next ? static_cast<std::size_t>(static_cast<const char*>(next) - text) : size;
                    field.append(text + i, end - i);
                    i = end;
                } else if (doubled) {
                    field.push_back(quote);
                    const bool third = i + 2 < size && text[i + 2] == quote;
                    quoting = !third;
                    i += third ? 3 : 2;
                } else {
                    quoting = false;
                    ++i;
                }
            } else if (c == quote) {
                if (!doubled) {
                    quoting = true;
                    ++i;
                } else if (i + 2 == size) {
                    i = size;  // "" closing the line
                } else if (const char after = text[i + 2]; after == quote) {
                    field.push_back(quote);
                    quoting = true;
                    i += 3;
                } else if (isDelim(after)) {
                    if (!endField()) break;  // an empty quoted field; it fixes no delimiter
                    i += 3;
                } else {
                    field.push_back(quote);
                    quoting = true;
                    i += 2;
                }
            } else if (isDelim(c)) {
                if (!fixed) fixed = c;
                if (!endField()) break;
                ++i;
            } else {
                std::size_t end = i + 1;
                while (end < size && text[end] != quote && !isDelim(text[end])) ++end;
                field.append(text + i, end - i);
                i = end;
            }
        }
        if (!endField()) {
            overflow();
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return false;
}

void CSV::prepare(const char* text, uint64_t size, char delim) {
    if (text == nullptr || size == 0) return critical("Data for preparing received corrupted");
    fields_t fields;
    if (split(text, size, delim, fields)) {
        try {
            append(std::move(fields));
        } catch (const std::exception& error) {
            critical(error.what());
        }
    }
}

void CSV::prepare(const char* text, uint64_t size, const callback_t& callback, char delim) {
    if (text == nullptr || size == 0 || !callback) return critical("Data for preparing received corrupted");
    fields_t fields;
    if (split(text, size, delim, fields)) callback(fields);
}

char CSV::detect(std::string_view text) noexcept {
    struct Tally {
        std::size_t lines = 0;    // lines holding it
        std::size_t total = 0;    // occurrences
        std::size_t first = 0;    // count on the first line
        bool steady = true;       // the same count on every line
    };
    std::array<Tally, candidates.size()> tally{};
    std::size_t seen = 0;
    lines(text, [&](const char* line, std::size_t size) {
        if (size == 0) return true;
        std::array<std::size_t, candidates.size()> count{};
        bool quoted = false;
        for (std::size_t i = 0; i < size; ++i) {
            if (line[i] == quote) quoted = !quoted;
            else if (!quoted)
                for (std::size_t k = 0; k < candidates.size(); ++k) count[k] += line[i] == candidates[k];
        }
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            Tally& t = tally[k];
            if (seen == 0) t.first = count[k];
            t.steady = t.steady && count[k] == t.first && count[k] > 0;
            t.lines += count[k] > 0;
            t.total += count[k];
        }
        return ++seen < sampleLines;
    });
    for (std::size_t k = 0; k < candidates.size(); ++k)
        if (seen > 0 && tally[k].steady) return candidates[k];
    std::size_t best = 0;
    for (std::size_t k = 1; k < candidates.size(); ++k)
        if (tally[k].lines > tally[best].lines ||
            (tally[k].lines == tally[best].lines && tally[k].total > tally[best].total))
            best = k;
    return candidates[best];
}

void CSV::parse(const std::string& text, char delim) {
    if (text.empty()) return critical("Data for parsing received corrupted");
    try {
        if (delim == automatic) delim = detect(text);
        lines(text, [&](const char* line, std::size_t size) {
            if (size > 0) prepare(line, size, delim);
            return !overflowed;
        });
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

CSV& CSV::operator=(const std::string& text) {
    parse(text, automatic);
    return *this;
}

void CSV::read(const std::string& path, char delim) {
    if (path.empty()) return critical("File address for reading was not set");
    // Asked to find the delimiter, the first line that has content decides it for the file.
    char fixed = delim;
    fs.readFile3(path, [this, &fixed](const std::string& line) {
        const std::size_t size = !line.empty() && line.back() == '\r' ? line.size() - 1 : line.size();
        if (fixed == automatic && size > 0) fixed = detect(std::string_view(line.data(), size));
        prepare(line.data(), size, fixed);
    });
}

void CSV::read(const std::string& path, const callback_t& callback, char delim) {
    if (path.empty()) return critical("File address for reading was not set");
    fs.readFile3(path, [this, &callback, delim](const std::string& line) {
        if (!callback) return;
        const std::size_t size = !line.empty() && line.back() == '\r' ? line.size() - 1 : line.size();
        prepare(line.data(), size, callback, delim);
    });
}

std::string CSV::row(uint64_t index, char delim) const {
    std::string result;
    if (index >= table.size()) {
        critical("Object contains no data");
        return result;
    }
    try {
        bool first = true;
        for (const std::string& field : table[index]) {
            if (!first) result.push_back(delim);
            first = false;
            bool quoted = false;
            for (const char c : field)
                if (special(static_cast<unsigned char>(c)) || c == delim) {
                    quoted = true;
                    break;
                }
            if (!quoted) {
                result += field;
                continue;
            }
            result.push_back(quote);
            for (const char c : field) {
                if (c == quote) result.push_back(quote);
                result.push_back(c);
            }
            result.push_back(quote);
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return result;
}

void CSV::write(const std::string& path, char delim) const {
    if (path.empty()) return critical("File address for writing was not set");
    try {
        std::string buffer;
        for (std::size_t i = 0; i < table.size(); ++i) {
            buffer += row(i, delim);
            buffer += "\r\n";
            if (buffer.size() > chunkLimit || i + 1 == table.size()) {
                fs.append(path, buffer.data(), buffer.size());
                buffer.clear();
            }
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

std::istream& operator>>(std::istream& stream, CSV& table) {
    std::string word;
    if (stream >> word; !word.empty()) table.parse(word, CSV::automatic);
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const CSV& table) { return stream << static_cast<std::string>(table); }

} // namespace orvel
