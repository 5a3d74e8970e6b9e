// The XML reader converts the elements below a root without attributes as each ends: what
// it built of a document that then turns out broken is no document.
#include "converter_fixture.hpp"

#include <gmock/gmock.h>

#include <string>
#include <utility>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using XmlRecordsTest = Converter;

TEST_F(XmlRecordsTest, ABrokenTailLeavesNothing) {
    std::string records;
    for (int i = 0; i < 1000; ++i) records += "<a n=\"" + std::to_string(i) + "\"><b>x</b></a>";
    struct Case {
        std::string input;
        std::string message; // a part of the one line logged
    };
    const Case cases[] = {
        {"<r>" + records + "<c></r>", "Parsing XML: (line 1, column"},
        {"<r>" + records + "<c>" + std::string(600, 'x') + "&undeclared;</c></r>", "Parsing XML: (line 1, column"},
        {"<r>" + records + "<d>" + std::string(600, '<') + "</d></r>", "Parsing XML"},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(text(parser.xml(c.input)), "{}");
        EXPECT_TRUE(parser.failed());
        EXPECT_THAT(logged(), ElementsAre(HasSubstr(c.message)));
    }
    // Whole, the same records read as ever.
    log.clear();
    const std::string whole = text(parser.xml("<r>" + records + "</r>"));
    EXPECT_EQ(whole.rfind("{\"r\":{\"a\":[{\"b\":\"x\",\"n\":0},{\"b\":\"x\",\"n\":1},", 0), 0u) << whole.substr(0, 80);
    EXPECT_FALSE(parser.failed());
}

// An entity's elements are parsed by a parser of their own when first referenced: they belong
// to the entity, not below the document's root, and are read where the entity stands.
TEST_F(XmlRecordsTest, AnEntitysElementsStayTheEntitys) {
    const std::string declared = "<!DOCTYPE r [<!ENTITY e \"<b>2</b><c>3</c>\">]>";
    const std::pair<std::string, std::string> cases[] = {
        {declared + "<r><a>1</a>&e;<a>4</a></r>", "{\"r\":{\"a\":[1,4]}}"},
        {declared + "<r><a><x>&e;</x></a><a>4</a></r>", "{\"r\":{\"a\":[{\"x\":\"\"},4]}}"},
    };
    for (const auto& [input, expected] : cases) {
        log.clear();
        EXPECT_EQ(text(parser.xml(input)), expected) << input;
        EXPECT_FALSE(parser.failed());
    }
}

} // namespace
