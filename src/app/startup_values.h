// The values that bind this launch to the local agent service: its loopback port, the API token,
// the base addresses and the injected-globals script the main web view runs before its own scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace startup_values {

inline constexpr std::uint16_t kFallbackPort = 3080;
inline constexpr std::string_view kPlatform = "linux";

// Asks the system for a free port by binding "127.0.0.1:0" and releasing it at once; nothing when
// that fails.
[[nodiscard]] std::optional<std::uint16_t> probe_free_loopback_port();
// The port to use: the probe's answer, or 3080 when it has none. The probe is injectable for tests.
[[nodiscard]] std::uint16_t choose_port(std::function<std::optional<std::uint16_t>()> const& probe = probe_free_loopback_port);

[[nodiscard]] std::string http_base(std::uint16_t port);  // "http://127.0.0.1:{port}"
[[nodiscard]] std::string ws_base(std::uint16_t port);    // "ws://127.0.0.1:{port}"

// A JavaScript string literal: double quotes, with '"' and '\' escaped and control characters
// written as escapes.
[[nodiscard]] std::string quoted(std::string_view value);

// window.__TAVRELIN_HTTP__="…";window.__TAVRELIN_WS__="…";window.__TAVRELIN_API_TOKEN__="…";window.__TAVRELIN_PLATFORM__="…";
[[nodiscard]] std::string globals_script(std::uint16_t port, std::string_view token, std::string_view platform = kPlatform);

}  // namespace startup_values
