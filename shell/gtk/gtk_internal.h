// Internals of the GTK backend, shared by its source files only. One concern per file:
//   gtk_app.cpp              GtkApp and MainQueue: start-up, the main loop, trays, menus, exit
//   gtk_window_host.cpp      GtkWindowHost: windows and web views by label, user scripts, navigation
//   gtk_window.cpp           one window's operations and its page's event listeners
//   gtk_bridge.cpp           the bridge channel: messages in, replies and events out
//   gtk_byte_path.cpp        the bridge's byte path on the application's scheme
//   gtk_window_commands.cpp  the shell's own plugin:* commands
//   gtk_scheme.cpp           the application's scheme and its response headers
//   render_policy.cpp        whether compositing is worth having here (no GTK; its own library)
//   gtk_dialogs.cpp, gtk_tray.cpp, test_hooks.cpp
// GObjects the backend keeps are held in GObjectRef (gobject_ref.h). Main thread only, except
// MainQueue::post and the reply sink.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/async_mutex.h"
#include "core/runtime/runtime.h"
#include "shell/app.h"
#include "shell/gtk/gobject_ref.h"
#include "shell/single_instance.h"

namespace shell::gtk {

class GtkApp;
class GtkShellWindow;

// Functions posted to the main thread, run in FIFO order by one idle source on the default main
// context. Shared with the sources it schedules, so a late post after the app is gone is harmless.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    void post(std::function<void()> fn);
    // Runs what is queued now; true when more arrived meanwhile.
    bool drain();
    // Drops what is queued and refuses later posts (which are dropped on the posting thread).
    void close();

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    bool m_scheduled = false;
    bool m_closed = false;
};

// Options the end-to-end test build reads from its environment; never set in a release build.
struct TestHooks {
    bool selftest = false;          // the main window opens its page with "#selftest"
    std::string probe_url;          // opens a window labelled "probe" on this outside address
    // Prints "[e2e] title <label> <title>" per page-title change and "[e2e] loaded <label>" per
    // finished page load.
    bool print_titles = false;
    // Reads requests from standard input, one a line, and answers each on standard output:
    //   close <label>                   asks the window to close, as its close button does
    //   menu <tray id> <item id>        activates the tray menu's item, as a click does
    //   eval <tag> <label> <expression> prints "[e2e] value <tag> <result>" (the result as text)
    //   visible <label>                 prints "[e2e] visible <label> <1|0|missing>"
    //   savepanel <folder> <name>|-     prints "[e2e] savepanel name=<suggested> filters=<names>
    //                                   attached=<1|0>" for the shown save panel, then saves it as
    //                                   folder/name, or cancels it with "-"
    //   stall                           prints "[e2e] stall <ms> ms": the longest the main loop was
    //                                   busy (between two runs of a 4 ms tick) since the last ask
    //   hops                            prints "[e2e] hops <JSON>": the bridge messages answered
    //                                   since the last ask, with when each reached each step
    bool control = false;
};
[[nodiscard]] std::optional<TestHooks> load_test_hooks();
// Test builds: makes a web context of outside pages accept the test server's certificate
// (TAVRELIN_TEST_TLS_CERT, a PEM file) for the hosts in TAVRELIN_TEST_TLS_HOSTS (comma-separated).
// A release build does nothing here.
void trust_test_certificate(WebKitWebContext* context);
// Starts reading the requests of TestHooks::control; does nothing in a release build.
void start_test_control(GtkApp& app);
// Test builds: the bridge messages answered since the last call, each with the time it reached
// each step of its way, as JSON (see gtk_bridge.cpp); the control channel's "hops".
[[nodiscard]] std::string take_bridge_hops();

// PNG files of tray icons, in a private 0700 folder removed at exit. Each file is 0600 and named
// after its content ("tray-" and 16 hex digits of the SHA-256 of the PNG): indicator hosts cache
// icons by name, so a new image always has a new name, and the same image is written once. The
// folder and its files are made and removed through held handles only; its path is what the
// indicator's host is given to read.
class IconFolder {
public:
    ~IconFolder();
    Result<std::string> write_png(Image const& image);  // the icon name (the file name without .png)
    [[nodiscard]] std::string const& path() const { return m_path; }

private:
    Result<void> ensure();
    std::string m_path;
    tavrelin_core::UniqueFd m_parent;  // the runtime folder that holds it
    std::string m_name;                // its name there
    tavrelin_core::UniqueFd m_folder;
    std::vector<std::string> m_files;  // names in it
};

