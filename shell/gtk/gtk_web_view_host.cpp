// Views of outside pages: child views over a window's own view, their per-store web contexts, their
// policies and downloads, scripts with a JSON result, and clearing and counting their cookies.
// None of them gets the command bridge, the injected scripts or the application's scheme: each has
// an empty content manager and a context of its own, and the scheme lives on the application's context.
#include <cmath>

#include "core/base/log.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

struct GtkWebViewHost::ChildView {
    GtkWebViewHost* host = nullptr;
    std::string label;
    std::string data_dir;
    GObjectRef<WebKitWebView> view;
    GtkOverlay* overlay = nullptr;  // the window's; it holds the view while the view lives
    gulong position_handler = 0;
    GdkRectangle rect{};
    ChildViewHandlers handlers;
};

// One download of a child view, from its start until it ends.
struct GtkWebViewHost::Download {
    GtkWebViewHost* host = nullptr;
    std::string source;
    std::string label;     // the child view's
    bool kept = false;     // the owner chose a destination
    bool failed = false;
};

namespace {

int to_pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// WebKit zooms a window's own page by the desktop's text scale (the screen's resolution over
// 96 dpi, as GDK_DPI_SCALE or the desktop's font settings make it), so one point of the page's
// coordinates, in which child views are placed, is that many widget pixels.
double page_zoom(GtkWidget* widget) {
    double const dpi = gdk_screen_get_resolution(gtk_widget_get_screen(widget));
    return dpi > 0 ? dpi / 96.0 : 1.0;
}

std::string text_or_empty(char const* text) { return text ? text : ""; }

// The file name a server suggests, cut down to one safe path component; empty when nothing of it
// can be used (".", "..", or nothing after the last slash).
std::string single_component(std::string const& suggested) {
    auto slash = suggested.find_last_of('/');
    std::string name = slash == std::string::npos ? suggested : suggested.substr(slash + 1);
    if (name == "." || name == "..") return {};
    return name;
}

std::string download_folder() {
    char const* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return folder ? folder : g_get_home_dir();
}

// The script wrapped so that the page itself turns its value into JSON text and hands back that
// text only when it is at most `limit` code units long (else null). A page may replace JSON.stringify
// in its own world, but not what `typeof` and a string's length say, so no larger value, and no
// value but a short string, ever reaches this process.
std::string bounded_script(std::string const& script, std::size_t limit) {
    return "(() => {\nconst text = JSON.stringify((\n" + script + "\n));\nreturn typeof text === \"string\" && text.length <= " +
           std::to_string(limit) + " ? text : null;\n})()";
}

gboolean place_child(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto* child = static_cast<GtkWebViewHost::ChildView*>(data);
    if (widget != GTK_WIDGET(child->view.get())) return FALSE;
    *allocation = child->rect;
    return TRUE;
}

gboolean child_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer data) {
    auto* child = static_cast<GtkWebViewHost::ChildView*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The window is never made; the owner decides whether the address opens in this view.
        webkit_policy_decision_ignore(decision);
        if (child->handlers.on_new_window) child->handlers.on_new_window(uri);
        return TRUE;
    }
    if (child->handlers.on_navigation && child->handlers.on_navigation(uri)) {
        webkit_policy_decision_use(decision);
    } else if (uri.starts_with("blob:")) {
        // A page saves what it made itself (a link with `download` to a blob) through a navigation
        // to the blob; such a navigation is never shown, only offered as a download, which the
        // download handler then judges like any other.
        webkit_policy_decision_download(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* child_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    // Reached only for a request the policy above did not see; it is handled the same way.
    auto* child = static_cast<GtkWebViewHost::ChildView*>(data);
    std::string uri = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (child->handlers.on_new_window) child->handlers.on_new_window(uri);
    return nullptr;
}

void child_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* child = static_cast<GtkWebViewHost::ChildView*>(data);
    if (!child->handlers.on_load) return;
    if (event == WEBKIT_LOAD_STARTED) child->handlers.on_load(LoadEvent::Started);
    if (event == WEBKIT_LOAD_FINISHED) child->handlers.on_load(LoadEvent::Finished);
}

}  // namespace

GtkWebViewHost::GtkWebViewHost(GtkApp& app) : m_app(app) {}

GtkWebViewHost::~GtkWebViewHost() { clear(); }

template <class T, class Fn>
T GtkWebViewHost::on_main(Fn fn) {
    // A function dropped unrun: the application went before the work could run.
    return m_app.call_on_main<T>(std::move(fn), T(tavrelin_core::fail("the application is closing")));
}

