#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/fs/state_dir.h"

#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

namespace {

using Activate = std::function<void()>;

constexpr char kMenuIdKey[] = "tavrelin-menu-id";

void connect_activate(GtkWidget* item, Activate activate) {
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<Activate*>(data))(); }),
        new Activate(std::move(activate)), [](gpointer data, GClosure*) { delete static_cast<Activate*>(data); },
        GConnectFlags{});
}

// Puts `folder` in the default icon theme's search path unless it is there. Without a
// StatusNotifier host the indicator falls back to a GtkStatusIcon and, on every change, looks for
// its icon theme path in this list with a loop that runs on past the list's end for as long as it
// reads null words (under AddressSanitizer, into an unmapped page); a listed path ends the loop.
void add_icon_search_path(std::string const& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool listed = false;
    for (gint i = 0; i < count && !listed; ++i) listed = g_strcmp0(paths[i], folder.c_str()) == 0;
    g_strfreev(paths);
    if (!listed) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

GObjectRef<GdkPixbuf> pixbuf_from(Image const& image) {
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return {};
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    auto pixbuf = GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
        static_cast<int>(image.width) * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

std::string mnemonic_escaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        escaped.push_back(c);
        if (c == '_') escaped.push_back('_');
    }
    return escaped;
}

namespace {

// A menu item showing `text` as written: GTK reads the escaped label as a mnemonic label, and the
// indicator's menu exporter sends it on in that form, which the desktop reads the same way.
GtkWidget* labelled_item(std::string_view text) {
    return gtk_menu_item_new_with_mnemonic(mnemonic_escaped(text).c_str());
}

}  // namespace

void fill_menu(GtkMenuShell* shell, Menu const& menu, std::function<void(std::string const&)> const& activate,
               GtkApp& app) {
    for (auto const& entry : menu.items) {
        GtkWidget* item = nullptr;
        switch (entry.kind) {
        case MenuItem::Kind::Separator:
            item = gtk_separator_menu_item_new();
            break;
        case MenuItem::Kind::Submenu: {
            item = labelled_item(entry.text);
            GtkWidget* submenu = gtk_menu_new();
            fill_menu(GTK_MENU_SHELL(submenu), Menu{entry.children}, activate, app);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
            break;
        }
        case MenuItem::Kind::Quit:
            item = labelled_item(entry.text.empty() ? "Quit" : entry.text);
            connect_activate(item, [&app] { app.request_exit(0); });
            break;
        case MenuItem::Kind::About: {
            std::string name = entry.about_name.empty() ? app.config().product_name : entry.about_name;
            item = labelled_item(entry.text.empty() ? "About " + name : entry.text);
            // The panel shows the product name and the version, nothing else.
            connect_activate(item, [&app, name] {
                GtkWindow* parent = nullptr;
                if (auto* main = app.windows().find(kMainLabel)) parent = main->gtk_window();
                gtk_show_about_dialog(parent, "program-name", name.c_str(), "version", app.config().version.c_str(),
                                      nullptr);
            });
            break;
        }
        case MenuItem::Kind::Hide:
            item = labelled_item(entry.text.empty() ? "Hide" : entry.text);
            connect_activate(item, [&app] {
                if (auto* main = app.windows().find(kMainLabel)) (void)main->hide();
            });
            break;
        case MenuItem::Kind::Services:
        case MenuItem::Kind::HideOthers:
        case MenuItem::Kind::ShowAll:
            // macOS items: a Linux desktop has no services menu and no application-wide hiding.
            continue;
        case MenuItem::Kind::Normal:
            item = labelled_item(entry.text);
            connect_activate(item, [activate, id = entry.id] { activate(id); });
            break;
        }
        if (!entry.id.empty()) g_object_set_data_full(G_OBJECT(item), kMenuIdKey, g_strdup(entry.id.c_str()), g_free);
        gtk_widget_set_sensitive(item, entry.enabled);
        gtk_menu_shell_append(shell, item);
    }
}

