/*
 * Tests the random helpers. uuid_v4 must set the version and variant bits. uuid_hyphenated gives
 * 36 lower-case characters in 8-4-4-4-12 groups, and uuid_simple the same digits without hyphens.
 * parse_uuid accepts only the exact hyphenated form, in either case. api_token is two v4 UUIDs in
 * simple form, and random_bytes fills its whole buffer. random_name draws from a 62-character
 * alphabet through append_name_characters, which skips the bytes that would bias the choice.
 */
#include "core/base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using tavrelin_core::api_token;
using tavrelin_core::parse_uuid;
using tavrelin_core::Uuid;
using tavrelin_core::uuid_hyphenated;
using tavrelin_core::uuid_simple;
using tavrelin_core::uuid_v4;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// The hex digits 8, 9, a and b are exactly those whose top two bits are 10, the variant that byte
// 8 must carry.
bool is_variant_digit(char c) { return c == '8' || c == '9' || c == 'a' || c == 'b'; }

constexpr int kSamples = 200;

TEST(Random, UuidV4HasVersionAndVariantBits) {
    std::set<Uuid> seen;
    for (int i = 0; i < kSamples; ++i) {
        auto id = uuid_v4();
        // The high nibble of byte 6 holds the version, 4.
        EXPECT_EQ(id[6] >> 4, 4);
        // The top two bits of byte 8 must be 10.
        EXPECT_EQ(id[8] & 0xC0, 0x80);
        seen.insert(id);
    }
    // All 200 values must differ; with 122 random bits in each, a repeat is practically
    // impossible.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSamples));
}

TEST(Random, HyphenatedFormIsLowerCaseAndParsesBack) {
    for (int i = 0; i < kSamples; ++i) {
        auto id = uuid_v4();
        auto text = uuid_hyphenated(id);
        ASSERT_EQ(text.size(), 36u) << text;
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(text[k], '-') << text;
            else EXPECT_TRUE(is_lower_hex(text[k])) << text;
        }
        // Position 14 is the first digit of byte 6: bytes 0 to 3 fill 0 to 7, a hyphen sits at 8,
        // bytes 4 and 5 fill 9 to 12, a hyphen at 13.
        EXPECT_EQ(text[14], '4') << text;
        // Position 19 is the first digit of byte 8: byte 7 fills 16 and 17, and a hyphen sits at
        // 18.
        EXPECT_TRUE(is_variant_digit(text[19])) << text;

        auto simple = uuid_simple(id);
        EXPECT_EQ(simple.size(), 32u);
        std::string without_hyphens = text;
        std::erase(without_hyphens, '-');
        EXPECT_EQ(simple, without_hyphens);

        Uuid parsed{};
        ASSERT_TRUE(parse_uuid(text, parsed)) << text;
        EXPECT_EQ(parsed, id);
    }
}

