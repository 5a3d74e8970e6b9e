#include "sys/platform/library.hpp"

#include <dlfcn.h>

namespace qel::platform {

void* library(const char* name, std::string& error) {
    // Bound at once, so a library that lacks a symbol fails here rather than mid-call.
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : "the library could not be opened";
    }
    return handle;
}

void* symbol(void* library, const char* name) { return library != nullptr ? ::dlsym(library, name) : nullptr; }

} // namespace qel::platform
