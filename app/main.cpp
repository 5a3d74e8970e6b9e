// The ezo entry point: builds the long-lived objects, reads piped input and the options,
// applies the logging settings, answers usage and version, and runs one road.
#include "app/env.hpp"
#include "app/roads.hpp"
#include "app/startup.hpp"

#include "sys/framework.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "time/chrono.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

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
         return text(e, "from") && text(e, "to") && !given(e, "date") && !given(e, "bytes") &&
                !given(e, "seconds") && !given(e, "currency");
     },
     orvel::roads::document},
    {[](const Env& e) { return text(e, "from") && text(e, "to") && given(e, "date"); }, orvel::roads::date},
    {[](const Env& e) { return text(e, "to") && given(e, "seconds"); }, orvel::roads::duration},
    {[](const Env& e) { return text(e, "to") && given(e, "bytes"); }, orvel::roads::size},
    {[](const Env& e) { return text(e, "from") && text(e, "to") && given(e, "currency"); }, orvel::roads::currency},
    {[](const Env& e) { return number(e, "from") && number(e, "to") && given(e, "notation"); },
     orvel::roads::notation},
};

// The option's text, else the configuration's value of the same name.
std::string setting(const Env& env, const char* key, bool& found)
{
    auto value = env.text(false, key);
    if (!value) value = env.text(true, key);
    found = value.has_value();
    return value.value_or(std::string());
}

void applyLogFile(const Env& env, const qel::FS& fs, qel::Log& log)
{
    bool found = false;
    const std::string path = setting(env, "log", found);
    if (path.empty()) return;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string directory = fs.realPath(path.substr(0, slash), true);
        if (!directory.empty() && !fs.isDir(directory)) fs.makePath(directory);
    }
    log.filename(fs.realPath(path, true));
}

[[noreturn]] void finish(const std::string& text)
{
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
}

} // namespace

int main(int argc, char** argv)
{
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
    const bool inputFits = orvel::startup::input(fs, road.input);

    // The program path as UTF-8: empty when it is not valid text.
    std::string path;
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const std::wstring wide = fmk.convert(std::string(argv[0]));
        if (!wide.empty()) path = fmk.convert(wide);
    }
    const std::string program = orvel::startup::programName(fs, path);

    env.init(argv, argc > 0 ? static_cast<size_t>(argc) : 0);
    if (auto config = env.text(false, "config"); config && !config->empty()) env.filename(*config);

    bool found = false;
    const std::string dateFormat = setting(env, "formatDate", found);
    log.format(found ? dateFormat : std::string("%m/%d/%Y %H:%M:%S"));
    applyLogFile(env, fs, log);

    if (env.data().MemberCount() == 0 || env.is(false, "info", "") || env.is(false, "H", ""))
        finish(program.empty() ? std::string() : fmk.format(orvel::startup::usage, program.c_str()));
    if (env.is(false, "version", "") || env.is(false, "V", ""))
        finish(path.empty() ? std::string() : orvel::startup::banner(fmk, fs, log));

    if (env.isType(false, type_t::UINT, "logLevel"))
        log.level(static_cast<qel::Log::level_t>(env.get<uint32_t>(false, "logLevel") & 0xFF));
    else if (env.isType(true, type_t::UINT, "logLevel"))
        log.level(static_cast<qel::Log::level_t>(env.get<uint32_t>(true, "logLevel") & 0xFF));

    if (!inputFits) {
        log.print("Standard input is larger than %zu bytes", qel::Log::flag_t::CRITICAL,
                  orvel::startup::inputLimit);
        return 1;
    }
    for (const Route& route : kRoutes)
        if (route.when(env)) return route.road(road);
    return 0;
}
