#include "app/startup.hpp"

#include "sys/framework.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/os.hpp"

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
constexpr const char* kBanner = "\r\n%s %s (built: %s %s)\r\nqel: %s\r\ntarget: %s\r\ninstalled dir: %s\r\n\r\n*\r\n"
                                "* site:     %s\r\n* email:    %s\r\n* telegram: %s\r\n*\r\n\r\n";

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
