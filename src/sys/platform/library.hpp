#pragma once
// Shared libraries opened while the program runs, for what only some runs need: a library the
// program is linked with is mapped and bound at every start, used or not.
//
//     std::string why;
//     void* handle = qel::platform::library("libxml2.so.2", why);  // null: `why` says why
//     auto* init = reinterpret_cast<void (*)()>(qel::platform::symbol(handle, "xmlInitParser"));

#include <string>

namespace qel::platform {

// The library of that file name (its soname, looked up the system's way), opened for the rest
// of the process; opening it again hands back the same library. Null when it cannot be opened,
// and `error` then holds the system's reason.
void* library(const char* name, std::string& error);

// The address of a symbol of an opened library; null when the library is null or lacks it.
void* symbol(void* library, const char* name);

} // namespace qel::platform
