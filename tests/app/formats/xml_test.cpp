/*
 * Pins how the parser reads XML into JSON values and writes such values as XML, using the parser,
 * log and helpers of the shared Converter fixture. On reading, elements and attributes become
 * members, repeated names become arrays, and texts are typed; on writing, a member becomes an
 * attribute or an element by what stands beside it. Failures give {} or an empty string, set
 * failed() and log one line. Further tests bound what entities, names, attributes and depth may
 * cost, and feed written text back to the reader.
 */
#include "converter_fixture.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using XmlTest = Converter;

// Whether no object of the value holds two members of one name.
bool uniqueNames(const rapidjson::Value& value) {
    if (value.IsArray()) {
        for (const auto& element : value.GetArray())
            if (!uniqueNames(element)) return false;
    } else if (value.IsObject()) {
        // The set is new for each object, so a name may come back at another level. Names are
        // taken with their length, so one holding a zero character is compared whole.
        std::set<std::string> names;
        for (const auto& member : value.GetObject())
            if (!names.emplace(member.name.GetString(), member.name.GetStringLength()).second ||
                !uniqueNames(member.value))
                return false;
    }
    return true;
}

struct ReadCase {
    std::string input;
    std::string expected; // compact JSON
};

TEST_F(XmlTest, ReadsElementsAttributesAndText) {
    // An empty child reads as true, an empty root as {}. Text beside attributes goes under value,
    // with underscores put in front while the name is taken: with value, _value and __value
    // present it becomes ___value. Text beside child elements is dropped in a root without
    // attributes and kept in one with them. Below the root, child elements come before attributes,
    // so x is [2,1]; at the root attributes come first, giving [1,2]. Integers beyond 64 bits stay
    // strings.
    const std::vector<ReadCase> cases{
        {"<r/>", "{\"r\":{}}"},
        {"<r><a/></r>", "{\"r\":{\"a\":true}}"},
        {"<r>5</r>", "{\"r\":5}"},
        {"<r> -5 </r>", "{\"r\":-5}"},
        // Inner text is typed from its trimmed form but not trimmed as a string.
        {"<r><a> -5 </a><b> x </b></r>", "{\"r\":{\"a\":-5,\"b\":\" x \"}}"},
        {"<r a=\"1.5\" b=\"TRUE\" c=\"x\" d=\"1,5\" e=\"\" f=\"1e3\"/>",
         "{\"r\":{\"a\":1.5,\"b\":true,\"c\":\"x\",\"d\":1.5,\"e\":\"\",\"f\":1000.0}}"},
        {"<r a=\"99999999999999999999\" b=\"-9223372036854775809\"/>",
         "{\"r\":{\"a\":\"99999999999999999999\",\"b\":\"-9223372036854775809\"}}"},
        {"<r value=\"1\">hi</r>", "{\"r\":{\"value\":1,\"_value\":\"hi\"}}"},
        {"<r><a value=\"1\" __value=\"3\" _value=\"2\">t</a><b _value=\"2\">t</b></r>",
         "{\"r\":{\"a\":{\"value\":1,\"__value\":3,\"_value\":2,\"___value\":\"t\"},\"b\":{\"_value\":2,\"value\":"
         "\"t\"}}}"},
        {"<r><a>1</a><a>2</a><a>3</a></r>", "{\"r\":{\"a\":[1,2,3]}}"},
        {"<r><a x=\"1\">t</a><a>2</a></r>", "{\"r\":{\"a\":[{\"x\":1,\"value\":\"t\"},2]}}"},
        // An empty element keeps its place among elements of its name.
        {"<r><a>1</a><a/></r>", "{\"r\":{\"a\":[1,true]}}"},
        {"<r><a>1</a><a>2</a><a/></r>", "{\"r\":{\"a\":[1,2,true]}}"},
        {"<r><a>1</a><a/><a>2</a></r>", "{\"r\":{\"a\":[1,true,2]}}"},
        {"<r><a x=\"1\"/><a/></r>", "{\"r\":{\"a\":[{\"x\":1},true]}}"},
        {"<r><a/><a/></r>", "{\"r\":{\"a\":[true,true]}}"},
        {"<r><a x=\"1\"/><a x=\"2\"/></r>", "{\"r\":{\"a\":[{\"x\":1},{\"x\":2}]}}"},
        {"<r><b x=\"1\"><c>2</c></b></r>", "{\"r\":{\"b\":{\"c\":2,\"x\":1}}}"},
        // An attribute of a child element's name joins it as a repeated name.
        {"<r><b x=\"1\"><x>2</x></b></r>", "{\"r\":{\"b\":{\"x\":[2,1]}}}"},
        {"<r><b x=\"1\"><x>2</x><x>3</x></b></r>", "{\"r\":{\"b\":{\"x\":[2,3,1]}}}"},
        {"<r>hello<a>1</a></r>", "{\"r\":{\"a\":1}}"},
        {"<r x=\"1\"><x>2</x></r>", "{\"r\":{\"x\":[1,2]}}"},
        {"<r x=\"1\">hi<a>2</a></r>", "{\"r\":{\"x\":1,\"value\":\"hi\",\"a\":2}}"},
        {"<r><b><c>1</c></b><b><c>2</c></b><b>3</b></r>", "{\"r\":{\"b\":[{\"c\":1},{\"c\":2},3]}}"},
        {"<r><a>x &amp; <![CDATA[<y>]]><!-- c --></a></r>", "{\"r\":{\"a\":\"x & <y>\"}}"},
        {"words <r><a>1</a></r> more", "{\"r\":{\"a\":1}}"},
        {"<a>\n  <b c=\"1\"/>\n  <d>2</d>\n</a>", "{\"a\":{\"b\":{\"c\":1},\"d\":2}}"},
        // Names keep their prefixes, so names of two namespaces stay apart.
        {"<p:r xmlns:p=\"urn:x\" p:k=\"v\"><p:a>1</p:a></p:r>", "{\"p:r\":{\"p:k\":\"v\",\"p:a\":1}}"},
        {"<r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><p:id>1</p:id><q:id p:k=\"2\" q:k=\"3\"/></r>",
         "{\"r\":{\"p:id\":1,\"q:id\":{\"p:k\":2,\"q:k\":3}}}"},
        {"<r xmlns=\"urn:d\"><a>1</a></r>", "{\"r\":{\"a\":1}}"},
        {"<r><p:a>1</p:a></r>", "{\"r\":{\"p:a\":1}}"}, // undeclared: the name as written
        {"<r><z>1</z><y>2</y><x>3</x></r>", "{\"r\":{\"z\":1,\"y\":2,\"x\":3}}"},
    };
    for (const auto& c : cases) {
        log.clear();
        const auto result = parser.xml(c.input);
        EXPECT_EQ(text(result), c.expected) << c.input;
        // A repeated name must end up as one array, not as two members, since a lookup by name
        // would find only one of them.
        EXPECT_TRUE(uniqueNames(result)) << c.input;
        EXPECT_FALSE(parser.failed()) << c.input;
        EXPECT_THAT(logged(), IsEmpty()) << c.input;
    }
}

