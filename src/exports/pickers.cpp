#include "src/exports/pickers.h"

#include <sys/stat.h>

#include "core/net/url.h"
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

tavrelin_core::Result<void> validate_external_url(std::string_view url) {
    auto refused = [] { return tavrelin_core::fail(std::string(kLinkRefused)); };
    for (char c : url) {
        auto const u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return refused();
    }
    auto parsed = tavrelin_core::net::parse_url(url);
    if (!parsed) return refused();
    if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto") return refused();
    if (parsed->has_credentials()) return refused();
    if (parsed->scheme != "mailto" && (!parsed->host || parsed->host->empty())) return refused();
    return {};
}

CommandResult pick_folder(CommandContext& context) {
    auto* dialogs = context.app().dialogs();
    if (!dialogs) return Json(nullptr);
    auto picked = dialogs->open_and_wait({.title = {}, .start = {}, .filters = {}, .folders = true, .multiple = false,
                                          .standalone = true});
    if (!picked || !*picked || (**picked).empty()) return Json(nullptr);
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
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &metadata) != 0 || !S_ISDIR(metadata.st_mode))
        return error_answer("Choose an existing directory.");
    auto opened = tavrelin_core::open_and_wait(*exports::services().opener, {.target = path, .reveal = false});
    if (!opened) return error_answer(opened.error());
    return Json(nullptr);
}

CommandResult open_external_url(CommandContext& context) {
    auto const& url = context.text("url");
    if (auto valid = validate_external_url(url); !valid) return error_answer(valid.error());
    auto* opener = exports::services().opener;
    auto opened = exports::or_failed(
        [&]() -> tavrelin_core::Result<bool> {
            return tavrelin_core::open_and_wait(*opener, {.target = url, .reveal = false}).has_value();
        },
        "Could not launch the default browser");
    if (!opened) return error_answer(opened.error());
    if (!*opened) return error_answer("Could not open the default browser");
    return Json(nullptr);
}

}  // namespace pickers
