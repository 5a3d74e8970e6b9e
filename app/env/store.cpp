/*
 * Fills the store from the command line, from set() and from environment variables. These all end
 * in store(), which types the text, puts it under "work" and keeps `written` in step, so that
 * text() can return the original spelling. Entries that are not valid UTF-8 are kept aside by
 * init(), and refused() later joins them with the offending variables. Without a framework nothing
 * is stored.
 */
#include "app/env.hpp"
#include "app/formats/scalar.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"
#include "sys/platform/files.hpp"

#include <exception>
#include <string_view>
#include <vector>

namespace orvel {

Env::Env(const std::string& prefix, const std::string& textKey, const qel::Framework* fmk, const qel::Log* log)
    : fs(fmk, log), textKey(textKey), prefix(prefix), fmk(fmk), log(log) {
    // A new document is null, and member searches need an object, so this precedes any use of the
    // store.
    document.SetObject();
    if (fmk != nullptr) fmk->transform(this->prefix, qel::Framework::transform_t::UPPER);
}

// The text goes through "%s", so a percent sign in it is not taken for a format.
void Env::critical(const char* text) const {
    if (log != nullptr) log->print("%s", qel::Log::flag_t::CRITICAL, text);
}

// Uses the framework unchecked: init() and refused() return early when there is none.
bool Env::utf8(const std::string& text) const {
    // Spaces are ASCII: a text of spaces alone is as valid as an empty one.
    return fmk->transform(text, qel::Framework::transform_t::TRIM).empty() ||
           fmk->is(text, qel::Framework::check_t::UTF8);
}

// Walks the entries with one piece of state, the option still waiting for a value. For "ezo -dest
// out.txt file", "dest" is first stored as "true", then replaced by "out.txt", and "file" becomes
// a loose word. An entry starting with a dash ends the wait, so a value such as -5 must be written
// "--name=-5".
void Env::init(const char* const* argv, size_t count, const std::unordered_set<std::string>& valued) {
    if (argv == nullptr || fmk == nullptr) return;
    try {
        // An option whose name or value is not UTF-8 is not stored but noted, by its name
        // alone ("" when the name is the culprit), for the caller to refuse the run.
        auto refuse = [this](const std::string& dashes, const std::string& name) {
            refusals.push_back(utf8(name) ? dashes + name : std::string());
        };
        // The option that takes the next word as its value, and its dashes.
        std::string pending;
        std::string pendingDashes;
        for (size_t i = 0; i < count && argv[i] != nullptr; ++i) {
            const std::string entry(argv[i]);
            if (entry.starts_with("--")) {
                pending.clear();
                // Only the first "=" splits: "--a=b=c" gives the name "a" and the value "b=c".
                const size_t equals = entry.find('=', 2);
                const std::string name = entry.substr(2, equals == entry.npos ? entry.npos : equals - 2);
                const std::string value = equals == entry.npos ? std::string() : entry.substr(equals + 1);
                if (!utf8(name) || !utf8(value)) {
                    refuse("--", name);
                    continue;
                }
                if (name.empty()) continue;
                // Listed before storing, so "--name=" appears in given() although store() ignores
                // its empty value.
                options.push_back({name, "--" + name});
                if (equals != entry.npos) {
                    store(name, value, true);
                    continue;
                }
                // Provisional: the next entry may replace it. It is marked as not written by the
                // user, so text() gives nothing for a bare flag.
                store(name, "true", false);
                if (valued.contains(name)) {
                    pending = name;
                    pendingDashes = "--";
                }
            } else if (entry.starts_with("-")) {
                // No "=" is looked for here, so "-a=b" is an option named "a=b". Any named
                // single-dash option waits for a value, whether or not `valued` lists it.
                const std::string name = entry.substr(1);
                pending.clear();
                if (!utf8(name)) {
                    refuse("-", name);
                    continue;
                }
                options.push_back({name, "-" + name});
                store(name, "true", false);
                if (!name.empty()) {
                    pending = name;
                    pendingDashes = "-";
                }
            } else if (!pending.empty()) {
                if (utf8(entry))
                    store(pending, entry, true);
                else
                    refuse(pendingDashes, pending);
                pending.clear();
            } else if (i > 0) {
                loose.push_back(entry);
            }
        }
        // Taken in now so that data() shows it without a query. An option already given wins, and
        // nothing happens when no option was stored.
        if (!textKey.empty() && document.HasMember("work") && !document["work"].HasMember(textKey.c_str())) {
            const std::string value = env(textKey);
            if (!value.empty()) store(textKey, value, true);
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void Env::set(const std::string& key, const std::string& value) {
    try {
        store(key, value, true);
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

// The reference holds until another root member is added, which may move this one; filename()
// therefore asks for it after adding its root members.
rapidjson::Value& Env::work() const {
    auto found = document.FindMember("work");
    if (found != document.MemberEnd()) return found->value;
    document.AddMember("work", rapidjson::Value(rapidjson::kObjectType), document.GetAllocator());
    return document["work"];
}

rapidjson::Value Env::typed(const std::string& value) const {
    return Scalar::typed(fmk, Scalar::format_t::OPTION, value, document.GetAllocator());
}

void Env::store(const std::string& key, const std::string& value, bool byUser) const {
    // An empty value never erases or replaces an earlier one.
    if (value.empty() || fmk == nullptr) return;
    auto& alloc = document.GetAllocator();
    rapidjson::Value& options = work();
    rapidjson::Value item;
    // Each piece is typed by itself, so "json|5|true" becomes an array of a text, an integer and a
    // boolean.
    if (value.find('|') != std::string::npos) {
        item.SetArray();
        std::vector<std::string> pieces;
        for (const std::string& piece : fmk->split(value, "|", pieces)) {
            if (piece.empty())
                item.PushBack(rapidjson::Value("", alloc), alloc);
            else
                item.PushBack(typed(piece), alloc);
        }
    } else {
        item = typed(value);
    }
    auto found = options.FindMember(key.c_str());
    if (found != options.MemberEnd()) {
        // Assignment moves the value in and keeps the member's place, so a repeated option stays
        // where it was first stored.
        found->value = item;
    } else {
        rapidjson::Value name(key.data(), static_cast<rapidjson::SizeType>(key.size()), alloc);
        options.AddMember(name, item, alloc);
    }
    // After "--from=a --from" the store holds the flag, and the old text "a" must go or text()
    // would still return it.
    if (byUser)
        written[key] = value;
    else
        written.erase(key);
}

// Works on a copy and reads the environment at each call, so repeated calls do not pile up names.
// After an exception the names gathered so far are returned.
std::vector<std::string> Env::refused() const {
    std::vector<std::string> names = refusals;
    try {
        if (fmk == nullptr || prefix.empty()) return names;
        for (const auto& [name, value] : qel::platform::environmentWith(prefix + "_"))
            if (!utf8(value)) names.push_back(utf8(name) ? name : std::string());
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return names;
}

// With the prefix "EZO", both "dest" and "Dest" read EZO_DEST, although the store keeps them
// apart. An unset variable and an empty one look the same. Nothing is stored here; find() and
// init() do that.
std::string Env::env(const std::string& key) const {
    try {
        if (key.empty() || prefix.empty() || fmk == nullptr) return {};
        // A name holding '=' or NUL can name no variable.
        if (key.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return {};
        const std::string name =
            fmk->format("%s_%s", prefix.c_str(), fmk->transform(key, qel::Framework::transform_t::UPPER).c_str());
        std::string value;
        if (name.empty() || !qel::platform::environment(name, value)) return {};
        return value;
    } catch (const std::exception& error) {
        critical(error.what());
        return {};
    }
}

} // namespace orvel
