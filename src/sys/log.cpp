#include "sys/log.hpp"

#include "sys/framework.hpp"
#include "sys/platform/logfile.hpp"
#include "sys/platform/report.hpp"

#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <exception>
#include <limits>
#include <new>
#include <string_view>

namespace qel {

namespace {

namespace logfile = platform::logfile;

// First pass of printf-style formatting; longer texts take a second, exact pass.
constexpr size_t FORMAT_BUFFER = 1024;
// Wide formatting cannot tell how much room it needs: it doubles up to this many bytes.
constexpr size_t WIDE_FORMAT_LIMIT = 33'554'430;
// How long destruction waits for queued lines to be written.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(2);
// Names an archive may try before rotation gives up for this line.
constexpr unsigned ARCHIVE_ATTEMPTS = 1000;

constexpr const char* LINE_END = "\r\n\r\n";
constexpr std::string_view BANNER_START = "*************** START ***************\n\n";
constexpr std::string_view BANNER_END = "---------------- END ----------------\n\n";
constexpr const char* ROTATE_STAMP = "_%m-%d-%Y_%H-%M-%S";

// Bit f is set when flag f passes the level; indexed by level.
constexpr std::array<uint8_t, 8> LEVEL_MASKS = {
    0b0000, // NONE
    0b0010, // INFO
    0b0100, // WARNING
    0b1000, // CRITICAL
    0b0110, // INFO_WARNING
    0b1010, // INFO_CRITICAL
    0b1100, // WARNING_CRITICAL
    0b1111, // ALL
};

// Per flag: console prefix up to the date, console text between the name and the
// message, and the file prefix. NONE prints the text alone.
struct LineForm {
    std::string_view colour;
    std::string_view colourTail;
    std::string_view plain;
};
constexpr std::array<LineForm, 4> LINE_FORMS = {{
    {"", "", ""},
    {"\33[32m\33[1mInfo\33[0m \33[32m", " :\33[0m ", "Info "},
    {"\33[33m\33[1mWarning\33[0m \33[33m", " :\33[0m ", "Warning "},
    {"\33[31m\33[1mError\33[0m \33[31m", " :\33[0m ", "Error "},
}};

using platform::report;

// Set while this thread hands a line to the outputs: a report raised meanwhile (a failing
// subscriber, the date) stays on standard error instead of coming back in.
thread_local bool delivering = false;

struct Delivering {
    bool was = delivering;
    Delivering() noexcept { delivering = true; }
    ~Delivering() { delivering = was; }
    Delivering(const Delivering&) = delete;
    Delivering& operator=(const Delivering&) = delete;
};

void emit(std::string_view text) noexcept {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool wideFormat(std::wstring& out, const wchar_t* format, va_list args) {
    std::wstring buffer(FORMAT_BUFFER, L'\0');
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        const int length = std::vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (length >= 0) {
            buffer.resize(static_cast<size_t>(length));
            out = std::move(buffer);
            return true;
        }
        // Too little room and a real error look alike here.
        if (buffer.size() * sizeof(wchar_t) > WIDE_FORMAT_LIMIT) return false;
        buffer.assign(buffer.size() * 2, L'\0');
    }
}

} // namespace

Log::Log(const Framework* fmk, const std::string& filename)
    : creator(logfile::processId()), chrono(fmk), logPath(filename), fmk(fmk) {
    platform::receive(this, &Log::reported);
}

Log::~Log() {
    platform::release(this);
    if (!screen.running()) return;
    const int64_t pid = logfile::processId();
    bool owned = false;
    {
        std::lock_guard<std::mutex> lock(starter);
        owned = workers.count(pid) != 0;
    }
    if (!owned) {
        // A forked child: the worker lives in the parent only.
        screen.abandon();
        return;
    }
    // The last lines are often the ones that explain the end.
    screen.drain(DRAIN_LIMIT);
    screen.stop();
}

void Log::maxSize(float bytes) noexcept {
    if (!(bytes > 0))
        fileLimit = 0;
    else if (bytes >= static_cast<float>(std::numeric_limits<uint64_t>::max()))
        fileLimit = std::numeric_limits<uint64_t>::max();
    else
        fileLimit = static_cast<uint64_t>(bytes);
}

bool Log::admits(flag_t flag) const noexcept {
    const auto level = static_cast<size_t>(filter);
    const auto bit = static_cast<unsigned>(flag);
    return level < LEVEL_MASKS.size() && bit < 4 && (LEVEL_MASKS[level] >> bit & 1u) != 0;
}

void Log::print(const char* format, flag_t flag, ...) const {
    if (format == nullptr || *format == '\0' || !admits(flag)) return;
    char first[FORMAT_BUFFER];
    va_list args;
    va_start(args, flag);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(first, sizeof(first), format, args);
    va_end(args);
    std::string text;
    if (length > 0 && static_cast<size_t>(length) < sizeof(first)) {
        text.assign(first, static_cast<size_t>(length));
    } else if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        const int second = std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(second > 0 ? static_cast<size_t>(second) : 0);
    }
    va_end(again);
    if (!text.empty()) deliver(flag, std::move(text));
}

