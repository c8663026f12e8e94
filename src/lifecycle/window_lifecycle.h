// What the application does after start-up when the user closes, reopens or quits it: closing the
// main window hides it (the application stays in the tray), every way back goes through show_main,
// and every way out cancels the transfers in flight, then stops the local service and the keep-awake
// process.
//
// Threads: the handlers run on the main thread, except handle_second_instance, which runs on a
// worker; its window requests are then posted and carried out in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace window_lifecycle {

inline constexpr std::string_view kOpenSettingsScript = "window.dispatchEvent(new CustomEvent('tavrelin:open-settings'))";
inline constexpr std::string_view kNewSessionScript = "window.dispatchEvent(new CustomEvent('tavrelin:new-session'))";

// Reveals the application, then unminimizes, shows and focuses the main window, reporting each
// failed step on standard error.
void show_main(shell::App& app);

void handle_run_event(shell::App& app, shell::RunEvent const& event);
// A close request of the main window: the contract portal goes, the window hides, the close is
// prevented. Returns true (keep the window).
bool handle_main_window_event(shell::App& app);
void handle_menu_event(shell::App& app, std::string const& id);
void handle_tray_icon_event(shell::App& app, shell::TrayEvent const& event);
void handle_second_instance(shell::App& app, std::vector<std::string> const& args, std::string const& cwd);

// Asks for the contract-portal window to be destroyed when one exists; always posted.
void destroy_contract_portal(shell::App& app);

}  // namespace window_lifecycle