TEST_F(XmlTest, StoresIntegersWithTheirSign) {
    // The compact text does not show how a number is stored: -5 needs a signed integer, and
    // 18446744073709551615, which is 2^64 - 1, fits only an unsigned one.
    const auto result = parser.xml("<r><a> -5 </a><b>+7</b><c>18446744073709551615</c></r>");
    const auto& r = result["r"];
    EXPECT_TRUE(r["a"].IsInt64());
    EXPECT_EQ(r["a"].GetInt64(), -5);
    EXPECT_EQ(r["b"].GetUint64(), 7u);
    EXPECT_EQ(r["c"].GetUint64(), 18446744073709551615u);
}

TEST_F(XmlTest, RefusesWhatIsNotADocument) {
    // The library allows 256 levels here. The 257th opening tag fills columns 769 to 771, so the
    // error stands at column 772.
    const auto deep = [](int levels) {
        std::string nested;
        for (int i = 0; i < levels; ++i) nested += "<a>";
        for (int i = 0; i < levels; ++i) nested += "</a>";
        return nested;
    };
    // The library's first complaint, where it stands in the whole text.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"no markup", "Data received is not as expected"},
        {"a > b < c", "Parsing XML: (line 1, column 8): StartTag: invalid element name"},
        {"<r><a></r>", "Parsing XML: (line 1, column 11): Opening and ending tag mismatch: a line 1 and r"},
        {"words\nmore <r>\n<a></b></r>",
         "Parsing XML: (line 3, column 8): Opening and ending tag mismatch: a line 2 and b"},
        {"<!-- only a comment -->", "Parsing XML: (line 1, column 24): Start tag expected, '<' not found"},
        {deep(300), "Parsing XML: (line 1, column 772): Excessive depth in document: 256 use XML_PARSE_HUGE option"},
    };
    for (const auto& [input, message] : cases) {
        log.clear();
        EXPECT_EQ(text(parser.xml(input)), "{}") << input;
        EXPECT_TRUE(parser.failed()) << input;
        EXPECT_THAT(logged(), ElementsAre(message)) << input;
    }
    log.clear();
    // An empty input is no failure, unlike a text without markup.
    EXPECT_EQ(text(parser.xml("")), "{}");
    EXPECT_FALSE(parser.failed());
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(XmlTest, BoundsWhatHostileDocumentsCost) {
    // 50 000 references to an entity of 50 000 bytes spell 2.5 GB of text.
    const std::string entity = "<!DOCTYPE r [<!ENTITY a \"" + std::string(50000, 'x') + "\">]>";
    // At three bytes a reference this input is only about 200 KB, so its size alone gives no hint
    // of the cost.
    std::string references;
    for (int i = 0; i < 50000; ++i) references += "&a;";
    std::string names;
    for (int i = 0; i < 100000; ++i) names += "<a" + std::to_string(i) + "/>";
    // The names are numbered because XML forbids two attributes of one name in a tag, and such a
    // tag would be refused for that instead.
    const auto attributes = [](int count) {
        std::string list;
        for (int i = 0; i < count; ++i) list += " a" + std::to_string(i) + "=\"1\"";
        return list;
    };
    // In the last row the six elements <a0/> to <a5/> take 30 bytes, and with the root tag before
    // them the overfull tag starts at offset 33, which the message names. Its 257 attributes are
    // one more than the limit.
    const std::vector<std::pair<std::string, std::string>> refused{
        {entity + "<r>" + references + "</r>", "The XML entities expand too far"},
        {entity + "<r><b z=\"" + references + "\"/></r>", "The XML entities expand too far"},
        {"<r>" + names + "</r>", "The XML document holds too many distinct names"},
        {"<r>" + names.substr(0, 30) + "<b" + attributes(257) + "/></r>",
         "Parsing XML: (offset 33): a tag holds more than 256 attributes"},
    };
    for (const auto& [input, message] : refused) {
        log.clear();
        EXPECT_EQ(text(parser.xml(input)), "{}") << input.substr(0, 80);
        EXPECT_TRUE(parser.failed()) << input.substr(0, 80);
        EXPECT_THAT(logged(), ElementsAre(message)) << input.substr(0, 80);
    }
    // Within the bounds nothing changes: entities expand, and "=" in values, comments and
    // sections is no attribute.
    const std::string equals(1000, '=');
    // An empty expected text means that only success is checked. 256 attributes are just allowed,
    // and any of the four runs of 1000 equals signs would pass that limit if the signs were
    // counted as attributes.
    const std::vector<ReadCase> accepted{
        {"<!DOCTYPE r [<!ENTITY a \"xy\"><!ENTITY b \"&a;-&a;\">]><r><c>&b;</c><d e=\"&a;\"/></r>",
         "{\"r\":{\"c\":\"xy-xy\",\"d\":{\"e\":\"xy\"}}}"},
        {"<r" + attributes(256) + "/>", ""},
        {"<r a='" + equals + "'><!-- <b " + equals + " --><![CDATA[<c " + equals + "]]><?p " + equals + "?></r>", ""},
    };
    for (const auto& c : accepted) {
        log.clear();
        const std::string result = text(parser.xml(c.input));
        if (!c.expected.empty()) {
            EXPECT_EQ(result, c.expected);
        }
        EXPECT_NE(result, "{}") << c.input.substr(0, 80);
        EXPECT_FALSE(parser.failed()) << c.input.substr(0, 80);
        EXPECT_THAT(logged(), IsEmpty()) << c.input.substr(0, 80);
    }
}

