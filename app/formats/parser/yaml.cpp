#include "app/formats/parser.hpp"
#include "app/formats/scalar.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orvel {

namespace {

using Value = rapidjson::Value;
using Allocator = rapidjson::Document::AllocatorType;

// Aliases repeat what their anchor names, so a short text can spell a tree of billions of
// nodes; a document may hold this many nodes plus one per byte of the text.
constexpr std::size_t nodeAllowance = 1'000'000;
// Aliases of a long scalar copy its text each time: what they add beyond the text itself is
// bounded too, in bytes.
constexpr std::size_t textAllowance = 16 * 1024 * 1024;

// Block structure costs the parser some forty bytes a mark and the document some thirty: it
// stays in proportion to the text, and nodeAllowance bounds the document. A flow sequence or
// map costs far more: the parser holds every token of an outermost one, up to 450 bytes a
// comma, until it closes (it might turn out to be a key). So flow brackets and commas are
// bounded: this many, plus one for every flowMarkBytes of the text.
constexpr std::size_t flowMarkAllowance = 1'000'000;
constexpr std::size_t flowMarkBytes = 64;

// Whether the text holds more flow brackets and commas than its bound. Those in quotes,
// comments and plain scalars count too: a scan that tells no context can miss none.
bool crowded(std::string_view text) {
    const std::size_t limit = flowMarkAllowance + text.size() / flowMarkBytes;
    std::size_t count = 0;
    for (const char c : text)
        if ((c == ',' || c == '[' || c == '{') && ++count > limit) return true;
    return false;
}

// The text as a stream, read in place.
class TextStream : public std::streambuf {
public:
    explicit TextStream(std::string_view text) {
        char* begin = const_cast<char*>(text.data()); // only ever read
        setg(begin, begin, begin + text.size());
    }
};

// "Parsing YAML: (line L, column C): " for a place the library marked, counted from 1.
std::string where(const YAML::Mark& mark) {
    if (mark.is_null()) return "Parsing YAML: ";
    char text[64];
    std::snprintf(text, sizeof text, "Parsing YAML: (line %d, column %d): ", mark.line + 1, mark.column + 1);
    return text;
}

// Counts the documents of the rest of a stream that hold more than null: an empty one (a
// final "---", say) leaves nothing out.
class Counter final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override { held = false; }
    void OnDocumentEnd() override { documents += held; }
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override { held = true; }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { held = true; }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        held = true;
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        held = true;
    }
    void OnMapEnd() override {}

    std::size_t documents = 0;

private:
    bool held = false;
};

constexpr std::string_view nullTag = "tag:yaml.org,2002:null";

// Sends the JSON form of one YAML document, as the parser's events come, to a JSON document's
// SAX interface: maps become objects (a pair whose key is not a scalar is left out),
// sequences arrays, null nodes and scalars tagged "!!null" null, and every other scalar goes
// through Type, a callable from (text, tag, mark) to its orvel::Scalar (kind TEXT: the text
// itself). An alias repeats what its anchor named: the builder keeps a copy of each anchored
// sequence or map, made on the side while it is read. Nodes, text and nesting are bounded,
// aliases counted at their full size; a refusal throws a standard exception naming its place.
template <typename Type> class Builder final : public YAML::EventHandler {
public:
    Builder(Type type, rapidjson::Document& out, std::size_t nodeLimit, std::size_t byteLimit)
        : type(std::move(type)), out(out), nodeLimit(nodeLimit), byteLimit(byteLimit) {}

    // Whether the document had a root node, which the JSON document then holds.
    bool rooted() const noexcept { return root; }
    // What the document cost against the bounds: nodes and bytes of text.
    std::size_t nodesSpent() const noexcept { return spent; }
    std::size_t bytesSpent() const noexcept { return bytes; }
    // The line (from 0) where the last entry of a root sequence started, -1 before one.
    int lastEntryLine() const noexcept { return entryLine; }

    void OnDocumentStart(const YAML::Mark& mark) override { at = mark; }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        start(mark);
        if (anchor != 0) remember(anchor).kind = kind_t::NULLED;
        nullNode();
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& text) override {
        start(mark);
        if (anchor != 0) {
            Anchor& named = remember(anchor);
            named.kind = kind_t::SCALAR;
            named.text = text;
            named.tag = tag;
        }
        scalar(text, tag);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        start(mark);
        const Anchor* named = anchor == 0 || anchor > anchors.size() ? nullptr : &anchors[anchor - 1];
        switch (named == nullptr ? kind_t::NONE : named->kind) {
        case kind_t::NONE:
            throw std::length_error(where(at) + "The alias names no anchor");
        case kind_t::SCALAR:
            return scalar(named->text, named->tag);
        case kind_t::NULLED:
            return nullNode();
        case kind_t::OPEN:
            // Inside the node it names: a tree without end.
            if (!keyNext()) nested();
            return skippedKey();
        case kind_t::VALUE:
            if (keyNext()) return skippedKey();
            if (frames.size() + named->height > Parser::depthLimit) nested();
            spend(named->nodes, named->bytes);
            if (visible()) named->value.Accept(out);
            if (mirroring()) mirror.push_back(Value(named->value, mirrorPool));
            return entry(named->height);
        }
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, anchor, false);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, anchor, true);
    }
    void OnMapEnd() override { close(); }

