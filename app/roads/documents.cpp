// The document road: reads piped text, one file or every matching file of a directory into
// one JSON document per text, writes it in the target format, or turns it into Base64, a
// digest or an HMAC, and sends the result to standard output or under `dest`.
//
// Sources and targets are tables: the road's own kinds around the converter's format rows,
// so a format the converter gains is a source and a target here too. Line-oriented formats
// (one record a line) read a text of several lines as an array of records and write an array
// one record a line, so a bad record costs only its own line.
#include "app/roads.hpp"

#include "app/env.hpp"
#include "app/formats/parser.hpp"
#include "app/startup.hpp"
#include "sys/fs.hpp"
#include "sys/hash.hpp"
#include "sys/log.hpp"
#include "sys/platform/ascii.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvel::roads {

namespace {

using Document = rapidjson::Document;
using Value = rapidjson::Value;
using flag_t = qel::Log::flag_t;
using type_t = Env::type_t;
namespace ascii = qel::platform::ascii;

struct Source;
struct Target;

// One run of the road.
struct Job {
    Road& road;
    Parser parser;
    Parser::Options options;
    std::string from; // as given, for messages
    std::string to;
    std::string key; // HMAC key; empty for plain digests
    const Source* source = nullptr;
    const Target* target = nullptr;
    bool failed = false;   // something was not converted: the run exits 1
    bool silenced = false; // standard output failed: nothing more goes there
    // What is saved under `dest` reaches the disk once, when the run ends.
    qel::FS::Later later;

    explicit Job(Road& road) : road(road), parser(road.fmk, road.log), later(road.fs) {}

    void critical(const char* format, const auto&... arguments) const {
        road.log->print(format, flag_t::CRITICAL, arguments...);
    }
    // A message without arguments is no format: a '%' in it stays as written.
    void critical(const char* text) const { road.log->print("%s", flag_t::CRITICAL, text); }

    // A whole file, by default within the limit piped input has too; one that cannot be
    // read is logged with the system's reason and fails the run.
    bool read(const std::string& path, std::vector<char>& bytes, uint64_t limit = startup::inputLimit) {
        if (road.fs->readWhole(path, bytes, limit)) return true;
        failed = true;
        return false;
    }

    // One result line on standard output; once that fails, nothing more is tried there.
    void print(const std::string& text) {
        if (silenced) return;
        if (!roads::print(road, text)) silenced = failed = true;
    }
};

// A reader fills the document and answers false, after its own log line, when the text
// could not be read; a writer answers "" when the document was not converted.
// The reader owns the text and may consume it.
using reader_t = bool (*)(Job& job, std::string&& text, Document& document);
using writer_t = std::string (*)(Job& job, const Value& document);

struct Source {
    const char* name;
    reader_t read;
    bool lines;                   // one record a line
    bool (*prepare)(Job& job);    // settings read before the target; false ends the run
    const Parser::Format* format; // the converter's row, for its formats
};

struct Target {
    const char* name;
    writer_t write;
    bool lines;                   // one record a line
    qel::Hash::type_t digest;     // for the digest targets
    const Parser::Format* format; // the converter's row, for its formats
};

// The bytes of a string document; the compact JSON text of any other.
std::string bytesOf(const Value& document) {
    if (document.IsString()) return std::string(document.GetString(), document.GetStringLength());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool readText(Job&, std::string&& text, Document& document) {
    document.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), document.GetAllocator());
    return true;
}

bool readBase64(Job& job, std::string&& text, Document& document) {
    const qel::Hash hash(job.road.log);
    auto bytes = hash.decode<std::string>(text.data(), text.size(), qel::Hash::cipher_t::BASE64);
    if (bytes.empty()) return false; // the codec has said why
    return readText(job, std::move(bytes), document);
}

// Through the converter's row.
bool readFormat(Job& job, std::string&& text, Document& document);
std::string writeFormat(Job& job, const Value& document);

std::string writeText(Job&, const Value& document) { return bytesOf(document); }

std::string writeBase64(Job& job, const Value& document) {
    const std::string bytes = bytesOf(document);
    return qel::Hash(job.road.log).encode<std::string>(bytes.data(), bytes.size(), qel::Hash::cipher_t::BASE64);
}

std::string writeDigest(Job& job, const Value& document);

bool prepareGrok(Job& job);

// Settings a converter's format needs before the target is known.
constexpr struct {
    const char* format;
    bool (*prepare)(Job& job);
} preparations[] = {
    {"grok", prepareGrok},
};

