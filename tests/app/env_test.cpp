/*
 * Drives `orvel::Env` through its inputs: a command line, `EZO_` environment variables and a JSON
 * configuration file. Words given to `init` end up as typed values in the "work" object of the
 * store, and `filename` merges a file into the same document, adding to "work" and filling the
 * members beside it. Reads pick a side by their first argument: false looks in "work", true looks
 * at the top level of the document. Order matters in many tests, since a value read can copy an
 * environment variable into "work" and so change what later checks see.
 */
#include "app/env.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/run.hpp"

namespace {

using type_t = orvel::Env::type_t;

// A store with the program's prefix and text key, its log lines collected. Each test
// process sees its own environment, so variables set here touch no other test.
class EnvTest : public testing::Test {
protected:
    // The members are built first, and the loop then clears variables inherited from the shell.
    // One left over, say EZO_TEXT, would be taken up by `init` and add an entry the expected JSON
    // does not have.
    EnvTest() : log(&fmk), env("ezo", "text", &fmk, &log) {
        for (const char* name : kVariables) unsetenv(name);
    }

    // The strings and the pointer array die when this method returns, while the tests read the
    // store afterwards, so the store has to keep copies and not the pointers.
    void init(std::vector<std::string> args) {
        // Insert before any `c_str()` is taken: a growing vector moves its strings, and pointers
        // collected earlier would dangle.
        args.insert(args.begin(), "/usr/bin/ezo");
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        env.init(argv.data(), argv.size());
    }

    // The whole store (or one member of it) as compact JSON.
    std::string json(const char* member = nullptr) const {
        const rapidjson::Value* value = &env.data();
        if (member != nullptr) {
            // RapidJSON's `operator[]` requires the member to exist, so its absence is tested
            // first and returned as a word that no compact JSON can equal.
            if (!env.data().HasMember(member)) return "absent";
            value = &env.data()[member];
        }
        return ezo::test::compact(*value);
    }

    // Fills a store of its own from a command line after the program path.
    static void fill(orvel::Env& store, std::vector<std::string> args,
                     const std::unordered_set<std::string>& valued = {}) {
        args.insert(args.begin(), "ezo");
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        store.init(argv.data(), argv.size(), valued);
    }

    // A store's "work" as compact JSON, or "absent".
    static std::string work(const orvel::Env& store) {
        return store.data().HasMember("work") ? ezo::test::compact(store.data()["work"]) : "absent";
    }