char const* menu_item_id(GtkWidget* item) {
    return static_cast<char const*>(g_object_get_data(G_OBJECT(item), kMenuIdKey));
}

// ---- icon files ----

IconFolder::~IconFolder() {
    for (auto const& file : m_files) ::unlinkat(m_folder.get(), file.c_str(), 0);
    if (m_parent) ::unlinkat(m_parent.get(), m_name.c_str(), AT_REMOVEDIR);
}

namespace {

// A new private folder "tavrelin-icons-" and six random characters in `parent`, and its handle.
Result<std::pair<std::string, tavrelin_core::UniqueFd>> make_icon_folder(single_instance::RuntimeFolder const& parent) {
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        auto name = "tavrelin-icons-" + tavrelin_core::random_name(6);
        if (::mkdirat(parent.handle.get(), name.c_str(), 0700) != 0) {
            error = errno;
            continue;
        }
        auto folder = tavrelin_core::open_folder_no_follow(parent.handle.get(), name);
        if (!folder) {
            error = folder.error();
            break;
        }
        return std::pair{std::move(name), std::move(*folder)};
    }
    return tavrelin_core::fail(parent.path.string() + ": " +
                               tavrelin_core::os_error_text(error, tavrelin_core::OsErrorFormat::Plain));
}

}  // namespace

Result<void> IconFolder::ensure() {
    if (m_folder) return {};
    // $XDG_RUNTIME_DIR when it is this user's; without one that can be written to (unset, missing,
    // another user's after su without -l), a private folder in the state directory, as the single
    // instance does. A folder refused there (a link, a FIFO, a file) is named in the error.
    auto fallback = tavrelin_core::state_dir_for(tavrelin_core::kProfile) / "run";
    std::vector<std::string> refused;
    auto attempt = [&](Result<single_instance::RuntimeFolder> parent) {
        if (!parent) {
            refused.push_back(std::move(parent).error());
            return false;
        }
        auto made = make_icon_folder(*parent);
        if (!made) {
            refused.push_back(std::move(made).error());
            return false;
        }
        m_path = (parent->path / made->first).string();
        m_name = std::move(made->first);
        m_folder = std::move(made->second);
        m_parent = std::move(parent->handle);
        return true;
    };
    auto first = single_instance::runtime_folder(fallback);
    bool const was_fallback = !first || first->path == fallback;
    if (attempt(std::move(first)) || (!was_fallback && attempt(single_instance::private_folder(fallback)))) return {};
    std::string reason = "cannot create the folder for tray icons";
    for (std::size_t i = 0; i < refused.size(); ++i) reason.append(i == 0 ? ": " : "; ").append(refused[i]);
    return tavrelin_core::fail(std::move(reason));
}

