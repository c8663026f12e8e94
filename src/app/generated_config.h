// The configuration fixed when the program is built: identity, where the web interface comes
// from, the updater block, and which of the window shell's own commands pages may call.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json.h"
#include "core/base/result.h"
#include "shell/app.h"
#include "shell/invocation.h"
#include "src/bridge/native_invoke.h"

namespace generated_config {

using tavrelin_core::Result;

inline constexpr std::string_view kProductName = "Pinuva";
inline constexpr std::string_view kExecutableName = "Pinuva";
inline constexpr std::string_view kIdentifier = "com.tavrelin.desktop.fwh.media";
inline constexpr std::string_view kPackageName = "tavrelin-fwh";
inline constexpr std::string_view kPackageDescription = "tavrelin-fwh comparison desktop shell";
extern std::string_view const kVersion;  // "140.0.0"

// The custom scheme that serves the embedded catalogue, and the origin of its pages.
using native_invoke::kAppOrigin;
using native_invoke::kAppScheme;
using native_invoke::kDevServerOrigin;
using shell::kMainLabel;

struct Version {
    unsigned major = 0, minor = 0, patch = 0;
    friend bool operator==(Version const&, Version const&) = default;
};
[[nodiscard]] tavrelin_core::Result<Version> parse_version(std::string_view text);

struct Context {
    std::string product_name;
    std::string version_text;
    Version version;
    std::string identifier;
    std::string package_name;
    std::string package_description;
    std::string authors;
    bool dev_server = false;
    std::string entry_url;                  // where window main loads its page
    std::vector<std::string> bundle_icons;  // "icons/media/icon.png", ".icns", ".ico"
    // The application's default window icon: the packaged logo's pixels (none if they would not
    // decode). Windows, the tray and the application icon fall back to it when no brand logo is shown.
    std::optional<shell::Image> default_window_icon;
    tavrelin_core::Json updater;            // the one plugin block
};

// Assembles the context; fails only when one of the fixed texts does not parse.
[[nodiscard]] tavrelin_core::Result<Context> inner();
[[nodiscard]] tavrelin_core::Result<Context> inner(std::string_view version_text, bool dev_server);

using native_invoke::is_app_origin;

// The window shell's own commands granted to window main, by group ("window", "dialog", ...).
struct Grant {
    std::string_view group;
    std::span<const std::string_view> commands;
};
[[nodiscard]] std::span<const Grant> main_window_grants();
[[nodiscard]] std::size_t granted_command_count();

// Whether a page may call the shell command `name` ("plugin:{group}|{command}"): only the web view
// labelled main, on the application's own origin, and only granted commands.
[[nodiscard]] bool shell_command_allowed(shell::Caller const& caller, std::string_view name);
[[nodiscard]] bool shell_command_allowed(shell::Caller const& caller, std::string_view name, bool dev_server);

}  // namespace generated_config
