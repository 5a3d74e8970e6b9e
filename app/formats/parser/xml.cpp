#include "app/formats/parser.hpp"
#include "app/formats/scalar.hpp"

#include "sys/framework.hpp"
#include "sys/platform/library.hpp"

#include <libxml/parser.h>
#include <libxml/entities.h>
#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The name the build found libxml2's shared library under.
#ifndef EZO_LIBXML2_SONAME
#define EZO_LIBXML2_SONAME "libxml2.so.2"
#endif

namespace orvel {

namespace {

using Value = rapidjson::Value;
using Allocator = rapidjson::Document::AllocatorType;

// libxml2 is opened on the first XML document, not linked: mapping and binding it, and ICU
// under it, would cost every run of the program more than the rest of its start. The calls go
// through this table. The library keeps process-wide tables; they are set up once and
// released when the process ends, never between two conversions on other converters.
struct Libxml2 {
    decltype(&::xmlInitParser) initParser = nullptr;
    decltype(&::xmlCleanupParser) cleanupParser = nullptr;
    decltype(&::xmlNewParserCtxt) newParserCtxt = nullptr;
    decltype(&::xmlFreeParserCtxt) freeParserCtxt = nullptr;
    decltype(&::xmlCtxtReadMemory) ctxtReadMemory = nullptr;
    decltype(&::xmlFreeDoc) freeDoc = nullptr;
    decltype(&::xmlDocGetRootElement) docGetRootElement = nullptr;
    decltype(&::xmlChildElementCount) childElementCount = nullptr;
    decltype(&::xmlGetDocEntity) getDocEntity = nullptr;
    decltype(&::xmlDictSetLimit) dictSetLimit = nullptr;
    decltype(&::xmlDictGetUsage) dictGetUsage = nullptr;
    decltype(&::xmlSAX2EndElementNs) sax2EndElementNs = nullptr;
    decltype(&::xmlFreeNodeList) freeNodeList = nullptr;
    decltype(&::xmlFreePropList) freePropList = nullptr;
    decltype(&::xmlStopParser) stopParser = nullptr;
    bool ready = false;
    std::string error; // why the library is not ready

    Libxml2() {
        void* handle = qel::platform::library(EZO_LIBXML2_SONAME, error);
        ready =
            bind(handle, "xmlInitParser", initParser) && bind(handle, "xmlCleanupParser", cleanupParser) &&
            bind(handle, "xmlNewParserCtxt", newParserCtxt) && bind(handle, "xmlFreeParserCtxt", freeParserCtxt) &&
            bind(handle, "xmlCtxtReadMemory", ctxtReadMemory) && bind(handle, "xmlFreeDoc", freeDoc) &&
            bind(handle, "xmlDocGetRootElement", docGetRootElement) &&
            bind(handle, "xmlChildElementCount", childElementCount) && bind(handle, "xmlGetDocEntity", getDocEntity) &&
            bind(handle, "xmlDictSetLimit", dictSetLimit) && bind(handle, "xmlDictGetUsage", dictGetUsage) &&
            bind(handle, "xmlSAX2EndElementNs", sax2EndElementNs) && bind(handle, "xmlFreeNodeList", freeNodeList) &&
            bind(handle, "xmlFreePropList", freePropList) && bind(handle, "xmlStopParser", stopParser);
        if (ready) initParser();
    }
    ~Libxml2() {
        if (ready) cleanupParser();
    }