// A menu label for widgets whose text GTK and the desktop's menu exporter read as a mnemonic:
// every underscore doubled, so a brand name with "_" shows as written.
[[nodiscard]] std::string mnemonic_escaped(std::string_view text);

[[nodiscard]] GObjectRef<GdkPixbuf> pixbuf_from(Image const& image);  // empty when the image is not valid
// A GtkMenuShell's items from the menu model; each Normal item calls `activate` with its id.
void fill_menu(GtkMenuShell* shell, Menu const& menu, std::function<void(std::string const&)> const& activate,
               GtkApp& app);

// The id of the menu entry a menu item widget was made from; null for items without one.
[[nodiscard]] char const* menu_item_id(GtkWidget* item);

// Shows native dialogs on the main thread and answers each exactly once: with the user's answer,
// or with kDialogUnavailable when the application ends first. Shared by the dialogs service (modal
// to the main window) and the plugin:dialog commands (modal to the calling window).
class GtkDialogs final : public Dialogs {
public:
    explicit GtkDialogs(GtkApp& app);
    ~GtkDialogs() override;
    GtkDialogs(GtkDialogs const&) = delete;
    GtkDialogs& operator=(GtkDialogs const&) = delete;

    // From any thread: posted to the main thread.
    void open(OpenDialogOptions options, Done<PickedPaths> done) override;
    void save(SaveDialogOptions options, Done<SavePath> done) override;
    void message(MessageDialogOptions options, Done<bool> done) override;

    // Main thread: shown at once, modal to `parent` (none: a dialog of its own).
    void show_open(GtkWindow* parent, OpenDialogOptions const& options, Done<PickedPaths> done);
    void show_save(GtkWindow* parent, SaveDialogOptions const& options, Done<SavePath> done);
    void show_message(GtkWindow* parent, MessageDialogOptions const& options, Done<bool> done);
    // Main thread, once the event loop ended: answers every open dialog and each later one with
    // kDialogUnavailable, so no waiting caller is left behind.
    void close_all();
    [[nodiscard]] std::size_t shown_count() const;

protected:
    [[nodiscard]] bool on_main_thread() const override;

private:
    struct Shown;
    [[nodiscard]] GtkWindow* main_window() const;
    void track(GObjectRef<GObject> dialog, bool native, std::function<void(std::optional<gint>)> finish);
    void finish(Shown* shown, std::optional<gint> response);

    GtkApp& m_app;
    std::vector<std::unique_ptr<Shown>> m_shown;
    bool m_closed = false;
};

// One plugin:dialog command ("dialog|open", "dialog|save" or "dialog|message") with its arguments.
void dialog_command(GtkDialogs& dialogs, GtkWindow* parent, std::string_view command, Json const& options,
                    ReplyHandle reply);

// ---- the command bridge (gtk_bridge.cpp) ----

// Registers the bridge channel on a view's content manager and routes its messages to
// handle_bridge_message with `window` as the caller. The window disconnects it (by its own
// address) before it goes.
[[nodiscard]] Result<void> attach_bridge(WebKitUserContentManager* content, GtkShellWindow& window);
// One message from `window`'s bridge channel, answered exactly once. The caller's label and origin
// come from the window, never from the message.
void handle_bridge_message(GtkApp& app, GtkShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);
// Gives an invocation to the shell's own commands (of `window`; none answers them malformed) or to
// the program's handler; on the main thread.
void deliver_invocation(GtkApp& app, GtkShellWindow* window, Invocation& invocation);
// One request of the bridge's byte path (bridge_message.h) on the application's scheme, answered
// exactly once (gtk_byte_path.cpp).
void serve_byte_path(GtkApp& app, WebKitURISchemeRequest* request);
// Calls the page's event function with the event name and the payload's JSON text as arguments.
void call_page_event(WebKitWebView* view, std::string const& event, std::string const& payload_json);

// ---- the shell's own commands (gtk_window_commands.cpp) ----

