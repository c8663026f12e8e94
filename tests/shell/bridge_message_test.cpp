/*
 * Tests the helpers that read and answer messages crossing the page bridge. They make a per-launch
 * secret, read just the head (secret and command name) of a text, and decide whether a message or
 * reply is small enough to handle on the main thread. They also read a whole JSON message
 * strictly, with optional base64 or length-prefixed bytes, and write reply envelopes. Most tests
 * are tables of texts with the expected result, and SCOPED_TRACE names the failing case.
 */
#include "shell/bridge_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using shell::bridge_message::HeadError;
using shell::bridge_message::read_head;
using shell::bridge_message::read_message;

// A fixed 64-character secret ending in 'b'. The variants below differ only in their last or first
// character, so a comparison that checks only part of the text would be caught.
const std::string kSecret = std::string(63, 'a') + "b";

// Builds the form the bridge sends: the secret member first, then the given members, closed with
// one brace. Callers passing an unterminated rest get a text that is cut short on purpose.
std::string message(std::string const& secret, std::string const& rest) {
    return R"({"secret":")" + secret + "\"," + rest + "}";
}

// Two calls must give 64 lowercase hex digits each and differ from each other.
TEST(BridgeMessage, SecretsAreSixtyFourHexDigitsAndFreshEachTime) {
    auto first = shell::bridge_message::make_secret();
    auto second = shell::bridge_message::make_secret();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(first, second);
}

// read_head accepts only a text that begins with exactly {"secret":"<this launch's secret>"
// followed by a "cmd" member. A missing, different, shorter or longer secret is Refused, as is the
// secret placed after the name, a space after the brace, or a text that is not an object. With a
// good secret, a missing or unterminated name is Malformed. The name is unescaped as JSON would
// be, so a control character, zero byte, invalid UTF-8 or bad escape in it is Malformed, while DEL
// and an empty name pass.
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
        {"an empty name", message(kSecret, R"("cmd":"","args":{})"), ""},
        {"a space and a slash", message(kSecret, R"("cmd":"a b/c","args":{})"), "a b/c"},
        {"an escaped slash", message(kSecret, R"("cmd":"a\/b","args":{})"), "a/b"},
        {"a name in UTF-8", message(kSecret, "\"cmd\":\"caf\xc3\xa9\""), "caf\xc3\xa9"},
        {"a delete character", message(kSecret, "\"cmd\":\"a\x7f\""), "a\x7f"},
        {"a control character", message(kSecret, "\"cmd\":\"a\tb\""), std::unexpected(HeadError::Malformed)},
        {"a byte that is not UTF-8", message(kSecret, "\"cmd\":\"a\xff\""), std::unexpected(HeadError::Malformed)},
        {"a zero byte", message(kSecret, std::string("\"cmd\":\"a\0b\"", 10)), std::unexpected(HeadError::Malformed)},
        {"a bad escape", message(kSecret, R"("cmd":"a\x")"), std::unexpected(HeadError::Malformed)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_head(c.text, kSecret), c.head);
    }
    // An empty own secret refuses every message, even one whose secret member is also empty.
    EXPECT_EQ(read_head(message(kSecret, R"("cmd":"echo")"), ""), std::unexpected(HeadError::Refused))
        << "without a secret of its own the bridge takes no message";
}