bool (*preparationOf(const Parser::Format& format))(Job&) {
    for (const auto& row : preparations)
        if (ascii::same(row.format, format.name)) return row.prepare;
    return nullptr;
}

// Source kinds in the order they are recognised: text, each format the converter reads, base64.
const std::vector<Source>& sources() {
    static const std::vector<Source> rows = [] {
        std::vector<Source> all{{"text", readText, false, nullptr, nullptr}};
        for (const Parser::Format& format : Parser::formats())
            if (format.read != nullptr)
                all.push_back({format.name, readFormat, format.lines, preparationOf(format), &format});
        all.push_back({"base64", readBase64, false, nullptr, nullptr});
        return all;
    }();
    return rows;
}

using digest_t = qel::Hash::type_t;

// Target kinds in the order they are recognised: text, each format the converter writes,
// base64 and the digests.
const std::vector<Target>& targets() {
    static const std::vector<Target> rows = [] {
        std::vector<Target> all{{"text", writeText, false, digest_t::NONE, nullptr}};
        for (const Parser::Format& format : Parser::formats())
            if (format.write != nullptr)
                all.push_back({format.name, writeFormat, format.lines, digest_t::NONE, &format});
        const Target own[] = {
            {"base64", writeBase64, false, digest_t::NONE, nullptr},
            {"md5", writeDigest, false, digest_t::MD5, nullptr},
            {"sha1", writeDigest, false, digest_t::SHA1, nullptr},
            {"sha224", writeDigest, false, digest_t::SHA224, nullptr},
            {"sha256", writeDigest, false, digest_t::SHA256, nullptr},
            {"sha384", writeDigest, false, digest_t::SHA384, nullptr},
            {"sha512", writeDigest, false, digest_t::SHA512, nullptr},
        };
        all.insert(all.end(), std::begin(own), std::end(own));
        return all;
    }();
    return rows;
}

template <typename Row> const Row* find(const std::vector<Row>& rows, std::string_view name) {
    for (const Row& row : rows)
        if (ascii::same(row.name, name)) return &row;
    return nullptr;
}

// The names of the rows, as a refusal lists them: "text, xml, json".
template <typename Row> std::string namesOf(const std::vector<Row>& rows) {
    std::string names;
    for (const Row& row : rows) names += (names.empty() ? "" : ", ") + std::string(row.name);
    return names;
}

bool readFormat(Job& job, std::string&& text, Document& document) {
    document = job.source->format->read(job.parser, std::move(text), job.options);
    // What the reader left out, it has named: the rest converts, and the run tells.
    if (job.parser.partial()) job.failed = true;
    return !job.parser.failed();
}

std::string writeFormat(Job& job, const Value& document) {
    return job.target->format->write(job.parser, document, job.options);
}

std::string writeDigest(Job& job, const Value& document) {
    const qel::Hash hash(job.road.log);
    const std::string bytes = bytesOf(document);
    const digest_t type = job.target->digest;
    return job.key.empty() ? hash.hashing<std::string>(bytes, type) : hash.hmac<std::string>(job.key, bytes, type);
}

// A patterns file is a list of expressions: larger than this it is no such list.
constexpr uint64_t kPatternsLimit = uint64_t{16} * 1024 * 1024;
// An expression longer than an expansion may grow could never compile.
constexpr uint64_t kExpressionLimit = Grok::expansionLimit;

// The files the user names for GROK are needed: one that cannot be read, or holds no
// usable patterns or expression, ends the run before anything is converted.
bool prepareGrok(Job& job) {
    const Env& env = *job.road.env;
    if (const auto path = env.text(false, "patterns")) {
        std::vector<char> bytes;
        if (!job.read(*path, bytes, kPatternsLimit)) return false;
        Document patterns;
        // Iterative: a file of nested brackets must not exhaust the stack.
        patterns.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(bytes.data(),
                                                                                               bytes.size());
        if (patterns.HasParseError()) {
            job.critical("Patterns JSON: (offset %zu): %s", patterns.GetErrorOffset(),
                         rapidjson::GetParseError_En(patterns.GetParseError()));
            return false;
        }
        if (!patterns.IsObject()) {
            job.critical("Patterns JSON: the file holds no JSON object");
            return false;
        }
        job.parser.patterns(patterns);
    }
    std::string expression;
    if (const auto path = env.text(false, "express")) {
        std::vector<char> bytes;
        if (!job.read(*path, bytes, kExpressionLimit)) return false;
        expression.assign(bytes.begin(), bytes.end());
    }
    // An editor's final line end is no part of the expression.
    while (!expression.empty() && (expression.back() == '\n' || expression.back() == '\r')) expression.pop_back();
    if (expression.empty()) {
        job.critical("Regular expression in GROK format is not set");
        return false;
    }
    if (!job.parser.compiles(expression)) return false; // the engine has said why
    job.options.expression = std::move(expression);
    return true;
}

