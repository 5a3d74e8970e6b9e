/*
 * Checks how orvel::CSV turns text into rows, rows into typed JSON, and both back, first on a
 * table directly and at the end through parser.csv. Parsing appends to the table and the logger
 * keeps its messages, so cases that share a test clear one or both between steps. Logs are
 * compared as a whole, so an extra message fails a test as surely as a missing one. Files live in
 * a scratch directory that the fixture makes and removes.
 */
#include "converter_fixture.hpp"

#include "app/formats/csv.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Fields = std::vector<std::string>;
using Rows = std::vector<Fields>;

class CsvTest : public Converter {
protected:
    CsvTest() {
        char pattern[] = "/tmp/csv-test-XXXXXX";
        if (mkdtemp(pattern)) directory = pattern;
    }
    ~CsvTest() override { (void)std::system(("rm -rf '" + directory + "'").c_str()); }

    // Copies the fields out of prepare's callback, which hands them over by reference; the result
    // stays empty if the callback does not run.
    Fields split(const std::string& line, char delim) {
        Fields result;
        table.prepare(
            line.data(), line.size(), [&](const Fields& fields) { result = fields; }, delim);
        return result;
    }

    // Binary mode keeps "\r\n" as written. A file that cannot be opened gives the same empty
    // string as an empty file, so absence has to be tested another way.
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    orvel::CSV table{&framework, &log};
    std::string directory;
};