void Log::print(const wchar_t* format, flag_t flag, ...) const {
    if (format == nullptr || *format == L'\0' || !admits(flag) || fmk == nullptr) return;
    std::wstring wide;
    va_list args;
    va_start(args, flag);
    const bool made = wideFormat(wide, format, args);
    va_end(args);
    if (!made || wide.empty()) return;
    std::string text = fmk->convert(wide);
    if (!text.empty()) deliver(flag, std::move(text));
}

void Log::print(const std::string& format, flag_t flag, const std::vector<std::string>& items) const {
    if (format.empty() || items.empty() || !admits(flag) || fmk == nullptr) return;
    deliver(flag, fmk->format(format, items));
}

void Log::print(const char* format, flag_t flag, const std::vector<std::string>& items) const {
    if (format != nullptr) print(std::string(format), flag, items);
}

void Log::print(const std::wstring& format, flag_t flag, const std::vector<std::wstring>& items) const {
    if (format.empty() || items.empty() || !admits(flag) || fmk == nullptr) return;
    deliver(flag, fmk->convert(fmk->format(format, items)));
}

void Log::print(const wchar_t* format, flag_t flag, const std::vector<std::wstring>& items) const {
    if (format != nullptr) print(std::wstring(format), flag, items);
}

void Log::deliver(flag_t flag, std::string&& text) const {
    if (!asynchronous) {
        receiving(Payload(flag, std::move(text)));
        return;
    }
    const int64_t pid = logfile::processId();
    // Past the first message only the queue append is paid.
    if (servedIn.load(std::memory_order_acquire) != pid || !screen.running()) {
        try {
            std::lock_guard<std::mutex> lock(starter);
            if (pid != creator && screen.running() && workers.count(pid) == 0) {
                // Inherited through a fork: the worker runs in the parent, not here, and
                // the writer lock may be held by that absent thread.
                screen.abandon();
                workers.clear();
                new (&writer) std::recursive_mutex();
            }
            if (!screen.running()) {
                screen.on(Screen<Payload>::subscriber_t([this](const Payload& payload) { receiving(payload); }));
                workers.insert(pid);
                screen.start();
                servedIn.store(pid, std::memory_order_release);
            }
        } catch (const std::exception& error) {
            // The message still goes into the queue, for a later start.
            report(error.what());
        }
    }
    try {
        screen.push(Payload(flag, std::move(text)));
    } catch (const std::exception& error) {
        report(error.what());
    }
}

std::string Log::now(const std::string& pattern) const { return chrono.format(pattern, Chrono::storage_t::SYSTEM); }

void Log::reported(const void* owner, const char* text) noexcept {
    const Log& log = *static_cast<const Log*>(owner);
    // In a forked child the writer may be held by a thread that is not there.
    if (delivering || logfile::processId() != log.creator || !log.admits(flag_t::CRITICAL)) return;
    try {
        log.receiving(Payload(flag_t::CRITICAL, text), false);
    } catch (...) {
        // Standard error has the report already.
    }
}

