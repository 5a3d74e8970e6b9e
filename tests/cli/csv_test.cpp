// CSV through ezo: both JSON shapes, header, delim, detection, files and round trips.
#include "support/cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using ezo::test::Run;
using ezo::test::slurp;
using ezo::test::TempDir;
using ezo::test::with;
using ::testing::HasSubstr;

using ezo::test::blank_t;
using ezo::test::Case;
using ezo::test::check;

TEST(CsvRoad, WritesBothDocumentShapes) {
    const std::string columns = "{\"id\":[1,2],\"name\":[\"Ann\"],\"n\":5}";
    check(
        {
            {{"--from=json", "--to=csv"}, "[[1,\"a b\"],[2,\"x;y\"]]", "1;\"a b\"\r\n2;\"x;y\"\r\n\n", 0},
            {{"--from=json", "--to=csv", "--header"}, "[[1,2]]", "1;2\r\n\n", 0},
            // Columns keep their places: a short column is padded, null is an empty field.
            {{"--from=json", "--to=csv"}, columns, "id;name\r\n1;Ann\r\n2;\r\n\n", 0},
            {{"--from=json", "--to=CSV", "--header"}, columns, "id;name\r\n1;Ann\r\n2;\r\n\n", 0},
            {{"--from=json", "--to=csv"}, "{\"a\":[null,1],\"b\":[2,3]}", "a;b\r\n;2\r\n1;3\r\n\n", 0},
            {{"--from=json", "--to=csv", "--delim=,"}, "[[1,\"a,b\",2.50]]", "1,\"a,b\",2.5\r\n\n", 0},
            {{"--from=json", "--to=csv", "--delim=\\t"}, "[[1,2]]", "1\t2\r\n\n", 0},
            {{"--from=json", "--to=csv", "--delim=:"}, "[[\"a:b\",1]]", "\"a:b\":1\r\n\n", 0},
            // The separator is the option as written, even where the store keeps a list or a number.
            {{"--from=json", "--to=csv", "--delim=|"}, "[[1,2]]", "1|2\r\n\n", 0},
            {{"--from=json", "--to=csv", "--delim=5"}, "[[1,2]]", "152\r\n\n", 0},
            {{"--from=json", "--to=csv"}, "{}", "", 1},
            {{"--from=json", "--to=csv"}, "\"text\"", "", 1},
        },
        blank_t::UNCHECKED);
}

TEST(CsvRoad, ReadsTablesWithOrWithoutHeader) {
    check(
        {
            {{"--from=csv", "--to=json"}, "id;name\n1;Ann\n2;Bob", "[[\"id\",\"name\"],[1,\"Ann\"],[2,\"Bob\"]]\n", 0},
            {{"--from=csv", "--to=json", "--header"},
             "id;name\r\n1;Ann\r\n2",
             "{\"id\":[1,2],\"name\":[\"Ann\",\"\"]}\n",
             0},
            {{"--from=csv", "--to=json"}, "1;-2;+3;1.5;TRUE;x;", "[[1,-2,3,1.5,true,\"x\",\"\"]]\n", 0},
            // The delimiter is found once for the whole text; a decimal comma stays a number.
            {{"--from=csv", "--to=json"},
             "name;price\nx;1,5\ny;2",
             "[[\"name\",\"price\"],[\"x\",1.5],[\"y\",2]]\n",
             0},
            {{"--from=csv", "--to=json"}, "1,5;2", "[[1.5,2]]\n", 0},
            {{"--from=csv", "--to=json"}, "a,b\n1,2", "[[\"a\",\"b\"],[1,2]]\n", 0},
            {{"--from=csv", "--to=json"}, "a|b\n1|\"x|y\"", "[[\"a\",\"b\"],[1,\"x|y\"]]\n", 0},
            // A given delimiter is used as it is.
            {{"--from=csv", "--to=json", "--delim=,"}, "a;b,c", "[[\"a;b\",\"c\"]]\n", 0},
            {{"--from=csv", "--to=json", "--delim=\\t"}, "a b\tc,d", "[[\"a b\",\"c,d\"]]\n", 0},
            // Under a header the tests see lower case, yet untyped text keeps its own.
            {{"--from=csv", "--to=json", "--header"}, "A;B\n1E3;MiXeD", "{\"A\":[1000.0],\"B\":[\"MiXeD\"]}\n", 0},
            {{"--from=csv", "--to=json", "--header"}, "A\n1E999", "{\"A\":[\"1E999\"]}\n", 0},
            {{"--from=csv", "--to=json", "--prettify"}, "a", "[\n    [\n        \"a\"\n    ]\n]\n", 0},
        },
        blank_t::UNCHECKED);
}

