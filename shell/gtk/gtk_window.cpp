#include <cstdio>

#include "shell/gtk/bridge_script.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/origin.h"

namespace shell::gtk {

namespace {

// The channel name pages post to: window.webkit.messageHandlers.tavrelin.
constexpr char kChannel[] = "tavrelin";

// Runs in the page with `event` and `payload` (JSON text) bound as arguments, never spliced in.
constexpr char kDeliverEvent[] =
    "const deliver = window.__TAVRELIN_SHELL_EVENT__;\n"
    "if (typeof deliver === 'function') deliver(event, payload);\n";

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

std::string one_line(char const* text) {
    std::string line = text ? text : "";
    for (auto& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

}  // namespace

GtkShellWindow::GtkShellWindow(GtkApp& app, std::string label) : m_app(app), m_label(std::move(label)) {}

Result<std::unique_ptr<GtkShellWindow>> GtkShellWindow::create(GtkApp& app, WindowSettings const& settings,
                                                               std::string const& url) {
    if (settings.label.empty()) return tavrelin_core::fail("a window needs a label");
    std::unique_ptr<GtkShellWindow> self(new GtkShellWindow(app, settings.label));
    self->m_keep_on_origin = settings.label == "main";

    self->m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(self->m_window);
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
    self->m_content.reset(webkit_user_content_manager_new());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->m_content.get(), kChannel,
                                                                                nullptr))
        return tavrelin_core::fail("cannot register the bridge channel of window " + settings.label);
    auto const& origins = app.config().app_origins;
    add_app_script(self->m_content.get(), kBridgeScript, origins);
    add_app_script(self->m_content.get(), settings.initialization_script, origins);

    self->m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager",
                                                self->m_content.get(), nullptr));
    gtk_box_pack_end(GTK_BOX(self->m_box), GTK_WIDGET(self->m_view), TRUE, TRUE, 0);
    self->connect_signals();

    webkit_web_view_load_uri(self->m_view, url.c_str());
    gtk_widget_show_all(self->m_window);
    return self;
}

