#pragma once
// Thin wrappers over POSIX users, groups and access lists. Lookups answer 0 when found,
// -1 when the account does not exist, and the system's error code otherwise.

#include <cstdint>
#include <string>
#include <vector>

namespace qel::platform {

int userByName(const std::string& name, uint32_t& id);
int userById(uint32_t id, std::string& name);
int groupByName(const std::string& name, uint32_t& id);
int groupById(uint32_t id, std::string& name);

uint32_t effectiveUser() noexcept;
bool elevated() noexcept;
// The effective group first, then the supplementary groups, each once; false on failure.
bool processGroups(std::vector<uint32_t>& ids);
// The groups a named user belongs to (primary group first); 0, -1 or an error code as above.
int userGroups(const std::string& name, std::vector<uint32_t>& ids);

// Grants a user read, write and execute through the path's access list, inherited by new
// entries when the path is a directory. Owner and group stay. 0 or the error code.
int grantAccess(const std::string& path, uint32_t user, bool directory);

} // namespace qel::platform
