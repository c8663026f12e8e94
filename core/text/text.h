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
// The length of the well-formed UTF-8 sequence at `at` (1 for an ASCII byte), or 0 when the bytes
// there are not one; then `bad` is the length of its maximal invalid subpart (at least 1) and
// `ended` (when given) says whether the text ends inside a sequence valid so far. The
// ranges are those of Unicode's table of well-formed sequences: no overlong forms, no surrogates,
// nothing above U+10FFFF. Inline: writers call it for every character that is not ASCII.
[[nodiscard]] inline std::size_t utf8_sequence(std::string_view text, std::size_t at, std::size_t& bad,
                                                 bool* ended = nullptr) {
    auto const lead = static_cast<unsigned char>(text[at]);
    bad = 1;
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xEE && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= text.size()) {
            if (ended) *ended = true;
            return 0;
        }
        auto const byte = static_cast<unsigned char>(text[at + k]);
        if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return 0;
        bad = k + 1;
    }
    return length;
}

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

// A byte count as people read it, the way the web interface shows sizes: "999 bytes", "1 byte",
// then decimal units with one decimal ("1.5 kB", "20.5 MB", "148.0 MB"; 1 MB = 1,000,000 bytes).
[[nodiscard]] std::string size_text(std::uint64_t bytes);

}  // namespace tavrelin_core
