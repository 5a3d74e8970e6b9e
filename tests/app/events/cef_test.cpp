/*
 * Checks orvel::Cef, a record that is read from and written as CEF lines or a JSON form, and the
 * Parser adaptor on top of it. A shared fixture owns a framework, a recording log and one record;
 * tests feed text or JSON into the record, then compare stored bytes, written output and logged
 * messages. Many tests walk a table, so the record or the log has to be emptied between rows. The
 * mode governs both how a value is stored and how stored bytes are later shown, so it is set after
 * clearing and before storing. The later tests chain reading, writing and loading and require the
 * results to agree.
 */
#include "app/events/cef.hpp"
#include "app/formats/parser.hpp"

#include "support/json.hpp"
#include "support/log.hpp"
#include "sys/framework.hpp"

#include <gmock/gmock.h>

#include <cstdio>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using mode_t = orvel::Cef::mode_t;
using type_t = orvel::Cef::type_t;
using flag_t = qel::Log::flag_t;

using ezo::test::compact;
using ezo::test::parsed;

// Stored bytes in lower-case hexadecimal.
std::string hex(const std::vector<char>& bytes) {
    std::string out;
    char pair[3];
    for (const char c : bytes) {
        // The cast stops a negative char from being sign-extended: byte 0xd6 would otherwise reach
        // "%02x" as ffffffd6 and be cut to "ff" by the three-byte buffer.
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(c));
        out += pair;
    }
    return out;
}

// Keeps embedded zero bytes, because the string is built from the range and not from a C string;
// binary values can then be measured and compared in full.
std::string str(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Indexes by the enumerator's number, so the names must stay in the order NONE, LOW, MEDIUM,
// STRONG, counted from 0. Used for trace texts, where it tells which row failed.
const char* modeName(mode_t mode) {
    static const char* const names[] = {"NONE", "LOW", "MEDIUM", "STRONG"};
    return names[static_cast<int>(mode)];
}

// Members are constructed in the order they are declared: the log takes the framework's address
// and the record takes both addresses. Moving the record above them would hand it pointers to
// objects not yet built.
class CefTest : public ::testing::Test {
protected:
    std::vector<std::string> logged() const { return log.texts(); }

    // Reads one line into a cleared record under the mode.
    orvel::Cef& read(const std::string& line, mode_t mode = mode_t::STRONG) {
        // Clearing comes first because it also puts the mode back to STRONG; setting the mode
        // before it would have no effect. It is needed at all because parsing keeps old fields
        // that a short line does not reach.
        record.clear();
        record.mode(mode);
        // The result of parse is dropped so that failing lines can be read too; a test that cares
        // about it calls parse itself.
        record.parse(line);
        return record;
    }

    qel::Framework framework;
    ezo::test::RecordingLog log{&framework};
    orvel::Cef record{&framework, &log};
};

TEST_F(CefTest, NewAndClearedRecordsHoldTheDefaults) {
    // Run twice, on a new record and on a used one, so that clear() is held to exactly the state a
    // constructor gives.
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(record.mode(), mode_t::STRONG);
        EXPECT_EQ(record.version(), 1.2);
        EXPECT_EQ(record.header(), "");
        EXPECT_EQ(record.format(), "%b %d %Y %H:%M:%S %Z");
        EXPECT_EQ(record.event().severity, 0);
        EXPECT_STREQ(record.event().level, "Low");
        EXPECT_STREQ(record.event().name, "");
        EXPECT_STREQ(record.event().signature, "");
        EXPECT_TRUE(record.extension("src").empty());
        EXPECT_TRUE(record.extension("").empty());
        // The defaults alone do not count as data: version 1.2 and level "Low" are set, yet the
        // line is empty and the JSON form is an empty object.
        EXPECT_EQ(record.cef(), "");
        EXPECT_EQ(compact(record.dump()), "{}");
    };
    check("new");
    // Moves the mode, version, header, severity and an extension away from their defaults. The
    // format is emptied separately, since no line can change it.
    read("host CEF:0|V|P|1|S|N|5|src=10.0.0.1", mode_t::NONE);
    record.format("");
    record.clear();
    check("cleared");
}

TEST_F(CefTest, DictionariesAndTheNameIndex) {
    // The sizes are pinned, so adding or removing a dictionary entry has to be matched here.
    EXPECT_EQ(orvel::Cef::entriesV0().size(), 157u);
    EXPECT_EQ(orvel::Cef::entriesV1().size(), 17u);
    // Keys unique across both dictionaries, without blanks; full names unique.
    std::set<std::string> keys, names;
    // The two sets are shared by both dictionaries, so a key or name that occurs once in each is
    // reported as a duplicate as well.
    for (const auto& entries : {orvel::Cef::entriesV0(), orvel::Cef::entriesV1()})
        for (const auto& entry : entries) {
            EXPECT_TRUE(keys.insert(entry.key).second) << entry.key;
            EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
            EXPECT_EQ(std::string(entry.key).find(' '), std::string::npos) << entry.key;
            // Works in both directions: a STRING entry must have a length limit, and an entry of
            // another type must have 0.
            EXPECT_EQ(entry.length != 0, entry.type == type_t::STRING) << entry.key;
        }
    // The index maps a full name to its key, matches case and blanks exactly, and does not take a
    // key in place of a name. "src" gives null since its full name is "sourceAddress", while
    // "type" is found because there the name and the key are the same word.
    const struct {
        const char* name;
        const char* key; // nullptr: no full name
    } index[] = {
        {"sourceAddress", "src"},
        {"Customer Key", "customerKey"},
        {"deviceCustomFloatingPoint2 Label", "cfp2Label"},
        {"deviceCustomFloatingPoint2Label", nullptr},
        {"src", nullptr},
        {"type", "type"},
        {"flexString2Label", "flexString2Label"},
        {"customerExternalID", "customerExternalID"},
        {"deviceeventId", "deviceeventId"},
        {"Reason", "reason"},
        {"sourceaddress", nullptr},
    };
    for (const auto& row : index) {
        const std::string* key = record.fullName(row.name);
        if (!row.key) {
            EXPECT_EQ(key, nullptr) << row.name;
        } else {
            // Has to be fatal: the next line dereferences the pointer.
            ASSERT_NE(key, nullptr) << row.name;
            EXPECT_EQ(*key, row.key) << row.name;
        }
    }
    // One or more sample keys for each value type and for different text limits. The limit counts
    // for STRING entries and is 0 for the others.
    const struct {
        const char* key;
        type_t type;
        uint64_t length;
    } entries[] = {
        {"amac", type_t::MAC, 0},
        {"agt", type_t::IP, 0},
        {"dst", type_t::IPV4, 0},
        {"c6a4", type_t::IPV6, 0},
        {"cn3", type_t::LONG, 0},
        {"out", type_t::INT, 0},
        {"cfp1", type_t::FLOAT, 0},
        {"dlong", type_t::DOUBLE, 0},
        {"proto", type_t::STRING, 31},
        {"externalId", type_t::STRING, 40},
        {"dvchost", type_t::STRING, 100},
        {"fname", type_t::STRING, 128},
        {"deviceOutboundInterface", type_t::STRING, 128},
        {"destinationDnsDomain", type_t::STRING, 255},
        {"msg", type_t::STRING, 1023},
        {"sourceZoneURI", type_t::STRING, 2048},
        {"cs6", type_t::STRING, 4000},
        {"flexDate1", type_t::TIME, 0},
        {"reportedDuration", type_t::INT64, 0},
        {"threatAttackID", type_t::STRING, 32},
        {"reportedResourceID", type_t::STRING, 256},
    };
    for (const auto& row : entries) {
        // Looked up under the default version 1.2, which makes the second dictionary visible too;
        // under version 0 a key such as "customerKey" would come back null.
        const orvel::Cef::Extension* entry = record.find(row.key);
        ASSERT_NE(entry, nullptr) << row.key;
        EXPECT_EQ(entry->type, row.type) << row.key;
        EXPECT_EQ(entry->length, row.length) << row.key;
    }
    EXPECT_NE(record.find("c6a3Label"), nullptr);
    EXPECT_EQ(record.find("c6a2Label"), nullptr);
    // This empty description is what makes a refused "slat" value fall back to a general message
    // in the refusal test.
    EXPECT_EQ(record.find("slat")->description, "");
    EXPECT_EQ(record.find("act")->name, "deviceAction");
    // The version works as a switch on lookups: 0 hides the second dictionary's keys and 1 shows
    // them again, with no reload in between.
    record.version(0);
    EXPECT_EQ(record.find("customerKey"), nullptr);
    record.version(1);
    EXPECT_NE(record.find("customerKey"), nullptr);

    // The constructor takes name, description, type and length in that order. Name and description
    // are both texts, so swapping them would compile; the checks below tell them apart.
    const orvel::Cef::Extension built("deviceAction", "what was done", type_t::STRING, 63);
    EXPECT_EQ(built.type, type_t::STRING);
    EXPECT_EQ(built.length, 63u);
    EXPECT_EQ(built.name, "deviceAction");
    EXPECT_EQ(built.description, "what was done");
}