// The character '0' leaves the delimiter for prepare to find in the line itself. Inside quotes a
// doubled quote stands for one, so "a""" opens, reads a, reads one quote and closes. Quotes in
// mid-field are dropped, and the text on both sides joins up.
TEST_F(CsvTest, SplitsFieldsThroughTheQuoteStates) {
    const std::string q = "\"";
    const struct {
        std::string line;
        char delim;
        Fields fields;
    } cases[] = {
        {"a;b;c", ';', {"a", "b", "c"}},
        {"a;b;c", '0', {"a", "b", "c"}},
        {"a|b", '0', {"a", "b"}},
        {"a,b;c", '0', {"a", "b;c"}}, // the first delimiter fixes the line's
        {"a,b", ';', {"a,b"}},
        {"a;b;", ';', {"a", "b", ""}},
        {";", ';', {"", ""}},
        {";b", ';', {"", "b"}},
        {"x", ';', {"x"}},
        {q + "a;b" + q + ";c", ';', {"a;b", "c"}},
        {q + "a" + q + q + "b" + q, ';', {"a\"b"}},
        {q + q + q + q, ';', {"\""}},
        {q + "a" + q + q + q, ';', {"a\""}},
        {q + q + ";x", ';', {"", "x"}},
        {"x;" + q + q, ';', {"x", ""}},
        {"ab" + q + "cd" + q + "ef", ';', {"abcdef"}},
        {"a;" + q + "b", ';', {"a", "b"}}, // unclosed quote runs to the end of the line
        {q + "a;b", ';', {"a;b"}},
        {q + q + ";a,b", '0', {"", "a", "b"}}, // a quote pair fixes no delimiter
        {"x;a,b", '0', {"x", "a,b"}},
        {q + q + "0", '0', {"\"0"}},
        {"a\tb", '\t', {"a", "b"}},
        {"18446744073709551616;x", ';', {"18446744073709551616", "x"}},
        {"a\rb", ';', {"a\rb"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.line, c.delim), c.fields) << c.line;
}

// The three prepare calls fail for different reasons: a null pointer, a length of zero and an
// empty callback. The messages must come in call order, and write complains of the missing path
// although the table is empty too.
TEST_F(CsvTest, RefusesEmptyInputWithItsMessages) {
    table.prepare(nullptr, 3, ';');
    table.prepare("a", 0, ';');
    table.prepare("a", 1, orvel::CSV::callback_t(), ';');
    table.parse("");
    EXPECT_EQ(table.row(0, ';'), "");
    table.write("", ';');
    table.read("", ';');
    EXPECT_EQ(table.rows(), 0u);
    EXPECT_THAT(logged(), ElementsAre("Data for preparing received corrupted", "Data for preparing received corrupted",
                                      "Data for preparing received corrupted", "Data for parsing received corrupted",
                                      "Object contains no data", "File address for writing was not set",
                                      "File address for reading was not set"));
}

TEST_F(CsvTest, CutsLinesAndAppendsRows) {
    const struct {
        std::string text;
        Rows rows;
    } cases[] = {
        {"1;2\r\n3;4", {{"1", "2"}, {"3", "4"}}},
        {"a\nb", {{"a"}, {"b"}}},
        {"ab\r", {{"ab"}}},
        {"x\ry", {{"x"}, {"y"}}}, // a carriage return alone ends a line too
        {"a;b\r\rc\r", {{"a", "b"}, {"c"}}},
        {"a;b\n", {{"a", "b"}}},
        {"\na\n\n\r\nb\n", {{"a"}, {"b"}}}, // empty lines give no row
        // Inside quotes a line end is data, as written.
        {"\"x\ny\";z\nw", {{"x\ny", "z"}, {"w"}}},
        {"\"x\r\ny\";\"a\rb\"\r\n", {{"x\r\ny", "a\rb"}}},
        {"\"x\"\"\ny\"", {{"x\"\ny"}}},
        {"a;\"\"\nb", {{"a", ""}, {"b"}}},
        {"a;\"b", {{"a", "b"}}}, // a last line may end inside quotes
    };
    for (const auto& c : cases) {
        table.clear();
        table.parse(c.text, ';');
        EXPECT_EQ(table.get(), c.rows) << c.text;
    }
    table.clear();
    table.parse("a;b", ';');
    table.parse("c", ';');
    EXPECT_EQ(table.get(), (Rows{{"a", "b"}, {"c"}}));
    EXPECT_EQ(table.cols(), 2u);
    EXPECT_THAT(logged(), IsEmpty());

    // Each row knows the line it started on; a quoted line end counts as one.
    table.clear();
    table.parse("a\n\"b\r\nc\"\r\rd", ';');
    EXPECT_EQ(table.get(), (Rows{{"a"}, {"b\r\nc"}, {"d"}}));
    // Index 3 is past the last row and gives 0, which cannot be mistaken for a line, since lines
    // count from 1.
    EXPECT_EQ(std::vector<uint64_t>({table.line(0), table.line(1), table.line(2), table.line(3)}),
              std::vector<uint64_t>({1, 2, 5, 0}));
    EXPECT_FALSE(table.failed());

    // A quoted field that runs over line ends to the end of the text was never closed.
    table.clear();
    // The row before the open quote stays and the unfinished one is dropped. The message names the
    // line where the quote opened, not the one where the text ended.
    table.parse("a\n\"b\nc", ';');
    EXPECT_TRUE(table.failed());
    EXPECT_EQ(table.get(), (Rows{{"a"}}));
    EXPECT_THAT(logged(), ElementsAre("Line 2: a quoted field runs to the end of the text"));
    table.clear();
    EXPECT_FALSE(table.failed());
}

// Steadiness over the lines decides, not the first delimiter met. In "name,price\nx,1;2\ny,3" the
// comma stands once on all three lines and the semicolon on one, so the comma wins. Text without a
// delimiter falls back to the semicolon.
TEST_F(CsvTest, DetectsOneDelimiterForTheWholeText) {
    const struct {
        std::string text;
        char delim;
    } cases[] = {
        {"a,b,c\n1,2,3", ','},
        {"a;b\n1,5;2", ';'},
        {"1,5;2", ';'}, // a decimal comma beside the separator
        {"a|b\n1|2", '|'},
        {"\"x;y\",b\n1,2", ','}, // quoted delimiters do not count
        {"name,price\nx,1;2\ny,3", ','},
        {"plain", ';'},
        {"a,b\nc;d;e\nf,g", ','}, // none steady: the one on most lines
    };
    for (const auto& c : cases) EXPECT_EQ(orvel::CSV::detect(c.text), c.delim) << c.text;

    // Assigning a string parses it with the detected delimiter. Comma and semicolon both stand
    // once on each line here, and the tie goes to the semicolon.
    table = std::string("a,b;c\n1,2;3");
    EXPECT_EQ(table.get(), (Rows{{"a,b", "c"}, {"1,2", "3"}}));
}

// A space, a tab, a quote or a comma puts a field in quotes, even though the delimiter here is
// ';'. Empty fields are written bare, so ["",""] is just ";".
TEST_F(CsvTest, WritesRowsQuotingWhatNeedsIt) {
    table.dump(document(R"([["a","b c"],["x\"y"],["a",""],["",""],["a,b"],["a\tb"],["",  "b"],["é"]])"));
    const std::vector<std::string> expected{"a;\"b c\"", "\"x\"\"y\"", "a;", ";", "\"a,b\"", "\"a\tb\"", ";b", "é"};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(table.row(i, ';'), expected[i]) << i;

    // A field holding the delimiter in use is quoted, even one outside the usual set.
    table.clear();
    table.dump(document(R"([["a:b","c"]])"));
    EXPECT_EQ(table.row(0, ':'), "\"a:b\":c");
    EXPECT_EQ(table.row(2, ';'), "");
}

