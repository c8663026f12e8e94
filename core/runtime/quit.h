// The program's quit as every wait sees it: once the exit begins, each wait on a child, a peer or
// a file that takes this token ends early (a child is ended, a transfer cancelled), so the exit
// can join the pools within its bound.
//
//     child_process::run_tool(program, args, environment, false);   // waits with quit_token()
//     if (tavrelin_core::quitting()) return;                        // start nothing new
//
// Threads: any; begin_quit() may be called more than once, from any thread.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

namespace tavrelin_core {

// Requests the stop of quit_token().
void begin_quit();
[[nodiscard]] bool quitting();
[[nodiscard]] std::stop_token quit_token();

// How long a child that is asked to end at quit (TERM to its group) has before it is killed.
inline constexpr std::chrono::milliseconds kQuitTermWindow{250};

// The answer of a wait that the quit ended.
inline constexpr std::string_view kQuitting = "cancelled because the program is quitting";

}  // namespace tavrelin_core
