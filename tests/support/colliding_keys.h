// Keys that all share one value of the standard library's std::hash<std::string> (libstdc++ on a
// 64-bit machine, whose string hash is a Murmur variant with a fixed seed), as a hostile file would
// hold them. A table keyed by that hash puts them all in one bucket, so building it takes
// quadratic time.
//
// The hash starts from seed ^ (length * m) and takes each 8-byte block b as
// state = (state ^ F(b)) * m, with F(b) = mix(b * m) * m, mix(v) = v ^ (v >> 47) and m odd; then it
// mixes the state once more. Every step can be undone, so from any state the second of two blocks
// that reach a chosen state is computed from the first; the pairs whose second block comes out as
// plain text are kept. Two such sets of pairs, one from the start to a state X and one from X to a
// state Y, give every key of the form (pair of the first) + (pair of the second): 32 bytes each.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace test_support {

namespace colliding_detail {

inline constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
inline constexpr std::uint64_t kSeed = 0xc70f6907;

inline std::uint64_t mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse

inline std::uint64_t inverse(std::uint64_t odd) {
    std::uint64_t x = odd;  // Newton's iteration: the correct low bits double each step
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
    return x;
}

inline std::uint64_t enter(std::uint64_t block) { return mix(block * kMul) * kMul; }
inline std::uint64_t step(std::uint64_t state, std::uint64_t block) { return (state ^ enter(block)) * kMul; }

// Printable ASCII that a JSON string holds without escapes, 8 bytes of it.
inline bool plain(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        auto c = static_cast<unsigned char>(v >> (8 * i));
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

// The block whose little-endian value is v (the hash loads blocks that way on x86-64).
inline std::string block(std::uint64_t v) {
    std::string text(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) text[i] = static_cast<char>(v >> (8 * i));
    return text;
}

// `count` distinct 16-byte texts that all take `from` to one state, written to `to`.
inline std::vector<std::string> pairs(std::uint64_t from, std::size_t count, std::mt19937_64& random,
                                      std::uint64_t& to) {
    std::uint64_t const inv = inverse(kMul);
    auto plain_block = [&] {
        for (;;) {
            std::uint64_t v = 0;
            for (int i = 0; i < 8; ++i) v |= std::uint64_t{0x21 + random() % 0x5e} << (8 * i);
            if (plain(v)) return v;
        }
    };
    to = step(step(from, plain_block()), plain_block());
    std::set<std::uint64_t> firsts;
    std::vector<std::string> found;
    while (found.size() < count) {
        std::uint64_t const first = plain_block();
        // (step(from, first) ^ enter(second)) * m == to
        std::uint64_t const wanted = (to * inv) ^ step(from, first);
        std::uint64_t const second = mix(wanted * inv) * inv;
        if (plain(second) && firsts.insert(first).second) found.push_back(block(first) + block(second));
    }
    return found;
}

}  // namespace colliding_detail

// `count` distinct keys of 32 bytes, printable ASCII without quotes or backslashes, that
// std::hash<std::string> maps to one value.
inline std::vector<std::string> colliding_keys(std::size_t count) {
    using namespace colliding_detail;
    std::mt19937_64 random(34);
    auto const side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(count))));
    std::uint64_t middle = 0, end = 0;
    auto const heads = pairs(kSeed ^ (32 * kMul), side, random, middle);
    auto const tails = pairs(middle, side, random, end);
    std::vector<std::string> keys;
    keys.reserve(count);
    for (auto const& head : heads)
        for (auto const& tail : tails)
            if (keys.size() < count) keys.push_back(head + tail);
    return keys;
}

}  // namespace test_support
