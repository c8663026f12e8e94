#include "core/text/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        EXPECT_NE(parsed.error().find(std::string("\"") + c.key + "\""), std::string::npos) << parsed.error();
        EXPECT_TRUE(parse_json(c.text, Duplicates::Keep).has_value());
    }
}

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
    auto parsed = parse_json(R"({"a":1,"b":0,"a":2})", Duplicates::Keep);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), 2u);
    EXPECT_TRUE(parsed->contains("a"));
}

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
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(to_json_text(*parsed), text);

    Json built;
    built["z"] = 1;
    built["a"] = 2;
    EXPECT_EQ(to_json_text(built), R"({"z":1,"a":2})");
    EXPECT_EQ(to_json_text(SortedJson(built)), R"({"a":2,"z":1})");
}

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
            for (std::size_t i = 0; i < c.depth; ++i) mixed += i % 2 ? "[" : "{\"k\":";
            mixed += "0";
            for (std::size_t i = c.depth; i-- > 0;) mixed += i % 2 ? "]" : "}";
            EXPECT_EQ(tavrelin_core::parse_json(mixed, duplicates).has_value(), c.accepted);
        }
    }
}
