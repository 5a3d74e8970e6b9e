#pragma once
// qel::OS: questions about the operating system, this process and its accounts. It has no
// state; every operation stands alone, never throws, and answers 0, false or an empty text
// on failure (writing the system's error text to standard error where it says so).
// Accounts are POSIX users and groups; their identifiers travel as numeric text.

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

class OS {
public:
    enum class family_t : uint8_t {
        UNKNOWN = 0,
        UNIX = 1,
        LINUX = 2,
        WINDOWS = 3,
        WINDOWS_OTHER = 4,
        MACOSX = 5,
        SOLARIS = 6,
        FREEBSD = 7,
        NETBSD = 8,
        OPENBSD = 9
    };

    // Which memory figure `rss` answers.
    enum class rss_t : uint8_t { CURRENT = 0, PEAK = 1 };

    // The family this build runs on.
    family_t family() const noexcept;
    // True when the process runs with the effective user 0.
    bool isAdmin() const noexcept;
    // Resident memory in bytes, now or at its peak; 0 on failure.
    uint64_t rss(rss_t figure) const noexcept;

    // The effective user's identifier.
    std::wstring user() const noexcept;
    // The process's groups: the effective group, then the supplementary ones.
    std::vector<std::wstring> groups() const noexcept;
    // The groups of a named account (primary group first); empty when it cannot be resolved.
    std::vector<std::wstring> groups(const std::string& name) const noexcept;
    // The name of the user (or, failing that, the group) with this identifier.
    std::string account(const std::wstring& id) const noexcept;
    // The identifier of the user (or, failing that, the group) with this name. A name that
    // carries a domain ("domain\name") names no local account and gives an empty text.
    std::wstring account(const std::string& name) const noexcept;

    // Output of a shell command: all of it, or only its first piece (the first line with its
    // line feed, at most 255 characters). Callers pass only constant commands, never outside text.
    std::string exec(const std::string& command, bool all = false) const noexcept;
};

} // namespace qel
