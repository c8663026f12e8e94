#include "src/brand/brand_commands.h"

#include "core/fs/state_dir.h"

namespace brand_commands {

namespace {

namespace db = desktop_brand;
using tavrelin_core::fail;
using tavrelin_core::Json;

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// The answer of a change whose main-thread part the shell dropped unrun (the application is going).
Result<void> closed() { return fail(std::string(db::kClosedChannel)); }

}  // namespace

Result<void> change_desktop_brand(shell::App& app, db::DesktopBrand& holder, shell::Caller const& caller,
                                  std::string_view enterprise, std::optional<db::BrandPolicy> brand,
                                  std::filesystem::path const& state_dir) {
    // 1. Only the main view calls (the caller guard admits no other).
    // 2. The new brand, validated before anything is locked or touched.
    std::optional<db::StartupBrand> next;
    if (brand) {
        next = db::StartupBrand{std::string(without_trailing_slashes(enterprise)), std::move(*brand)};
        TRY(db::validate(*next, db::kEnterpriseServiceUrl));
    }
    // 3. Held to the end, so a language change cannot slip in between.
    return holder.in_force.with_lock_checked([&](std::optional<db::StartupBrand>& in_force) -> Result<void> {
        // 4. The brand in force again: no surface, no file.
        if (in_force == next) return {};
        // 5. Logo and title.
        std::optional<shell::Image> logo;
        std::string title(db::kDefaultTitle);
        if (next) {
            logo = TRY(db::native_logo(*next));
            title = next->brand.name;
        }
        // 6.
        auto const locale = db::preferred_tray_locale();
        // 7-14 change the window, the tray and the menus: on the main thread.
        TRY(app.call_on_main<Result<void>>(
            [&]() -> Result<void> {
                // 7-8. The window holding the calling web view.
                shell::Window* window = app.window(caller.window_label);
                if (!window) return fail(std::string(db::kBrandingRequiresMain));
                TRY(window->set_title(title));
                if (logo) {
                    TRY(window->set_icon(*logo));
                } else if (auto const& fallback = app.default_window_icon()) {
                    TRY(window->set_icon(*fallback));
                }
                // 9.
                shell::Tray* tray = app.tray(db::kTrayId);
                if (!tray) return fail(std::string(db::kTrayUnavailable));
                // 10-14.
                TRY(db::application_icon(app, logo));
                auto image = db::tray_icon(app, logo);
                TRY(tray->set_image(image.image, image.is_template));
                TRY(tray->set_tooltip(title));
                TRY(tray->set_menu(db::tray_menu(locale, title)));
                TRY(db::application_menu(app, locale, title));
                return {};
            },
            closed()));
        // 15-16. Kept (written and flushed to disk on this thread, never the main one), then in force.
        TRY(db::save(state_dir, next));
        in_force = std::move(next);
        return {};
    });
}

Result<void> change_tray_locale(shell::App& app, db::DesktopBrand& holder, std::string_view locale,
                                std::filesystem::path const& state_dir) {
    if (locale != "zh-CN" && locale != "en-US") return fail(std::string(db::kUnsupportedTrayLocale));
    return holder.in_force.with_lock_checked([&](std::optional<db::StartupBrand> const& in_force) -> Result<void> {
        std::string const name = in_force ? in_force->brand.name : std::string(db::kDefaultTitle);
        auto menu = db::tray_menu(locale, name);
        TRY(app.call_on_main<Result<void>>(
            [&]() -> Result<void> {
                shell::Tray* tray = app.tray(db::kTrayId);
                if (!tray) return fail(std::string(db::kTrayNotAvailable));
                TRY(tray->set_menu(menu));
                TRY(db::application_menu(app, locale, name));
                return {};
            },
            closed()));
        TRY(db::persist_tray_locale(state_dir, locale));
        return {};
    });
}

commands::CommandResult set_desktop_brand(commands::CommandContext& context) {
    auto const& enterprise = context.text("enterprise");
    // The command table has read the argument as an object; the record reader reads it further.
    std::optional<db::BrandPolicy> brand;
    if (Json const* policy = context.optional_object("brand")) {
        auto read = db::read_brand_policy(*policy);
        if (!read) return commands::error_answer(context.invalid_arg("brand", read.error()));
        brand = std::move(*read);
    }
    auto* holder = TRY(context.require<db::DesktopBrand>());
    TRY(change_desktop_brand(context.app(), *holder, context.caller(), enterprise, std::move(brand),
                             tavrelin_core::state_dir_for(tavrelin_core::kProfile)));
    return Json(nullptr);
}

commands::CommandResult set_tray_locale(commands::CommandContext& context) {
    auto const& locale = context.text("locale");
    auto* holder = TRY(context.require<db::DesktopBrand>());
    TRY(change_tray_locale(context.app(), *holder, locale, tavrelin_core::state_dir_for(tavrelin_core::kProfile)));
    return Json(true);
}

}  // namespace brand_commands