TEST_F(XmlTest, NeverLoadsExternalEntities) {
    // mkdtemp overwrites the X characters in place, so the name must be a writable array.
    char folder[] = "/tmp/xml_test_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string secret = std::string(folder) + "/secret.txt";
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // parser runs.
    std::ofstream(secret) << "SECRET-MARKER";
    const std::string input = "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\">]><r><a>&e;</a></r>";
    const std::string result = text(parser.xml(input));
    EXPECT_EQ(result.find("SECRET-MARKER"), std::string::npos) << result;
    std::filesystem::remove_all(folder);
}

struct WriteCase {
    std::string json;
    // Holds the text without the XML declaration, which the test puts in front.
    std::string pretty;
};

TEST_F(XmlTest, WritesDocumentsByTheElementRules) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
    // In these rows a single member whose value is no array names the root element; otherwise it
    // is called root. An object of plain values becomes attributes, but one nested object or array
    // turns its members into child elements, where true is an empty element. Beside attributes, a
    // member whose name ends in value gives the text; of value and _value it is the longer, in
    // either order.
    const std::vector<WriteCase> cases{
        {"{\"a\":1}", "<!DOCTYPE a>\n<a>1</a>\n"},
        {"{\"a\":1,\"b\":2}", "<!DOCTYPE root>\n<root>\n\t<a>1</a>\n\t<b>2</b>\n</root>\n"},
        {"{\"a\":[1,2]}", "<!DOCTYPE root>\n<root>\n\t<a>1</a>\n\t<a>2</a>\n</root>\n"},
        {"[1,2]", "<!DOCTYPE root>\n<root>\n\t<item>1</item>\n\t<item>2</item>\n</root>\n"},
        {"{\"a\":{\"x\":1,\"value\":\"t\"}}", "<!DOCTYPE a>\n<a x=\"1\">t</a>\n"},
        {"{\"a\":{\"value\":1,\"_value\":2}}", "<!DOCTYPE a>\n<a value=\"1\">2</a>\n"},
        {"{\"a\":{\"_value\":2,\"value\":1}}", "<!DOCTYPE a>\n<a value=\"1\">2</a>\n"},
        {"{\"a\":{\"5\":1,\"myvalue\":\"m\"}}", "<!DOCTYPE a>\n<a Item5=\"1\">m</a>\n"},
        {"{\"a\":{}}", "<!DOCTYPE a>\n<a/>\n"},
        {"{\"a\":{\"t\":true,\"f\":false,\"n\":null,\"o\":{}}}",
         "<!DOCTYPE a>\n<a>\n\t<t/>\n\t<f>False</f>\n\t<n>Null</n>\n\t<o/>\n</a>\n"},
        {"{\"a\":{\"t\":true,\"f\":false,\"n\":null}}", "<!DOCTYPE a>\n<a t=\"True\" f=\"False\" n=\"Null\"/>\n"},
        {"{\"a\":\"x & <y> \\\"q\\\" 'p'\"}", "<!DOCTYPE a>\n<a>x &amp; &lt;y&gt; &quot;q&quot; &apos;p&apos;</a>\n"},
        {"{\"a\":{\"b\":[],\"item\":[]}}", "<!DOCTYPE a>\n<a>\n\t<item>\n\t</item>\n</a>\n"},
        {"{\"a\":-5000000000,\"b\":18446744073709551615,\"c\":0.1,\"d\":1e20}",
         "<!DOCTYPE root>\n<root>\n\t<a>-5000000000</a>\n\t<b>18446744073709551615</b>\n\t<c>0.1</c>\n"
         "\t<d>100000000000000000000</d>\n</root>\n"},
        {"{\"a\":{\"b\":{\"c\":1},\"d\":2}}", "<!DOCTYPE a>\n<a>\n\t<b c=\"1\"/>\n\t<d>2</d>\n</a>\n"},
        // An array inside an array keeps the member's name; its elements are items.
        {"{\"a\":[[1,2],[3],[]]}", "<!DOCTYPE root>\n<root>\n\t<a>\n\t\t<item>1</item>\n\t\t<item>2</item>\n\t</a>\n"
                                   "\t<a>\n\t\t<item>3</item>\n\t</a>\n\t<a>\n\t</a>\n</root>\n"},
        {"{\"a\":[[[1],{\"x\":2}]]}", "<!DOCTYPE root>\n<root>\n\t<a>\n\t\t<item>\n\t\t\t<item>1</item>\n\t\t</item>\n"
                                      "\t\t<item x=\"2\"/>\n\t</a>\n</root>\n"},
        {"[[1]]", "<!DOCTYPE root>\n<root>\n\t<item>\n\t\t<item>1</item>\n\t</item>\n</root>\n"},
        {"{\"a\":[true,{\"x\":1}]}", "<!DOCTYPE root>\n<root>\n\t<a>True</a>\n\t<a x=\"1\"/>\n</root>\n"},
    };
    for (const auto& c : cases) {
        const auto input = document(c.json);
        EXPECT_EQ(parser.xml(input, true), head + c.pretty) << c.json;
        // The compact form is the pretty one without line ends and tabs. This holds only because
        // no value in these rows contains either.
        std::string compact = head + c.pretty;
        std::erase_if(compact, [](char ch) { return ch == '\n' || ch == '\t'; });
        EXPECT_EQ(parser.xml(input, false), compact) << c.json;
    }
    for (const char* refused : {"{}", "[]", "5", "\"x\""}) EXPECT_EQ(parser.xml(document(refused), true), "");
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(XmlTest, MakesEveryNameAndCharacterValid) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
    // A character unfit for a name becomes _, and Item goes in front where the name cannot start
    // as it is. Clashing attributes get a number: the second x becomes x_2, x_y after x y becomes
    // x_y_2, and the real x_2 finds its name taken and becomes x_2_2. Tabs and line feeds are
    // escaped in attributes, where XML reading turns literal ones into spaces; a carriage return
    // is escaped in text, as reading would make it a line feed.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{\"1a\":{\"b c\":1,\"\":2,\"-x\":3,\"p:q\":4}}",
         "<!DOCTYPE Item1a><Item1a b_c=\"1\" Item=\"2\" Item-x=\"3\" p_q=\"4\"/>"},
        {"{\"a b\":1,\"\\u00e9t\\u00e9\":2}",
         "<!DOCTYPE root><root><a_b>1</a_b><\xC3\xA9t\xC3\xA9>2</\xC3\xA9t\xC3\xA9></root>"},
        // Two members that give one attribute name keep both.
        {"{\"a\":{\"x\":1,\"x\":2,\"x y\":3,\"x_y\":4,\"x_2\":5}}",
         "<!DOCTYPE a><a x=\"1\" x_2=\"2\" x_y=\"3\" x_y_2=\"4\" x_2_2=\"5\"/>"},
        // Characters XML cannot hold at all become U+FFFD; line ends in attributes survive.
        {"{\"a\":{\"k\":\"1\\u0001\\t\\n\\r\",\"v\":{\"value\":\"\\u0002\\r\"}}}",
         "<!DOCTYPE a><a><k>1\xEF\xBF\xBD\t\n&#13;</k><v>\xEF\xBF\xBD&#13;</v></a>"},
        {"{\"a\":{\"k\":\"\\t\\n\"}}", "<!DOCTYPE a><a k=\"&#9;&#10;\"/>"},
    };
    for (const auto& [json, expected] : cases) {
        const std::string written = parser.xml(document(json), false);
        EXPECT_EQ(written, head + expected) << json;
        log.clear();
        parser.xml(written);
        EXPECT_FALSE(parser.failed()) << written;
    }
    // Many members of one name stay apart.
    rapidjson::Document same(rapidjson::kObjectType);
    rapidjson::Value attributes(rapidjson::kObjectType);
    // AddMember does not look for an existing name, so forty members named x arise. Written, they
    // are x, x_2 and so on up to x_40, the last holding 39.
    for (int i = 0; i < 40; ++i) attributes.AddMember("x", rapidjson::Value(i), same.GetAllocator());
    same.AddMember("a", attributes, same.GetAllocator());
    const auto back = parser.xml(parser.xml(same, false));
    EXPECT_FALSE(parser.failed());
    EXPECT_EQ(back["a"].MemberCount(), 40u);
    EXPECT_EQ(back["a"]["x_40"].GetInt(), 39);

    // Bytes that are not UTF-8.
    rapidjson::Document binary(rapidjson::kObjectType);
    // In the value each stray byte becomes U+FFFD; in the name it becomes _, with Item put before
    // it.
    binary.AddMember("a", rapidjson::Value("\xFF\xC3(\xE2\x82", binary.GetAllocator()), binary.GetAllocator());
    binary.AddMember(rapidjson::Value("\xFF", binary.GetAllocator()), rapidjson::Value(1), binary.GetAllocator());
    const std::string written = parser.xml(binary, false);
    EXPECT_EQ(written, head + "<!DOCTYPE root><root><a>\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD</a>"
                              "<Item_>1</Item_></root>");
    parser.xml(written);
    EXPECT_FALSE(parser.failed());
}

