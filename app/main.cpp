// The ezo entry point: builds the long-lived objects, reads the options, applies the logging
// settings, answers usage and version, chooses one road (or says why there is none), reads
// piped input unless a source is named, and runs the road.
#include "app/env.hpp"
#include "app/formats/utf8.hpp"
#include "app/options.hpp"
#include "app/roads.hpp"
#include "app/startup.hpp"

#include "sys/framework.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/platform/logfile.hpp"
#include "sys/platform/sockets.hpp"
#include "time/chrono.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using orvel::Env;
using type_t = orvel::Env::type_t;

// What a road needs of one option.
enum class need_t : uint8_t {
    NONE = 0,
    TEXT = 1,   // holds text
    NUMBER = 2, // holds a number
    FLAG = 3,   // is given as a flag
    ABSENT = 4  // is not given as a flag
};

struct Need {
    const char* option;
    need_t need;
};

bool met(const Env& env, const Need& need) {
    switch (need.need) {
    case need_t::TEXT:
        return env.isType(false, type_t::STRING, need.option);
    case need_t::NUMBER:
        return env.isType(false, type_t::NUMBER, need.option);
    case need_t::FLAG:
        return env.isType(false, type_t::BOOL, need.option);
    case need_t::ABSENT:
        return !env.isType(false, type_t::BOOL, need.option);
    default:
        return true;
    }
}

// One road and the options that select it; the first row whose needs are all met runs.
struct Route {
    Need needs[6];
    int (*road)(orvel::Road& road);
};

constexpr Route kRoutes[] = {
    {{{"from", need_t::TEXT},
      {"to", need_t::TEXT},
      {"date", need_t::ABSENT},
      {"bytes", need_t::ABSENT},
      {"seconds", need_t::ABSENT},
      {"currency", need_t::ABSENT}},
     orvel::roads::document},
    {{{"from", need_t::TEXT}, {"to", need_t::TEXT}, {"date", need_t::FLAG}}, orvel::roads::date},
    {{{"to", need_t::TEXT}, {"seconds", need_t::FLAG}}, orvel::roads::duration},
    {{{"to", need_t::TEXT}, {"bytes", need_t::FLAG}}, orvel::roads::size},
    {{{"from", need_t::TEXT}, {"to", need_t::TEXT}, {"currency", need_t::FLAG}}, orvel::roads::currency},
    {{{"from", need_t::NUMBER}, {"to", need_t::NUMBER}, {"notation", need_t::FLAG}}, orvel::roads::notation},
};

// What a road lacks, as one line: `"--to" is not given`. Only what a user can add is named:
// a flag that keeps a road away always leaves another road nearer.
std::string lacking(const Env& env, const Route& route) {
    std::vector<std::string> absent;
    std::vector<std::string> wrong;
    for (const Need& need : route.needs) {
        if (need.option == nullptr || need.need == need_t::ABSENT || met(env, need)) continue;
        const std::string name = std::string("\"--") + need.option + "\"";
        if (!env.exist(false, need.option))
            absent.push_back(name);
        else if (need.need == need_t::FLAG)
            wrong.push_back(name + " is a flag: it takes no value");
        else if (env.isType(false, type_t::BOOL, need.option))
            wrong.push_back(name + " has no value");
        else
            wrong.push_back(name + (need.need == need_t::NUMBER ? " is not a number" : " is not a name"));
    }
    std::string line;
    for (std::size_t i = 0; i < absent.size(); ++i)
        line += (i == 0 ? "" : i + 1 == absent.size() ? " and " : ", ") + absent[i];
    if (!absent.empty()) line += absent.size() == 1 ? " is not given" : " are not given";
    for (const std::string& clause : wrong) line += (line.empty() ? "" : "; ") + clause;
    return line;
}

// The road with the fewest needs unmet; on a tie the one with more of its flags given (the
// road the user asked for by name), then the first.
const Route& nearest(const Env& env) {
    const Route* best = &kRoutes[0];
    std::size_t fewest = SIZE_MAX;
    std::size_t named = 0;
    for (const Route& route : kRoutes) {
        std::size_t unmet = 0;
        std::size_t flags = 0;
        for (const Need& need : route.needs) {
            if (need.option == nullptr) continue;
            const bool ok = met(env, need);
            if (!ok) ++unmet;
            if (ok && need.need == need_t::FLAG) ++flags;
        }
        if (unmet < fewest || (unmet == fewest && flags > named)) {
            best = &route;
            fewest = unmet;
            named = flags;
        }
    }
    return *best;
}

