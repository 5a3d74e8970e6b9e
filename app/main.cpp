// The ezo entry point: builds the long-lived objects, reads piped input and the options,
// applies the logging settings, answers usage and version, and runs one road.
#include "app/env.hpp"
#include "app/roads.hpp"
#include "app/startup.hpp"

#include "sys/framework.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/platform/logfile.hpp"
#include "sys/platform/sockets.hpp"
#include "time/chrono.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using orvel::Env;
using type_t = orvel::Env::type_t;

bool text(const Env& env, const char* key) { return env.isType(false, type_t::STRING, key); }
bool number(const Env& env, const char* key) { return env.isType(false, type_t::NUMBER, key); }
bool given(const Env& env, const char* key) { return env.isType(false, type_t::BOOL, key); }

// One road and the options that select it; the first row whose test passes runs.
struct Route {
    bool (*when)(const Env& env);
    int (*road)(orvel::Road& road);
};

constexpr Route kRoutes[] = {
    {[](const Env& e) {
         return text(e, "from") && text(e, "to") && !given(e, "date") && !given(e, "bytes") && !given(e, "seconds") &&
                !given(e, "currency");
     },
     orvel::roads::document},
    {[](const Env& e) { return text(e, "from") && text(e, "to") && given(e, "date"); }, orvel::roads::date},
    {[](const Env& e) { return text(e, "to") && given(e, "seconds"); }, orvel::roads::duration},
    {[](const Env& e) { return text(e, "to") && given(e, "bytes"); }, orvel::roads::size},
    {[](const Env& e) { return text(e, "from") && text(e, "to") && given(e, "currency"); }, orvel::roads::currency},
    {[](const Env& e) { return number(e, "from") && number(e, "to") && given(e, "notation"); }, orvel::roads::notation},
};

// The option's text, else the configuration's value of the same name.
std::string setting(const Env& env, const char* key, bool& found) {
    auto value = env.text(false, key);
    if (!value) value = env.text(true, key);
    found = value.has_value();
    return value.value_or(std::string());
}

// False, after saying why, when the log file the user named cannot be written: a run
// must not go on losing the lines it was asked to keep.
bool applyLogFile(const Env& env, const qel::FS& fs, qel::Log& log) {
    bool found = false;
    const std::string path = setting(env, "log", found);
    if (path.empty()) return true;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string directory = fs.realPath(path.substr(0, slash), true);
        if (!directory.empty() && !fs.isDir(directory)) fs.makePath(directory);
    }
    const std::string resolved = fs.realPath(path, true);
    if (!qel::platform::logfile::append(resolved, "", 0)) {
        log.print("Log file \"%s\" cannot be written: %s", qel::Log::flag_t::CRITICAL, resolved.c_str(),
                  qel::platform::logfile::lastError().c_str());
        return false;
    }
    log.filename(resolved);
    return true;
}

// Options and variables that are not UTF-8 are refused by name: their values may be
// secrets, and a mangled value would quietly change what the run does.
bool refuseMalformed(const Env& env, const qel::Log& log) {
    const std::vector<std::string> refused = env.refused();
    for (const std::string& name : refused) {
        if (name.empty())
            log.print("%s", qel::Log::flag_t::CRITICAL, "An option name is not valid UTF-8 text");
        else
            log.print(name.starts_with('-') ? "Option \"%s\" is not valid UTF-8 text"
                                            : "Variable \"%s\" is not valid UTF-8 text",
                      qel::Log::flag_t::CRITICAL, name.c_str());
    }
    return !refused.empty();
}

[[noreturn]] void finish(const qel::Log& log, const std::string& text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) std::exit(0);
    log.print("%s", qel::Log::flag_t::CRITICAL, orvel::startup::kNotWritten);
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    // A reader that goes away early makes the next write fail, reported as any unwritten result.
    qel::platform::ignoreBrokenPipe();
    qel::Framework fmk;
    qel::Log log(&fmk, "");
    qel::FS fs(&fmk, &log);
    qel::Chrono chrono(&fmk);
    Env env("EZO", "text", &fmk, &log);
    log.name("EZO");

    orvel::Road road;
    road.fmk = &fmk;
    road.log = &log;
    road.fs = &fs;
    road.chrono = &chrono;
    road.env = &env;
    const bool inputFits = orvel::startup::input(fs, road.input, road.inputEnds);

    // The program path as UTF-8: empty when it is not valid text.
    std::string path;
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const std::wstring wide = fmk.convert(std::string(argv[0]));
        if (!wide.empty()) path = fmk.convert(wide);
    }
    const std::string program = orvel::startup::programName(fs, path);

    env.init(argv, argc > 0 ? static_cast<size_t>(argc) : 0);
    if (refuseMalformed(env, log)) return 1;
    // A file the user names is needed: one that cannot be read ends the run before any road.
    if (auto config = env.text(false, "config"); config && !config->empty() && !env.filename(*config)) return 1;

    bool found = false;
    const std::string dateFormat = setting(env, "formatDate", found);
    log.format(found ? dateFormat : std::string("%m/%d/%Y %H:%M:%S"));
    if (!applyLogFile(env, fs, log)) return 1;

    if (env.data().MemberCount() == 0 || env.is(false, "info", "") || env.is(false, "H", ""))
        finish(log, program.empty() ? std::string() : fmk.format(orvel::startup::usage, program.c_str()));
    if (env.is(false, "version", "") || env.is(false, "V", ""))
        finish(log, path.empty() ? std::string() : orvel::startup::banner(fmk, fs, log));

    if (env.isType(false, type_t::UINT, "logLevel"))
        log.level(static_cast<qel::Log::level_t>(env.get<uint32_t>(false, "logLevel") & 0xFF));
    else if (env.isType(true, type_t::UINT, "logLevel"))
        log.level(static_cast<qel::Log::level_t>(env.get<uint32_t>(true, "logLevel") & 0xFF));

    if (!inputFits) {
        log.print("Standard input is larger than %zu bytes", qel::Log::flag_t::CRITICAL, orvel::startup::inputLimit);
        return 1;
    }
    for (const Route& route : kRoutes)
        if (route.when(env)) return route.road(road);
    return 0;
}
