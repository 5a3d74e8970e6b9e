// Reads the bytes as a configuration file and asks the store what the program asks of it.
#include "quiet.hpp"

#include "app/env.hpp"

#include <cstdio>
#include <unistd.h>

// Each input takes a round trip through disk into an Env built for that run alone, and a file the
// store turns down ends the run before any lookup.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The process id keeps parallel fuzzing processes off each other's file; "wb" truncates it for
    // each input.
    static const std::string path = "/tmp/ezo-fuzz-config-" + std::to_string(::getpid()) + ".json";
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    orvel::Env env("EZO", "text", &fuzz::framework(), &fuzz::log());
    const char* const argv[] = {"ezo", "--from=json", "--to=yaml"};
    env.init(argv, 3);
    if (!env.filename(path)) return 0;
    using type_t = orvel::Env::type_t;
    env.text(true, "log");
    env.text(true, "formatDate");
    env.get<uint32_t>(true, "logLevel");
    env.isType(true, type_t::BOOL, "currency", "apiPro");
    env.text(true, "currency", "cache");
    env.text(true, "ssl", "ca");
    env.text(false, "dest");
    env.get<std::string>(false, "prettify");
    // Asks for a number where the arguments above gave the word json.
    env.number<uint8_t>(false, "from");
    return 0;
}
