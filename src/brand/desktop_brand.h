// The edition's brand in force and the native surfaces built from it: window title, default icon,
// tray icon with its menu, and the application menu.
//
// This build always starts with the packaged brand: reading a stored brand file, brand logos and
// changing the brand from the web interface arrive with the brand feature.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/guarded.h"
#include "core/text/json.h"
#include "core/base/result.h"
#include "shell/app.h"

namespace desktop_brand {

using tavrelin_core::Json;
using tavrelin_core::Result;

struct ThemePolicy {
    std::string color;
    std::string mode;
};

struct BrandPolicy {
    int schema_version = 1;
    std::string name;
    std::string logo_data_url;
    std::optional<ThemePolicy> theme;
};

struct StartupBrand {
    std::string enterprise;  // the enterprise service's base URL
    BrandPolicy brand;

    // Compact JSON: enterprise, then brand (schema_version, name, logo_data_url, theme when present).
    [[nodiscard]] Result<std::string> serialize() const;
};

// The brand held while the application runs.
struct DesktopBrand {
    explicit DesktopBrand(std::optional<StartupBrand> brand) : in_force(std::move(brand)) {}
    tavrelin_core::Guarded<std::optional<StartupBrand>> in_force;
};

extern std::string_view const kEnterpriseServiceUrl;
inline constexpr std::string_view kPackagedName = "Halvesta智能助手";
inline constexpr std::string_view kTrayId = "tavrelin-tray";

// The stored brand in `state_dir` for `enterprise`; none in this build (see the header comment).
[[nodiscard]] std::optional<StartupBrand> load(std::filesystem::path const& state_dir, std::string_view enterprise);
[[nodiscard]] StartupBrand packaged_brand();

// The brand's logo for native surfaces: none when it has no logo, an error when it cannot be used.
[[nodiscard]] Result<std::optional<shell::Image>> native_logo(StartupBrand const& brand);

// The largest "tray-locale" and "prefs.json" read. The first holds a language tag, the second a
// few preferences; the bounds keep a hostile file from filling memory.
inline constexpr std::uint64_t kTrayLocaleByteLimit = 4096;
inline constexpr std::uint64_t kPrefsByteLimit = 1048576;

// The language of the tray and menus: TAVRELIN_LANG (when not blank), the file "tray-locale" (exactly
// "zh-CN" or "en-US"), the string "locale" of "prefs.json" (when not blank), LANG, else "en-US".
// Both files are skipped unless they are regular files within their bounds (no link followed, no
// waiting on a FIFO).
[[nodiscard]] std::string preferred_tray_locale();

struct TrayLabels {
    std::string open, new_task, settings, quit;
};
// Chinese when the locale, lower-cased in ASCII, begins with "zh"; English otherwise.
[[nodiscard]] TrayLabels tray_labels(std::string_view locale, std::string_view name);

// Four items: open, new_conversation, settings, quit.
[[nodiscard]] shell::Menu tray_menu(std::string_view locale, std::string_view name);
// The submenu "enterprise-app", titled with the name: about, separator, quit (the items a Linux
// desktop has no use for, such as services and hide-others, are left out). Installs it.
[[nodiscard]] Result<void> application_menu(shell::App& app, std::string_view locale, std::string_view name);
// Sets the application's default icon (the logo, or the built-in default) on the main thread and
// waits for the result.
[[nodiscard]] Result<void> application_icon(shell::App& app, std::optional<shell::Image> const& logo);

struct TrayImage {
    shell::Image image;
    bool is_template = false;
};
// The logo; without one the built-in 44 x 44 glyph, drawn as a template from its alpha channel.
[[nodiscard]] TrayImage tray_icon(std::optional<shell::Image> const& logo);

}  // namespace desktop_brand
