/*
 * Parses JSON text into Json values with a recursive Reader, and reads typed fields out of parsed
 * values. parse_json runs the Reader over the whole text; the Reader reports a failure by throwing
 * one of a few local types (a syntax position, too deep, a duplicate key, a number out of range),
 * which only parse_json catches and turns into failed Results with messages. Objects keep their
 * members in document order, and a repeated key either keeps its first place with the last value
 * or is refused. The second half builds error texts, checks an object or array against a
 * RecordForm in Record::read, and then reads its members by key as typed Results.
 */
#include "core/text/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdexcept>
#include <vector>

#include "core/base/keyed_hash.h"
#include "core/text/text.h"

namespace tavrelin_core {
namespace {

// The reader's failures, thrown inside it and turned into texts by parse_json. `byte` counts as
// nlohmann's reader counts: one past the offending byte, or one past a whole unexpected token.
struct SyntaxError {
    std::size_t byte;
};
// Thrown when a number's double is not finite; parse_json reports it without a position.
struct NumberOutOfRange {};
// Thrown only in refuse mode, carrying the repeated key for the message.
struct DuplicateKey {
    std::string key;
};
// Thrown when nesting passes kMaxJsonDepth, checked each time an array or object is entered.
struct TooDeep {};

using Members = Json::object_t::Container;

// Eight bytes at once: whether any of them ends a run of plain string characters (a control
// character, a quote, a backslash, or a byte of a multi-byte character).
bool ends_plain_run(std::uint64_t word) {
    // kOnes copies a byte value into all eight lanes, and kHigh selects the top bit of each lane.
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    // The usual zero-byte test: the result is nonzero exactly when some byte of v is zero.
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    // The same test against 0x20 in each lane: nonzero when some byte is below 0x20. Bytes of 0x80
    // or more are caught by word & kHigh instead.
    std::uint64_t const control = (word - kOnes * 0x20) & ~word & kHigh;
    // XOR with a broadcast quote or backslash turns each matching byte into zero, which has_zero
    // then finds.
    return ((word & kHigh) | control | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

// The byte-by-byte form of the same test, used to finish a run once the eight-byte scan stops.
bool is_plain(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

// Encodes a scalar in one to four bytes. Its only caller, read_escape, passes no surrogate and
// nothing above U+10FFFF. Example: U+00E9 takes the two-byte branch, giving 0xC3 then 0xA9.
void append_utf8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | scalar >> 6));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | scalar >> 12));
        out.push_back(static_cast<char>(0x80 | (scalar >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | scalar >> 18));
        out.push_back(static_cast<char>(0x80 | (scalar >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// Numbers are read in the C locale whatever the desktop's locale is (GTK sets it at start-up).
locale_t c_locale() {
    // Built once on first use and shared. strtod_l then ignores whatever locale the process has
    // set.
    static locale_t const locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

// A recursive reader of one document. Strings are scanned in runs of plain characters, eight bytes
// at a time, so a long string (a logo's data URL, a chunk of a file) costs about a copy.
class Reader {
public:
    // The text is only viewed, so it must outlive the reader.
    Reader(std::string_view text, Duplicates duplicates) : m_text(text), m_refuse(duplicates == Duplicates::Refuse) {}

    // Reads exactly one value. Anything but white space after it goes through unexpected(), so "1
    // 2" fails with byte 3.
    Json document() {
        skip_byte_order_mark();
        Json value = read_value();
        skip_space();
        if (m_at != m_text.size()) unexpected();
        return value;
    }

private:
    // The members an object holds before its keys are looked up in a set rather than one by one.
    static constexpr std::size_t kScannedMembers = 16;

    // Turns a zero-based index into the one-based position that is reported: index 0 is reported
    // as byte 1.
    [[noreturn]] void error_at(std::size_t index) const { throw SyntaxError{index + 1}; }

    // Answers the byte as 0 to 255, or -1 at the end. No expected byte matches -1, so every check
    // also stops at the end of the text.
    int peek() const { return m_at < m_text.size() ? static_cast<unsigned char>(m_text[m_at]) : -1; }

    // A leading byte order mark is skipped; a partial one is refused.
    void skip_byte_order_mark() {
        // Only 0xEF starts a mark. EF BB followed by any other byte fails with byte 3.
        if (peek() != 0xEF) return;
        for (unsigned char expected : {0xBB, 0xBF}) {
            ++m_at;
            if (peek() != expected) error_at(m_at);
        }
        ++m_at;
    }

    void skip_space() {
        while (m_at < m_text.size()) {
            if (!is_ascii_white_space(m_text[m_at])) return;
            ++m_at;
        }
    }

    // The token at m_at is not the one the grammar needs: it is read whole (which may fail on its
    // own), and the error is placed after it.
    [[noreturn]] void unexpected() {
        // Example: for "[1 2]" the array loop calls this at the 2, which is scanned whole and
        // reported as byte 4.
        switch (peek()) {
            // At the end of the text the position is one past its length.
            case -1: throw SyntaxError{m_text.size() + 1};
            case '"': {
                std::string ignored;
                read_string_into(ignored);
                break;
            }
            case '-':
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
                scan_number();
                break;
            // A bad literal such as "nul" fails inside read_literal, at its first wrong byte.
            case 't': case 'f': case 'n': read_literal(); break;
            case '{': case '}': case '[': case ']': case ':': case ',': ++m_at; break;
            // Any other byte is itself the error.
            default: error_at(m_at);
        }
        // m_at now stands just past the token, and its zero-based index is reported as it is.
        throw SyntaxError{m_at};
    }

    // Skips white space first. A wrong token goes through unexpected() for its position.
    void expect(char c) {
        skip_space();
        if (peek() != static_cast<unsigned char>(c)) unexpected();
        ++m_at;
    }

    // Dispatches on the first byte after white space. The default branch needs no return because
    // unexpected() never returns.
    Json read_value() {
        skip_space();
        switch (peek()) {
            case '{': return read_object();
            case '[': return read_array();
            case '"': {
                std::string text;
                read_string_into(text);
                return Json(std::move(text));
            }
            case '-':
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
                return read_number();
            case 't': case 'f': case 'n': return read_literal();
            default: unexpected();
        }
    }

    // Depth rises on entry to each array or object and falls only on a normal exit. An exception
    // abandons the whole reader, so m_depth needs no unwinding.
    void enter() {
        if (++m_depth > kMaxJsonDepth) throw TooDeep{};
    }

    Json read_array() {
        enter();
        // Steps over the bracket that read_value already saw.
        ++m_at;
        Json array = Json::array();
        auto& elements = array.get_ref<Json::array_t&>();
        skip_space();
        // A ']' right after '[' gives an empty array. A trailing comma is refused: after ','
        // read_value meets ']' and calls unexpected().
        if (peek() == ']') {
            ++m_at;
        } else {
            for (;;) {
                elements.push_back(read_value());
                skip_space();
                if (peek() == ',') {
                    ++m_at;
                } else if (peek() == ']') {
                    ++m_at;
                    break;
                } else {
                    unexpected();
                }
            }
        }
        --m_depth;
        return array;
    }

    Json read_object() {
        enter();
        ++m_at;
        Json object = Json::object();
        // Seen as its ordered container, so members can be appended and reached by position.
        auto& members = static_cast<Members&>(object.get_ref<Json::object_t&>());
        // Where each key stands, once the object has grown past a few members (a key repeated many
        // times must not walk the members each time). Keyed: the keys are the document's.
        KeyedMap<std::size_t> places;
        // Below kScannedMembers members, keys are compared one by one. The first lookup made with
        // 16 or more members indexes all of them at once, and from then on each new key is entered
        // as it is appended. Example: with 16 members, reading the 17th key builds an index of 16
        // entries.
        auto find = [&](std::string const& key) -> Json* {
            if (members.size() >= kScannedMembers && places.empty())
                for (std::size_t i = 0; i < members.size(); ++i) places.emplace(members[i].first, i);
            if (!places.empty()) {
                auto found = places.find(key);
                return found == places.end() ? nullptr : &members[found->second].second;
            }
            for (auto& member : members)
                if (member.first == key) return &member.second;
            return nullptr;
        };
        skip_space();
        if (peek() == '}') {
            ++m_at;
            --m_depth;
            return object;
        }
        for (;;) {
            skip_space();
            if (peek() != '"') unexpected();
            std::string key;
            read_string_into(key);
            Json* const existing = find(key);
            // In refuse mode the repeat fails before its value is read, so the error names the key
            // and not some later syntax fault.
            if (existing && m_refuse) throw DuplicateKey{std::move(key)};
            expect(':');
            Json value = read_value();
            // Otherwise the earlier member keeps its position and takes the later value:
            // {"a":1,"b":2,"a":3} gives a=3 first, then b=2.
            if (existing) {
                *existing = std::move(value);  // the first place, the last value
            } else {
                // Entered while key is still intact, before the move below. The index equals the
                // member's position after emplace_back.
                if (!places.empty()) places.emplace(key, members.size());
                members.emplace_back(std::move(key), std::move(value));
            }
            skip_space();
            if (peek() == ',') {
                ++m_at;
            } else if (peek() == '}') {
                ++m_at;
                break;
            } else {
                unexpected();
            }
        }
        --m_depth;
        return object;
    }

    // Chooses the expected word from the first byte and checks it byte by byte. A wrong or missing
    // byte fails at its own position, so "tru" at the end of the text fails with byte 4.
    Json read_literal() {
        char const first = m_text[m_at];
        std::string_view const text = first == 't' ? "true" : first == 'f' ? "false" : "null";
        for (char c : text) {
            if (peek() != static_cast<unsigned char>(c)) error_at(m_at);
            ++m_at;
        }
        if (first == 'n') return Json(nullptr);
        return Json(first == 't');
    }

    void digits() {
        while (peek() >= '0' && peek() <= '9') ++m_at;
    }

    // Checks without consuming; the caller moves past the digit.
    void one_digit_or_fail() {
        if (peek() < '0' || peek() > '9') error_at(m_at);
    }

    // Moves past one number; whether it has a fraction or an exponent.
    bool scan_number() {
        // A leading zero stands alone, so "01" reads 0 and leaves the 1, which document() then
        // refuses with byte 2.
        if (peek() == '-') ++m_at;
        one_digit_or_fail();
        if (peek() == '0') ++m_at;
        else digits();
        bool real = false;
        if (peek() == '.') {
            real = true;
            ++m_at;
            // "1." and "1e" fail at the byte after the mark, which must be a digit.
            one_digit_or_fail();
            digits();
        }
        if (peek() == 'e' || peek() == 'E') {
            real = true;
            ++m_at;
            if (peek() == '+' || peek() == '-') ++m_at;
            one_digit_or_fail();
            digits();
        }
        return real;
    }

    // Integers that fit stay integers (unsigned without a sign); the rest are read as doubles.
    Json read_number() {
        // from_chars fails on overflow, so 18446744073709551616 (one above the uint64 maximum)
        // falls through to strtod_l and becomes a double, as do negatives below the int64 minimum.
        std::size_t const start = m_at;
        bool const real = scan_number();
        std::string_view const token = m_text.substr(start, m_at - start);
        if (!real) {
            if (token.front() == '-') {
                std::int64_t value = 0;
                if (std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc()) return Json(value);
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc()) return Json(value);
            }
        }
        // strtod_l needs a terminated string, and token is a view into the larger text.
        std::string const terminated(token);
        double const value = ::strtod_l(terminated.c_str(), nullptr, c_locale());
        // A value beyond the range of double, such as 1e400, becomes infinity and is refused
        // without a byte position.
        if (!std::isfinite(value)) throw NumberOutOfRange{};
        return Json(value);
    }

    // Appends the string at m_at (its opening quote) to `out` and moves past its closing quote.
    void read_string_into(std::string& out) {
        ++m_at;
        std::size_t const size = m_text.size();
        char const* const data = m_text.data();
        for (;;) {
            std::size_t run = m_at;
            // Whole eight-byte words are tested first. The scan stops at the first word holding a
            // byte that needs attention, or when fewer than eight bytes remain.
            for (std::uint64_t word = 0; run + 8 <= size; run += 8) {
                std::memcpy(&word, data + run, 8);
                if (ends_plain_run(word)) break;
            }
            while (run < size && is_plain(static_cast<unsigned char>(data[run]))) ++run;
            // The plain bytes are appended in one go; the byte that stopped the run then decides
            // what follows.
            out.append(data + m_at, run - m_at);
            m_at = run;
            int const c = peek();
            if (c == '"') {
                ++m_at;
                return;
            }
            if (c == '\\') {
                read_escape(out);
            } else if (c < 0x20) {
                error_at(m_at);  // a control character, or the end of the text
            } else {
                // Only bytes of 0x80 or more get here, because the quote, the backslash, control
                // characters and the end of the text were handled above.
                read_multibyte(out);
            }
        }
    }

    // One character of two to four bytes, well formed: no overlong form, no surrogate, at most
    // U+10FFFF. An error names the first byte that cannot go on.
    void read_multibyte(std::string& out) {
        auto const read = read_utf8(m_text, m_at);
        if (!read) error_at(m_at + read.prefix);
        out.append(m_text.data() + m_at, read.length);
        m_at += read.length;
    }

    // Four hexadecimal digits after "\u".
    char32_t read_code_unit() {
        char32_t unit = 0;
        for (int k = 0; k < 4; ++k) {
            // The end of the text fails like a non-hex byte, and the error is placed at that byte.
            int const digit = m_at < m_text.size() ? hex_digit_value(m_text[m_at]) : -1;
            if (digit < 0) error_at(m_at);
            // Each digit shifts in four bits: "00e9" builds 0xE9.
            unit = unit << 4 | static_cast<char32_t>(digit);
            ++m_at;
        }
        return unit;
    }

    // m_at moves past the escape letter before the switch, so an unknown letter is reported at its
    // own position through m_at - 1. At the end of the text this gives the text size plus one, as
    // elsewhere.
    void read_escape(std::string& out) {
        ++m_at;
        int const c = peek();
        ++m_at;
        switch (c) {
            case '"': out.push_back('"'); return;
            case '\\': out.push_back('\\'); return;
            case '/': out.push_back('/'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'u': break;
            default: error_at(m_at - 1);
        }
        char32_t unit = read_code_unit();
        // A low surrogate may only follow a high one. Alone, it is reported at its last hex digit.
        if (unit >= 0xDC00 && unit <= 0xDFFF) error_at(m_at - 1);  // a low surrogate alone
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            for (char expected : {'\\', 'u'}) {
                if (peek() != static_cast<unsigned char>(expected)) error_at(m_at);
                ++m_at;
            }
            char32_t const low = read_code_unit();
            if (low < 0xDC00 || low > 0xDFFF) error_at(m_at - 1);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
    }

    std::string_view m_text;
    // Index of the next unread byte. It may equal the text size, and goes past it only on the way
    // to an error.
    std::size_t m_at = 0;
    std::size_t m_depth = 0;
    bool m_refuse;
};

}  // namespace

// The Reader's failure types are caught here and nowhere else. Any other exception passes to the
// caller.
Result<Json> parse_json(std::string_view text, Duplicates duplicates) {
    try {
        return Reader(text, duplicates).document();
    } catch (TooDeep const&) {
        return fail("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } catch (DuplicateKey const& duplicate) {
        // The key is shown as a JSON string, so quotes and control characters in it come out
        // escaped.
        return fail("duplicate key " + to_json_text(Json(duplicate.key)));
    } catch (SyntaxError const& error) {
        return fail("invalid JSON at byte " + std::to_string(error.byte));
    } catch (NumberOutOfRange const&) {
        return fail("invalid JSON");
    }
}

std::string to_json_text(Json const& value) {
    // Compact output with indent -1. Invalid UTF-8 in strings is replaced instead of making dump
    // throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_text(SortedJson const& value) {
    return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

// Signed, unsigned and floating values all answer "number". The default branch covers the
// library's other kinds, such as binary.
std::string_view json_type_name(Json const& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "value";
    }
}

// ---- Records ----------------------------------------------------------------------------------

namespace {

bool is_unsigned_integer(Json const& value) {
    // A document's non-negative integers are read as unsigned; a value built in code may be signed.
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Picks the getter by the stored kind, so a large unsigned value is not printed through int64.
std::string integer_text(Json const& value) {
    return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                      : std::to_string(value.get<std::int64_t>());
}

}  // namespace

// With Quoting::Json a boolean or number also shows its text, so true gives "boolean `true`". With
// Quoting::Kind a float is named "floating point".
std::string invalid_type(Json const& value, std::string_view expected, Quoting quoting) {
    std::string kind(json_type_name(value));
    if (quoting == Quoting::Kind && value.is_number_float()) kind = "floating point";
    if (quoting == Quoting::Json && (value.is_boolean() || value.is_number())) kind += " `" + to_json_text(value) + "`";
    return "invalid type: " + kind + ", expected " + std::string(expected);
}

std::string invalid_value(Json const& value, std::string_view expected, Quoting quoting) {
    std::string shown = to_json_text(value);
    // With Quoting::Kind an integer is shown by kind, as in "integer `7`". Otherwise the value's
    // JSON text is shown, with quotes for strings.
    if (quoting == Quoting::Kind && value.is_number_integer()) shown = "integer `" + integer_text(value) + "`";
    return "invalid value: " + shown + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

namespace {

// "unknown {what} `{text}`, expected one of `a`, `b`".
std::string unknown_name(std::string_view what, std::string_view text, std::span<const std::string_view> names) {
    // Each name is put in backquotes and the names are joined with ", ". With no names, the text
    // ends after "expected one of ".
    std::string out = "unknown " + std::string(what) + " `" + std::string(text) + "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return out;
}

}  // namespace

std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
    return unknown_name("variant", text, variants);
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
    return unknown_name("field", key, keys);
}

// Answers null for a value that is not an object, so callers may pass any value.
Json const* find_member(Json const& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// A missing member and one of the wrong type both answer nullopt, so the caller cannot tell them
// apart.
std::optional<std::string> text_member(Json const& value, std::string_view key) {
    Json const* found = find_member(value, key);
    if (!found || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<bool> boolean_member(Json const& value, std::string_view key) {
    Json const* found = find_member(value, key);
    if (!found || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

Result<std::string> read_text(Json const& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

// A negative integer, or one above max, fails as an invalid value; anything else, floats included,
// fails as an invalid type. With max 10: 11 and -1 are invalid values, and 1.5 is an invalid type.
Result<std::uint64_t> read_unsigned(Json const& value, std::uint64_t max, std::string_view expected) {
    if (is_unsigned_integer(value) && value.get<std::uint64_t>() <= max) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return fail(invalid_value(value, expected));
    return fail(invalid_type(value, expected));
}

// Any number, integer or float, is converted to double, and large integers may lose precision.
Result<double> read_number(Json const& value, std::string_view expected) {
    if (!value.is_number()) return fail(invalid_type(value, expected));
    return value.get<double>();
}

Result<bool> read_boolean(Json const& value) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

// Answers the index of the matching name in variants. Names must match exactly, case included.
Result<std::size_t> read_variant(Json const& value, std::span<const std::string_view> variants,
                                 std::string_view expected) {
    if (!value.is_string()) return fail(invalid_type(value, expected));
    auto const& name = value.get_ref<std::string const&>();
    for (std::size_t i = 0; i < variants.size(); ++i)
        if (variants[i] == name) return i;
    return fail(unknown_variant(name, variants));
}

// An array is accepted in place of an object unless the form refuses arrays, and its length must
// lie between fewest and keys.size(). Example: with keys a, b, c, required 1 and OptionalTail,
// lengths 1 to 3 pass and 0 and 4 fail. In any other array mode all three are needed.
Result<Record> Record::read(Json const& value, RecordForm const& form) {
    using Arrays = RecordForm::Arrays;
    if (value.is_array() && form.arrays != Arrays::Refused) {
        std::size_t const fewest = form.arrays == Arrays::OptionalTail ? form.required : form.keys.size();
        // The form's longer text, when set, is used as the message only for arrays that are too
        // long.
        if (value.size() > form.keys.size() && !form.longer.empty())
            return fail(invalid_length(value.size(), form.longer));
        if (value.size() < fewest || value.size() > form.keys.size())
            return fail(invalid_length(value.size(), std::string(form.name) + " with " +
                                                         std::to_string(form.keys.size()) + " elements"));
        return Record(value, form);
    }
    if (!value.is_object()) return fail(invalid_type(value, form.name));
    // Unknown keys are checked before required ones, so an object with both faults reports the
    // unknown key.
    if (form.unknown == RecordForm::Unknown::Refused)
        for (auto const& [key, member] : value.items())
            if (std::ranges::find(form.keys, key) == form.keys.end()) return fail(unknown_field(key, form.keys));
    // The first form.required keys are the required ones. A member holding null still counts as
    // present here.
    for (std::size_t i = 0; i < form.required; ++i)
        if (!find_member(value, form.keys[i])) return fail(missing_field(form.keys[i]));
    return Record(value, form);
}

// Finds the key's index in the form. For an array record that index picks the element, with null
// past the end; for an object the member is looked up by name. A key the form does not list throws
// logic_error.
Json const* Record::member(std::string_view key) const {
    for (std::size_t i = 0; i < m_form->keys.size(); ++i) {
        if (m_form->keys[i] != key) continue;
        if (m_value->is_array()) return i < m_value->size() ? &(*m_value)[i] : nullptr;
        return find_member(*m_value, key);
    }
    throw std::logic_error("the record " + std::string(m_form->name) + " has no key `" + std::string(key) + "`");
}

// After a successful read(), an absent member can only be a key past the required ones, which this
// call treats as a programming error.
Json const& Record::required(std::string_view key) const {
    Json const* found = member(key);
    if (!found) throw std::logic_error("`" + std::string(key) + "` is not a required key of " + std::string(m_form->name));
    return *found;
}

Json const* Record::optional(std::string_view key) const {
    Json const* found = member(key);
    // A member holding null counts as absent, for object members and array elements alike.
    return found && !found->is_null() ? found : nullptr;
}

Result<std::string> Record::text(std::string_view key) const { return read_text(required(key)); }

// Absent or null answers an empty optional. A present member of another type fails through
// read_text.
Result<std::optional<std::string>> Record::optional_text(std::string_view key) const {
    Json const* found = optional(key);
    if (!found) return std::optional<std::string>();
    return TRY(read_text(*found));
}

Result<std::uint64_t> Record::unsigned_integer(std::string_view key, std::uint64_t max, std::string_view expected) const {
    return read_unsigned(required(key), max, expected);
}

Result<std::optional<std::uint64_t>> Record::optional_unsigned(std::string_view key, std::uint64_t max,
                                                               std::string_view expected) const {
    Json const* found = optional(key);
    if (!found) return std::optional<std::uint64_t>();
    return TRY(read_unsigned(*found, max, expected));
}

Result<double> Record::number(std::string_view key, std::string_view expected) const {
    return read_number(required(key), expected);
}

Result<bool> Record::boolean(std::string_view key) const { return read_boolean(required(key)); }

// Fails at the first element that is not a string, with that element's type in the message.
Result<std::vector<std::string>> Record::texts(std::string_view key) const {
    Json const& found = required(key);
    if (!found.is_array()) return fail(invalid_type(found, "a sequence"));
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto const& element : found) out.push_back(TRY(read_text(element)));
    return out;
}

// Null or absent gives an empty list; otherwise the same checks as texts apply.
Result<std::vector<std::string>> Record::optional_texts(std::string_view key) const {
    if (!optional(key)) return std::vector<std::string>();
    return texts(key);
}

}  // namespace tavrelin_core
