#include "sys/os.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "sys/platform/accounts.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/process.hpp"
#include "sys/platform/report.hpp"

namespace qel {

namespace {

// A first piece of command output ends after a line feed or at this many characters.
constexpr size_t kPieceLength = 255;
// Bytes one piece may hold: the longest UTF-8 sequence is four bytes.
constexpr size_t kPieceBytes = kPieceLength * 4;
// Output kept from one command; the rest is left unread.
constexpr size_t kOutputLimit = size_t{16} << 20;

using platform::report;
void reportCode(int code) { report(platform::errorText(code).c_str()); }

// Account identifiers are unsigned 32-bit numbers written in decimal.
bool parseId(const std::wstring& text, uint32_t& id) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<uint64_t>(c - L'0');
    }
    if (value > UINT32_MAX) return false;
    id = static_cast<uint32_t>(value);
    return true;
}

std::wstring idText(uint32_t id) { return std::to_wstring(id); }

// Splits "domain\name"; false when a domain is given, since no local account carries one.
bool localName(const std::string& text, std::string& name) {
    const size_t slash = text.find('\\');
    if (slash == std::string::npos) {
        name = text;
        return true;
    }
    if (slash > 0) return false;
    name = text.substr(1);
    return true;
}

// Reads one piece: up to a line feed (kept) or kPieceLength characters, never cutting a
// UTF-8 sequence in two. A carriage return directly before a line feed is dropped, as a
// text-mode read does. False at the end.
bool readPiece(std::FILE* pipe, std::string& piece) {
    piece.clear();
    size_t characters = 0;
    while (piece.size() < kPieceBytes) {
        int c = std::fgetc(pipe);
        if (c == EOF) break;
        // Continuation bytes belong to the character before them.
        if ((c & 0xC0) != 0x80) {
            if (characters == kPieceLength) {
                std::ungetc(c, pipe);
                break;
            }
            ++characters;
        }
        if (c == '\r') {
            const int next = std::fgetc(pipe);
            if (next == '\n') {
                c = next;
            } else if (next != EOF) {
                std::ungetc(next, pipe);
            }
        }
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !piece.empty();
}

} // namespace

OS::family_t OS::family() const noexcept { return family_t::LINUX; }

bool OS::isAdmin() const noexcept { return platform::elevated(); }

uint64_t OS::rss(rss_t figure) const noexcept {
    if (figure != rss_t::CURRENT && figure != rss_t::PEAK) return 0;
    try {
        uint64_t bytes = 0;
        if (platform::residentMemory(figure == rss_t::PEAK, bytes)) return bytes;
        reportCode(platform::error());
    } catch (const std::exception& e) {
        report(e.what());
    }
    return 0;
}

std::wstring OS::user() const noexcept {
    try {
        return idText(platform::effectiveUser());
    } catch (const std::exception& e) {
        report(e.what());
    }
    return {};
}

std::vector<std::wstring> OS::groups() const noexcept {
    std::vector<std::wstring> result;
    try {
        std::vector<uint32_t> ids;
        if (!platform::processGroups(ids)) {
            reportCode(platform::error());
            return {};
        }
        for (const uint32_t id : ids) result.push_back(idText(id));
    } catch (const std::exception& e) {
        report(e.what());
        result.clear();
    }
    return result;
}

std::vector<std::wstring> OS::groups(const std::string& name) const noexcept {
    std::vector<std::wstring> result;
    try {
        std::string local;
        if (name.empty() || !localName(name, local) || local.empty()) return {};
        std::vector<uint32_t> ids;
        const int code = platform::userGroups(local, ids);
        if (code > 0) reportCode(code);
        if (code != 0) return {};
        for (const uint32_t id : ids) result.push_back(idText(id));
    } catch (const std::exception& e) {
        report(e.what());
        result.clear();
    }
    return result;
}

std::string OS::account(const std::wstring& id) const noexcept {
    try {
        if (id.empty()) return {};
        uint32_t value = 0;
        if (!parseId(id, value)) {
            reportCode(EINVAL);
            return {};
        }
        std::string name;
        int code = platform::userById(value, name);
        if (code == -1) code = platform::groupById(value, name);
        if (code > 0) reportCode(code);
        return code == 0 ? name : std::string();
    } catch (const std::exception& e) {
        report(e.what());
    }
    return {};
}

std::wstring OS::account(const std::string& name) const noexcept {
    try {
        std::string local;
        if (name.empty() || !localName(name, local) || local.empty()) return {};
        uint32_t id = 0;
        int code = platform::userByName(local, id);
        if (code == -1) code = platform::groupByName(local, id);
        if (code > 0) reportCode(code);
        return code == 0 ? idText(id) : std::wstring();
    } catch (const std::exception& e) {
        report(e.what());
    }
    return {};
}

std::string OS::exec(const std::string& command, bool all) const noexcept {
    if (command.empty() || command.find('\0') != std::string::npos) return {};
    std::FILE* pipe = platform::openPipe(command);
    if (pipe == nullptr) return {};
    std::string output;
    try {
        std::string piece;
        while (readPiece(pipe, piece)) {
            output += piece;
            if (!all || output.size() >= kOutputLimit) break;
        }
    } catch (const std::exception& e) {
        report(e.what());
        output.clear();
    }
    // Closing our end first lets a command that still writes end on a broken pipe.
    platform::closePipe(pipe);
    return output;
}

} // namespace qel
