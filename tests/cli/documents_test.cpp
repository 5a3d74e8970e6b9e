// The document road of ezo, run as a process: formats, digests, files, directories, exits.
#include "support/cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

using ezo::test::put;
using ezo::test::Run;
using ezo::test::slurp;
using ezo::test::TempDir;
using ezo::test::with;
using ::testing::HasSubstr;
using ::testing::Not;

using ezo::test::blank_t;
using ezo::test::Case;
using ezo::test::check;

// Any failure of stat counts as absent, not only a missing name, and a directory counts as
// present. The directory test uses it to show that an output was left unwritten, where an empty
// slurp alone might not tell a missing file from an empty one.
bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// It ends without a line break on purpose: compact XML puts the DOCTYPE straight after it, while
// the prettified case adds its own "\n". Every XML expectation below starts with this text.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

// The offsets in the messages count bytes from 0. Three blanks fail at 3, the end of the text; in
// "{} x" the stray x sits at 3; in {"a":1 "b":2} the quote that opens "b" is byte 7, where a comma
// was due. Key order is part of the contract too: b stays before a, so a reader that sorts members
// would fail the first case.
TEST(DocumentRoad, JsonCompactPrettyAndParseErrors) {
    // Each row gives the arguments, the piped input and the exact standard output; a failing row
    // adds the exit code and a text that standard error must hold. The row that starts with EF BB
    // BF shows that a UTF-8 byte order mark is dropped before parsing. The row of 100000 open
    // brackets needs a depth limit in the reader: it must end in an ordinary error with exit 1,
    // not in an exhausted stack.
    check(
        {
            {{"--from=json", "--to=json"},
             "{\"b\":1, \"a\" : [true,null,-5,1.5]}",
             "{\"b\":1,\"a\":[true,null,-5,1.5]}\n"},
            {{"--from=JSON", "--to=Json", "--prettify"}, "{\"a\":1}", "{\n    \"a\": 1\n}\n"},
            {{"--from=json", "--to=json"}, "\xEF\xBB\xBF[1,2]", "[1,2]\n"},
            {{"--from=json", "--to=json"}, "   ", "", 1, "Parsing JSON: (offset 3): The document is empty."},
            {{"--from=json", "--to=json"},
             "{} x",
             "",
             1,
             "Parsing JSON: (offset 3): The document root must not be followed by other values."},
            {{"--from=json", "--to=json"},
             "{\"a\":1 \"b\":2}",
             "",
             1,
             "Parsing JSON: (offset 7): Missing a comma or '}' after an object member."},
            {{"--from=json", "--to=json"}, std::string(100000, '['), "", 1, "nested too deeply"},
            // Nothing the writer accepts: logged, nothing printed, exit 1.
            {{"--from=json", "--to=yaml"}, "{}", "", 1, "Conversion from \"JSON\" format to \"YAML\" format is failed"},
            {{"--from=json", "--to=xml"}, "5", "", 1, "Conversion from \"JSON\" format to \"XML\" format is failed"},
        },
        blank_t::QUIET);
}