GtkWebViewHost::ChildView* GtkWebViewHost::child(std::string_view label) const {
    auto found = m_children.find(label);
    return found == m_children.end() ? nullptr : found->second.get();
}

WebKitWebContext* GtkWebViewHost::context_for(std::string const& data_dir) {
    if (auto found = m_contexts.find(data_dir); found != m_contexts.end()) return found->second.get();
    std::string cache = data_dir + "/cache";
    auto manager = GObjectRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    auto context = GObjectRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
    // Cookies are kept in the store's folder, so a signed-in session survives a new launch.
    std::string cookies = data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context.get()), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), this);
    trust_test_certificate(context.get());
    auto* raw = context.get();
    m_contexts.emplace(data_dir, std::move(context));
    return raw;
}

void GtkWebViewHost::allow_downloads(WebKitWebView* view, std::function<bool(std::string const&)> allow) {
    m_portal_downloads[view] = std::move(allow);
}

void GtkWebViewHost::forget_downloads(WebKitWebView* view) { m_portal_downloads.erase(view); }

void GtkWebViewHost::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto& self = *static_cast<GtkWebViewHost*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    std::string source = text_or_empty(webkit_uri_request_get_uri(webkit_download_get_request(download)));

    // A window of an outside page: kept where the web view proposes, or cancelled.
    if (auto portal = self.m_portal_downloads.find(view); portal != self.m_portal_downloads.end()) {
        if (!portal->second(source)) webkit_download_cancel(download);
        return;
    }
    ChildView* owner = nullptr;
    for (auto const& [label, child] : self.m_children)
        if (child->view.get() == view) owner = child.get();
    if (!owner) {
        webkit_download_cancel(download);
        return;
    }
    auto* state = new Download{&self, source, owner->label};
    g_object_set_data_full(G_OBJECT(download), "tavrelin-download", state,
                           [](gpointer p) { delete static_cast<Download*>(p); });
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* download, gchar* suggested, gpointer data) -> gboolean {
                         auto* state = static_cast<Download*>(data);
                         auto* owner = state->host->child(state->label);
                         std::string name = single_component(text_or_empty(suggested));
                         std::optional<std::string> destination;
                         if (owner && owner->handlers.on_download && !name.empty())
                             destination = owner->handlers.on_download(state->source, download_folder() + "/" + name);
                         if (!destination) {
                             // Refused: cancelled without a report.
                             webkit_download_cancel(download);
                             return TRUE;
                         }
                         state->kept = true;
                         webkit_download_set_destination(download, destination->c_str());
                         return TRUE;
                     }),
                     state);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                         static_cast<Download*>(data)->failed = true;
                     }),
                     state);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                         auto* state = static_cast<Download*>(data);
                         if (!state->kept) return;  // a refused one is not reported
                         auto* owner = state->host->child(state->label);
                         if (owner && owner->handlers.on_download_finished)
                             owner->handlers.on_download_finished(!state->failed);
                         else if (state->failed)
                             tavrelin_core::error_line("The platform report could not be downloaded");
                     }),
                     state);
}

bool GtkWebViewHost::window_exists(std::string_view window_label) {
    std::string label(window_label);
    return on_main<Result<bool>>([this, label]() -> Result<bool> { return m_app.windows().find(label) != nullptr; })
        .value_or(false);
}

bool GtkWebViewHost::webview_exists(std::string_view view_label) {
    std::string label(view_label);
    return on_main<Result<bool>>([this, label]() -> Result<bool> {
               return m_app.windows().find(label) != nullptr || child(label) != nullptr;
           })
        .value_or(false);
}

Result<InnerSize> GtkWebViewHost::inner_size(std::string_view window_label) {
    std::string label(window_label);
    return on_main<Result<InnerSize>>([this, label]() -> Result<InnerSize> {
        auto* window = m_app.windows().find(label);
        if (!window) return tavrelin_core::fail("no window labelled " + label);
        // The content area is the overlay the window's own view fills (below any menu bar). Its
        // scale turns physical pixels into the page's points.
        GtkWidget* area = GTK_WIDGET(window->overlay());
        GtkAllocation allocation{};
        gtk_widget_get_allocation(area, &allocation);
        double scale = gtk_widget_get_scale_factor(area);
        return InnerSize{allocation.width * scale, allocation.height * scale, scale * page_zoom(area)};
    });
}

