// The GTK 3 + WebKitGTK 4.1 window shell.
//
//   auto builder = shell::gtk::make_builder();
//   builder->set_invoke_handler(...); builder->set_setup(...);
//   auto app = builder->build(config);        // no display needed yet
//   return (*app)->run(on_event);              // gtk_init, setup, Ready, the loop, exit events
//
// Threads: build() and run() on the thread that becomes the main thread; App::post, emit and
// request_exit from any thread.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace shell::gtk {

[[nodiscard]] std::unique_ptr<AppBuilder> make_builder();

// The shell's own commands this backend carries out, as "{group}|{command}" (a page calls
// "plugin:{group}|{command}"). One the configuration grants but this list lacks answers
// shell_command_unsupported; so do the autostart commands where the shell keeps no autostart entry.
[[nodiscard]] std::vector<std::string_view> shell_command_names();

}  // namespace shell::gtk
