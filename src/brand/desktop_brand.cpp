#include "src/brand/desktop_brand.h"

#include <cmath>
#include <cstdlib>
#include <future>

#include "build_config.h"
#include "core/fs/file_io.h"
#include "core/fs/state_dir.h"
#include "core/text/text.h"

namespace desktop_brand {

std::string_view const kEnterpriseServiceUrl = TAVRELIN_ENTERPRISE_SERVICE_URL;

namespace {

bool blank(std::string_view text) { return tavrelin_core::trim_unicode(text).empty(); }

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// A filled disc with a soft edge: the tray glyph when the brand has no logo.
shell::Image tray_glyph() {
    constexpr std::uint32_t kSize = 44;
    shell::Image glyph{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
    constexpr double kCentre = (kSize - 1) / 2.0, kRadius = 15.0;
    for (std::uint32_t y = 0; y < kSize; ++y)
        for (std::uint32_t x = 0; x < kSize; ++x) {
            double distance = std::hypot(x - kCentre, y - kCentre);
            double coverage = std::clamp(kRadius + 0.5 - distance, 0.0, 1.0);
            auto* pixel = &glyph.rgba[(y * kSize + x) * 4];
            pixel[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
        }
    return glyph;
}

// A preference file of the state folder, read without following a link or waiting on a FIFO, and
// only when it is a regular file of at most `max_bytes`; nothing otherwise.
std::optional<std::string> read_preference_file(std::filesystem::path const& path, std::uint64_t max_bytes) {
    using tavrelin_core::ReadOptions;
    auto text = tavrelin_core::read_whole(path, {.links = ReadOptions::Links::Refuse,
                                                 .waiting = ReadOptions::Waiting::NonBlocking,
                                                 .regular_only = true,
                                                 .max_bytes = max_bytes});
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

Result<std::optional<shell::Image>> native_logo(StartupBrand const& brand) {
    if (brand.brand.logo_data_url.empty()) return std::nullopt;
    return tavrelin_core::fail("brand logos are not available in this build");
}

std::string preferred_tray_locale() {
    if (const char* lang = std::getenv("TAVRELIN_LANG"); lang && tavrelin_core::is_valid_utf8(lang) && !blank(lang))
        return lang;
    auto state_dir = tavrelin_core::state_dir_for(tavrelin_core::kProfile);
    if (auto stored = read_preference_file(state_dir / "tray-locale", kTrayLocaleByteLimit);
        stored && (*stored == "zh-CN" || *stored == "en-US"))
        return *stored;
    if (auto prefs = read_preference_file(state_dir / "prefs.json", kPrefsByteLimit); prefs && tavrelin_core::is_valid_utf8(*prefs))
        if (auto json = tavrelin_core::parse_json(*prefs, tavrelin_core::Duplicates::Keep); json && json->is_object())
            if (auto locale = json->find("locale"); locale != json->end() && locale->is_string() &&
                                                     !blank(locale->get_ref<std::string const&>()))
                return locale->get<std::string>();
    if (const char* lang = std::getenv("LANG"); lang && tavrelin_core::is_valid_utf8(lang)) return lang;
    return "en-US";
}

TrayLabels tray_labels(std::string_view locale, std::string_view name) {
    std::string n(name);
    if (ascii_lower(locale).starts_with("zh")) return {"打开 " + n, "新建任务", "设置", "退出 " + n};
    return {"Open " + n, "New task", "Settings", "Quit " + n};
}

shell::Menu tray_menu(std::string_view locale, std::string_view name) {
    auto labels = tray_labels(locale, name);
    using Kind = shell::MenuItem::Kind;
    return {{{Kind::Normal, "open", labels.open, true, {}},
             {Kind::Normal, "new_conversation", labels.new_task, true, {}},
             {Kind::Normal, "settings", labels.settings, true, {}},
             {Kind::Normal, "quit", labels.quit, true, {}}}};
}

Result<void> application_menu(shell::App& app, std::string_view locale, std::string_view name) {
    using Kind = shell::MenuItem::Kind;
    std::string n(name);
    // The about text follows the exact, case-sensitive "zh" test; the quit text the tray's test.
    std::string about = locale.starts_with("zh") ? "关于 " + n : "About " + n;
    shell::MenuItem submenu{Kind::Submenu, "enterprise-app", n, true,
                            {{Kind::About, "about", about, true, {}},
                             {Kind::Separator, "", "", true, {}},
                             {Kind::Quit, "quit", tray_labels(locale, name).quit, true, {}}}};
    return app.set_app_menu({{std::move(submenu)}});
}

Result<void> application_icon(shell::App& app, std::optional<shell::Image> const& logo) {
    if (app.is_main_thread()) return app.set_default_icon(logo);
    auto result = std::make_shared<std::promise<Result<void>>>();
    auto future = result->get_future();
    app.post([&app, logo, result] { result->set_value(app.set_default_icon(logo)); });
    return future.get();
}

TrayImage tray_icon(std::optional<shell::Image> const& logo) {
    if (logo) return {*logo, false};
    return {tray_glyph(), true};
}

}  // namespace desktop_brand
