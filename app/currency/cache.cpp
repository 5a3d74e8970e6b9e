// The cache file of orvel::Currency and its lock: the path, the merge of what other processes
// wrote, the rewrite through an exclusive temporary file, and the lock file's lease.
#include "app/currency.hpp"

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

using transform_t = qel::Framework::transform_t;
using flag_t = qel::Log::flag_t;

// A lock file younger than this (seconds) belongs to a process still at work.
constexpr int64_t kLockPeriod = 20;
constexpr int kLockAttempts = 2;
// How long a rewrite waits for a lock another process holds, and how often it looks again.
constexpr auto kLeaseWait = std::chrono::seconds(2);
constexpr auto kLeasePoll = std::chrono::milliseconds(10);
// Names tried for the temporary file of one rewrite.
constexpr int kTempAttempts = 8;
// Largest cache file that is read.
constexpr uint64_t kCacheLimit = uint64_t{8} * 1024 * 1024;
constexpr const char* kFileName = "/ezo-currency.json";

const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

std::string text(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

} // namespace

void Currency::cache(const std::string& path) {
    release();
    cachePath = fmk->transform(path, transform_t::TRIM);
    forget();
}

std::string Currency::cache() const {
    std::string directory;
    for (const char* name : {"TEMP", "TMPDIR"})
        if (qel::platform::environment(name, directory) && !directory.empty()) break;
    if (directory.empty()) return std::string(".") + kFileName;
    // "/tmp/" and "/" give one separator, not two.
    while (!directory.empty() && directory.back() == '/') directory.pop_back();
    return directory + kFileName;
}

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
        qel::platform::FileStamp lock;
        if (qel::platform::stamp(lockPath, lock)) {
            if (now() - lock.modified / 1'000'000'000 < kLockPeriod) return false;
            qel::platform::removeFile(lockPath);
        }
    }
    return false;
}

bool Currency::awaitLease() {
    const auto deadline = std::chrono::steady_clock::now() + kLeaseWait;
    while (!lease()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kLeasePoll);
    }
    return true;
}

void Currency::release() {
    if (!locked) return;
    locked = false;
    qel::platform::removeFile(cachePath + ".lock");
}

void Currency::reread() {
    forget();
    read();
}

void Currency::read() {
    if (cachePath.empty()) return;
    try {
        qel::platform::FileStamp seen;
        if (!qel::platform::stamp(cachePath, seen)) return;
        if (seen.modified == fileTime && static_cast<int64_t>(seen.size) == fileSize) return;
        fileTime = seen.modified;
        fileSize = static_cast<int64_t>(seen.size);

        std::vector<char> data;
        qel::platform::FileStamp opened;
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
        if (data.size() >= 3 && data[0] == '\xEF' && data[1] == '\xBB' && data[2] == '\xBF') skip = 3;
        if (data.size() == skip) return;
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseIterativeFlag>(data.data() + skip, data.size() - skip);
        if (doc.HasParseError() || !doc.IsObject()) return;
        merge(doc);
    } catch (const std::exception& e) {
        critical(e.what());
    }
}

void Currency::merge(const rapidjson::Document& doc) {
    const auto* date = member(doc, "date");
    const auto* entries = member(doc, "rates");
    if (date && date->IsInt64() && date->GetInt64() > ratesDate && entries && entries->IsObject()) {
        std::unordered_map<std::string, Rate> table;
        for (const auto& entry : entries->GetObject()) {
            const std::string code = symbol(text(entry.name));
            const auto* value = member(entry.value, "value");
            const auto* fiat = member(entry.value, "fiat");
            if (code.empty() || !value || !value->IsNumber() || !(value->GetDouble() > 0) || !fiat || !fiat->IsBool())
                continue;
            table.emplace(code, Rate{fiat->GetBool(), value->GetDouble()});
        }
        if (!table.empty()) {
            rateTable = std::move(table);
            ratesDate = date->GetInt64();
        }
    }

    if (const auto* coins = member(doc, "coins"); coins && coins->IsObject()) {
        for (const auto& entry : coins->GetObject()) {
            const std::string code = symbol(text(entry.name));
            const auto* id = member(entry.value, "id");
            const auto* usd = member(entry.value, "usd");
            const auto* when = member(entry.value, "date");
            if (code.empty() || !id || !id->IsString() || !usd || !usd->IsNumber() || !when || !when->IsInt64())
                continue;
            const std::string name = text(*id);
            // An empty id could never be priced.
            if (name.empty() || symbol(name) != name) continue;
            Coin& coin = coinTable[code];
            if (coin.id.empty() || coin.date < when->GetInt64()) {
                coin.id = name;
                coin.usd = usd->GetDouble();
                coin.date = when->GetInt64();
            }
            if (const auto* used = member(entry.value, "used"); used && used->IsInt64())
                coin.used = std::max(coin.used, used->GetInt64());
        }
    }

    if (const auto* unknown = member(doc, "unknown"); unknown && unknown->IsObject()) {
        for (const auto& entry : unknown->GetObject()) {
            const std::string code = symbol(text(entry.name));
            if (code.empty() || !entry.value.IsInt64() || coinTable.contains(code)) continue;
            int64_t& miss = missTable[code];
            miss = std::max(miss, entry.value.GetInt64());
        }
    }
}

std::string Currency::serialise() const {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
    const auto key = [&out](const std::string& name) {
        out.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    };
    out.StartObject();
    out.Key("date");
    out.Int64(ratesDate);
    out.Key("rates");
    out.StartObject();
    for (const auto& [code, rate] : rateTable) {
        key(code);
        out.StartObject();
        out.Key("value");
        out.Double(rate.value);
        out.Key("fiat");
        out.Bool(rate.fiat);
        out.EndObject();
    }
    out.EndObject();
    out.Key("coins");
    out.StartObject();
    for (const auto& [code, coin] : coinTable) {
        key(code);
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
    }
    out.EndObject();
    out.Key("unknown");
    out.StartObject();
    for (const auto& [code, time] : missTable) {
        key(code);
        out.Int64(time);
    }
    out.EndObject();
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void Currency::write() {
    if (cachePath.empty()) return;
    try {
        // Whatever this object saw before, the file as it is now: others may have
        // written since, at the same size and within the same clock tick.
        reread();
        const std::string content = serialise();
        // The usual name first; another only when something already sits there.
        std::string temp = fmk->format("%s.%d.tmp", cachePath.c_str(), qel::platform::processId());
        std::random_device entropy;
        auto made = qel::platform::create_t::NONE;
        for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
            if (attempt > 0)
                temp = fmk->format("%s.%d.%08x.tmp", cachePath.c_str(), qel::platform::processId(), entropy());
            made = qel::platform::createNew(temp, content.data(), content.size());
            if (made != qel::platform::create_t::EXISTS) break;
        }
        if (made != qel::platform::create_t::CREATED) {
            if (log != nullptr)
                log->print("Replacing \"%s\" with \"%s\" failed", flag_t::WARNING, cachePath.c_str(), temp.c_str());
            return;
        }
        if (!fs.replaceAddress(temp, cachePath)) {
            qel::platform::removeFile(temp);
            return;
        }
        qel::platform::FileStamp written;
        if (qel::platform::stamp(cachePath, written)) {
            fileTime = written.modified;
            fileSize = static_cast<int64_t>(written.size);
        }
    } catch (const std::exception& e) {
        critical(e.what());
    }
}

} // namespace orvel