// Whole numbers are typed from -9223372036854775808 to 18446744073709551615, the 64-bit limits;
// one step beyond either end stays a string and is not rounded to a double. Values outside a
// double's range, such as 1e999 and 1e-999, stay strings too. A decimal comma reads as a point:
// "1,5" becomes 1.5.
TEST_F(CsvTest, TypesFieldsIntoTheDocument) {
    const struct {
        Rows rows;
        // With a header the first row names the columns. When a name repeats, the values of both
        // columns land under the first key and the second keeps an empty array. A field past the
        // header's width is left out here, while parser.csv refuses such a row.
        bool header;
        std::string json;
    } cases[] = {
        {{}, false, "null"},
        {{}, true, "null"},
        {{{}}, true, "{}"},
        {{{"a", "b"}}, true, R"({"a":[],"b":[]})"},
        {{{"1", "-2", "+3", "007"}, {"1.5", "TRUE", "False", "x", ""}, {}},
         false,
         R"([[1,-2,3,7],[1.5,true,false,"x",""],[]])"},
        {{{"-1.5", " -5 ", "1,5", "-5,25"}}, false, "[[-1.5,-5,1.5,-5.25]]"},
        {{{"2.5e3", ".5", "1e3", "1E3"}}, false, R"([["2.5e3",".5",1000.0,"1E3"]])"},
        {{{"A"}, {"1E3"}}, true, R"({"A":[1000.0]})"},
        {{{"18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1e999",
           "1e-999"}},
         false,
         R"([[18446744073709551615,"18446744073709551616",-9223372036854775808,"-9223372036854775809","1e999","1e-999"]])"},
        // A short row is padded, so that every value stays in its row.
        {{{"id", "name"}, {"1", "Ann"}, {"2"}}, true, R"({"id":[1,2],"name":["Ann",""]})"},
        {{{"a"}, {"1", "2"}}, true, R"({"a":[1]})"},
        {{{"a", "a"}, {"1", "2"}}, true, R"({"a":[1,2],"a":[]})"},
        {{{"a", "a"}, {"1"}}, true, R"({"a":[1],"a":[]})"},
        // An untypable value keeps its own text, not the lower-cased copy.
        {{{"A"}, {"1E999"}, {"MiXeD"}}, true, R"({"A":["1E999","MiXeD"]})"},
    };
    for (const auto& c : cases) {
        table.clear();
        for (const auto& row : c.rows) {
            // The row is joined without quoting, so the fields in the cases must hold no semicolon
            // or quote. An empty row has to come from JSON, because an empty line parses to no
            // row.
            const std::string line = framework.join(row, ";");
            if (row.empty())
                table.dump(document("[[]]")); // an empty row
            else
                table.parse(line, ';');
        }
        // Must follow the loading: dump with a document sets the header mode itself, and for [[]]
        // it would switch it off again.
        table.header(c.header);
        EXPECT_EQ(text(table.dump()), c.json) << c.json;
    }
    table.clear();
    table.header(false);
    EXPECT_EQ(static_cast<std::string>(table), "null");
    table.parse("a;1", ';');
    EXPECT_EQ(static_cast<std::string>(table), "[\n    [\n        \"a\",\n        1\n    ]\n]");
    std::ostringstream out;
    out << table;
    EXPECT_EQ(out.str(), static_cast<std::string>(table));
}

// A null, an array or an object as a cell becomes an empty field, so its neighbours keep their
// places. An object's member that is not an array gives no column: {"a":1,"b":[2]} loads b alone.
// An array's element that is not a row still makes an empty one.
TEST_F(CsvTest, LoadsDocumentsKeepingValuesInTheirColumns) {
    const struct {
        std::string json;
        Rows rows;
        bool header;
    } cases[] = {
        {R"({"a":[1,2],"b":["x"]})", {{"a", "b"}, {"1", "x"}, {"2", ""}}, true},
        {R"({"a":[1],"b":[2,3]})", {{"a", "b"}, {"1", "2"}, {"", "3"}}, true},
        {R"({"a":[null,1]})", {{"a"}, {""}, {"1"}}, true},
        {R"({"a":1,"b":[2]})", {{"b"}, {"2"}}, true},
        {R"({"a":1})", {{}}, true},
        {R"([[1,"x",true,2.50,null,[3],{}],[]])", {{"1", "x", "true", "2.5", "", "", ""}, {}}, false},
        {R"([[3.0,0.0000001,-7,18446744073709551615]])", {{"3", "0.0000001", "-7", "18446744073709551615"}}, false},
        {R"([1,"x",{"a":1}])", {{}, {}, {}}, false},
        {"{}", {}, false},
        {"null", {}, false},
    };
    for (const auto& c : cases) {
        table.clear();
        // Set to the opposite of what is expected, so the check below passes only if dump takes
        // the mode from the document's shape.
        table.header(!c.header);
        table.dump(document(c.json));
        EXPECT_EQ(table.get(), c.rows) << c.json;
        EXPECT_EQ(table.header(), c.header) << c.json;
    }
    // An array appends to what is there; an object replaces it.
    table.clear();
    table.parse("p\nq", ';');
    table.dump(document("[[1],[2]]"));
    EXPECT_EQ(table.rows(), 4u);
    table.dump(document(R"({"a":["x"]})"));
    EXPECT_EQ(table.get(), (Rows{{"a"}, {"x"}}));
}

