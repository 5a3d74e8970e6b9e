// The cache file of orvel::Currency and its lock: the path, the merge of what other processes
// wrote, the rewrite through an exclusive temporary file, and the lock file's lease.
#include "app/currency.hpp"
#include "app/currency/json.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"
#include "sys/platform/accounts.hpp"
#include "sys/platform/cachefile.hpp"
#include "sys/platform/files.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <thread>

namespace orvel {

namespace {

using currency::member;
using currency::text;

using transform_t = qel::Framework::transform_t;
using flag_t = qel::Log::flag_t;

// A lock file younger than this (seconds) belongs to a process still at work.
constexpr int64_t kLockPeriod = 20;
// The first attempt may find an abandoned lock and remove it; the second then creates a new one.
// With a single attempt, a stale lock would cost its finder the lease.
constexpr int kLockAttempts = 2;
// How long a rewrite waits for a lock another process holds, and how often it looks again.
constexpr auto kLeaseWait = std::chrono::seconds(2);
// At this interval a full wait of two seconds looks about 200 times.
constexpr auto kLeasePoll = std::chrono::milliseconds(10);
// Names tried for the temporary file of one rewrite.
constexpr int kTempAttempts = 8;
// Largest cache file that is read.
constexpr uint64_t kCacheLimit = uint64_t{8} * 1024 * 1024;
// Starts with the separator because `cache()` strips trailing slashes from the directory before
// appending it.
constexpr const char* kFileName = "/ezo-currency.json";

} // namespace

// `release` has to come first: it builds the lock file's name from `cachePath`, so after the
// assignment it would look for the lock beside the new path. The tables are kept, and `forget`
// makes the next read merge the new file into them.
void Currency::cache(const std::string& path) {
    release();
    cachePath = fmk->transform(path, transform_t::TRIM);
    forget();
}

std::string Currency::cache() const {
    std::string directory;
    for (const char* name : {"TEMP", "TMPDIR"})
        if (qel::platform::environment(name, directory) && !directory.empty()) break;
    // Tested before the slashes are stripped, so a directory of "/" still means the root
    // ("/ezo-currency.json") and is not mistaken for an unset one.
    if (directory.empty()) return std::string(".") + kFileName;
    // "/tmp/" and "/" give one separator, not two.
    while (!directory.empty() && directory.back() == '/') directory.pop_back();
    return directory + kFileName;
}

// A true result does not imply `locked`: with no cache path, or where no lock file can be made,
// the caller goes on without one and `release` later has nothing to remove.
bool Currency::lease() {
    if (cachePath.empty() || locked) return true;
    const std::string lockPath = cachePath + ".lock";
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        switch (qel::platform::createNew(lockPath, nullptr, 0)) {
        case qel::platform::create_t::CREATED:
            locked = true;
            return true;
        case qel::platform::create_t::EXISTS:
            break;
        default:
            return true; // no lock can be had here: work without one
        }
        // When the stamp fails, the lock has probably vanished since the attempt to create it, and
        // the loop simply tries again.
        qel::platform::FileStamp lock;
        if (qel::platform::stamp(lockPath, lock)) {
            // The stamp is in nanoseconds and `now` in seconds, hence the division. A lock 19
            // seconds old still refuses the lease; at 20 seconds it is removed and the next
            // attempt creates a new one.
            if (now() - lock.modified / 1'000'000'000 < kLockPeriod) return false;
            qel::platform::removeFile(lockPath);
        }
    }
    // Reached when the last attempt met an existing lock too, for example one that another process
    // created right after the stale one was removed.
    return false;
}

bool Currency::awaitLease() {
    // The steady clock keeps a change of the system time from stretching or cutting the wait. The
    // deadline is looked at only after a refused lease, so at least one attempt is made.
    const auto deadline = std::chrono::steady_clock::now() + kLeaseWait;
    while (!lease()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kLeasePoll);
    }
    return true;
}

// Does nothing unless this object created the lock, which lets `load`, `cache` and the destructor
// call it without asking first.
void Currency::release() {
    if (!locked) return;
    locked = false;
    qel::platform::removeFile(cachePath + ".lock");
}

void Currency::reread() {
    forget();
    read();
}