// Reading, an empty child becomes true but an empty root becomes {}. Numbers lose the blanks
// around them, while other text keeps them, so " x " stays as it is. Repeated names gather into
// one array in document order. Attributes come after the children, so an attribute x="1" beside a
// child x of 2 gives [2,1]. An attribute already called value pushes the element's own text to
// _value.
TEST(DocumentRoad, XmlReaderAndWriterShapes) {
    // Writing, an object with one member names the root after it, so {"a":1} gives <a>. Two
    // members, a top-level array, or a single member that holds an array are wrapped in <root>.
    // Inside a named element scalars become attributes and "value" becomes the text. A key such as
    // "5" cannot start an XML name and is written as Item5. In the error row "<r><a>" is six
    // characters long, so column 7 is the place just past its end.
    check(
        {
            {{"--from=xml", "--to=json"}, "<r/>", "{\"r\":{}}\n"},
            {{"--from=xml", "--to=json"}, "<r><a/></r>", "{\"r\":{\"a\":true}}\n"},
            {{"--from=xml", "--to=json"}, "<r> -5 </r>", "{\"r\":-5}\n"},
            {{"--from=xml", "--to=json"}, "<r><a> x </a></r>", "{\"r\":{\"a\":\" x \"}}\n"},
            {{"--from=XML", "--to=json"},
             "<r a=\"1.5\" b=\"TRUE\" c=\"x\"/>",
             "{\"r\":{\"a\":1.5,\"b\":true,\"c\":\"x\"}}\n"},
            {{"--from=xml", "--to=json"}, "<r value=\"1\">hi</r>", "{\"r\":{\"value\":1,\"_value\":\"hi\"}}\n"},
            {{"--from=xml", "--to=json"}, "<r><a>1</a><a>2</a><a>3</a></r>", "{\"r\":{\"a\":[1,2,3]}}\n"},
            {{"--from=xml", "--to=json"}, "<r><b x=\"1\"><c>2</c></b></r>", "{\"r\":{\"b\":{\"c\":2,\"x\":1}}}\n"},
            {{"--from=xml", "--to=json"},
             "<r><a>",
             "",
             1,
             "Parsing XML: (line 1, column 7): Premature end of data in tag a"},
            // Empty elements keep their places; prefixes keep names of two namespaces apart.
            {{"--from=xml", "--to=json"}, "<r><a>1</a><a/><a>2</a></r>", "{\"r\":{\"a\":[1,true,2]}}\n"},
            {{"--from=xml", "--to=json"}, "<r><a x=\"1\"/><a/></r>", "{\"r\":{\"a\":[{\"x\":1},true]}}\n"},
            {{"--from=xml", "--to=json"},
             "<r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><p:id>1</p:id><q:id>2</q:id></r>",
             "{\"r\":{\"p:id\":1,\"q:id\":2}}\n"},
            {{"--from=xml", "--to=json"}, "<r><b x=\"1\"><x>2</x></b></r>", "{\"r\":{\"b\":{\"x\":[2,1]}}}\n"},
            {{"--from=json", "--to=xml"},
             "{\"a\":[[1,2],[3]]}",
             declaration + "<!DOCTYPE root><root><a><item>1</item><item>2</item></a><a><item>3</item></a></root>\n"},
            {{"--from=json", "--to=xml"}, "{\"a\":1}", declaration + "<!DOCTYPE a><a>1</a>\n"},
            {{"--from=json", "--to=xml", "--prettify"},
             "{\"a\":1,\"b\":2}",
             declaration + "\n<!DOCTYPE root>\n<root>\n\t<a>1</a>\n\t<b>2</b>\n</root>\n\n"},
            {{"--from=json", "--to=xml"},
             "{\"a\":{\"x\":1,\"value\":\"t\"}}",
             declaration + "<!DOCTYPE a><a x=\"1\">t</a>\n"},
            {{"--from=json", "--to=xml"}, "{\"a\":{\"5\":1}}", declaration + "<!DOCTYPE a><a Item5=\"1\"/>\n"},
            {{"--from=json", "--to=xml"},
             "{\"a\":\"x & <y>\"}",
             declaration + "<!DOCTYPE a><a>x &amp; &lt;y&gt;</a>\n"},
            {{"--from=json", "--to=xml"},
             "[1,2]",
             declaration + "<!DOCTYPE root><root><item>1</item><item>2</item></root>\n"},
        },
        blank_t::QUIET);
}

