// Strict JSON reading into nlohmann::json values.
// parse_json is our own reader: strings must be well-formed UTF-8 without control characters,
// nesting is bounded, and files and arguments that must refuse duplicate keys read with
// Duplicates::Refuse (nlohmann's own parser keeps the last of two equal keys). Its values, and the
// byte its errors name, are those nlohmann's parser gives for the same text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

}  // namespace tavrelin_core
