#include "core/text/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tavrelin_core::base64_decode;
using tavrelin_core::base64_encode;
using tavrelin_core::is_valid_utf8;
using tavrelin_core::trim_unicode;
using tavrelin_core::utf8_lossy;

std::string const R = "\xEF\xBF\xBD";  // U+FFFD

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Text, Utf8LossyReplacesEachMaximalInvalidSubpart) {
    struct Case {
        char const* name;
        std::string input;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"empty", "", ""},
        {"ASCII", "plain ascii ~", "plain ascii ~"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"CJK and emoji", "\xE8\xB5\xB7\xE5\x8B\x95 \xF0\x9F\x9A\x80", "\xE8\xB5\xB7\xE5\x8B\x95 \xF0\x9F\x9A\x80"},
        {"lone continuation byte", "a\x80z", "a" + R + "z"},
        {"two continuation bytes", "\x80\xBF", R + R},
        {"truncated 3-byte sequence at the end", "ab\xE2\x82", "ab" + R},
        {"truncated 3-byte sequence before ASCII", "\xE2\x82z", R + "z"},
        {"truncated 4-byte sequence at the end", "\xF0\x9F\x9A", R},
        {"overlong slash", "\xC0\xAF", R + R},
        {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"F5 lead", "\xF5\x80", R + R},
        {"FF byte", "x\xFFy", "x" + R + "y"},
        {"lead followed by lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
        {"last valid code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"largest 3-byte before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_lossy(c.input), c.expected);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input)));
    }
}

TEST(Text, Utf8ErrorGivesTheFirstInvalidSequenceOrTheTruncatedEnd) {
    using tavrelin_core::Utf8Error;
    struct Case {
        char const* name;
        std::string input;
        std::optional<Utf8Error> expected;
    };
    std::vector<Case> const cases = {
        {"empty", "", std::nullopt},
        {"CJK and emoji", "\xE8\xB5\xB7 \xF0\x9F\x9A\x80", std::nullopt},
        {"lone continuation byte", "a\x80", Utf8Error{1, 1}},
        {"ends inside a 2-byte sequence", "ab\xC3", Utf8Error{2, std::nullopt}},
        {"ends inside a 3-byte sequence", "\xE2\x82", Utf8Error{0, std::nullopt}},
        {"bad second byte", "\xE2\x28\xA1", Utf8Error{0, 1}},
        {"bad fourth byte", "\xF0\x9F\x98(", Utf8Error{0, 3}},
        {"surrogate", "\xED\xA0\x80", Utf8Error{0, 1}},
        {"overlong slash", "\xC0\xAF", Utf8Error{0, 1}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
        {"the first of two", "\xE9\x80z\xFF", Utf8Error{0, 2}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tavrelin_core::utf8_error(c.input), c.expected);
        EXPECT_EQ(is_valid_utf8(c.input), !c.expected.has_value());
    }
}

TEST(Text, PathTextKeepsValidBytesAndReplacesInvalidOnes) {
    EXPECT_EQ(tavrelin_core::path_text("/home/\xC3\xA9t\xC3\xA9/a b"), "/home/\xC3\xA9t\xC3\xA9/a b");
    EXPECT_EQ(tavrelin_core::path_text("/tmp/\xFF.json"), "/tmp/" + R + ".json");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        char const* name;
        std::string input;
        std::string expected;
    };
    std::string const ideographic = "\xE3\x80\x80";  // U+3000
    std::string const nbsp = "\xC2\xA0";             // U+00A0
    std::string const line_sep = "\xE2\x80\xA8";     // U+2028
    std::string const nel = "\xC2\x85";              // U+0085
    std::vector<Case> const cases = {
        {"empty", "", ""},
        {"nothing to trim", "a b", "a b"},
        {"ASCII spaces", "  value  ", "value"},
        {"tabs and line ends", "\t\r\n value\n\t\v\f", "value"},
        {"ideographic space", ideographic + "\xE5\x90\x8D" + ideographic, "\xE5\x90\x8D"},
        {"no-break space", nbsp + "x" + nbsp, "x"},
        {"line separator", line_sep + "x" + line_sep, "x"},
        {"next line", nel + "x" + nel, "x"},
        {"mixed run", " " + ideographic + nbsp + "\t" + "a  b" + line_sep + " " + ideographic, "a  b"},
        {"inner spaces kept", "a" + ideographic + "b", "a" + ideographic + "b"},
        {"all spaces", " \t" + ideographic + nbsp + line_sep, ""},
        {"zero width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        {"non-space multibyte at the end", " \xC3\xA9", "\xC3\xA9"},
        {"4-byte character at the end", " \xF0\x9F\x9A\x80 ", "\xF0\x9F\x9A\x80"},
        {"invalid byte is not space", " \xA0 x \x80 ", "\xA0 x \x80"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_unicode(c.input), c.expected);
    }
}

TEST(Text, Base64MatchesTheStandardVectors) {
    struct Case {
        char const* plain;
        char const* encoded;
    };
    for (auto const& c : std::vector<Case>{{"", ""},
                                           {"f", "Zg=="},
                                           {"fo", "Zm8="},
                                           {"foo", "Zm9v"},
                                           {"foob", "Zm9vYg=="},
                                           {"fooba", "Zm9vYmE="},
                                           {"foobar", "Zm9vYmFy"}}) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.encoded);
        auto decoded = base64_decode(c.encoded);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes_of(c.plain));
    }
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Text, Base64RoundTripsEveryByteAndLength) {
    std::vector<std::uint8_t> all;
    for (int b = 255; b >= 0; --b) all.push_back(static_cast<std::uint8_t>(b));
    for (std::size_t length = 0; length <= all.size(); length += (length < 8 ? 1 : 37)) {
        std::vector<std::uint8_t> input(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        auto encoded = base64_encode(input);
        EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, input) << encoded;
    }
}