    template <typename Function> bool bind(void* handle, const char* name, Function& slot) {
        slot = reinterpret_cast<Function>(qel::platform::symbol(handle, name));
        if (slot == nullptr && handle != nullptr) error = std::string("it has no ") + name;
        return slot != nullptr;
    }
};

const Libxml2& libxml2() {
    static const Libxml2 library;
    return library;
}

struct DocumentFree {
    void operator()(xmlDoc* doc) const { libxml2().freeDoc(doc); }
};

struct ContextFree {
    void operator()(xmlParserCtxt* context) const { libxml2().freeParserCtxt(context); }
};

// What entity references may add to a document beyond its own text, in bytes: a few
// references to a long entity, or entities of entities, spell gigabytes.
constexpr std::size_t expansionAllowance = 16 * 1024 * 1024;
// The bytes of names and short texts the parser's dictionary may hold. Its table stops
// growing early, so each lookup costs more the more it holds: many distinct names would
// take quadratic time.
constexpr std::size_t dictionaryLimit = 256 * 1024;
// The most attributes one tag may carry: the parser compares each with all before it and
// the tree appends each at the end of a list, which takes quadratic time.
constexpr std::size_t attributeLimit = 256;

std::size_t skipPast(std::string_view text, std::size_t from, std::string_view end) {
    const auto found = text.find(end, from);
    return found == std::string_view::npos ? text.size() : found + end.size();
}

// The offset of the first tag with more than attributeLimit attributes, or npos. Each
// attribute takes a "=" outside quotes; comments, sections and instructions hold none.
std::size_t crowdedTag(std::string_view text) {
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            at = skipPast(text, at + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            at = skipPast(text, at + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            at = skipPast(text, at + 2, "?>");
        } else {
            const std::size_t tag = at;
            std::size_t equals = 0;
            char quote = 0;
            for (++at; at < text.size(); ++at) {
                const char c = text[at];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    if (++equals > attributeLimit) return tag;
                } else if (c == '>') {
                    break;
                }
            }
        }
    }
    return std::string_view::npos;
}

// The first error the parser met; those after it mostly follow from it.
struct FirstError {
    bool seen = false;
    std::string message;
    long line = 0;
    long column = 0;

    // The parser's structured error channel; its data is the parser context.
    static void keep(void* data, xmlError* error);
};

// What one parse hands to its callbacks: its first error, and what an element that ended right
// below the root becomes at once.
struct Session {
    FirstError first;
    std::function<bool(const xmlNode* element)> ended; // true: converted, its content may go
    std::exception_ptr failure;                        // thrown by ended: the parse stopped
    // The document's own parser: the content of an entity is parsed by one of its own, which
    // shares the callbacks and this session but whose elements belong to the entity.
    const xmlParserCtxt* context = nullptr;
};

void FirstError::keep(void* data, xmlError* error) {
    auto* session = static_cast<Session*>(static_cast<xmlParserCtxt*>(data)->_private);
    if (session == nullptr) return;
    FirstError* first = &session->first;
    if (first->seen || error == nullptr || error->level != XML_ERR_FATAL) return;
    first->seen = true;
    first->message = error->message != nullptr ? error->message : "";
    first->line = error->line;
    first->column = error->int2;
}

// Ends an element as the library does. One right below the root is then converted at once and
// its content freed, so that the tree of a long list of records never holds more than one of
// them; its emptied node stays, so that the library's bookkeeping of the root's children holds.
void endElement(void* data, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    const Libxml2& library = libxml2();
    library.sax2EndElementNs(data, localname, prefix, uri);
    auto* context = static_cast<xmlParserCtxt*>(data);
    auto* session = static_cast<Session*>(context->_private);
    if (session == nullptr || context != session->context || context->nodeNr != 1 || context->node == nullptr ||
        session->failure)
        return;
    xmlNode* element = context->node->last;
    if (element == nullptr || element->type != XML_ELEMENT_NODE) return;
    try {
        if (!session->ended(element)) return;
    } catch (...) {
        // Nothing may be thrown through the library.
        session->failure = std::current_exception();
        library.stopParser(context);
        return;
    }
    library.freeNodeList(element->children);
    element->children = element->last = nullptr;
    library.freePropList(element->properties);
    element->properties = nullptr;
}

// What the library found wrong and where, counted in the whole text, of which the parser saw
// what follows before.
std::string parseError(std::string_view before, const FirstError& error) {
    std::string_view message(error.message);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
    if (!error.seen || message.empty()) return "Parsing XML: the document is not well-formed";
    long column = error.column;
    const std::size_t lastBreak = before.rfind('\n');
    if (error.line == 1)
        column +=
            static_cast<long>(lastBreak == std::string_view::npos ? before.size() : before.size() - lastBreak - 1);
    const long line = error.line + static_cast<long>(std::count(before.begin(), before.end(), '\n'));
    char where[64];
    std::snprintf(where, sizeof where, "Parsing XML: (line %ld, column %ld): ", line, column);
    return std::string(where) + std::string(message);
}

// The character data of node lists, entity references resolved, within one budget of bytes
// for the whole document.
class Texts {
public:
    explicit Texts(std::size_t budget) : left(budget) {}

