/*
 * Checks a media result before the save panel is shown, and later writes it to the place the user
 * chose. validate refuses empty or oversize content and any name that export_name rejects. For the
 * "json" extension it also applies kMaxJsonBytes and requires a single JSON document. Its answer,
 * the extension, becomes the panel's filter. write_selected turns the panel's choice into a path
 * and writes it with exports::write_in_place.
 */
#include "src/exports/media_export.h"

#include "core/text/json.h"
#include "core/text/text.h"
#include "src/exports/export_name.h"
#include "src/exports/exports.h"

namespace media_export {
namespace {

// Exactly one JSON document, white space around it allowed. A byte-order mark is not JSON.
bool one_json_document(std::span<const std::uint8_t> content) {
    // Content that starts with the three UTF-8 byte-order mark bytes is refused before the parser
    // sees it.
    if (content.size() >= 3 && content[0] == 0xEF && content[1] == 0xBB && content[2] == 0xBF) return false;
    return tavrelin_core::Json::accept(content.begin(), content.end());
}

}  // namespace

tavrelin_core::Result<std::string> validate(std::string_view name, std::span<const std::uint8_t> content) {
    // A zero-length result is refused here as a size error, just as one over kMaxBytes is.
    if (content.empty() || content.size() > kMaxBytes) return tavrelin_core::fail("Invalid media export size.");
    auto filter = export_name::media_extension(name);
    if (!filter) return tavrelin_core::fail("Invalid media filename.");
    if (*filter == "json") {
        if (content.size() > kMaxJsonBytes) return tavrelin_core::fail("Invalid media filename.");
        if (!one_json_document(content)) return tavrelin_core::fail("Invalid JSON export.");
    }
    return *filter;
}

tavrelin_core::Result<std::optional<std::string>> write_selected(shell::SavePath const& chosen,
                                                                std::span<const std::uint8_t> content) {
    // A cancelled panel is an empty answer, not an error, so the page receives null.
    if (!chosen) return std::optional<std::string>();
    auto path = exports::chosen_path(*chosen);
    // Whether the path could not be formed or the write failed, the page gets the same single
    // message.
    if (!path || !exports::write_in_place(*path, content)) return tavrelin_core::fail("Could not save this result.");
    return std::optional<std::string>(tavrelin_core::path_text(*path));
}

}  // namespace media_export
