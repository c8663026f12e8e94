// Linked only into test builds (tavrelin_shell_gtk_test_hooks): the end-to-end test steers the
// real program through these environment variables and, with TAVRELIN_E2E_CONTROL, through
// requests on standard input (see TestHooks::control).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <utility>

#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

namespace {

void say(std::string const& line) {
    std::string text = "[e2e] " + line;
    for (auto& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

GtkWidget* find_menu_item(GtkWidget* menu, std::string_view id) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* at = children; at && !found; at = at->next) {
        auto* item = static_cast<GtkWidget*>(at->data);
        if (char const* item_id = menu_item_id(item); item_id && id == item_id) found = item;
        else if (GTK_IS_MENU_ITEM(item))
            if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) found = find_menu_item(submenu, id);
    }
    g_list_free(children);
    return found;
}

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::string> tag(static_cast<std::string*>(data));
    GError* error = nullptr;
    auto value =
        GObjectRef<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
    if (!value) {
        say("value " + *tag + " error: " + (error ? error->message : "unknown"));
        g_clear_error(&error);
        return;
    }
    char* text = jsc_value_to_string(value.get());
    say("value " + *tag + " " + (text ? text : ""));
    g_free(text);
}

constexpr char kAnswered[] = "tavrelin-e2e-answered";

// The file chooser dialog on screen (a native panel without a desktop portal is one) that this
// channel has not answered yet, or none. An answered one may linger a moment before it goes.
GtkWidget* shown_file_chooser() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* at = all; at && !found; at = at->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data)) &&
            !g_object_get_data(G_OBJECT(at->data), kAnswered))
            found = GTK_WIDGET(at->data);
    g_list_free(all);
    return found;
}

GtkShellWindow* shell_window(GtkApp& app, std::string const& label) {
    return static_cast<GtkShellWindow*>(app.window(label));
}

// The longest the main loop went without running its tick, since the last "stall" request.
constexpr guint kWatchTickMs = 4;
struct MainLoopWatch {
    gint64 last_tick = g_get_monotonic_time();
    gint64 longest = 0;
};
MainLoopWatch s_watch;

void handle_request(GtkApp& app, std::string const& line) {
    std::istringstream words(line);
    std::string verb, label;
    words >> verb >> label;
    if (verb == "stall") {
        auto const longest = std::exchange(s_watch.longest, 0);
        return say("stall " + std::to_string(longest / 1000.0) + " ms");
    }
    if (verb == "hops") return say("hops " + take_bridge_hops());
    if (verb == "secret") {
        // For benches that play a page lying to the bridge's byte path; the channel can run any
        // script in the page already.
        return say("secret " + app.bridge_secret());
    }
    if (verb == "close") {
        auto* window = shell_window(app, label);
        if (!window) return say("error no window " + label);
        gtk_window_close(window->gtk_window());
        return say("done close " + label);
    }
    if (verb == "visible") {
        auto* window = shell_window(app, label);
        return say("visible " + label + (!window ? " missing" : window->visible() ? " 1" : " 0"));
    }
    if (verb == "menu") {
        std::string item_id;
        words >> item_id;
        auto* tray = static_cast<GtkShellTray*>(app.tray(label));
        GtkWidget* item = tray && tray->menu_widget() ? find_menu_item(tray->menu_widget(), item_id) : nullptr;
        if (!item) return say("error no menu item " + label + " " + item_id);
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
        return say("done menu " + label + " " + item_id);
    }
    if (verb == "children") {
        // children <window>: where the views laid over the window's own view are, as GTK placed
        // them: "children N x,y,w,h,visible ..." in the overlay's logical pixels.
        auto* window = shell_window(app, label);
        if (!window) return say("error no window " + label);
        std::string placed;
        int count = 0;
        GList* children = gtk_container_get_children(GTK_CONTAINER(window->overlay()));
        for (GList* at = children; at; at = at->next) {
            auto* child = static_cast<GtkWidget*>(at->data);
            if (child == GTK_WIDGET(window->web_view())) continue;
            // An overlay child lies in a window of its own: its allocation starts at 0, 0 there.
            GtkAllocation box{};
            gtk_widget_get_allocation(child, &box);
            int x = 0, y = 0;
            gtk_widget_translate_coordinates(child, GTK_WIDGET(window->overlay()), 0, 0, &x, &y);
            placed += " " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(box.width) + "," +
                      std::to_string(box.height) + "," + (gtk_widget_get_mapped(child) ? "1" : "0");
            ++count;
        }
        g_list_free(children);
        return say("children " + std::to_string(count) + placed);
    }
    if (verb == "eval") {
        // eval <tag> <label> <expression>: `label` holds the tag here.
        std::string tag = label, window_label, expression;
        words >> window_label;
        std::getline(words >> std::ws, expression);
        auto* window = shell_window(app, window_label);
        if (!window) return say("value " + tag + " error: no window " + window_label);
        webkit_web_view_evaluate_javascript(window->web_view(), expression.c_str(), -1, nullptr, nullptr, nullptr,
                                            on_evaluated, new std::string(tag));
        return;
    }
    if (verb == "savepanel") {
        // savepanel <folder> <name>|-: reports the shown save panel's suggested name, its filters and
        // whether it has a parent window, then answers it with folder/name, or cancels it ("-").
        std::string name;
        words >> name;
        GtkWidget* dialog = shown_file_chooser();
        if (!dialog) return say("error no save panel");
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        char* current = gtk_file_chooser_get_current_name(chooser);
        std::string filters;
        GSList* list = gtk_file_chooser_list_filters(chooser);
        for (GSList* at = list; at; at = at->next) {
            char const* filter_name = gtk_file_filter_get_name(GTK_FILE_FILTER(at->data));
            filters += (filters.empty() ? "" : ",") + std::string(filter_name ? filter_name : "");
        }
        g_slist_free(list);
        bool const attached = gtk_window_get_transient_for(GTK_WINDOW(dialog)) != nullptr;
        say("savepanel name=" + std::string(current ? current : "") + " filters=" + filters +
            " attached=" + (attached ? "1" : "0"));
        g_free(current);
        g_object_set_data(G_OBJECT(dialog), kAnswered, GINT_TO_POINTER(1));
        if (name == "-") {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return;
        }
        gtk_file_chooser_set_current_folder(chooser, label.c_str());
        gtk_file_chooser_set_current_name(chooser, name.c_str());
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        // GTK's chooser may hold an early answer back while it still checks its folder; the answer
        // is given again until the dialog has gone (at most 50 times, 0.2 s apart).
        struct Retry {
            GtkWidget* dialog;
            int left;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 200,
            [](gpointer data) -> gboolean {
                auto* retry = static_cast<Retry*>(data);
                if (--retry->left <= 0 || !gtk_widget_get_visible(retry->dialog)) return G_SOURCE_REMOVE;
                gtk_dialog_response(GTK_DIALOG(retry->dialog), GTK_RESPONSE_ACCEPT);
                return G_SOURCE_CONTINUE;
            },
            new Retry{GTK_WIDGET(g_object_ref(dialog)), 50},
            [](gpointer data) {
                auto* retry = static_cast<Retry*>(data);
                g_object_unref(retry->dialog);
                delete retry;
            });
        return;
    }
    say("error unknown request " + verb);
}