// Reads one record; an empty object from a line-oriented reader counts as unread.
bool readRecord(Job& job, std::string&& text, Document& document) {
    if (!job.source->read(job, std::move(text), document)) return false;
    return !(job.source->lines && document.IsObject() && document.ObjectEmpty());
}

// The document of one text. A line-oriented source reads each non-blank line as one
// record and gives an array when there are several; a line that fails is logged with its
// number and left out. False when nothing could be read.
bool readAll(Job& job, std::string&& text, Document& document) {
    if (!job.source->lines) return job.source->read(job, std::move(text), document);
    struct Line {
        std::size_t number;
        std::string text;
    };
    std::vector<Line> records;
    std::size_t number = 0;
    // A line ends at a line feed, a carriage return and line feed, or a carriage return alone.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        ++number;
        std::string line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\f\v") != std::string::npos) records.push_back({number, std::move(line)});
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    if (records.size() <= 1) {
        const bool read =
            readRecord(job, records.empty() ? std::move(text) : std::move(records.front().text), document);
        // The reader has logged why, unless it merely found no record.
        if (!read && !job.parser.failed())
            job.critical("Line %zu could not be converted", records.empty() ? std::size_t{1} : records.front().number);
        return read;
    }
    document.SetArray();
    auto& allocator = document.GetAllocator();
    for (Line& line : records) {
        Document record;
        if (readRecord(job, std::move(line.text), record)) {
            document.PushBack(Value(record, allocator), allocator);
        } else {
            job.critical("Line %zu could not be converted", line.number);
            job.failed = true;
        }
    }
    return !document.Empty();
}

// The text of a document. A line-oriented target writes an array one element a line; an
// element that fails is logged with its position and left out.
std::string writeAll(Job& job, const Value& document) {
    if (!job.target->lines || !document.IsArray()) return job.target->write(job, document);
    std::string result;
    std::size_t position = 0;
    for (const Value& element : document.GetArray()) {
        ++position;
        const std::string line = job.target->write(job, element);
        if (line.empty()) {
            job.critical("Record %zu could not be converted", position);
            job.failed = true;
            continue;
        }
        if (!result.empty()) result += '\n';
        result += line;
    }
    return result;
}

void conversionFailed(Job& job) {
    const std::string from = ascii::uppered(job.from);
    const std::string to = ascii::uppered(job.to);
    job.road.log->print("Conversion from \"%s\" format to \"%s\" format is failed", flag_t::WARNING, from.c_str(),
                        to.c_str());
    job.failed = true;
}

std::string outputName(const Job& job, const std::string& directory, const std::string& base) {
    return directory + "/" + base + "." + job.target->name;
}

// Base64, a digest or an HMAC of raw text needs no document: it is computed over slices as
// the text is read and written out as it comes, so a file of any size is read once, in the
// memory of a few slices.
// A slice stays in the processor's cache between the read and the digest, and is a multiple of
// 3, so the slices' Base64 joins up.
constexpr size_t kSlice = size_t{3} << 16;

bool streamed(const Job& job) {
    return job.source->read == readText && (job.target->digest != digest_t::NONE || job.target->write == writeBase64);
}

using take_t = std::function<bool(const char* data, size_t size)>;
// Hands the text's slices to `take` in order; false when the text could not be read (it has
// said why) or `take` refused one.
using slices_t = std::function<bool(const take_t& take)>;

slices_t sliced(const std::string& text) {
    return [&text](const take_t& take) {
        for (size_t at = 0; at < text.size(); at += kSlice)
            if (!take(text.data() + at, std::min(kSlice, text.size() - at))) return false;
        return true;
    };
}

slices_t sliced(const Job& job, const std::string& path) {
    return [&job, path](const take_t& take) { return job.road.fs->readSlices(path, kSlice, take); };
}

// How a streamed conversion ended; each but DONE has been said.
enum class outcome_t : uint8_t {
    NONE = 0,
    DONE = 1,
    UNREAD = 2,    // the text could not be read whole (its reader said why)
    FAILED = 3,    // the codec failed (it said why; the conversion failed)
    UNWRITTEN = 4, // `put` refused: the writer failed
};

