// The export file-name rule: the check of a name the page suggests for an exported file, shared by
// every export, with the variants each export uses.
//
// A name passes when its UTF-8 length lies within the variant's bounds, it holds no refused
// character (U+0000 to U+001F, U+007F to U+009F, "/", ":" or "\"), and its extension is in the
// variant's list. The extension is the text after the last full stop; a name without a full stop,
// one whose only full stop is its first character (".png"), "." and ".." have none, and a name
// ending with a full stop has the empty extension, which no list holds. The streaming-video
// variant derives no extension: it looks at the name's last four bytes.
//
// Threads: pure functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace export_name {

// Whether the UTF-8 length of `name` lies within [min_bytes, max_bytes] and none of its
// characters is refused. Invalid UTF-8 never passes.
[[nodiscard]] bool acceptable_characters(std::string_view name, std::size_t min_bytes, std::size_t max_bytes);

// The extension of `name` as the rule derives it, or none.
[[nodiscard]] std::optional<std::string_view> extension(std::string_view name);

// The variants. Each gives the extension the panel's filter uses, or nothing when the name fails.
// Media (1 to 255 bytes, exact case): png jpg jpeg gif mp4 wav mp3 webp json; "jpeg" gives "jpg".
[[nodiscard]] std::optional<std::string> media_extension(std::string_view name);
// Contract (1 to 255 bytes, A to Z lowered): the lowered extension.
[[nodiscard]] std::optional<std::string> contract_extension(std::string_view name);
// Transcript (1 to 255 bytes, exact case): txt srt csv.
[[nodiscard]] std::optional<std::string> transcript_extension(std::string_view name);
// Knowledge document (1 to 1000 bytes, A to Z lowered): md pdf txt doc xls ppt docx xlsx pptx.
[[nodiscard]] std::optional<std::string> knowledge_extension(std::string_view name);
// Streaming video (4 to 255 bytes): the last four bytes are ".mp4" or ".zip", exact case; the
// filter is "zip" for ".zip" and "mp4" otherwise.
[[nodiscard]] std::optional<std::string> video_filter(std::string_view name);

}  // namespace export_name
