// Small fixtures for the updater tests: deterministic bytes and a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>
#include "tests/support/test_env.h"

namespace tavrelin_updater_test {

// Little-endian 64-bit words of the xorshift64 sequence (13, 7, 17) from `seed`.
inline std::vector<std::uint8_t> xorshift_bytes(std::size_t size, std::uint64_t seed = 88172645463325252ULL) {
    std::vector<std::uint8_t> out(size);
    std::uint64_t x = seed;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<std::uint8_t>(x >> (8 * b));
    }
    return out;
}

inline std::span<const std::uint8_t> as_bytes_of(std::string const& text) {
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

using test_env::TempDir;

}  // namespace tavrelin_updater_test
