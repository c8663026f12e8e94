// The tray's menu and the application menu, in the tray's language.
#include "core/text/text.h"
#include "src/brand/desktop_brand.h"

namespace desktop_brand {

// Lower-cases the locale in ASCII before the prefix test, so "ZH-TW" and "zh" give Chinese labels
// while "en-US" or an empty locale gives English; the name goes only into the open and quit
// labels.
TrayLabels tray_labels(std::string_view locale, std::string_view name) {
    std::string n(name);
    if (tavrelin_core::ascii_lower(locale).starts_with("zh")) return {"打开 " + n, "新建任务", "设置", "退出 " + n};
    return {"Open " + n, "New task", "Settings", "Quit " + n};
}

shell::Menu tray_menu(std::string_view locale, std::string_view name) {
    auto labels = tray_labels(locale, name);
    using Kind = shell::MenuItem::Kind;
    // The labels come from tray_labels, so the tray's quit item always reads the same as the
    // application menu's quit item for one locale and name.
    return {{{Kind::Normal, "open", labels.open, true, {}},
             {Kind::Normal, "new_conversation", labels.new_task, true, {}},
             {Kind::Normal, "settings", labels.settings, true, {}},
             {Kind::Normal, "quit", labels.quit, true, {}}}};
}

shell::Menu application_menu_model(std::string_view locale, std::string_view name) {
    using Kind = shell::MenuItem::Kind;
    std::string n(name);
    // About and hide take the exact, case-sensitive "zh" test; quit the tray's case-insensitive one.
    bool chinese = locale.substr(0, 2) == "zh";
    // With "ZH-CN", about and hide read "About n" and "Hide n" while quit reads "退出 n".
    shell::MenuItem about{Kind::About, "", (chinese ? "关于 " : "About ") + n, true, {}};
    // The about item carries the bare name as well as its translated label.
    about.about_name = n;
    // One separator is copied into each of the three separator slots.
    shell::MenuItem separator{Kind::Separator, "", "", true, {}};
    shell::MenuItem submenu{Kind::Submenu, "enterprise-app", n, true,
                            {std::move(about),
                             separator,
                             {Kind::Services, "", "", true, {}},
                             separator,
                             {Kind::Hide, "", (chinese ? "隐藏 " : "Hide ") + n, true, {}},
                             {Kind::HideOthers, "", "", true, {}},
                             {Kind::ShowAll, "", "", true, {}},
                             separator,
                             {Kind::Quit, "", tray_labels(locale, name).quit, true, {}}}};
    return {{std::move(submenu)}};
}

Result<void> application_menu(shell::App& app, std::string_view locale, std::string_view name) {
    // Builds the model fresh and hands back the shell's result unchanged.
    return app.set_app_menu(application_menu_model(locale, name));
}

}  // namespace desktop_brand
