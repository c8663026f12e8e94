#include "shell/bridge_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using shell::bridge_message::HeadError;
using shell::bridge_message::read_head;
using shell::bridge_message::read_message;

const std::string kSecret = std::string(63, 'a') + "b";

std::string message(std::string const& secret, std::string const& rest) {
    return R"({"secret":")" + secret + "\"," + rest + "}";
}

TEST(BridgeMessage, SecretsAreSixtyFourHexDigitsAndFreshEachTime) {
    auto first = shell::bridge_message::make_secret();
    auto second = shell::bridge_message::make_secret();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(first, second);
}

TEST(BridgeMessage, TheHeadGivesTheNameOnlyWithThisLaunchsSecret) {
    struct Case {
        char const* what;
        std::string text;
        std::expected<std::string, HeadError> head;
    };
    std::string const other_secret = std::string(63, 'a') + "c";
    Case const cases[] = {
        {"the bridge's own message", message(kSecret, R"("cmd":"echo","args":{}})"), "echo"},
        {"an escaped name as sent", message(kSecret, R"("cmd":"a\"b\u00e9","args":{})"), "a\"b\u00e9"},
        {"bytes", message(kSecret, R"("cmd":"bytes_args","bytes":"AAE=")"), "bytes_args"},
        {"no secret (a frame posting itself)", R"({"cmd":"echo","args":{}})", std::unexpected(HeadError::Refused)},
        {"another secret", message(other_secret, R"("cmd":"echo")"), std::unexpected(HeadError::Refused)},
        {"a prefix of the secret", message(kSecret.substr(0, 63), R"("cmd":"echo")"), std::unexpected(HeadError::Refused)},
        {"the secret and more", message(kSecret + "0", R"("cmd":"echo")"), std::unexpected(HeadError::Refused)},
        {"an empty secret", message("", R"("cmd":"echo")"), std::unexpected(HeadError::Refused)},
        {"the secret after the name", R"({"cmd":"echo","secret":")" + kSecret + "\"}", std::unexpected(HeadError::Refused)},
        {"spaced", R"({ "secret":")" + kSecret + R"(","cmd":"echo"})", std::unexpected(HeadError::Refused)},
        {"not an object", "\"" + kSecret + "\"", std::unexpected(HeadError::Refused)},
        {"no name after the secret", message(kSecret, R"("args":{},"cmd":"echo")"), std::unexpected(HeadError::Malformed)},
        {"a name that does not end", R"({"secret":")" + kSecret + R"(","cmd":"echo)", std::unexpected(HeadError::Malformed)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_head(c.text, kSecret), c.head);
    }
    EXPECT_EQ(read_head(message(kSecret, R"("cmd":"echo")"), ""), std::unexpected(HeadError::Refused))
        << "without a secret of its own the bridge takes no message";
}

TEST(BridgeMessage, SameSecretComparesWholeTexts) {
    EXPECT_TRUE(shell::bridge_message::same_secret(kSecret, kSecret));
    EXPECT_FALSE(shell::bridge_message::same_secret(std::string(64, 'a'), kSecret)) << "last byte differs";
    EXPECT_FALSE(shell::bridge_message::same_secret("b" + std::string(62, 'a') + "b", kSecret)) << "first byte";
    EXPECT_FALSE(shell::bridge_message::same_secret(kSecret.substr(0, 10), kSecret));
    EXPECT_FALSE(shell::bridge_message::same_secret("", ""));
}

TEST(BridgeMessage, ARepeatedKeyIsRefusedNotTheLastOneRun) {
    struct Case {
        char const* what;
        std::string text;
    };
    Case const cases[] = {
        {"the name twice", message(kSecret, R"("cmd":"get_keep_awake","cmd":"set_keep_awake","args":{"enabled":true})")},
        {"the arguments twice", message(kSecret, R"("cmd":"echo","args":{"a":1},"args":{"a":2})")},
        {"a key twice inside the arguments", message(kSecret, R"("cmd":"echo","args":{"enabled":false,"enabled":true})")},
        {"the secret twice", message(kSecret, R"("cmd":"echo","secret":"x")")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_message(c.text);
        ASSERT_FALSE(read.has_value()) << read->name;
        EXPECT_EQ(read.error(), shell::bridge_message::kMalformed);
    }
}

TEST(BridgeMessage, TheWholeMessageGivesTheNameAndItsArguments) {
    auto json = read_message(message(kSecret, R"("cmd":"echo","args":{"text":"x","list":[1,null]})"));
    ASSERT_TRUE(json.has_value()) << json.error();
    EXPECT_EQ(json->name, "echo");
    EXPECT_EQ(std::get<shell::Json>(json->args), (shell::Json{{"text", "x"}, {"list", {1, nullptr}}}));

    auto bytes = read_message(message(kSecret, R"("cmd":"bytes_args","bytes":"AAH/")"));
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(std::get<shell::Bytes>(bytes->args), (shell::Bytes{0, 1, 255}));

    auto none = read_message(message(kSecret, R"("cmd":"get_keep_awake")"));
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(std::get<shell::Json>(none->args), shell::Json::object());

    for (auto const* bad : {R"("cmd":1)", R"("cmd":"x","bytes":"!!")", R"("cmd":"x","bytes":[1])"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_message(message(kSecret, bad)).has_value());
    }
}

TEST(BridgeMessage, TypedArraysAmongTheArgumentsArriveAsBinaryValues) {
    auto json = read_message(
        message(kSecret, R"("cmd":"save_media_result","args":{"name":"a.png"},"byteArgs":{"bytes":"AAH/","empty":""})"));
    ASSERT_TRUE(json.has_value()) << json.error();
    auto const& args = std::get<shell::Json>(json->args);
    EXPECT_EQ(args["name"], "a.png");
    ASSERT_TRUE(args["bytes"].is_binary());
    EXPECT_EQ(static_cast<std::vector<std::uint8_t> const&>(args["bytes"].get_binary()), (shell::Bytes{0, 1, 255}));
    EXPECT_TRUE(args["empty"].get_binary().empty());

    auto without_args = read_message(message(kSecret, R"("cmd":"x","byteArgs":{"bytes":"AA=="})"));
    ASSERT_TRUE(without_args.has_value()) << without_args.error();
    EXPECT_TRUE(std::get<shell::Json>(without_args->args)["bytes"].is_binary());

    for (auto const* bad : {
             R"("cmd":"x","args":{"bytes":[1]},"byteArgs":{"bytes":"AA=="})",  // the key twice
             R"("cmd":"x","args":{},"byteArgs":{"bytes":"A"})",                // not base64
             R"("cmd":"x","args":{},"byteArgs":{"bytes":1})",
             R"("cmd":"x","args":{},"byteArgs":["AA=="])",
             R"("cmd":"x","args":[1],"byteArgs":{"bytes":"AA=="})",            // arguments not an object
             R"("cmd":"x","bytes":"AA==","byteArgs":{"bytes":"AA=="})",        // a bytes payload
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_message(message(kSecret, bad)).has_value());
    }
}

}  // namespace
