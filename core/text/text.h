// Text rules shared by records and messages: paths shown as text, Unicode trimming, ASCII case,
// hexadecimal, base64.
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

// Where bytes stop being valid UTF-8: the offset of the first sequence that is not, and the length
// of its maximal invalid subpart, or none when the text ends inside a sequence valid so far.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_length;
    bool operator==(Utf8Error const&) const = default;
};
// None when all of `bytes` is valid UTF-8.
[[nodiscard]] std::optional<Utf8Error> utf8_error(std::string_view bytes);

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

// Lower-case and upper-case hexadecimal of bytes, two digits a byte.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hex_upper(std::span<const std::uint8_t> bytes);

// The value of a hexadecimal digit of either case; -1 for any other byte.
[[nodiscard]] constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
[[nodiscard]] constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// ASCII letters lower-cased; every other byte (those of UTF-8 sequences included) unchanged.
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] std::string ascii_lower(std::string_view text);
// Whether two texts are equal once their ASCII letters are lower-cased.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace tavrelin_core
