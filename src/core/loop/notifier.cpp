#include "core/loop/notifier.hpp"

#include "sys/log.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/pipes.hpp"

#include <cstring>
#include <string>

namespace qel {

namespace {

constexpr uint64_t NONE = platform::INVALID_PIPE;

static_assert(sizeof(uint64_t) <= platform::PIPE_ATOMIC, "a value must go into the pipe in one piece");

} // namespace

uint64_t Notifier::init() noexcept {
    if (reader != NONE && writer != NONE) return reader;
    reset();
    if (!platform::openPipe(reader, writer, false, true)) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, platform::errorText(platform::error()).c_str());
        return NONE;
    }
    return reader;
}

void Notifier::notify(uint64_t value) const noexcept {
    if (writer == NONE) return;
    if (platform::writePipe(writer, &value, sizeof(value)) == static_cast<int64_t>(sizeof(value))) return;
    if (log == nullptr) return;
    try {
        const std::string text = platform::errorText(platform::error());
        log->print("%s", Log::flag_t::WARNING, text.c_str());
    } catch (...) {
        // The value is lost either way.
    }
}

bool Notifier::event(uint64_t& value) const noexcept {
    if (reader == NONE) return false;
    unsigned char bytes[sizeof(value)];
    size_t have = 0;
    while (have < sizeof(bytes)) {
        // Values go in whole with one write, so a partial one is only seen mid-write.
        const int64_t got = platform::readPipe(reader, bytes + have, sizeof(bytes) - have);
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    std::memcpy(&value, bytes, sizeof(value));
    return true;
}

uint64_t Notifier::event() const noexcept {
    uint64_t value = 0;
    return event(value) ? value : 0;
}

void Notifier::reset() noexcept {
    // The writer goes first: a write into a pipe without its reader raises SIGPIPE.
    platform::closePipeEnd(writer);
    platform::closePipeEnd(reader);
    reader = NONE;
    writer = NONE;
}

} // namespace qel