// The prefix of the shell's own commands: "plugin:{group}|{command}".
inline constexpr std::string_view kShellCommandPrefix = "plugin:";
// Runs one shell command for the page of `window` when the configuration grants it to the caller;
// answers exactly once.
void run_shell_command(GtkApp& app, GtkShellWindow& window, Invocation& invocation);

// ---- the application's scheme (gtk_scheme.cpp) ----

// Makes the application's web context, whose data is kept in the configuration's web_data_dir,
// and registers the application's scheme on it (once per process: WebKit keeps a scheme's handler
// for the context's life); serves its requests from `app`.
void serve_app_scheme(GtkApp& app);
// The application's web context, which the application's own windows use; null before the first
// serve_app_scheme.
[[nodiscard]] WebKitWebContext* app_web_context();
// Called by an app that goes: its scheme requests get 404s from then on.
void stop_serving_app_scheme(GtkApp& app);

// ---- windows and their web views (gtk_window.cpp, gtk_window_host.cpp) ----

class GtkShellWindow final : public Window {
public:
    // Builds the window and its web view (see gtk_window_host.cpp) and starts loading `url`.
    static Result<std::unique_ptr<GtkShellWindow>> create(GtkApp& app, WindowSettings const& settings,
                                                          std::string const& url);
    ~GtkShellWindow() override;
    GtkShellWindow(GtkShellWindow const&) = delete;
    GtkShellWindow& operator=(GtkShellWindow const&) = delete;

    [[nodiscard]] std::string const& label() const override { return m_label; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<void> set_title(std::string_view title) override;
    Result<void> set_icon(Image const& icon) override;
    Result<void> start_drag() override;
    void eval_script(std::string_view script) override;
    [[nodiscard]] bool visible() const override;
    void on_close_requested(std::function<bool()> handler) override { m_on_close = std::move(handler); }
    void destroy() override;

    [[nodiscard]] GtkApp& app() const { return m_app; }
    // The origin of the page this view last committed; "null" before the first commit.
    [[nodiscard]] std::string const& origin() const { return m_origin; }
    [[nodiscard]] GtkWindow* gtk_window() const { return GTK_WINDOW(m_window.get()); }
    [[nodiscard]] WebKitWebView* web_view() const { return m_view.get(); }
    // The overlay the web view fills; child views of outside pages lie over it.
    [[nodiscard]] GtkOverlay* overlay() const { return GTK_OVERLAY(m_overlay); }
    void set_menu_bar(Menu const* menu);

    // Page listeners registered through plugin:event|listen; forgotten when a new page commits.
    void add_listener(std::string event, std::int64_t id);
    void remove_listener(std::int64_t id);
    // Passes the event to the page when it listens for it (see call_page_event).
    void deliver_event(std::string const& event, std::string const& payload_json);
    // The turns of this view's bridge messages: each is read on the pool in its turn, so they reach
    // the main thread in the order the page sent them.
    [[nodiscard]] tavrelin_core::AsyncMutex& message_turns() { return m_message_turns; }
    // How many of this view's messages are on the pool, not yet back on the main thread: while
    // there are any, the next message follows them. Main thread only; shared with those on the
    // pool, which count themselves off when they are back whatever became of the window.
    [[nodiscard]] std::shared_ptr<std::size_t> const& messages_on_pool() const { return m_messages_on_pool; }

private:
    struct FreeEvent {
        void operator()(GdkEvent* event) const { gdk_event_free(event); }
    };

    GtkShellWindow(GtkApp& app, std::string label);
    void connect_signals();
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_title_changed(GObject*, GParamSpec*, gpointer self);

    GtkApp& m_app;
    std::string m_label;
    bool m_keep_on_origin = false;  // the main window: top-level navigation stays on the app's origins
    GObjectRef<GtkWidget> m_window;
    GtkWidget* m_box = nullptr;       // owned by m_window
    GtkWidget* m_menu_bar = nullptr;  // owned by m_box
    GtkWidget* m_overlay = nullptr;   // owned by m_box
    std::optional<OutsidePage> m_outside;  // set: the window shows an outside page
    GObjectRef<WebKitWebView> m_view;
    GObjectRef<WebKitUserContentManager> m_content;
    std::string m_origin = "null";
    std::unique_ptr<GdkEvent, FreeEvent> m_last_press;
    std::function<bool()> m_on_close;
    std::vector<std::pair<std::string, std::int64_t>> m_listeners;
    bool m_destroyed = false;
    tavrelin_core::AsyncMutex m_message_turns;
    std::shared_ptr<std::size_t> m_messages_on_pool = std::make_shared<std::size_t>(0);
};

// The windows by label. Main thread only.
class GtkWindowHost {
public:
    explicit GtkWindowHost(GtkApp& app) : m_app(app) {}
    GtkWindowHost(GtkWindowHost const&) = delete;
    GtkWindowHost& operator=(GtkWindowHost const&) = delete;