// Plain YAML scalars take a type from their look, quoted ones stay strings, and an explicit tag
// overrides both: !!str 12 gives "12" and !!int '7' gives 7. Plain yes stays a string, though
// !!bool off is accepted as false. The writer has to quote "1" and "true", or reading them back
// would change their type.
TEST(DocumentRoad, YamlAndIniBothWays) {
    // With several YAML documents the first is still printed although the exit code is 1, and the
    // third one counts as left out even when it is broken, as "[" is. The line end rule differs by
    // source format: a YAML block keeps its last "\n", but "line\n" read as text encodes to
    // bGluZQ==, which is "line" alone. Going to INI, a null member is dropped, and a top-level
    // array is refused because it has no section names.
    check(
        {
            {{"--from=yaml", "--to=json"},
             "a: 1\nb: '5'\nc: True\nd: ~\ne: -5\nf: 1e3\ng: yes",
             "{\"a\":1,\"b\":\"5\",\"c\":true,\"d\":null,\"e\":-5,\"f\":1000.0,\"g\":\"yes\"}\n"},
            {{"--from=yaml", "--to=json"}, "- 1\n- two", "[1,\"two\"]\n"},
            {{"--from=yaml", "--to=json"},
             "[1, 2",
             "",
             1,
             "Parsing YAML: (line 1, column 1): end of sequence flow not found"},
            {{"--from=yaml", "--to=json"},
             "a: !!str 12\nb: !!int '7'\nc: !!bool off\nd: !!null x",
             "{\"a\":\"12\",\"b\":7,\"c\":false,\"d\":null}\n"},
            {{"--from=yaml", "--to=json"},
             "a: !!int x",
             "",
             1,
             "Parsing YAML: (line 1, column 4): The scalar is not a valid !!int"},
            // The first document converts; the rest is named as left out, and the run exits 1.
            {{"--from=yaml", "--to=json"},
             "a: 1\n---\nb: 2\n",
             "{\"a\":1}\n",
             1,
             "The YAML text holds 1 more document after the first, which is not converted"},
            {{"--from=yaml", "--to=json"},
             "a: 1\n---\nb: 2\n---\n[",
             "{\"a\":1}\n",
             1,
             "The YAML text holds 2 more documents after the first, which are not converted"},
            // Piped YAML keeps its final line end, as a file does: it may belong to the last value.
            {{"--from=yaml", "--to=json"}, "help: |\n  The project name.\n", "{\"help\":\"The project name.\\n\"}\n"},
            {{"--from=yaml", "--to=json"}, "help: |+\n  kept\n\n\n", "{\"help\":\"kept\\n\\n\\n\"}\n"},
            {{"--from=json", "--to=json"}, "[\"a\"]\n\n", "[\"a\"]\n"},
            {{"--from=text", "--to=base64"}, "line\n", "bGluZQ==\n"},
            {{"--from=json", "--to=yaml"},
             "{\"a\":\"1\",\"b\":1,\"c\":\"true\",\"d\":null}",
             "a: \"1\"\nb: 1\nc: \"true\"\nd: ~\n"},
            {{"--from=ini", "--to=json"},
             "[app]\nport = 80\nx = -5\ny = TRUE\nz = yes",
             "{\"app\":{\"port\":80,\"x\":-5,\"y\":true,\"z\":\"yes\"}}\n"},
            {{"--from=ini", "--to=json"}, "port = 80", "", 1, "file is missing a section header"},
            // A carriage return ends a line, before a line feed or alone.
            {{"--from=ini", "--to=json"}, "[s]\r\nk=v\r\n", "{\"s\":{\"k\":\"v\"}}\n"},
            {{"--from=ini", "--to=json"}, "[s]\rk=v\r", "{\"s\":{\"k\":\"v\"}}\n"},
            {{"--from=ini", "--to=json"}, "[a]\nk = 1\n[a]\nk = 2", "", 1, "key already exists"},
            {{"--from=json", "--to=ini"},
             "{\"a\":{\"b\":1,\"c\":\"x\",\"d\":true,\"e\":null}}",
             "[a]\nb = 1\nc = x\nd = true\n\n\n"},
            {{"--from=json", "--to=ini"}, "[1]", "", 1, "is failed"},
        },
        blank_t::QUIET);
}

// The sample has to fit the narrowest formats: one outer object serves as the INI section and as
// the XML root, and its members are plain scalars. A string, an integer, a fraction and a boolean
// each have to come back with their own type, which text formats can only rebuild from the look of
// the value.
TEST(DocumentRoad, RoundTripsThroughEveryFormat) {
    const std::string json = "{\"cfg\":{\"name\":\"ezo\",\"port\":8080,\"ratio\":1.5,\"on\":true}}";
    for (const std::string format : {"json", "xml", "yaml", "ini"}) {
        // The output goes back in just as it was printed, final line end included, so each reader
        // must also accept that extra "\n". The assertion on the exit code stops the test here,
        // since a failed first leg would make the second one meaningless.
        const auto there = ezo::test::run(with({"--from=json", "--to=" + format}, json));
        ASSERT_EQ(there.code, 0) << format << there.err;
        const auto back = ezo::test::run(with({"--from=" + format, "--to=json"}, there.out));
        EXPECT_EQ(back.code, 0) << format << back.err;
        EXPECT_EQ(back.out, json + "\n") << format;
    }
    // CSV is checked apart because its JSON form goes by columns: each key holds an array with one
    // entry per row, here two rows of three fields. Reading back needs --header, otherwise the
    // names in the first line would not be taken as keys.
    const std::string columns = "{\"id\":[1,2],\"name\":[\"Ann\",\"Bob Ray\"],\"score\":[-1.5,2]}";
    const auto there = ezo::test::run(with({"--from=json", "--to=csv"}, columns));
    ASSERT_EQ(there.code, 0) << there.err;
    const auto back = ezo::test::run(with({"--from=csv", "--to=json", "--header"}, there.out));
    EXPECT_EQ(back.out, "{\"id\":[1,2],\"name\":[\"Ann\",\"Bob Ray\"],\"score\":[-1.5,2]}\n");
}

