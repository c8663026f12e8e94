// The shell's own commands: moving the main window by the page's title strip, and the
// accessibility-permission queries (Linux desktops have no such permission to report).
#pragma once

#include "src/bridge/commands.h"

namespace shell_commands {

using tavrelin_core::Json;

// {"supported":false,"accessibility":false}: Linux has no per-application accessibility trust,
// so there is nothing to report and no prompt to show.
[[nodiscard]] Json permission_status();

commands::CommandResult start_window_drag(commands::CommandContext& context);
commands::CommandResult get_native_computer_permission_status(commands::CommandContext& context);
commands::CommandResult request_native_computer_accessibility(commands::CommandContext& context);

}  // namespace shell_commands