struct Control {
    GtkApp* app;
};

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
    auto& control = *static_cast<Control*>(data);
    gchar* raw = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && raw) {
        std::string line(raw, length);
        g_free(raw);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) handle_request(*control.app, line);
        return G_SOURCE_CONTINUE;
    }
    g_free(raw);
    return status == G_IO_STATUS_AGAIN ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

std::optional<TestHooks> load_test_hooks() {
    TestHooks hooks;
    hooks.print_titles = true;
    if (char const* selftest = std::getenv("TAVRELIN_E2E_SELFTEST"))
        hooks.selftest = *selftest && std::string_view(selftest) != "0";
    if (char const* probe = std::getenv("TAVRELIN_E2E_PROBE_URL")) hooks.probe_url = probe;
    if (char const* control = std::getenv("TAVRELIN_E2E_CONTROL"))
        hooks.control = *control && std::string_view(control) != "0";
    return hooks;
}

void start_test_control(GtkApp& app) {
    g_timeout_add_full(G_PRIORITY_HIGH, kWatchTickMs, [](gpointer) -> gboolean {
        auto const now = g_get_monotonic_time();
        s_watch.longest = std::max(s_watch.longest, now - s_watch.last_tick);
        s_watch.last_tick = now;
        return G_SOURCE_CONTINUE;
    }, nullptr, nullptr);
    GIOChannel* channel = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(channel, nullptr, nullptr);
    g_io_add_watch_full(channel, G_PRIORITY_DEFAULT, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input,
                        new Control{&app}, [](gpointer data) { delete static_cast<Control*>(data); });
    g_io_channel_unref(channel);
}

void trust_test_certificate(WebKitWebContext* context) {
    char const* file = std::getenv("TAVRELIN_TEST_TLS_CERT");
    char const* hosts = std::getenv("TAVRELIN_TEST_TLS_HOSTS");
    if (!file || !*file || !hosts) return;
    GError* error = nullptr;
    auto certificate = GObjectRef<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(file, &error));
    if (!certificate) {
        say(std::string("test certificate: ") + (error ? error->message : "unreadable"));
        g_clear_error(&error);
        return;
    }
    std::string_view rest = hosts;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string host(rest.substr(0, comma));
        if (!host.empty()) webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), host.c_str());
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace shell::gtk
