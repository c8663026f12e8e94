/*
 * Implements the text helpers declared in text.h. UTF-8 checking, lossy repair and Unicode
 * trimming all walk the bytes with read_utf8, moving on by each character's length or, past a bad
 * sequence, by its maximal invalid subpart. Base64 and hexadecimal convert between bytes and ASCII
 * digits with fixed alphabets, and base64 decoding refuses anything but canonical input.
 * next_piece and next_line consume a string_view in place, so split_lines is next_line in a loop.
 */
#include "core/text/text.h"

#include <cstdio>

#include <array>

namespace tavrelin_core {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto const read = read_utf8(bytes, i);
        if (!read) return false;
        i += read.length;
    }
    return true;
}

// Stops at the first bad sequence; a text cut off inside a sequence well formed so far reports no
// length, which tells a cut-short input apart from bytes that can never be valid.
std::optional<Utf8Error> utf8_error(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto const read = read_utf8(bytes, i);
        if (!read)
            return Utf8Error{i, read.truncated ? std::nullopt : std::optional<std::size_t>(read.invalid_length())};
        i += read.length;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto const read = read_utf8(bytes, i);
        if (!read) {
            // U+FFFD in UTF-8. Skipping by invalid_length gives one replacement per maximal
            // invalid subpart: E2 82 41 becomes U+FFFD then "A", since 41 cannot continue E2 82.
            out += "\xEF\xBF\xBD";
            i += read.invalid_length();
            continue;
        }
        out.append(bytes.substr(i, read.length));
        i += read.length;
    }
    return out;
}

std::string path_text(std::filesystem::path const& path) { return utf8_lossy(path.native()); }

std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto const read = read_utf8(text, start);
        if (!read || !is_unicode_white_space(read.point)) break;
        start += read.length;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Steps back from the last byte to the start of its character, without going below
        // `start`; unless the bytes from there to `end` read as exactly one well-formed character,
        // the scan stops, so a stray continuation byte counts as non-space.
        std::size_t const begin = start + utf8_character_start(text.substr(start), end - 1 - start);
        auto const read = read_utf8(text, begin);
        if (read.length != end - begin || !is_unicode_white_space(read.point)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Four characters per started group of three bytes: 4 bytes give 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // 24 bits from three bytes, split into four 6-bit alphabet indices.
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three and "=": the byte 0x4D gives
    // "TQ==".
    if (auto rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Padding is required, so an unpadded length such as 6 fails here.
    if (text.size() % 4 != 0) return std::nullopt;
    // The reverse table marks every byte outside the alphabet, "=" included, as -1.
    std::array<int, 256> value;
    value.fill(-1);
    for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(kBase64[k])] = k;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int padding = 0;
        // Padding counts only in the last group and only at its end; "=" anywhere else reads as -1
        // and fails. A lone "=" in the third position counts as none.
        if (last) padding = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
        std::uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            // Padded positions contribute zero bits. "TQ==" gives group 0x4D0000, low 16 bits
            // zero, so 0x4D; "TR==" leaves 0x1000 and is refused below.
            int v = k >= 4 - padding ? 0 : value[static_cast<unsigned char>(text[i + k])];
            if (v < 0) return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
        // Canonical form: the bits that padding leaves over must be zero.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    }
    return out;
}

namespace {

// The high four bits go first; the digit functions mask to the low four, so b itself gives the low
// digit.
std::string hex(std::span<const std::uint8_t> bytes, char (*digit)(unsigned)) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digit(b >> 4);
        out += digit(b);
    }
    return out;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) { return hex(bytes, hex_digit_lower); }
std::string hex_upper(std::span<const std::uint8_t> bytes) { return hex(bytes, hex_digit_upper); }

std::string_view trim_ascii_white_space(std::string_view text) {
    while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::optional<std::string_view> next_piece(std::string_view& rest, char separator) {
    if (rest.empty()) return std::nullopt;
    auto const end = rest.find(separator);
    auto const piece = rest.substr(0, end);
    // With no separator the whole rest is taken; otherwise the separator is skipped too, so "a,"
    // leaves rest empty and the next call gives none.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return piece;
}

std::optional<std::string_view> next_line(std::string_view& rest, CarriageReturn carriage_return) {
    std::size_t const before = rest.size();
    auto line = next_piece(rest, '\n');
    if (!line) return std::nullopt;
    bool const ended = before > line->size();  // a line feed followed it
    // DropBeforeLf keeps a final "\r" with no line feed after it: the text "a\r" stays "a\r",
    // while "a\r\n" gives "a".
    bool const drop = carriage_return == CarriageReturn::DropAtLineEnd ||
                      (carriage_return == CarriageReturn::DropBeforeLf && ended);
    if (drop && line->ends_with('\r')) line->remove_suffix(1);
    return line;
}

std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn carriage_return) {
    std::vector<std::string_view> lines;
    while (auto line = next_line(text, carriage_return)) lines.push_back(*line);
    return lines;
}

std::string size_text(std::uint64_t bytes) {
    // Plain bytes below 1000, singular only for exactly 1.
    if (bytes < 1000) return bytes == 1 ? "1 byte" : std::to_string(bytes) + " bytes";
    static constexpr char const* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    // 1500 bytes gives 1.5 kB. The loop stops at EB, the last unit; the uint64 maximum is about
    // 18.4 EB, so it fits.
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // 999,950 bytes reads "1.0 MB", not "1000.0 kB".
    while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
        value /= 1000.0;
        ++unit;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Only ASCII letters fold, so letters of UTF-8 sequences must match byte for byte.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace tavrelin_core
