#include "src/brand/brand_commands.h"

#include "core/fs/state_dir.h"
#include "core/text/text.h"

namespace desktop_brand {

namespace {

using tavrelin_core::fail;

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

Result<void> poisoned() { return fail(std::string(kPoisonedLock)); }

commands::CommandResult answer(Result<void> const& done, Json success) {
    if (!done) return std::unexpected(Json(done.error()));
    return success;
}

}  // namespace

Result<void> change_desktop_brand(shell::App& app, DesktopBrand& holder, shell::Caller const& caller,
                                  std::string_view enterprise, std::optional<BrandPolicy> brand,
                                  std::filesystem::path const& state_dir) {
    // 1. Nothing at all happens for another web view, whatever it sent.
    if (caller.label != shell::kMainLabel) return fail(std::string(kBrandingRequiresMain));
    // 2. The new brand, validated before anything is locked or touched.
    std::optional<StartupBrand> next;
    if (brand) {
        next = StartupBrand{std::string(without_trailing_slashes(enterprise)), std::move(*brand)};
        TRY(validate(*next, kEnterpriseServiceUrl));
    }
    // 3. Held to the end, so a language change cannot slip in between.
    if (holder.in_force.poisoned()) return poisoned();
    return holder.in_force.with_lock([&](std::optional<StartupBrand>& in_force) -> Result<void> {
        // 4. The brand in force again: no surface, no file.
        if (in_force == next) return {};
        // 5. Logo and title.
        std::optional<shell::Image> logo;
        std::string title(kDefaultTitle);
        if (next) {
            logo = TRY(native_logo(*next));
            title = next->brand.name;
        }
        // 6.
        auto const locale = preferred_tray_locale();
        // 7-8. The window holding the calling web view.
        shell::Window* window = app.window(caller.window_label);
        if (!window) return fail(std::string(kBrandingRequiresMain));
        TRY(window->set_title(title));
        if (logo) {
            TRY(window->set_icon(*logo));
        } else if (auto const& fallback = app.default_window_icon()) {
            TRY(window->set_icon(*fallback));
        }
        // 9.
        shell::Tray* tray = app.tray(kTrayId);
        if (!tray) return fail(std::string(kTrayUnavailable));
        // 10-14.
        TRY(application_icon(app, logo));
        auto image = tray_icon(app, logo);
        TRY(tray->set_image(image.image, image.is_template));
        TRY(tray->set_tooltip(title));
        TRY(tray->set_menu(tray_menu(locale, title)));
        TRY(application_menu(app, locale, title));
        // 15-16. Kept, then in force.
        TRY(save(state_dir, next));
        in_force = std::move(next);
        return {};
    });
}

Result<void> change_tray_locale(shell::App& app, DesktopBrand& holder, std::string_view locale,
                                std::filesystem::path const& state_dir) {
    if (locale != "zh-CN" && locale != "en-US") return fail(std::string(kUnsupportedTrayLocale));
    if (holder.in_force.poisoned()) return poisoned();
    return holder.in_force.with_lock([&](std::optional<StartupBrand> const& in_force) -> Result<void> {
        std::string const name = in_force ? in_force->brand.name : std::string(kDefaultTitle);
        auto menu = tray_menu(locale, name);
        shell::Tray* tray = app.tray(kTrayId);
        if (!tray) return fail(std::string(kTrayNotAvailable));
        TRY(tray->set_menu(menu));
        TRY(application_menu(app, locale, name));
        TRY(persist_tray_locale(state_dir, locale));
        return {};
    });
}

commands::CommandResult set_desktop_brand(commands::CommandContext& context) {
    auto const& enterprise = context.text("enterprise");
    // The command table has read the argument as an object; the record reader reads it further.
    std::optional<BrandPolicy> brand;
    if (Json const* policy = context.optional_object("brand")) {
        auto read = read_brand_policy(*policy);
        if (!read) return std::unexpected(Json(context.invalid_arg("brand", read.error())));
        brand = std::move(*read);
    }
    if (context.caller().label != shell::kMainLabel) return std::unexpected(Json(std::string(kBrandingRequiresMain)));
    auto holder = context.require<DesktopBrand>();
    if (!holder) return std::unexpected(Json(holder.error()));
    return answer(change_desktop_brand(context.app(), **holder, context.caller(), enterprise, std::move(brand),
                                       tavrelin_core::state_dir_for(tavrelin_core::kProfile)),
                  nullptr);
}

commands::CommandResult set_tray_locale(commands::CommandContext& context) {
    auto const& locale = context.text("locale");
    if (locale != "zh-CN" && locale != "en-US") return std::unexpected(Json(std::string(kUnsupportedTrayLocale)));
    auto holder = context.require<DesktopBrand>();
    if (!holder) return std::unexpected(Json(holder.error()));
    return answer(change_tray_locale(context.app(), **holder, locale, tavrelin_core::state_dir_for(tavrelin_core::kProfile)),
                  true);
}

commands::CommandResult set_window_appearance(commands::CommandContext& context) {
    bool const dark = context.boolean("dark");
    auto const& background = context.text("background");
    auto const& foreground = context.text("foreground");
    (void)dark;  // Linux windows keep the desktop theme's colours; the command only checks its arguments
    if (context.caller().label != shell::kMainLabel)
        return std::unexpected(Json(std::string(window_appearance::kRequiresMain)));
    for (auto const* color : {&background, &foreground})
        if (auto checked = window_appearance::colorref(*color); !checked) return std::unexpected(Json(checked.error()));
    return Json(nullptr);
}

}  // namespace desktop_brand

namespace window_appearance {

tavrelin_core::Result<std::uint32_t> colorref(std::string_view color) {
    if (color.size() != 7 || color[0] != '#') return tavrelin_core::fail(std::string(kColorsInvalid));
    std::uint32_t rgb = 0;
    for (char c : color.substr(1)) {
        int value = tavrelin_core::hex_digit_value(c);
        if (value < 0) return tavrelin_core::fail(std::string(kColorsInvalid));
        rgb = rgb << 4 | static_cast<std::uint32_t>(value);
    }
    std::uint32_t const red = rgb >> 16 & 0xFF, green = rgb >> 8 & 0xFF, blue = rgb & 0xFF;
    return red | green << 8 | blue << 16;
}

}  // namespace window_appearance