// Both layouts must read back alike, so the line ends and tabs between elements must not become
// data. Nested arrays are not restored: [3] comes back as item 3 instead of an array, since a lone
// element does not show that it stood in one.
TEST_F(XmlTest, ReadsItsOwnOutputBack) {
    for (const char* json :
         {"{\"a\":{\"b\":{\"c\":1},\"d\":2}}", "{\"a\":{\"x\":1,\"value\":\"t\"}}",
          "{\"r\":{\"n\":[1,2,3],\"s\":\"a&b\",\"t\":true,\"i\":-5,\"d\":1.5}}", "{\"r\":{\"a\":[1,true,2]}}"}) {
        for (const bool pretty : {false, true}) {
            EXPECT_EQ(text(parser.xml(parser.xml(document(json), pretty))), json) << json << pretty;
        }
    }
    // Nested arrays come back as the member's elements holding items.
    EXPECT_EQ(text(parser.xml(parser.xml(document("{\"a\":[[1,2],[3]]}"), true))),
              "{\"root\":{\"a\":[{\"item\":[1,2]},{\"item\":3}]}}");
}

TEST_F(XmlTest, RefusesToWriteADocumentNestedTooDeeply) {
    rapidjson::Document deep(rapidjson::kObjectType);
    rapidjson::Value* inner = &deep;
    for (std::size_t i = 0; i < orvel::Parser::depthLimit + 10; ++i) {
        inner->AddMember("a", rapidjson::Value(rapidjson::kObjectType), deep.GetAllocator());
        inner->AddMember("b", 1, deep.GetAllocator());
        // Taken only after both members are added, because AddMember may move the member array and
        // leave an earlier pointer dangling.
        inner = &(*inner)["a"];
    }
    EXPECT_EQ(parser.xml(deep, true), "");
    EXPECT_TRUE(parser.failed());
    EXPECT_THAT(logged(), ElementsAre(HasSubstr("nested too deeply")));
}

} // namespace