    // A window and its web view under a label of its own; the main window also gets the app menu.
    Result<void> create(WindowSettings const& settings);
    [[nodiscard]] GtkShellWindow* find(std::string_view label) const;
    // The window whose own web view is `view`; none for any other view.
    [[nodiscard]] GtkShellWindow* find_view(WebKitWebView const* view) const;
    // Takes the window out of the table; it is destroyed on the next turn of the loop.
    void retire(std::string_view label);
    // Destroys every window at once (the app goes).
    void clear();

private:
    void open_probe_window(WindowSettings const& main_settings);

    GtkApp& m_app;
    std::map<std::string, std::unique_ptr<GtkShellWindow>, std::less<>> m_windows;
    std::vector<std::unique_ptr<GtkShellWindow>> m_retired;
};

// ---- views of outside pages (gtk_web_view_host.cpp) ----

// Child views of outside pages laid over a window's own view (an overlay child each, placed from
// its stored rectangle), and the web contexts of their stores: one context per store folder, kept
// for the life of the process, so a folder never has two network processes. Members of the
// WebViewHost interface may be called from any thread and carry their work out on the main
// thread; the others are main-thread only.
class GtkWebViewHost final : public WebViewHost {
public:
    explicit GtkWebViewHost(GtkApp& app);
    ~GtkWebViewHost() override;
    GtkWebViewHost(GtkWebViewHost const&) = delete;
    GtkWebViewHost& operator=(GtkWebViewHost const&) = delete;

    bool window_exists(std::string_view window_label) override;
    bool webview_exists(std::string_view label) override;
    Result<InnerSize> inner_size(std::string_view window_label) override;
    Result<void> set_autoresize(std::string_view webview_label) override;
    Result<void> add_child_view(std::string_view window_label, ChildViewSpec wanted, double x, double y, double width,
                                double height) override;
    Result<void> set_position(std::string_view label, double x, double y) override;
    Result<void> set_size(std::string_view label, double width, double height) override;
    Result<void> show(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    Result<void> close(std::string_view label) override;
    Result<void> reload(std::string_view label) override;
    Result<void> load_uri(std::string_view label, std::string const& url) override;
    Result<void> evaluate(std::string_view label, std::string const& script, ScriptRun const& run,
                          std::function<void(std::optional<std::string>)> done) override;
    Result<void> clear_data(std::string_view label, std::function<void(Result<void>)> done) override;
    Result<void> cookie_count(std::string_view label, std::function<void(Result<std::size_t>)> done) override;

    // Main thread. The web context of the store in `data_dir` (made on first use).
    [[nodiscard]] WebKitWebContext* context_for(std::string const& data_dir);
    // Main thread. Downloads that `view` starts are kept when `allow` says so (at the destination
    // the web view proposes) and cancelled otherwise; forgotten with forget_downloads.
    void allow_downloads(WebKitWebView* view, std::function<bool(std::string const& url)> allow);
    void forget_downloads(WebKitWebView* view);
    // Main thread. Closes every child view (the app goes).
    void clear();

    struct ChildView;
    struct Download;

private:
    template <class T, class Fn>
    T on_main(Fn fn);
    [[nodiscard]] ChildView* child(std::string_view label) const;
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);

