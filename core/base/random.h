// Randomness from the kernel (getrandom); never a non-cryptographic generator.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrelin_core {

// Fills `out` from getrandom(2); aborts the process if the kernel cannot supply randomness,
// since every caller (tokens, identifiers) would otherwise be predictable.
void random_bytes(std::span<std::uint8_t> out);

using Uuid = std::array<std::uint8_t, 16>;

// A random version-4 UUID (version nibble 4, variant bits 10).
[[nodiscard]] Uuid uuid_v4();
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case, 36 characters.
[[nodiscard]] std::string uuid_hyphenated(Uuid const& id);
// 32 lower-case hexadecimal digits without hyphens.
[[nodiscard]] std::string uuid_simple(Uuid const& id);
// Parses the 36-character hyphenated form (either case); false when the text is anything else.
[[nodiscard]] bool parse_uuid(std::string_view text, Uuid& out);

// The 62 characters of a random name: A-Z, a-z and 0-9.
inline constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `length` characters drawn uniformly from kNameAlphabet, for the unique part of temporary and
// backup names. Unbiased: kernel random bytes go through append_name_characters, which rejects
// the bytes that would favour some characters.
[[nodiscard]] std::string random_name(std::size_t length);

// The mapping random_name applies to its random bytes, given here for tests: a byte below 248
// (4 × 62) gives kNameAlphabet[byte % 62], a larger byte is skipped. Appends to `name` until it is
// `length` characters long or the bytes run out; answers how many bytes were used.
std::size_t append_name_characters(std::string& name, std::span<const std::uint8_t> bytes, std::size_t length);

// The launch's API token: two random v4 UUIDs in simple form, joined: 64 lower-case hex characters.
[[nodiscard]] std::string api_token();

}  // namespace tavrelin_core