// The result of the slices, through `put` as it comes.
outcome_t convertSlices(Job& job, const slices_t& slices, const qel::FS::put_t& put) {
    const qel::Hash hash(job.road.log);
    if (job.target->digest != digest_t::NONE) {
        qel::Hash::Digester digest = hash.digester(job.target->digest, job.key);
        const bool read = slices([&](const char* data, size_t size) { return digest.add(data, size); });
        const std::string hex = digest.end(); // says why when the digest failed
        if (hex.empty()) return outcome_t::FAILED;
        if (!read) return outcome_t::UNREAD;
        return put(hex.data(), hex.size()) ? outcome_t::DONE : outcome_t::UNWRITTEN;
    }
    std::string text;
    outcome_t refusal = outcome_t::NONE;
    const bool read = slices([&](const char* data, size_t size) {
        hash.encode(data, size, qel::Hash::cipher_t::BASE64, text);
        if (text.empty())
            refusal = outcome_t::FAILED;
        else if (!put(text.data(), text.size()))
            refusal = outcome_t::UNWRITTEN;
        return refusal == outcome_t::NONE;
    });
    if (refusal != outcome_t::NONE) return refusal;
    return read ? outcome_t::DONE : outcome_t::UNREAD;
}

// Sends what `produce` puts to standard output without a path, else saves it whole under the path.
void deliver(Job& job, const std::function<outcome_t(const qel::FS::put_t& put)>& produce,
             const std::optional<std::string>& path) {
    outcome_t outcome = outcome_t::NONE;
    if (path) {
        // The saving says why it could not write; a conversion that gives up leaves the old file.
        const bool saved = job.road.fs->save(
            *path,
            [&](const qel::FS::put_t& put) {
                outcome = produce(put);
                return outcome == outcome_t::DONE;
            },
            &job.later);
        if (outcome == outcome_t::DONE && !saved) outcome = outcome_t::UNWRITTEN;
    } else if (!job.silenced) {
        outcome = produce([](const char* data, size_t size) { return std::fwrite(data, 1, size, stdout) == size; });
        if (outcome == outcome_t::DONE && std::fputc('\n', stdout) == EOF) outcome = outcome_t::UNWRITTEN;
        if (std::fflush(stdout) != 0 || std::ferror(stdout) || outcome == outcome_t::UNWRITTEN) {
            startup::unwritten(*job.road.log);
            job.silenced = true;
            outcome = outcome_t::UNWRITTEN;
        }
    }
    if (outcome == outcome_t::FAILED) conversionFailed(job);
    if (outcome != outcome_t::DONE) job.failed = true;
}

void streamOne(Job& job, const slices_t& slices, const std::optional<std::string>& path) {
    deliver(
        job, [&](const qel::FS::put_t& put) { return convertSlices(job, slices, put); }, path);
}

// Writes one document's result to standard output without a path, else saves it whole there.
// A writer that hands its text over in pieces checks the whole document before a piece goes.
void emit(Job& job, const Document& document, const std::optional<std::string>& path) {
    const Parser::Format* format = job.target->format;
    if (format != nullptr && format->pieces != nullptr && !job.target->lines) {
        const auto output = [&](const Parser::producer_t& producer) {
            deliver(
                job, [&](const qel::FS::put_t& put) { return producer(put) ? outcome_t::DONE : outcome_t::UNWRITTEN; },
                path);
        };
        if (!format->pieces(job.parser, document, job.options, output)) conversionFailed(job);
        return;
    }
    const std::string result = writeAll(job, document);
    if (result.empty()) return conversionFailed(job);
    if (!path)
        job.print(result);
    else if (!job.road.fs->save(*path, result.data(), result.size(), &job.later))
        job.failed = true;
}

// Where the result of piped text or one file goes: none for standard output. False, after
// saying so, when `dest` is given empty.
bool destination(Job& job, const std::string& base, std::optional<std::string>& path) {
    const auto dest = job.road.env->text(false, "dest");
    if (dest && dest->empty()) {
        job.critical("Directory address is not set");
        return false;
    }
    if (dest) path = job.road.fs->isDir(*dest) ? outputName(job, *dest, base) : *dest;
    return true;
}

// A file's bytes as the text the readers take, the bytes freed: one copy at a time.
std::string textOf(std::vector<char>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    std::vector<char>().swap(bytes);
    return text;
}