private:
    enum class kind_t : uint8_t { NONE = 0, OPEN = 1, SCALAR = 2, NULLED = 3, VALUE = 4 };

    // What an anchor named, to be repeated by its aliases, with what it cost.
    struct Anchor {
        kind_t kind = kind_t::NONE;
        std::string text; // a scalar's
        std::string tag;
        Value value; // a sequence's or map's, in the anchors' own pool
        std::size_t nodes = 0;
        std::size_t bytes = 0;
        std::size_t height = 0; // nesting of the sequences and maps it holds
    };

    // A sequence or map being read.
    struct Frame {
        bool map;
        bool hidden; // left out of the document: inside a pair that is
        YAML::anchor_t anchor;
        std::size_t nodes; // spent before it started
        std::size_t bytes;
        std::size_t mirrored;            // where its entries start on the mirror
        std::size_t entries = 0;         // nodes read into it, a map's keys included
        rapidjson::SizeType written = 0; // entries (members) sent to the document
        std::size_t height = 0;          // of its deepest entry
        bool skipping = false;           // the current pair of a map has no scalar key
    };

    void start(const YAML::Mark& mark) {
        at = mark;
        if (frames.size() == 1) entryLine = mark.line;
    }

    bool keyNext() const { return !frames.empty() && frames.back().map && frames.back().entries % 2 == 0; }
    // Whether the next node goes to the document.
    bool visible() const { return frames.empty() || !(frames.back().hidden || frames.back().skipping); }
    bool mirroring() const { return mirrorFrom != none; }

    // A node is complete in the frame it belongs to.
    void entry(std::size_t height) {
        if (frames.empty()) {
            root = true;
            return;
        }
        Frame& frame = frames.back();
        frame.height = std::max(frame.height, height);
        const bool shown = !(frame.hidden || frame.skipping);
        ++frame.entries;
        if (!frame.map) {
            frame.written += shown;
        } else if (frame.entries % 2 == 0) {
            frame.written += shown;
            frame.skipping = false;
        }
    }

    // A key that is no scalar (or null) names no member: its pair is left out.
    void skippedKey() {
        frames.back().skipping = true;
        if (mirroring()) mirror.emplace_back();
        entry(0);
    }

    void nullNode() {
        if (keyNext()) return skippedKey();
        spend(1, 0);
        if (visible()) out.Null();
        if (mirroring()) mirror.emplace_back();
        entry(0);
    }

    // A key names its member by its text as written.
    void scalar(const std::string& text, const std::string& tag) {
        if (tag == nullTag) return nullNode();
        const auto size = static_cast<rapidjson::SizeType>(text.size());
        if (keyNext()) {
            spend(0, text.size());
            if (visible()) out.Key(text.data(), size, true);
            if (mirroring()) mirror.emplace_back(text.data(), size, mirrorPool);
            return entry(0);
        }
        spend(1, text.size());
        const Scalar value = type(text, tag, at);
        if (visible()) {
            switch (value.kind) {
            case Scalar::kind_t::SIGNED:
                out.Int64(value.integer);
                break;
            case Scalar::kind_t::UNSIGNED:
                out.Uint64(value.natural);
                break;
            case Scalar::kind_t::REAL:
                out.Double(value.real);
                break;
            case Scalar::kind_t::BOOL:
                out.Bool(value.flag);
                break;
            case Scalar::kind_t::TEXT:
                out.String(text.data(), size, true);
                break;
            }
        }
        if (mirroring())
            mirror.push_back(value.kind == Scalar::kind_t::TEXT ? Value(text.data(), size, mirrorPool)
                                                                : value.json(mirrorPool));
        entry(0);
    }

    void open(const YAML::Mark& mark, YAML::anchor_t anchor, bool map) {
        start(mark);
        if (frames.size() >= Parser::depthLimit) nested();
        // A key that is a sequence or map leaves its pair out.
        if (keyNext()) frames.back().skipping = true;
        const bool shown = visible();
        spend(1, 0);
        if (anchor != 0) {
            remember(anchor).kind = kind_t::OPEN;
            if (!mirroring()) mirrorFrom = frames.size();
        }
        frames.push_back({map, !shown, anchor, spent - 1, bytes, mirror.size()});
        if (shown) map ? out.StartObject() : out.StartArray();
    }

    void close() {
        const Frame frame = frames.back();
        frames.pop_back();
        if (!frame.hidden) frame.map ? out.EndObject(frame.written) : out.EndArray(frame.written);
        const std::size_t height = frame.height + 1;
        if (mirroring() && frames.size() >= mirrorFrom) {
            Value done = built(frame);
            if (frame.anchor != 0) {
                Anchor& named = anchors[frame.anchor - 1];
                named.kind = kind_t::VALUE;
                named.value = Value(done, repeated);
                named.nodes = spent - frame.nodes;
                named.bytes = bytes - frame.bytes;
                named.height = height;
            }
            if (frames.size() == mirrorFrom) {
                // Every anchor below is kept: the mirror is done.
                mirrorFrom = none;
                mirror.clear();
                mirrorPool.Clear();
            } else {
                mirror.push_back(std::move(done));
            }
        }
        entry(height);
    }

    // The frame's value from its entries on the mirror, which it takes off.
    Value built(const Frame& frame) {
        Value done(frame.map ? rapidjson::kObjectType : rapidjson::kArrayType);
        if (frame.map) {
            for (std::size_t i = frame.mirrored; i + 1 < mirror.size(); i += 2)
                if (mirror[i].IsString()) done.AddMember(mirror[i], mirror[i + 1], mirrorPool);
        } else {
            done.Reserve(static_cast<rapidjson::SizeType>(mirror.size() - frame.mirrored), mirrorPool);
            for (std::size_t i = frame.mirrored; i < mirror.size(); ++i) done.PushBack(mirror[i], mirrorPool);
        }
        mirror.resize(frame.mirrored);
        return done;
    }

    Anchor& remember(YAML::anchor_t anchor) {
        if (anchors.size() < anchor) anchors.resize(anchor);
        return anchors[anchor - 1] = Anchor();
    }

    void spend(std::size_t nodes, std::size_t size) {
        if (nodes > nodeLimit - spent)
            throw std::length_error(where(at) + "The YAML document expands to too many nodes");
        if (size > byteLimit - bytes) throw std::length_error(where(at) + "The YAML document expands to too much text");
        spent += nodes;
        bytes += size;
    }

    [[noreturn]] void nested() const { throw std::length_error(where(at) + "The YAML document is nested too deeply"); }

    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    Type type;
    rapidjson::Document& out;
    const std::size_t nodeLimit;
    const std::size_t byteLimit;
    std::size_t spent = 0;
    std::size_t bytes = 0;
    YAML::Mark at;
    int entryLine = -1;
    bool root = false;
    std::vector<Frame> frames;
    std::vector<Anchor> anchors;               // by anchor number, from 1
    rapidjson::MemoryPoolAllocator<> repeated; // the anchors' copies
    // While an anchored sequence or map is read, its nodes are also built here.
    std::size_t mirrorFrom = none; // the frame it started with
    std::vector<Value> mirror;
    rapidjson::MemoryPoolAllocator<> mirrorPool;
};