void Log::receiving(const Payload& payload, bool toConsole) const {
    const bool flagged = payload.flag != flag_t::NONE && static_cast<size_t>(payload.flag) < LINE_FORMS.size();
    const Delivering inside;
    const std::string date = flagged ? now(dateFormat) : std::string();
    const char* ending = payload.text == "\r\n" ? "" : LINE_END;

    std::lock_guard<std::recursive_mutex> lock(writer);
    if (modes.count(mode_t::SUBSCRIBER) != 0 && subscriber) {
        try {
            subscriber(payload.flag, payload.text);
        } catch (const std::exception& error) {
            report(error.what());
        } catch (...) {
            report("unknown exception in the log subscriber");
        }
    }
    if (toConsole && modes.count(mode_t::CONSOLE) != 0)
        console(payload, date, *ending == '\0' ? std::string_view() : std::string_view(consoleEnd));
    if (modes.count(mode_t::FILE) != 0 && !logPath.empty()) file(payload, date, ending);
}

void Log::console(const Payload& payload, const std::string& date, std::string_view ending) const {
    const auto index = static_cast<size_t>(payload.flag);
    std::string text = payload.text;
    if (!coloured) cleaner(text);
    if (payload.flag == flag_t::NONE || index >= LINE_FORMS.size()) {
        text += ending;
        emit(text);
        return;
    }
    const bool banner =
        banners == separator_t::ALWAYS || (banners == separator_t::LARGE && payload.text.size() >= bannerSize);
    if (banner) emit(BANNER_START);
    const LineForm& form = LINE_FORMS[index];
    std::string line;
    line.reserve(form.colour.size() + date.size() + logName.size() + text.size() + 32);
    if (coloured)
        line.append(form.colour).append(date).append(" ").append(logName).append(form.colourTail);
    else
        line.append(form.plain).append(date).append(" ").append(logName).append(" : ");
    line.append(text).append(ending);
    emit(line);
    if (banner) emit(BANNER_END);
}

void Log::file(const Payload& payload, const std::string& date, const char* ending) const {
    std::string text = payload.text;
    cleaner(text);
    const auto index = static_cast<size_t>(payload.flag);
    std::string line;
    if (payload.flag != flag_t::NONE && index < LINE_FORMS.size()) {
        line.reserve(date.size() + logName.size() + text.size() + 24);
        line.append(LINE_FORMS[index].plain).append(date).append(" ").append(logName).append(" : ");
    }
    line.append(text).append(ending);
    // A line that cannot be written is lost for the file only: the console has it.
    logfile::append(logPath, line.data(), line.size());
    rotate();
}

void Log::rotate() const {
    uint64_t length = 0;
    if (!logfile::size(logPath, length) || length < fileLimit) return;
    if (length > 0) {
        const auto [dir, base] = components(logPath);
        const std::string stamp = now(ROTATE_STAMP);
        // Never overwrite an earlier archive: a taken name gets a counter.
        int fd = -1;
        std::string archive;
        for (unsigned attempt = 0; attempt < ARCHIVE_ATTEMPTS && fd < 0; ++attempt) {
            archive = dir + base + stamp + (attempt == 0 ? std::string() : "_" + std::to_string(attempt)) + ".gz";
            bool taken = false;
            fd = logfile::create(archive, taken);
            if (fd < 0 && !taken) break;
        }
        if (fd < 0) {
            report(("Log rotate: " + logfile::lastError()).c_str());
            return;
        }
        gzFile gz = gzdopen(fd, "wb9h");
        if (gz == nullptr) {
            logfile::close(fd);
            logfile::remove(archive);
            report("Log rotate: the archive could not be opened");
            return;
        }
        // Streamed in slices, so a large log never has to fit in memory at once.
        const bool copied = logfile::read(logPath, [gz](const char* data, size_t size) {
            return gzwrite(gz, data, static_cast<unsigned>(size)) == static_cast<int>(size);
        });
        const bool written = gzclose(gz) == Z_OK && copied;
        if (!written) {
            report("Log rotate: the archive could not be written");
            // Keep the log: its lines exist nowhere else.
            logfile::remove(archive);
            return;
        }
    }
    logfile::remove(logPath);
}

std::string& Log::cleaner(std::string& text) {
    size_t from = 0;
    while ((from = text.find("\33[", from)) != std::string::npos) {
        size_t at = from + 2;
        while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == ';')) ++at;
        if (at < text.size() && text[at] == 'm') ++at;
        text.erase(from, at - from);
    }
    return text;
}

std::pair<std::string, std::string> Log::components(const std::string& path) {
    if (path.empty()) return {};
    const size_t slash = path.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string dir = path.substr(0, start);
    const size_t dot = path.find('.', start);
    std::string base = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    return {std::move(dir), std::move(base)};
}

} // namespace qel
