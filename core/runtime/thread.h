// A thread of its own for work that must not hold up its caller, with the fallback every such start
// needs: when the system can start no thread (out of threads, or of memory for a stack), the work
// runs on the calling thread instead, so it is done either way.
//
//     m_thread = tavrelin_core::start_thread_or_run_here([to] { to.send(load()); }, "brand-load");
//
// Threads: any thread may call it. An exception that leaves the work ends the program on a thread of
// its own, as any thread's does, and reaches the caller when the work ran on the calling thread.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

namespace tavrelin_core {

// Runs `body` on a new thread named `name` (the system keeps 15 bytes; empty: the name it inherits),
// or on the calling thread when none can start. Answers the thread, not joinable when `body` ran here.
[[nodiscard]] std::jthread start_thread_or_run_here(std::move_only_function<void()> body, std::string_view name = {});

}  // namespace tavrelin_core