TEST(Random, ParsesAKnownUuidInEitherCase) {
    Uuid const expected{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
    for (char const* text : {"123e4567-e89b-42d3-a456-426614174000", "123E4567-E89B-42D3-A456-426614174000"}) {
        Uuid parsed{};
        ASSERT_TRUE(parse_uuid(text, parsed)) << text;
        EXPECT_EQ(parsed, expected);
    }
    // Formatting always gives lower case, even though parsing accepted upper case.
    EXPECT_EQ(uuid_hyphenated(expected), "123e4567-e89b-42d3-a456-426614174000");
}

TEST(Random, RefusesMalformedUuidText) {
    std::string const good = "123e4567-e89b-42d3-a456-426614174000";
    // Rejected are wrong lengths, the simple form, hyphens moved, non-hex characters, spaces or
    // braces, a NUL byte, and a non-ASCII byte.
    std::vector<std::string> const bad = {
        "",
        good.substr(0, 35),
        good + "0",
        "123e4567e89b42d3a456426614174000",      // simple form
        "123e4567e-89b-42d3-a456-426614174000",  // hyphen moved right
        "123e456-7e89b-42d3-a456-426614174000",  // hyphen moved left
        "123e4567-e89b-42d3-a4564-26614174000",
        "123e4567-e89b-42d3-a456-4266-4174000",  // hyphen inside the last group
        "123e4567+e89b-42d3-a456-426614174000",
        "123g4567-e89b-42d3-a456-426614174000",
        "123e4567-e89b-42d3-a456-42661417400z",
        " 23e4567-e89b-42d3-a456-426614174000",
        "{23e4567-e89b-42d3-a456-42661417400}",
        std::string("123e4567-e89b-42d3-a456-42661417400\0", 36),
        "123e4567-e89b-42d3-a456-42661417400\xC3",
    };
    for (auto const& text : bad) {
        Uuid parsed{};
        EXPECT_FALSE(parse_uuid(text, parsed)) << text;
    }
}

TEST(Random, ApiTokenIsTwoV4UuidsInSimpleForm) {
    std::set<std::string> seen;
    for (int i = 0; i < kSamples; ++i) {
        auto token = api_token();
        ASSERT_EQ(token.size(), 64u) << token;
        for (char c : token) EXPECT_TRUE(is_lower_hex(c)) << token;
        // In simple form byte n starts at 2n, so the version digits are at 12 and 12 + 32 = 44,
        // and the variant digits at 16 and 48.
        EXPECT_EQ(token[12], '4') << token;
        EXPECT_EQ(token[44], '4') << token;
        EXPECT_TRUE(is_variant_digit(token[16])) << token;
        EXPECT_TRUE(is_variant_digit(token[48])) << token;
        // The two halves come from separate UUIDs, so they must differ.
        EXPECT_NE(token.substr(0, 32), token.substr(32)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSamples));
}

TEST(Random, RandomBytesFillTheWholeBuffer) {
    // A short fill would leave the tail at zero; eight random zero bytes in a row are practically impossible.
    std::vector<std::uint8_t> buffer(4096, 0);
    tavrelin_core::random_bytes(buffer);
    std::size_t zero_tail = 0;
    // Counts the zero bytes at the end of the buffer.
    for (auto it = buffer.rbegin(); it != buffer.rend() && *it == 0; ++it) ++zero_tail;
    EXPECT_LT(zero_tail, 8u);
}

TEST(RandomName, AlphabetIsTheSixtyTwoLettersAndDigits) {
    auto const alphabet = tavrelin_core::kNameAlphabet;
    ASSERT_EQ(alphabet.size(), 62u);
    std::set<char> distinct(alphabet.begin(), alphabet.end());
    EXPECT_EQ(distinct.size(), 62u);
    for (char c : alphabet) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
}

TEST(RandomName, HasTheLengthAskedForAndOnlyAlphabetCharacters) {
    // Lengths from 0 to 1000 must all be met exactly, with every character taken from the
    // alphabet.
    for (std::size_t length : {0u, 1u, 6u, 12u, 31u, 32u, 33u, 1000u}) {
        SCOPED_TRACE(length);
        auto name = tavrelin_core::random_name(length);
        ASSERT_EQ(name.size(), length);
        EXPECT_EQ(name.find_first_not_of(tavrelin_core::kNameAlphabet), std::string::npos) << name;
    }
    std::set<std::string> seen;
    for (int i = 0; i < kSamples; ++i) seen.insert(tavrelin_core::random_name(12));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSamples));
}

// The mapping from bytes: below 248 a byte picks kNameAlphabet[byte % 62]; 248 to 255 are rejected,
// since they would make the first eight characters more likely than the others.
TEST(RandomName, RejectsTheBytesThatWouldBiasTheCharacters) {
    struct Case {
        char const* what;
        std::vector<std::uint8_t> bytes;
        std::size_t length;
        std::string name;
        std::size_t used;
    };
    // Indexes follow the order A-Z, a-z, 0-9. So 0, 62, 124 and 186 give 'A', and 61, 123, 185 and
    // 247 give '9'; 25 gives 'Z', 26 'a', 51 'z' and 35 'j'. The returned count covers every byte
    // consumed, skipped ones included: {248, 0, 255, 1} yields "AB" from four bytes. When the
    // bytes run out first, the name stays short.
    std::vector<Case> const cases = {
        {"each residue class", {0, 61, 62, 123, 124, 185, 186, 247}, 8, "A9A9A9A9", 8},
        {"rejected bytes are skipped", {248, 0, 255, 1, 250}, 2, "AB", 4},
        {"only rejected bytes", {248, 249, 250, 251, 252, 253, 254, 255}, 3, "", 8},
        {"stops at the length", {25, 26, 51, 52, 7}, 3, "Zaz", 3},
        {"too few bytes", {35}, 4, "j", 1},
        {"nothing wanted", {1, 2, 3}, 0, "", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name;
        auto used = tavrelin_core::append_name_characters(name, c.bytes, c.length);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(used, c.used);
    }
}

// Every character is equally likely. With modulo bias the first eight characters would come up
// 5/4 as often (12 500 instead of 10 000 times here), far outside the tolerance of six standard
// deviations (about ±600).
TEST(RandomName, CharactersAreUniform) {
    constexpr std::size_t kEach = 10000;
    // 620 000 characters, so each of the 62 should appear about 10 000 times.
    auto const name = tavrelin_core::random_name(62 * kEach);
    std::array<std::size_t, 256> counts{};
    // Counting by unsigned byte keeps every character's index within the 256 slots.
    for (unsigned char c : name) ++counts[c];
    for (char c : tavrelin_core::kNameAlphabet) {
        SCOPED_TRACE(std::string(1, c));
        EXPECT_GT(counts[static_cast<unsigned char>(c)], kEach - 600);
        EXPECT_LT(counts[static_cast<unsigned char>(c)], kEach + 600);
    }
}

}  // namespace
