// YAML through ezo: documents of strings that look like other types go to YAML and back, through
// ezo's own reader and through Python's YAML reader, and keep every value.
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ezo::test::with;

// Strings a YAML 1.1 or 1.2 reader would take for numbers, booleans, null, dates or merge keys
// unless they are quoted, as values and as keys, beside look-alikes that stay strings.
const std::vector<std::string> documents{
    R"({"numbers":["0x1F","0o17","0b101","1_000","1.","+1",".5","-1","1e3","1.5e3","1:20","1.2.3","007","1,5"]})",
    R"({"special":[".inf","-.Inf","+.INF",".nan",".NaN","NaN","<<","=","~","null","Null",""]})",
    R"({"booleans":["yes","No","ON","off","y","N","true","False","YES","n"]})",
    R"({"dates":["2014-10-31","2001-12-14t21:59:43.10-05:00","2001-12-14 21:59:43.10 -5","2002-1-2"]})",
    R"({"0x1F":1,"yes":2,"2014-10-31":3,"n":4,"1.5":5,"~":6,"<<":{"=":7}})",
    R"({"plain":["hello","1 apple","x: y","- z","#c"," padded ","é","a\"b","line\nbreak"],"n":[1,-2,1.5,true,null]})",
};

// Python's reader loads ezo's YAML; both documents are compared value by value, each value
// with its type. The script fails loudly when Python or its YAML module is missing.
const char* const compare = R"(
import json, sys
try:
    import yaml
except ImportError:
    sys.exit("python3-yaml is missing: it is installed by scripts/setup")
def typed(v):
    if isinstance(v, bool): return ["bool", v]
    if isinstance(v, (int, float)): return ["number", float(v)]
    if isinstance(v, str): return ["string", v]
    if v is None: return ["null"]
    if isinstance(v, list): return ["list", [typed(x) for x in v]]
    if isinstance(v, dict): return ["map", sorted([typed(k), typed(x)] for k, x in v.items())]
    return ["other", repr(v)]
expected, read = typed(json.loads(sys.argv[1])), typed(yaml.safe_load(sys.stdin.read()))
if expected != read: sys.exit("Python read %r, not %r" % (read, expected))
)";

TEST(YamlRoad, StringsReadBackAsStringsInEzoAndPython) {
    for (const std::string& json : documents) {
        const auto yaml = ezo::test::run(with({"--from=json", "--to=yaml"}, json));
        ASSERT_EQ(yaml.code, 0) << json << "\n" << yaml.err;
        const auto back = ezo::test::run(with({"--from=yaml", "--to=json"}, yaml.out));
        EXPECT_EQ(back.out, json + "\n") << yaml.out;
        EXPECT_EQ(back.code, 0) << back.err;

        ezo::test::Run python;
        python.program = "/usr/bin/python3";
        python.args = {"-c", compare, json};
        python.input = yaml.out;
        const auto read = ezo::test::run(python);
        EXPECT_EQ(read.code, 0) << yaml.out << "\n" << read.err;
    }
}

} // namespace
