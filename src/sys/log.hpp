#pragma once
// qel::Log: the logger every component writes through, by const pointer.
//
// print() filters a message by the level, formats it on the caller's thread and hands
// (flag, text) to up to three outputs in order: a subscriber callback, the console
// (standard error, ANSI colours, optional banners) and a log file without colours,
// which is archived into a gzip file once it reaches the size limit. Delivery runs on
// the caller's thread, or, in asynchronous mode, on one worker thread in queue order.
// Lines never interleave: one message is delivered at a time.
//
// The setters take no lock: configure the logger before other threads use it. The wide
// and numbered-placeholder forms need the toolkit; without one they print nothing.
// Destruction writes what is still queued, within a short bound.
//
// A logger is the receiver of the report sink (sys/platform/report.hpp) from its construction
// to its destruction: reports from beneath it reach its subscriber and file as errors, while
// standard error keeps the sink's own "ERROR! text" line.

#include "sys/screen.hpp"
#include "time/chrono.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

class Framework;

class Log {
public:
    // The flag of one message.
    enum class flag_t : uint8_t {
        NONE = 0,    // the text alone
        INFO = 1,    // "Info", green
        WARNING = 2, // "Warning", yellow
        CRITICAL = 3 // "Error", red
    };
    // Which flags pass; plain text (NONE) passes at ALL only, 8 and above pass nothing.
    enum class level_t : uint8_t {
        NONE = 0,
        INFO = 1,
        WARNING = 2,
        CRITICAL = 3,
        INFO_WARNING = 4,
        INFO_CRITICAL = 5,
        WARNING_CRITICAL = 6,
        ALL = 7
    };
    // One output.
    enum class mode_t : uint8_t { FILE = 1, CONSOLE = 2, SUBSCRIBER = 3 };
    // Console banners around flagged messages.
    enum class separator_t : uint8_t {
        NONE = 0,  // never
        LARGE = 1, // around texts of at least the banner threshold
        ALWAYS = 2 // around every flagged message
    };

    // One message.
    struct Payload {
        flag_t flag = flag_t::NONE;
        std::string text;

        Payload() = default;
        Payload(flag_t flag, std::string text) : flag(flag), text(std::move(text)) {}
        Payload(const Payload&) = default;
        Payload& operator=(const Payload&) = default;
        // A moved-from payload keeps its flag and has an empty text.
        Payload(Payload&& other) noexcept : flag(other.flag), text(std::move(other.text)) { other.text.clear(); }
        Payload& operator=(Payload&& other) noexcept {
            flag = other.flag;
            text = std::move(other.text);
            other.text.clear();
            return *this;
        }
        bool operator==(const Payload& other) const { return flag == other.flag && text == other.text; }
    };

    using subscriber_t = std::function<void(flag_t, const std::string&)>;

    // An empty filename means no file output.
    explicit Log(const Framework* fmk, const std::string& filename = "");
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // printf-style. Nothing happens for an empty format, a filtered flag, a formatting
    // error or an empty result.
    void print(const char* format, flag_t flag, ...) const __attribute__((format(printf, 2, 4)));
    void print(const wchar_t* format, flag_t flag, ...) const;
    // Numbered placeholders ("$1", "$2", ...) filled from items; an empty list prints
    // nothing, an empty result is still delivered.
    void print(const std::string& format, flag_t flag, const std::vector<std::string>& items) const;
    void print(const char* format, flag_t flag, const std::vector<std::string>& items) const;
    void print(const std::wstring& format, flag_t flag, const std::vector<std::wstring>& items) const;
    void print(const wchar_t* format, flag_t flag, const std::vector<std::wstring>& items) const;

    // Removes ANSI colour sequences in place.
    static std::string& cleaner(std::string& text);
    // Splits a log path into (directory with its trailing "/", base name before the
    // first dot of the last component, or that whole component without a dot).
    static std::pair<std::string, std::string> components(const std::string& path);

    const std::set<mode_t>& mode() const noexcept { return modes; }
    void mode(const std::set<mode_t>& outputs) { modes = outputs; }
    const std::string& format() const noexcept { return dateFormat; }
    void format(const std::string& text) { dateFormat = text; }
    void async(bool mode) noexcept { asynchronous = mode; }
    void name(const std::string& text) { logName = text; }
    // The fraction is dropped.
    void maxSize(float bytes) noexcept;
    void sepSize(uint64_t bytes) noexcept { bannerSize = bytes; }
    void level(level_t value) noexcept { filter = value; }
    void separator(separator_t value) noexcept { banners = value; }
    void filename(const std::string& path) { logPath = path; }
    void subscribe(subscriber_t callback) { subscriber = std::move(callback); }
    // How console lines look: with ANSI colours or none (any in a message's own text removed
    // too), each ended by `lineEnd` and an empty line. The defaults, colours and "\r\n", are
    // a terminal's; the log file keeps its own form whatever is set here.
    void console(bool colours, const std::string& lineEnd) {
        coloured = colours;
        consoleEnd = lineEnd + lineEnd;
    }

private:
    bool admits(flag_t flag) const noexcept;
    // Common tail of every print form.
    void deliver(flag_t flag, std::string&& text) const;
    // The writer: one payload to the outputs; a report has had its console line already.
    void receiving(const Payload& payload, bool toConsole = true) const;
    // The report sink's receiver.
    static void reported(const void* owner, const char* text) noexcept;
    void console(const Payload& payload, const std::string& date, std::string_view ending) const;
    void file(const Payload& payload, const std::string& date, const char* ending) const;
    // Archives and deletes the log file once it has reached the size limit.
    void rotate() const;
    std::string now(const std::string& pattern) const;

    int64_t creator;
    bool asynchronous = false;
    uint64_t fileLimit = 1'024'000;
    uint64_t bannerSize = 1024;
    level_t filter = level_t::ALL;
    separator_t banners = separator_t::ALWAYS;
    bool coloured = true;
    std::string consoleEnd = "\r\n\r\n";
    Chrono chrono;
    std::string logName = "QEL";
    std::string dateFormat = "%m/%d/%Y %H:%M:%S";
    std::string logPath;
    std::set<mode_t> modes{mode_t::FILE, mode_t::CONSOLE, mode_t::SUBSCRIBER};
    mutable std::set<int64_t> workers;         // processes in which this logger started a worker
    mutable std::atomic<int64_t> servedIn{-1}; // the process whose worker is running
    mutable std::recursive_mutex writer;       // one message delivered at a time
    mutable std::mutex starter;                // exactly one worker per process
    mutable Screen<Payload> screen;
    subscriber_t subscriber;
    const Framework* fmk;
};

} // namespace qel