TEST_F(CefTest, BoundedCopyAndHeaderSetter) {
    char buffer[512];
    // The copy cuts to the buffer size less one and always leaves room for the terminator: 600
    // characters into 512 bytes give a string of 511.
    orvel::copyFn(buffer, sizeof(buffer), std::string(600, 'n'));
    EXPECT_EQ(std::strlen(buffer), 511u);
    char level[10];
    orvel::copyFn(level, sizeof(level), "0123456789");
    EXPECT_STREQ(level, "012345678");
    // The rest of the buffer is zero-filled, not merely terminated. The memcmp over all 10 bytes
    // would otherwise meet "345678" left from the copy before.
    orvel::copyFn(level, sizeof(level), "ab");
    EXPECT_EQ(std::memcmp(level, "ab\0\0\0\0\0\0\0\0", 10), 0);

    record.header("host1");
    // An empty header is refused and logged as CRITICAL, and the earlier header stays; clear() is
    // the way to empty it.
    record.header("");
    EXPECT_EQ(record.header(), "host1");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], std::make_pair(flag_t::CRITICAL, std::string("Header not passed")));
}

TEST_F(CefTest, ReadsHeaderFieldsAndSeverities) {
    const struct {
        const char* line;
        const char* header;
        double version;
        int severity;
        const char* level;
        const char* vendor;
        const char* message; // the one warning expected, or ""
    } cases[] = {
        {"Sep 19 08:26:10 host CEF:0|Vendor|Product|1.0|100|Worm stopped|10|src=10.0.0.1", "Sep 19 08:26:10 host", 0,
         10, "Very-High", "Vendor", ""},
        {"CEF:1|V|P|1|S|N|High|msg=x", "", 1, 7, "High", "V", ""},
        {"CEF:0|V|P|1|S|N|low|msg=x", "", 0, 0, "low", "V", ""},
        {"CEF:0|V|P|1|S|N|Critical|msg=x", "", 0, 0, "Critical", "V", ""},
        {"CEF:0|V|P|1|S|N|11|msg=x", "", 0, 11, "", "V", ""},
        {"CEF:0|V|P|1|S|N|256|msg=x", "", 0, 0, "Low", "V", ""},
        {"CEF:0|V|P|1|S|N|4|msg=x", "", 0, 4, "Medium", "V", ""},
        {"CEF:-1|V|P|1|S|N|8|msg=x", "", -1, 8, "High", "V", ""},
        {"CEF:0|V\\|x|P|1|S|N|5|msg=x", "", 0, 5, "Medium", "V|x", ""},
        {"CEF:0|V\\n\\\\|P|1|S|N|5|msg=x", "", 0, 5, "Medium", "V\\n\\", ""},
        // An empty extension part is valid: the header fields make the record.
        {"CEF:0|V|P|1|S|N|5|", "", 0, 5, "Medium", "V", ""},
        {"CEF:1.0|V|P|1|S|N|5|msg=x", "", 1.2, 0, "Low", "", "Container version must be a number"},
        {"CEF:|V|P|1|S|N|5|msg=x", "", 1.2, 0, "Low", "", "Container version must be a number"},
        {"CEF:0", "", 1.2, 0, "Low", "", "Version is not found"},
        {"x CEF:0|V", "x", 0, 0, "Low", "", "Device vendor is not found"},
        {"CEF:0|V|P", "", 0, 0, "Low", "V", "Device product is not found"},
        {"CEF:0|V|P|1", "", 0, 0, "Low", "V", "Device version is not found"},
        {"CEF:0|V|P|1|S", "", 0, 0, "Low", "V", "Signature ID is not found"},
        {"CEF:0|V|P|1|S|N", "", 0, 0, "Low", "V", "Event name is not found"},
        {"CEF:0|V|P|1|S|N|", "", 0, 0, "Low", "V", "Severity is not found"},
        {"CEF:0|V|P|1|S|N||msg=x", "", 0, 0, "Low", "V", "Severity is not found"},
        {"CEF:0|V|P|1|S|N|5|junk", "", 0, 5, "Medium", "V", "No parsing extensions passed"},
        {"no marker here", "", 1.2, 0, "Low", "", "An invalid data format was passed"},
        {"", "", 1.2, 0, "Low", "", "No parsing data passed"},
        {"CEF:0|V|P|1|S|N|99999999999|msg=x", "", 0, 0, "Low", "V", "stoi"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line);
        // The log collects across rows, so without this a message from an earlier row could
        // satisfy Contains or break IsEmpty.
        log.clear();
        read(row.line);
        EXPECT_EQ(record.header(), row.header);
        EXPECT_EQ(record.version(), row.version);
        EXPECT_EQ(record.event().severity, row.severity);
        EXPECT_STREQ(record.event().level, row.level);
        EXPECT_STREQ(record.event().vendor, row.vendor);
        if (*row.message) {
            // Contains compares whole messages, not parts of them, and lets other messages stand
            // beside the expected one. The text "stoi" in the last row is that of the exception
            // std::stoi throws for a number beyond int, so it is the standard library's wording.
            EXPECT_THAT(logged(), Contains(row.message));
        } else {
            EXPECT_THAT(logged(), IsEmpty());
        }
    }
    // The next two lines go through parse directly, because read() would clear the record between
    // them and hide what is carried over.
    record.clear();
    EXPECT_TRUE(record.parse("h CEF:0|Vend|Prod|2.5|sig|Name|3|msg=x"));
    // Fails at the device version, after vendor and product are already replaced. A failed parse
    // is therefore not undone: "Prod" has become "P" while "Name" is still the old one.
    EXPECT_FALSE(record.parse("CEF:0|V|P|"));
    EXPECT_STREQ(record.event().product, "P");
    EXPECT_STREQ(record.event().name, "Name"); // a line that stops early keeps what it did not reach
    EXPECT_EQ(record.header(), "h");           // and a line starting with the marker keeps the header
}

