// orvel::CSV::document: the document parse then dump give, built without keeping the rows, and
// the refusals the converter made of them (the header's width, open quotes).
#include "converter_fixture.hpp"

#include "app/formats/csv.hpp"

#include <string>
#include <vector>

namespace {

class CsvDocumentTest : public Converter {
protected:
    struct Outcome {
        std::string json;
        bool failed;
        std::vector<std::string> lines;
    };

    // The document and the log of the two-step road: parse, the width check, then dump.
    Outcome twoSteps(const std::string& input, char delim, bool header) {
        orvel::CSV table(&framework, &log);
        const std::size_t before = logged().size();
        table.parse(input, delim);
        bool failed = table.failed();
        if (!failed && header)
            for (uint64_t i = 1; i < table.rows(); ++i)
                if (table.get()[i].size() > table.cols()) {
                    log.print("Line %llu holds %zu fields, more than the %llu of the header",
                              qel::Log::flag_t::CRITICAL, static_cast<unsigned long long>(table.line(i)),
                              table.get()[i].size(), static_cast<unsigned long long>(table.cols()));
                    failed = true;
                    break;
                }
        table.header(header);
        const std::string json = failed ? std::string() : text(table.dump());
        return {json, failed, since(before)};
    }

    Outcome oneStep(const std::string& input, char delim, bool header) {
        orvel::CSV table(&framework, &log);
        const std::size_t before = logged().size();
        const rapidjson::Document document = table.document(input, delim, header);
        EXPECT_EQ(table.rows(), 0u);
        return {table.failed() ? std::string() : text(document), table.failed(), since(before)};
    }

    std::vector<std::string> since(std::size_t count) const {
        const auto all = logged();
        return {all.begin() + static_cast<std::ptrdiff_t>(count), all.end()};
    }
};

TEST_F(CsvDocumentTest, EqualsParseThenDump) {
    const std::string cases[] = {
        "a,b,c\n1,2.5,x\n3,,y\n",
        "a,b,c\r\n1\r\n\r\n2,3\r4,5,6",       // short rows padded, empty lines, lone CR
        "a,a,b\n1,2,3\n4\n",                  // a repeated name and its padding
        "n;t\n007;TRUE\n-5;\"quo\"\"ted\"\n", // typing, quotes
        "x,y\n\"multi\nline\",2\n",           // a quoted field over lines
        "only,a,header\n",
        "\n\n\n",                     // no record at all
        "a,b\n1,2,3\n4,5\n\"open",    // a wide row, then an open quote: the quote is told
        "a,b\n1,2\n1,2,3\n1,2,3,4\n", // the first wide row is told
    };
    for (const std::string& input : cases) {
        for (const bool header : {false, true}) {
            for (const char delim : {orvel::CSV::automatic, ','}) {
                const Outcome expected = twoSteps(input, delim, header);
                const Outcome actual = oneStep(input, delim, header);
                const std::string what = input + (header ? " with header" : "") + " delim " + delim;
                EXPECT_EQ(actual.json, expected.json) << what;
                EXPECT_EQ(actual.failed, expected.failed) << what;
                EXPECT_EQ(actual.lines, expected.lines) << what;
            }
        }
    }
}

} // namespace