Result<std::string> IconFolder::write_png(Image const& image) {
    TRY(ensure());
    auto pixbuf = pixbuf_from(image);
    if (!pixbuf) return tavrelin_core::fail("the icon is not a valid RGBA image");
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    // The file is only read back by the tray host: the fastest compression keeps the pixels and
    // takes a third of the time during start-up.
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, "compression", "1", nullptr)) {
        std::string reason = error ? error->message : "unknown error";
        g_clear_error(&error);
        return tavrelin_core::fail("cannot encode the tray icon: " + reason);
    }
    std::unique_ptr<gchar, decltype(&g_free)> png(buffer, g_free);
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<guchar const*>(buffer), size);
    std::string name = "tray-" + std::string(digest, 16);
    g_free(digest);
    std::string file = name + ".png";
    if (std::find(m_files.begin(), m_files.end(), file) != m_files.end()) return name;
    // Written whole under a temporary name and renamed, so a host never reads half a file.
    std::string temporary = file + ".part";
    tavrelin_core::UniqueFd fd(
        ::openat(m_folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return tavrelin_core::fail("cannot write the tray icon: " + tavrelin_core::os_error_text(errno));
    int failed = tavrelin_core::write_all(fd.get(), std::string_view(buffer, size));
    if (int closed = fd.close(); failed == 0) failed = closed;
    if (failed == 0 && ::renameat(m_folder.get(), temporary.c_str(), m_folder.get(), file.c_str()) != 0) failed = errno;
    if (failed != 0) {
        ::unlinkat(m_folder.get(), temporary.c_str(), 0);
        return tavrelin_core::fail("cannot write the tray icon: " + tavrelin_core::os_error_text(failed));
    }
    m_files.push_back(file);
    return name;
}

// ---- the tray icon ----

Result<std::unique_ptr<GtkShellTray>> GtkShellTray::create(GtkApp& app, TraySettings settings) {
    std::unique_ptr<GtkShellTray> tray(new GtkShellTray(app, std::move(settings)));
    // With no StatusNotifier host (a bare X server) the indicator exists but is never seen.
    AppIndicator* indicator =
        app_indicator_new(tray->m_settings.id.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return tavrelin_core::fail("cannot create the tray icon");
    tray->m_indicator = GObjectRef<GObject>::adopt(G_OBJECT(indicator));
    TRY(tray->set_tooltip(tray->m_settings.tooltip));
    // The indicator reads the image from the file set_image writes: the tray keeps no decoded copy.
    auto const image = std::exchange(tray->m_settings.image, std::nullopt);
    if (auto shown = tray->set_image(image, tray->m_settings.image_is_template); !shown) {
        // The tray still appears, with the stock icon, when its image cannot be written (its folder
        // refused, say): start-up goes on, and the reason is said once.
        tavrelin_core::log_line("the tray shows the stock icon: " + shown.error());
        TRY(tray->set_image(std::nullopt, tray->m_settings.image_is_template));
    }
    TRY(tray->set_menu(tray->m_settings.menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

GtkShellTray::~GtkShellTray() {
    if (m_indicator) app_indicator_set_status(APP_INDICATOR(m_indicator.get()), APP_INDICATOR_STATUS_PASSIVE);
}

Result<void> GtkShellTray::set_image(std::optional<Image> const& image, bool is_template) {
    // Template images (monochrome, tinted by the system) have no AppIndicator form: drawn as they are.
    m_settings.image_is_template = is_template;
    if (!image) {
        app_indicator_set_icon_full(APP_INDICATOR(m_indicator.get()), "application-x-executable", m_settings.tooltip.c_str());
        return {};
    }
    auto name = TRY(m_app.icons().write_png(*image));
    add_icon_search_path(m_app.icons().path());
    app_indicator_set_icon_theme_path(APP_INDICATOR(m_indicator.get()), m_app.icons().path().c_str());
    app_indicator_set_icon_full(APP_INDICATOR(m_indicator.get()), name.c_str(), m_settings.tooltip.c_str());
    return {};
}

Result<void> GtkShellTray::set_tooltip(std::string_view tooltip) {
    m_settings.tooltip = tooltip;
    app_indicator_set_title(APP_INDICATOR(m_indicator.get()), m_settings.tooltip.c_str());
    return {};
}

Result<void> GtkShellTray::set_menu(Menu const& menu) {
    auto widget = GObjectRef<GtkWidget>::sink(gtk_menu_new());
    GtkShellTray* self = this;
    fill_menu(GTK_MENU_SHELL(widget.get()), menu, [self](std::string const& id) { self->raise_menu_event(id); }, m_app);
    gtk_widget_show_all(widget.get());
    app_indicator_set_menu(APP_INDICATOR(m_indicator.get()), GTK_MENU(widget.get()));
    m_menu = std::move(widget);
    m_settings.menu = menu;
    return {};
}

void GtkShellTray::raise_menu_event(std::string const& id) const {
    if (m_settings.on_menu_event) m_settings.on_menu_event(id);
}

}  // namespace shell::gtk