// Piped text or one file. Returns the exit code.
int convertOne(Job& job, std::string text, const std::string& base) {
    Document document;
    const bool read = readAll(job, std::move(text), document);
    // The document holds what it needs of the text: freed, the text leaves room for the result.
    std::string().swap(text);
    if (!read) return 1;
    std::optional<std::string> path;
    if (!destination(job, base, path)) return 1;
    emit(job, document, path);
    return job.failed ? 1 : 0;
}

// The same, streamed.
int streamSource(Job& job, const slices_t& slices, const std::string& base) {
    std::optional<std::string> path;
    if (!destination(job, base, path)) return 1;
    streamOne(job, slices, path);
    return job.failed ? 1 : 0;
}

// While one file of a walk converts, every line logged starts with that file's path, so that
// "Parsing JSON: (offset 1)" says which of many files it means. The lines go to the subscriber
// alone, which hands them on, path first, to the outputs the logger had.
class Naming {
public:
    Naming(qel::Log& log, std::string path) : log(log), outputs(log.mode()), path(std::move(path)) {
        outputs.erase(qel::Log::mode_t::SUBSCRIBER);
        log.subscribe([this](qel::Log::flag_t flag, const std::string& text) { forward(flag, text); });
        log.mode({qel::Log::mode_t::SUBSCRIBER});
    }
    ~Naming() {
        log.mode(saved);
        log.subscribe(nullptr);
    }
    Naming(const Naming&) = delete;
    Naming& operator=(const Naming&) = delete;

private:
    // Called under the logger's own lock, which the line handed on takes again.
    void forward(qel::Log::flag_t flag, const std::string& text) {
        log.mode(outputs);
        log.print("%s: %s", flag, path.c_str(), text.c_str());
        log.mode({qel::Log::mode_t::SUBSCRIBER});
    }

    qel::Log& log;
    const std::set<qel::Log::mode_t> saved = log.mode();
    std::set<qel::Log::mode_t> outputs;
    const std::string path;
};

// Every file below the directory whose extension is the source's name, each written under
// `dest` at the same relative place. Returns the exit code.
int convertTree(Job& job, const std::string& directory) {
    const qel::FS& fs = *job.road.fs;
    const auto dest = job.road.env->text(false, "dest");
    std::string root = fs.realPath(directory, true);
    // "src/" names the same folder as "src": the mirrored part starts after either.
    while (!root.empty() && root.back() == '/') root.pop_back();
    // Output paths written so far, lower-cased: names that differ only by letter case
    // would overwrite each other on a case-blind file system.
    std::unordered_set<std::string> written;
    // What is known of the destination already, so that each file does not read it again.
    std::optional<bool> destFile;
    std::unordered_set<std::string> folders;
    // A file's path as the user would write it: below the directory as given.
    std::string given = directory;
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    const auto shown = [&](const std::string& path) {
        return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/'
                   ? given + path.substr(root.size())
                   : path;
    };
    const bool listed = fs.walkDir(
        directory, job.source->name, true,
        [&](const std::string& path) {
            // Once standard output has failed, the rest of the walk could only fail there too.
            if (!dest && job.silenced) return false;
            const Naming naming(*job.road.log, shown(path));
            // Streamed, a file is read as its result is written; else read whole first.
            const bool stream = streamed(job);
            Document document;
            if (stream) {
                if (fs.size(path) == 0) return true;
            } else {
                std::vector<char> bytes;
                if (!job.read(path, bytes) || bytes.empty()) return true;
                if (!readAll(job, textOf(bytes), document)) {
                    job.failed = true;
                    return true;
                }
            }
            const auto convert = [&](const std::optional<std::string>& output) {
                if (stream)
                    streamOne(job, sliced(job, path), output);
                else
                    emit(job, document, output);
            };
            const std::string base = fs.components(path, true, false).first;
            if (!dest) {
                convert(std::nullopt);
                return true;
            }
            if (dest->empty()) {
                job.critical("Directory address is not set");
                job.failed = true;
                return true;
            }
            if (!destFile) destFile = fs.isFile(*dest);
            if (*destFile) {
                job.critical("Destination address must be a directory and not a file \"%s\"", dest->c_str());
                job.failed = true;
                return true;
            }
            // The file's folder below the source directory, mirrored under dest.
            std::string folder = *dest;
            const std::size_t slash = path.rfind('/');
            if (slash != std::string::npos && slash > root.size() && path.compare(0, root.size(), root) == 0 &&
                path[root.size()] == '/')
                folder += path.substr(root.size(), slash - root.size());
            if (folders.count(folder) == 0) {
                if (!fs.isDir(folder)) fs.makePath(folder);
                if (!fs.isDir(folder)) {
                    job.critical("Directory at address \"%s\" could not be created", folder.c_str());
                    job.failed = true;
                    return true;
                }
                folders.insert(folder);
            }
            const std::string output = outputName(job, folder, base);
            if (!written.insert(ascii::lowered(output)).second) {
                job.road.log->print("File \"%s\" is skipped: another file of the same name was written to \"%s\"",
                                    flag_t::WARNING, path.c_str(), output.c_str());
                job.failed = true;
                return true;
            }
            convert(output);
            return true;
        },
        true);
    // False also when the walk stopped on a failed standard output, which has said so.
    if (!listed && !job.silenced) job.failed = true;
    return job.failed ? 1 : 0;
}

