/*
 * Reads delimited text into rows of fields and writes rows back. parse takes a whole text and
 * lines takes a file piece by piece; both hand it to cut, which calls split for one record at a
 * time and passes the fields to append or to a callback. prepare skips cut and treats its text as
 * a single record. Fields held are counted against fieldLimit, and once refused is set cut takes
 * no more records.
 */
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
// The order counts: detect returns the first steady candidate and keeps the earlier one on a tie,
// so a text with none of them gives ';'. The set must match candidate(), which split uses while no
// delimiter is fixed.
constexpr std::array<char, 3> candidates{';', ',', '|'};

bool candidate(char c) noexcept { return c == ',' || c == ';' || c == '|'; }

// Bytes that make the row writer quote a field, whatever the delimiter.
bool special(unsigned char c) noexcept {
    // The range from tab to carriage return takes in both line end bytes, so a field holding one
    // is written in quotes and does not end its record when read back. All candidates count, since
    // detect ignores those inside quotes.
    return c == quote || candidate(static_cast<char>(c)) || c == ' ' || (c >= '\t' && c <= '\r');
}

// A line ends at a line feed, a carriage return and line feed, or a carriage return alone.
bool lineEnd(char c) noexcept { return c == '\n' || c == '\r'; }

// Needs at to be the position of a line end inside the text; a carriage return as the last byte
// counts as one.
std::size_t endLength(std::string_view text, std::size_t at) noexcept {
    return text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
}

// How many lines the bytes end: a carriage return and line feed count once.
uint64_t lineEnds(std::string_view text) noexcept {
    uint64_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++count;
    return count;
}

} // namespace

CSV::CSV(const qel::Framework* fmk, const qel::Log* log) : fs(fmk, log), fmk(fmk), log(log) {}

// Copies the rows and the state that goes with them; fs, fmk and log stay this object's own.
CSV& CSV::operator=(const CSV& other) {
    if (this != &other) {
        table = other.table;
        origins = other.origins;
        held = other.held;
        refused = other.refused;
        titled = other.titled;
    }
    return *this;
}

// The message is logged only while refused is still unset, so running into the limit again adds no
// second one.
void CSV::overflow() {
    if (!refused)
        log->print("The table would hold more than %llu fields", qel::Log::flag_t::CRITICAL,
                   static_cast<unsigned long long>(fieldLimit));
    refused = true;
}

bool CSV::append(fields_t&& fields, uint64_t line) {
    // held never exceeds fieldLimit here, so the subtraction cannot wrap, whereas adding the two
    // sizes first could.
    if (fields.size() > fieldLimit - held) {
        overflow();
        return false;
    }
    held += fields.size();
    if (line != 0 || !origins.empty()) {
        origins.resize(table.size());
        origins.push_back(line);
    }
    table.push_back(std::move(fields));
    return true;
}

// The text goes through "%s" because an exception message may hold percent signs, which must not
// be read as a format.
void CSV::critical(const char* text) const { log->print("%s", qel::Log::flag_t::CRITICAL, text); }