// The rows travel through typed JSON, so the texts hold values whose spelling survives typing;
// "007" would come back as "7".
TEST_F(CsvTest, RoundTripsThroughTheDocument) {
    for (const std::string text : {"a;b\n1;x\n2;y", "id;name;score\n1;Ann;1.5\n2;\"B;ob\";-3"}) {
        table.clear();
        table.parse(text, ';');
        table.header(true);
        const auto json = table.dump();
        orvel::CSV back(&framework, &log);
        back.dump(json);
        orvel::CSV again(&framework, &log);
        again.parse(text, ';');
        EXPECT_EQ(back.get(), again.get()) << text;
    }
    orvel::CSV copy(&framework, &log);
    copy = table;
    EXPECT_EQ(copy.get(), table.get());
    EXPECT_TRUE(copy.header());
    copy = copy;
    EXPECT_EQ(copy.rows(), table.rows());
    copy.clear();
    EXPECT_TRUE(copy.header());
    EXPECT_EQ(copy.cols(), 0u);
}

TEST_F(CsvTest, AppendsLargeTablesToFilesAndReadsThemBack) {
    const std::string path = directory + "/table.csv";
    { std::ofstream(path, std::ios::binary) << "old\r\n"; }
    // write adds to the end of an existing file, so the old line stays first. Rows end in "\r\n"
    // whatever ended them in the parsed text.
    table.parse("a;b c\n1;2\nx;\"q\"\"\"", ';');
    table.write(path, ';');
    EXPECT_EQ(slurp(path), "old\r\na;\"b c\"\r\n1;2\r\nx;\"q\"\"\"\r\n");

    table.clear();
    table.write(directory + "/none.csv", ';');
    EXPECT_FALSE(std::ifstream(directory + "/none.csv").good());

    // More than one chunk: the pieces add up to the whole text.
    for (int i = 0; i < 5000; ++i) table.parse("row " + std::to_string(i) + ";value;" + std::string(20, 'z'), ';');
    std::string expected;
    for (uint64_t i = 0; i < table.rows(); ++i) expected += table.row(i, ';') + "\r\n";
    // Guards the test itself: the 5000 rows come to 193890 bytes, and if chunkLimit grew past half
    // of that, the comparison below would no longer cover several chunks.
    ASSERT_GT(expected.size(), 2 * orvel::CSV::chunkLimit);
    const std::string big = directory + "/big.csv";
    table.write(big, ';');
    EXPECT_EQ(slurp(big), expected);

    orvel::CSV back(&framework, &log);
    back.read(big, ';');
    EXPECT_EQ(back.get(), table.get());
    // Finding the delimiter from the first line: "1,5" below stays one field.
    const std::string semi = directory + "/semi.csv";
    { std::ofstream(semi, std::ios::binary) << "a;b\r\n\r\n1,5;2"; }
    orvel::CSV detected(&framework, &log);
    detected.read(semi);
    EXPECT_EQ(detected.get(), (Rows{{"a", "b"}, {"1,5", "2"}}));
    EXPECT_THAT(logged(), ElementsAre("Data for preparing received corrupted")); // the empty line
    log.clear();

    std::size_t calls = 0;
    back.read(
        big, [&](const Fields& fields) { calls += fields.size() == 3; }, ';');
    EXPECT_EQ(calls, 5000u);
    EXPECT_THAT(logged(), IsEmpty());

    // Files cut records as texts do: line ends in quotes are data, a carriage return alone
    // ends a line, and what the writer quotes reads back.
    const std::string quoted = directory + "/quoted.csv";
    { std::ofstream(quoted, std::ios::binary) << "a;\"x\ny\r\n\"\"z\"\r\nb\rc\n\"open"; }
    orvel::CSV lines(&framework, &log);
    lines.read(quoted, ';');
    EXPECT_EQ(lines.get(), (Rows{{"a", "x\ny\r\n\"z"}, {"b"}, {"c"}, {"open"}}));
    // The writer has to quote line ends: written bare, "x\ny" would be read back as two records.
    const std::string copy = directory + "/copy.csv";
    lines.write(copy, ';');
    orvel::CSV again(&framework, &log);
    again.read(copy, ';');
    EXPECT_EQ(again.get(), lines.get());
    std::vector<Fields> seen;
    again.read(
        copy, [&](const Fields& fields) { seen.push_back(fields); }, ';');
    EXPECT_EQ(seen, lines.get());
    EXPECT_THAT(logged(), IsEmpty());
    { std::ofstream(quoted, std::ios::binary) << "a\n\"b\nc\n"; }
    // Here a line end follows inside the open quotes, so the read fails; "open in the file before
    // ended on the line it began on and was accepted.
    orvel::CSV open(&framework, &log);
    open.read(quoted, ';');
    EXPECT_TRUE(open.failed());
    EXPECT_THAT(logged(), ElementsAre("Line 2: a quoted field runs to the end of the text"));
}

