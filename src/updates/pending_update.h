// Updates. Not built yet: its shared state is registered empty so that the registry's order is that
// of the full program.
#pragma once

namespace update_commands {

// The one downloaded installer not yet installed.
struct PendingUpdate {};

}  // namespace update_commands
