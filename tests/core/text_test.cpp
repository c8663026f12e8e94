/*
 * Tests the text helpers: UTF-8 reading and repair, Unicode and ASCII white space, trimming,
 * base64, hex, ASCII case, line and piece splitting, and size formatting. Most tests are tables of
 * named cases run under SCOPED_TRACE. The UTF-8 reader is also checked exhaustively. Every scalar
 * value is written by encoded() and read back. Every one- and two-byte string, plus longer strings
 * built from edge bytes, is read by read_utf8 and compared field by field with expected_read, a
 * separate model built from the rules on values rather than from byte ranges.
 */
#include "core/text/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using tavrelin_core::base64_decode;
using tavrelin_core::base64_encode;
using tavrelin_core::is_valid_utf8;
using tavrelin_core::trim_unicode;
using tavrelin_core::utf8_lossy;

// Each rejected subpart of the input becomes one copy of R, so the expected outputs are built by
// concatenating it.
std::string const R = "\xEF\xBF\xBD";  // U+FFFD

// Turns text into the byte vector that the base64 functions take and return.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Text, Utf8LossyReplacesEachMaximalInvalidSubpart) {
    struct Case {
        char const* name;
        std::string input;
        std::string expected;
    };
    // The number of R per row follows the maximal-subpart rule. A lead and continuations that
    // could still finish a valid sequence form one subpart, so "ab\xE2\x82" ends in a single R. A
    // byte that makes the sequence impossible starts over: after 0xE0 a 0x80 can only give an
    // overlong value, so "\xE0\x80\xAF" yields three.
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
        // Text is valid exactly when repair leaves it unchanged, so each row checks is_valid_utf8
        // against that equality. It then checks that the repaired text is itself valid.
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
    // The first value is the offset where the bad sequence starts. The second is how many bytes
    // the invalid subpart spans, or nullopt when the input ends inside a sequence that was still
    // possible. Only the first failure is reported: "\xE9\x80z\xFF" gives {0, 2} and ignores the
    // later 0xFF.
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

// UTF-8 written out for a code point, by the textbook bit layout.
std::string encoded(char32_t point) {
    std::string out;
    // The limits 0x80, 0x800 and 0x10000 are the first values needing 2, 3 and 4 bytes. For
    // example, 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. No range check is made, so the
    // caller skips the surrogates.
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | point >> 6);
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | point >> 12);
        out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | point >> 18);
        out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
    return out;
}

// What reading `bytes` from its start must give, from the bit layout and the rules on values (the
// shortest form, no surrogate, at most U+10FFFF) rather than from a table of byte ranges.
tavrelin_core::Utf8Char expected_read(std::string_view bytes) {
    // Callers pass at least one byte, and the lead alone fixes how many bytes the sequence should
    // have.
    auto const lead = static_cast<unsigned char>(bytes[0]);
    // Length comes from the lead's high bits: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx
    // gives 4. A continuation byte (10xxxxxx) or a byte from 0xF8 up gives 0, meaning no sequence
    // can start here.
    std::size_t const length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3 : lead >> 3 == 0x1E ? 4 : 0;
    if (length == 1) return {lead, 1};
    // An empty Utf8Char, with prefix 0, is the expected reading of a byte that cannot begin a
    // sequence at all.
    if (length == 0) return {};
    // kShortest[n] is the smallest value that needs n bytes. Anything lower written in n bytes is
    // overlong.
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The code points that the first `k` bytes can still become span [low, high].
    auto possible = [&](std::size_t k) {
        // low and high start from the lead's payload bits, since 0x7F >> length keeps 5, 4 or 3
        // bits. Each later byte appends 6 bits: given bytes exactly, missing ones as all zeros for
        // low and all ones for high. For lead 0xE0 with 0x80 given, low = high = 0 after one byte,
        // then high becomes 0x3F. That is below 0x800, so the span is empty.
        char32_t low = lead & (0x7F >> length), high = low;
        for (std::size_t i = 1; i < length; ++i) {
            bool const given = i < k;
            auto const byte = given ? static_cast<unsigned char>(bytes[i]) : 0;
            low = low << 6 | (given ? byte & 0x3F : 0x00);
            high = high << 6 | (given ? byte & 0x3F : 0x3F);
        }
        // Clamping to the shortest form and to 0x10FFFF leaves an empty span when every completion
        // would be overlong or too large.
        low = std::max(low, kShortest[length]);
        high = std::min<char32_t>(high, 0x10FFFF);
        if (low > high) return false;
        // A span lying wholly inside 0xD800..0xDFFF cannot become a scalar value. A span that only
        // overlaps the surrogates still can, through its other values.
        bool const all_surrogates = low >= 0xD800 && high <= 0xDFFF;
        return !all_surrogates;
    };
    std::size_t k = 1;
    // The lead alone can rule a sequence out. For 0xC0 the span tops out at 0x3F, below 0x80. For
    // 0xF5 it starts at 0x140000, above 0x10FFFF. Both give the empty result with prefix 0.
    if (!possible(1)) return {};
    // k counts the bytes accepted so far and becomes the prefix of a failed result.
    for (; k < length; ++k) {
        // Input that runs out while every byte so far could still finish a valid sequence is a
        // truncation, reported with prefix k.
        if (k >= bytes.size()) return {0, 0, k, true};
        // The new byte is judged before any later truncation test. So "\xED\xA0" fails at prefix 1
        // and is not treated as truncated: after 0xA0 the span is 0xD800..0xD83F, all surrogates.
        if (!tavrelin_core::is_utf8_continuation(bytes[k]) || !possible(k + 1)) return {0, 0, k, false};
    }
    // Every byte passed, so the value is assembled from the payload bits. For "\xC3\xA9" that is
    // 0x03 << 6 | 0x29 = 0xE9.
    char32_t point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) point = point << 6 | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    return {point, length};
}

