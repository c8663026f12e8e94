// The window host: creates windows and their web views by label, gives each view its own content
// manager with the bridge and the user scripts of the application's origins, keeps the main view on
// those origins, and destroys windows a turn after they close.
#include <malloc.h>

#include <atomic>
#include <cstdio>

#include "core/base/log.h"
#include "core/net/url.h"
#include "shell/bridge_message.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/origin.h"
#include "shell/gtk/render_policy.h"

namespace shell::gtk {

namespace {

// A user script limited to the application's own origins, at document start, top frame only.
void add_app_script(WebKitUserContentManager* content, std::string_view source, std::vector<std::string> const& origins) {
    auto allow = user_script_allow_list(origins);
    // An empty allow-list would mean every page: without an own origin nothing is injected.
    if (allow.patterns.empty() || source.empty()) return;
    std::vector<char const*> patterns;
    for (auto const& pattern : allow.patterns) patterns.push_back(pattern.c_str());
    patterns.push_back(nullptr);
    std::string text = allow.widened ? guard_script(source, origins) : std::string(source);
    WebKitUserScript* script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, patterns.data(), nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// Start-up's passing allocations (the configuration, the brand's images, the first page's load)
// are freed once the first page has loaded: the allocator keeps their pages unless asked, so it is
// asked once, on the worker pool.
void return_startup_memory(tavrelin_core::Executor& executor) {
    static std::atomic_flag done;
    if (done.test_and_set()) return;
    executor.spawn([] { malloc_trim(0); });
}

std::string one_line(char const* text) {
    std::string line = text ? text : "";
    for (auto& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

}  // namespace

// With only a software renderer, WebKit's compositing rasterises every layer on the CPU through GL
// emulation: measured under Xvfb with llvmpipe, it costs about 120 ms of start-up and 100 MiB of
// memory and paints nothing faster, so it is turned off there. With a GPU, WebKit's default stays.
// The answer cannot change while the program runs, so the probe runs once.
void apply_render_policy(WebKitWebView* view) {
    static bool const software = only_software_gl();
    if (!software) return;
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// ---- one window and its web view ----

Result<std::unique_ptr<GtkShellWindow>> GtkShellWindow::create(GtkApp& app, WindowSettings const& settings,
                                                               std::string const& url) {
    if (settings.label.empty()) return tavrelin_core::fail("a window needs a label");
    std::unique_ptr<GtkShellWindow> self(new GtkShellWindow(app, settings.label));
    self->m_keep_on_origin = settings.label == kMainLabel;

    // GTK owns a toplevel until it is destroyed; the window holds a reference of its own besides.
    self->m_window = GObjectRef<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = self->gtk_window();
    gtk_window_set_title(window, settings.title.c_str());
    if (settings.width > 0 && settings.height > 0) gtk_window_set_default_size(window, settings.width, settings.height);
    if (settings.min_width > 0 || settings.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = settings.min_width;
        hints.min_height = settings.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (settings.icon) TRY(self->set_icon(*settings.icon));

    self->m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), self->m_box);

    // Each view has its own content manager, so a message is bound to the view it arrived on.
    self->m_content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (settings.outside) {
        // An outside page: no bridge, no scripts of ours, and a context of its own store, which
        // also keeps it away from the application's scheme (registered on the application's context).
        self->m_outside = settings.outside;
        WebKitWebContext* context = app.outside_views().context_for(settings.outside->data_dir);
        self->m_view = GObjectRef<WebKitWebView>::sink(WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", self->m_content.get(), nullptr)));
        auto allow = settings.outside->on_download;
        app.outside_views().allow_downloads(self->m_view.get(), [allow](std::string const& url) {
            return allow && allow(url);
        });
    } else {
        TRY(attach_bridge(self->m_content.get(), *self));
        auto const& origins = app.config().app_origins;
        // The bridge script is a function of the launch's secret, called with it (and with what its
        // byte path needs); the secret stays in its closure, out of reach of the page's own scripts
        // and frames.
        add_app_script(self->m_content.get(),
                       std::string(kBridgeScript) + "(\"" + app.bridge_secret() + "\"," +
                           tavrelin_core::to_json_text(Json(app.config().app_scheme)) + "," +
                           tavrelin_core::to_json_text(Json(app.config().byte_path_commands)) + "," +
                           std::to_string(bridge_message::kMaxBody) + ");",
                       origins);
        add_app_script(self->m_content.get(), settings.initialization_script, origins);
        self->m_view = GObjectRef<WebKitWebView>::sink(WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", app_web_context(), "user-content-manager", self->m_content.get(),
            nullptr)));
    }
    apply_render_policy(self->m_view.get());
    // The view fills an overlay, over which child views of outside pages can be laid.
    self->m_overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(self->m_overlay), GTK_WIDGET(self->m_view.get()));
    gtk_box_pack_end(GTK_BOX(self->m_box), self->m_overlay, TRUE, TRUE, 0);
    self->connect_signals();

    webkit_web_view_load_uri(self->m_view.get(), url.c_str());
    gtk_widget_show_all(self->m_window.get());
    return self;
}

void GtkShellWindow::connect_signals() {
    g_signal_connect(m_window.get(), "delete-event", G_CALLBACK(on_delete), this);
    WebKitWebView* view = m_view.get();
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    if (m_app.test_hooks() && m_app.test_hooks()->print_titles)
        g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), this);
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    auto& self = *static_cast<GtkShellWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self.m_outside) {
        // An outside page goes only where its owner allows, frames included; a refused
        // navigation leaves the page where it was.
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && self.m_outside->on_navigation && self.m_outside->on_navigation(uri)) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self.m_keep_on_origin) return FALSE;
    // WebKitGTK asks the same for frames inside the page, so an outside frame is kept out too.
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto const& config = self.m_app.config();
    if (uri && navigation_stays_on(uri, config.app_origins, config.app_scheme)) return FALSE;
    tavrelin_core::error_line("[shell] window " + self.m_label + " stays on its own origin; a navigation to " +
                              tavrelin_core::net::web_origin(uri ? uri : "", config.app_scheme) + " was refused");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& self = *static_cast<GtkShellWindow*>(data);
    if (event == WEBKIT_LOAD_FINISHED) return_startup_memory(self.m_app.executor());
    if (event == WEBKIT_LOAD_FINISHED && self.m_app.test_hooks() && self.m_app.test_hooks()->print_titles) {
        std::printf("[e2e] loaded %s\n", self.m_label.c_str());
        std::fflush(stdout);
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // The committed page is the one whose scripts can post from now on.
    char const* uri = webkit_web_view_get_uri(view);
    self.m_origin = tavrelin_core::net::web_origin(uri ? uri : "", self.m_app.config().app_scheme);
    self.m_listeners.clear();
}