// read_on_main takes a message's length and how many earlier messages are still on the pool. It is
// true only when the length is at most kOnMainBytes and none are pending, so a small message after
// a large one follows it to the pool instead of being read first.
TEST(BridgeMessage, OnlySmallMessagesWithNothingOfTheirViewOnThePoolAreReadOnTheMainThread) {
    using shell::bridge_message::kOnMainBytes;
    using shell::bridge_message::read_on_main;
    struct Case {
        std::size_t length;
        std::size_t on_their_way;
        bool on_main;
    };
    Case const cases[] = {
        {0, 0, true},
        {200, 0, true},
        {kOnMainBytes, 0, true},
        {kOnMainBytes + 1, 0, false},
        {350 * 1024, 0, false},
        {200, 1, false},  // an earlier one is still on the pool: this one follows it there
        {kOnMainBytes, 3, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, " + std::to_string(c.on_their_way) + " on their way");
        EXPECT_EQ(read_on_main(c.length, c.on_their_way), c.on_main);
    }
}

// envelope_within estimates the written envelope's size without writing it. With a limit of 1024,
// a 512-character text is within, while a 1024-character text, 1024 bytes, 200 small members or
// 600 nested arrays are not. The loop checks each verdict against the real envelope's length.
TEST(BridgeMessage, AnEnvelopeIsWithinALimitWhenItsWrittenTextIsAboutThatLong) {
    using shell::Reply;
    using shell::bridge_message::envelope;
    using shell::bridge_message::envelope_within;
    using tavrelin_core::Json;
    constexpr std::size_t kLimit = 1024;
    auto many = [](std::size_t count) {
        Json list = Json::array();
        for (std::size_t i = 0; i < count; ++i) list.push_back(Json{{"k", i}, {"text", "abc"}});
        return list;
    };
    struct Case {
        char const* what;
        Reply reply;
        bool within;
    };
    Case const cases[] = {
        {"false", Reply::ok(false), true},
        {"a short error", Reply::error("no \"luck\""), true},
        {"a short object", Reply::ok(Json{{"supported", false}, {"accessibility", false}}), true},
        {"a text of half the limit", Reply::ok(std::string(kLimit / 2, 'x')), true},
        {"a text of the limit", Reply::ok(std::string(kLimit, 'x')), false},
        {"an error text of twice the limit", Reply::error(std::string(2 * kLimit, 'x')), false},
        {"a few members", Reply::ok(many(8)), true},
        {"many members", Reply::ok(many(200)), false},
        {"nested deep", Reply::ok([] { Json v = 1; for (int i = 0; i < 600; ++i) v = Json::array({v}); return v; }()), false},
        {"a few bytes", Reply::raw(shell::Bytes(100, 7)), true},
        {"bytes of the limit", Reply::raw(shell::Bytes(kLimit, 7)), false},
        {"a short value written already", Reply::ok_written(R"({"a":[1,2]})"), true},
        {"a value of the limit written already", Reply::ok_written('"' + std::string(kLimit, 'x') + '"'), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(envelope_within(c.reply, kLimit), c.within);
        // The estimate follows the written text: within means at most the limit and the envelope's
        // own few bytes, beyond means more than half the limit.
        auto const written = envelope(c.reply).size();
        if (c.within) EXPECT_LE(written, kLimit + 32);
        else EXPECT_GT(written, kLimit / 2);
    }
    // A streamed reply has no envelope of its own: never written on the main thread.
    struct Empty final : shell::ByteStream {
        std::optional<std::uint64_t> size() const override { return 0; }
        std::expected<std::optional<shell::Bytes>, Json> next() override { return std::nullopt; }
    };
    EXPECT_FALSE(envelope_within(Reply::streamed(std::make_shared<Empty>()), kLimit));
}

// Only equal whole texts match. Two empty texts do not, so an unset secret never matches anything.
TEST(BridgeMessage, SameSecretComparesWholeTexts) {
    EXPECT_TRUE(shell::bridge_message::same_secret(kSecret, kSecret));
    EXPECT_FALSE(shell::bridge_message::same_secret(std::string(64, 'a'), kSecret)) << "last byte differs";
    EXPECT_FALSE(shell::bridge_message::same_secret("b" + std::string(62, 'a') + "b", kSecret)) << "first byte";
    EXPECT_FALSE(shell::bridge_message::same_secret(kSecret.substr(0, 10), kSecret));
    EXPECT_FALSE(shell::bridge_message::same_secret("", ""));
}

// read_message answers a duplicate key with kMalformed at any depth, inside the arguments too,
// instead of keeping one of the two. For example, a message naming get_keep_awake and then
// set_keep_awake is not run as either.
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

// The arguments come back as Json for an "args" object and as Bytes for a base64 "bytes" member,
// where "AAH/" gives 0, 1, 255. With neither present they are an empty object. A non-text name,
// bytes that are not valid base64, or bytes that are not a text all fail.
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

// A command without arguments, as the page's bridge writes it, and the texts around that form:
// each is read as the strict reader reads any message.
TEST(BridgeMessage, AMessageWithoutArgumentsReadsAsAnyOther) {
    struct Case {
        char const* what;
        std::string text;
        std::optional<std::string> name;  // none: malformed
    };
    auto const with = [](std::string const& rest) { return message(kSecret, rest); };
    // read_message takes no secret, so any well-formed secret text is read, even one with an
    // escaped quote; only its JSON form is checked, and a raw newline in it fails.
    Case const cases[] = {
        {"as the bridge writes it", with(R"("cmd":"get_keep_awake","args":{})"), "get_keep_awake"},
        {"an empty name", with(R"("cmd":"","args":{})"), ""},
        {"an escaped quote in the name", with(R"("cmd":"a\"b","args":{})"), "a\"b"},
        {"an escaped letter in the name", with(R"("cmd":"\u0067et","args":{})"), "get"},
        {"a name in UTF-8", with("\"cmd\":\"caf\xc3\xa9\",\"args\":{}"), "caf\xc3\xa9"},
        {"a control character in the name", with("\"cmd\":\"a\tb\",\"args\":{}"), std::nullopt},
        {"a byte that is not UTF-8", with("\"cmd\":\"a\xff\",\"args\":{}"), std::nullopt},
        {"a zero byte", with(std::string("\"cmd\":\"a\0\",\"args\":{}", 18)), std::nullopt},
        {"an escaped secret", R"({"secret":"a\"b","cmd":"x","args":{}})", "x"},
        {"a control character in the secret", "{\"secret\":\"a\nb\",\"cmd\":\"x\",\"args\":{}}", std::nullopt},
        {"space after the end", with(R"("cmd":"x","args":{})") + " \n", "x"},
        {"space inside the arguments", with(R"("cmd":"x","args":{ })"), "x"},
        {"something after the end", with(R"("cmd":"x","args":{})") + "x", std::nullopt},
        {"a brace too many", with(R"("cmd":"x","args":{}})"), std::nullopt},
        {"cut short", R"({"secret":")" + kSecret + R"(","cmd":"x","args":{})", std::nullopt},
        {"the name twice", with(R"("cmd":"x","cmd":"y","args":{})"), std::nullopt},
        {"the arguments twice", with(R"("cmd":"x","args":{},"args":{})"), std::nullopt},
        {"the secret again after the arguments", with(R"("cmd":"x","args":{},"secret":"y")"), std::nullopt},
        {"a name that is not a text", with(R"("cmd":1,"args":{})"), std::nullopt},
    };
    // A case with no expected name must fail with kMalformed; every other case must give its name
    // with an empty arguments object. Trailing whitespace is allowed, but any other character
    // after the closing brace is not.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_message(c.text);
        if (!c.name) {
            ASSERT_FALSE(read.has_value()) << read->name;
            EXPECT_EQ(read.error(), shell::bridge_message::kMalformed);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->name, *c.name);
        EXPECT_EQ(std::get<shell::Json>(read->args), shell::Json::object());
    }
}

