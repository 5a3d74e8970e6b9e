#include "app/startup.hpp"

#include "sys/framework.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/os.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/sockets.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#ifndef EZO_SITE
#define EZO_SITE ""
#endif
#ifndef EZO_EMAIL
#define EZO_EMAIL ""
#endif
#ifndef EZO_MESSENGER
#define EZO_MESSENGER ""
#endif

namespace orvel::startup {

namespace {

constexpr const char* kTitle = "ORVEL - conversion utility";
constexpr const char* kProgramVersion = "1.1.3";
constexpr const char* kLibraryVersion = "4.4.3";
// Lines end in "\n", as this platform's console lines do.
constexpr const char* kBanner = "\n%s %s (built: %s %s)\nqel: %s\ntarget: %s\ninstalled dir: %s\n\n*\n"
                                "* site:     %s\n* email:    %s\n* telegram: %s\n*\n\n";

// Names of the operating-system families, by their number.
constexpr const char* kFamilies[] = {"Unknown", "Unix", "Linux", "Windows", "Windows", "MacOS X", "Solaris", "FreeBSD"};

} // namespace

bool input(const qel::FS& fs, std::string& text, std::string& ends) {
    text.clear();
    ends.clear();
    // Standard input resolves to a character device only for a terminal (or a device such
    // as /dev/null, which holds nothing to read anyway); pipes and files do not.
    const qel::FS::type_t kind = fs.type("/proc/self/fd/0", true);
    if (kind == qel::FS::type_t::CHR) return true;
    // Read from a file, the text takes the file's size at once instead of growing (and being
    // held twice while it moves) as the chunks come.
    if (kind == qel::FS::type_t::FILE) text.reserve(std::min<uint64_t>(fs.size("/proc/self/fd/0"), inputLimit));
    char chunk[65536];
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, stdin);
        if (got == 0) break;
        if (text.size() + got > inputLimit) {
            text.clear();
            text.shrink_to_fit();
            return false;
        }
        text.append(chunk, got);
    }
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') {
        --end;
        if (end > 0 && text[end - 1] == '\r') --end;
    }
    ends.assign(text, end);
    text.resize(end);
    return true;
}

void unwritten(const qel::Log& log) {
    if (qel::platform::readerGone(1)) qel::platform::endByBrokenPipe();
    log.print("%s", qel::Log::flag_t::CRITICAL, kNotWritten);
}

bool colours(int stream) {
    std::string value;
    if (qel::platform::environment("NO_COLOR", value) && !value.empty()) return false;
    if (qel::platform::environment("TERM", value) && value == "dumb") return false;
    return qel::platform::terminal(stream);
}

std::string programName(const qel::FS& fs, const std::string& path) {
    if (path.empty()) return {};
    const auto [name, extension] = fs.components(path, false, false);
    if (extension.empty()) return name;
    return name.empty() ? "." + extension : name + "." + extension;
}

std::string banner(const qel::Framework& fmk, const qel::FS& fs, const qel::Log& log) {
    const auto family = static_cast<size_t>(qel::OS().family());
    if (family >= std::size(kFamilies)) {
        log.print("%s", qel::Log::flag_t::CRITICAL, "Operating system is not identified");
        return {};
    }
    // The directory of the running file itself, whatever path started it.
    const std::string program = fs.realPath("/proc/self/exe", true);
    const size_t slash = program.rfind('/');
    const std::string directory = slash == std::string::npos ? program
                                  : slash == 0               ? std::string("/")
                                                             : program.substr(0, slash);
    return fmk.format(kBanner, kTitle, kProgramVersion, __DATE__, __TIME__, kLibraryVersion, kFamilies[family],
                      directory.c_str(), EZO_SITE, EZO_EMAIL, EZO_MESSENGER);
}

} // namespace orvel::startup
