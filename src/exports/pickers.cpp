/*
 * Serves three page commands through the platform's panels and opener. The two pickers open a
 * standalone panel from the app's dialog service and wait for it. One picks a single folder and
 * the other picks several files, and each chosen location is answered as text.
 * open_project_directory accepts only an absolute path to an existing directory and hands it to
 * the shared opener. Nothing is stored between calls.
 */
#include "src/exports/pickers.h"

#include <sys/stat.h>

#include "core/text/text.h"
#include "src/exports/exports.h"

namespace pickers {
namespace {

using commands::CommandContext;
using commands::CommandResult;
using commands::error_answer;
using tavrelin_core::Json;

std::optional<std::string> location_text(std::filesystem::path const& location) {
    return tavrelin_core::path_text(location);
}

}  // namespace

CommandResult pick_folder(CommandContext& context) {
    auto* dialogs = context.app().dialogs();
    // With no dialog service the page gets null, the same answer as a cancelled panel.
    if (!dialogs) return Json(nullptr);
    auto picked = dialogs->open_and_wait({.title = {}, .start = {}, .filters = {}, .folders = true, .multiple = false,
                                          .standalone = true});
    // A failed panel, a cancelled panel and an empty choice all answer null, so the page cannot
    // tell them apart.
    if (!picked || !*picked || (**picked).empty()) return Json(nullptr);
    // Only the first location is used, even though the panel allows a single folder anyway.
    return Json(*location_text((**picked).front()));
}

CommandResult pick_material_files(CommandContext& context) {
    auto* dialogs = context.app().dialogs();
    if (!dialogs) return Json(nullptr);
    auto picked = dialogs->open_and_wait({.title = {}, .start = {}, .filters = {}, .folders = false, .multiple = true,
                                          .standalone = true});
    if (!picked || !*picked || (**picked).empty()) return Json(nullptr);
    Json files = Json::array();
    for (auto const& location : **picked) files.push_back(*location_text(location));
    return files;
}

CommandResult open_project_directory(CommandContext& context) {
    auto const& path = context.text("path");
    struct stat metadata {};
    // The path must be non-empty, start with '/' and be a directory according to stat. stat
    // follows links, so a link to a directory passes, while a relative path never does.
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &metadata) != 0 || !S_ISDIR(metadata.st_mode))
        return error_answer("Choose an existing directory.");
    // With reveal false the opener opens the folder itself rather than showing it inside its
    // parent.
    auto opened = tavrelin_core::open_and_wait(*exports::services().opener, {.target = path, .reveal = false});
    // Here the opener's own error text is passed on to the page.
    if (!opened) return error_answer(opened.error());
    return Json(nullptr);
}

}  // namespace pickers
