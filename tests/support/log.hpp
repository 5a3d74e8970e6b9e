#pragma once
// A logger for tests: it prints nothing and keeps every line it is given, with its flag, in
// order. It is a qel::Log, so components take its address as their logger; the lines may come
// from several threads.
#include "sys/log.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ezo::test {

class RecordingLog : public qel::Log {
public:
    using flag_t = qel::Log::flag_t;
    using Line = std::pair<flag_t, std::string>;

    explicit RecordingLog(const qel::Framework* framework = nullptr) : qel::Log(framework) {
        mode({mode_t::SUBSCRIBER});
        subscribe([this](flag_t flag, const std::string& text) {
            const std::lock_guard hold(mutex);
            kept.emplace_back(flag, text);
        });
    }
    // Lines still queued by an asynchronous logger must not reach the members gone first.
    ~RecordingLog() { subscribe(nullptr); }

    std::vector<Line> lines() const {
        const std::lock_guard hold(mutex);
        return kept;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> all;
        for (const auto& [flag, text] : lines()) all.push_back(text);
        return all;
    }
    // Every line, each ended by a newline.
    std::string joined() const {
        std::string all;
        for (const auto& [flag, text] : lines()) all += text + "\n";
        return all;
    }
    std::vector<std::string> texts(flag_t only) const {
        std::vector<std::string> some;
        for (const auto& [flag, text] : lines())
            if (flag == only) some.push_back(text);
        return some;
    }
    // Whether a line (of that flag, when one is given) holds the part.
    bool holds(const std::string& part, std::optional<flag_t> only = std::nullopt) const {
        for (const auto& [flag, text] : lines())
            if ((!only || flag == *only) && text.find(part) != std::string::npos) return true;
        return false;
    }
    void clear() {
        const std::lock_guard hold(mutex);
        kept.clear();
    }

private:
    mutable std::mutex mutex;
    std::vector<Line> kept;
};

} // namespace ezo::test