// Each base64 text in a "byteArgs" object becomes a binary value merged into the arguments object,
// even when "args" is absent. Merging fails on a key found in both, invalid base64 or a non-text
// value, a byteArgs or args that is not an object, or a separate "bytes" payload.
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

// Joins the head text and the raw bytes into one body, as the byte path receives them.
shell::Bytes body_of(std::string const& head, shell::Bytes const& rest) {
    shell::Bytes body(head.begin(), head.end());
    body.insert(body.end(), rest.begin(), rest.end());
    return body;
}

// read_byte_message gets the body and the head's length. The byteArgs list of [name, count] pairs
// then cuts the remaining bytes in order: here 3, 0 and 2 of five bytes. A head with "bytes":N
// instead takes the N following bytes whole as Bytes arguments.
TEST(BridgeMessage, TheBytePathTakesTheBytesAsTheyAreAfterTheHead) {
    using shell::bridge_message::read_byte_message;
    std::string const head =
        R"({"cmd":"append_video_export","args":{"receipt":"r"},"byteArgs":[["bytes",3],["more",0],["last",2]]})";
    auto message = read_byte_message(body_of(head, {0, 255, 7, 9, 8}), head.size());
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_EQ(message->name, "append_video_export");
    auto const& args = std::get<shell::Json>(message->args);
    EXPECT_EQ(args["receipt"], "r");
    EXPECT_EQ(static_cast<shell::Bytes const&>(args["bytes"].get_binary()), (shell::Bytes{0, 255, 7}));
    EXPECT_TRUE(args["more"].get_binary().empty());
    EXPECT_EQ(static_cast<shell::Bytes const&>(args["last"].get_binary()), (shell::Bytes{9, 8}));

    std::string const whole = R"({"cmd":"bytes_args","bytes":2})";
    auto bytes = read_byte_message(body_of(whole, {4, 5}), whole.size());
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(std::get<shell::Bytes>(bytes->args), (shell::Bytes{4, 5}));

    struct Case {
        std::string head;
        shell::Bytes rest;
    };
    // Each case must fail: counts that leave bytes over or fall short, a key repeated or also in
    // args, wrongly shaped args or byteArgs, a negative count, no byte arguments at all, a bytes
    // count not matching the rest, a non-text or repeated name, or a head that is not JSON.
    for (auto const& bad : std::vector<Case>{
             {R"({"cmd":"x","args":{},"byteArgs":[["b",3]]})", {1, 2}},          // fewer bytes than said
             {R"({"cmd":"x","args":{},"byteArgs":[["b",1]]})", {1, 2}},          // more bytes than said
             {R"({"cmd":"x","args":{"b":1},"byteArgs":[["b",1]]})", {1}},        // the key twice
             {R"({"cmd":"x","args":{},"byteArgs":[["b",1],["b",0]]})", {1}},     // the key twice
             {R"({"cmd":"x","args":[],"byteArgs":[]})", {}},                     // arguments not an object
             {R"({"cmd":"x","args":{},"byteArgs":{"b":1}})", {1}},               // not a list
             {R"({"cmd":"x","args":{},"byteArgs":[["b",-1]]})", {}},
             {R"({"cmd":"x","args":{}})", {}},                                   // no byte arguments
             {R"({"cmd":"x","bytes":2})", {1}},
             {R"({"cmd":"x","bytes":1,"args":{}})", {1}},
             {R"({"cmd":1,"bytes":0})", {}},
             {R"({"cmd":"x","cmd":"y","bytes":0})", {}},                         // a repeated key
             {R"({"cmd":"x","bytes":0)", {}},                                    // not JSON
         }) {
        SCOPED_TRACE(bad.head);
        EXPECT_FALSE(read_byte_message(body_of(bad.head, bad.rest), bad.head.size()).has_value());
    }
    // A head length beyond the body fails instead of reading past its end.
    EXPECT_FALSE(read_byte_message(shell::Bytes{}, 1).has_value()) << "a head longer than the body";
}

