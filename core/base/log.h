// Lines on standard error, each written whole in one call so that lines of different threads do
// not interleave.
//
//     tavrelin_core::log_line("cannot collect orphaned processes: " + reason);  // "[tavrelin] …\n"
//     tavrelin_core::error_line(kQuotedLine);  // a line whose exact text is given: no prefix
//
// Threads: any thread.
#pragma once

#include <string_view>

namespace tavrelin_core {

// The program's own diagnostics: "[tavrelin] " + text + "\n".
void log_line(std::string_view text);

// A line written exactly as given, followed by "\n".
void error_line(std::string_view line);

}  // namespace tavrelin_core