    GtkApp& m_app;
    std::map<std::string, std::unique_ptr<ChildView>, std::less<>> m_children;
    std::map<std::string, GObjectRef<WebKitWebContext>, std::less<>> m_contexts;
    std::map<WebKitWebView*, std::function<bool(std::string const&)>> m_portal_downloads;
};

class GtkShellTray final : public Tray {
public:
    static Result<std::unique_ptr<GtkShellTray>> create(GtkApp& app, TraySettings settings);
    ~GtkShellTray() override;
    Result<void> set_image(std::optional<Image> const& image, bool is_template) override;
    Result<void> set_tooltip(std::string_view tooltip) override;
    Result<void> set_menu(Menu const& menu) override;
    void raise_menu_event(std::string const& id) const;
    // The menu the tray shows; each item made from a Normal menu entry carries its id (menu_item_id).
    [[nodiscard]] GtkWidget* menu_widget() const { return m_menu.get(); }

private:
    GtkShellTray(GtkApp& app, TraySettings settings) : m_app(app), m_settings(std::move(settings)) {}
    GtkApp& m_app;
    TraySettings m_settings;
    GObjectRef<GtkWidget> m_menu;
    GObjectRef<GObject> m_indicator;  // an AppIndicator; declared last so it goes before its menu
};

// WebKit's hardware acceleration off for the view where only a software renderer draws
// (gtk_window_host.cpp).
void apply_render_policy(WebKitWebView* view);

// ---- the application and its main loop (gtk_app.cpp) ----

// Without a usable session runtime folder ($XDG_RUNTIME_DIR unset, missing or another user's), GLib
// falls back to the cache folder, where WebKit's sandbox leaves a ".flatpak/webkit-*" folder per
// web process, never removed. Such a process gets a runtime folder of its own instead: a private
// pinuva-runtime-XXXXXX in the temporary folder, set as XDG_RUNTIME_DIR before GTK starts (after
// the single instance has found its socket in {state}/run) and removed with everything in it when
// this goes, the variable put back as it was (a restart makes its own). The tray's icons go there too.
class PrivateRuntimeDir {
public:
    // Null when the session's folder is used (or no folder of ours can be made either).
    [[nodiscard]] static std::unique_ptr<PrivateRuntimeDir> provide();
    ~PrivateRuntimeDir();
    PrivateRuntimeDir(PrivateRuntimeDir const&) = delete;
    PrivateRuntimeDir& operator=(PrivateRuntimeDir const&) = delete;

private:
    PrivateRuntimeDir(std::filesystem::path path, std::optional<std::string> previous)
        : m_path(std::move(path)), m_previous(std::move(previous)) {}
    std::filesystem::path m_path;
    std::optional<std::string> m_previous;   // XDG_RUNTIME_DIR before, put back at the end
};

class GtkApp final : public App {
public:
    GtkApp(ShellConfig config, std::vector<Service> services, InvokeHandler handler,
           std::function<Result<void>(App&)> setup);
    ~GtkApp() override;

    [[nodiscard]] bool is_main_thread() const override { return std::this_thread::get_id() == m_main_thread; }
    void post(std::function<void()> fn) override { m_queue->post(std::move(fn)); }
    [[nodiscard]] tavrelin_core::Executor& executor() override { return m_runtime; }
    Result<void> reveal() override;
    [[nodiscard]] Window* window(std::string_view label) override { return m_windows.find(label); }
    Result<void> create_window(WindowSettings const& settings) override;
    void emit(std::string_view event, Json payload) override;
    Result<void> create_tray(TraySettings settings) override;
    [[nodiscard]] Tray* tray(std::string_view id) override;
    Result<void> set_app_menu(Menu const& menu) override;
    Result<void> set_application_icon(std::optional<std::vector<std::uint8_t>> const& png) override;
    [[nodiscard]] std::optional<Image> const& default_window_icon() const override {
        return m_config.default_window_icon;
    }
    void request_exit(int code) override;
    int run(std::function<void(App&, RunEvent const&)> on_event) override;
    [[nodiscard]] Autostart* autostart() override { return m_autostart.get(); }
    [[nodiscard]] Dialogs* dialogs() override { return m_dialogs_service ? m_dialogs.get() : nullptr; }
    [[nodiscard]] WebViewHost* web_views() override { return &m_web_views; }

