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

#include "shell/app.h"

namespace shell::gtk {

[[nodiscard]] std::unique_ptr<AppBuilder> make_builder();

}  // namespace shell::gtk