TEST_F(CefTest, SplitsExtensionsAndUnescapesValues) {
    // A value ends at the blank before the next word that is followed by "=", so "one two cnt=5"
    // splits before "cnt" and "a=b=c" gives "b=c". Quotes enclose a value only when the closing
    // one is followed by a blank or the end. \=, \\, \n and \r are unescaped, while \| and \x keep
    // their backslash. \" loses its backslash only at the start of a value, where a bare quote
    // would open a quoted one. Of two equal keys the first wins.
    const struct {
        const char* extensions;
        mode_t mode;
        std::vector<std::pair<std::string, std::string>> stored; // key, text
    } cases[] = {
        // The last value runs to the end of the line.
        {"act=blocked a b", mode_t::STRONG, {{"act", "blocked a b"}}},
        {"msg=one two cnt=5", mode_t::LOW, {{"msg", "one two"}, {"cnt", "5"}}},
        {"request=a\\=b src=1.2.3.4", mode_t::LOW, {{"request", "a=b"}, {"src", "1.2.3.4"}}},
        {"msg=line\\none\\rtwo\\\\ \\| \\x", mode_t::LOW, {{"msg", "line\none\rtwo\\ \\| \\x"}}},
        {"msg=\"quoted = value\" act=x", mode_t::LOW, {{"msg", "quoted = value"}, {"act", "x"}}},
        {"msg=\"not\"quoted act=x", mode_t::LOW, {{"msg", "\"not\"quoted"}, {"act", "x"}}},
        {"msg=\"to the end\"", mode_t::LOW, {{"msg", "to the end"}}},
        {"k\\=y=1 z=2", mode_t::NONE, {{"z", "2"}}},
        {"msg=\\\"a\" b\\\"", mode_t::LOW, {{"msg", "\"a\" b\\\""}}},
        {"  msg=lead   act=y", mode_t::LOW, {{"msg", "lead"}, {"act", "y"}}},
        {"a=b=c d=e", mode_t::NONE, {{"a", "b=c"}, {"d", "e"}}},
        {"msg=first msg=second", mode_t::LOW, {{"msg", "first"}}},
        {"msg= act=z", mode_t::LOW, {{"act", "z"}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.extensions);
        // LOW and NONE store plain text, so the comparison sees what the splitter produced. NONE
        // is used where the keys are not in a dictionary.
        read(std::string("CEF:0|V|P|1|S|N|5|") + row.extensions, row.mode);
        // Only the listed keys are looked at; for a key that was not stored, extension() gives
        // empty bytes, which differ from the expected text.
        for (const auto& [key, value] : row.stored) EXPECT_EQ(str(record.extension(key)), value) << key;
    }
}

// The mode × type cells of storing, writing and the JSON form.
TEST_F(CefTest, StoresWritesAndDumpsEachModeAndType) {
    const struct {
        mode_t mode;
        const char* key;
        const char* value;
        const char* stored;  // hex of the binary form, or "=" and the text
        const char* written; // the pair's value in the line
        const char* json;    // the member's value
    } cases[] = {
        {mode_t::STRONG, "smac", "00:0d:60:af:1b:61", "000d60af1b610000", "00:0D:60:AF:1B:61", "\"00:0D:60:AF:1B:61\""},
        {mode_t::MEDIUM, "smac", "00:0d:60:af:1b:61", "=00:0d:60:af:1b:61", "00:0d:60:af:1b:61",
         "\"00:0d:60:af:1b:61\""},
        {mode_t::STRONG, "agt", "10.1.2.3", "0a010203", "10.1.2.3", "\"10.1.2.3\""},
        {mode_t::STRONG, "agt", "2001:db8::1", "20010db8000000000000000000000001", "2001:DB8::1", "\"2001:DB8::1\""},
        {mode_t::STRONG, "src", "192.168.10.1", "c0a80a01", "192.168.10.1", "\"192.168.10.1\""},
        {mode_t::STRONG, "src", "0.0.0.0", "00000000", "0.0.0.0", "\"0.0.0.0\""},
        {mode_t::LOW, "src", "10.0.0.1", "=10.0.0.1", "10.0.0.1", "\"10.0.0.1\""},
        {mode_t::STRONG, "c6a1", "fe80::1", "fe800000000000000000000000000001", "FE80::1", "\"FE80::1\""},
        {mode_t::MEDIUM, "cn1", "-42", "d6ffffff", "-42", "-42"},
        {mode_t::STRONG, "cnt", "5", "05000000", "5", "5"},
        {mode_t::LOW, "cnt", "5", "=5", "5", "5"},
        {mode_t::LOW, "cn1", "12abc", "=12abc", "12abc", "12"},
        {mode_t::LOW, "cn1", "x1", "=x1", "x1", "\"x1\""},
        {mode_t::LOW, "cn1", "-7", "=-7", "-7", "-7"},
        // Out of its type's range: kept as text and written back as that text.
        {mode_t::MEDIUM, "cn1", "99999999999", "=99999999999", "99999999999", "\"99999999999\""},
        {mode_t::MEDIUM, "cfp1", "1e99", "=1e99", "1e99", "\"1e99\""},
        {mode_t::MEDIUM, "customerKey", "-9000000000", "00e68ee7fdffffff", "-9000000000", "-9000000000"},
        {mode_t::MEDIUM, "cfp1", "1.5", "0000c03f", "1.5", "1.5"},
        {mode_t::MEDIUM, "cfp1", "2,5", "00002040", "2.5", "2.5"},
        {mode_t::MEDIUM, "cfp2", "0.1", "cdcccc3d", "0.10000000149011612", "0.10000000149011612"},
        // Whole numbers are decimals too.
        {mode_t::STRONG, "slat", "45", "0000000000804640", "45", "45.0"},
        {mode_t::STRONG, "dlat", "-33.8688", "e561a1d634ef40c0", "-33.8688", "-33.8688"},
        {mode_t::LOW, "dlat", "1.25", "=1.25", "1.25", "1.25"},
        {mode_t::MEDIUM, "msg", "hello world", "=hello world", "hello world", "\"hello world\""},
        {mode_t::MEDIUM, "msg", "a=b|c", "=a=b|c", "a\\=b|c", "\"a=b|c\""},
        {mode_t::MEDIUM, "msg", "\"a\" b", "=\"a\" b", "\\\"a\" b", "\"\\\"a\\\" b\""},
        {mode_t::MEDIUM, "rt", "1700000000123", "7b68e5cf8b010000", "", "\"\""}, // date text: checked below
        {mode_t::MEDIUM, "rt", "1.9", "0100000000000000", "", "\"\""},
        {mode_t::LOW, "rt", "yesterday", "=yesterday", "yesterday", "\"yesterday\""},
        {mode_t::NONE, "anything", "+0042", "=+0042", "+0042", "42"},
        {mode_t::NONE, "x", "-3", "=-3", "-3", "-3"},
        {mode_t::NONE, "x", "2,5", "=2,5", "2,5", "2.5"},
        {mode_t::NONE, "x", "TRUE", "=TRUE", "TRUE", "true"},
        {mode_t::NONE, "x", "99999999999999999999", "=99999999999999999999", "99999999999999999999",
         "\"99999999999999999999\""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(modeName(row.mode)) + " " + row.key + "=" + row.value);
        record.clear();
        record.mode(row.mode);
        // Clearing brings back 1.2; version 1 is set explicitly so that "customerKey" is known and
        // so that the written line starts with "CEF:1".
        record.version(1);
        record.extension(row.key, row.value);
        const std::vector<char>& bytes = record.extension(row.key);
        // "=" cannot occur in hexadecimal, so as a first character it marks a cell as plain text;
        // the comparison then skips it.
        if (row.stored[0] == '=') {
            EXPECT_EQ(str(bytes), row.stored + 1);
        } else {
            EXPECT_EQ(hex(bytes), row.stored);
        }
        const std::string line = record.cef();
        // An empty cell means the line is not compared here, which is the case for the rows that
        // write a date.
        if (*row.written) {
            // The event was never filled, so its five text fields are empty between the bars, and
            // severity 0 is written as its word "Low".
            EXPECT_EQ(line, std::string("CEF:1||||||Low|") + row.key + "=" + row.written);
        }
        const rapidjson::Document dumped = record.dump();
        // Fatal because RapidJSON's operator[] asserts when the member is missing, which would end
        // the program and not just this test.
        ASSERT_TRUE(dumped.HasMember("extensions"));
        const auto& member = dumped["extensions"][row.key];
        // Making one side a std::string compares the characters; two const char pointers would be
        // compared by address.
        if (row.json != std::string("\"\"")) {
            EXPECT_EQ(compact(member), row.json);
        } else {
            EXPECT_TRUE(member.IsString());
        }
    }
    // The log is not cleared in the loop, so this one check covers all rows. A number out of range
    // is thus kept as text without a message.
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(CefTest, RefusesValuesByModeAndTypeWithTheirMessages) {
    // For a key in the dictionary the message is the entry's description. An unknown key is
    // reported in words that depend on the mode, and NONE, which takes keys of its own, still
    // refuses one with a blank in it. A null value stands for a text of 129 characters, one above
    // the limit of 128 for "fname".
    const struct {
        mode_t mode;
        const char* key;
        const char* value;
        const char* message;
    } cases[] = {
        {mode_t::MEDIUM, "cn1", "abc", "First custom number of the device"},
        {mode_t::STRONG, "src", "bad", "IPv4 address of the source of the event"},
        {mode_t::STRONG, "src", "2001:db8::1", "IPv4 address of the source of the event"},
        {mode_t::STRONG, "smac", "zz:zz", "MAC address of the source of the event"},
        {mode_t::STRONG, "agt", "example.com", "IP address of the agent that processed the event"},
        {mode_t::MEDIUM, "fname", nullptr, "Name of the file, without its path"}, // 129 bytes
        {mode_t::MEDIUM, "cfp1", "2.5e3", "First custom floating-point number of the device"},
        // No description: the refusal is still told.
        {mode_t::MEDIUM, "slat", "north", "The value of the \"slat\" key is refused"},
        // A date that does not match the format is never a made-up stamp.
        {mode_t::MEDIUM, "rt", "not a date", "When the device received the event"},
        {mode_t::STRONG, "bad", "1", "The \"bad\" key is not defined in the specification"},
        {mode_t::LOW, "bad", "1", "Extension \"bad\" does not exist"},
        {mode_t::NONE, "a b", "1", "Extension \"a b\" is not a valid key"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(modeName(row.mode)) + " " + row.key);
        record.clear();
        record.mode(row.mode);
        // Emptied after the record is prepared, so the message found below can come only from the
        // store under test.
        log.clear();
        const std::string value = row.value ? row.value : std::string(129, 'f');
        record.extension(row.key, value);
        // A refusal stores nothing, neither a cut text nor a default value.
        EXPECT_TRUE(record.extension(row.key).empty());
        EXPECT_THAT(logged(), Contains(row.message));
    }
    record.clear();
    record.mode(mode_t::LOW);
    // The same 129 characters that MEDIUM refuses above are stored whole: LOW does not apply the
    // length limit.
    record.extension("fname", std::string(129, 'f'));
    EXPECT_EQ(record.extension("fname").size(), 129u);
}

TEST_F(CefTest, StoringNeverReplacesAndSetReplacesOnlyAValidValue) {
    // Blanks around the value are trimmed before it is converted; in STRONG mode the address then
    // becomes four bytes.
    record.extension("src", "  1.2.3.4 ");
    EXPECT_EQ(hex(record.extension("src")), "01020304");
    log.clear();
    // An empty key, an empty value and a key already present are passed over silently. They are
    // not refusals, so the log has to stay empty.
    record.extension("", "x");
    record.extension("src", "");
    record.extension("src", "5.6.7.8");
    EXPECT_EQ(hex(record.extension("src")), "01020304");
    EXPECT_THAT(log.lines(), IsEmpty());
    record._set("src", "5.6.7.8");
    EXPECT_EQ(hex(record.extension("src")), "05060708");
    // A refused value keeps the old one.
    record._set("src", "bad");
    EXPECT_EQ(hex(record.extension("src")), "05060708");
    EXPECT_FALSE(log.lines().empty());
    // In LOW and MEDIUM a full name lands on its key, and _set replaces it there.
    record.clear();
    record.mode(mode_t::LOW);
    record.extension("sourceAddress", "1.1.1.1");
    // "sourceAddress" was stored under "src", so this counts as a second store to the same key and
    // is ignored.
    record.extension("src", "2.2.2.2");
    EXPECT_EQ(str(record.extension("src")), "1.1.1.1");
    record._set("sourceAddress", "3.3.3.3");
    EXPECT_EQ(str(record.extension("src")), "3.3.3.3");
    // Raw bytes go under the exact key once.
    record.clear();
    // clear() has put the mode back to STRONG, which refuses a text under a key outside the
    // dictionary. The overload for raw bytes does not make that check, but it does keep the first
    // value.
    record.extension("anything", std::vector<char>{'a'});
    record.extension("anything", std::vector<char>{'b'});
    record.extension("empty", std::vector<char>{});
    EXPECT_EQ(str(record.extension("anything")), "a");
    EXPECT_TRUE(record.extension("empty").empty());
}

TEST_F(CefTest, StrongModeKeepsToTheDictionaryKeys) {
    // STRONG accepts keys only, while LOW also translates a full name to its key. The version read
    // from the same line picks the dictionaries: "customerKey" is accepted for 1 but not for 0 or
    // 2. Since the version comes before the extensions, it is already in force when they are
    // stored.
    const struct {
        const char* line;
        mode_t mode;
        const char* key;
        bool stored;
        const char* message;
    } cases[] = {
        {"CEF:0|V|P|1|S|N|5|sourceAddress=1.2.3.4", mode_t::STRONG, "src", false,
         "\"sourceAddress\" key does not comply with CEF standard"},
        {"CEF:0|V|P|1|S|N|5|sourceAddress=1.2.3.4", mode_t::LOW, "src", true, ""},
        {"CEF:1|V|P|1|S|N|5|customerKey=7", mode_t::STRONG, "customerKey", true, ""},
        {"CEF:0|V|P|1|S|N|5|customerKey=7", mode_t::STRONG, "customerKey", false,
         "\"customerKey\" key does not comply with CEF standard"},
        {"CEF:2|V|P|1|S|N|5|customerKey=7", mode_t::STRONG, "customerKey", false,
         "\"customerKey\" key does not comply with CEF standard"},
        {"CEF:0|V|P|1|S|N|5|Customer\\ Key=7", mode_t::LOW, "customerKey", false, ""},
        {"CEF:1|V|P|1|S|N|5|zzz=7 msg=ok", mode_t::NONE, "zzz", true, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line);
        log.clear();
        read(row.line, row.mode);
        // A key that was refused and one that was never given look the same, as empty bytes; the
        // message tells the refusals apart.
        EXPECT_EQ(!record.extension(row.key).empty(), row.stored);
        if (*row.message) {
            EXPECT_THAT(logged(), Contains(row.message));
        }
    }
}

TEST_F(CefTest, StreamsReadOneWordAndWriteTheLine) {
    std::istringstream in("CEF:0|a|b|c|d|e|1|x=1 y=2");
    // Reading from a stream uses the mode the record already has. "x" is not a dictionary key, so
    // under the default STRONG it would be refused.
    record.mode(mode_t::NONE);
    in >> record;
    EXPECT_EQ(str(record.extension("x")), "1");
    // The stream hands over one word, up to the first blank, so "y=2" stays unread. Use parse for
    // a whole line with several extensions.
    EXPECT_TRUE(record.extension("y").empty());
    std::ostringstream out;
    out << record;
    EXPECT_EQ(out.str(), "CEF:0|a|b|c|d|e|1|x=1");
    EXPECT_EQ(static_cast<std::string>(record), out.str());
    // Assigning a string reads it as a line under the current mode, which is why "y" is accepted
    // too.
    record = std::string("CEF:0|a|b|c|d|e|1|y=2");
    EXPECT_EQ(str(record.extension("y")), "2");
}

TEST_F(CefTest, WritesHeaderFieldsAndSeverities) {
    record.header("host1");
    record.version(0);
    // The braces zero the character arrays and the level. With an empty level the severity is
    // written as a number, here 5.
    orvel::Cef::Event event{};
    orvel::copyFn(event.vendor, sizeof(event.vendor), "V");
    orvel::copyFn(event.product, sizeof(event.product), "P");
    orvel::copyFn(event.version, sizeof(event.version), "1");
    orvel::copyFn(event.signature, sizeof(event.signature), "S");
    orvel::copyFn(event.name, sizeof(event.name), "N");
    event.severity = 5;
    record.event(event);
    record.extension("msg", "a=b");
    EXPECT_EQ(record.cef(), "host1 CEF:0|V|P|1|S|N|5|msg=a\\=b");

    // The word is written if reading it back gives the same number, or if it is not one of the
    // known words. "High" reads as 7, so 7 is written "High" but 8 as "8", because the word would
    // turn 8 into 7. 9 with "x" writes "x", and an empty word leaves the number.
    const struct {
        int severity;
        const char* level;
        const char* written;
    } severities[] = {{7, "High", "High"},     {8, "High", "8"}, {0, "Low", "Low"},      {11, "", "11"},
                      {4, "Medium", "Medium"}, {9, "x", "x"},    {10, "Very-High", "10"}};
    for (const auto& row : severities) {
        event.severity = static_cast<uint8_t>(row.severity);
        orvel::copyFn(event.level, sizeof(event.level), row.level);
        record.event(event);
        EXPECT_EQ(record.cef(), std::string("host1 CEF:0|V|P|1|S|N|") + row.written + "|msg=a\\=b") << row.severity;
    }
    // Header fields and extension values are escaped differently. In a header field "|" and "\"
    // get a backslash and a line break becomes a blank; in a value the line break becomes \n, "="
    // is escaped and "|" is left as it is. The severity 10 comes from the last row of the loop
    // above.
    orvel::copyFn(event.vendor, sizeof(event.vendor), "a|b\\");
    orvel::copyFn(event.name, sizeof(event.name), "two\nlines");
    record.event(event);
    record.version(1.7); // written as the integer the reader takes
    record._set("msg", "x\ny|z");
    EXPECT_EQ(record.cef(), "host1 CEF:1|a\\|b\\\\|P|1|S|two lines|10|msg=x\\ny|z");

    // Versions are written as the whole number the reader takes back.
    const struct {
        double version;
        const char* written;
    } versions[] = {
        {1.2, "1"}, {-1.5, "-1"}, {0, "0"}, {1e20, "100000000000000000000"}, {-1e20, "-100000000000000000000"}};
    for (const auto& row : versions) {
        record.version(row.version);
        const std::string line = record.cef();
        // The header "host1" holds no bar, so the first "|" ends the version.
        EXPECT_EQ(line.substr(0, line.find('|')), std::string("host1 CEF:") + row.written) << row.version;
        // A new record for each row, so its version can come only from the line and not from the
        // row before.
        orvel::Cef again(&framework, &log);
        ASSERT_TRUE(again.parse(line));
        EXPECT_EQ(again.version(), std::trunc(row.version));
    }
}

TEST_F(CefTest, WritesOnlyDictionaryKeysOutsideNoneInDictionaryOrder) {
    record.mode(mode_t::NONE);
    record.version(0);
    // Stored in an order that is neither alphabetical nor that of the dictionary, so the output
    // order below has to come from the writer. Dictionary keys go first, in dictionary order, and
    // the remaining ones follow by name: "alpha" before "zeta".
    for (const char* pair : {"zeta=1", "msg=m|", "src=10.0.0.1", "alpha=2", "cnt=3"}) {
        const std::string text = pair;
        record.extension(text.substr(0, text.find('=')), text.substr(text.find('=') + 1));
    }
    // Each pair after the first gets its blank, even after a value ending with "|".
    EXPECT_EQ(record.cef(), "CEF:0||||||Low|src=10.0.0.1 cnt=3 msg=m| alpha=2 zeta=1");
    // The record is not cleared: the extra keys remain stored, and the mode at the time of writing
    // decides whether they appear. Values stored as text under NONE are written as that text.
    for (mode_t mode : {mode_t::LOW, mode_t::MEDIUM}) {
        record.mode(mode);
        EXPECT_EQ(record.cef(), "CEF:0||||||Low|src=10.0.0.1 cnt=3 msg=m|") << modeName(mode);
    }
    record.mode(mode_t::LOW);
    // The JSON form follows the same order and the same filter, and here the text "3" becomes a
    // number.
    EXPECT_EQ(compact(record.dump()["extensions"]), R"({"src":"10.0.0.1","cnt":3,"msg":"m|"})");
}

TEST_F(CefTest, WritesTimesByTheFormat) {
    record.mode(mode_t::MEDIUM);
    record.extension("rt", "1700000000123");
    // With a format set, the stored milliseconds are written as date text. Only the part up to the
    // year is compared as a literal; the rest is checked through the getter and by reading it
    // back.
    const std::string dated = record.cef();
    EXPECT_THAT(dated, HasSubstr("rt=Nov 14 2023 "));
    // Skips the three characters of "rt=" and takes the rest of the line, which works because "rt"
    // is the only extension at this point.
    EXPECT_EQ(record.get<std::string>("deviceReceiptTime"), dated.substr(dated.find("rt=") + 3));
    // The date text reads back to the same second.
    orvel::Cef again(&framework, &log);
    again.mode(mode_t::MEDIUM);
    again.extension("rt", dated.substr(dated.find("rt=") + 3));
    // The format ends at whole seconds, so the 123 milliseconds are lost on the way: 1700000000123
    // comes back as 1700000000000.
    EXPECT_EQ(again.get<unsigned long long>("deviceReceiptTime", 0), 1700000000000ull);
    // An empty format switches from date text to the raw number, which does keep the milliseconds,
    // and the JSON member becomes a number with it.
    record.format("");
    EXPECT_EQ(record.cef(), "CEF:1||||||Low|rt=1700000000123");
    EXPECT_EQ(compact(record.dump()["extensions"]), R"({"rt":1700000000123})");
    record.extension("end", "0");
    EXPECT_EQ(record.extensions().at("end"), "0");
    // For this stamp, with the format empty, the listing gives "0" but the text getter gives an
    // empty string, so the two cannot stand in for each other.
    EXPECT_EQ(record.get<std::string>("endTime"), "");
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(CefTest, DumpsTheJsonForm) {
    read("CEF:0|V|P|1|S|N|5|src=10.0.0.1 cnt=7 msg=hello");
    // Compared as text, so the order of the members is fixed as well. "header" is absent because
    // the line has none; it appears between "version" and "event" once it is set.
    EXPECT_EQ(compact(record.dump()),
              R"({"mode":"STRONG","version":0,"event":{"name":"N","vendor":"V","version":"1","product":"P",)"
              R"("signature":"S","severity":{"level":5,"text":"Medium"}},)"
              R"("extensions":{"src":"10.0.0.1","cnt":7,"msg":"hello"}})");
    record.version(1.2);
    // A version with a fraction is dumped as a real number and a whole one as an integer, so 1
    // does not become "1.0".
    EXPECT_EQ(compact(record.dump()["version"]), "1.2");
    record.version(1);
    EXPECT_EQ(compact(record.dump()["version"]), "1");
    record.version(-2);
    EXPECT_EQ(compact(record.dump()["version"]), "-2");
    // Header fields alone make a record.
    read("h CEF:0|V|P|1|S|N|5|");
    EXPECT_EQ(compact(record.dump()),
              R"({"mode":"STRONG","version":0,"header":"h","event":{"name":"N","vendor":"V",)"
              R"("version":"1","product":"P","signature":"S","severity":{"level":5,"text":"Medium"}},)"
              R"("extensions":{}})");
    EXPECT_EQ(record.cef(), "h CEF:0|V|P|1|S|N|5|");
    // A key stored in NONE is left out once the mode is LOW.
    read("CEF:0|V|P|1|S|N|5|own=1 msg=m", mode_t::NONE);
    // The key "own" is still stored; it is the change of mode before the dump that hides it.
    record.mode(mode_t::LOW);
    EXPECT_EQ(compact(record.dump()["extensions"]), R"({"msg":"m"})");
}

TEST_F(CefTest, LoadsTheJsonForm) {
    // A bad member is passed over and the others still load: "bad" is refused in STRONG, and null
    // and an array are ignored. Mode names match by case, so "low" does not select LOW and
    // "sourceAddress" is not translated. The level is cut to an integer and then to one byte:
    // 265.9 becomes 265, then 9, which is written "Very-High". A number in a text field is turned
    // into its digits.
    const struct {
        const char* json;
        const char* line; // what the loaded record writes
    } cases[] = {
        {R"({"mode":"STRONG","version":0,"extensions":{"src":"10.0.0.1","cnt":5,"bad":true}})",
         "CEF:0||||||Low|src=10.0.0.1 cnt=5"},
        {R"({"mode":"low","extensions":{"sourceAddress":"1.2.3.4"}})", ""},
        {R"({"mode":"LOW","extensions":{"sourceAddress":"1.2.3.4","msg":null,"act":["x"]}})",
         "CEF:1||||||Low|src=1.2.3.4"},
        {R"({"event":{"severity":{"text":"high"}},"extensions":{"msg":"m"}})", "CEF:1||||||high|msg=m"},
        {R"({"event":{"severity":{"level":8}},"extensions":{"msg":"m"}})", "CEF:1||||||8|msg=m"},
        {R"({"event":{"severity":{"level":9,"text":"x"}},"extensions":{"msg":"m"}})", "CEF:1||||||x|msg=m"},
        {R"({"event":{"name":42,"vendor":"V","severity":{"level":265.9}},"extensions":{"cfp1":1.5}})",
         "CEF:1|V||||42|Very-High|cfp1=1.5"},
        {R"({"header":"h","version":3,"event":{"product":"P"}})", "h CEF:3||P||||Low|"},
        {R"({"mode":"NONE","extensions":{"n":-3,"b":false,"d":0.5,"u":18446744073709551615}})",
         "CEF:1||||||Low|b=false d=0.5 n=-3 u=18446744073709551615"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.json);
        log.clear();
        // Loading replaces the whole record, so no clear is needed between rows; the header "h" of
        // one row does not show up in the next.
        record.dump(parsed(row.json));
        EXPECT_EQ(record.cef(), row.line);
    }
    record.dump(parsed(R"({"event":{"severity":{"text":"high"}}})"));
    // Word and number complete each other: "high" alone sets 7, matched without regard to case but
    // kept as spelled, and level 8 alone brings the word "High".
    EXPECT_EQ(record.event().severity, 7);
    EXPECT_STREQ(record.event().level, "high");
    record.dump(parsed(R"({"event":{"severity":{"level":8}}})"));
    EXPECT_STREQ(record.event().level, "High");

    log.clear();
    record.dump(parsed(R"({"mode":"STRONG","extensions":{"bad":true}})"));
    EXPECT_THAT(logged(), Contains("The \"bad\" key is not defined in the specification"));
    // Anything but a non-empty object leaves the record as it was.
    read("CEF:0|V|P|1|S|N|5|msg=kept", mode_t::NONE);
    record.dump(parsed("[1,2]"));
    record.dump(parsed("{}"));
    EXPECT_EQ(record.mode(), mode_t::NONE);
    EXPECT_EQ(str(record.extension("msg")), "kept");
    // A document without a mode takes the fallback.
    record.dump(parsed(R"({"extensions":{"deviceAction":"x"}})"), mode_t::LOW);
    EXPECT_EQ(record.mode(), mode_t::LOW);
    EXPECT_EQ(str(record.extension("act")), "x");
}

TEST_F(CefTest, RoundTripsThroughJsonAndBack) {
    // Chosen to pass through the special cases: an escaped bar in the header, escaped "=" and a
    // line break in a value, a "cnt" too large for its type, keys of the second dictionary, a time
    // given both as number and as date, and a record without extensions.
    const char* lines[] = {
        "host CEF:0|Vendor|Prod\\|uct|1.0|100|Worm stopped|10|src=10.0.0.1 spt=1234 smac=00:0D:60:AF:1B:61 "
        "agt=2001:DB8::7 c6a2=FE80::1 cfp1=1.5 dlat=-33.8688 cn1=-5 cnt=99999999999 request=a\\=b\\nc "
        "msg=free text | stays",
        "CEF:1|V|P|1|S|N|High|customerKey=-9000000000 reportedDuration=5 threatActor=x y",
        "CEF:0|V|P|1|S|N|5|rt=1700000000000 end=Nov 14 2023 22:13:20 UTC",
        "CEF:0|V|P|1|S|N|Critical|",
    };
    for (const mode_t mode : {mode_t::NONE, mode_t::LOW, mode_t::MEDIUM, mode_t::STRONG}) {
        for (const char* line : lines) {
            SCOPED_TRACE(std::string(modeName(mode)) + " " + line);
            log.clear();
            read(line, mode);
            // The comparisons start from this written line and not from the input, since the first
            // write may already spell values differently, such as a time as date text.
            const std::string written = record.cef();
            ASSERT_FALSE(written.empty());
            // CEF -> CEF: the written line reads back to an equal record that writes it again.
            orvel::Cef copy(&framework, &log);
            // Set before parsing; the line itself carries no mode, and the new record would
            // otherwise read in STRONG.
            copy.mode(mode);
            ASSERT_TRUE(copy.parse(written));
            EXPECT_EQ(copy.cef(), written);
            // CEF -> JSON -> CEF.
            const rapidjson::Document json = record.dump();
            orvel::Cef loaded(&framework, &log);
            // No mode is set here because the JSON form carries it, unlike the line.
            loaded.dump(json);
            EXPECT_EQ(loaded.mode(), mode);
            EXPECT_EQ(loaded.cef(), written);
            EXPECT_EQ(compact(loaded.dump()), compact(json));
            // The three records share one log, so this requires reading, copying and loading all
            // to pass without a message.
            EXPECT_THAT(log.lines(), IsEmpty());
        }
    }
}

TEST_F(CefTest, TypedAccessors) {
    record.extension("spt", "443");
    // The typed getters go by full name; the key "spt" below gives only the fallback, 7.
    EXPECT_EQ(record.get<int>("sourcePort", 0), 443);
    EXPECT_EQ(record.get<double>("sourcePort", 0), 443.0);
    // A value too large for the asked type is cut to its low bits and not replaced by the
    // fallback: 443 - 256 is 187. In the same way -5 as an unsigned short is 65531, and 2.75 as an
    // int is 2.
    EXPECT_EQ(record.get<unsigned char>("sourcePort", 0), 443 & 0xFF);
    // The text getter does not format a binary number; it gives an empty string. Addresses are
    // formatted, as the checks further down show.
    EXPECT_EQ(record.get<std::string>("sourcePort"), "");
    EXPECT_EQ(record.get<int>("spt", 7), 7);
    record.extension("cn1", "-5");
    EXPECT_EQ(record.get<long long>("deviceCustomNumber1", 0), -5);
    EXPECT_EQ(record.get<unsigned short>("deviceCustomNumber1", 0), 0xFFFB);
    record.extension("cfp1", "2.75");
    EXPECT_EQ(record.get<int>("deviceCustomFloatingPoint1", 0), 2);
    EXPECT_FLOAT_EQ(record.get<float>("deviceCustomFloatingPoint1", 0), 2.75f);
    record.extension("src", "192.0.2.1");
    record.extension("c6a1", "2001:db8:0:0:0:0:0:1");
    record.extension("smac", "00:0d:60:af:1b:61");
    record.extension("dst", "0.0.0.0");
    EXPECT_EQ(record.get<std::string>("sourceAddress"), "192.0.2.1");
    EXPECT_EQ(record.get<std::string>("deviceCustomIPv6Address1"), "2001:DB8::1");
    EXPECT_EQ(record.get<std::string>("sourceMacAddress"), "00:0D:60:AF:1B:61");
    EXPECT_EQ(record.get<std::string>("destinationAddress"), "0.0.0.0");
    EXPECT_EQ(record.get<std::vector<char>>("sourceAddress").size(), 9u);
    EXPECT_EQ(record.get<int>("sourceAddress", -1), -1);
    EXPECT_EQ(record.get<std::string>(""), "");

    // Numbers set by full name, replaced by a later set; keys and unknown names do nothing.
    record.set<int>("sourcePort", 80);
    record.set<int>("sourcePort", 8080);
    EXPECT_EQ(record.get<int>("sourcePort", 0), 8080);
    record.set<int>("spt", 1);
    EXPECT_EQ(record.get<int>("sourcePort", 0), 8080);
    record.set<double>("sourcePort", 1.5); // "1.500000" is no integer: the old value stays
    EXPECT_EQ(record.get<int>("sourcePort", 0), 8080);
    record.set<int>("deviceCustomFloatingPoint2", 5);
    record.set<int>("deviceCustomFloatingPoint3", 15); // whole numbers are decimals too
    EXPECT_EQ(record.get<double>("deviceCustomFloatingPoint2", 0), 5.0);
    EXPECT_EQ(record.get<double>("deviceCustomFloatingPoint3", 0), 15.0);
    // A character type is stored as its number, 65, and not as the letter "A".
    record.set<signed char>("baseEventCount", 'A');
    EXPECT_EQ(record.get<int>("baseEventCount", 0), 65);
    record.set<double>("destinationGeoLatitude", 1.5);
    // Latitude is a DOUBLE and so takes eight bytes, where a FLOAT would take four.
    EXPECT_EQ(str(record.extension("dlat")).size(), 8u);
    EXPECT_EQ(record.get<double>("destinationGeoLatitude", 0), 1.5);
    // set stores numbers only; with a text type the call leaves the record as it was.
    record.set<const std::string&>("message", std::string("ignored"));
    EXPECT_TRUE(record.extension("msg").empty());
    // The largest signed 64-bit value is 9223372036854775807, so this one has no INT64 form. The
    // numeric getter therefore gives its fallback, 3, and the text getter the digits.
    record.set<unsigned long long>("Customer Key", 18446744073709551615ull); // beyond INT64: kept as text
    EXPECT_EQ(str(record.extension("customerKey")), "18446744073709551615");
    EXPECT_EQ(record.get<long long>("Customer Key", 3), 3);
    EXPECT_EQ(record.get<std::string>("Customer Key"), "18446744073709551615");
    // The version affects reading too. The byte stays stored under version 0, but its full name is
    // unknown there, so the getter finds nothing until version 1 is set again.
    record.version(0);
    record.extension(std::string("reportedResourceID"), std::vector<char>{'r'});
    EXPECT_EQ(record.get<std::string>("Reported Resource ID"), "");
    record.version(1);
    EXPECT_EQ(record.get<std::string>("Reported Resource ID"), "r");

    // LOW keeps texts: numbers read as their text only.
    record.clear();
    record.mode(mode_t::LOW);
    record.extension("spt", "443");
    // The numeric getters need the binary form, and LOW stores the text "443", so the fallback
    // comes back even though the text is a number.
    EXPECT_EQ(record.get<int>("sourcePort", 9), 9);
    EXPECT_EQ(record.get<std::string>("sourcePort"), "443");
    // NONE takes any name for the text readers.
    record.clear();
    record.mode(mode_t::NONE);
    record.extension("spt", "443");
    // In NONE the text getter accepts the key as well as the full name. The numeric getter still
    // gives its fallback, since the value is held as text.
    EXPECT_EQ(record.get<std::string>("spt"), "443");
    EXPECT_EQ(record.get<std::string>("sourcePort"), "443");
    EXPECT_EQ(record.get<int>("sourcePort", 9), 9);
    record.set<int>("spt", 80);
    EXPECT_EQ(record.get<std::string>("spt"), "80");
}

TEST_F(CefTest, ListingsAndComparison) {
    EXPECT_TRUE(record.extensions().empty());
    // type() reports on stored extensions, so a name that is in the dictionary but has no value
    // gives NONE.
    EXPECT_EQ(record.type("sourceAddress"), type_t::NONE);
    // The listing has all six event fields even when they are empty, and the severity as a number
    // only, without its word.
    const std::unordered_map<std::string, std::string> fresh{{"name", ""},    {"vendor", ""},    {"version", ""},
                                                             {"product", ""}, {"signature", ""}, {"severity", "0"}};
    EXPECT_EQ(record.events(), fresh);

    read("CEF:1|V|P|2|S|N|10|src=10.0.0.1 customerKey=5");
    EXPECT_EQ(record.type("sourceAddress"), type_t::IPV4);
    EXPECT_EQ(record.type("src"), type_t::NONE);
    EXPECT_EQ(record.type(""), type_t::NONE);
    EXPECT_EQ(record.type("Customer Key"), type_t::INT64);
    EXPECT_EQ(record.events().at("severity"), "10");
    // This is the device version from the event and not the container version, which is 1 in this
    // line.
    EXPECT_EQ(record.events().at("version"), "2");
    record.version(0);
    EXPECT_EQ(record.type("Customer Key"), type_t::NONE);

    // The listing decodes by the mode set at that moment, which may differ from the one used for
    // storing. In the last row STRONG stores 80 as four bytes and LOW then shows them as they are:
    // 0x50 is the letter "P", followed by three zeros.
    const struct {
        mode_t stored;
        mode_t listed;
        const char* key;
        const char* value;
        const char* text;
    } cases[] = {
        {mode_t::NONE, mode_t::NONE, "a", "+0042", "42"},
        {mode_t::NONE, mode_t::NONE, "a", "-7", "-7"},
        {mode_t::NONE, mode_t::NONE, "a", "2.50", "2.5"},
        {mode_t::NONE, mode_t::NONE, "a", "TRUE", "true"},
        {mode_t::NONE, mode_t::NONE, "a", "abc", "abc"},
        {mode_t::LOW, mode_t::LOW, "spt", "80", "80"},
        {mode_t::LOW, mode_t::LOW, "spt", "abc", "abc"},
        {mode_t::LOW, mode_t::LOW, "cn1", "5000000000", "5000000000"},
        {mode_t::LOW, mode_t::LOW, "cfp1", "1.5", "1.5"},
        {mode_t::MEDIUM, mode_t::MEDIUM, "cfp1", "1.5", "1.5"},
        {mode_t::STRONG, mode_t::STRONG, "src", "192.168.10.1", "192.168.10.1"},
        {mode_t::STRONG, mode_t::STRONG, "smac", "00:0d:60:af:1b:61", "00:0D:60:AF:1B:61"},
        {mode_t::STRONG, mode_t::STRONG, "src", "0.0.0.0", "0.0.0.0"},
        // Decoded by the mode at listing time: a text that fits no binary form stays text.
        {mode_t::LOW, mode_t::MEDIUM, "spt", "80", "80"},
        {mode_t::STRONG, mode_t::LOW, "spt", "80", "P\x00\x00\x00"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(modeName(row.stored)) + "/" + modeName(row.listed) + " " + row.key + "=" + row.value);
        record.clear();
        record.mode(row.stored);
        record.extension(row.key, row.value);
        // Switched after the store and without clearing, so the bytes stay as the first mode left
        // them.
        record.mode(row.listed);
        // strlen would stop at the first zero and give 1 for the "P" row, so its length of 4 is
        // given by hand; the other texts contain no zero bytes.
        const std::string expected(row.text, row.text == std::string("P") ? 4 : std::strlen(row.text));
        EXPECT_EQ(record.extensions().at(row.key), expected);
    }
    // Listing the zero address after another still gives the zero address.
    record.clear();
    record.extension("src", "10.0.0.1");
    record.extension("dst", "0.0.0.0");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(record.extensions().at("dst"), "0.0.0.0");
    // Keys of no dictionary are left out outside NONE.
    record.clear();
    record.mode(mode_t::NONE);
    record.extension("own", "1");
    record.extension("msg", "m");
    record.mode(mode_t::MEDIUM);
    EXPECT_EQ(record.extensions(), (std::unordered_map<std::string, std::string>{{"msg", "m"}}));

    orvel::Cef a(&framework, &log), b(&framework, &log);
    EXPECT_TRUE(a == b);
    // Mode and time format are settings and not data: the records stay equal although both differ.
    // Only the extension "x" makes them unequal.
    b.mode(mode_t::NONE);
    b.format("");
    EXPECT_TRUE(a == b);
    b.extension("x", "1");
    EXPECT_TRUE(a != b);
    // "x" is in no dictionary, so it can be stored only in NONE. After the clear() below the mode
    // has to be set again for the same reason.
    a.mode(mode_t::NONE);
    a.extension("x", "12");
    EXPECT_FALSE(a == b);
    a.clear();
    a.mode(mode_t::NONE);
    a.extension("x", "1");
    a.mode(mode_t::STRONG);
    EXPECT_TRUE(a == b);
    // NaN is not equal to itself, so a record with such a version is unequal even to itself;
    // equality must not be shortcut by comparing addresses.
    a.version(std::nan(""));
    EXPECT_FALSE(a == a);
    // Assignment copies data but keeps the time format.
    orvel::Cef c(&framework, &log);
    c.format("%Y");
    c = b;
    EXPECT_TRUE(c == b);
    EXPECT_EQ(c.mode(), mode_t::NONE);
    EXPECT_EQ(c.format(), "%Y");
    // Self-assignment must not clear the record before copying from it; the comparison with "b"
    // would show the loss.
    c = c;
    EXPECT_TRUE(c == b);
}

TEST_F(CefTest, ConverterAdaptor) {
    orvel::Parser parser(&framework, &log);
    // Empty input is not a failure: it gives an empty object and leaves failed() false. In the
    // other direction an empty or non-object document gives an empty line.
    EXPECT_EQ(compact(parser.cef(std::string(), mode_t::LOW)), "{}");
    EXPECT_FALSE(parser.failed());
    EXPECT_EQ(parser.cef(parsed("{}"), mode_t::LOW), "");
    EXPECT_EQ(parser.cef(parsed("[1]"), mode_t::LOW), "");
    // The given mode governs the reading.
    EXPECT_EQ(compact(parser.cef(std::string("CEF:0|V|P|1|S|N|5|cnt=5 own=x"), mode_t::NONE)["extensions"]),
              R"({"cnt":5,"own":"x"})");
    EXPECT_EQ(compact(parser.cef(std::string("CEF:0|V|P|1|S|N|5|sourcePort=5"), mode_t::LOW)["extensions"]),
              R"({"spt":5})");
    EXPECT_FALSE(parser.failed());
    // Stops at the missing product, and failed() is how the caller learns of it; the returned
    // document is not looked at here.
    parser.cef(std::string("CEF:0|V|P"), mode_t::STRONG);
    EXPECT_TRUE(parser.failed());
    // Writing: the document's mode wins, the given one stands in for a missing one.
    EXPECT_EQ(parser.cef(parsed(R"({"extensions":{"sourcePort":5}})"), mode_t::LOW), "CEF:1||||||Low|spt=5");
    // STRONG from the document overrides the LOW passed in, so the full name is refused, nothing
    // is stored and the line is empty.
    EXPECT_EQ(parser.cef(parsed(R"({"mode":"STRONG","extensions":{"sourcePort":5}})"), mode_t::LOW), "");
    const orvel::Parser::Format* format = orvel::Parser::format("CEF");
    ASSERT_NE(format, nullptr);
    orvel::Parser::Options options;
    options.mode = mode_t::MEDIUM;
    // Goes through the entry looked up by name, as a caller would that picks the format at run
    // time. Options carry the mode, and MEDIUM turns 0 into a stored time that is dumped as date
    // text.
    const rapidjson::Document read = format->read(parser, "CEF:0|V|P|1|S|N|5|rt=0", options);
    EXPECT_EQ(compact(read["extensions"]["rt"]).substr(0, 4), "\"Jan");
    // The first 22 characters end with the "J" of the month, so the check does not depend on the
    // rest of the date.
    EXPECT_EQ(format->write(parser, read, options).substr(0, 22), "CEF:0|V|P|1|S|N|5|rt=J");
}

// Lines made of the format's own special characters never break the record, and whatever
// a record writes reads back to the same line.
TEST_F(CefTest, ArbitraryLinesReadAndWriteBackConsistently) {
    // Repeats pieces such as "CEF:0|", "src=" and "msg" among the special characters, which makes
    // keys, escapes and quotes likely to come up in the random lines.
    const std::string alphabet = "CEF:0|\\=\" nrxsrc=msgcnt=1.2-";
    // A fixed seed gives the same lines in each run, so a failure can be repeated. The generator
    // relies on unsigned arithmetic, which wraps without undefined behaviour.
    uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    orvel::Cef again(&framework, &log), loaded(&framework, &log);
    for (int i = 0; i < 3000; ++i) {
        // Odd rounds start with a complete header so that the random part reaches the extensions;
        // even rounds leave the marker and header to chance.
        std::string line = i % 2 ? "CEF:0|V|P|1|S|N|5|" : "";
        const std::size_t length = next() % 60;
        // The low bits of such a generator repeat after few steps, so they are shifted out before
        // the remainder is taken.
        for (std::size_t j = 0; j < length; ++j) line += alphabet[(next() >> 8) % alphabet.size()];
        for (const mode_t mode : {mode_t::NONE, mode_t::LOW, mode_t::STRONG}) {
            read(line, mode);
            const std::string written = record.cef();
            // An empty line means the record held nothing to write, so there is nothing to read
            // back.
            if (written.empty()) continue;
            // The two extra records are reused over all rounds. This one needs a clear and a new
            // mode before parsing, while "loaded" is replaced as a whole by its load.
            again.clear();
            again.mode(mode);
            again.parse(written);
            EXPECT_EQ(again.cef(), written) << line;
            // The JSON form types numbers ("00" becomes 0), so it is compared as JSON.
            const std::string json = compact(record.dump());
            loaded.dump(record.dump());
            EXPECT_EQ(compact(loaded.dump()), json) << line;
        }
    }
}

TEST_F(CefTest, RefusesOverlongLines) {
    // The prefix comes on top of lineLimit characters, so the line is over the limit by the
    // prefix's 22. It must be refused as a whole, without storing a shortened "msg".
    const std::string line = "CEF:0|V|P|1|S|N|5|msg=" + std::string(orvel::Cef::lineLimit, 'x');
    EXPECT_FALSE(record.parse(line));
    EXPECT_TRUE(record.extension("msg").empty());
    EXPECT_FALSE(log.lines().empty());

    // A line within the limit made of quotes that never close a value is read in one pass.
    std::string quotes = "CEF:0|V|P|1|S|N|5|";
    // Each pair is eight characters long, like k0="x"y with its blank. The second quote is
    // followed by "y", so the value is not a quoted one, and the reader has to settle that without
    // searching the rest of the line each time. The remainder gives the keys k0 to k8 again and
    // again, and of equal keys the first is kept.
    for (int i = 0; quotes.size() + 16 < orvel::Cef::lineLimit; ++i) quotes += "k" + std::to_string(i % 9) + "=\"x\"y ";
    quotes += "last=plain";
    record.clear();
    // The keys are in no dictionary, so NONE is needed to store them.
    record.mode(mode_t::NONE);
    EXPECT_TRUE(record.parse(quotes));
    // Compared as truths: a failure would otherwise print the whole line.
    EXPECT_TRUE(str(record.extension("k0")) == "\"x\"y");
    EXPECT_TRUE(str(record.extension("k8")) == "\"x\"y");
    EXPECT_TRUE(str(record.extension("last")) == "plain");
}

} // namespace
