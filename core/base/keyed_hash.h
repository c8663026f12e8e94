// Hashing for tables keyed by outside input (keys of a JSON document, names from a folder or an
// archive): SipHash under a key drawn from the kernel once per process, so that nobody outside can
// choose keys that all land in one bucket and make every insertion walk the others.
//
//   tavrelin_core::KeyedMap<std::size_t> places;   // std::unordered_map<std::string, std::size_t>
//   places.find(std::string_view("name"));          // looked up without a copy of the key
//
// Tables keyed by values the program makes itself (process ids, its own receipts) need none of this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tavrelin_core {

using SipKey = std::array<std::uint64_t, 2>;

// SipHash-c-d of `bytes` under `key` (c compression rounds per 8 bytes, d finalisation rounds).
// KeyedHash uses SipHash-1-3; SipHash-2-4 is the form whose published values the tests check.
[[nodiscard]] std::uint64_t siphash(SipKey const& key, std::string_view bytes, int c_rounds, int d_rounds);

// This process's key: 16 random bytes from the kernel, drawn at the first use.
[[nodiscard]] SipKey const& process_hash_key();

struct KeyedHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return static_cast<std::size_t>(siphash(process_hash_key(), text, 1, 3));
    }
};

template <class Value>
using KeyedMap = std::unordered_map<std::string, Value, KeyedHash, std::equal_to<>>;
using KeyedSet = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;
// Keys that refer to text kept elsewhere, which must outlive the set.
using KeyedViewSet = std::unordered_set<std::string_view, KeyedHash, std::equal_to<>>;

}  // namespace tavrelin_core