TEST(Text, Base64DecodeRefusesEveryDeviation) {
    for (char const* text : {
             "Zg",          // padding missing
             "Zg=",         // padding short
             "Zm9",         // length not a multiple of 4
             "Zg===",       // too much padding
             "Zm9v\n",      // line end
             "Zm 9v",       // inner blank
             " Zm9",        // leading blank
             "Zm9vYg==\r\n",
             "Zm9-",        // URL-safe alphabet
             "Zm9_",
             "Zm9*",
             "Zm\xC3\xA9",  // non-ASCII
             "Zg==Zm9v",    // padding in the middle
             "Z=g=",
             "Zm=v",
             "=Zm9",
             "====",
             "A===",
             "Zh==",        // non-zero unused bits ("Zg==" is canonical)
             "Zm9=",        // ("Zm8=" is canonical)
             "Zm9vYh==",
             "Zm9vYmF=",
         }) {
        EXPECT_FALSE(base64_decode(text).has_value()) << text;
    }
    EXPECT_FALSE(base64_decode(std::string_view("Zm9\0", 4)).has_value());
}

TEST(Text, HexIsLowerCase) {
    EXPECT_EQ(tavrelin_core::hex_lower(std::vector<std::uint8_t>{0x00, 0x0A, 0xAB, 0xFF}), "000aabff");
    EXPECT_EQ(tavrelin_core::hex_lower(std::vector<std::uint8_t>{}), "");
    EXPECT_EQ(tavrelin_core::hex_upper(std::vector<std::uint8_t>{0x00, 0x0A, 0xAB, 0xFF}), "000AABFF");
}

TEST(Text, HexDigitsOfEitherCaseAndNothingElse) {
    for (int byte = 0; byte < 256; ++byte) {
        char const c = static_cast<char>(byte);
        int expected = -1;
        if (byte >= '0' && byte <= '9') expected = byte - '0';
        if (byte >= 'a' && byte <= 'f') expected = 10 + byte - 'a';
        if (byte >= 'A' && byte <= 'F') expected = 10 + byte - 'A';
        SCOPED_TRACE(byte);
        EXPECT_EQ(tavrelin_core::hex_digit_value(c), expected);
        EXPECT_EQ(tavrelin_core::is_hex_digit(c), expected >= 0);
    }
}

TEST(Text, AsciiCaseChangesOnlyAsciiLetters) {
    EXPECT_EQ(tavrelin_core::ascii_lower("HTTPS://Ex-AMPLE.com/ÄÖ \xC3\x84"), "https://ex-ample.com/ÄÖ \xC3\x84");
    EXPECT_EQ(tavrelin_core::ascii_lower(std::string("A\0Z", 3)), std::string("a\0z", 3));
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    Case const cases[] = {
        {"Content-Length", "content-length", true},
        {"FILE:", "file:", true},
        {"", "", true},
        {"ab", "abc", false},
        {"[", "{", false},  // 0x5B and 0x7B differ by 0x20 but are not letters
        {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(tavrelin_core::equal_ignoring_ascii_case(c.a, c.b), c.equal);
    }
}

TEST(SizeText, BytesThenDecimalUnitsWithOneDecimal) {
    struct Case {
        std::uint64_t bytes;
        std::string_view text;
    };
    Case const cases[] = {
        {0, "0 bytes"},           {1, "1 byte"},          {999, "999 bytes"},
        {1000, "1.0 kB"},         {1536, "1.5 kB"},       {999'949, "999.9 kB"},
        {999'950, "1.0 MB"},      {20'479'981, "20.5 MB"}, {147'964'211, "148.0 MB"},
        {3'221'225'472, "3.2 GB"}, {UINT64_MAX, "18.4 EB"},
    };
    for (auto const& c : cases) EXPECT_EQ(tavrelin_core::size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
