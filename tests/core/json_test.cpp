/*
 * Tests for the JSON reader and writer in tavrelin_core. parse_json refuses a repeated key by
 * default and names it, or keeps one member per key with Duplicates::Keep. It also bounds nesting
 * depth, keeps member order, and gives reasons that never quote the input. Its readings are
 * compared with nlohmann's own Json::parse through library_reading and our_reading. Later tests
 * cover Record::read with a RecordForm, which reads an object by name or an array by position and
 * words its refusals in a fixed reader style, along with read_variant, the message builders,
 * text_member and boolean_member.
 */
#include "core/text/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/colliding_keys.h"

namespace {

using tavrelin_core::Duplicates;
using tavrelin_core::Json;
using tavrelin_core::parse_json;
using tavrelin_core::SortedJson;
using tavrelin_core::to_json_text;

TEST(Json, DuplicateKeysAreRefusedAndNamed) {
    struct Case {
        char const* text;
        char const* key;
    };
    std::vector<Case> const cases = {
        {R"({"a":1,"a":2})", "a"},
        {R"({"a":1,"a":1})", "a"},
        {R"({"outer":{"k":1,"k":2}})", "k"},
        {R"([{"k":1},{"k":2,"x":0,"k":3}])", "k"},
        {R"({"a":{"b":1},"a":2})", "a"},
        {R"({"a":{"b":{"c":[{"deep":1,"deep":2}]}}})", "deep"},
        {R"({"a":1,"\u0061":2})", "a"},
        {R"({"port":1,"b":{},"port":2})", "port"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_json(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().find("duplicate key"), std::string::npos) << parsed.error();
        // The key is searched together with its double quotes, so a stray letter elsewhere in the
        // message cannot satisfy the check.
        EXPECT_NE(parsed.error().find(std::string("\"") + c.key + "\""), std::string::npos) << parsed.error();
        // Keep mode accepts every case, which shows the refusal comes from the duplicate rule
        // alone.
        EXPECT_TRUE(parse_json(c.text, Duplicates::Keep).has_value());
    }
}

// These keys repeat only across separate objects, or differ by case or a trailing space. Writing
// the result back must give the exact input, so no member may be dropped or reordered.
TEST(Json, SameKeyInSeparateObjectsIsAccepted) {
    for (char const* text : {R"({"a":{"a":1},"b":{"a":2}})", R"([{"a":1},{"a":2}])", R"({"a":{"b":1},"b":{"a":1}})",
                             R"({"x":[{"x":{"x":1}}],"y":{"x":2}})", R"({"a":1,"A":2,"a ":3})"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_json(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(to_json_text(*parsed), text);
    }
}

TEST(Json, KeepingDuplicatesLeavesOneMember) {
    // With Keep, the second "a" replaces the first instead of adding a member, so three members
    // read as two.
    auto parsed = parse_json(R"({"a":1,"b":0,"a":2})", Duplicates::Keep);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), 2u);
    EXPECT_TRUE(parsed->contains("a"));
}

// Builds keys k0..k(n-1) with value i, repeats k<repeated> with -1 and then -2, and ends with
// "new":true. For example, Case{3,0} reads {"k0":0,"k1":1,"k2":2,"k0":-1,"k0":-2,"new":true} as
// {"k0":-2,"k1":1,"k2":2,"new":true}. The repeated key stays in its first place and takes the last
// value. Sizes from 3 to 40, with the repeat at the first or the last key, reach both ways of
// searching.
TEST(Json, KeepingDuplicatesInALargeObjectKeepsTheFirstPlaceAndTheLastValue) {
    // Small objects are searched member by member, large ones through an index of the keys.
    struct Case {
        std::size_t members;
        std::size_t repeated;
    };
    for (auto c : {Case{3, 0}, Case{15, 14}, Case{16, 0}, Case{17, 16}, Case{40, 3}, Case{40, 39}}) {
        SCOPED_TRACE(c.members);
        std::string text = "{", expected = "{";
        for (std::size_t i = 0; i < c.members; ++i) {
            text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
            expected += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" +
                        (i == c.repeated ? std::string("-2") : std::to_string(i));
        }
        // The two repeats come in the order -1 then -2, so the expected text holds -2 as the last
        // value.
        for (int again : {-1, -2}) text += ",\"k" + std::to_string(c.repeated) + "\":" + std::to_string(again);
        text += ",\"new\":true}";
        expected += ",\"new\":true}";
        auto parsed = parse_json(text, Duplicates::Keep);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(to_json_text(*parsed), expected);
        // The default mode must refuse the same text, since it holds a repeated key.
        EXPECT_FALSE(parse_json(text).has_value());
    }
}

TEST(Json, KeysChosenToCollideInTheStandardHashReadInLinearTime) {
    // 100,000 keys that share one std::hash<std::string> value: the index of a large object's keys
    // used that hash, and reading them took quadratic time (about a minute). The index's hash is
    // keyed per process, so they read as fast as any keys; the bound only catches quadratic time.
    constexpr std::size_t kKeys = 100'000;
    // The assertions check that the helper really gives distinct strings whose first and last
    // std::hash values agree. Without that, the timing check would prove nothing.
    auto const keys = test_support::colliding_keys(kKeys);
    ASSERT_EQ(keys.size(), kKeys);
    ASSERT_EQ(std::hash<std::string>{}(keys.front()), std::hash<std::string>{}(keys.back()));
    std::string text = "{";
    for (std::size_t i = 0; i < kKeys; ++i) text += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i % 10);
    // `refused` adds one member that repeats the middle key with value 0. Refuse must reject it.
    // Keep must overwrite that key's value with 0 while the size stays at kKeys.
    std::string const refused = text + ",\"" + keys[kKeys / 2] + "\":0}";
    text += "}";
    for (auto duplicates : {Duplicates::Refuse, Duplicates::Keep}) {
        auto const started = std::chrono::steady_clock::now();
        auto parsed = parse_json(text, duplicates);
        auto const repeated = parse_json(refused, duplicates);
        // Both parses of a mode are timed together. Twenty seconds is far above linear time but
        // below the quadratic time described above.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->size(), kKeys);
        // The last key was given (kKeys - 1) % 10, which is 99999 % 10 = 9.
        EXPECT_EQ((*parsed)[keys[kKeys - 1]], static_cast<int>((kKeys - 1) % 10));
        if (duplicates == Duplicates::Refuse) {
            ASSERT_FALSE(repeated.has_value());
            EXPECT_NE(repeated.error().find("duplicate key"), std::string::npos);
        } else {
            ASSERT_TRUE(repeated.has_value());
            EXPECT_EQ(repeated->size(), kKeys);
            EXPECT_EQ((*repeated)[keys[kKeys / 2]], 0);
        }
    }
}

// Each text is invalid in a different way: empty, blank, unterminated, a bare word, trailing text,
// a trailing comma, a byte that is not UTF-8 inside a string, or a missing colon. The reason must
// be non-empty and must quote neither the marker text nor the word token, in either duplicate
// mode.
TEST(Json, InvalidInputGivesAReasonWithoutEchoingIt) {
    for (char const* text : {"", "   ", R"({"token":"s3cr3tvalue")", R"({"token":s3cr3tvalue})", "s3cr3tvalue",
                             R"({"a":1} s3cr3tvalue)", R"(["s3cr3tvalue",])", "{\"s3cr3tvalue\":\"\xFF\"}",
                             R"({"a" "s3cr3tvalue"})"}) {
        SCOPED_TRACE(text);
        for (auto duplicates : {Duplicates::Refuse, Duplicates::Keep}) {
            auto parsed = parse_json(text, duplicates);
            ASSERT_FALSE(parsed.has_value());
            EXPECT_FALSE(parsed.error().empty());
            EXPECT_EQ(parsed.error().find("s3cr3t"), std::string::npos) << parsed.error();
            EXPECT_EQ(parsed.error().find("token"), std::string::npos) << parsed.error();
        }
    }
}

TEST(Json, ObjectsKeepInsertionOrder) {
    std::string const text = R"({"zeta":1,"alpha":{"y":true,"b":null},"mid":[3,{"k":"v","a":"w"}]})";
    // A parsed object writes back in its original member order at every level of nesting.
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(to_json_text(*parsed), text);

    Json built;
    built["z"] = 1;
    built["a"] = 2;
    EXPECT_EQ(to_json_text(built), R"({"z":1,"a":2})");
    // SortedJson writes the same members with keys sorted, so "a" comes before "z", while the Json
    // built by operator[] keeps the order of insertion.
    EXPECT_EQ(to_json_text(SortedJson(built)), R"({"a":2,"z":1})");
}

// A lone 0xFF byte and a cut two-byte sequence each become the replacement character, while
// well-formed text passes unchanged. Writing must not throw, either for a bare string or for a
// member value inside a SortedJson object.
TEST(Json, TextOfInvalidUtf8IsReplacedNotThrown) {
    struct Case {
        std::string input;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"\xFF", "\"\xEF\xBF\xBD\""},
        {"ok\xC3", "\"ok\xEF\xBF\xBD\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string text;
        ASSERT_NO_THROW(text = to_json_text(Json(c.input)));
        EXPECT_EQ(text, c.expected);
        ASSERT_NO_THROW(text = to_json_text(SortedJson{{"k", c.input}}));
        EXPECT_EQ(text, "{\"k\":" + c.expected + "}");
    }
}

TEST(Json, TypeNamesForReaderMessages) {
    struct Case {
        Json value;
        std::string_view name;
    };
    // Signed, unsigned and floating values all share the name "number".
    for (auto const& c : std::vector<Case>{{Json(nullptr), "null"},
                                           {Json(false), "boolean"},
                                           {Json(-1), "number"},
                                           {Json(1u), "number"},
                                           {Json(1.5), "number"},
                                           {Json("s"), "string"},
                                           {Json::array(), "array"},
                                           {Json::object(), "object"}})
        EXPECT_EQ(tavrelin_core::json_type_name(c.value), c.name) << to_json_text(c.value);
}

}  // namespace

