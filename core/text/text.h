// Text rules shared by records and messages: reading UTF-8, paths shown as text, Unicode trimming,
// ASCII classes, white space and case, hexadecimal, base64, lines and pieces.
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

// One character read from UTF-8 text at a byte offset. Well-formed means Unicode's table of
// well-formed sequences: no overlong forms, no surrogates, nothing above U+10FFFF.
struct Utf8Char {
    char32_t point = 0;      // the code point, when well formed
    std::size_t length = 0;  // its bytes (1 for ASCII); 0 when the bytes there are not well formed
    // When not: how many bytes there start a well-formed sequence (0 when the first byte starts
    // none), so the first byte that cannot go on is at the offset plus `prefix`.
    std::size_t prefix = 0;
    bool truncated = false;  // when not: the text ends inside a sequence well formed so far

    [[nodiscard]] explicit operator bool() const { return length != 0; }
    // When not well formed: the length of the maximal invalid subpart, what one U+FFFD replaces.
    [[nodiscard]] std::size_t invalid_length() const { return prefix == 0 ? 1 : prefix; }
};

// Reads the character at `at` (less than the text's size). Inline: writers and readers call it for
// every character that is not ASCII.
[[nodiscard]] inline Utf8Char read_utf8(std::string_view text, std::size_t at) {
    auto const lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1};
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
    else return {};
    char32_t point = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= text.size()) return {0, 0, k, true};
        auto const byte = static_cast<unsigned char>(text[at + k]);
        if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return {0, 0, k, false};
        point = point << 6 | (byte & 0x3F);
    }
    return {point, length};
}

// The code point at `at`, moving `at` past it; none (and `at` unchanged) when the bytes there are
// not well-formed UTF-8.
[[nodiscard]] inline std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
    auto const read = read_utf8(text, at);
    if (!read) return std::nullopt;
    at += read.length;
    return read.point;
}

// A byte that continues a UTF-8 sequence (10xxxxxx) and so starts no character.
[[nodiscard]] constexpr bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// The start of the character holding byte `at` of UTF-8 text: `at` moved back over continuation
// bytes, not past the text's start.
[[nodiscard]] constexpr std::size_t utf8_character_start(std::string_view text, std::size_t at) {
    while (at > 0 && is_utf8_continuation(text[at])) --at;
    return at;
}

// Whether a code point has the Unicode White_Space property.
[[nodiscard]] constexpr bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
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

// ASCII character classes, the same in every locale: for protocol and file text, never <cctype>.
[[nodiscard]] constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The sets of ASCII white space. Json: space, tab, line feed and carriage return, JSON's white
// space and the blanks around a field of a file or a protocol line. C: those, vertical tab and form
// feed, C's isspace in the "C" locale (the words of a system table).
enum class WhiteSpace { Json, C };
[[nodiscard]] constexpr bool is_ascii_white_space(char c, WhiteSpace set = WhiteSpace::Json) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || (set == WhiteSpace::C && (c == '\v' || c == '\f'));
}
// `text` without the ASCII white space (WhiteSpace::Json) at either end.
[[nodiscard]] std::string_view trim_ascii_white_space(std::string_view text);
[[nodiscard]] constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] constexpr bool is_ascii_alphanumeric(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// The value of a hexadecimal digit of either case; -1 for any other byte.
[[nodiscard]] constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
[[nodiscard]] constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }
// The hexadecimal digit of the low four bits of `value`, lower-case or upper-case.
[[nodiscard]] constexpr char hex_digit_lower(unsigned value) { return "0123456789abcdef"[value & 0xF]; }
[[nodiscard]] constexpr char hex_digit_upper(unsigned value) { return "0123456789ABCDEF"[value & 0xF]; }

// ASCII letters lower-cased; every other byte (those of UTF-8 sequences included) unchanged.
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] std::string ascii_lower(std::string_view text);
// Whether two texts are equal once their ASCII letters are lower-cased.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// What a line keeps of a carriage return that ends it.
enum class CarriageReturn {
    Keep,           // part of the line
    DropBeforeLf,   // dropped before a line feed; a text's last line without one keeps it
    DropAtLineEnd,  // dropped before a line feed and at the end of the text
};
// The next line of `rest`, which moves past it and its line feed; none once `rest` is empty. Lines
// end at a line feed, and a final line feed starts no empty line: "a\n\nb\n" is "a", "", "b".
[[nodiscard]] std::optional<std::string_view> next_line(std::string_view& rest, CarriageReturn carriage_return);
// The next piece of `rest` up to the byte `separator`, which moves past it and its separator; none
// once `rest` is empty. A final separator starts no empty piece: "a,,b," is "a", "", "b".
[[nodiscard]] std::optional<std::string_view> next_piece(std::string_view& rest, char separator);
// All the lines of `text`, as next_line reads them.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn carriage_return);

// A byte count as people read it, the way the web interface shows sizes: "999 bytes", "1 byte",
// then decimal units with one decimal ("1.5 kB", "20.5 MB", "148.0 MB"; 1 MB = 1,000,000 bytes).
[[nodiscard]] std::string size_text(std::uint64_t bytes);

}  // namespace tavrelin_core
