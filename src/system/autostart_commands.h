// Launching the application at login: the two commands over the window shell's autostart service.
// Without the service, launch at login is off and cannot be turned on.
//
// Threads: both commands run on the blocking pool, one at a time in the order they came: turning it
// on writes the entry and flushes it and its folder to disk.
#pragma once

#include "src/bridge/commands.h"

namespace autostart_commands {

// Turns launch at login on or off and answers whether it is on now; false when it cannot be had.
commands::CommandResult set_autostart(commands::CommandContext& context);
// Whether launch at login is on.
commands::CommandResult get_autostart(commands::CommandContext& context);

}  // namespace autostart_commands