TEST(CsvRoad, EveryValueStaysInItsRecord) {
    check(
        {
            // A short row is padded under a header; a long one has no column to go to.
            {{"--from=csv", "--to=json", "--header"}, "a,b\n1\n2,x\n", "{\"a\":[1,2],\"b\":[\"\",\"x\"]}\n", 0},
            {{"--from=csv", "--to=json", "--header"},
             "a,b\n1,2\n3,4,5",
             "",
             1,
             "Line 3 holds 3 fields, more than the 2 of the header"},
            {{"--from=csv", "--to=json"}, "a,b\n3,4,5", "[[\"a\",\"b\"],[3,4,5]]\n", 0},
            // A quoted field holds line ends as written; outside quotes a carriage return alone ends a line.
            {{"--from=csv", "--to=json"}, "\"x\ny\",z\n\"p\r\nq\",r", "[[\"x\\ny\",\"z\"],[\"p\\r\\nq\",\"r\"]]\n", 0},
            {{"--from=csv", "--to=json"}, "a,b\r1,2\r", "[[\"a\",\"b\"],[1,2]]\n", 0},
            {{"--from=csv", "--to=json"}, "a\n\"b\nc", "", 1, "Line 2: a quoted field runs to the end of the text"},
        },
        blank_t::UNCHECKED);
    // What the writer quotes reads back, and the columns keep their rows.
    const std::string csv = "id;note;n\r\n1;\"two\nlines\";\r\n2;;5\r\n";
    for (const bool header : {false, true}) {
        std::vector<std::string> args{"--from=csv", "--to=json"};
        if (header) args.push_back("--header");
        const auto json = ezo::test::run(with(args, csv));
        ASSERT_EQ(json.code, 0) << json.err;
        const auto back = ezo::test::run(with({"--from=json", "--to=csv"}, json.out));
        EXPECT_EQ(back.out, csv + "\n") << json.out;
    }
}

TEST(CsvRoad, RoundTripsAndConvertsFiles) {
    const std::string csv = "id;name;note\r\n1;Ann;\"a \"\"b\"\"\"\r\n2;\"B;ob\";-1.5\r\n";
    const auto json = ezo::test::run(with({"--from=csv", "--to=json"}, csv));
    ASSERT_EQ(json.code, 0) << json.err;
    const auto back = ezo::test::run(with({"--from=json", "--to=csv"}, json.out));
    EXPECT_EQ(back.out, csv + "\n");

    const auto columns = ezo::test::run(with({"--from=csv", "--to=json", "--header"}, csv));
    const auto again = ezo::test::run(with({"--from=json", "--to=csv"}, columns.out));
    EXPECT_EQ(again.out, csv + "\n");

    TempDir dir;
    { std::ofstream(dir.file("people.csv"), std::ios::binary) << csv; }
    auto r = ezo::test::run(
        with({"--from=csv", "--to=json", "--header", "--src=" + dir.file("people.csv"), "--dest=" + dir.path()}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(dir.file("people.json")), columns.out.substr(0, columns.out.size() - 1));
    r = ezo::test::run(with({"--from=json", "--to=csv", "--delim=,", "--src=" + dir.file("people.json"),
                             "--dest=" + dir.file("copy.txt")}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(dir.file("copy.txt")), "id,name,note\r\n1,Ann,\"a \"\"b\"\"\"\r\n2,\"B;ob\",-1.5\r\n");

    // A file of blank lines holds no table.
    { std::ofstream(dir.file("blank.csv"), std::ios::binary) << "\n\r\n\n"; }
    r = ezo::test::run(with({"--from=csv", "--to=yaml", "--src=" + dir.file("blank.csv")}));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Conversion from \"CSV\" format to \"YAML\" format is failed"));
}

TEST(CsvRoad, ConvertsLargeTables) {
    std::string csv = "n;text;value\n";
    for (int i = 0; i < 20000; ++i)
        csv += std::to_string(i) + ";row " + std::to_string(i) + ";" + std::to_string(i) + ",5\n";
    const auto json = ezo::test::run(with({"--from=csv", "--to=json", "--header"}, csv));
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_THAT(json.out, HasSubstr("\"row 19999\""));
    EXPECT_THAT(json.out, HasSubstr(",19999.5]"));
    const auto back = ezo::test::run(with({"--from=json", "--to=csv"}, json.out));
    EXPECT_EQ(back.out.rfind("n;text;value\r\n0;\"row 0\";0.5\r\n", 0), 0u);
    EXPECT_THAT(back.out, HasSubstr("\r\n19999;\"row 19999\";19999.5\r\n\n"));
    // Each line gains a carriage return and two quotes, and the output a final line end.
    EXPECT_EQ(back.out.size(), csv.size() + 20001 + 2 * 20000 + 1);
}

} // namespace