::testing::AssertionResult reads_as_expected(std::string_view bytes) {
    // All four fields are compared, so a reader that gets validity right but the prefix or
    // truncation wrong still fails.
    auto const read = tavrelin_core::read_utf8(bytes, 0);
    auto const expected = expected_read(bytes);
    if (read.length == expected.length && read.point == expected.point && read.prefix == expected.prefix &&
        read.truncated == expected.truncated)
        return ::testing::AssertionSuccess();
    // On failure the input is printed as lower-case hex bytes, since most inputs are unprintable.
    // Both readings follow as length/point/prefix/truncated.
    std::string shown;
    for (unsigned char b : bytes) shown += tavrelin_core::hex_lower({&b, 1}) + " ";
    return ::testing::AssertionFailure() << shown << "read " << read.length << "/" << static_cast<std::uint32_t>(read.point)
                                         << "/" << read.prefix << "/" << read.truncated << ", expected "
                                         << expected.length << "/" << static_cast<std::uint32_t>(expected.point) << "/"
                                         << expected.prefix << "/" << expected.truncated;
}

TEST(Utf8, ReadsEveryScalarValueAndNothingElse) {
    for (char32_t point = 0; point <= 0x10FFFF; ++point) {
        if (point >= 0xD800 && point <= 0xDFFF) continue;
        auto const bytes = encoded(point);
        // An "x" is appended so that a byte follows the sequence, and the reader must stop at the
        // sequence's own length rather than at the end of the input.
        auto const read = tavrelin_core::read_utf8(bytes + "x", 0);
        ASSERT_EQ(read.length, bytes.size()) << static_cast<std::uint32_t>(point);
        ASSERT_EQ(read.point, point);
    }
    // Every one- and two-byte text, and three- and four-byte texts around the edges of the ranges.
    std::string const edges = std::string("\x00\x41\x7F\x80\x81\x8F\x90\x9F\xA0\xBF\xC0\xC1\xC2\xDF\xE0\xED\xF4\xF5\xFF", 19);
    // All 256 one-byte and 65536 two-byte strings are tried. Longer strings use only bytes from
    // edges, to keep the count small.
    for (int a = 0; a < 256; ++a) {
        ASSERT_TRUE(reads_as_expected(std::string(1, static_cast<char>(a))));
        for (int b = 0; b < 256; ++b) {
            std::string two{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_TRUE(reads_as_expected(two));
            // Only leads 0xE0..0xF7 get a third byte. For leads from 0xF0, the second byte is also
            // limited to edges, and only these leads get a fourth byte.
            if (a < 0xE0 || a > 0xF7) continue;
            if (a >= 0xF0 && edges.find(static_cast<char>(b)) == std::string::npos) continue;
            for (char c : edges) {
                ASSERT_TRUE(reads_as_expected(two + c));
                if (a < 0xF0) continue;
                for (char d : edges) {
                    ASSERT_TRUE(reads_as_expected(two + c + d));
                }
            }
        }
    }
}

TEST(Utf8, ReportsWhereAndHowASequenceFails) {
    struct Case {
        char const* name;
        std::string bytes;
        std::size_t at;
        tavrelin_core::Utf8Char expected;
    };
    // prefix is 0 when the lead itself cannot begin a sequence, as with 0x80, 0xC0, 0xC1, 0xF5 and
    // 0xFF. Otherwise it is the count of bytes accepted before the offending or missing byte.
    std::vector<Case> const cases = {
        {"ASCII", "a", 0, {'a', 1}},
        {"NUL", std::string("\0", 1), 0, {0, 1}},
        {"two bytes", "\xC3\xA9", 0, {0xE9, 2}},
        {"three bytes", "\xE5\x90\x8D", 0, {0x540D, 3}},
        {"four bytes", "\xF0\x9F\x9A\x80", 0, {0x1F680, 4}},
        {"read from an offset", "ab\xC3\xA9", 2, {0xE9, 2}},
        {"last scalar value", "\xF4\x8F\xBF\xBF", 0, {0x10FFFF, 4}},
        {"last before the surrogates", "\xED\x9F\xBF", 0, {0xD7FF, 3}},
        {"first after the surrogates", "\xEE\x80\x80", 0, {0xE000, 3}},
        {"lone continuation byte", "\x80", 0, {0, 0, 0, false}},
        {"overlong two bytes (C0)", "\xC0\xAF", 0, {0, 0, 0, false}},
        {"overlong two bytes (C1)", "\xC1\xBF", 0, {0, 0, 0, false}},
        {"overlong three bytes", "\xE0\x80\xAF", 0, {0, 0, 1, false}},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, {0, 0, 1, false}},
        {"high surrogate", "\xED\xA0\x80", 0, {0, 0, 1, false}},
        {"low surrogate", "\xED\xBF\xBF", 0, {0, 0, 1, false}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, {0, 0, 1, false}},
        {"F5 lead", "\xF5\x80\x80\x80", 0, {0, 0, 0, false}},
        {"FF byte", "\xFF", 0, {0, 0, 0, false}},
        {"ASCII where the second byte goes", "\xC3(", 0, {0, 0, 1, false}},
        {"bad third byte", "\xE2\x82(", 0, {0, 0, 2, false}},
        {"bad fourth byte", "\xF0\x9F\x98(", 0, {0, 0, 3, false}},
        {"lead where a continuation goes", "\xE2\xC3\xA9", 0, {0, 0, 1, false}},
        {"truncated after the lead", "ab\xC3", 2, {0, 0, 1, true}},
        {"truncated three bytes", "\xE2\x82", 0, {0, 0, 2, true}},
        {"truncated four bytes", "\xF0\x9F\x9A", 0, {0, 0, 3, true}},
        {"truncated surrogate is not truncated", "\xED\xA0", 0, {0, 0, 1, false}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const read = tavrelin_core::read_utf8(c.bytes, c.at);
        EXPECT_EQ(read.length, c.expected.length);
        EXPECT_EQ(read.point, c.expected.point);
        EXPECT_EQ(read.prefix, c.expected.prefix);
        EXPECT_EQ(read.truncated, c.expected.truncated);
        // invalid_length is the prefix, or 1 when the prefix is 0. A failed read therefore has at
        // least one byte to step over.
        EXPECT_EQ(read.invalid_length(), c.expected.prefix == 0 ? 1 : c.expected.prefix);
        std::size_t at = c.at;
        // next_code_point moves `at` by length on success, and a failed read leaves it where it
        // was.
        auto const point = tavrelin_core::next_code_point(c.bytes, at);
        EXPECT_EQ(point.has_value(), c.expected.length != 0);
        EXPECT_EQ(at, c.at + c.expected.length);  // unmoved on a failure
        if (point) {
            EXPECT_EQ(*point, c.expected.point);
        }
    }
}

TEST(Utf8, CharacterStartStepsBackOverContinuationBytesOnly) {
    std::string const text = "a\xC3\xA9\xF0\x9F\x9A\x80z";  // a é 🚀 z
    // starts[i] is the first byte of the character holding byte i. The two-byte character covers
    // bytes 1..2 and the four-byte one covers bytes 3..6.
    std::size_t const starts[] = {0, 1, 1, 3, 3, 3, 3, 7};
    for (std::size_t at = 0; at < text.size(); ++at) EXPECT_EQ(tavrelin_core::utf8_character_start(text, at), starts[at]) << at;
    EXPECT_EQ(tavrelin_core::utf8_character_start("\x80\x80", 1), 0u);  // never past the start
    // Continuation bytes are exactly 0x80..0xBF, the 10xxxxxx pattern. All 256 values are checked.
    for (int byte = 0; byte < 256; ++byte)
        EXPECT_EQ(tavrelin_core::is_utf8_continuation(static_cast<char>(byte)), byte >= 0x80 && byte <= 0xBF) << byte;
}

TEST(Utf8, WhiteSpaceIsTheUnicodePropertyExactly) {
    std::vector<char32_t> const spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                          0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                          0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Every code point up to 0x10FFFF is compared with the list, so any extra or missing entry
    // fails.
    for (char32_t point = 0; point <= 0x10FFFF; ++point) {
        bool const listed = std::find(spaces.begin(), spaces.end(), point) != spaces.end();
        ASSERT_EQ(tavrelin_core::is_unicode_white_space(point), listed) << static_cast<std::uint32_t>(point);
    }
}

TEST(Text, PathTextKeepsValidBytesAndReplacesInvalidOnes) {
    EXPECT_EQ(tavrelin_core::path_text("/home/\xC3\xA9t\xC3\xA9/a b"), "/home/\xC3\xA9t\xC3\xA9/a b");
    // The valid multibyte bytes in the first path pass through unchanged, while the lone 0xFF
    // becomes one R.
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
    // Trimming works on whole scalar values. A zero width space stays, and so does a lone 0xA0
    // byte, which is invalid UTF-8 rather than the two-byte no-break space.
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
    // These three bytes encode to the two last alphabet values, 62 and 63. The test therefore
    // checks that '+' and '/' are used, not '-' and '_'.
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Text, Base64RoundTripsEveryByteAndLength) {
    std::vector<std::uint8_t> all;
    // Counting down from 255 puts high byte values into even the shortest inputs.
    for (int b = 255; b >= 0; --b) all.push_back(static_cast<std::uint8_t>(b));
    // Lengths 0..8 cover every remainder mod 3 several times. Steps of 37 then reach 45, 82 and so
    // on up to 230.
    for (std::size_t length = 0; length <= all.size(); length += (length < 8 ? 1 : 37)) {
        std::vector<std::uint8_t> input(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        auto encoded = base64_encode(input);
        // Padded output has 4 characters per started group of 3 bytes: 4 bytes give (4 + 2) / 3 *
        // 4 = 8.
        EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, input) << encoded;
    }
}

TEST(Text, Base64DecodeRefusesEveryDeviation) {
    // Only canonical, padded, standard-alphabet text with nothing around it is accepted. Blanks,
    // line ends, misplaced padding and unused bits that are not zero are all refused.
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
    // A NUL inside a four-byte view must be refused too. As a C string it would end after "Zm9".
    EXPECT_FALSE(base64_decode(std::string_view("Zm9\0", 4)).has_value());
}

TEST(Text, HexIsLowerCase) {
    EXPECT_EQ(tavrelin_core::hex_lower(std::vector<std::uint8_t>{0x00, 0x0A, 0xAB, 0xFF}), "000aabff");
    EXPECT_EQ(tavrelin_core::hex_lower(std::vector<std::uint8_t>{}), "");
    EXPECT_EQ(tavrelin_core::hex_upper(std::vector<std::uint8_t>{0x00, 0x0A, 0xAB, 0xFF}), "000AABFF");
}

TEST(Text, HexDigitsOfEitherCaseAndNothingElse) {
    // All 256 byte values are tried, including those above 0x7F, which may be negative as char.
    // Every non-hex byte must give -1.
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

TEST(Text, AsciiClassesAreTheAsciiRangesOnly) {
    for (int byte = 0; byte < 256; ++byte) {
        char const c = static_cast<char>(byte);
        bool const digit = byte >= '0' && byte <= '9';
        bool const alpha = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
        SCOPED_TRACE(byte);
        EXPECT_EQ(tavrelin_core::is_ascii_digit(c), digit);
        EXPECT_EQ(tavrelin_core::is_ascii_alpha(c), alpha);
        EXPECT_EQ(tavrelin_core::is_ascii_alphanumeric(c), digit || alpha);
    }
    // The static_assert shows that is_ascii_alpha can be evaluated at compile time.
    static_assert(tavrelin_core::is_ascii_alpha('q') && !tavrelin_core::is_ascii_alpha('@'));
}

TEST(Text, AsciiWhiteSpaceIsJsonsFourOrCsSix) {
    using tavrelin_core::WhiteSpace;
    for (int byte = 0; byte < 256; ++byte) {
        char const c = static_cast<char>(byte);
        bool const json = byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
        SCOPED_TRACE(byte);
        EXPECT_EQ(tavrelin_core::is_ascii_white_space(c), json);
        // The default set is the four JSON blanks, and WhiteSpace::C adds vertical tab and form
        // feed.
        EXPECT_EQ(tavrelin_core::is_ascii_white_space(c, WhiteSpace::C), json || byte == '\v' || byte == '\f');
    }
}

TEST(Text, TrimAsciiWhiteSpaceTakesJsonsFourFromBothEnds) {
    struct Case {
        std::string_view text, trimmed;
    };
    Case const cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"a", "a"},
        {"\t value \r\n", "value"},
        {"\r\nkey = a b\t", "key = a b"},   // inner blanks stay
        {"\vform\f", "\vform\f"},          // C's extra two are not trimmed
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // nor Unicode's
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // Only the JSON four are taken from the ends, so the extra C blanks and Unicode spaces
        // stay.
        EXPECT_EQ(tavrelin_core::trim_ascii_white_space(c.text), c.trimmed);
    }
}