void GtkShellWindow::connect_signals() {
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(m_view, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    if (m_app.test_hooks() && m_app.test_hooks()->print_titles)
        g_signal_connect(m_view, "notify::title", G_CALLBACK(on_title_changed), this);
    g_signal_connect(m_content.get(), (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                     G_CALLBACK(on_message), this);
}

GtkShellWindow::~GtkShellWindow() {
    if (m_content) g_signal_handlers_disconnect_by_data(m_content.get(), this);
    if (m_view) g_signal_handlers_disconnect_by_data(m_view, this);
    if (m_window) {
        g_signal_handlers_disconnect_by_data(m_window, this);
        gtk_widget_destroy(m_window);
    }
    if (m_last_press) gdk_event_free(m_last_press);
}

Result<void> GtkShellWindow::show() {
    gtk_widget_show(m_window);
    return {};
}

Result<void> GtkShellWindow::hide() {
    gtk_widget_hide(m_window);
    return {};
}

Result<void> GtkShellWindow::unminimize() {
    gtk_window_deiconify(GTK_WINDOW(m_window));
    return {};
}

Result<void> GtkShellWindow::set_focus() {
    gtk_window_present(GTK_WINDOW(m_window));
    return {};
}

Result<void> GtkShellWindow::set_title(std::string_view title) {
    gtk_window_set_title(GTK_WINDOW(m_window), std::string(title).c_str());
    return {};
}

Result<void> GtkShellWindow::set_icon(Image const& icon) {
    GdkPixbuf* pixbuf = pixbuf_from(icon);
    if (!pixbuf) return tavrelin_core::fail("the icon is not a valid RGBA image");
    gtk_window_set_icon(GTK_WINDOW(m_window), pixbuf);
    g_object_unref(pixbuf);
    return {};
}

Result<void> GtkShellWindow::start_drag() {
    if (!m_last_press) return tavrelin_core::fail("no mouse button is held down on the window");
    auto const& press = m_last_press->button;
    gtk_window_begin_move_drag(GTK_WINDOW(m_window), static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
    return {};
}

void GtkShellWindow::eval_script(std::string_view script) {
    webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

bool GtkShellWindow::visible() const { return gtk_widget_get_visible(m_window); }

void GtkShellWindow::destroy() {
    if (m_destroyed) return;
    m_destroyed = true;
    gtk_widget_hide(m_window);
    m_app.retire_window(m_label);  // the widgets go on the next turn; a caller may still hold this
}

void GtkShellWindow::set_menu_bar(Menu const* menu) {
    if (m_menu_bar) {
        gtk_widget_destroy(m_menu_bar);
        m_menu_bar = nullptr;
    }
    if (!menu) return;
    m_menu_bar = gtk_menu_bar_new();
    GtkApp& app = m_app;
    fill_menu(GTK_MENU_SHELL(m_menu_bar), *menu, [&app](std::string const& id) { app.raise_app_menu_event(id); }, app);
    gtk_box_pack_start(GTK_BOX(m_box), m_menu_bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(m_box), m_menu_bar, 0);
    gtk_widget_show_all(m_menu_bar);
}

void GtkShellWindow::add_listener(std::string event, std::int64_t id) {
    remove_listener(id);
    m_listeners.emplace_back(std::move(event), id);
}

void GtkShellWindow::remove_listener(std::int64_t id) {
    std::erase_if(m_listeners, [id](auto const& listener) { return listener.second == id; });
}

void GtkShellWindow::deliver_event(std::string const& event, std::string const& payload_json) {
    bool listened = false;
    for (auto const& listener : m_listeners) listened = listened || listener.first == event;
    // GVariant strings must be UTF-8 (the payload text always is: it is written by to_json_text).
    if (!listened || !g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "event", "s", event.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
    webkit_web_view_call_async_javascript_function(m_view, kDeliverEvent, -1, g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& self = *static_cast<GtkShellWindow*>(data);
    if (self.m_on_close && self.m_on_close()) return TRUE;
    self.destroy();
    return TRUE;  // destroyed through retire_window, not by GTK under our feet
}

gboolean GtkShellWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& self = *static_cast<GtkShellWindow*>(data);
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    if (self.m_last_press) gdk_event_free(self.m_last_press);
    self.m_last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    return FALSE;
}

gboolean GtkShellWindow::on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    // A drag asked for after the button came up would grab the pointer with nothing held.
    auto& self = *static_cast<GtkShellWindow*>(data);
    if (self.m_last_press) gdk_event_free(self.m_last_press);
    self.m_last_press = nullptr;
    return FALSE;
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    auto& self = *static_cast<GtkShellWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self.m_keep_on_origin) return FALSE;
    // WebKitGTK asks the same for frames inside the page, so an outside frame is kept out too.
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && navigation_stays_on(uri, self.m_app.config().app_origins)) return FALSE;
    std::fprintf(stderr, "[shell] window %s stays on its own origin; a navigation to %s was refused\n",
                 self.m_label.c_str(), origin_of(uri ? uri : "").c_str());
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& self = *static_cast<GtkShellWindow*>(data);
    if (event == WEBKIT_LOAD_FINISHED && self.m_app.test_hooks() && self.m_app.test_hooks()->print_titles) {
        std::printf("[e2e] loaded %s\n", self.m_label.c_str());
        std::fflush(stdout);
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // The committed page is the one whose scripts can post from now on.
    char const* uri = webkit_web_view_get_uri(view);
    self.m_origin = origin_of(uri ? uri : "");
    self.m_listeners.clear();
}

void GtkShellWindow::on_title_changed(GObject*, GParamSpec*, gpointer data) {
    auto& self = *static_cast<GtkShellWindow*>(data);
    std::printf("[e2e] title %s %s\n", self.m_label.c_str(), one_line(webkit_web_view_get_title(self.m_view)).c_str());
    std::fflush(stdout);
}

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto& self = *static_cast<GtkShellWindow*>(data);
    self.m_app.handle_message(self, value, reply);
    return TRUE;
}

}  // namespace shell::gtk