// The CEF strictness by its name; any other name, or none, is the strictest.
void cefSettings(Job& job) {
    static constexpr struct {
        const char* name;
        Cef::mode_t mode;
    } modes[] = {{"strong", Cef::mode_t::STRONG}, {"low", Cef::mode_t::LOW}, {"medium", Cef::mode_t::MEDIUM}};
    job.options.mode = Cef::mode_t::STRONG;
    const auto name = job.road.env->text(false, "cef");
    if (!name) return;
    for (const auto& entry : modes)
        if (ascii::same(entry.name, *name)) job.options.mode = entry.mode;
}

// The CSV settings: a separator given as text (its first character, "\t" for a tab) is used
// for reading too; without one reading finds it in the text and writing uses ";".
void csvSettings(Job& job) {
    const Env& env = *job.road.env;
    job.options.header = env.isType(false, type_t::BOOL, "header");
    // By its text as written: "--delim=5" and "--delim=|" name those characters.
    const std::string delim = env.text(false, "delim").value_or(std::string());
    if (delim.empty()) return;
    job.options.delimiter = delim == "\\t" ? '\t' : delim.front();
    job.options.detect = false;
}

// The road's run; the flush at its end is the caller's.
int convertJob(Job& job) {
    Road& road = job.road;
    const Env& env = *road.env;
    job.from = env.get<std::string>(false, "from");
    job.to = env.get<std::string>(false, "to");

    job.source = find(sources(), job.from);
    if (job.source == nullptr) {
        const std::string names = namesOf(sources());
        job.critical("From file format is not recognized: \"%s\" (%s)", job.from.c_str(), names.c_str());
        return 1;
    }
    if (job.source->prepare && !job.source->prepare(job)) return 1;
    job.target = find(targets(), job.to);
    if (job.target == nullptr) {
        const std::string names = namesOf(targets());
        job.critical("To file format is not recognized: \"%s\" (%s)", job.to.c_str(), names.c_str());
        return 1;
    }
    if (job.target->digest != digest_t::NONE) job.key = env.text(false, "hmac").value_or(std::string());

    job.options.prettify = env.isType(false, type_t::BOOL, "prettify");
    csvSettings(job);
    cefSettings(job);

    if (!road.input.empty()) {
        if (streamed(job)) return streamSource(job, sliced(road.input), "result");
        if (job.source->format != nullptr && job.source->format->ends) road.input += road.inputEnds;
        return convertOne(job, std::move(road.input), "result");
    }
    // The option (or its variable), else the configuration's value.
    auto src = env.text(false, "src");
    if (!src) src = env.text(true, "src");
    // Nothing to convert is no success.
    if (!src) {
        job.critical("Address of the file or directory for conversion is not specified");
        return 1;
    }
    const qel::FS& fs = *road.fs;
    if (fs.isDir(*src)) return convertTree(job, *src);
    if (!fs.isFile(*src)) {
        job.critical("File or directory \"%s\" is not found", src->c_str());
        return 1;
    }
    const std::string base = fs.components(*src, true, false).first;
    if (streamed(job)) return fs.size(*src) == 0 ? 0 : streamSource(job, sliced(job, *src), base);
    std::vector<char> bytes;
    if (!job.read(*src, bytes)) return 1;
    if (bytes.empty()) return 0;
    return convertOne(job, textOf(bytes), base);
}

} // namespace

int document(Road& road) {
    Job job(road);
    const int code = convertJob(job);
    // Said why when it failed: the results may not be on the disk.
    return job.later.flush() ? code : 1;
}

} // namespace orvel::roads