    // Backend internals.
    [[nodiscard]] ShellConfig const& config() const { return m_config; }
    [[nodiscard]] InvokeHandler const& invoke_handler() const { return m_invoke; }
    // This launch's bridge secret: the page's bridge script carries it with every message.
    [[nodiscard]] std::string const& bridge_secret() const { return m_bridge_secret; }
    // Holds the engine context a bridge message came in. WebKit wraps its shared context in a new
    // object for every message while nothing else holds the wrapper (about a tenth of a round trip
    // to make and drop); held, the next message finds it. One at most: a new one replaces it.
    void keep_message_context(JSCContext* context) {
        if (m_message_context.get() != context) m_message_context = GObjectRef<JSCContext>::ref(context);
    }
    [[nodiscard]] std::optional<TestHooks> const& test_hooks() const { return m_hooks; }
    [[nodiscard]] std::shared_ptr<MainQueue> const& queue() const { return m_queue; }
    [[nodiscard]] std::thread::id main_thread() const { return m_main_thread; }
    [[nodiscard]] bool running() const { return m_running; }
    [[nodiscard]] IconFolder& icons() { return m_icons; }
    [[nodiscard]] Menu const* app_menu() const { return m_app_menu ? &*m_app_menu : nullptr; }
    // The dialogs the plugin:dialog commands show, registered as a service or not.
    [[nodiscard]] GtkDialogs& native_dialogs() { return *m_dialogs; }
    [[nodiscard]] GtkWindowHost& windows() { return m_windows; }
    [[nodiscard]] GtkWebViewHost& outside_views() { return m_web_views; }
    // App-menu clicks go to the menu handlers of the trays (menu events are application-wide).
    void raise_app_menu_event(std::string const& id);

private:
    // Starts the registered services; an exit code when this launch ends here (handed to the
    // instance that runs already).
    std::optional<int> start_services();
    // The exit's first steps, once: hide every window and the tray icons, stop taking later
    // launches, and begin the quit that ends every cancellable wait.
    void begin_exit();
    // How long after the exit began the pools' tasks have to end, and at least how long once the
    // exit's clean-up is done.
    static constexpr std::chrono::milliseconds kJoinLimit{1500};
    static constexpr std::chrono::milliseconds kJoinAfterCleanup{500};

    ShellConfig m_config;
    // Goes after the windows and web views (members are destroyed in reverse order).
    std::unique_ptr<PrivateRuntimeDir> m_runtime_dir;
    std::vector<Service> m_services;
    InvokeHandler m_invoke;
    std::function<Result<void>(App&)> m_setup;
    std::string m_bridge_secret;
    GObjectRef<JSCContext> m_message_context;
    std::optional<TestHooks> m_hooks;
    std::shared_ptr<MainQueue> m_queue = std::make_shared<MainQueue>();
    std::thread::id m_main_thread = std::this_thread::get_id();
    // Declared before the windows, so windows of outside pages go before the contexts they use.
    GtkWebViewHost m_web_views{*this};
    GtkWindowHost m_windows{*this};
    std::map<std::string, std::unique_ptr<GtkShellTray>, std::less<>> m_trays;
    std::optional<Menu> m_app_menu;
    IconFolder m_icons;
    bool m_running = false;
    bool m_exit_requested = false;
    int m_exit_code = 0;
    std::optional<std::chrono::steady_clock::time_point> m_exit_began;
    // The sources that turn SIGTERM, SIGINT and SIGHUP into an exit request. Removed only once the
    // workers are joined (they are destroyed after m_runtime): with the last source GLib restores
    // the default action, and a second signal must not end the process while a worker still
    // finishes its clean-up (a cancelled download removing its partial file).
    struct SignalSources {
        std::vector<guint> ids;
        SignalSources() = default;
        SignalSources(SignalSources const&) = delete;
        SignalSources& operator=(SignalSources const&) = delete;
        ~SignalSources() {
            for (guint id : ids) g_source_remove(id);
        }
    } m_signal_sources;
    std::unique_ptr<Autostart> m_autostart;
    // Also serves the plugin:dialog commands when the dialogs service was not registered.
    std::unique_ptr<GtkDialogs> m_dialogs = std::make_unique<GtkDialogs>(*this);
    bool m_dialogs_service = false;
    // Declared after the members its listener uses; it stops listening before they go.
    std::unique_ptr<single_instance::Primary> m_single_instance;
    // Last: destroyed first, so no worker outlives the windows and queue it may post to.
    tavrelin_core::Runtime m_runtime;
};

}  // namespace shell::gtk