void GtkShellWindow::on_title_changed(GObject*, GParamSpec*, gpointer data) {
    auto& self = *static_cast<GtkShellWindow*>(data);
    std::printf("[e2e] title %s %s\n", self.m_label.c_str(),
                one_line(webkit_web_view_get_title(self.m_view.get())).c_str());
    std::fflush(stdout);
}

// ---- the windows by label ----

Result<void> GtkWindowHost::create(WindowSettings const& settings) {
    if (!m_app.running()) return tavrelin_core::fail("windows can be created once the event loop runs");
    if (m_windows.contains(settings.label))
        return tavrelin_core::fail("a window labelled " + settings.label + " already exists");
    bool is_main = settings.label == kMainLabel;
    auto const& hooks = m_app.test_hooks();
    std::string url = settings.content.url;
    if (hooks && hooks->selftest && is_main) url += "#selftest";
    auto window = TRY(GtkShellWindow::create(m_app, settings, url));
    if (is_main && m_app.app_menu()) window->set_menu_bar(m_app.app_menu());
    m_windows.emplace(settings.label, std::move(window));
    if (hooks && !hooks->probe_url.empty() && is_main) open_probe_window(settings);
    return {};
}

void GtkWindowHost::open_probe_window(WindowSettings const& main_settings) {
    // The probe gets the main window's own start-up script: the allow-list must keep it (and the
    // bridge) off the outside page.
    WindowSettings probe;
    probe.label = "probe";
    probe.content.url = m_app.test_hooks()->probe_url;
    probe.title = "probe";
    probe.width = 480;
    probe.height = 320;
    probe.initialization_script = main_settings.initialization_script;
    m_app.post([this, probe = std::move(probe)] {
        if (auto created = create(probe); !created)
            tavrelin_core::error_line("[e2e] probe window: " + created.error());
    });
}

GtkShellWindow* GtkWindowHost::find(std::string_view label) const {
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

GtkShellWindow* GtkWindowHost::find_view(WebKitWebView const* view) const {
    for (auto const& [label, window] : m_windows)
        if (window->web_view() == view) return window.get();
    return nullptr;
}

void GtkWindowHost::retire(std::string_view label) {
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return;
    m_retired.push_back(std::move(found->second));
    m_windows.erase(found);
    m_app.post([this] { m_retired.clear(); });
}

void GtkWindowHost::clear() {
    m_retired.clear();
    m_windows.clear();
}

}  // namespace shell::gtk