// Failures leave the tables as they were, so callers go on with what they already have and get no
// result to check.
void Currency::read() {
    if (cachePath.empty()) return;
    try {
        qel::platform::FileStamp seen;
        if (!qel::platform::stamp(cachePath, seen)) return;
        // `need` calls this for each conversion; an unchanged file costs one stamp and no parsing.
        if (seen.modified == fileTime && static_cast<int64_t>(seen.size) == fileSize) return;
        // Recorded before the content is judged, so a file that is refused or does not parse is
        // not read, or warned about, again until it changes.
        fileTime = seen.modified;
        fileSize = static_cast<int64_t>(seen.size);

        std::vector<char> data;
        qel::platform::FileStamp opened;
        // A path that is no regular file, or belongs to someone else, is rejected on its stamp
        // alone and not opened.
        const auto outcome = seen.regular && seen.owner == qel::platform::effectiveUser()
                                 ? qel::platform::readOwned(cachePath, kCacheLimit, data, opened)
                                 : qel::platform::read_t::FOREIGN;
        if (outcome == qel::platform::read_t::FOREIGN) {
            if (log != nullptr)
                log->print("Currency cache \"%s\" is not a file of the current user and is ignored", flag_t::WARNING,
                           cachePath.c_str());
            return;
        }
        if (outcome == qel::platform::read_t::TOO_LARGE) {
            if (log != nullptr)
                log->print("Currency cache \"%s\" is larger than %llu bytes and is ignored", flag_t::WARNING,
                           cachePath.c_str(), static_cast<unsigned long long>(kCacheLimit));
            return;
        }
        if (outcome != qel::platform::read_t::READ) return;
        // What was actually read is what this object has now seen.
        fileTime = opened.modified;
        fileSize = static_cast<int64_t>(opened.size);

        size_t skip = 0;
        // Skips a UTF-8 byte order mark, which the parser is not asked to handle here.
        if (data.size() >= 3 && data[0] == '\xEF' && data[1] == '\xBB' && data[2] == '\xBF') skip = 3;
        if (data.size() == skip) return;
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseIterativeFlag>(data.data() + skip, data.size() - skip);
        // A damaged file contributes nothing; the next successful `write` replaces it.
        if (doc.HasParseError() || !doc.IsObject()) return;
        merge(doc);
    } catch (const std::exception& e) {
        critical(e.what());
    }
}

// The three tables merge by different rules: rates are swapped as a whole when the file's are
// newer, a coin's price is taken per code when newer, and of two miss times the later stays. Coins
// and misses are added or updated here, never removed, which `need` relies on after a reread.
void Currency::merge(const rapidjson::Document& doc) {
    // Each entry of an object member whose name is a valid code, with that code.
    const auto entries = [this, &doc](const char* name, const auto& take) {
        const auto* object = member(doc, name);
        if (object == nullptr || !object->IsObject()) return;
        for (const auto& entry : object->GetObject()) {
            const std::string code = symbol(text(entry.name));
            if (!code.empty()) take(code, entry.value);
        }
    };

    // All rates belong to one base and one fetch time, so two tables are never mixed entry by
    // entry. On equal dates this object keeps its own.
    if (const auto* date = member(doc, "date"); date && date->IsInt64() && date->GetInt64() > ratesDate) {
        std::unordered_map<std::string, Rate> table;
        entries("rates", [&table](const std::string& code, const rapidjson::Value& entry) {
            const auto* value = member(entry, "value");
            const auto* fiat = member(entry, "fiat");
            // `convert` divides by a rate, so zero and negative values must not get into the
            // table.
            if (!value || !value->IsNumber() || !(value->GetDouble() > 0) || !fiat || !fiat->IsBool()) return;
            table.emplace(code, Rate{fiat->GetBool(), value->GetDouble()});
        });
        // A newer date with no usable rate leaves the present table and its date alone.
        if (!table.empty()) {
            rateTable = std::move(table);
            ratesDate = date->GetInt64();
        }
    }

    entries("coins", [this](const std::string& code, const rapidjson::Value& entry) {
        const auto* id = member(entry, "id");
        const auto* usd = member(entry, "usd");
        const auto* when = member(entry, "date");
        if (!id || !id->IsString() || !usd || !usd->IsNumber() || !when || !when->IsInt64()) return;
        // Ids are joined with commas into a price query and cut off at "&", so only ids made of
        // code characters can be accepted.
        const std::string name = text(*id);
        // An empty id could never be priced.
        if (name.empty() || symbol(name) != name) return;
        // Creates a blank coin for a new code. The test for an empty id below then takes the
        // file's entry even at date 0, as a coin found but not yet priced has; comparing dates
        // alone (0 < 0) would leave it without an id.
        Coin& coin = coinTable[code];
        if (coin.id.empty() || coin.date < when->GetInt64()) {
            coin.id = name;
            coin.usd = usd->GetDouble();
            coin.date = when->GetInt64();
        }
        // Merged apart from the price: a recent request in one process keeps the coin in the price
        // batches of the others, even if the price here is newer.
        if (const auto* used = member(entry, "used"); used && used->IsInt64())
            coin.used = std::max(coin.used, used->GetInt64());
    });

    entries("unknown", [this](const std::string& code, const rapidjson::Value& entry) {
        // Works because "coins" was merged just before: a code resolved here or in the file itself
        // does not become a miss.
        if (!entry.IsInt64() || coinTable.contains(code)) return;
        int64_t& miss = missTable[code];
        miss = std::max(miss, entry.GetInt64());
    });
}

