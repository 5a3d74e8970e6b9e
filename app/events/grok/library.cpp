/*
 * Keeps two tables of named expressions, built-in and user-supplied, and takes user ones singly or
 * as members of a JSON object. Every registration ends in store(), which expands the text before
 * saving it and runs while pattern() holds patternLock. A change to the tables is followed by
 * forget(), which drops the compiled cache under its own lock, so later lookups do not meet
 * results built on old names. Registration and removal log a std::exception instead of passing it
 * on.
 */
#include "app/events/grok.hpp"

#include <exception>
#include <unordered_set>

namespace orvel {

Grok::Grok(const qel::Framework* framework, const qel::Log* log) : framework(framework), log(log) {
    for (const Builtin& row : builtins()) pattern(row.name, row.express, event_t::INTERNAL);
}

Grok::~Grok() = default;

void Grok::critical(const char* text) const {
    // The text travels as the argument of "%s", so a "%{A}" quoted in a message is not read as a
    // format.
    if (log != nullptr) log->print("%s", qel::Log::flag_t::CRITICAL, text);
}

void Grok::forget() const {
    // The entries and their byte count change together under one lock. An id whose entry is
    // dropped here gets NONE from match() and an empty string from get().
    std::lock_guard<std::mutex> lock(cacheLock);
    cache.clear();
    cachedBytes = 0;
}

void Grok::pattern(const std::string& name, const std::string& express, event_t event) {
    if (name.empty() || express.empty()) return;
    try {
        bool stored = false;
        {
            std::lock_guard<std::mutex> lock(patternLock);
            stored = store(name, express, event);
        }
        // A name unknown to an expression compiled before may resolve now.
        if (stored) forget();
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void Grok::pattern(const std::string& name, const std::string& express) { pattern(name, express, event_t::EXTERNAL); }

bool Grok::store(const std::string& name, const std::string& express, event_t event) const {
    table_t* table = event == event_t::INTERNAL ? &internal : event == event_t::EXTERNAL ? &external : nullptr;
    // The first text stored under a name stays; a user pattern has to be removed before its name
    // can be given another. Only the target table is checked, so a user pattern may share the name
    // of a built-in.
    if (table == nullptr || table->contains(name)) return false;
    std::string copy = express;
    removeBrackets(copy);
    // The name being registered counts as active when a reference to it would resolve to
    // this very pattern, so "A" = "x%{A}" is caught here instead of looping later.
    std::vector<std::string> active;
    // A user pattern named like a built-in is not active, because lookup() tries the built-ins
    // first: with a built-in A, the user pattern "A" = "x%{A}" refers to the built-in and is no
    // loop.
    if (event == event_t::INTERNAL || !internal.contains(name)) active.push_back(name);
    fields_t dropped;
    if (!expand(copy, false, dropped, active) || copy.empty()) return false;
    if (table == &external) {
        // The text is counted at its expanded size, not as written, together with its name. A
        // total exactly at the limit is still accepted.
        if (externalBytes + name.size() + copy.size() > userPatternLimit) {
            critical(("GROK pattern \"" + name + "\" is refused: the user patterns would exceed " +
                      std::to_string(userPatternLimit) + " bytes")
                         .c_str());
            return false;
        }
        externalBytes += name.size() + copy.size();
    }
    return table->try_emplace(name, std::move(copy)).second;
}

const std::string* Grok::lookup(const std::string& name) const {
    if (auto found = internal.find(name); found != internal.end()) return &found->second;
    if (auto found = external.find(name); found != external.end()) return &found->second;
    return nullptr;
}

std::string Grok::stored(const std::string& name, event_t table) const {
    const table_t* source = table == event_t::INTERNAL ? &internal : table == event_t::EXTERNAL ? &external : nullptr;
    // store() refuses empty texts, so an empty result from here means that the name is not in the
    // table asked for.
    if (source == nullptr) return {};
    const auto found = source->find(name);
    return found == source->end() ? std::string() : found->second;
}

void Grok::patterns(const rapidjson::Value& document) {
    if (!document.IsObject() || document.MemberCount() == 0) return;
    try {
        // Members that start with a plain reference wait, so that their registration can
        // expand what they start with; the first member of a name wins.
        std::vector<std::pair<std::string, std::string>> deferred;
        std::unordered_map<std::string, std::size_t> waiting;
        for (const auto& member : document.GetObject()) {
            if (!member.value.IsString()) continue;
            std::string name(member.name.GetString(), member.name.GetStringLength());
            std::string express(member.value.GetString(), member.value.GetStringLength());
            const Reference first = variable(express);
            if (first.start != 0 && first.colon == 0) {
                if (waiting.try_emplace(name, deferred.size()).second)
                    deferred.emplace_back(std::move(name), std::move(express));
            } else {
                // These members are registered at once, so they are in place before the first
                // deferred one is expanded.
                pattern(name, express, event_t::EXTERNAL);
            }
        }
        // A waiting member goes after the waiting member it starts with, so chains within
        // the file register in dependency order; a cycle is cut where it closes.
        std::vector<uint8_t> state(deferred.size(), 0); // 0 waiting, 1 on the chain, 2 done
        std::vector<std::size_t> chain;
        // With A = "%{B}x", B = "%{C}", C = "%{D}" waiting and D already registered, the chain
        // from A is A, B, C and ends because D is not waiting. It is then registered backwards as
        // C, B, A, and the later starts at B and C find state 2 and do nothing.
        for (std::size_t start = 0; start < deferred.size(); ++start) {
            std::size_t at = start;
            // A member already on the chain (a cycle) or already done ends the walk. Members
            // beyond the depth cap keep state 0 and get a turn of their own from the outer loop.
            while (state[at] == 0 && chain.size() < expansionDepth) {
                state[at] = 1;
                chain.push_back(at);
                const std::string& express = deferred[at].second;
                const Reference first = variable(express);
                const auto next = waiting.find(express.substr(first.start, first.length));
                if (next == waiting.end()) break;
                at = next->second;
            }
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                pattern(deferred[*it].first, deferred[*it].second, event_t::EXTERNAL);
                state[*it] = 2;
            }
            chain.clear();
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void Grok::removePattern(const std::string& name) {
    if (name.empty() || external.empty()) return;
    try {
        {
            std::lock_guard<std::mutex> lock(patternLock);
            const auto found = external.find(name);
            if (found == external.end()) return;
            // This takes back exactly what store() added, the name plus the expanded text, and
            // must come before the erase, which invalidates the iterator.
            externalBytes -= found->first.size() + found->second.size();
            external.erase(found);
        }
        // The block above has released patternLock by now, so this path never holds it while
        // waiting for cacheLock.
        forget();
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void Grok::clearPatterns() {
    if (external.empty()) return;
    try {
        {
            std::lock_guard<std::mutex> lock(patternLock);
            // Swapping with an empty temporary, unlike clear(), also gives up the storage the
            // container would otherwise keep.
            std::map<uint64_t, std::string>().swap(references);
            table_t().swap(external);
            externalBytes = 0;
        }
        forget();
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

} // namespace orvel