// Extraction stops at the first space, so "a;b" is parsed and "c;d" is left in the stream.
TEST_F(CsvTest, StreamsParseOnlyTheFirstWord) {
    std::istringstream in("a;b c;d");
    in >> table;
    EXPECT_EQ(table.get(), (Rows{{"a", "b"}}));
}

TEST_F(CsvTest, ConverterReadsAndWritesCsv) {
    EXPECT_EQ(text(parser.csv("", true)), "{}");
    EXPECT_EQ(text(parser.csv("id;name\n1;Ann", true)), R"({"id":[1],"name":["Ann"]})");
    EXPECT_EQ(text(parser.csv("1,5;2", false)), "[[1.5,2]]");
    EXPECT_EQ(text(parser.csv("1,5;2", false, ',')), "[[1,\"5;2\"]]");
    EXPECT_EQ(text(parser.csv("a\tb", false, '\t')), R"([["a","b"]])");
    EXPECT_EQ(text(parser.csv("a,b\n1\n2,x\n", true)), R"({"a":[1,2],"b":["","x"]})");
    EXPECT_EQ(text(parser.csv("\"x\ny\",z", false)), R"([["x\ny","z"]])");
    EXPECT_FALSE(parser.failed());
    EXPECT_THAT(logged(), IsEmpty());
    // A value beyond the header's columns fails the read, naming the line it starts on.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"a,b\n1,2,3", "Line 2 holds 3 fields, more than the 2 of the header"},
        {"a,b\n\"1\n2\",3\r\n4,5,6", "Line 4 holds 3 fields, more than the 2 of the header"},
        {"a,b\n\"1\n2", "Line 2: a quoted field runs to the end of the text"},
    };
    for (const auto& [input, message] : refused) {
        log.clear();
        EXPECT_EQ(text(parser.csv(input, true)), "{}") << input;
        EXPECT_TRUE(parser.failed()) << input;
        EXPECT_THAT(logged(), ElementsAre(message)) << input;
    }
    EXPECT_EQ(text(parser.csv("a,b\n1,2,3", false)), R"([["a","b"],[1,2,3]])");

    log.clear();
    EXPECT_EQ(parser.csv(document("[]"), false, ';'), "");
    EXPECT_EQ(parser.csv(document("{}"), true, ';'), "");
    EXPECT_THAT(logged(), IsEmpty());
    // The document's shape decides whether names are written, not the flag: an array with true
    // gets no header line, and an object with false still gets one.
    EXPECT_EQ(parser.csv(document("[[1,\"a b\"]]"), true, ','), "1,\"a b\"\r\n");
    EXPECT_EQ(parser.csv(document(R"({"a":[1,2],"b":["x"]})"), false, ';'), "a;b\r\n1;x\r\n2;\r\n");
    // A document that gives no row is refused by its shape, not written as empty lines.
    for (const char* shapeless : {"5", R"({"a":1})", R"([{"a":1},{"a":2}])", "[1,\"x\"]"}) {
        log.clear();
        EXPECT_EQ(parser.csv(document(shapeless), false, ';'), "") << shapeless;
        EXPECT_TRUE(parser.failed()) << shapeless;
        EXPECT_THAT(logged(), ElementsAre("CSV needs an array of rows or an object of columns")) << shapeless;
    }
    // Each call starts from an empty table.
    EXPECT_EQ(parser.csv(document("[[1]]"), false, ';'), "1\r\n");
    EXPECT_FALSE(parser.failed());
}

} // namespace
