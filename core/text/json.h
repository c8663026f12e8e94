// Strict JSON reading into nlohmann::json values.
// parse_json is our own reader: strings must be well-formed UTF-8 without control characters,
// nesting is bounded, and files and arguments that must refuse duplicate keys read with
// Duplicates::Refuse (nlohmann's own parser keeps the last of two equal keys). Its values, and the
// byte its errors name, are those nlohmann's parser gives for the same text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tavrelin_core {

// Objects keep their members in insertion order, so replies and records are written in the order
// their fields are declared.
using Json = nlohmann::ordered_json;
// Objects ordered by key (ascending byte order), for records that are written sorted.
using SortedJson = nlohmann::json;

enum class Duplicates { Keep, Refuse };

// The deepest nesting of arrays and objects a document may have. Readers and writers of JSON values
// recurse, so a deeper document from a page or a file is refused while it is read.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses one whole JSON document (a leading byte order mark is skipped). Errors are short English
// reasons ("duplicate key \"x\"", "invalid JSON at byte 12"); the input text is never echoed back.
[[nodiscard]] Result<Json> parse_json(std::string_view text, Duplicates duplicates = Duplicates::Refuse);

// Compact JSON text. Invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
[[nodiscard]] std::string to_json_text(Json const& value);
[[nodiscard]] std::string to_json_text(SortedJson const& value);

// The JSON type name used in reader messages: "null", "boolean", "number", "string", "array", "object".
[[nodiscard]] std::string_view json_type_name(Json const& value);

// ---- Records ----------------------------------------------------------------------------------
// A record is read from a JSON object, its members by name in any order (unknown ones skipped), or,
// where its form allows, from an array of its members in the order of its keys. Every reader of a
// record or an argument refuses in the same words, made by the functions below:
//
//     constexpr std::string_view kKeys[] = {"name", "tables"};
//     constexpr RecordForm kReport{"struct Report", kKeys, 2};
//     auto record = TRY(Record::read(value, kReport));
//     Report report{TRY(record.text("name")), record.required("tables")};

// How a reason names the value it refuses. Kind: its kind alone ("invalid type: floating point,
// expected u8", "invalid value: integer `256`, expected u8"), as records say it. Json: a boolean or
// a number quoted as JSON ("invalid type: number `1`, expected a boolean", "invalid value: -1,
// expected a non-negative integer"), as the command table's argument checks say it.
enum class Quoting { Kind, Json };

// "invalid type: {kind}, expected {expected}".
[[nodiscard]] std::string invalid_type(Json const& value, std::string_view expected, Quoting quoting = Quoting::Kind);
// "invalid value: {value}, expected {expected}", for a value of the right type out of range.
[[nodiscard]] std::string invalid_value(Json const& value, std::string_view expected, Quoting quoting = Quoting::Kind);
// "invalid length {length}, expected {expected}".
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `{key}`".
[[nodiscard]] std::string missing_field(std::string_view key);
// "unknown variant `{text}`, expected one of `a`, `b`".
[[nodiscard]] std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants);
// "unknown field `{key}`, expected one of `a`, `b`".
[[nodiscard]] std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);

// The member `key` of `value`; nullptr when `value` is not an object or has no such member.
[[nodiscard]] Json const* find_member(Json const& value, std::string_view key);
// The text of the member `key` of `value`, or nothing: none when `value` is not an object, has no
// such member, or the member is not a string. For lenient readers of what a page or a script gave;
// a record reads its members with Record.
[[nodiscard]] std::optional<std::string> text_member(Json const& value, std::string_view key);
// The same for a boolean member.
[[nodiscard]] std::optional<bool> boolean_member(Json const& value, std::string_view key);

// A JSON string's text, else invalid_type(..., "a string").
[[nodiscard]] Result<std::string> read_text(Json const& value);
// A JSON integer from 0 to `max`: invalid_value for another integer, invalid_type for any other
// value; `expected` names the type ("u8").
[[nodiscard]] Result<std::uint64_t> read_unsigned(Json const& value, std::uint64_t max, std::string_view expected);
// Any JSON number, integers converted; invalid_type for another value (`expected` names the type: "f64").
[[nodiscard]] Result<double> read_number(Json const& value, std::string_view expected);
// A JSON boolean, else invalid_type(..., "a boolean").
[[nodiscard]] Result<bool> read_boolean(Json const& value);
// The index of the variant a JSON string names: unknown_variant for another name, invalid_type for
// any other value (`expected` names the enumeration: "enum Channel").
[[nodiscard]] Result<std::size_t> read_variant(Json const& value, std::span<const std::string_view> variants,
                                               std::string_view expected);

struct RecordForm {
    // How the array form is taken: not at all, with every key, or with the keys after the
    // required ones left out at will.
    enum class Arrays { Refused, Whole, OptionalTail };
    // What becomes of an object's members that are not among the keys.
    enum class Unknown { Skipped, Refused };

    std::string_view name;                   // named by the reasons: "struct StartupBrand"
    std::span<const std::string_view> keys;  // every member the reader takes, in the array's order
    std::size_t required;                    // the first `required` keys must be present
    Arrays arrays = Arrays::Whole;
    Unknown unknown = Unknown::Skipped;      // Refused: unknown_field names the first, before any missing key
    // What an array longer than the keys is expected to be; empty: the form's own "{name} with {n} elements".
    std::string_view longer = {};
};

// One record whose form has been checked: an object or an array of the right length with every
// required member present (missing_field names the first missing one in the order of the keys).
// It refers to the value it was read from, which must outlive it.
class Record {
public:
    [[nodiscard]] static Result<Record> read(Json const& value, RecordForm const& form);
    static Result<Record> read(Json&& value, RecordForm const& form) = delete;  // it would outlive the value

    // The member `key`, one of the form's keys (another throws std::logic_error); nullptr when it is
    // absent. A required member is always there.
    [[nodiscard]] Json const* member(std::string_view key) const;
    [[nodiscard]] Json const& required(std::string_view key) const;
    // The member when it is present and not null.
    [[nodiscard]] Json const* optional(std::string_view key) const;

    // Typed members, with the readers above; the optional ones give none for absent or null.
    [[nodiscard]] Result<std::string> text(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
    [[nodiscard]] Result<std::uint64_t> unsigned_integer(std::string_view key, std::uint64_t max,
                                                         std::string_view expected) const;
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view key, std::uint64_t max,
                                                                         std::string_view expected) const;
    [[nodiscard]] Result<double> number(std::string_view key, std::string_view expected) const;
    [[nodiscard]] Result<bool> boolean(std::string_view key) const;
    // An array of strings: invalid_type(..., "a sequence") for another value.
    [[nodiscard]] Result<std::vector<std::string>> texts(std::string_view key) const;
    [[nodiscard]] Result<std::vector<std::string>> optional_texts(std::string_view key) const;

private:
    Record(Json const& value, RecordForm const& form) : m_value(&value), m_form(&form) {}

    Json const* m_value;
    RecordForm const* m_form;
};

}  // namespace tavrelin_core