// read_length accepts only plain decimal digits whose value is at most the bound. A sign, space,
// hex prefix, exponent or empty text fails, and so does a value above UINT64_MAX.
TEST(BridgeMessage, TheBytePathsLengthsAreDigitsWithinTheirBound) {
    using shell::bridge_message::read_length;
    EXPECT_EQ(read_length("0", 10), 0u);
    EXPECT_EQ(read_length("10", 10), 10u);
    EXPECT_EQ(read_length("18446744073709551615", UINT64_MAX), UINT64_MAX);
    for (auto const* bad :
         {"", "11", "-1", "+1", "1 ", " 1", "0x1", "1e3", "18446744073709551616", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        // Only "11" is given the bound 10, so it fails on the bound alone; every other text fails
        // on its form or by exceeding UINT64_MAX.
        EXPECT_FALSE(read_length(bad, bad == std::string("11") ? 10 : UINT64_MAX).has_value());
    }
}

// byte_reply_end follows the outcome text with its length as four bytes, most significant first,
// so the 11-character {"ok":true} ends in 0, 0, 0, 11. A raw reply's envelope carries its bytes as
// base64 under "bytes".
TEST(BridgeMessage, AByteReplyEndsWithItsOutcomeAndTheOutcomesLength) {
    auto end = shell::bridge_message::byte_reply_end(R"({"ok":true})");
    EXPECT_EQ(std::string(end.begin(), end.end() - 4), R"({"ok":true})");
    EXPECT_EQ(shell::Bytes(end.end() - 4, end.end()), (shell::Bytes{0, 0, 0, 11}));
    EXPECT_EQ(shell::bridge_message::envelope(shell::Reply::raw({0, 1, 255})), R"({"ok":true,"bytes":"AAH/"})");
}

// ok_written takes text already serialised and must give the same envelope as ok with the value
// itself, escaped quote and newline included.
TEST(BridgeMessage, AValueWrittenAlreadyIsEnvelopedAsTheSameValueWouldBe) {
    using shell::Reply;
    auto const value = tavrelin_core::Json{{"moves", {{{"source", "/a \"b\"\n"}}}}, {"completed_unix_ms", 17}};
    EXPECT_EQ(shell::bridge_message::envelope(Reply::ok_written(tavrelin_core::to_json_text(value))),
              shell::bridge_message::envelope(Reply::ok(value)));
}

}  // namespace
