#pragma once
// A toolkit and a logger that keeps quiet, for benchmarks of components that log.
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <string>

namespace bench {

struct Quiet {
    qel::Framework fmk;
    qel::Log log{&fmk};
    Quiet() {
        log.mode({qel::Log::mode_t::SUBSCRIBER});
        log.subscribe([](qel::Log::flag_t, const std::string&) {});
    }
};

} // namespace bench
