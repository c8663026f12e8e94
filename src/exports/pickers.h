// Pickers, folders and links: pick_folder and pick_material_files show the native panels (standing
// alone) and answer the chosen locations or null; open_project_directory opens an existing folder
// in the file browser; open_external_url opens a checked web or mail link with the desktop's
// default application. Nothing is kept between calls and nothing is written.
//
// Threads: all four are asynchronous. pick_folder waits for its panel inside its task, and
// open_project_directory waits for the opener there; open_external_url waits on the blocking pool.
#pragma once

#include <string_view>

#include "core/base/result.h"
#include "src/bridge/commands.h"

namespace pickers {

inline constexpr std::string_view kLinkRefused = "Only web and mail links can be opened externally";

// Nothing, or kLinkRefused: no control character or space in the raw text, an absolute URL (read as
// browsers read it, by core/net/url) whose lowered scheme is http, https or mailto, no user name or
// password, and a host unless mailto.
[[nodiscard]] tavrelin_core::Result<void> validate_external_url(std::string_view url);

commands::CommandResult pick_folder(commands::CommandContext& context);
commands::CommandResult pick_material_files(commands::CommandContext& context);
commands::CommandResult open_project_directory(commands::CommandContext& context);
commands::CommandResult open_external_url(commands::CommandContext& context);

}  // namespace pickers
