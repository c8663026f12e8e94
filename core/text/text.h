// Text rules shared by records and messages: paths shown as text, Unicode trimming, base64.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrelin_core {

// Valid UTF-8 stays as it is; every invalid sequence becomes U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// A path's raw bytes as text, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(std::filesystem::path const& path);

// Removes leading and trailing characters with the Unicode White_Space property (not just ASCII).
// The input must be valid UTF-8; invalid bytes are treated as non-space.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

// RFC 4648 base64 with the standard alphabet and padding.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict decoding: standard alphabet, padding required, no white space, and the unused bits of the
// last group must be zero (canonical form only). Nothing on any deviation.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Lower-case hexadecimal of bytes.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace tavrelin_core