// The tags that decide a scalar's type (besides "!!null"), each read by its row of the scalar
// table; any other tag, and none, leaves the type to the text. A text its tag's row does not
// read refuses the document.
struct CoreTag {
    std::string_view tag;
    Scalar::format_t format;
    const char* refusal; // nullptr: every text is one
};

constexpr CoreTag coreTags[] = {
    {"!", Scalar::format_t::YAML_TEXT, nullptr}, // quoted and block scalars
    {"tag:yaml.org,2002:str", Scalar::format_t::YAML_TEXT, nullptr},
    {"tag:yaml.org,2002:int", Scalar::format_t::YAML_INT, "The scalar is not a valid !!int"},
    {"tag:yaml.org,2002:float", Scalar::format_t::YAML_FLOAT, "The scalar is not a !!float that JSON can hold"},
    {"tag:yaml.org,2002:bool", Scalar::format_t::YAML_BOOL, "The scalar is not a valid !!bool"},
};

// How many documents with content the rest of the stream holds; a broken one counts too.
// Every document takes a byte of the text at least: on some bytes (NULs) the library hands out
// empty documents without end, so no more are asked for than the text has bytes.
std::size_t remaining(YAML::Parser& reader, std::size_t bytes) {
    Counter rest;
    try {
        for (std::size_t asked = 0; asked < bytes && reader.HandleNextDocument(rest); ++asked) {}
    } catch (const YAML::Exception&) {
        ++rest.documents; // the one that broke off
    }
    return rest.documents;
}

