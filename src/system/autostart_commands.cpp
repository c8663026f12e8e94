/*
 * Both commands report off when the shell has no autostart service or its state cannot be read.
 */
#include "src/system/autostart_commands.h"

#include "shell/autostart.h"

namespace autostart_commands {

using tavrelin_core::Json;

commands::CommandResult set_autostart(commands::CommandContext& context) {
    auto* service = context.app().autostart();
    if (!service) return Json(false);
    (void)(context.boolean("enabled") ? service->enable() : service->disable());
    return Json(service->is_enabled().value_or(false));
}

commands::CommandResult get_autostart(commands::CommandContext& context) {
    auto* service = context.app().autostart();
    return Json(service && service->is_enabled().value_or(false));
}

}  // namespace autostart_commands
