/*
 * Answers account questions from the POSIX user and group databases and grants a user access to a
 * path through its access control list. Lookups by name or number share one template that owns the
 * scratch buffer, while a small callback copies the wanted field out of the record. Most functions
 * return 0 on success or a positive errno code, and the database lookups add -1 for an entry that
 * does not exist. Nothing is kept between calls.
 */
#include "sys/platform/accounts.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/types.h>
#include <unistd.h>

namespace qel::platform {

namespace {

// The account databases may hold long member lists: grow the scratch buffer up to this size.
constexpr size_t kLookupBufferLimit = 1 << 20;
// Counts group entries, not bytes; userGroups answers ENOMEM above it.
constexpr int kGroupListLimit = 65536;

// Runs a reentrant lookup (getpwnam_r and kin), growing its buffer while it reports ERANGE,
// and hands the record to `take` while the texts it points into are still alive.
template <typename Record, typename Lookup, typename Take> int lookup(Lookup call, Take take) {
    std::vector<char> buffer(1024);
    for (;;) {
        Record record{};
        Record* found = nullptr;
        const int code = call(&record, buffer.data(), buffer.size(), &found);
        // Doubling from 1024 bytes reaches the limit after ten rounds; an ERANGE at that size
        // falls through and is returned as the error.
        if (code == ERANGE && buffer.size() < kLookupBufferLimit) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (code != 0) return code;
        // A lookup that succeeds without a record means no such entry; -1 cannot collide with
        // errno codes, which are positive.
        if (found == nullptr) return -1;
        take(*found);
        return 0;
    }
}

// Sets `user`'s entry in an access list to read, write and execute, then recomputes the mask.
int grantIn(acl_t& acl, uid_t user) {
    acl_entry_t entry = nullptr;
    acl_entry_t chosen = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        // Only ACL_USER entries carry a user id as their qualifier, so the tag must be checked
        // before the qualifier is read as a uid_t.
        if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
        void* qualifier = acl_get_qualifier(entry);
        const bool same = qualifier != nullptr && *static_cast<uid_t*>(qualifier) == user;
        // The qualifier is an allocated copy, so it is released on each turn, after the comparison
        // has been taken from it.
        acl_free(qualifier);
        if (same) {
            chosen = entry;
            break;
        }
    }
    // Creating an entry may move the list in memory, which is why `acl` is a reference: the owner
    // must end up with the current pointer.
    if (chosen == nullptr) {
        if (acl_create_entry(&acl, &chosen) != 0 || acl_set_tag_type(chosen, ACL_USER) != 0 ||
            acl_set_qualifier(chosen, &user) != 0)
            return errno;
    }
    // Clearing first makes the result exactly rwx whatever the entry held. The mask caps named
    // users, so with an old mask of r-- the new rwx would still act as r--.
    acl_permset_t permissions = nullptr;
    if (acl_get_permset(chosen, &permissions) != 0 || acl_clear_perms(permissions) != 0 ||
        acl_add_perm(permissions, ACL_READ) != 0 || acl_add_perm(permissions, ACL_WRITE) != 0 ||
        acl_add_perm(permissions, ACL_EXECUTE) != 0 || acl_set_permset(chosen, permissions) != 0 ||
        acl_calc_mask(&acl) != 0)
        return errno;
    return 0;
}

// Owns one access list for the length of a call.
struct List {
    acl_t acl = nullptr;
    ~List() {
        if (acl != nullptr) acl_free(acl);
    }
};

// A NUL byte inside a name would look up its prefix instead.
bool usable(const std::string& text) noexcept { return text.find('\0') == std::string::npos; }

} // namespace

// `id` is written only when 0 is returned. A name with a NUL byte counts as unknown, not as an
// error.
int userByName(const std::string& name, uint32_t& id) {
    if (!usable(name)) return -1;
    return lookup<passwd>(
        [&](passwd* r, char* b, size_t n, passwd** f) { return getpwnam_r(name.c_str(), r, b, n, f); },
        [&](const passwd& found) { id = found.pw_uid; });
}