// A long text whose root is a block sequence written from the first column reads in slices,
// each on a thread of its own, when every line that starts at the first column is an entry
// ("-" then a blank or the line end), a comment or blank: each slice starts at such a line and
// reads as a sequence of its own. Whether the line starting a slice really starts an entry (it
// may lie inside a quote or a flow collection) the slice before tells: it reads on through that
// entry, which must start on that line. An alias of an anchor in another slice does not read.
// On any doubt or failure the text is read again in one piece, which fails or warns as ever.
constexpr std::size_t sliceBytes = 1024 * 1024; // the least a thread is worth
constexpr std::size_t sliceThreads = 8;

struct Slice {
    std::string_view read; // the slice and the next slice's first entry
    int nextLine = -1;     // where that entry starts in what is read; -1 for the last slice
};

// The slices of the text, none when it does not split so.
std::vector<Slice> slices(std::string_view text) {
    const std::size_t threads = std::min<std::size_t>(sliceThreads, std::thread::hardware_concurrency());
    const std::size_t count = std::min(threads, text.size() / sliceBytes);
    // The library takes a text with NUL bytes or a byte order mark of two bytes for UTF-16 or
    // UTF-32, whose lines are no bytes of their own.
    if (count < 2 || text.find('\0') != std::string_view::npos || text.starts_with("\xFE\xFF") ||
        text.starts_with("\xFF\xFE"))
        return {};
    const std::size_t share = text.size() / count;
    std::vector<std::size_t> starts{0};  // of the slices
    std::vector<std::size_t> entries;    // the end of each slice's first entry
    std::vector<int> lines;              // of each slice's start
    bool entered = false, first = false; // an entry seen; the current slice's first one open
    int line = 0;
    std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    for (; at < text.size(); ++line) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view row = text.substr(at, end - at);
        // A lone "\r" ends a line for the library too: the lines would not be counted alike.
        const std::size_t cr = row.find('\r');
        if (cr != std::string_view::npos && cr + 2 != row.size()) return {};
        switch (row.front()) {
        case '-':
            if (row.size() > 1 && row[1] != ' ' && row[1] != '\n' && row[1] != '\r') return {};
            if (first) {
                entries.push_back(at);
                first = false;
            }
            if (entered && at - starts.back() >= share && starts.size() < count) {
                starts.push_back(at);
                lines.push_back(line);
                first = true;
            }
            entered = true;
            break;
        case ' ':
            // Before the first entry an indented line would be the root.
            if (!entered && row.find_first_not_of(" \r\n") != std::string_view::npos) return {};
            break;
        case '#':
        case '\r':
        case '\n':
            break;
        default:
            return {};
        }
        at = end;
    }
    if (starts.size() < 2) return {};
    if (first) entries.push_back(text.size());
    std::vector<Slice> out;
    for (std::size_t i = 0; i + 1 < starts.size(); ++i)
        out.push_back({text.substr(starts[i], entries[i] - starts[i]), lines[i] - (i == 0 ? 0 : lines[i - 1])});
    out.push_back({text.substr(starts.back())});
    return out;
}

// Reads one slice into its document, a sequence, the only document of what it reads; and the
// next slice's first entry, which must start where that slice does, is left out of it.
template <typename Type> bool readSlice(const Slice& slice, const Type& type, std::size_t nodeLimit,
                                        std::size_t byteLimit, rapidjson::Document& out, std::size_t& nodes,
                                        std::size_t& bytes) noexcept {
    try {
        TextStream buffer(slice.read);
        std::istream stream(&buffer);
        YAML::Parser reader(stream);
        bool read = false;
        int last = -1;
        const auto generate = [&](rapidjson::Document& document) {
            Builder builder(type, document, nodeLimit, byteLimit);
            read = reader.HandleNextDocument(builder) && builder.rooted();
            nodes = builder.nodesSpent();
            bytes = builder.bytesSpent();
            last = builder.lastEntryLine();
            return read;
        };
        out.Populate(generate);
        if (!read || !out.IsArray() || remaining(reader, slice.read.size()) != 0) return false;
        if (slice.nextLine < 0) return true;
        if (last < slice.nextLine || out.Empty()) return false;
        out.PopBack();
        return true;
    } catch (...) {
        return false;
    }
}

