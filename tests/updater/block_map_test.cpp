/*
 * Tests the block map of an installer: reading its JSON with exact error texts, reading an
 * optional reference to one, validating its bounds, and making one from bytes. Maps made by
 * make_block_map are written by block_map_json, read back by parse_block_map and passed to
 * validate_block_map, so the three must agree on the same shape. The as-read maker is checked
 * against the whole-buffer maker, and digest is checked as lower-case SHA-256 hex.
 */
#include "native/updater/block_map.h"

#include <gtest/gtest.h>

#include "native/updater/digest.h"
#include "tests/updater/test_data.h"

namespace tavrelin_updater {
namespace {

// 64 hex digits, the length of a SHA-256 digest in hex. Reading needs only this shape, not a real
// digest.
std::string const kHex(64, 'a');

struct ParseCase {
    char const* name;
    std::string text;
    std::string error;  // empty: read; "*": refused by the JSON reader itself
};

// Errors must match exactly, except for "*" cases, which the JSON reader refuses with its own
// text. Unknown keys are ignored at both levels and a repeated key is refused. A size past 2^64 −
// 1 is read as floating point and refused as not u64, while a version of 2^32 is refused as out of
// u32 range.
TEST(BlockMapReading, AcceptsOnlyTheDocumentShape) {
    std::string const block = R"({"size":5,"sha256":")" + kHex + R"("})";
    auto doc = [&](std::string const& fields) { return "{" + fields + "}"; };
    std::string const head = R"("schema_version":1,"size":5,"sha256":")" + kHex + R"(",)";
    ParseCase const cases[] = {
        {"valid", doc(head + R"("blocks":[)" + block + "]"), ""},
        {"other keys ignored", doc(head + R"("note":{"x":[1]},"blocks":[{"size":5,"sha256":")" + kHex + R"(","x":null}])"), ""},
        {"upper-case digest reads", doc(R"("schema_version":1,"size":5,"sha256":")" + std::string(64, 'A') + R"(","blocks":[)" + block + "]"), ""},
        {"repeated top-level key", doc(head + R"("size":6,"blocks":[)" + block + "]"), "duplicate key \"size\""},
        {"repeated block key", doc(head + R"("blocks":[{"size":5,"size":5,"sha256":")" + kHex + R"("}])"), "duplicate key \"size\""},
        {"missing size", doc(R"("schema_version":1,"sha256":")" + kHex + R"(","blocks":[)" + block + "]"), "missing field `size`"},
        {"missing blocks", doc(R"("schema_version":1,"size":5,"sha256":")" + kHex + R"(")"), "missing field `blocks`"},
        {"missing block digest", doc(head + R"("blocks":[{"size":5}])"), "missing field `sha256`"},
        {"size as text", doc(R"("schema_version":1,"size":"5","sha256":")" + kHex + R"(","blocks":[)" + block + "]"), "invalid type: string, expected u64"},
        {"negative size", doc(R"("schema_version":1,"size":-5,"sha256":")" + kHex + R"(","blocks":[)" + block + "]"), "invalid value: integer `-5`, expected u64"},
        {"fractional size", doc(R"("schema_version":1,"size":5.0,"sha256":")" + kHex + R"(","blocks":[)" + block + "]"), "invalid type: floating point, expected u64"},
        {"size over 64 bits", doc(R"("schema_version":1,"size":18446744073709551616,"sha256":")" + kHex + R"(","blocks":[)" + block + "]"), "invalid type: floating point, expected u64"},
        {"version over 32 bits", doc(R"("schema_version":4294967296,"size":5,"sha256":")" + kHex + R"(","blocks":[)" + block + "]"), "invalid value: integer `4294967296`, expected u32"},
        {"digest as number", doc(R"("schema_version":1,"size":5,"sha256":1,"blocks":[)" + block + "]"), "invalid type: number, expected a string"},
        {"blocks as object", doc(head + R"("blocks":{})"), "invalid type: object, expected a sequence"},
        {"block as array", doc(head + R"("blocks":[[5]])"), "invalid type: array, expected struct Block"},
        {"text after the object", doc(head + R"("blocks":[)" + block + "]") + " {}", "*"},
        {"not an object", "[" + block + "]", "invalid type: array, expected struct BlockMap"},
        {"not JSON", "{\"schema_version\":1,", "*"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const map = parse_block_map(c.text);
        if (c.error == "*") {
            ASSERT_FALSE(map.has_value());
            EXPECT_FALSE(map.error().empty());  // the JSON reader's own text
        } else {
            // Success maps to an empty text, so valid and refused cases share one comparison.
            EXPECT_EQ(map ? std::string() : map.error(), c.error);
        }
    }
    // The first case is read again to check that each field lands in the right member.
    auto const map = parse_block_map(cases[0].text);
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->schema_version, 1u);
    EXPECT_EQ(map->size, 5u);
    ASSERT_EQ(map->blocks.size(), 1u);
    EXPECT_EQ(map->blocks[0].size, 5u);
    EXPECT_EQ(map->blocks[0].sha256, kHex);
}

// A reference is present only when it is an object whose url is an absolute URL text and whose
// sha256 is a text. The digest's content is not checked here, so "x" passes, and other keys are
// ignored.
TEST(BlockMapReference, UnreadableReferencesCountAsAbsent) {
    using tavrelin_core::Json;
    struct Case {
        char const* name;
        Json value;
        bool present;
    };
    Case const cases[] = {
        {"complete", Json{{"url", "https://updates.example/a.json"}, {"sha256", kHex}}, true},
        {"other keys ignored", Json{{"url", "https://updates.example/a.json"}, {"sha256", "x"}, {"size", 1}}, true},
        {"missing url", Json{{"sha256", kHex}}, false},
        {"missing digest", Json{{"url", "https://updates.example/a.json"}}, false},
        {"url not a text", Json{{"url", 5}, {"sha256", kHex}}, false},
        {"digest not a text", Json{{"url", "https://updates.example/a.json"}, {"sha256", nullptr}}, false},
        {"relative url", Json{{"url", "/a.json"}, {"sha256", kHex}}, false},
        {"not a url", Json{{"url", "updates example"}, {"sha256", kHex}}, false},
        {"not an object", Json::array({"https://updates.example/a.json", kHex}), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const reference = read_block_map_reference(c.value);
        EXPECT_EQ(reference.has_value(), c.present);
    }
    auto const reference = read_block_map_reference(cases[0].value);
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(reference->url, "https://updates.example/a.json");
    EXPECT_EQ(reference->sha256, kHex);
}

// Checks run in order: map, then blocks, then the sum. Size 0 or over kMaxInstallerSize, a version
// other than 1, a top digest that is not 64 hex digits, or no blocks gives "invalid update block
// map". A block of size 0, over 262,144, under 16,384 when not last, or with a bad digest gives
// "invalid update block". Only then are block sizes summed against the map's size. Hex digits may
// be in either case.
TEST(BlockMapValidation, ChecksBoundsInOrderWithTheirTexts) {
    auto block = [](std::uint64_t size, std::string digest = std::string(64, 'b')) { return Block{size, digest}; };
    auto map = [](std::uint64_t size, std::vector<Block> blocks, std::uint32_t version = 1,
                  std::string digest = std::string(64, 'c')) { return BlockMap{version, size, digest, std::move(blocks)}; };
    std::string const invalid_map = "invalid update block map";
    std::string const invalid_block = "invalid update block";
    std::string const mismatch = "update block sizes do not match installer";
    struct Case {
        char const* name;
        BlockMap map;
        std::string error;  // empty: valid
    };
    Case const cases[] = {
        {"one small block", map(10, {block(10)}), ""},
        {"largest blocks", map(2 * 262'144, {block(262'144), block(262'144)}), ""},
        {"small last block", map(16'384 + 1, {block(16'384), block(1)}), ""},
        {"mixed-case digests", map(10, {block(10, std::string(32, 'A') + std::string(32, 'f'))}, 1, std::string(64, 'F')), ""},
        {"size zero", map(0, {block(1)}), invalid_map},
        {"size over 2^30", map(kMaxInstallerSize + 1, {block(1)}), invalid_map},
        {"version 2", map(10, {block(10)}, 2), invalid_map},
        {"version 0", map(10, {block(10)}, 0), invalid_map},
        {"digest 63 digits", map(10, {block(10)}, 1, std::string(63, 'c')), invalid_map},
        {"digest not hex", map(10, {block(10)}, 1, std::string(63, 'c') + "g"), invalid_map},
        {"no blocks", map(10, {}), invalid_map},
        {"block size zero", map(16'384, {block(16'384), block(0)}), invalid_block},
        {"block over maximum", map(262'145, {block(262'145)}), invalid_block},
        {"small middle block", map(16'383 + 16'384, {block(16'383), block(16'384)}), invalid_block},
        {"block digest short", map(10, {block(10, std::string(65, 'b'))}), invalid_block},
        {"block digest not hex", map(10, {block(10, std::string(63, 'b') + "-")}), invalid_block},
        {"sum short", map(11, {block(10)}), mismatch},
        {"sum long", map(9, {block(10)}), mismatch},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = validate_block_map(c.map);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// 65,536 blocks of 16,384 bytes make exactly 2^30; the 1-byte block makes 65,537 blocks summing to
// 2^30 + 1, refused only by the sum. A 65,538th block is refused by the count, which is checked
// before the sum.
TEST(BlockMapValidation, BlockCountLimitIs65537) {
    // 65,537 blocks pass the count check but cannot add up to at most 2^30 bytes.
    BlockMap map{1, kMaxInstallerSize, std::string(64, 'c'), std::vector<Block>(65'536, Block{16'384, std::string(64, 'b')})};
    map.blocks.push_back(Block{1, std::string(64, 'b')});
    ASSERT_EQ(map.blocks.size(), 65'537u);
    EXPECT_EQ(validate_block_map(map).error(), "update block sizes do not match installer");
    map.blocks.push_back(Block{1, std::string(64, 'b')});
    EXPECT_EQ(validate_block_map(map).error(), "invalid update block map");
}

TEST(BlockMapMaking, DescribesTheFileAndReadsBackValid) {
    // 1 << 20 = 1,048,576 bytes, the size expected at the start of the written JSON.
    auto const data = tavrelin_updater_test::xorshift_bytes(1 << 20, 3);
    BlockMap const map = make_block_map(data);
    EXPECT_EQ(map.size, data.size());
    EXPECT_EQ(map.sha256, digest(data));
    // Walking the blocks by their sizes re-hashes each slice, which shows the blocks cover the
    // data in order with no gap.
    std::uint64_t offset = 0;
    for (auto const& block : map.blocks) {
        EXPECT_EQ(block.sha256, digest(std::span(data).subspan(offset, block.size)));
        offset += block.size;
    }
    std::string const json = block_map_json(map);
    EXPECT_TRUE(json.starts_with(R"({"schema_version":1,"size":1048576,"sha256":")")) << json.substr(0, 80);
    auto const back = parse_block_map(json);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(validate_block_map(*back).has_value());
    ASSERT_EQ(back->blocks.size(), map.blocks.size());
    EXPECT_EQ(back->blocks.back().sha256, map.blocks.back().sha256);
}

TEST(Digest, IsLowerCaseHexOfSha256) {
    // Fixed expected digests for "abc" and for empty input, both in lower-case hex.
    EXPECT_EQ(digest(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The as-read maker reports each end offset it reaches. With a callback that always returns true,
// it must reach all 3,000,000 bytes and give the same blocks as the whole-buffer maker, but it
// leaves the top digest empty.
TEST(BlockMapMaking, AsReadGivesTheSameBlocksAndStopsWhenTheBytesDo) {
    auto const data = tavrelin_updater_test::xorshift_bytes(3'000'000, 11);
    BlockMap const whole = make_block_map(data);
    std::size_t furthest = 0;
    auto const as_read = make_block_map_as_read(data, [&](std::size_t end) {
        furthest = std::max(furthest, end);
        return true;
    });
    ASSERT_TRUE(as_read.has_value());
    EXPECT_EQ(furthest, data.size());
    EXPECT_EQ(as_read->sha256, "");
    BlockMap expected = whole;
    expected.sha256.clear();
    EXPECT_EQ(block_map_json(*as_read), block_map_json(expected));
    // The top digest comes from a stream fed in two parts, 1,000,000 then 2,000,000 bytes, and
    // must equal the digest of the whole.
    DigestStream stream;
    stream.update(std::span(data).first(1'000'000));
    stream.update(std::span(data).subspan(1'000'000));
    EXPECT_EQ(stream.finish(), whole.sha256);

    // A callback that returns false once the end reaches 1,000,000 stops the maker, which then
    // gives no map.
    EXPECT_FALSE(make_block_map_as_read(data, [](std::size_t end) { return end < 1'000'000; }).has_value());
}

}  // namespace
}  // namespace tavrelin_updater