    // "" when the list holds no character data.
    std::string operator()(const xmlNode* nodes) {
        std::string out;
        collect(nodes, out, 0);
        return out;
    }

private:
    void collect(const xmlNode* nodes, std::string& out, std::size_t depth) {
        for (const xmlNode* node = nodes; node != nullptr; node = node->next) {
            switch (node->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                append(node->content, out);
                break;
            case XML_ENTITY_REF_NODE:
                if (const xmlEntity* entity = libxml2().getDocEntity(node->doc, node->name)) {
                    if (depth >= Parser::depthLimit) throw std::length_error("The XML entities are nested too deeply");
                    collect(entity->children, out, depth + 1);
                } else {
                    append(node->content, out);
                }
                break;
            default:
                break;
            }
        }
    }

    void append(const xmlChar* content, std::string& out) {
        if (content == nullptr) return;
        const std::string_view piece(reinterpret_cast<const char*>(content));
        if (piece.size() > left) throw std::length_error("The XML entities expand too far");
        left -= piece.size();
        out.append(piece);
    }

    std::size_t left;
};

std::string_view name(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// The name as written, its prefix kept, so that names of two namespaces stay apart; a prefixed
// name is spelled into the buffer.
std::string_view qualified(const xmlNs* space, const xmlChar* local, std::string& buffer) {
    if (space == nullptr || space->prefix == nullptr) return name(local);
    buffer.assign(name(space->prefix));
    buffer += ':';
    buffer += name(local);
    return buffer;
}

Value key(std::string_view text, Allocator& allocator) {
    return Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// The first member of each name of one object, so that many distinct children do not cost
// a scan of the object each. Small objects are scanned.
class Members {
public:
    explicit Members(Value& object) : object(object) {}

    // The value of the first member of that name, or nullptr.
    Value* find(std::string_view name) {
        if (object.MemberCount() < indexFrom) {
            for (auto& member : object.GetObject())
                if (std::string_view(member.name.GetString(), member.name.GetStringLength()) == name)
                    return &member.value;
            return nullptr;
        }
        for (; indexed < object.MemberCount(); ++indexed) {
            const auto& member = object.MemberBegin()[indexed];
            index.try_emplace(std::string_view(member.name.GetString(), member.name.GetStringLength()), indexed);
        }
        const auto found = index.find(name);
        return found == index.end() ? nullptr : &object.MemberBegin()[found->second].value;
    }

    // Forgets everything when the object was replaced by a fresh one.
    void reset() {
        index.clear();
        indexed = 0;
    }

private:
    static constexpr rapidjson::SizeType indexFrom = 16;
    Value& object;
    std::unordered_map<std::string_view, rapidjson::SizeType> index;
    rapidjson::SizeType indexed = 0;
};

// "value", then "_value", "__value", ...: the first name the object does not hold, found in
// one pass over its members.
std::string textName(const Value& object) {
    std::vector<bool> taken; // taken[n]: n underscores and "value"
    for (const auto& member : object.GetObject()) {
        const std::string_view name(member.name.GetString(), member.name.GetStringLength());
        const auto underscores = name.find_first_not_of('_');
        if (underscores == std::string_view::npos || name.substr(underscores) != "value") continue;
        if (taken.size() <= underscores) taken.resize(underscores + 1);
        taken[underscores] = true;
    }
    std::size_t free = 0;
    while (free < taken.size() && taken[free]) ++free;
    return std::string(free, '_') + "value";
}

// Type is the scalar typing: a callable from a text to a value.
template <typename Type> class Reader {
public:
    Reader(Type type, Allocator& allocator, Texts& text) : type(std::move(type)), allocator(allocator), text(text) {}

    // The attributes up to the first without a name or a value node, typed, added to object;
    // one whose name a child element took joins it as a repeated name.
    void attributes(const xmlNode* element, Value& object) {
        // The parser refuses a tag that holds one name twice: only members already there can clash.
        const bool fresh = object.ObjectEmpty();
        Members members(object);
        for (const xmlAttr* attribute = element->properties;
             attribute != nullptr && attribute->name != nullptr && attribute->children != nullptr;
             attribute = attribute->next) {
            std::string spelled;
            const std::string_view attributeName = qualified(attribute->ns, attribute->name, spelled);
            Value* existing = fresh ? nullptr : members.find(attributeName);
            if (existing == nullptr)
                object.AddMember(key(attributeName, allocator), type(text(attribute->children)), allocator);
            else
                add(object, existing, attributeName) = type(text(attribute->children));
        }
    }

    // The element nodes of a sibling list into target.
    void walk(const xmlNode* nodes, Value& target, std::size_t depth) {
        if (depth > Parser::depthLimit) throw std::length_error("The XML document is nested too deeply");
        Members members(target);
        for (const xmlNode* node = nodes; node != nullptr; node = node->next) {
            if (node->type != XML_ELEMENT_NODE) continue;
            if (!target.IsObject()) {
                target.SetObject();
                members.reset();
            }
            convert(node, target, members, depth);
        }
    }

    // One element node into target, an object whose members are indexed by members.
    void convert(const xmlNode* node, Value& target, Members& members, std::size_t depth) {
        std::string spelled; // outlives the walk of the children, which use their own
        const std::string_view element = qualified(node->ns, node->name, spelled);
        Value* existing = members.find(element);
        const bool attributed = node->properties != nullptr;
        if (node->children == nullptr && !attributed) {
            // An empty element stands for true, in its place among elements of its name.
            add(target, existing, element).SetBool(true);
        } else if (node->children == nullptr) {
            attributes(node, add(target, existing, element));
        } else if (libxml2().childElementCount(const_cast<xmlNode*>(node)) == 0) {
            Value& slot = add(target, existing, element);
            attributes(node, slot);
            const std::string member = textName(slot);
            Value content = type(text(node->children));
            if (attributed)
                slot.AddMember(key(member, allocator), content, allocator);
            else
                slot = content;
        } else if (existing == nullptr) {
            Value children(rapidjson::kObjectType);
            walk(node->children, children, depth + 1);
            attributes(node, children);
            target.AddMember(key(element, allocator), children, allocator);
        } else {
            Value& slot = add(target, existing, element);
            walk(node->children, slot, depth + 1);
            attributes(node, slot);
        }
    }

    // A value under that name in target: a member of its own, or one more element of the
    // array that a repeated name turns into. The value is moved.
    void place(Value& target, Members& members, std::string_view name, Value& value) {
        Value* existing = members.find(name);
        if (existing == nullptr)
            target.AddMember(key(name, allocator), value, allocator);
        else
            add(target, existing, name) = value;
    }

private:
    // A new empty object for one more element of that name: the member itself, or the last
    // element of the array that a repeated name turns it into.
    Value& add(Value& target, Value* existing, std::string_view element) {
        if (existing == nullptr) {
            target.AddMember(key(element, allocator), Value(rapidjson::kObjectType), allocator);
            return (target.MemberEnd() - 1)->value;
        }
        if (!existing->IsArray()) {
            Value list(rapidjson::kArrayType);
            list.PushBack(*existing, allocator); // moves the old value
            *existing = list;
        }
        existing->PushBack(Value(rapidjson::kObjectType), allocator);
        return (*existing)[existing->Size() - 1];
    }

    Type type;
    Allocator& allocator;
    Texts& text;
};

} // namespace

rapidjson::Document Parser::xml(const std::string& source) {
    begin();
    rapidjson::Document result(rapidjson::kObjectType);
    if (source.empty()) return result;
    const std::lock_guard hold(mtx);
    try {
        const auto first = source.find('<');
        const auto last = source.rfind('>');
        if (first == std::string::npos || last == std::string::npos) {
            fail("Data received is not as expected", qel::Log::flag_t::WARNING);
            return result;
        }
        // Words around the markup are ignored.
        const std::size_t length = last >= first ? last - first + 1 : source.size() - first;
        if (length > static_cast<std::size_t>(INT_MAX)) throw std::length_error("The XML document is too large");
        const std::string_view markup(source.data() + first, length);
        if (const auto crowded = crowdedTag(markup); crowded != std::string_view::npos) {
            failure.store(true, std::memory_order_relaxed);
            log->print("Parsing XML: (offset %zu): a tag holds more than %zu attributes", qel::Log::flag_t::CRITICAL,
                       first + crowded, attributeLimit);
            return result;
        }
        const Libxml2& library = libxml2();
        if (!library.ready) {
            log->print("The XML library %s could not be opened: %s", qel::Log::flag_t::CRITICAL, EZO_LIBXML2_SONAME,
                       library.error.c_str());
            failure.store(true, std::memory_order_relaxed);
            return result;
        }
        const std::unique_ptr<xmlParserCtxt, ContextFree> context(library.newParserCtxt());
        if (!context) throw std::bad_alloc();
        library.dictSetLimit(context->dict, dictionaryLimit);
        auto& allocator = result.GetAllocator();
        // The document's own text is read once; entities may add the allowance to it.
        Texts texts(source.size() + expansionAllowance);
        Reader reader(
            [this, &allocator](const std::string& text) {
                return Scalar::typed(framework, Scalar::format_t::XML, text, allocator);
            },
            allocator, texts);
        // The root's member, made when its first element ends (or after the parse).
        Value* content = nullptr;
        std::optional<Members> members;
        const auto open = [&](const xmlNode* root) {
            std::string spelled;
            result.AddMember(key(qualified(root->ns, root->name, spelled), allocator), Value(rapidjson::kObjectType),
                             allocator);
            content = &(result.MemberEnd() - 1)->value;
            reader.attributes(root, *content);
            members.emplace(*content);
        };
        // The elements of a root without attributes go to the document as they end: the root's
        // own text then never becomes a member among them, so nothing after them changes them.
        // Each is built aside and copied in at its size (the allocator keeps the room an object
        // first takes, sixteen members).
        bool streamed = false;
        char scratchRoom[16384];
        rapidjson::MemoryPoolAllocator<> scratch(scratchRoom, sizeof scratchRoom);
        Reader aside(
            [this, &scratch](const std::string& text) {
                return Scalar::typed(framework, Scalar::format_t::XML, text, scratch);
            },
            scratch, texts);
        Session session;
        session.ended = [&](const xmlNode* element) {
            if (content == nullptr) {
                open(element->parent);
                streamed = element->parent->properties == nullptr;
            }
            if (!streamed) return false;
            {
                Value holder(rapidjson::kObjectType);
                Members one(holder);
                aside.convert(element, holder, one, 1);
                auto& built = *holder.MemberBegin();
                Value copy(built.value, allocator);
                reader.place(*content, *members, std::string_view(built.name.GetString(), built.name.GetStringLength()),
                             copy);
            }
            scratch.Clear();
            return true;
        };
        context->_private = &session;
        session.context = context.get();
        context->sax->serror = FirstError::keep;
        context->sax->endElementNs = endElement;
        // Never the network; short texts are kept inside their nodes, which saves allocations.
        // The library prints nothing itself: it would repeat each recoverable error (and a
        // piece of the text) once per occurrence, hundreds of megabytes for a large text.
        constexpr int options = XML_PARSE_NONET | XML_PARSE_COMPACT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
        const std::unique_ptr<xmlDoc, DocumentFree> doc(
            library.ctxtReadMemory(context.get(), markup.data(), static_cast<int>(length), nullptr, nullptr, options));
        if (session.failure) std::rethrow_exception(session.failure);
        if (!doc) {
            result.SetObject();
            if (library.dictGetUsage(context->dict) >= dictionaryLimit)
                fail("The XML document holds too many distinct names");
            else
                fail(parseError(std::string_view(source).substr(0, first), session.first).c_str());
            return result;
        }
        const xmlNode* root = library.docGetRootElement(doc.get());
        if (root == nullptr) {
            result.SetObject();
            fail("Data received is not as expected", qel::Log::flag_t::WARNING);
            return result;
        }
        if (content == nullptr) open(root);
        if (root->children != nullptr && !streamed) {
            // The root's own text counts once trimmed; with attributes it is one more member.
            std::string own = texts(root->children);
            framework->transform(own, qel::Framework::transform_t::TRIM);
            if (!own.empty()) {
                const std::string member = textName(*content);
                Value typedText = Scalar::typed(framework, Scalar::format_t::XML, own, allocator);
                if (root->properties != nullptr)
                    content->AddMember(key(member, allocator), typedText, allocator);
                else
                    *content = typedText;
            }
            reader.walk(root->children, *content, 1);
        }
    } catch (const std::exception& error) {
        // Part of a document is not the document.
        result.SetObject();
        fail(error.what());
    }
    return result;
}

} // namespace orvel
