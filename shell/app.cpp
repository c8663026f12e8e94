/*
 * Writes the two fatal failure lines to the error log and words the message for a missing display.
 */
#include "shell/app.h"

#include <string>

#include "core/base/log.h"

namespace shell {

void report_setup_failure(std::string_view error) {
    tavrelin_core::error_line("Failed to setup app: " + std::string(error));
}

void report_build_failure(std::string_view error) {
    tavrelin_core::error_line("error while building the Tavrelin desktop app: " + std::string(error));
}

std::string no_display_text(char const* display, char const* wayland_display) {
    // A null or empty variable counts as not named.
    auto named = [](char const* value) { return value && *value; };
    std::string where;
    if (named(display)) where = "DISPLAY=" + std::string(display);
    // With both set, this gives "DISPLAY=:0, WAYLAND_DISPLAY=wayland-0".
    if (named(wayland_display)) where += (where.empty() ? "" : ", ") + std::string("WAYLAND_DISPLAY=") + wayland_display;
    if (where.empty()) where = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    return "No display could be opened (" + where + "): the program shows a window and needs a graphical desktop session.";
}

}  // namespace shell
