/*
 * Tests the keyed hashing. siphash must match SipHash-2-4's published values, and KeyedSet, hashed
 * by KeyedHash, must spread strings that share one std::hash value.
 */
#include "core/base/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/colliding_keys.h"

namespace {

using tavrelin_core::KeyedHash;
using tavrelin_core::siphash;
using tavrelin_core::SipKey;

TEST(KeyedHash, SipHashGivesThePublishedValues) {
    // Key 00 01 .. 0f, messages 00 01 .. (n-1): SipHash-2-4's published 64-bit values.
    SipKey const key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    struct Case {
        std::size_t length;
        std::uint64_t expected;
    };
    // Lengths 0, 1, 7, 8, 15 and 63 cover an empty message, a short last block and exact ends of
    // 8-byte blocks.
    Case const cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {7, 0xab0200f58b01d137ULL},
                          {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL}};
    std::string message;
    for (auto const& c : cases) {
        message.clear();
        // The message holds the bytes 0, 1, ..., length - 1.
        for (std::size_t i = 0; i < c.length; ++i) message += static_cast<char>(i);
        EXPECT_EQ(siphash(key, message, 2, 4), c.expected) << c.length;
    }
}

TEST(KeyedHash, KeysThatCollideInTheStandardHashSpreadOverTheBuckets) {
    auto const keys = test_support::colliding_keys(4096);
    ASSERT_EQ(keys.size(), 4096u);
    tavrelin_core::KeyedSet set(keys.begin(), keys.end());
    EXPECT_EQ(set.size(), keys.size());
    std::size_t largest = 0;
    for (std::size_t b = 0; b < set.bucket_count(); ++b) largest = std::max(largest, set.bucket_size(b));
    // Under std::hash, all 4096 keys would crowd into one bucket. No bucket holding more than 16
    // shows the keyed hash separates them.
    EXPECT_LE(largest, 16u);
    // Looked up without a copy of the key, and the same in every call within the process.
    EXPECT_TRUE(set.contains(std::string_view(keys[7])));
    // A std::string and a string_view of the same text hash alike, which is what lets contains
    // take a string_view.
    EXPECT_EQ(KeyedHash{}(keys[7]), KeyedHash{}(std::string(keys[7])));
    EXPECT_NE(KeyedHash{}(keys[7]), KeyedHash{}(keys[8]));
}

}  // namespace
