// The floor of the start-up benchmark: one window, one web view, one page, nothing else.
//   startup_floor URI [--webkit-default] [--no-sandbox] [--surfaces LOGO_PNG]
//                     [--round-trips N [--block B] [--keep-context] [--protocol]]
// Prints "usable" on standard output when the page's own scripts have run: a script message posted
// at DOMContentLoaded, the point where the page's module scripts are done. Prints "painted" after
// the first frame that follows. The window has the real program's size. It renders as the program
// does: on a machine with only a software renderer, compositing off and WebKit's DMA-BUF renderer
// left out. Its web process runs in WebKit's sandbox, as the program's do; --no-sandbox leaves the
// sandbox off (WebKit's default), and --webkit-default leaves rendering and the sandbox to WebKit.
// --round-trips N then times N messages from the page answered
// at once by this program (a message handler with a reply, WebKit's own round trip) and prints
// "rtt" and the mean time of each block of 20 in microseconds, as a JSON array, after a line
// "handler" with the time its handler took for each message, in microseconds, as a JSON array.
// --keep-context holds the script context of the first message, as the program's bridge does:
// WebKit otherwise wraps its shared context in a new object for every message.
// --protocol makes the round trips speak as the program's bridge does, with nothing else of it: the
// page posts the text {"secret":S,"cmd":"get_keep_awake","args":{}} (S a 64-digit secret), the handler
// reads it as text, checks the secret and answers an envelope text, which the page parses in a
// `.then` and settles; the plain floor posts a number and gets the same value back.
// --surfaces adds what the program shows besides its page, made plainly with GTK: the window's icon
// (the logo), a 512 px default window icon, a menu bar with the program's menu under its Chinese
// name, and a tray icon with its four-item menu. It tells what those cost apart from the program.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/render_policy.h"

namespace {

constexpr char kBeacon[] = R"js(
document.addEventListener("DOMContentLoaded", () => {
  const say = (what) => window.webkit.messageHandlers.floor.postMessage(what);
  say("usable");
  requestAnimationFrame(() => setTimeout(() => say("painted"), 0));
});
)js";

// The page's clock counts whole milliseconds, so round trips are timed in blocks of this many (or of
// --block B) and each block gives the mean of its calls.
constexpr int kBlock = 20;

// Run a second after DOMContentLoaded: the round trips, one after the other.
constexpr char kRoundTrips[] = R"js(
async function tavrelinFloorRoundTrips(count, block) {
  const times = [];
  for (let i = 0; i < count; i += block) {
    const start = performance.now();
    for (let j = 0; j < block; j++) await window.webkit.messageHandlers.ping.postMessage(j);
    times.push(Math.round((performance.now() - start) * 1000 / block));
  }
  window.webkit.messageHandlers.floor.postMessage("rtt " + JSON.stringify(times));
}
)js";

// With --protocol: the calls as the program's page bridge makes them. `tavrelinFloorSecret` is
// defined before this script.
constexpr char kProtocolRoundTrips[] = R"js(
async function tavrelinFloorRoundTrips(count, block) {
  const channel = window.webkit.messageHandlers.ping;
  const send = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const settle = (envelope) => {
    if (!envelope.ok) throw envelope.error;
    return envelope.value;
  };
  const invoke = (name, args) =>
    send('{"secret":"' + tavrelinFloorSecret + '","cmd":' + stringify(name) + ',"args":' + stringify(args) + "}")
      .then((reply) => settle(parse(reply)));
  const times = [];
  for (let i = 0; i < count; i += block) {
    const start = performance.now();
    for (let j = 0; j < block; j++) await invoke("get_keep_awake", {});
    times.push(Math.round((performance.now() - start) * 1000 / block));
  }
  window.webkit.messageHandlers.floor.postMessage("rtt " + JSON.stringify(times));
}
)js";

std::vector<double> g_handler_us;
bool g_keep_context = false;
bool g_protocol = false;
std::string g_secret;       // with --protocol: the page's secret
std::string g_secret_head;  // and how its messages start: {"secret":"<g_secret>",
JSCContext* g_kept_context = nullptr;  // held to the end

gboolean on_ping(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    auto const start = std::chrono::steady_clock::now();
    if (g_keep_context && !g_kept_context) g_kept_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    if (!g_protocol) {
        webkit_script_message_reply_return_value(reply, value);
    } else {
        char* text = jsc_value_to_string(value);
        bool const ok = text && std::strncmp(text, g_secret_head.c_str(), g_secret_head.size()) == 0;
        g_free(text);
        JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value),
                                                ok ? "{\"ok\":true,\"value\":false}" : "{\"ok\":false,\"error\":\"refused\"}");
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
    }
    g_handler_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return TRUE;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    if (std::strncmp(text, "rtt ", 4) == 0) {
        std::string times = "handler [";
        for (std::size_t i = 0; i < g_handler_us.size(); ++i)
            times += (i ? "," : "") + std::to_string(g_handler_us[i]);
        std::printf("%s]\n", times.c_str());
    }
    std::printf("%s\n", text);
    std::fflush(stdout);
    g_free(text);
}

