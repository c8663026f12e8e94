#include "src/bridge/shell_commands.h"


namespace shell_commands {

Json permission_status() {
    return Json{{"supported", false}, {"accessibility", false}};
}

commands::CommandResult start_window_drag(commands::CommandContext& context) {
    auto const& caller = context.caller();
    auto* window = context.app().window(caller.window_label);
    // Only delivery is reported; a failed delivery answers false and is not an error.
    return Json(window && window->start_drag().has_value());
}

commands::CommandResult get_native_computer_permission_status(commands::CommandContext&) { return permission_status(); }

commands::CommandResult request_native_computer_accessibility(commands::CommandContext&) { return permission_status(); }

}  // namespace shell_commands
