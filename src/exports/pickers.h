// Pickers and project folders: pick_folder and pick_material_files show the native panels
// (standing alone) and answer the chosen locations or null; open_project_directory opens an
// existing folder in the file browser. Nothing is kept between calls and nothing is written.
// Outside links are opened by external_links.h.
//
// Threads: all three are asynchronous. pick_folder waits for its panel inside its task, and
// open_project_directory waits for the opener there.
#pragma once

#include "src/bridge/commands.h"

namespace pickers {

commands::CommandResult pick_folder(commands::CommandContext& context);
commands::CommandResult pick_material_files(commands::CommandContext& context);
commands::CommandResult open_project_directory(commands::CommandContext& context);

}  // namespace pickers