// Reads one record from the start of text. With cut it stops at the first line end outside quotes;
// without it line ends get no special treatment and the whole text is one record. False means the
// fields are not to be used.
bool CSV::split(std::string_view text, char delim, bool cut, fields_t& fields, Cut& record) {
    try {
        fields.clear();
        record = Cut();
        const char* data = text.data();
        const std::size_t size = text.size();
        // Checking the room at each field stops an oversized record while it is being read, not
        // after all its fields are in memory.
        const uint64_t room = fieldLimit - held;
        std::string field;
        bool quoting = false;
        // Automatic mode: 0 until the first delimiter that ends a field fixes one.
        char fixed = delim == automatic ? '\0' : delim;
        // While fixed is 0 any candidate ends a field; afterwards only the fixed one does, and the
        // others become plain data. In automatic mode "a;b,c" gives a and "b,c".
        const auto isDelim = [&fixed](char c) { return fixed ? c == fixed : candidate(c); };
        const auto isEnd = [cut](char c) { return cut && lineEnd(c); };
        const auto endField = [&] {
            fields.push_back(std::move(field));
            field.clear();
            return fields.size() <= room;
        };
        std::size_t i = 0;
        while (i < size) {
            const char c = data[i];
            const bool doubled = i + 1 < size && data[i + 1] == quote;
            if (quoting) {
                if (c != quote) {
                    // Copy the run up to the next quote at once; its line ends are data.
                    const void* next = std::memchr(data + i, quote, size - i);
                    const std::size_t end =
                        next ? static_cast<std::size_t>(static_cast<const char*>(next) - data) : size;
                    const std::string_view run(data + i, end - i);
                    if (cut) record.breaks += lineEnds(run);
                    field.append(run);
                    i = end;
                } else if (doubled) {
                    field.push_back(quote);
                    // Three quotes in a row are an escaped quote followed by the closing one. For
                    // "a""" the run a is copied, then the three quotes add one quote and leave
                    // quoted mode, so the field is a".
                    const bool third = i + 2 < size && data[i + 2] == quote;
                    quoting = !third;
                    i += third ? 3 : 2;
                } else {
                    quoting = false;
                    ++i;
                }
            } else if (isEnd(c)) {
                break;
            } else if (c == quote) {
                if (!doubled) {
                    quoting = true;
                    ++i;
                } else if (i + 2 == size || isEnd(data[i + 2])) {
                    i += 2; // "" closing the line
                } else if (const char after = data[i + 2]; after == quote) {
                    // Three quotes where quoting is off open the field and give it a quote as its
                    // first byte: """a""" reads as "a" with its quotes.
                    field.push_back(quote);
                    quoting = true;
                    i += 3;
                } else if (isDelim(after)) {
                    if (!endField()) break; // an empty quoted field; it fixes no delimiter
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
                // The byte at i has already been judged plain, so the scan starts after it and i
                // always moves on.
                std::size_t end = i + 1;
                while (end < size && data[end] != quote && !isDelim(data[end]) && !isEnd(data[end])) ++end;
                field.append(data + i, end - i);
                i = end;
            }
        }
        // used stops at the line end, not past it; the caller steps over it.
        record.used = i;
        record.open = quoting;
        // The last field has no delimiter after it and is closed here, so "a;" gives two fields,
        // the second empty. After a break for lack of room this call fails as well, which leads to
        // overflow().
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
    Cut record;
    if (split(std::string_view(text, size), delim, false, fields, record)) {
        try {
            append(std::move(fields), 0);
        } catch (const std::exception& error) {
            critical(error.what());
        }
    }
}

// The fields go to the callback alone and the table is left as it was. The call is outside any try
// block, so what the callback throws reaches the caller.
void CSV::prepare(const char* text, uint64_t size, const callback_t& callback, char delim) {
    if (text == nullptr || size == 0 || !callback) return critical("Data for preparing received corrupted");
    fields_t fields;
    Cut record;
    if (split(std::string_view(text, size), delim, false, fields, record)) callback(fields);
}

// Counts the candidates outside quotes on up to sampleLines lines that have content. A candidate
// found equally often on every one of them wins: in "a;b,c" followed by "d,e" the semicolon counts
// 1 then 0, the comma 1 and 1, so the comma is returned.
char CSV::detect(std::string_view text) noexcept {
    struct Tally {
        std::size_t lines = 0; // lines holding it
        std::size_t total = 0; // occurrences
        std::size_t first = 0; // count on the first line
        bool steady = true;    // the same count on every line
    };
    std::array<Tally, candidates.size()> tally{};
    std::array<std::size_t, candidates.size()> count{};
    std::size_t seen = 0;
    bool quoted = false;
    bool content = false; // the line holds a byte
    const auto close = [&] {
        // Empty lines are not counted, which also covers the line feed after a carriage return:
        // the return has already closed the line.
        if (!content) return;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            Tally& t = tally[k];
            if (seen == 0) t.first = count[k];
            // A count of zero is never steady, or a candidate missing from the whole text would
            // win.
            t.steady = t.steady && count[k] == t.first && count[k] > 0;
            t.lines += count[k] > 0;
            t.total += count[k];
        }
        ++seen;
        count = {};
        content = false;
    };
    // A line ends outside quotes only, as a record does.
    for (std::size_t i = 0; i < text.size() && seen < sampleLines; ++i) {
        const char c = text[i];
        if (c == quote) {
            // A doubled quote flips the state twice, so an escaped quote leaves it unchanged.
            quoted = !quoted;
        } else if (!quoted && lineEnd(c)) {
            close();
            continue;
        } else if (!quoted) {
            for (std::size_t k = 0; k < candidates.size(); ++k) count[k] += c == candidates[k];
        }
        content = true;
    }
    if (seen < sampleLines) close();
    for (std::size_t k = 0; k < candidates.size(); ++k)
        if (seen > 0 && tally[k].steady) return candidates[k];
    // With no steady candidate, the one on the most lines wins, then the one with the most
    // occurrences.
    std::size_t best = 0;
    for (std::size_t k = 1; k < candidates.size(); ++k)
        if (tally[k].lines > tally[best].lines ||
            (tally[k].lines == tally[best].lines && tally[k].total > tally[best].total))
            best = k;
    return candidates[best];
}

// Takes whole records off the front of text and returns how many bytes are done with. line is the
// number of the line at that point and moves on with it. With more set, a record whose quotes are
// still open is left in place for a later call with more text.
std::size_t CSV::cut(std::string_view text, char delim, uint64_t& line, bool more, bool file,
                     const callback_t* callback) {
    std::size_t at = 0;
    fields_t fields;
    while (at < text.size() && !refused) {
        if (lineEnd(text[at])) {
            if (file) critical("Data for preparing received corrupted"); // an empty line of a file
            at += endLength(text, at);
            ++line;
            continue;
        }
        Cut record;
        if (!split(text.substr(at), delim, true, fields, record)) {
            refused = true; // half a table is no table
            return text.size();
        }
        if (record.open && more) return at; // the rest of its field is still to come
        // An open quote that ran over line ends has swallowed later lines, so the text is refused.
        // Without a line end in it, the field is accepted as it stands.
        if (record.open && record.breaks > 0) {
            log->print("Line %llu: a quoted field runs to the end of the text", qel::Log::flag_t::CRITICAL,
                       static_cast<unsigned long long>(line));
            refused = true;
            return text.size();
        }
        if (callback)
            (*callback)(fields);
        else if (!append(std::move(fields), line))
            return text.size();
        line += record.breaks;
        at += record.used;
        if (at < text.size()) {
            at += endLength(text, at); // the line end that closed the record
            ++line;
        }
    }
    return at;
}

void CSV::parse(const std::string& text, char delim) {
    if (text.empty()) return critical("Data for parsing received corrupted");
    try {
        // Decided once for the whole text; left automatic, split would fix a delimiter for each
        // record separately.
        if (delim == automatic) delim = detect(text);
        uint64_t line = 1;
        cut(text, delim, line, false, false, nullptr);
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

CSV& CSV::operator=(const std::string& text) {
    parse(text, automatic);
    return *this;
}

// When the file ends, whatever is pending is cut without the line feed added here. A last line
// a;"b is then an open quote with no line end in it and is accepted; with the added line feed it
// would be refused.
void CSV::lines(const std::string& path, char delim, bool decide, const callback_t* callback) {
    // The lines come without their line feeds; joined again, a record whose quoted field
    // holds line feeds reads as in a text. Only a line holding a quote can close such a field.
    std::string pending;
    uint64_t line = 1;
    bool waiting = false;
    try {
        fs.readFile3(path, [&](const std::string& text) {
            if (decide && delim == automatic && !text.empty() && text != "\r")
                delim = detect(std::string_view(text.data(), text.back() == '\r' ? text.size() - 1 : text.size()));
            pending += text;
            pending += '\n';
            // Without a quote the open field cannot close, so cutting again would only reread all
            // that is pending, once for every line of a long field.
            if (waiting && text.find(quote) == std::string::npos) return;
            pending.erase(0, cut(pending, delim, line, true, true, callback));
            waiting = !pending.empty();
        });
        // The last line feed was not necessarily the file's.
        if (!pending.empty())
            cut(std::string_view(pending).substr(0, pending.size() - 1), delim, line, false, true, callback);
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void CSV::read(const std::string& path, char delim) {
    if (path.empty()) return critical("File address for reading was not set");
    // Asked to find the delimiter, the first line that has content decides it for the file.
    lines(path, delim, true, nullptr);
}

void CSV::read(const std::string& path, const callback_t& callback, char delim) {
    if (path.empty()) return critical("File address for reading was not set");
    if (!callback) {
        fs.readFile3(path, [](const std::string&) {});
        return;
    }
    // With decide false an automatic delimiter stays automatic, so each record fixes its own in
    // split.
    lines(path, delim, false, &callback);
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
            // Quotes inside the field are doubled, so a"b is written as "a""b".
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
            // Rows are gathered to save calls, and the last row flushes the rest. A table without
            // rows never reaches the append, so nothing is written.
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
    // Extraction stops at white space, so one call parses a single word as a text of its own.
    if (stream >> word; !word.empty()) table.parse(word, CSV::automatic);
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const CSV& table) { return stream << static_cast<std::string>(table); }

} // namespace orvel
