// The brand's commands: set_desktop_brand (a new brand or none on every native surface, kept in
// desktop-brand.json) and set_tray_locale (the menus' language, kept in tray-locale).
//
// Threads: both run on the blocking pool, one at a time in the order they came (one row queue), so
// the file's write and flush never hold the main thread; the window, tray and menu changes hop to
// the main thread and are waited for. They hold the DesktopBrand lock from their first look at the
// brand in force to their end; nothing on the main thread takes that lock. Called on the main
// thread (tests), everything runs there.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/brand/desktop_brand.h"
#include "src/bridge/commands.h"

namespace brand_commands {

using tavrelin_core::Result;

// The brand change in its steps: (1) only the main web view; (2) a brand gets `enterprise` without
// its trailing slashes and must pass validate; (3) the lock; (4) the brand in force again changes
// nothing; (5) logo and title ("Halvesta智能助手" without a brand); (6) the language; (7) the
// window's title and (8) icon (the logo, else the default window icon, else left); (9) the tray,
// kTrayUnavailable without one; (10) the application icon; (11) the tray's image, (12) tooltip and
// (13) menu; (14) the application menu; (15) the file in `state_dir`; (16) the brand in force.
// Steps 7 to 14 run on the main thread; kClosedChannel when the shell drops them unrun (the
// application is going). A failure from step 5 on is the result and nothing is undone: surfaces already changed keep the
// new brand, the file and the state keep the old one.
[[nodiscard]] Result<void> change_desktop_brand(shell::App& app, desktop_brand::DesktopBrand& holder,
                                                shell::Caller const& caller, std::string_view enterprise,
                                                std::optional<desktop_brand::BrandPolicy> brand,
                                                std::filesystem::path const& state_dir);

// The language change: only "zh-CN" or "en-US" (kUnsupportedTrayLocale); the lock; the tray menu
// with the name in force (kDefaultTitle without a brand); the tray (kTrayNotAvailable); its menu;
// the application menu; tray-locale in `state_dir`. Nothing is undone after a failure.
[[nodiscard]] Result<void> change_tray_locale(shell::App& app, desktop_brand::DesktopBrand& holder,
                                              std::string_view locale, std::filesystem::path const& state_dir);

// Command bodies, as the command table calls them.
[[nodiscard]] commands::CommandResult set_desktop_brand(commands::CommandContext& context);
[[nodiscard]] commands::CommandResult set_tray_locale(commands::CommandContext& context);

}  // namespace brand_commands
