#include "native/updater/plan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "native/updater/chunker.h"
#include "native/updater/digest.h"
#include "tests/updater/test_data.h"

namespace tavrelin_updater {
namespace {

constexpr char kInsufficient[] = "insufficient reusable installer blocks";

// A cache whose chunks are known: each test picks blocks that are (or are not) among them.
class PlanTest : public testing::Test {
protected:
    PlanTest() : m_cache(tavrelin_updater_test::xorshift_bytes(2 << 20)), m_chunks(chunk_all(m_cache)) {}

    Block hit(std::size_t chunk_index = 0) const {
        Chunk const& chunk = m_chunks.at(chunk_index);
        return {chunk.length, digest(std::span(m_cache).subspan(chunk.offset, chunk.length))};
    }
    std::span<const std::uint8_t> chunk_bytes(std::size_t chunk_index) const {
        return std::span(m_cache).subspan(m_chunks[chunk_index].offset, m_chunks[chunk_index].length);
    }
    static Block miss(std::uint64_t size) { return {size, digest(std::to_string(size) + " bytes not in the cache")}; }

    // Missing blocks of `total` bytes: as many 262,144-byte blocks as fit, then the rest.
    static std::vector<Block> misses(std::uint64_t total) {
        std::vector<Block> blocks;
        while (total > 0) {
            std::uint64_t const size = std::min<std::uint64_t>(total, kMaxBlockSize);
            blocks.push_back(miss(size));
            total -= size;
        }
        return blocks;
    }
    static BlockMap map_of(std::vector<Block> blocks) {
        std::uint64_t size = 0;
        for (auto const& block : blocks) size += block.size;
        return BlockMap{1, size, std::string(64, 'c'), std::move(blocks)};
    }