Result<void> GtkWebViewHost::set_autoresize(std::string_view webview_label) {
    // A window's own view is the overlay's base child and always fills it.
    std::string label(webview_label);
    return on_main<Result<void>>([this, label]() -> Result<void> {
        if (!m_app.windows().find(label)) return tavrelin_core::fail("no web view labelled " + label);
        return {};
    });
}

Result<void> GtkWebViewHost::add_child_view(std::string_view window_label, ChildViewSpec wanted, double x, double y,
                                            double width, double height) {
    std::string window_name(window_label);
    return on_main<Result<void>>([this, window_name, wanted = std::move(wanted), x, y, width, height]() mutable -> Result<void> {
        auto* window = m_app.windows().find(window_name);
        if (!window) return tavrelin_core::fail("no window labelled " + window_name);
        if (wanted.label.empty() || m_app.windows().find(wanted.label) || child(wanted.label))
            return tavrelin_core::fail("a web view labelled " + wanted.label + " already exists");
        auto view_child = std::make_unique<ChildView>();
        auto* c = view_child.get();
        c->host = this;
        c->label = wanted.label;
        c->data_dir = wanted.data_dir;
        c->handlers = std::move(wanted.handlers);
        c->overlay = window->overlay();
        double const zoom = page_zoom(GTK_WIDGET(c->overlay));
        c->rect = {to_pixels(x * zoom), to_pixels(y * zoom), std::max(1, to_pixels(width * zoom)),
                   std::max(1, to_pixels(height * zoom))};
        // An empty content manager: no bridge and no scripts of the application.
        auto content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
        c->view = GObjectRef<WebKitWebView>::sink(WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(wanted.data_dir), "user-content-manager", content.get(), nullptr)));
        apply_render_policy(c->view.get());
        WebKitWebView* view = c->view.get();
        g_signal_connect(view, "decide-policy", G_CALLBACK(child_decide_policy), c);
        g_signal_connect(view, "create", G_CALLBACK(child_create), c);
        g_signal_connect(view, "load-changed", G_CALLBACK(child_load_changed), c);
        c->position_handler = g_signal_connect(c->overlay, "get-child-position", G_CALLBACK(place_child), c);
        gtk_overlay_add_overlay(c->overlay, GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));
        m_children.emplace(c->label, std::move(view_child));
        webkit_web_view_load_uri(view, wanted.url.c_str());
        return {};
    });
}

Result<void> GtkWebViewHost::set_position(std::string_view view_label, double x, double y) {
    std::string label(view_label);
    return on_main<Result<void>>([this, label, x, y]() -> Result<void> {
        auto* c = child(label);
        if (!c) return tavrelin_core::fail("no web view labelled " + label);
        double const zoom = page_zoom(GTK_WIDGET(c->overlay));
        c->rect.x = to_pixels(x * zoom);
        c->rect.y = to_pixels(y * zoom);
        gtk_widget_queue_resize(GTK_WIDGET(c->view.get()));
        return {};
    });
}

Result<void> GtkWebViewHost::set_size(std::string_view view_label, double width, double height) {
    std::string label(view_label);
    return on_main<Result<void>>([this, label, width, height]() -> Result<void> {
        auto* c = child(label);
        if (!c) return tavrelin_core::fail("no web view labelled " + label);
        double const zoom = page_zoom(GTK_WIDGET(c->overlay));
        c->rect.width = std::max(1, to_pixels(width * zoom));
        c->rect.height = std::max(1, to_pixels(height * zoom));
        gtk_widget_queue_resize(GTK_WIDGET(c->view.get()));
        return {};
    });
}

Result<void> GtkWebViewHost::show(std::string_view view_label) {
    std::string label(view_label);
    return on_main<Result<void>>([this, label]() -> Result<void> {
        auto* c = child(label);
        if (!c) return tavrelin_core::fail("no web view labelled " + label);
        gtk_widget_show(GTK_WIDGET(c->view.get()));
        return {};
    });
}

Result<void> GtkWebViewHost::hide(std::string_view view_label) {
    std::string label(view_label);
    return on_main<Result<void>>([this, label]() -> Result<void> {
        auto* c = child(label);
        if (!c) return tavrelin_core::fail("no web view labelled " + label);
        gtk_widget_hide(GTK_WIDGET(c->view.get()));
        return {};
    });
}