// A run that cannot go on as written, exit code 2. Words that no option took and that are
// not the source are named; when no road runs, so is each option that no road or setting
// reads (with the known name it nearly spells), or else what the nearest road lacks.
int refuse(const Env& env, const qel::Log& log, const std::string& program, const std::vector<std::string>& strays,
           bool roadless) {
    bool unknown = !strays.empty();
    std::unordered_set<std::string> named; // an option written twice is named once
    for (const Env::Given& option : env.given()) {
        if (!roadless) break;
        if (orvel::options::knows(option.name) || !named.insert(option.spelling).second) continue;
        unknown = true;
        const std::string dashes = option.spelling.substr(0, option.spelling.size() - option.name.size());
        if (const char* near = orvel::options::nearest(option.name))
            log.print("Unknown option \"%s\" (did you mean \"%s%s\"?)", qel::Log::flag_t::CRITICAL,
                      option.spelling.c_str(), dashes.c_str(), near);
        else
            log.print("Unknown option \"%s\"", qel::Log::flag_t::CRITICAL, option.spelling.c_str());
    }
    for (const std::string& word : strays)
        log.print("Unknown argument \"%s\"", qel::Log::flag_t::CRITICAL, word.c_str());
    const std::string lack = unknown ? std::string() : lacking(env, nearest(env));
    if (!lack.empty())
        log.print("%s", qel::Log::flag_t::CRITICAL, lack.c_str());
    else
        log.print("Run \"%s --help\" for the usage", qel::Log::flag_t::INFO, program.empty() ? "ezo" : program.c_str());
    return 2;
}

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

[[noreturn]] void finish(const qel::Log& log, std::string text) {
    // Colours only where a terminal shows them.
    if (!orvel::startup::colours(1)) qel::Log::cleaner(text);
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) std::exit(0);
    orvel::startup::unwritten(log);
    std::exit(1);
}

// Whether the run names its source: an option, its variable or the configuration. Standard
// input is then not read at all, so a loop's own input is left to the loop.
bool sourceGiven(const Env& env) { return env.text(false, "src") || env.text(true, "src") || !env.env("src").empty(); }

// The words that no option took: the first names the source when nothing else does; the
// rest are returned, for the run to refuse. False, after saying why, for a word that is no
// UTF-8 text, never echoed.
bool placeWords(Env& env, const qel::Log& log, std::vector<std::string>& strays) {
    for (const std::string& word : env.words()) {
        if (sourceGiven(env)) {
            strays.push_back(word);
            continue;
        }
        if (!word.empty() && !orvel::utf8::valid(word)) {
            log.print("%s", qel::Log::flag_t::CRITICAL, "An argument is not valid UTF-8 text");
            return false;
        }
        env.set("src", word);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // A reader that goes away early makes the next write fail, which ends the run quietly.
    qel::platform::ignoreBrokenPipe();
    qel::Framework fmk;
    qel::Log log(&fmk, "");
    qel::FS fs(&fmk, &log);
    qel::Chrono chrono(&fmk);
    Env env("EZO", "text", &fmk, &log);
    log.name("EZO");
    log.console(orvel::startup::colours(2), "\n");

    orvel::Road road;
    road.fmk = &fmk;
    road.log = &log;
    road.fs = &fs;
    road.chrono = &chrono;
    road.env = &env;

    // The program path as UTF-8: empty when it is not valid text.
    std::string path;
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const std::wstring wide = fmk.convert(std::string(argv[0]));
        if (!wide.empty()) path = fmk.convert(wide);
    }
    const std::string program = orvel::startup::programName(fs, path);

    env.init(argv, argc > 0 ? static_cast<size_t>(argc) : 0, orvel::options::valued());
    if (refuseMalformed(env, log)) return 1;
    // A file the user names is needed: one that cannot be read ends the run before any road.
    if (auto config = env.text(false, "config"); config && !config->empty() && !env.filename(*config)) return 1;

    bool found = false;
    const std::string dateFormat = setting(env, "formatDate", found);
    log.format(found ? dateFormat : std::string("%m/%d/%Y %H:%M:%S"));
    if (!applyLogFile(env, fs, log)) return 1;
    std::vector<std::string> strays;
    if (!placeWords(env, log, strays)) return 1;

    if (env.data().MemberCount() == 0 || env.is(false, "info", "") || env.is(false, "H", "") ||
        env.is(false, "help", "") || env.is(false, "h", ""))
        finish(log, program.empty() ? std::string() : fmk.format(orvel::startup::usage, program.c_str()));
    if (env.is(false, "version", "") || env.is(false, "V", ""))
        finish(log, path.empty() ? std::string() : orvel::startup::banner(fmk, fs, log));

    if (env.isType(false, type_t::UINT, "logLevel"))
        log.level(static_cast<qel::Log::level_t>(env.get<uint32_t>(false, "logLevel") & 0xFF));
    else if (env.isType(true, type_t::UINT, "logLevel"))
        log.level(static_cast<qel::Log::level_t>(env.get<uint32_t>(true, "logLevel") & 0xFF));

    const Route* route = nullptr;
    for (const Route& each : kRoutes)
        if (std::all_of(std::begin(each.needs), std::end(each.needs),
                        [&](const Need& need) { return need.option == nullptr || met(env, need); })) {
            route = &each;
            break;
        }
    if (route == nullptr || !strays.empty()) return refuse(env, log, program, strays, route == nullptr);

    if (!sourceGiven(env) && !orvel::startup::input(fs, road.input, road.inputEnds)) {
        log.print("Standard input is larger than %zu bytes", qel::Log::flag_t::CRITICAL, orvel::startup::inputLimit);
        return 1;
    }
    return route->road(road);
}
