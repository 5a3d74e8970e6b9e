#pragma once
// orvel::CSV: an in-memory CSV table, rows of byte-string fields plus a header flag.
//
// It splits text, streams and files into rows (quotes, doubled quotes, one-byte delimiters,
// the delimiter found from the text when asked), writes rows back as quoted CSV lines,
// appends whole tables to files, and converts to and from the JSON document: an array of
// rows, or, with the header flag, an object of columns named by the first row.
//
// A record ends at a line end outside quotes (a line feed, a carriage return and line feed,
// or a carriage return alone): a quoted field may hold line ends. Rows may differ in length
// and are never padded by reading. Errors are logged (critical, "%s") and leave what was
// complete in place. No lock: the owner serialises every call.

#include "sys/fs.hpp"

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qel {
class Framework;
class Log;
} // namespace qel

namespace orvel {

class CSV {
public:
    using fields_t = std::vector<std::string>;
    using rows_t = std::vector<fields_t>;
    using callback_t = std::function<void(const fields_t&)>;

    // Given as a delimiter, asks for it to be found in the text among ",", ";" and "|".
    static constexpr char automatic = '0';
    // The file writer appends once its buffer holds more than this many bytes.
    static constexpr std::size_t chunkLimit = 65535;
    // How many lines the delimiter detector looks at.
    static constexpr std::size_t sampleLines = 100;
    // The most fields a table holds: each costs far more memory than its text, so a text
    // of little but delimiters could otherwise exhaust the memory.
    static constexpr uint64_t fieldLimit = uint64_t{1} << 25;

    CSV(const qel::Framework* fmk, const qel::Log* log);
    CSV(const CSV&) = delete;
    // Copies the header flag and the rows; the framework and logger stay this table's.
    CSV& operator=(const CSV& other);

    // Removes every row; the header flag stays.
    void clear() noexcept {
        table.clear();
        origins.clear();
        held = 0;
        refused = false;
    }
    void header(bool flag) noexcept { titled = flag; }
    bool header() const noexcept { return titled; }
    uint64_t rows() const noexcept { return table.size(); }
    // Fields of the first row (0 without rows).
    uint64_t cols() const noexcept { return table.empty() ? 0 : table.front().size(); }
    const rows_t& get() const noexcept { return table; }
    // Whether a read gave up since the last clear, after logging why: the table was full,
    // a quoted field ran over line ends to the end of the text, or (document) a row had more
    // fields than the header.
    bool failed() const noexcept { return refused; }
    // The line of its text or file that row index started on, from 1; 0 for a row split by
    // prepare or loaded from a document.
    uint64_t line(uint64_t index) const noexcept { return index < origins.size() ? origins[index] : 0; }

    // Splits one line into fields and appends them as a row, or hands them to the callback;
    // every byte given belongs to the row, line ends too. With `automatic` the first of ",",
    // ";", "|" that ends a field fixes the line's delimiter.
    void prepare(const char* text, uint64_t size, char delim);
    void prepare(const char* text, uint64_t size, const callback_t& callback, char delim);

    // Cuts the text into records and appends one row per record; empty lines give none. With
    // `automatic` the delimiter is found once for the whole text.
    void parse(const std::string& text, char delim);
    void parse(const std::string& text) { parse(text, automatic); }
    CSV& operator=(const std::string& text);

    // The file's records, as parse would cut them, each split with the delimiter; an empty
    // line is refused as prepare refuses it. With `automatic` the first line that has
    // content decides it for the whole file.
    void read(const std::string& path, char delim);
    void read(const std::string& path) { read(path, automatic); }
    void read(const std::string& path, const callback_t& callback, char delim);
    // Appends the table to the file, each row ending in CR LF, in chunks of about 64 KiB.
    void write(const std::string& path, char delim) const;

    // Row index as one CSV line without line end; "" when out of range.
    std::string row(uint64_t index, char delim) const;

    // The document of the table: null without rows; an array of typed rows; with the
    // header flag, an object of typed columns named by the first row.
    rapidjson::Document dump() const;
    // What parse, then dump with the header flag set to `header`, give for the text, built as
    // the records are cut, without keeping the rows: a large text costs its document alone. A
    // row with more fields than the header's, under `header`, refuses the text once it is
    // read, logged with the row's line (as is anything parse refuses). Leaves no rows.
    rapidjson::Document document(const std::string& text, char delim, bool header);
    // Loads a document: an object's array members become columns (the header flag set),
    // an array's elements rows (the flag cleared); anything else only clears the flag.
    void dump(const rapidjson::Value& document);
    // dump() as indented JSON text; "null" without rows.
    explicit operator std::string() const;

    // The delimiter the text's first lines agree on, outside quotes: ";" when it appears
    // equally often on each of them, else "," and then "|" under the same test, else the one
    // found on most lines; ";" when none appears.
    static char detect(std::string_view text) noexcept;

private:
    // Where one record ended in the text it was cut from.
    struct Cut {
        std::size_t used = 0; // its bytes, without the line end that closed it
        uint64_t breaks = 0;  // line ends inside its quoted fields
        bool open = false;    // the text ended inside quotes
    };

    // Fields of one record at the front of the text: all of it, or with cut up to its first
    // line end outside quotes. False (after logging) when splitting failed or the fields
    // would not fit in the table.
    bool split(std::string_view text, char delim, bool cut, fields_t& fields, Cut& record);
    // Appends the records of the text as rows, or hands each to the callback, counting lines
    // on from line; a file's empty lines are each refused with a log line. With more, a
    // record still inside quotes at the end waits for more text. Returns the bytes used.
    std::size_t cut(std::string_view text, char delim, uint64_t& line, bool more, bool file,
                    const callback_t* callback);
    // The records of a file; decide finds an automatic delimiter from its first line.
    void lines(const std::string& path, char delim, bool decide, const callback_t* callback);
    void overflow();
    // The JSON value of one field; with the header flag the number and boolean tests look at
    // a lower-cased copy.
    rapidjson::Value typed(const std::string& field, rapidjson::Document::AllocatorType& allocator) const;
    // The CSV text of a document value: "" for null, objects and arrays.
    std::string text(const rapidjson::Value& value) const;
    void critical(const char* text) const;

    // Appends a row, cut from that line (0: none), unless it would take the table past
    // fieldLimit.
    bool append(fields_t&& fields, uint64_t line);

    rows_t table;
    std::vector<uint64_t> origins; // line of each row, while any has one
    uint64_t held = 0;             // fields in the table
    bool refused = false;          // a read gave up
    bool titled = false;
    qel::FS fs;
    const qel::Framework* fmk;
    const qel::Log* log;
};

// Parses the stream's first white-space-delimited word with a detected delimiter.
std::istream& operator>>(std::istream& stream, CSV& table);
// The table's indented JSON text.
std::ostream& operator<<(std::ostream& stream, const CSV& table);

} // namespace orvel