int userById(uint32_t id, std::string& name) {
    return lookup<passwd>(
        [&](passwd* r, char* b, size_t n, passwd** f) { return getpwuid_r(static_cast<uid_t>(id), r, b, n, f); },
        [&](const passwd& found) { name = found.pw_name; });
}

int groupByName(const std::string& name, uint32_t& id) {
    if (!usable(name)) return -1;
    return lookup<group>([&](group* r, char* b, size_t n, group** f) { return getgrnam_r(name.c_str(), r, b, n, f); },
                         [&](const group& found) { id = found.gr_gid; });
}

int groupById(uint32_t id, std::string& name) {
    return lookup<group>(
        [&](group* r, char* b, size_t n, group** f) { return getgrgid_r(static_cast<gid_t>(id), r, b, n, f); },
        [&](const group& found) { name = found.gr_name; });
}

uint32_t effectiveUser() noexcept { return static_cast<uint32_t>(::geteuid()); }

bool elevated() noexcept { return ::geteuid() == 0; }

bool processGroups(std::vector<uint32_t>& ids) {
    ids.clear();
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return false;
    std::vector<gid_t> list(static_cast<size_t>(count));
    // A size of 0 would ask for the count again instead of filling the list, so an empty list
    // skips the second call.
    const int read = count > 0 ? ::getgroups(count, list.data()) : 0;
    if (read < 0) return false;
    // The effective group goes in first and repeats are dropped: effective group 100 with
    // supplementary 4, 100, 27 gives 100, 4, 27.
    ids.push_back(static_cast<uint32_t>(::getegid()));
    for (int i = 0; i < read; ++i) {
        const auto id = static_cast<uint32_t>(list[static_cast<size_t>(i)]);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return true;
}

int userGroups(const std::string& name, std::vector<uint32_t>& ids) {
    ids.clear();
    if (!usable(name)) return -1;
    gid_t primary = 0;
    // This lookup supplies the primary group that getgrouplist needs, and tells an unknown user
    // (-1) from one without further groups.
    const int code =
        lookup<passwd>([&](passwd* r, char* b, size_t n, passwd** f) { return getpwnam_r(name.c_str(), r, b, n, f); },
                       [&](const passwd& found) { primary = found.pw_gid; });
    if (code != 0) return code;
    int count = 32;
    std::vector<gid_t> list(static_cast<size_t>(count));
    while (getgrouplist(name.c_str(), primary, list.data(), &count) == -1) {
        // When the array is too small, `count` comes back as the size needed: with 40 groups the
        // first call fails, the list grows from 32 to 40 and the second call succeeds. A count
        // that did not grow would repeat forever, so it ends the loop.
        if (count <= static_cast<int>(list.size()) || count > kGroupListLimit) return ENOMEM;
        list.resize(static_cast<size_t>(count));
    }
    for (int i = 0; i < count; ++i) {
        const auto id = static_cast<uint32_t>(list[static_cast<size_t>(i)]);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return 0;
}

// Returns 0 or an errno code. The access list is written before the default list is touched, so a
// later failure leaves the first grant in place.
int grantAccess(const std::string& path, uint32_t user, bool directory) {
    if (!usable(path)) return EINVAL;
    const auto uid = static_cast<uid_t>(user);
    List access;
    access.acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (access.acl == nullptr) return errno;
    if (const int code = grantIn(access.acl, uid); code != 0) return code;
    if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.acl) != 0) return errno;
    if (!directory) return 0;

    // New entries below a directory inherit the grant through its default list; an empty
    // default list starts from the access list just written, which holds the base entries.
    List inherited;
    inherited.acl = acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
    if (inherited.acl == nullptr) return errno;
    if (acl_entries(inherited.acl) <= 0) {
        // The duplicate already contains the user's entry and mask, so grantIn is not needed on
        // this branch. If duplication fails, the pointer becomes null and the destructor does not
        // free the old list twice.
        acl_free(inherited.acl);
        inherited.acl = acl_dup(access.acl);
        if (inherited.acl == nullptr) return errno;
    } else if (const int code = grantIn(inherited.acl, uid); code != 0) {
        return code;
    }
    if (acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, inherited.acl) != 0) return errno;
    return 0;
}

} // namespace qel::platform
