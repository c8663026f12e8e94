/*
 * Checks the FastCdc content-defined chunker against fixed expectations: its gear table, cut
 * points on a fixture image, all-zero input and generated xorshift input, and refusal of
 * parameters out of range. It also checks that chunks tile the input within the block-map size
 * bounds. chunks_with drives FastCdc::create and next() with chosen parameters, while chunk_all
 * uses the block-map parameters. lengths and fold reduce a chunk list to values that are compared
 * against constants.
 */
#include "native/updater/chunker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/updater/test_data.h"

namespace tavrelin_updater {
namespace {

using tavrelin_updater_test::xorshift_bytes;

// Pulls chunks from next() until it yields nothing, keeping them in the order they cover the
// input.
std::vector<Chunk> chunks_with(std::span<const std::uint8_t> data, ChunkerParams params) {
    auto chunker = FastCdc::create(data, params);
    EXPECT_TRUE(chunker.has_value()) << chunker.error();
    std::vector<Chunk> chunks;
    while (auto chunk = chunker->next()) chunks.push_back(*chunk);
    return chunks;
}

std::vector<std::size_t> lengths(std::vector<Chunk> const& chunks) {
    std::vector<std::size_t> out;
    for (auto const& chunk : chunks) out.push_back(chunk.length);
    return out;
}

// Folds the lengths in order into one number as h = h * 1000003 + length, wrapping modulo 2^64.
// For example, lengths 5 then 7 give 5 * 1000003 + 7 = 5000022, so a change in any length or in
// their order changes the result.
std::uint64_t fold(std::vector<Chunk> const& chunks) {
    std::uint64_t h = 0;
    for (auto const& chunk : chunks) h = h * 1'000'003ULL + chunk.length;
    return h;
}

TEST(Chunker, GearTableIsTheUnseededPublishedOne) {
    auto const& gear = gear_table();
    // Three entries are pinned; the cut points depend on the whole table, so these catch a changed
    // table early.
    EXPECT_EQ(gear[0], 0x3b5d3c7d207e37dcULL);
    EXPECT_EQ(gear[1], 0x784d68ba91123086ULL);
    EXPECT_EQ(gear[255], 0xaabd2b2a451504e1ULL);
}

// The published reference's cut points on its own test image.
TEST(Chunker, ReproducesTheReferenceCutPointsOnItsTestImage) {
    std::filesystem::path const image = std::filesystem::path(TAVRELIN_FIXTURES_DIR) / "SekienAkashita.jpg";
    std::ifstream in(image, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << image;
    std::vector<std::uint8_t> const data{std::istreambuf_iterator<char>(in), {}};
    // The size is checked first, so a changed fixture fails here rather than as wrong cut points.
    ASSERT_EQ(data.size(), 109'466u);

    struct Case {
        ChunkerParams params;
        std::vector<std::size_t> lengths;
        std::uint64_t first_hash;
        std::uint64_t last_hash;
    };
    // The last case expects kBlockChunkerParams to leave the whole 109,466-byte image as a single
    // chunk.
    Case const cases[] = {
        {{4096, 16384, 65535}, {21325, 17140, 28084, 18217, 24700}, 17968276318003433923ULL, 2504464741100432583ULL},
        {{8192, 32768, 131072}, {66549, 42917}, 0, 0},
        {kBlockChunkerParams, {109466}, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("average " + std::to_string(c.params.avg_size));
        auto const chunks = chunks_with(data, c.params);
        EXPECT_EQ(lengths(chunks), c.lengths);
        // A first_hash of 0 marks a case that checks lengths only.
        if (c.first_hash != 0) {
            EXPECT_EQ(chunks.front().hash, c.first_hash);
            EXPECT_EQ(chunks.back().hash, c.last_hash);
        }
    }
}

TEST(Chunker, CutsZerosAtTheMaximumWithTheReferenceHash) {
    std::vector<std::uint8_t> const zeros(10'240, 0);
    // The expected result is a cut at each 1024-byte maximum, which splits the 10,240 zero bytes
    // into ten chunks whose equal content gives equal hashes.
    auto const chunks = chunks_with(zeros, {64, 256, 1024});
    ASSERT_EQ(chunks.size(), 10u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].offset, i * 1024);
        EXPECT_EQ(chunks[i].length, 1024u);
        EXPECT_EQ(chunks[i].hash, 14169102344523991076ULL);
    }
}

// Cut points at the block-map parameters, checked against the reference on generated input.
TEST(Chunker, ReproducesTheReferenceCutPointsAtTheBlockMapParameters) {
    struct Case {
        std::size_t size;
        std::size_t count;
        std::uint64_t fold;
    };
    Case const cases[] = {
        {8u << 20, 101, 16481635573347482270ULL},
        {64u << 20, 835, 5972619280055690996ULL},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        auto const data = xorshift_bytes(c.size);
        auto const chunks = chunk_all(data);
        EXPECT_EQ(chunks.size(), c.count);
        EXPECT_EQ(fold(chunks), c.fold);
        auto const all = lengths(chunks);
        ASSERT_GE(all.size(), 8u);
        std::vector<std::size_t> const first(all.begin(), all.begin() + 8);
        // The same first eight lengths are expected at both sizes, so the generated input must
        // begin the same way whatever its size.
        EXPECT_EQ(first, (std::vector<std::size_t>{26094, 126341, 30521, 134492, 78309, 55495, 77105, 69416}));
    }
}

TEST(Chunker, ChunksTileTheInputWithinTheSizeBounds) {
    auto const data = xorshift_bytes(3 << 20, 7);
    // The input is cut to each size in turn, down to a single byte, and the whole 3 MiB is tested
    // last.
    for (std::size_t size : {std::size_t{1}, std::size_t{16'384}, std::size_t{16'385}, std::size_t{262'145},
                             std::size_t{700'001}, data.size()}) {
        SCOPED_TRACE(size);
        auto const chunks = chunk_all(std::span(data).first(size));
        std::size_t offset = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].offset, offset);
            EXPECT_LE(chunks[i].length, kBlockChunkerParams.max_size);
            // The last chunk is exempt from min_size because the input may end before that much is
            // left.
            if (i + 1 < chunks.size()) {
                EXPECT_GE(chunks[i].length, kBlockChunkerParams.min_size);
            }
            offset += chunks[i].length;
        }
        // The offsets run without gap or overlap and add up to the input size.
        EXPECT_EQ(offset, size);
    }
    // Empty input gives no chunks at all.
    EXPECT_TRUE(chunk_all({}).empty());
}

TEST(Chunker, RefusesParametersOutsideTheReferenceRange) {
    std::vector<std::uint8_t> const data(100);
    // Each set, read as minimum, average and maximum, breaks one bound: minimum 63, average 255,
    // maximum 1023, average below minimum, maximum below average, and maximum 16,777,217.
    for (ChunkerParams params : {ChunkerParams{63, 256, 1024}, ChunkerParams{64, 255, 1024},
                                 ChunkerParams{64, 256, 1023}, ChunkerParams{4096, 2048, 65536},
                                 ChunkerParams{64, 4096, 2048}, ChunkerParams{64, 256, 16'777'217}}) {
        EXPECT_FALSE(FastCdc::create(data, params).has_value());
    }
}

}  // namespace
}  // namespace tavrelin_updater