// nested(3, '[', ']') gives "[[[]]]". Depth 1 and exactly kMaxJsonDepth are accepted. One level
// more, or 80,000, is refused with this exact message in both duplicate modes.
TEST(Json, NestingDeeperThanTheLimitIsRefusedWhileReading) {
    auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    struct Case {
        std::size_t depth;
        bool accepted;
    };
    constexpr Case kCases[] = {{1, true}, {tavrelin_core::kMaxJsonDepth, true}, {tavrelin_core::kMaxJsonDepth + 1, false},
                               {80'000, false}};
    for (auto duplicates : {tavrelin_core::Duplicates::Refuse, tavrelin_core::Duplicates::Keep}) {
        for (auto const& c : kCases) {
            SCOPED_TRACE(c.depth);
            auto arrays = tavrelin_core::parse_json(nested(c.depth, '[', ']'), duplicates);
            EXPECT_EQ(arrays.has_value(), c.accepted);
            if (!c.accepted) {
                EXPECT_EQ(arrays.error(), "JSON nested deeper than " + std::to_string(tavrelin_core::kMaxJsonDepth) + " levels");
            }
            // Objects and arrays count together.
            std::string mixed;
            // Even levels open {"k": and odd levels open [. Closing runs in reverse, so depth 3
            // gives {"k":[{"k":0}]}.
            for (std::size_t i = 0; i < c.depth; ++i) mixed += i % 2 ? "[" : "{\"k\":";
            mixed += "0";
            for (std::size_t i = c.depth; i-- > 0;) mixed += i % 2 ? "]" : "}";
            EXPECT_EQ(tavrelin_core::parse_json(mixed, duplicates).has_value(), c.accepted);
        }
    }
}

namespace {

// What nlohmann's own parser (with the same depth and duplicate rules) says of `text`: the value
// written back, or its error in parse_json's words.
std::string library_reading(std::string const& text) {
    try {
        // A parse_error carries the byte where reading stopped, and it is written in parse_json's
        // wording so the two readings can be compared as text. Any other library exception gives
        // the wording without a byte.
        return "value " + to_json_text(Json::parse(text));
    } catch (Json::parse_error const& error) {
        return "error invalid JSON at byte " + std::to_string(error.byte);
    } catch (Json::exception const&) {
        return "error invalid JSON";
    }
}

std::string our_reading(std::string const& text) {
    // Reads with Duplicates::Keep so that repeated keys are compared as values rather than
    // refused. The "value " and "error " prefixes keep an accepted text from ever matching an
    // error text.
    auto parsed = parse_json(text, Duplicates::Keep);
    return parsed ? "value " + to_json_text(*parsed) : "error " + parsed.error();
}

}  // namespace

TEST(Json, ReadsAsTheLibraryReadsValuesAndPlacesErrorsAtTheSameByte) {
    // Runs of 100,000 'a' bytes build long strings and keys. They also place an escape, a control
    // byte, or a cut UTF-8 sequence after a long valid stretch.
    std::string const long_text(100'000, 'a');
    std::vector<std::string> const cases = {
        // Values and numbers of each kind; integers that do not fit become doubles.
        R"( {"a":[1,-2,3.5,-0,0.0,1e3,1E-3,2.5e+10,true,false,null,"",{}], "b" : {"c":[]}} )",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "1e400", "-1e400", "1e-400", "123456789012345678901234567890",
        // Strings: escapes, surrogate pairs, well-formed UTF-8, DEL, a long run between escapes.
        R"("\"\\\/\b\f\n\r\t\u0000\u00e9\u4E2D\ud83d\ude00")", "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F\"",
        "\"" + long_text + "\\n" + long_text + "\xC3\xA9" + long_text + "\"",
        "{\"" + long_text + "\":\"" + long_text + "\"}",
        // Keys given twice: the first place, the last value (also past the members scanned one by one).
        R"({"a":1,"b":2,"a":3})",
        R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k3":33,"k17":17,"k16":61})",
        // A byte order mark, whole or cut.
        "\xEF\xBB\xBF[1]", "\xEF\xBB[1]", "\xEF[1]", "\xEF", "[1]\xEF\xBB\xBF",
        // Syntax errors: the byte after the offending character, or after a whole unexpected token.
        "", "  ", "[", "[1,]", "[1 2]", "[1 \"two\"]", "[1 true]", "{\"a\" 1}", "{\"a\":}", "{,}", "{\"a\":1,}",
        "{1:2}", "[1]]", "[1] [2]", "01", "-", "-a", "1.", "1.e5", "1e", "1e+", "+1", ".5", "tru", "trux", "nul",
        "fals3", "x", "'a'", "[1,\n  nope]", "{\"a\":1\n,\"b\":}",
        // Strings refused: control characters, bad escapes, lone or unpaired surrogates, bad UTF-8, no end.
        "\"a\x01\"", "\"tab\there\"", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\ud800\"", "\"\\ud800x\"",
        "\"\\ud800\\n\"", "\"\\ud800\\u0041\"", "\"\\udc00\"", "\"\\", "\"abc", "\"\x80\"", "\"\xC0\xAF\"",
        "\"\xC3\"", "\"\xC3(\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"", "\"\xF0\x80\x80\xAF\"",
        "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"", "\"" + long_text + "\x01\"",
        "\"" + long_text + "\xE2\x82\"", "\"" + long_text,
    };
    for (auto const& text : cases) {
        // Traces are cut to 80 characters plus "..." so the 100,000-byte cases stay readable.
        SCOPED_TRACE(text.size() > 80 ? text.substr(0, 80) + "..." : text);
        EXPECT_EQ(our_reading(text), library_reading(text));
    }
}

namespace {

using tavrelin_core::Record;
using tavrelin_core::RecordForm;

constexpr std::string_view kPairKeys[] = {"name", "size", "tags", "note"};
// The first two keys, name and size, are required and the last two are optional. With OptionalTail
// an array may leave off optional trailing elements, so arrays of two to four elements are read.
constexpr RecordForm kPair{"struct Pair", kPairKeys, 2, RecordForm::Arrays::OptionalTail};
// Under the default array rule an array must hold all four elements, with null standing for an
// absent optional one.
constexpr RecordForm kWholePair{"struct Pair", kPairKeys, 2};
// Arrays are refused, so only an object can be read against this form.
constexpr RecordForm kObjectPair{"struct Pair", kPairKeys, 2, RecordForm::Arrays::Refused};

// The record read whole, or the first reason it was refused.
std::string reading(char const* text, RecordForm const& form) {
    // Json::parse throws on malformed text. Every case here is well-formed JSON, so each refusal
    // comes from the record reading.
    Json const value = Json::parse(text);
    auto record = Record::read(value, form);
    if (!record) return record.error();
    auto name = record->text("name");
    if (!name) return name.error();
    // 255 is the largest accepted value, and "u8" is the type named in messages. In the cases, 256
    // and -1 are refused as values, while 1.0 and "1" are refused as types.
    auto size = record->unsigned_integer("size", 255, "u8");
    if (!size) return size.error();
    auto tags = record->optional_texts("tags");
    if (!tags) return tags.error();
    auto note = record->optional_text("note");
    if (!note) return note.error();
    // The answer joins name, size, the tag count and the note, with "-" for an absent note. For
    // example, ["a",7,["x"],"n"] gives "a 7 1 n".
    return *name + " " + std::to_string(*size) + " " + std::to_string(tags->size()) + " " + note->value_or("-");
}

}  // namespace

// Record::read checks that required members are present before any type is read, so {"name":5}
// reports the missing size ahead of the bad name. Unknown members are passed over under this form,
// and null counts as absent for optional members.
TEST(JsonRecord, ReadsByNameOrByPositionAndRefusesInTheReadersWords) {
    struct Case {
        char const* text;
        RecordForm const* form;
        std::string_view expected;
    };
    Case const cases[] = {
        {R"({"size":7,"name":"a","unknown":[1]})", &kPair, "a 7 0 -"},
        {R"({"name":"a","size":7,"tags":null,"note":null})", &kPair, "a 7 0 -"},
        {R"({"name":"a","size":255,"tags":["x","y"],"note":"n"})", &kPair, "a 255 2 n"},
        {R"(["a",7])", &kPair, "a 7 0 -"},
        {R"(["a",7,["x"],"n"])", &kPair, "a 7 1 n"},
        {R"(["a",7])", &kWholePair, "invalid length 2, expected struct Pair with 4 elements"},
        {R"(["a",7,null,null])", &kWholePair, "a 7 0 -"},
        {R"(["a"])", &kPair, "invalid length 1, expected struct Pair with 4 elements"},
        {R"(["a",7,null,null,null])", &kPair, "invalid length 5, expected struct Pair with 4 elements"},
        {R"(["a",7])", &kObjectPair, "invalid type: array, expected struct Pair"},
        {R"("a")", &kPair, "invalid type: string, expected struct Pair"},
        {R"(1.5)", &kPair, "invalid type: floating point, expected struct Pair"},
        {R"({})", &kPair, "missing field `name`"},
        {R"({"name":5})", &kPair, "missing field `size`"},
        {R"({"name":5,"size":1})", &kPair, "invalid type: number, expected a string"},
        {R"({"name":"a","size":256})", &kPair, "invalid value: integer `256`, expected u8"},
        {R"({"name":"a","size":-1})", &kPair, "invalid value: integer `-1`, expected u8"},
        {R"({"name":"a","size":1.0})", &kPair, "invalid type: floating point, expected u8"},
        {R"({"name":"a","size":"1"})", &kPair, "invalid type: string, expected u8"},
        {R"({"name":"a","size":1,"tags":"x"})", &kPair, "invalid type: string, expected a sequence"},
        {R"({"name":"a","size":1,"tags":["x",2]})", &kPair, "invalid type: number, expected a string"},
        {R"({"name":"a","size":1,"note":false})", &kPair, "invalid type: boolean, expected a string"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reading(c.text, *c.form), c.expected);
    }
    // A key the form does not name is the reader's own mistake, not the document's.
    Json const value = Json::parse(R"({"name":"a","size":1})");
    auto record = Record::read(value, kPair);
    ASSERT_TRUE(record);
    // Asking for a member outside the form's keys throws std::logic_error instead of returning a
    // reason.
    EXPECT_THROW((void)record->member("other"), std::logic_error);
}

TEST(JsonRecord, AStrictFormRefusesUnknownMembersAndNamesWhatALongerArrayShouldBe) {
    static constexpr std::string_view kKeys[] = {"x", "on"};
    // Unknown::Refused makes an extra member a refusal, and .longer replaces the wording only for
    // an array that is too long. An array that is too short still gives "with 2 elements".
    static constexpr RecordForm kStrict{.name = "struct Point", .keys = kKeys, .required = 2,
                                 .unknown = RecordForm::Unknown::Refused, .longer = "fewer elements in array"};
    auto reading = [&](char const* text) -> std::string {
        Json const value = Json::parse(text);
        auto record = Record::read(value, kStrict);
        if (!record) return record.error();
        auto x = record->number("x", "f64");
        if (!x) return x.error();
        auto on = record->boolean("on");
        if (!on) return on.error();
        // std::to_string of a double writes six decimals, for example "2.500000", and the first
        // three characters give "2.5". This is why 1 and 3 show as "1.0" and "3.0".
        return std::to_string(*x).substr(0, 3) + (*on ? " on" : " off");
    };
    struct Case {
        char const* text;
        std::string_view expected;
    };
    Case const cases[] = {
        {R"({"x":1,"on":true})", "1.0 on"},
        {R"({"on":false,"x":2.5})", "2.5 off"},
        {R"([3,true])", "3.0 on"},
        // An unknown member is named before a missing one, in the document's order.
        {R"({"z":1,"y":2})", "unknown field `z`, expected one of `x`, `on`"},
        {R"({"x":1,"on":true,"z":null})", "unknown field `z`, expected one of `x`, `on`"},
        {R"({"x":1})", "missing field `on`"},
        {R"([1])", "invalid length 1, expected struct Point with 2 elements"},
        {R"([1,true,3])", "invalid length 3, expected fewer elements in array"},
        {R"({"x":"1","on":true})", "invalid type: string, expected f64"},
        {R"({"x":null,"on":true})", "invalid type: null, expected f64"},
        {R"({"x":1,"on":1})", "invalid type: number, expected a boolean"},
        {R"({"x":1,"on":"true"})", "invalid type: string, expected a boolean"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reading(c.text), c.expected);
    }
    // A form without its own text for a longer array names its length.
    Json const longer = Json::parse(R"(["a",7,null,null,null])");
    // kWholePair has no .longer text, so a long array is reported with the form's name and its
    // four elements.
    EXPECT_EQ(Record::read(longer, kWholePair).error(), "invalid length 5, expected struct Pair with 4 elements");
}

// read_variant answers the index of the string that matches, case-sensitively, so "Beta" is
// refused. An empty string is named as an empty variant. A value that is not a string is reported
// by its type, against the name passed in.
TEST(JsonRecord, AVariantIsAStringNamingOneOfItsValues) {
    constexpr std::string_view kVariants[] = {"stable", "beta"};
    struct Case {
        Json value;
        std::string expected;
    };
    Case const cases[] = {
        {Json("stable"), "0"},
        {Json("beta"), "1"},
        {Json("Beta"), "unknown variant `Beta`, expected one of `stable`, `beta`"},
        {Json(""), "unknown variant ``, expected one of `stable`, `beta`"},
        {Json(1), "invalid type: number, expected enum Channel"},
        {Json::array({"beta"}), "invalid type: array, expected enum Channel"},
        {Json{{"beta", nullptr}}, "invalid type: object, expected enum Channel"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto index = tavrelin_core::read_variant(c.value, kVariants, "enum Channel");
        EXPECT_EQ(index ? std::to_string(*index) : index.error(), c.expected);
    }
}

// With Quoting::Json, invalid_type adds the value in backticks for numbers and booleans, but not
// for strings. Without it, no value is shown. invalid_value writes the value bare. unknown_variant
// and unknown_field list the choices in the same form.
TEST(JsonRecord, ArgumentChecksQuoteBooleansAndNumbers) {
    using tavrelin_core::Quoting;
    EXPECT_EQ(tavrelin_core::invalid_type(Json(1), "a boolean", Quoting::Json), "invalid type: number `1`, expected a boolean");
    EXPECT_EQ(tavrelin_core::invalid_type(Json(true), "a string", Quoting::Json), "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(tavrelin_core::invalid_type(Json("x"), "a boolean", Quoting::Json), "invalid type: string, expected a boolean");
    EXPECT_EQ(tavrelin_core::invalid_type(Json(true), "a string"), "invalid type: boolean, expected a string");
    EXPECT_EQ(tavrelin_core::invalid_value(Json(-1), "a non-negative integer", Quoting::Json),
              "invalid value: -1, expected a non-negative integer");
    EXPECT_EQ(tavrelin_core::invalid_value(Json(1.5), "a byte", Quoting::Json), "invalid value: 1.5, expected a byte");
    constexpr std::string_view kVariants[] = {"open", "close"};
    EXPECT_EQ(tavrelin_core::unknown_variant("fly", kVariants), "unknown variant `fly`, expected one of `open`, `close`");
    EXPECT_EQ(tavrelin_core::unknown_field("fly", kVariants), "unknown field `fly`, expected one of `open`, `close`");
}

// text_member answers only for a string member, and boolean_member only for a boolean member. A
// number, null, array, missing key, or a value that is not an object gives nullopt. An empty
// string still counts as text.
TEST(JsonMember, TextOrBooleanOfAnObjectsMemberOrNothing) {
    Json const object = {{"name", "Ada"}, {"empty", ""}, {"flag", true}, {"off", false}, {"number", 1},
                         {"null", nullptr}, {"list", Json::array({"x"})}};
    struct Case {
        Json value;
        std::string_view key;
        std::optional<std::string> text;
        std::optional<bool> boolean;
    };
    Case const cases[] = {
        {object, "name", "Ada", std::nullopt},
        {object, "empty", "", std::nullopt},
        {object, "flag", std::nullopt, true},
        {object, "off", std::nullopt, false},
        {object, "number", std::nullopt, std::nullopt},
        {object, "null", std::nullopt, std::nullopt},
        {object, "list", std::nullopt, std::nullopt},
        {object, "absent", std::nullopt, std::nullopt},
        {Json::array({"name", "Ada"}), "name", std::nullopt, std::nullopt},  // not an object
        {Json("name"), "name", std::nullopt, std::nullopt},
        {Json(nullptr), "flag", std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(to_json_text(c.value) + " " + std::string(c.key));
        EXPECT_EQ(tavrelin_core::text_member(c.value, c.key), c.text);
        EXPECT_EQ(tavrelin_core::boolean_member(c.value, c.key), c.boolean);
    }
}
