#pragma once
// The objects a harness shares between runs: a toolkit and a logger that keeps quiet.
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

inline qel::Framework& framework() {
    static qel::Framework instance;
    return instance;
}

inline qel::Log& log() {
    static qel::Log instance(&framework());
    static const bool quiet = [] {
        instance.mode({qel::Log::mode_t::SUBSCRIBER});
        instance.subscribe([](qel::Log::flag_t, const std::string&) {});
        return true;
    }();
    (void)quiet;
    return instance;
}

inline std::string text(const uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

} // namespace fuzz