GtkWidget* menu_of(std::vector<char const*> const& labels) {
    GtkWidget* menu = gtk_menu_new();
    for (char const* label : labels)
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), *label ? gtk_menu_item_new_with_label(label)
                                                           : gtk_separator_menu_item_new());
    gtk_widget_show_all(menu);
    return menu;
}

// The surfaces of --surfaces around `view`, in `window`. Returns false when the logo does not load.
bool add_surfaces(GtkWidget* window, GtkWidget* view, char const* logo_png) {
    GdkPixbuf* logo = gdk_pixbuf_new_from_file(logo_png, nullptr);
    if (!logo) return false;
    gtk_window_set_icon(GTK_WINDOW(window), logo);
    GdkPixbuf* canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 512, 512);
    gdk_pixbuf_fill(canvas, 0);
    gdk_pixbuf_composite(logo, canvas, 51, 51, 410, 410, 51, 51, 410.0 / gdk_pixbuf_get_width(logo),
                         410.0 / gdk_pixbuf_get_height(logo), GDK_INTERP_BILINEAR, 255);
    gtk_window_set_default_icon(canvas);
    g_object_unref(canvas);
    g_object_unref(logo);

    char const* name = "Halvesta智能助手";
    std::string about = std::string("About ") + name, hide = std::string("Hide ") + name,
                quit = std::string("Quit ") + name, open = std::string("Open ") + name;
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* top = gtk_menu_item_new_with_label(name);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu_of({about.c_str(), "", hide.c_str(), "Hide Others", "Show All",
                                                           "", quit.c_str()}));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), column);

    gchar* folder = g_path_get_dirname(logo_png);
    gchar* icon = g_path_get_basename(logo_png);
    if (gchar* dot = std::strrchr(icon, '.')) *dot = '\0';
    AppIndicator* tray = app_indicator_new_with_path("startup-floor", icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                     folder);
    app_indicator_set_title(tray, name);
    app_indicator_set_menu(tray, GTK_MENU(menu_of({open.c_str(), "New task", "Settings", quit.c_str()})));
    app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
    g_free(icon);
    g_free(folder);
    return true;  // the indicator lives to the end
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s URI [--webkit-default] [--no-sandbox] [--surfaces LOGO_PNG] [--round-trips N [--block B] "
                     "[--keep-context] [--protocol]]\n",
                     argv[0]);
        return 2;
    }
    bool webkit_default = false;
    bool sandbox_off = false;
    char const* surfaces = nullptr;
    long round_trips = 0;
    long block = kBlock;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--webkit-default") == 0) webkit_default = sandbox_off = true;
        else if (std::strcmp(argv[i], "--no-sandbox") == 0) sandbox_off = true;
        else if (std::strcmp(argv[i], "--round-trips") == 0 && i + 1 < argc) round_trips = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc) block = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--keep-context") == 0) g_keep_context = true;
        else if (std::strcmp(argv[i], "--protocol") == 0) g_protocol = true;
        else if (std::strcmp(argv[i], "--surfaces") == 0 && i + 1 < argc) surfaces = argv[++i];
    }
    // The program's own rule, decided where the program decides it: before GTK and the first context.
    bool const no_compositing = !webkit_default && shell::gtk::only_software_gl();
    if (no_compositing) shell::gtk::prepare_renderer_for_software_gl();
    gtk_init(&argc, &argv);
    // The default context, set before its first web process starts.
    webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), !sandbox_off);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "floor");
    g_signal_connect(content, "script-message-with-reply-received::ping", G_CALLBACK(on_ping), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ping", nullptr);
    std::string beacon = kBeacon;
    if (round_trips > 0) {
        if (g_protocol) {
            for (int i = 0; i < 64; ++i) g_secret += "0123456789abcdef"[g_random_int_range(0, 16)];
            g_secret_head = "{\"secret\":\"" + g_secret + "\",";
            beacon += "const tavrelinFloorSecret = \"" + g_secret + "\";\n";
            beacon += kProtocolRoundTrips;
        } else {
            beacon += kRoundTrips;
        }
        beacon += "document.addEventListener(\"DOMContentLoaded\", () => setTimeout(() => tavrelinFloorRoundTrips(" +
                  std::to_string(round_trips) + ", " + std::to_string(block) + "), 1000));\n";
    }
    WebKitUserScript* script = webkit_user_script_new(beacon.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1360, 900);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    // The page is a folder of ES modules read from disk.
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    if (no_compositing)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (!surfaces) {
        gtk_container_add(GTK_CONTAINER(window), view);
    } else if (!add_surfaces(window, view, surfaces)) {
        std::fprintf(stderr, "cannot load the logo %s\n", surfaces);
        return 2;
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
