// The caller guard in front of the command table: only the main web view, showing a page of the
// application's own origin, may invoke the program's commands.
#pragma once

#include <string_view>

#include "shell/invocation.h"

namespace native_invoke {

// The custom scheme that serves the embedded catalogue, and the origin of its pages.
inline constexpr std::string_view kAppScheme = "tavrelin";
inline constexpr std::string_view kAppOrigin = "tavrelin://localhost";
// Where a development build loads its pages from.
inline constexpr std::string_view kDevServerOrigin = "http://127.0.0.1:1420";

// Origins whose pages are the application's own in this build (the dev server in development builds).
[[nodiscard]] bool is_app_origin(std::string_view origin);
[[nodiscard]] bool is_app_origin(std::string_view origin, bool dev_server);

inline constexpr std::string_view kRemoteRefused = shell::kRemoteRefused;

// Whether the caller may use the program's commands.
[[nodiscard]] bool admits(shell::Caller const& caller, bool dev_server);
[[nodiscard]] bool admits(shell::Caller const& caller);

// Wraps the table's handler. Any other caller gets kRemoteRefused, whatever the name (also one not
// in the table), and nothing of the command runs.
[[nodiscard]] shell::InvokeHandler main_only(shell::InvokeHandler handler);

}  // namespace native_invoke