    // Writes the one configuration file of the test and returns its path. A second call overwrites
    // the first content, so merge a file before writing the next. The temporary stream closes at
    // the end of its statement, which puts the bytes on disk before the path is handed out; binary
    // mode keeps byte order marks and broken bytes as given.
    std::string config(const std::string& content) {
        const std::string path = dir.file("config.json");
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Clears the variables again for the case that several tests run in one process.
    ~EnvTest() override {
        for (const char* name : kVariables) unsetenv(name);
    }

    // Holds each variable that a test here sets. A new test that sets another one has to add it,
    // or the value outlives the test.
    static constexpr const char* kVariables[] = {"EZO_TO", "EZO_TEXT", "EZO_LOGLEVEL", "EZO_CACHE", "EZO_H"};

    // Declaration order is construction order: `log` takes the address of `fmk`, and `env` takes
    // both. Destruction runs backwards, so the store goes before the objects it points to.
    qel::Framework fmk;
    ezo::test::RecordingLog log;
    orvel::Env env;
    ezo::test::TempDir dir;
};

TEST_F(EnvTest, CommandLineSyntaxes) {
    struct Case {
        std::vector<std::string> args;
        std::string work; // compact JSON of "work", or "absent"
    };
    // Two dashes split at the first "=", so "--a=b=c" gives "b=c", and an empty value leaves no
    // entry. One dash takes the next word unless that starts with a dash: "-n -10" becomes two
    // flags, "n" and "10". Values are then typed: a comma works as a decimal point,
    // 99999999999999999999 exceeds 64 bits and stays text, and "a| 2 |true||x" becomes a list
    // whose parts are typed one by one, " 2 " as 2. A repeated name keeps its first position and
    // takes the last value.
    const Case cases[] = {
        {{"--from=xml"}, R"({"from":"xml"})"},
        {{"--from"}, R"({"from":true})"},
        {{"--from="}, "absent"},
        {{"--", "--=x"}, "absent"},
        {{"--a=b=c"}, R"({"a":"b=c"})"},
        {{"-from", "xml"}, R"({"from":"xml"})"},
        {{"-from"}, R"({"from":true})"},
        {{"-from", "-to", "json"}, R"({"from":true,"to":"json"})"},
        {{"-from=xml"}, R"({"from=xml":true})"},
        {{"--from", "xml"}, R"({"from":true})"},
        {{"-a", "b", "c"}, R"({"a":"b"})"},
        {{"-n", "10"}, R"({"n":10})"},
        {{"-n", "-10"}, R"({"n":true,"10":true})"},
        {{"--n=-10"}, R"({"n":-10})"},
        {{"--n=+7"}, R"({"n":7})"},
        {{"--n=99999999999999999999"}, R"({"n":"99999999999999999999"})"},
        {{"--n=-99999999999999999999"}, R"({"n":"-99999999999999999999"})"},
        {{"--x=1.5", "--y=1,5", "--z=1e5"}, R"({"x":1.5,"y":1.5,"z":100000.0})"},
        {{"--flag=TRUE", "--other=yes", "--no=False"}, R"({"flag":true,"other":"yes","no":false})"},
        {{"-prettify", "false"}, R"({"prettify":false})"},
        {{"--key=true", "--key=false"}, R"({"key":false})"},
        {{"--list=a| 2 |true||x"}, R"({"list":["a",2,true,"","x"]})"},
        {{"--a=1", "--b=2", "--a=3"}, R"({"a":3,"b":2})"},
        {{"--From=x", "--from=y"}, R"({"From":"x","from":"y"})"},
        {{"-"}, R"({"":true})"},
    };
    for (const Case& c : cases) {
        // A new store per case, since entries of an earlier case would otherwise show up in
        // "work".
        orvel::Env store("ezo", "text", &fmk, &log);
        fill(store, c.args);
        EXPECT_EQ(work(store), c.work) << c.args.front();
    }
}

// Names and values that are not UTF-8 are left out and refused by name, never by value.
TEST_F(EnvTest, OptionsThatAreNotUtf8AreRefusedByName) {
    // A refused option is listed with its dashes as typed, or as an empty string when the name
    // itself holds the bad bytes. A long option with a bad value leaves no entry, but a short one
    // whose next word is bad still counts as a flag, so "-dest" reads true.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> refused;
        std::string work; // compact JSON of "work", or "absent"
    } cases[] = {
        {{"--hmac=S3CRET\xff"}, {"--hmac"}, "absent"},
        {{"--dest=\xc3\x28", "--to=json"}, {"--dest"}, R"({"to":"json"})"},
        {{"-dest", "\xed\xa0\x80"}, {"-dest"}, R"({"dest":true})"}, // a surrogate
        {{"--h\xffmac=x", "-\xc0\xaf"}, {"", ""}, "absent"},        // an overlong form
        {{"--ok=\xe2\x82\xac", "--sp=  "}, {}, "{\"ok\":\"\xe2\x82\xac\",\"sp\":\"  \"}"},
        {{"stray\xff", "--a=1"}, {}, R"({"a":1})"}, // a stray word is no option
    };
    for (const auto& c : cases) {
        orvel::Env store("ezo", "text", &fmk, &log);
        fill(store, c.args);
        EXPECT_EQ(store.refused(), c.refused) << c.args.front();
        EXPECT_EQ(work(store), c.work) << c.args.front();
    }
    // Variables are checked by `init` itself: EZO_TO is refused although nothing has read "to"
    // yet, while the valid EZO_H is not listed.
    setenv("EZO_TO", "y\xff", 1);
    setenv("EZO_H", "fine", 1);
    init({"--from=json"});
    EXPECT_EQ(env.refused(), std::vector<std::string>{"EZO_TO"});
    // Refusals are reported through `refused()` alone; the store logs nothing about them.
    EXPECT_TRUE(log.texts().empty());
}

// Long options named as taking a value read "--from json" as "--from=json"; the words no option
// took are kept in order, and every option as it was written.
TEST_F(EnvTest, ValuedLongOptionsAndLeftOverWords) {
    // Names are listed without dashes. Even a listed option does not take a next word that starts
    // with a dash, so "--from --to=yaml" leaves "from" as a plain flag.
    const std::unordered_set<std::string> valued{"from", "to", "src"};
    const struct {
        std::vector<std::string> args;
        std::string work; // compact JSON of "work", or "absent"
        std::vector<std::string> words;
    } cases[] = {
        {{"--from", "json", "--to", "yaml"}, R"({"from":"json","to":"yaml"})", {}},
        {{"--from", "--to=yaml"}, R"({"from":true,"to":"yaml"})", {}},
        {{"--from"}, R"({"from":true})", {}},
        {{"--from=json", "people.json"}, R"({"from":"json"})", {"people.json"}},
        // A flag takes no value: the next word is left over.
        {{"--prettify", "people.json", "--src", "a", "b"}, R"({"prettify":true,"src":"a"})", {"people.json", "b"}},
        // Short options keep taking any next word.
        {{"-prettify", "false", "x"}, R"({"prettify":false})", {"x"}},
        {{"stray"}, "absent", {"stray"}},
    };
    for (const auto& c : cases) {
        orvel::Env store("ezo", "text", &fmk, &log);
        fill(store, c.args, valued);
        EXPECT_EQ(work(store), c.work) << c.args.front();
        EXPECT_EQ(store.words(), c.words) << c.args.front();
    }
    orvel::Env store("ezo", "text", &fmk, &log);
    // "from" is given twice on purpose: "work" can hold one value per name, but `given()` keeps an
    // entry for each occurrence, in order. The words "json" and "yaml" were consumed as values and
    // get no entry.
    const char* argv[] = {"ezo", "--from", "json", "-to", "yaml", "--from=x"};
    store.init(argv, 6, valued);
    std::vector<std::string> spelled;
    for (const auto& given : store.given()) spelled.push_back(given.name + " " + given.spelling);
    EXPECT_EQ(spelled, (std::vector<std::string>{"from --from", "to -to", "from --from"}));
    EXPECT_EQ(*store.text(false, "to"), "yaml");
}

TEST_F(EnvTest, EveryEntryIsReadWhateverTheCount) {
    std::vector<std::string> args;
    // Names are distinct, k0 to k299, so none replaces another and the member count equals the
    // number of options.
    for (int i = 0; i < 300; ++i) args.push_back("--k" + std::to_string(i) + "=" + std::to_string(i));
    init(args);
    EXPECT_EQ(env.data()["work"].MemberCount(), 300u);
    EXPECT_EQ(env.get<uint32_t>(false, "k299"), 299u);
}

TEST_F(EnvTest, TypeTests) {
    init({"--u=10", "--neg=-5", "--big=5000000000", "--x=1.5", "--huge=1e300", "--s=text", "--b=false", "--l=a|b"});
    struct Case {
        const char* key;
        std::vector<type_t> pass;
    };
    // A number passes each type that can hold it. 10 fits signed and unsigned at both widths, -5
    // drops the unsigned ones, 5000000000 is above 4294967295 and needs 64 bits, and 1e300 is
    // beyond float, leaving double.
    const Case cases[] = {
        {"u", {type_t::NUMBER, type_t::INT, type_t::UINT, type_t::INT64, type_t::UINT64}},
        {"neg", {type_t::NUMBER, type_t::INT, type_t::INT64}},
        {"big", {type_t::NUMBER, type_t::INT64, type_t::UINT64}},
        {"x", {type_t::NUMBER, type_t::FLOAT, type_t::DOUBLE}},
        {"huge", {type_t::NUMBER, type_t::DOUBLE}},
        {"s", {type_t::STRING}},
        {"b", {type_t::BOOL}},
        {"l", {type_t::ARRAY}},
        {"missing", {}},
    };
    for (const Case& c : cases) {
        // Runs through all codes from 0 to 12, so a type missing from a case's list has to fail,
        // not merely go untested.
        for (uint8_t t = 0; t <= 12; ++t) {
            const bool expected = std::find(c.pass.begin(), c.pass.end(), type_t(t)) != c.pass.end();
            EXPECT_EQ(env.isType(false, type_t(t), c.key), expected) << c.key << " type " << int(t);
        }
        EXPECT_EQ(env.exist(false, c.key), std::string(c.key) != "missing");
    }
}

TEST_F(EnvTest, TypedReads) {
    init({"--n=300", "--d=2.9", "--t", "--m=-1", "--e=1e20", "--l=a| 2 |true||x", "--x=1.5", "--s=yes", "--neg=-10",
          "--f=false"});
    struct Case {
        const char* key;
        std::string text;
        bool flag;
        uint8_t small;
        uint32_t wide;
    };
    // `get` converts without a range check. 300 read as 8 bits wraps to 300 - 256 = 44, -10 gives
    // 246 or 4294967286, and 2.9 is cut to 2, yet 1e20 gives 0 at both widths. The flag is true
    // for a real boolean true alone; neither "yes" nor 300 counts. A list read as text comes back
    // as JSON, and a missing key gives the empty value of the type asked for.
    const Case cases[] = {
        {"n", "300", false, 44, 300},
        {"d", "2.9", false, 2, 2},
        {"t", "true", true, 1, 1},
        {"m", "-1", false, 255, 4294967295u},
        {"e", "100000000000000000000", false, 0, 0},
        {"l", R"(["a",2,true,"","x"])", false, 0, 0},
        {"x", "1.5", false, 1, 1},
        {"s", "yes", false, 0, 0},
        {"neg", "-10", false, 246, 4294967286u},
        {"f", "false", false, 0, 0},
        {"missing", "", false, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(env.get<std::string>(false, c.key), c.text) << c.key;
        EXPECT_EQ(env.get<bool>(false, c.key), c.flag) << c.key;
        EXPECT_EQ(env.get<uint8_t>(false, c.key), c.small) << c.key;
        EXPECT_EQ(env.get<uint32_t>(false, c.key), c.wide) << c.key;
    }
}

TEST_F(EnvTest, TextKeepsWhatWasWrittenAndNumbersAreRangeChecked) {
    // "delim" and "list" show that `text` returns the value as typed, before "|" splits it. A bare
    // flag has no written value, so its text is empty even though the option exists.
    init({"--hmac=123456", "--delim=|", "--list=a|b", "--flag", "-to", "258", "-from", "10", "--x=2.9", "--neg=-1"});
    EXPECT_EQ(env.text(false, "hmac"), "123456");
    EXPECT_EQ(env.text(false, "delim"), "|");
    EXPECT_EQ(env.text(false, "list"), "a|b");
    EXPECT_EQ(env.text(false, "flag"), std::nullopt);
    EXPECT_EQ(env.text(false, "missing"), std::nullopt);

    // Unlike `get`, `number` gives nothing when the value does not fit: 258 is over the 8-bit
    // limit of 255 but fine in 16 bits. A fraction is still cut, 2.9 to 2, and -1 is refused for
    // an unsigned type.
    EXPECT_EQ(env.number<uint8_t>(false, "to"), std::nullopt);
    EXPECT_EQ(env.number<uint16_t>(false, "to"), 258);
    EXPECT_EQ(env.number<uint8_t>(false, "from"), 10);
    EXPECT_EQ(env.number<uint8_t>(false, "x"), 2);
    EXPECT_EQ(env.number<uint8_t>(false, "neg"), std::nullopt);
    EXPECT_EQ(env.number<int32_t>(false, "neg"), -1);
    EXPECT_EQ(env.number<uint8_t>(false, "hmac"), std::nullopt);
    EXPECT_EQ(env.number<uint8_t>(false, "delim"), std::nullopt);
}

TEST_F(EnvTest, EnvironmentFallback) {
    setenv("EZO_TO", "json", 1);
    setenv("EZO_LOGLEVEL", "3", 1);
    setenv("EZO_TEXT", "piped", 1);
    setenv("EZO_CACHE", "x", 1);

    // Nothing on the command line: tests and existence checks stay off the environment,
    // value reads do not.
    init({});
    // These checks have to come before the first value read, because that read creates "work".
    EXPECT_FALSE(env.isType(false, type_t::STRING, "to"));
    EXPECT_FALSE(env.exist(false, "to"));
    EXPECT_FALSE(env.data().HasMember("work"));
    EXPECT_EQ(env.get<std::string>(false, "to"), "json");
    // The read has copied the variable into "work". EZO_TEXT is set too but does not appear, as no
    // option was given.
    EXPECT_EQ(json("work"), R"({"to":"json"})");

    // The key is upper-cased behind the prefix, so "logLevel" finds EZO_LOGLEVEL. `env` returns
    // the raw text, while `get` below yields a number.
    EXPECT_EQ(env.env("logLevel"), "3");
    EXPECT_EQ(env.get<uint8_t>(false, "logLevel"), 3);
    // The configuration side never asks the environment.
    EXPECT_FALSE(env.exist(true, "cache"));
    EXPECT_EQ(env.get<std::string>(true, "cache"), "");
}

TEST_F(EnvTest, EnvironmentStandsInOnceAnOptionIsGiven) {
    setenv("EZO_TO", "json", 1);
    setenv("EZO_TEXT", "piped", 1);
    init({"--from=xml"});
    // The text key is taken from the environment at once.
    EXPECT_EQ(json("work"), R"({"from":"xml","text":"piped"})");
    // With "work" present, a mere type test also consults the environment, and the next line shows
    // that it stores what it found.
    EXPECT_TRUE(env.isType(false, type_t::STRING, "to"));
    EXPECT_EQ(json("work"), R"({"from":"xml","text":"piped","to":"json"})");
    // A value taken once stays.
    setenv("EZO_TO", "yaml", 1);
    // Both reads answer from the copy in "work", so the changed variable goes unnoticed.
    EXPECT_EQ(env.get<std::string>(false, "to"), "json");
    EXPECT_EQ(env.text(false, "to"), "json");
}

TEST_F(EnvTest, IsComparesTextIgnoringCase) {
    // An empty comparison text asks whether the option is present at all, which is why "other"
    // matches although its value is false. Other texts must match in full: "Valu" does not match
    // "Value". A missing or empty key never matches.
    init({"-info", "--other=false", "--name=Value"});
    EXPECT_TRUE(env.is(false, "info", ""));
    EXPECT_TRUE(env.is(false, "info", "TRUE"));
    EXPECT_TRUE(env.is(false, "other", ""));
    EXPECT_TRUE(env.is(false, "name", "vALUE"));
    EXPECT_FALSE(env.is(false, "name", "Valu"));
    EXPECT_FALSE(env.is(false, "missing", ""));
    EXPECT_FALSE(env.is(false, "", ""));
    setenv("EZO_H", "1", 1);
    EXPECT_TRUE(env.is(false, "H", ""));
}

TEST_F(EnvTest, ConfigurationMerge) {
    init({"--to=xml"});
    // Values already in the store win over the file, so "to" stays "xml". Of two equal names in
    // the file the first wins, giving logLevel 3, and members that differ from "work" just in case
    // are dropped.
    env.filename(config(R"({"work":{"to":"json","from":"yaml","prettify":"true","header":true},
        "formatDate":"%Y","WORK":{"x":1},"Work":{"y":2},"logLevel":3,"logLevel":5,
        "currency":{"cache":"/tmp/c.json","apiPro":true},"ssl":{},"seven":"7"})"));
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(json("work"), R"({"to":"xml","from":"yaml","prettify":"true","header":true})");
    // The string "true" stays a string here, whereas on the command line it would become a
    // boolean.
    EXPECT_FALSE(env.isType(false, type_t::BOOL, "prettify"));
    EXPECT_TRUE(env.isType(false, type_t::BOOL, "header"));

    EXPECT_EQ(env.get<std::string>(true, "formatDate"), "%Y");
    EXPECT_EQ(env.get<std::string>(false, "formatDate"), "");
    EXPECT_EQ(json("WORK"), "absent");
    EXPECT_EQ(json("Work"), "absent");
    EXPECT_EQ(env.get<uint32_t>(true, "logLevel"), 3u);
    // Configuration values are not retyped: a string holding digits reads as no number.
    EXPECT_EQ(env.get<uint8_t>(true, "seven"), 0);

    EXPECT_TRUE(env.isType(true, type_t::STRING, "currency", "cache"));
    EXPECT_EQ(env.text(true, "currency", "cache"), "/tmp/c.json");
    EXPECT_TRUE(env.get<bool>(true, "currency", "apiPro"));
    // "apiPro" sits inside "currency" and is found through both keys, not by its own name at the
    // top level.
    EXPECT_FALSE(env.exist(true, "apiPro"));
    EXPECT_FALSE(env.isType(true, type_t::OBJECT, "ssl", "ca"));
    EXPECT_EQ(env.get<std::string>(true, "ssl", "ca"), "");

    // A second merge of the same file changes nothing.
    const std::string before = json();
    // Safe to repeat because each name is by now present, and present values are kept.
    env.filename(dir.file("config.json"));
    EXPECT_EQ(json(), before);
}

TEST_F(EnvTest, ConfigurationOfManyMembersMergesEachOnce) {
    // Each member once cost a scan of all merged before it.
    constexpr int kCount = 100000;
    // "k0" appears twice, first as "first" and then as 0 from the loop, so the file has 100001
    // entries but 100000 distinct names.
    std::string plain = "{\"k0\":\"first\"";
    std::string work = "{\"work\":{\"k0\":\"first\"";
    for (int i = 0; i < kCount; ++i) {
        plain += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
        work += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    // Puts "k1" into "work" ahead of the files, so the 1 that the second file holds for it must
    // lose.
    init({"--k1=arg"});
    env.filename(config(plain + "}"));
    env.filename(config(work + "}}"));
    EXPECT_TRUE(log.texts().empty());
    // The top level holds the 100000 distinct names plus "work". Inside "work", "k1" came from the
    // command line and is not added again, which leaves 100000.
    EXPECT_EQ(env.data().MemberCount(), kCount + 1u);
    EXPECT_EQ(env.data()["work"].MemberCount(), static_cast<rapidjson::SizeType>(kCount));
    EXPECT_EQ(env.get<std::string>(true, "k0"), "first");
    EXPECT_EQ(env.get<std::string>(false, "k0"), "first");
    EXPECT_EQ(env.get<std::string>(false, "k1"), "arg");
    EXPECT_EQ(env.get<std::string>(true, "k99999"), "99999");
}

TEST_F(EnvTest, ConfigurationWorkHidesTheEnvironment) {
    setenv("EZO_TO", "env", 1);
    // Some option has to be given so that "work" exists and the environment could stand in for
    // "to"; the value from the file is found first. The file also starts with a byte order mark,
    // which must not stop the parse.
    init({"--seconds"});
    env.filename(config("\xEF\xBB\xBF{\"work\":{\"to\":\"file\"}}"));
    EXPECT_EQ(env.get<std::string>(false, "to"), "file");
}

// A configuration file that holds nothing usable fails, with a line that says why; one
// that is a well-formed but empty object merges nothing and succeeds.
TEST_F(EnvTest, ConfigurationFilesThatMergeNothing) {
    struct Case {
        std::string content;
        bool merged;
        std::string logged; // "" when nothing is logged
    };
    // Offsets count bytes from the start of the file, byte order mark included: 3 for the mark, 2
    // spaces and the brace make 6. The hundred nested arrays are reported as no object, not as too
    // deep, so the depth message needs an object at the top.
    const Case cases[] = {
        {"   ", false, "\"Env:filename\": (offset 3): The document is empty."},
        {"", false, "\"Env:filename\": (offset 0): The document is empty."},
        {"\xEF\xBB\xBF  {", false, "\"Env:filename\": (offset 6): Missing a name for object member."},
        {"{\"a\":\"\xFF\"}", false, "\"Env:filename\": (offset 6): Invalid encoding in string."},
        {"[1,2]", false, "\"Env:filename\": the file holds no JSON object"},
        {"\"text\"", false, "\"Env:filename\": the file holds no JSON object"},
        {std::string(100, '[') + std::string(100, ']'), false, "\"Env:filename\": the file holds no JSON object"},
        {"{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", false,
         "\"Env:filename\": nesting is deeper than 64 levels"},
        {"{}", true, ""},
    };
    for (const Case& c : cases) {
        // All stores share one log, so it is emptied before each case, or `front()` would return
        // the line of an earlier one.
        log.clear();
        orvel::Env store("ezo", "text", &fmk, &log);
        EXPECT_EQ(store.filename(config(c.content)), c.merged) << c.content;
        EXPECT_EQ(store.data().MemberCount(), 0u) << c.content;
        EXPECT_EQ(log.texts().empty() ? "" : log.texts().front(), c.logged) << c.content;
    }
    // A file far larger than memory is refused by its size, never read.
    log.clear();
    // Stretches an empty file to 64 GiB without writing data, which file systems with sparse files
    // do at almost no cost. The limit in the message, 16777216 bytes, is 16 MiB.
    std::filesystem::resize_file(config(""), std::uintmax_t{64} << 30);
    EXPECT_FALSE(env.filename(dir.file("config.json")));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Filename: \"" + dir.file("config.json") +
                                                    "\" is not read: it is larger than 16777216 bytes"});
    EXPECT_EQ(env.data().MemberCount(), 0u);
    std::filesystem::remove(dir.file("config.json"));
    // Missing paths and directories are refused with the system's reason.
    log.clear();
    EXPECT_FALSE(env.filename(dir.file("none.json")));
    EXPECT_FALSE(env.filename(dir.path()));
    EXPECT_EQ(env.data().MemberCount(), 0u);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Filename: \"" + dir.file("none.json") +
                                                         "\" is not read: No such file or directory",
                                                     "Filename: \"" + dir.path() + "\" is not read: Is a directory"}));
}

// A "work" that is text is skipped alone: the option already given stays, and "log" from the same
// file is still merged.
TEST_F(EnvTest, ConfigurationWorkThatIsNoObjectIsPassedOver) {
    init({"--a=1"});
    env.filename(config(R"({"work":"text","log":"x.log"})"));
    EXPECT_EQ(json("work"), R"({"a":1})");
    EXPECT_EQ(env.text(true, "log"), "x.log");
}

} // namespace
