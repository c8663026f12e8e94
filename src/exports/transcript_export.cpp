/*
 * Checks a transcript's length and name before the save panel, then writes the text to the place
 * the user chose. The length is tested before the name, so an oversize text with a bad name
 * reports the size message. A cancelled panel answers false rather than an error.
 */
#include "src/exports/transcript_export.h"

#include <span>

#include "src/exports/export_name.h"
#include "src/exports/exports.h"

namespace transcript_export {

tavrelin_core::Result<std::string> validate(std::string_view name, std::uint64_t length) {
    if (length > kMaxBytes) return tavrelin_core::fail("Transcript export exceeds 2 MiB.");
    auto extension = export_name::transcript_extension(name);
    if (!extension) return tavrelin_core::fail("Invalid transcript filename.");
    return *extension;
}

tavrelin_core::Result<bool> write_selected(shell::SavePath const& chosen, std::string_view text) {
    if (!chosen) return false;
    auto path = exports::chosen_path(*chosen);
    // The text's own bytes are viewed as unsigned bytes and written unchanged, with no encoding
    // step.
    auto bytes = std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
    if (!path || !exports::write_in_place(*path, bytes)) return tavrelin_core::fail("Could not save the transcript.");
    return true;
}

}  // namespace transcript_export