Result<void> GtkWebViewHost::close(std::string_view view_label) {
    std::string label(view_label);
    return on_main<Result<void>>([this, label]() -> Result<void> {
        auto found = m_children.find(label);
        if (found == m_children.end()) return tavrelin_core::fail("no web view labelled " + label);
        auto c = std::move(found->second);
        m_children.erase(found);
        WebKitWebView* view = c->view.get();
        g_signal_handlers_disconnect_by_data(view, c.get());
        if (c->overlay && c->position_handler) g_signal_handler_disconnect(c->overlay, c->position_handler);
        gtk_widget_destroy(GTK_WIDGET(view));
        return {};
    });
}

Result<void> GtkWebViewHost::reload(std::string_view view_label) {
    std::string label(view_label);
    return on_main<Result<void>>([this, label]() -> Result<void> {
        auto* c = child(label);
        if (!c) return tavrelin_core::fail("no web view labelled " + label);
        webkit_web_view_reload(c->view.get());
        return {};
    });
}

Result<void> GtkWebViewHost::load_uri(std::string_view view_label, std::string const& url) {
    std::string label(view_label);
    return on_main<Result<void>>([this, label, url]() -> Result<void> {
        auto* c = child(label);
        if (!c) return tavrelin_core::fail("no web view labelled " + label);
        webkit_web_view_load_uri(c->view.get(), url.c_str());
        return {};
    });
}

Result<void> GtkWebViewHost::evaluate(std::string_view view_label, std::string const& script, ScriptRun const& run,
                                      std::function<void(std::optional<std::string>)> done) {
    std::string label(view_label);
    // Built before the main thread is asked: the script can be large.
    std::string bounded = bounded_script(script, run.max_json_units);
    std::string world = run.world;
    return on_main<Result<void>>([this, label, bounded = std::move(bounded), world = std::move(world),
                                  done = std::move(done)]() mutable -> Result<void> {
        auto* c = child(label);
        if (!c) return tavrelin_core::fail("no web view labelled " + label);
        using Done = std::function<void(std::optional<std::string>)>;
        webkit_web_view_evaluate_javascript(
            c->view.get(), bounded.data(), static_cast<gssize>(bounded.size()), world.empty() ? nullptr : world.c_str(),
            nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Done> done(static_cast<Done*>(data));
                GError* error = nullptr;
                auto value = GObjectRef<JSCValue>::adopt(
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
                g_clear_error(&error);
                // Only the page's bounded text crosses; anything else is no value.
                std::optional<std::string> json;
                if (value && jsc_value_is_string(value.get())) {
                    if (char* text = jsc_value_to_string(value.get())) {
                        json = text;
                        g_free(text);
                    }
                }
                (*done)(std::move(json));
            },
            new Done(std::move(done)));
        return {};
    });
}

Result<void> GtkWebViewHost::clear_data(std::string_view view_label, std::function<void(Result<void>)> done) {
    std::string label(view_label);
    return on_main<Result<void>>([this, label, done = std::move(done)]() mutable -> Result<void> {
        auto* c = child(label);
        if (!c) return tavrelin_core::fail("no web view labelled " + label);
        using Done = std::function<void(Result<void>)>;
        auto* manager = webkit_web_context_get_website_data_manager(context_for(c->data_dir));
        webkit_website_data_manager_clear(
            manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Done> done(static_cast<Done*>(data));
                GError* error = nullptr;
                bool cleared =
                    webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
                std::string reason = error ? error->message : "the store could not be cleared";
                g_clear_error(&error);
                (*done)(cleared ? Result<void>{} : Result<void>(tavrelin_core::fail(reason)));
            },
            new Done(std::move(done)));
        return {};
    });
}

Result<void> GtkWebViewHost::cookie_count(std::string_view view_label, std::function<void(Result<std::size_t>)> done) {
    std::string label(view_label);
    return on_main<Result<void>>([this, label, done = std::move(done)]() mutable -> Result<void> {
        auto* c = child(label);
        if (!c) return tavrelin_core::fail("no web view labelled " + label);
        using Done = std::function<void(Result<std::size_t>)>;
        webkit_cookie_manager_get_all_cookies(
            webkit_web_context_get_cookie_manager(context_for(c->data_dir)), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Done> done(static_cast<Done*>(data));
                GError* error = nullptr;
                GList* cookies =
                    webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
                if (error) {
                    std::string reason = error->message;
                    g_clear_error(&error);
                    (*done)(tavrelin_core::fail(reason));
                    return;
                }
                std::size_t count = g_list_length(cookies);
                g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                (*done)(count);
            },
            new Done(std::move(done)));
        return {};
    });
}

void GtkWebViewHost::clear() {
    while (!m_children.empty()) (void)close(m_children.begin()->first);
}

}  // namespace shell::gtk
