/*
 * Checks a contract export's size, then its name, then its format, all before any save panel is
 * shown, and writes the chosen file in place. validate returns the lowered extension, which the
 * panel's filter uses.
 */
#include "src/exports/contract_export.h"

#include "src/exports/export_name.h"
#include "src/exports/exports.h"

namespace contract_export {

tavrelin_core::Result<std::string> validate(std::string_view name, std::uint64_t length) {
    // Size is tested first, so a length of 0 gives the size error even when the name is also bad.
    if (length == 0 || length > kMaxBytes) return tavrelin_core::fail("Invalid contract export size.");
    if (!export_name::acceptable_characters(name, 1, 255)) return tavrelin_core::fail("Invalid contract filename.");
    auto extension = export_name::contract_extension(name);
    if (!extension) return tavrelin_core::fail("Unsupported contract file format.");
    return *extension;
}

tavrelin_core::Result<bool> write_selected(shell::SavePath const& chosen, std::span<const std::uint8_t> content) {
    // A cancelled panel gives false, not an error. A location that is not a local path and a
    // failed write share one message.
    if (!chosen) return false;
    auto path = exports::chosen_path(*chosen);
    if (!path || !exports::write_in_place(*path, content)) return tavrelin_core::fail("Could not save this contract file.");
    return true;
}

}  // namespace contract_export