// Member names and value types must match what `merge` checks. A date written as a double, for
// instance, would make it skip the entry without a message.
std::string Currency::serialise() const {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
    // A member of the file: an object keyed by code, each entry written by its own writer.
    const auto table = [&out](const char* name, const auto& entries, const auto& write) {
        out.Key(name);
        out.StartObject();
        for (const auto& [code, entry] : entries) {
            out.Key(code.data(), static_cast<rapidjson::SizeType>(code.size()));
            write(entry);
        }
        out.EndObject();
    };
    out.StartObject();
    out.Key("date");
    out.Int64(ratesDate);
    table("rates", rateTable, [&out](const Rate& rate) {
        out.StartObject();
        out.Key("value");
        out.Double(rate.value);
        out.Key("fiat");
        out.Bool(rate.fiat);
        out.EndObject();
    });
    table("coins", coinTable, [&out](const Coin& coin) {
        out.StartObject();
        out.Key("id");
        out.String(coin.id.data(), static_cast<rapidjson::SizeType>(coin.id.size()));
        out.Key("usd");
        out.Double(coin.usd);
        out.Key("date");
        out.Int64(coin.date);
        out.Key("used");
        out.Int64(coin.used);
        out.EndObject();
    });
    table("unknown", missTable, [&out](int64_t time) { out.Int64(time); });
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void Currency::write() {
    if (cachePath.empty()) return;
    try {
        // Whatever this object saw before, the file as it is now: others may have
        // written since, at the same size and within the same clock tick.
        reread();
        // Has to follow the merge, or the new file would drop entries other processes added since
        // the last read.
        const std::string content = serialise();
        // The usual name first; another only when something already sits there.
        std::string temp = fmk->format("%s.%d.tmp", cachePath.c_str(), qel::platform::processId());
        std::random_device entropy;
        auto made = qel::platform::create_t::NONE;
        for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
            if (attempt > 0)
                temp = fmk->format("%s.%d.%08x.tmp", cachePath.c_str(), qel::platform::processId(), entropy());
            made = qel::platform::createNew(temp, content.data(), content.size());
            // A result other than EXISTS ends the search: either the file was made, or the failure
            // is one a different name is not expected to cure.
            if (made != qel::platform::create_t::EXISTS) break;
        }
        if (made != qel::platform::create_t::CREATED) {
            if (log != nullptr)
                log->print("Replacing \"%s\" with \"%s\" failed", flag_t::WARNING, cachePath.c_str(), temp.c_str());
            return;
        }
        // The cache file is not written in place; the complete temporary file takes its name. If
        // that fails, the temporary file is removed and the old cache stays.
        if (!fs.replaceAddress(temp, cachePath)) {
            qel::platform::removeFile(temp);
            return;
        }
        qel::platform::FileStamp written;
        // Remembers this object's own rewrite, so that the next `read` does not parse it back.
        if (qel::platform::stamp(cachePath, written)) {
            fileTime = written.modified;
            fileSize = static_cast<int64_t>(written.size);
        }
    } catch (const std::exception& e) {
        critical(e.what());
    }
}

} // namespace orvel