    std::vector<std::uint8_t> m_cache;
    std::vector<Chunk> m_chunks;
};

TEST_F(PlanTest, EveryBlockFoundGivesNoRangesAndTheWholeInstaller) {
    std::vector<Block> blocks;
    std::vector<std::uint8_t> expected;
    for (std::size_t i = m_chunks.size(); i-- > 0;) {  // the new installer holds the chunks in reverse
        blocks.push_back(hit(i));
        expected.insert(expected.end(), chunk_bytes(i).begin(), chunk_bytes(i).end());
    }
    auto const result = plan(map_of(blocks), m_cache);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->missing_ranges.empty());
    EXPECT_EQ(result->fetch_bytes, 0u);
    EXPECT_TRUE(assemble(*result, m_cache, expected.size()) == expected);
}

TEST_F(PlanTest, CopiesFoundBlocksAndLeavesMissingOnesZero) {
    Block const found = hit(1);
    auto const result = plan(map_of({miss(20'000), found, miss(16'384), miss(1'000)}), m_cache);
    ASSERT_TRUE(result.has_value()) << result.error();
    std::uint64_t const second = 20'000 + found.size;
    EXPECT_EQ(result->missing_ranges, (std::vector<ByteRange>{{0, 20'000}, {second, second + 17'384}}));
    EXPECT_EQ(result->fetch_bytes, 37'384u);
    auto const out = assemble(*result, m_cache, second + 17'384);
    EXPECT_EQ(result->reused, (std::vector<Reuse>{{result->reused.at(0).from, 20'000, found.size}}));
    EXPECT_TRUE(std::equal(chunk_bytes(1).begin(), chunk_bytes(1).end(), out.begin() + 20'000));
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 20'000, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(second), out.end(), [](auto b) { return b == 0; }));
}

// Accepted only when fewer than size - size/10 bytes are to be fetched.
TEST_F(PlanTest, AcceptanceThresholdIsNinetyPercentRoundedAsStated) {
    std::uint64_t const found = hit(0).size;
    struct Case {
        char const* name;
        std::uint64_t missing;
        bool accepted;
    };
    Case const cases[] = {
        // size 10*found - 1: size/10 = found - 1, so fetching 9*found - 1 is one byte under the limit.
        {"one byte under", 9 * found - 1, true},
        // size 10*found: fetching exactly size - size/10 is refused.
        {"exactly at the limit", 9 * found, false},
        {"far over", 20 * found, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Block> blocks{hit(0)};
        auto const rest = misses(c.missing);
        blocks.insert(blocks.end(), rest.begin(), rest.end());
        auto const result = plan(map_of(blocks), m_cache);
        if (c.accepted) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->fetch_bytes, c.missing);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), kInsufficient);
        }
    }
}

TEST_F(PlanTest, AMapOfMissingBlocksCostsNothingBySizeItDeclares) {
    // 256 MiB in blocks the cache does not hold: refused, with nothing held for the size.
    std::vector<Block> blocks;
    for (int i = 0; i < 1024; ++i) blocks.push_back(Block{262'144, digest("absent " + std::to_string(i))});
    auto const map = map_of(blocks);
    test_env::reset_peak_resident();
    auto const before = test_env::peak_resident_kib();
    EXPECT_EQ(plan(map, m_cache).error(), kInsufficient);
    if (!test_env::kAddressSanitizer) {
        EXPECT_LT(test_env::growth_mib(before, test_env::peak_resident_kib()), 16u) << "a buffer of the declared size was made";
    }
}

TEST(PlanTiny, OneByteInstallersAreAllOrNothing) {
    for (std::size_t size : {std::size_t{9}, std::size_t{10}}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> const cache(size, 7);
        BlockMap found{1, size, std::string(64, 'c'), {Block{size, digest(cache)}}};
        auto const reused = plan(found, cache);
        ASSERT_TRUE(reused.has_value()) << reused.error();
        EXPECT_EQ(reused->fetch_bytes, 0u);
        EXPECT_TRUE(assemble(*reused, cache, size) == cache);

        BlockMap missing{1, size, std::string(64, 'c'), {Block{size, std::string(64, 'd')}}};
        EXPECT_EQ(plan(missing, cache).error(), kInsufficient);
    }
}

TEST_F(PlanTest, SixtyFourRangesAreAcceptedAndSixtyFiveRefused) {
    for (std::size_t count : {std::size_t{64}, std::size_t{65}}) {
        SCOPED_TRACE(count);
        std::vector<Block> blocks;
        for (std::size_t i = 0; i < count; ++i) {
            blocks.push_back(miss(16'384));
            blocks.push_back(hit(0));
        }
        auto const result = plan(map_of(blocks), m_cache);
        if (count == 64) {
            ASSERT_TRUE(result.has_value()) << result.error();
            ASSERT_EQ(result->missing_ranges.size(), 64u);
            std::uint64_t const stride = 16'384 + hit(0).size;
            EXPECT_EQ(result->missing_ranges[63], (ByteRange{63 * stride, 63 * stride + 16'384}));
        } else {
            EXPECT_EQ(result.error(), kInsufficient);
        }
    }
}

TEST_F(PlanTest, AdjacentMissesMergeUpToEightMebibytes) {
    struct Case {
        char const* name;
        std::uint64_t block_size;
        std::size_t count;
        std::vector<ByteRange> ranges;
    };
    Case const cases[] = {
        {"exactly 8 MiB stays one range", 262'144, 32, {{0, 8'388'608}}},
        {"one block more starts a range", 262'144, 33, {{0, 8'388'608}, {8'388'608, 8'650'752}}},
        {"a range stops before passing 8 MiB", 200'000, 42, {{0, 8'200'000}, {8'200'000, 8'400'000}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Block> blocks(c.count, miss(c.block_size));
        for (int i = 0; i < 40; ++i) blocks.push_back(hit(0));
        auto const result = plan(map_of(blocks), m_cache);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->missing_ranges, c.ranges);
        EXPECT_EQ(result->fetch_bytes, c.block_size * c.count);
    }
}

TEST_F(PlanTest, UpperCaseDigestsMatchNothing) {
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < m_chunks.size(); ++i) {
        Block block = hit(i);
        std::ranges::transform(block.sha256, block.sha256.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
        blocks.push_back(block);
    }
    BlockMap const map = map_of(blocks);
    ASSERT_TRUE(validate_block_map(map).has_value());
    EXPECT_EQ(plan(map, m_cache).error(), kInsufficient);
}

TEST_F(PlanTest, InvalidMapsFailBeforeTheCacheIsUsed) {
    BlockMap map = map_of({hit(0)});
    map.schema_version = 2;
    EXPECT_EQ(plan(map, m_cache).error(), "invalid update block map");
    EXPECT_EQ(plan(map_of({miss(100), hit(0)}), m_cache).error(), "invalid update block");
}

}  // namespace
}  // namespace tavrelin_updater