// AAEC decodes to the bytes 0, 1 and 2, so code that treated the content as a C string would stop
// before the first byte and give the digest of nothing. The JSON rows show what gets hashed: { "a"
// : 1 } is first rewritten as {"a":1}, so blanks in the source do not change the digest.
TEST(DocumentRoad, TextBase64DigestsAndHmac) {
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    check(
        {
            {{"--from=text", "--to=text"}, "a\nb", "a\nb\n"},
            {{"--from=text", "--to=base64"}, "abc", "YWJj\n"},
            {{"--from=base64", "--to=text"}, "YWJj", "abc\n"},
            // Every byte counts, NUL bytes included.
            {{"--from=base64", "--to=base64"}, "AAEC", "AAEC\n"},
            {{"--from=base64", "--to=md5"}, "AAEC", "b95f67f61ebb03619622d798f45fc2d3\n"},
            {{"--from=base64", "--to=text"}, "%%%", "", 1, "BASE64"},
            {{"--from=text", "--to=md5"}, "abc", "900150983cd24fb0d6963f7d28e17f72\n"},
            {{"--from=text", "--to=SHA1"}, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d\n"},
            {{"--from=text", "--to=sha224"}, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7\n"},
            {{"--from=text", "--to=sha256"},
             "abc",
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"},
            {{"--from=text", "--to=sha384"},
             "abc",
             "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7\n"},
            {{"--from=text", "--to=sha512"},
             "abc",
             "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44236"
             "43ce80e2a9ac94fa54ca49f\n"},
            {{"--from=text", "--to=sha256", "--hmac=key"},
             fox,
             "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8\n"},
            {{"--from=text", "--to=md5", "--hmac=key"}, fox, "80070713463e7749b90c2dc24911e275\n"},
            // A document that is not a string works on its compact JSON text.
            {{"--from=json", "--to=text"}, "{ \"a\" : 1 }", "{\"a\":1}\n"},
            {{"--from=json", "--to=sha1"}, "{ \"a\" : 1 }", "9f89c740ceb46d7418c924a78ac57941d5e96520\n"},
        },
        blank_t::QUIET);
    // The key never reaches the log.
    const auto r = ezo::test::run(with({"--from=text", "--to=sha256", "--hmac=sekrit", "--logLevel=7"}, "abc"));
    EXPECT_THAT(r.err, Not(HasSubstr("sekrit")));
}

// An empty source file is a success with empty output, even though empty piped JSON without a
// source is an error. The difference is whether the user named something to convert.
TEST(DocumentRoad, DigestsAndConvertsSingleFiles) {
    TempDir dir;
    put(dir.file("note.txt"), "line one\nline two");
    put(dir.file("cfg.json"), "{\"a\":1}");
    put(dir.file("empty.json"), "");
    check(
        {
            {{"--from=text", "--to=sha512", "--src=" + dir.file("note.txt")},
             "",
             "38b290cd3b4aced1401bf2edea306e2d0bf95803adb08c798f0dcd6eaa55f6d9fef8e4df7f9ac300707f253263a01db4f240b35b9"
             "e37a8cb1911cc02cd1ebb16\n"},
            {{"--from=json", "--to=yaml", "--src=" + dir.file("cfg.json")}, "", "a: 1\n"},
            {{"--from=json", "--to=yaml", "--src=" + dir.file("empty.json")}, "", ""},
            {{"--from=json", "--to=yaml", "--src=" + dir.file("missing.json")}, "", "", 1, "is not found"},
            // Nothing to convert is no success.
            {{"--from=json", "--to=yaml"},
             "",
             "",
             1,
             "Address of the file or directory for conversion is not specified"},
        },
        blank_t::QUIET);

    // dest naming a directory gets the base name and the target's extension; any other
    // dest is the output file itself.
    auto r =
        ezo::test::run(with({"--from=json", "--to=YAML", "--src=" + dir.file("cfg.json"), "--dest=" + dir.path()}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // A file gets the bare result, without the line end that standard output adds: "a: 1" here
    // against "a: 1\n" above. The extension is in lower case although the target was given as
    // YAML.
    EXPECT_EQ(slurp(dir.file("cfg.yaml")), "a: 1");
    r = ezo::test::run(with({"--from=json", "--to=xml", "--dest=" + dir.path()}, "{\"a\":1}"));
    // Piped input has no file name to borrow, so the output under a directory is called result
    // plus the target's extension.
    EXPECT_EQ(slurp(dir.file("result.xml")), declaration + "<!DOCTYPE a><a>1</a>");
    r = ezo::test::run(with({"--from=json", "--to=json", "--dest=" + dir.file("out.any")}, "[1]"));
    EXPECT_EQ(slurp(dir.file("out.any")), "[1]");
}

// A JSON text far longer than one piece of the writer arrives whole, on standard output, under
// dest and from a file, the same as it was read (compact in, compact out).
TEST(DocumentRoad, JsonLongerThanAPieceArrivesWhole) {
    // The text is built exactly as the compact writer prints it, without blanks and with a comma
    // before each record but the first, so that input and output can be compared byte for byte.
    // The two-byte character in each record makes it likely that some piece boundary falls inside
    // one; the growing numbers shift its position.
    std::string text = "[";
    for (int i = 0; i < 20000; ++i)
        text +=
            (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"n\":\"caf\xC3\xA9 " + std::to_string(i) + "\"}";
    text += "]";
    // Guards the test's own premise. The loop makes 597781 bytes; if someone shortened the
    // records, the test could pass without the writer ever needing a second piece.
    ASSERT_GT(text.size(), std::size_t{300'000});
    TempDir dir;
    put(dir.file("big.json"), text);
    auto r = ezo::test::run(with({"--from=json", "--to=json"}, text));
    EXPECT_EQ(r.code, 0) << r.err;
    // Compares inside EXPECT_TRUE so that a mismatch reports only the size instead of printing two
    // texts of about 600 KB.
    EXPECT_TRUE(r.out == text + "\n") << r.out.size();
    r = ezo::test::run(
        with({"--from=json", "--to=json", "--src=" + dir.file("big.json"), "--dest=" + dir.file("out")}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(slurp(dir.file("out")) == text);
}

// The runs share one source tree and build on each other: the clash of names and the broken file
// are added only after the clean runs, because they make every later run over this tree exit with
// 1. Each run writes to a fresh destination, so results of an earlier run cannot satisfy a later
// check.
TEST(DocumentRoad, ConvertsDirectoryTreesMirroringFolders) {
    TempDir src, out;
    ASSERT_EQ(mkdir((src.path() + "/sub").c_str(), 0700), 0);
    put(src.file("a.json"), "{\"a\":1}");
    // The upper-case extension must still match the json source format, and the output keeps the
    // base name's case: B.yaml.
    put(src.file("B.JSON"), "{\"b\":2}");
    put(src.file("sub/a.json"), "{\"c\":3}");
    // Its content is valid JSON, so only the extension can keep it out of the conversion.
    put(src.file("skip.txt"), "{\"x\":0}");
    // Neither folder of this path exists yet, so the program has to create both levels.
    const std::string dest = out.path() + "/new/deeper";

    auto r = ezo::test::run(with({"--from=json", "--to=yaml", "--src=" + src.path(), "--dest=" + dest}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(dest + "/a.yaml"), "a: 1");
    EXPECT_EQ(slurp(dest + "/B.yaml"), "b: 2");
    EXPECT_EQ(slurp(dest + "/sub/a.yaml"), "c: 3"); // not overwriting dest/a.yaml
    EXPECT_FALSE(exists(dest + "/skip.yaml"));

    // A final slash on src names the same folder: the tree is still mirrored.
    const std::string slashed = out.path() + "/slashed";
    r = ezo::test::run(with({"--from=json", "--to=yaml", "--src=" + src.path() + "/", "--dest=" + slashed}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(slashed + "/a.yaml"), "a: 1");
    EXPECT_EQ(slurp(slashed + "/sub/a.yaml"), "c: 3");

    // Without dest every file goes to standard output.
    r = ezo::test::run(with({"--from=json", "--to=json", "--src=" + src.path()}));
    EXPECT_EQ(r.code, 0);
    // Looks for each result as a part of the output, so the order in which the files are visited
    // is left open here.
    EXPECT_THAT(r.out, HasSubstr("{\"a\":1}\n"));
    EXPECT_THAT(r.out, HasSubstr("{\"c\":3}\n"));

    // Two names that differ only by case keep the first; a bad file fails the run but
    // not the others.
    put(src.file("A.json"), "{\"upper\":1}");
    // An unclosed object makes this file alone fail to parse; the checks below show that the
    // others are still written while the exit code becomes 1.
    put(src.file("bad.json"), "{");
    const std::string second = out.path() + "/second";
    r = ezo::test::run(with({"--from=json", "--to=yaml", "--src=" + src.path(), "--dest=" + second}));
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("is skipped"));
    EXPECT_THAT(r.err, HasSubstr("Parsing JSON"));
    // A.json and a.json would give A.yaml and a.yaml. The upper-case name has to win, so the
    // choice must not hang on the order in which the directory happens to list them.
    EXPECT_EQ(slurp(second + "/A.yaml"), "upper: 1");
    EXPECT_FALSE(exists(second + "/a.yaml"));
    // The clash is judged by the path inside the tree, so sub/a.json does not collide with the two
    // files at the top.
    EXPECT_EQ(slurp(second + "/sub/a.yaml"), "c: 3");

    // A directory source needs a directory as its destination; an existing regular file there has
    // to be refused, not replaced.
    put(out.file("plain"), "x");
    r = ezo::test::run(with({"--from=json", "--to=yaml", "--src=" + src.path(), "--dest=" + out.file("plain")}));
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Destination address must be a directory and not a file"));
}

// One record as the line-oriented reader gives it alone: the record's JSON form is its
// format's own business, the road only gathers records.
std::string record(const std::vector<std::string>& args, const std::string& line) {
    // Expectations are built by running the program on one line, so the tests below do not depend
    // on the fields that each format puts into its JSON. What they check is splitting, order,
    // numbering and wrapping.
    const auto r = ezo::test::run(with(args, line));
    EXPECT_EQ(r.code, 0) << line << r.err;
    // The position 0 given to rfind makes this a test for the first character: a lone record must
    // come out as a bare object, not as an array of one.
    EXPECT_EQ(r.out.rfind('{', 0), 0u) << r.out;
    // Cuts off the line end added on standard output, so that the record can be placed inside an
    // expected array.
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

TEST(DocumentRoad, LineOrientedFormatsTakeOneRecordALine) {
    const std::vector<std::string> toJson{"--from=syslog", "--to=json"};
    const std::string one = "<34>1 2003-10-11T22:14:15.003Z alpha su - ID47 - first";
    const std::string two = "<34>1 2003-10-11T22:14:15.003Z beta app - - - second";
    const std::string first = record(toJson, one), second = record(toJson, two);
    // If both records had the same JSON form, swapped or repeated records would pass unnoticed.
    ASSERT_NE(first, second);
    // Blank lines, also those of spaces only, give no record, and a carriage return before the
    // line feed is not part of one. Bad lines are numbered from 1. When no line converts, nothing
    // is printed, not even []. In the other direction each array element becomes a line, and the 5
    // in second place is reported as record 2 while the first is still written.
    check(
        {
            {toJson, one + "\r\n\n  \n" + two, "[" + first + "," + second + "]\n"},
            // A bad line is named and left out; the others still convert.
            {toJson, one + "\nnot a record\n" + two, "[" + first + "," + second + "]\n", 1,
             "Line 2 could not be converted"},
            {toJson, "not a record\nnor this", "", 1, "Line 2 could not be converted"},
            {{"--from=json", "--to=syslog"}, "[" + first + "," + second + "]", one + "\n" + two + "\n"},
            {{"--from=json", "--to=syslog"}, "[" + first + ",5]", one + "\n", 1, "Record 2 could not be converted"},
            {{"--from=syslog", "--to=syslog"}, one + "\n" + two, one + "\n" + two + "\n"},
        },
        blank_t::QUIET);

    // CEF likewise, with the strictness named in any case; an unknown name is the strictest.
    const std::string line = "CEF:0|Vendor|Prod|2.0|200|other|5|msg=hello world";
    // Taken without a --cef option, this is the default strictness; the comparison with "loose"
    // below shows that an unknown name falls back to the same result instead of failing.
    const std::string strong = record({"--from=cef", "--to=json"}, line);
    const std::string low = record({"--from=cef", "--to=json", "--cef=low"}, line);
    EXPECT_THAT(strong, HasSubstr("\"STRONG\""));
    EXPECT_THAT(low, HasSubstr("\"LOW\""));
    EXPECT_THAT(record({"--from=cef", "--to=json", "--cef=MeDiUm"}, line), HasSubstr("\"MEDIUM\""));
    EXPECT_EQ(record({"--from=cef", "--to=json", "--cef=loose"}, line), strong);
    // Whether the result is an array depends on the lines given, not on those that convert: "x"
    // plus one good line still gives an array, though it holds a single record.
    check(
        {
            {{"--from=cef", "--to=json", "--cef=low"}, line + "\n" + line, "[" + low + "," + low + "]\n"},
            {{"--from=cef", "--to=json"}, "x\n" + line, "[" + strong + "]\n", 1, "Line 1 could not be converted"},
            {{"--from=cef", "--to=cef"}, line + "\n\n" + line, line + "\n" + line + "\n"},
        },
        blank_t::QUIET);
}

TEST(DocumentRoad, GrokReadsWithItsExpressionAndPatterns) {
    TempDir dir;
    // The file ends with a line feed, yet "hello 42" has none and must match, so the final line
    // end cannot count as part of the expression.
    put(dir.file("expression"), "%{WORD:w} %{NUMBER:n}\n");
    put(dir.file("custom"), "%{GREETING} %{NUMBER:n}");
    // GREETING is used without a field name of its own, so it adds no member; the value comes out
    // under hello, the name given inside the pattern. For "hi 5" that makes {"hello":"hi","n":5},
    // with n turned into a number.
    put(dir.file("patterns.json"), "{\"GREETING\":\"%{WORD:hello}\"}");
    put(dir.file("broken.json"), "{");
    const std::string expression = "--express=" + dir.file("expression");
    // The YAML row expects the key n in quotes, because YAML 1.1 readers may take a bare n for a
    // boolean. A line that does not match is an error with exit 1, not an empty object.
    check(
        {
            {{"--from=GROK", "--to=json", expression}, "hello 42", "{\"w\":\"hello\",\"n\":42}\n"},
            {{"--from=grok", "--to=yaml", expression}, "hello 42", "w: hello\n\"n\": 42\n"},
            {{"--from=grok", "--to=json", expression}, "!!!", "", 1, "Error"},
            {{"--from=grok", "--to=json", "--express=" + dir.file("custom"), "--patterns=" + dir.file("patterns.json")},
             "hi 5",
             "{\"hello\":\"hi\",\"n\":5}\n"},
            // Broken patterns the user named end the run before anything is converted.
            {{"--from=grok", "--to=json", expression, "--patterns=" + dir.file("broken.json")},
             "hi 5",
             "",
             1,
             "Patterns JSON: (offset 1): Missing a name for object member."},
        },
        blank_t::QUIET);
}

TEST(DocumentRoad, ExitsOneOnTheFourRefusals) {
    TempDir dir;
    // An empty dest in the configuration is refused. It does not count as unset, which would have
    // sent the result to standard output.
    put(dir.file("config.json"), "{\"work\":{\"dest\":\"\"}}");
    put(dir.file("expression"), "%{WORD:w}\n");
    // The two rows from grok to doc fix the order of the checks: both have a bad target, but with
    // a missing expression file the file is reported, and only with a readable one does the target
    // get the blame. Grok is accepted as a source only, so naming it as the target fails like an
    // unknown format.
    check(
        {
            {{"--from=doc", "--to=json"}, "{}", "", 1, "From file format is not recognized"},
            {{"--from=json", "--to=grok"}, "{}", "", 1, "To file format is not recognized"},
            {{"--from=grok", "--to=json"}, "x", "", 1, "Regular expression in GROK format is not set"},
            // The expression is looked at before the target; a file named that is not there ends the run.
            {{"--from=grok", "--to=doc", "--express=" + dir.file("none")},
             "x",
             "",
             1,
             "Filename: \"" + dir.file("none") + "\" is not read: No such file or directory"},
            {{"--from=grok", "--to=doc", "--express=" + dir.file("expression")},
             "x",
             "",
             1,
             "To file format is not recognized"},
            {{"--from=json", "--to=doc"}, "{}", "", 1, "To file format is not recognized"},
            {{"--from=json", "--to=yaml", "--config=" + dir.file("config.json")},
             "{\"a\":1}",
             "",
             1,
             "Directory address is not set"},
        },
        blank_t::QUIET);
}

} // namespace