// The sequence of the slices' entries in order, when each slice reads and all of them together
// stay within the bounds of the whole text.
template <typename Type> bool readSlices(const std::vector<Slice>& pieces, const Type& type, std::size_t nodeLimit,
                                         std::size_t byteLimit, rapidjson::Document& result) {
    const std::size_t count = pieces.size();
    std::vector<rapidjson::Document> documents(count);
    std::vector<std::size_t> nodes(count), bytes(count);
    std::vector<uint8_t> read(count); // not vector<bool>: each thread writes its own
    {
        std::vector<std::jthread> threads;
        threads.reserve(count - 1);
        const auto run = [&](std::size_t i) {
            read[i] = readSlice(pieces[i], type, nodeLimit, byteLimit, documents[i], nodes[i], bytes[i]);
        };
        for (std::size_t i = 1; i < count; ++i) {
            try {
                threads.emplace_back(run, i);
            } catch (const std::system_error&) {
                run(i); // no thread to be had: read it here
            }
        }
        run(0);
    }
    std::size_t allNodes = 0, allBytes = 0, entries = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!read[i]) return false;
        allNodes += nodes[i];
        allBytes += bytes[i];
        entries += documents[i].Size();
    }
    if (allNodes > nodeLimit || allBytes > byteLimit) return false;
    Allocator& pool = result.GetAllocator();
    result.SetArray().Reserve(static_cast<rapidjson::SizeType>(entries), pool);
    for (rapidjson::Document& document : documents) {
        for (Value& entry : document.GetArray()) result.PushBack(Value(entry, pool), pool);
        rapidjson::Document().Swap(document); // its memory goes back at once
    }
    return true;
}

} // namespace

rapidjson::Document Parser::yaml(const std::string& text) {
    begin();
    rapidjson::Document result(rapidjson::kObjectType);
    if (text.empty()) return result;
    const std::lock_guard hold(mtx);
    try {
        if (crowded(text)) {
            fail("The YAML document holds too many nodes");
            return result;
        }
        TextStream buffer(text);
        std::istream stream(&buffer);
        YAML::Parser reader(stream);
        const auto type = [this](const std::string& scalar, const std::string& tag, const YAML::Mark& at) {
            for (const CoreTag& core : coreTags) {
                if (tag != core.tag) continue;
                Scalar value = Scalar::valueOf(framework, core.format, scalar);
                if (core.refusal != nullptr && value.kind == Scalar::kind_t::TEXT)
                    throw std::invalid_argument(where(at) + core.refusal);
                return value;
            }
            return Scalar::valueOf(framework, Scalar::format_t::YAML, scalar);
        };
        const std::size_t nodeLimit = nodeAllowance + text.size();
        const std::size_t byteLimit = textAllowance + text.size();
        if (const auto pieces = slices(text); !pieces.empty() && readSlices(pieces, type, nodeLimit, byteLimit, result))
            return result;
        bool read = false;
        const auto generate = [&](rapidjson::Document& out) {
            Builder builder(type, out, nodeLimit, byteLimit);
            read = reader.HandleNextDocument(builder);
            return read && builder.rooted();
        };
        result.Populate(generate);
        // A document without content, or only null, is an empty one.
        if (!read || result.IsNull()) result.SetObject();
        // Only the first document converts; the others are reported as left out.
        if (const std::size_t more = read ? remaining(reader, text.size()) : 0; more > 0) {
            leftOut.store(true, std::memory_order_relaxed);
            log->print("The YAML text holds %zu more document%s after the first, which %s not converted",
                       qel::Log::flag_t::WARNING, more, more == 1 ? "" : "s", more == 1 ? "is" : "are");
        }
    } catch (const YAML::DeepRecursion& error) {
        // The library's own bound on nesting, which it words as "bad file".
        result.SetObject();
        fail((where(error.mark) + "The YAML document is nested too deeply").c_str());
    } catch (const YAML::Exception& error) {
        // Part of a document is not the document: a read that gives up gives nothing.
        result.SetObject();
        fail((where(error.mark) + error.msg).c_str());
    } catch (const std::exception& error) {
        result.SetObject();
        fail(error.what());
    }
    return result;
}

} // namespace orvel