TEST(Text, HexDigitsOfTheLowFourBits) {
    std::string lower, upper;
    for (unsigned value = 0; value < 16; ++value) {
        lower += tavrelin_core::hex_digit_lower(value);
        // Adding 0x30 sets bits above the low four, which must be ignored: 0x3A still gives 'A'.
        upper += tavrelin_core::hex_digit_upper(value + 0x30);  // higher bits are ignored
    }
    EXPECT_EQ(lower, "0123456789abcdef");
    EXPECT_EQ(upper, "0123456789ABCDEF");
}

TEST(Text, AsciiCaseChangesOnlyAsciiLetters) {
    // Only A-Z change, and non-ASCII bytes stay as they are.
    EXPECT_EQ(tavrelin_core::ascii_lower("HTTPS://Ex-AMPLE.com/ÄÖ \xC3\x84"), "https://ex-ample.com/ÄÖ \xC3\x84");
    // The embedded NUL checks that the whole length is converted, not just the part before the
    // first zero byte.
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
        // Only letters match across case. "[" and "{" differ by the same 0x20 as a letter pair but
        // must not match.
        EXPECT_EQ(tavrelin_core::equal_ignoring_ascii_case(c.a, c.b), c.equal);
    }
}

TEST(Lines, SplitAtLineFeedsWithEachCarriageReturnRule) {
    using tavrelin_core::CarriageReturn;
    using Lines = std::vector<std::string_view>;
    struct Case {
        char const* name;
        std::string_view text;
        Lines keep, before_lf, at_line_end;
    };
    // Keep leaves every CR. DropBeforeLf removes one CR only when an LF follows it. DropAtLineEnd
    // also removes a CR that ends the text. In every row a lone CR stays inside its line, and a
    // final LF starts no empty line.
    std::vector<Case> const cases = {
        {"empty", "", {}, {}, {}},
        {"one line without an end", "a", {"a"}, {"a"}, {"a"}},
        {"a final line feed starts no line", "a\n", {"a"}, {"a"}, {"a"}},
        {"a lone line feed is one empty line", "\n", {""}, {""}, {""}},
        {"empty lines inside are kept", "a\n\nb\n", {"a", "", "b"}, {"a", "", "b"}, {"a", "", "b"}},
        {"CR LF", "a\r\nb\r\n", {"a\r", "b\r"}, {"a", "b"}, {"a", "b"}},
        {"CR at the end of the text", "a\r\nb\r", {"a\r", "b\r"}, {"a", "b\r"}, {"a", "b"}},
        {"lone CR is no line end", "a\rb\n", {"a\rb"}, {"a\rb"}, {"a\rb"}},
        {"one CR of two dropped", "a\r\r\n", {"a\r\r"}, {"a\r"}, {"a\r"}},
        {"CR LF alone", "\r\n", {"\r"}, {""}, {""}},
        {"NUL inside a line", std::string_view("a\0b\nc", 5), {std::string_view("a\0b", 3), "c"},
         {std::string_view("a\0b", 3), "c"}, {std::string_view("a\0b", 3), "c"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tavrelin_core::split_lines(c.text, CarriageReturn::Keep), c.keep);
        EXPECT_EQ(tavrelin_core::split_lines(c.text, CarriageReturn::DropBeforeLf), c.before_lf);
        EXPECT_EQ(tavrelin_core::split_lines(c.text, CarriageReturn::DropAtLineEnd), c.at_line_end);
    }
}

TEST(Lines, NextLineMovesPastEachLineAndItsEnd) {
    using tavrelin_core::CarriageReturn;
    // next_line returns one line and shortens rest past the line and its end. The last line needs
    // no LF, and once rest is empty the call gives nullopt.
    std::string_view rest = "first\r\nsecond\nthird";
    EXPECT_EQ(tavrelin_core::next_line(rest, CarriageReturn::DropBeforeLf), "first");
    EXPECT_EQ(rest, "second\nthird");
    EXPECT_EQ(tavrelin_core::next_line(rest, CarriageReturn::DropBeforeLf), "second");
    EXPECT_EQ(rest, "third");
    EXPECT_EQ(tavrelin_core::next_line(rest, CarriageReturn::DropBeforeLf), "third");
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(tavrelin_core::next_line(rest, CarriageReturn::DropBeforeLf), std::nullopt);
}

TEST(Pieces, SplitAtEachSeparatorAndAFinalOneStartsNoPiece) {
    using Pieces = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        char separator;
        Pieces pieces;
    };
    Case const cases[] = {
        {"", ',', {}},
        {"a", ',', {"a"}},
        {"a,,b,", ',', {"a", "", "b"}},
        {",", ',', {""}},
        {"c h go", ' ', {"c", "h", "go"}},
        {std::string_view("A=1\0B=2\0", 8), '\0', {"A=1", "B=2"}},
        {"a\nb", ',', {"a\nb"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        Pieces got;
        std::string_view rest = c.text;
        while (auto piece = tavrelin_core::next_piece(rest, c.separator)) got.push_back(*piece);
        EXPECT_EQ(got, c.pieces);
        EXPECT_TRUE(rest.empty());
    }
}

TEST(SizeText, BytesThenDecimalUnitsWithOneDecimal) {
    struct Case {
        std::uint64_t bytes;
        std::string_view text;
    };
    // Below 1000 the exact count is shown, with "byte" for 1. From 1000 up, powers of 1000 are
    // used with one decimal. A value that rounds to 1000.0 moves to the next unit: 999,950 bytes
    // is 999.95 kB, shown as "1.0 MB".
    Case const cases[] = {
        {0, "0 bytes"},           {1, "1 byte"},          {999, "999 bytes"},
        {1000, "1.0 kB"},         {1536, "1.5 kB"},       {999'949, "999.9 kB"},
        {999'950, "1.0 MB"},      {20'479'981, "20.5 MB"}, {147'964'211, "148.0 MB"},
        {3'221'225'472, "3.2 GB"}, {UINT64_MAX, "18.4 EB"},
    };
    for (auto const& c : cases) EXPECT_EQ(tavrelin_core::size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
