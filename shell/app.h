// The application handle: what the program asks of the window shell. Backends: shell/gtk (the real
// GTK/WebKitGTK one) and shell/fake_app.h (records every call, for headless tests).
//
// Threads: post() may be called from any thread; everything that touches a window or a web view
// runs on the main thread only (post to get there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json.h"
#include "core/base/log.h"
#include "core/base/result.h"
#include "core/runtime/one_answer.h"
#include "core/runtime/runtime.h"
#include "shell/autostart.h"
#include "shell/dialogs.h"
#include "shell/invocation.h"
#include "shell/state_registry.h"
#include "shell/web_view_host.h"

namespace shell {

using tavrelin_core::Json;
using tavrelin_core::Result;

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// Where a window's web view loads its page from.
struct WindowContent {
    std::string url;  // an absolute URL; the application's own pages use its origin
};

// A window that shows an outside page: it gets no command bridge, no injected scripts and no
// application scheme, and its web view keeps its data in a store of its own. Pages may open no new
// window; what they may load and download is asked of these handlers (on the main thread).
struct OutsidePage {
    std::string data_dir;  // the store's folder; made (0700) by the caller before the window
    std::function<bool(std::string const& url)> on_navigation;
    // A download's source URL: true keeps it at the destination the web view proposes.
    std::function<bool(std::string const& url)> on_download;
};

struct WindowSettings {
    std::string label;  // of the window and of its web view
    WindowContent content;
    std::string title;
    int width = 0, height = 0;          // inner size, logical pixels
    int min_width = 0, min_height = 0;  // minimum inner size
    std::string initialization_script;  // runs in the top frame before the page's own scripts
    std::optional<Image> icon;
    // Title-bar fields kept from the window model; GTK windows keep their normal decorations.
    bool transparent_title_bar = false;
    int buttons_x = 0, buttons_y = 0;
    std::optional<OutsidePage> outside;  // set: the window shows an outside page (see OutsidePage)
};

struct MenuItem {
    // Normal items raise their id; the others are the shell's predefined items. Services, HideOthers
    // and ShowAll have nothing to act on in a Linux desktop: the GTK backend leaves them out.
    enum class Kind { Normal, Separator, Submenu, Quit, About, Services, Hide, HideOthers, ShowAll };
    Kind kind = Kind::Normal;
    std::string id;    // raised with the menu event when clicked
    std::string text;  // the label shown, as it is (an underscore is no mnemonic); empty: the default
    bool enabled = true;
    std::vector<MenuItem> children;  // for Submenu
    std::string about_name;          // About: the product name its panel shows (with the version)
};

struct Menu {
    std::vector<MenuItem> items;
};

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };

struct TrayEvent {
    TrayEventKind kind;
    MouseButton button = MouseButton::Left;
};

struct TraySettings {
    std::string id;
    std::string tooltip;
    std::optional<Image> image;
    bool image_is_template = false;
    Menu menu;
    bool menu_on_left_click = true;
    std::function<void(TrayEvent)> on_tray_event;
    std::function<void(std::string const& menu_item_id)> on_menu_event;
};

// A tray icon. Main thread only.
class Tray {
public:
    virtual ~Tray() = default;
    virtual Result<void> set_image(std::optional<Image> const& image, bool is_template) = 0;
    virtual Result<void> set_tooltip(std::string_view tooltip) = 0;
    virtual Result<void> set_menu(Menu const& menu) = 0;
};

// A native window with its web view. Main thread only.
class Window {
public:
    virtual ~Window() = default;
    [[nodiscard]] virtual std::string const& label() const = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> set_title(std::string_view title) = 0;
    virtual Result<void> set_icon(Image const& icon) = 0;
    // Starts a native move of the window with the pointer (from the last button press).
    virtual Result<void> start_drag() = 0;
    // Runs a script in the window's web view; fire and forget.
    virtual void eval_script(std::string_view script) = 0;
    [[nodiscard]] virtual bool visible() const = 0;
    // Called on a close request (the window's close button); returning true keeps it open.
    virtual void on_close_requested(std::function<bool()> handler) = 0;
    // Closes and destroys the window.
    virtual void destroy() = 0;
};

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };

struct RunEvent {
    RunEventKind kind;
    int code = 0;  // the exit code, for ExitRequested and Exit
};

class App {
public:
    virtual ~App() = default;

    [[nodiscard]] virtual bool is_main_thread() const = 0;
    // Queues fn to run on the main thread, in FIFO order with every other posted function.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn at once when already on the main thread, else posts it.
    void run_on_main(std::function<void()> fn) {
        if (is_main_thread()) fn();
        else post(std::move(fn));
    }
    // Runs fn on the main thread and waits for its value: at once when already there, else posted.
    // A function the shell drops unrun (the application is going) gives `dropped`. Called from
    // blocking-pool threads (the Blocking command rows). A worker must not wait on the main thread:
    // called on one, fn is refused unrun, `dropped` answers and the refusal is logged.
    template <class T, class Fn>
    T call_on_main(Fn fn, T dropped) {
        if (is_main_thread()) return fn();
        if (tavrelin_core::on_worker_thread()) {
            tavrelin_core::error_line("refused: a worker task asked to wait on the main thread");
            return dropped;
        }
        tavrelin_core::OneAnswer<T> answer;
        post([to = answer.sender(), fn = std::move(fn)]() mutable { to.send(fn()); });
        return answer.wait().value_or(std::move(dropped));
    }

    [[nodiscard]] StateRegistry& state() { return m_state; }
    [[nodiscard]] virtual tavrelin_core::Executor& executor() = 0;

    // Shows the application as a whole again (un-hides it where the desktop can hide applications).
    virtual Result<void> reveal() = 0;

    // Main thread only.
    [[nodiscard]] virtual Window* window(std::string_view label) = 0;
    virtual Result<void> create_window(WindowSettings const& settings) = 0;

    // Sends an event to the listeners of the main web view's page; from any thread.
    virtual void emit(std::string_view event, Json payload) = 0;

    virtual Result<void> create_tray(TraySettings settings) = 0;
    [[nodiscard]] virtual Tray* tray(std::string_view id) = 0;
    virtual Result<void> set_app_menu(Menu const& menu) = 0;
    // The application's own icon (every window's default, and the launcher's) from a PNG file; none
    // restores the built-in one. Fails, with the shell's text, only when the PNG does not decode.
    virtual Result<void> set_application_icon(std::optional<std::vector<std::uint8_t>> const& png) = 0;
    // The default window icon of the generated configuration, if it has one.
    [[nodiscard]] virtual std::optional<Image> const& default_window_icon() const = 0;

    // The launch-at-login service, when one was registered.
    [[nodiscard]] virtual Autostart* autostart() { return nullptr; }
    // The native dialogs service, when one was registered; usable from any thread.
    [[nodiscard]] virtual Dialogs* dialogs() { return nullptr; }
    // The host of the views that show outside pages (web_view_host.h), when the backend has one.
    [[nodiscard]] virtual WebViewHost* web_views() { return nullptr; }

    // Ends the event loop through the normal exit path (exit-requested, then exit); from any thread.
    virtual void request_exit(int code) = 0;

    // Runs the event loop on the calling thread: the setup step first, then every run event goes to
    // `on_event`, until the application exits. Returns the process exit code.
    virtual int run(std::function<void(App&, RunEvent const&)> on_event) = 0;

private:
    StateRegistry m_state;
};

// A file the application serves to its own pages.
struct ServedAsset {
    std::vector<std::uint8_t> bytes;
    std::string content_type;
};

// What the window shell needs before it starts.
struct ShellConfig {
    std::string product_name;
    std::string identifier;
    std::string version;
    std::string app_scheme;                // custom scheme that serves the application's pages
    std::vector<std::string> app_origins;  // origins whose pages are the application's own
    // Serves a request path of the application's scheme; nothing gives a 404.
    std::function<std::optional<ServedAsset>(std::string_view path)> serve_asset;
    // Sent as the Content-Security-Policy header of each HTML document the application's scheme
    // serves (the page's own meta policy applies as well); empty sends none.
    std::string content_security_policy;
    // Whether a page may call one of the shell's own commands ("plugin:{group}|{command}").
    std::function<bool(Caller const&, std::string_view name)> shell_command_allowed;
    // The commands the page's bridge asks on its byte path even without byte arguments: those that
    // may answer bytes, which can be streamed there (Reply::streamed) instead of held whole, and
    // those whose answers can be large, which the page then takes in small reads, so that no turn
    // of the main loop hands a whole answer over.
    std::vector<std::string> byte_path_commands;
    Json updater;  // the updater block of the generated configuration
    // Where the application's own windows keep their web data (storage, cookies; the cache in its
    // "cache" folder): asked once, on the main thread, after the single-instance lock is held and
    // before the first web view is made, so it may make the folder ready for the web engine. An
    // empty answer, or no function, keeps none on disk. The first application of a process decides.
    std::function<std::string()> web_data_dir;
    // The application's default window icon: every window's icon until one is set, and what
    // set_application_icon(none) restores. None leaves the desktop's own.
    std::optional<Image> default_window_icon;
};

// A failed setup step is fatal: the shell writes "Failed to setup app: {error}" to standard error and
// the process exits with this code.
inline constexpr int kSetupFailedExitCode = 101;
void report_setup_failure(std::string_view error);
// Building the application failed (the window system among it): "error while building the Tavrelin
// desktop app: {error}" on standard error; the process exits with kSetupFailedExitCode.
void report_build_failure(std::string_view error);
// The plain words said before that line when the window system has no display: which display was
// named (the values of DISPLAY and WAYLAND_DISPLAY, either may be null), or that none was.
[[nodiscard]] std::string no_display_text(char const* display, char const* wayland_display);

enum class ServiceKind { SingleInstance, Dialogs, Updater, Autostart };

struct Service {
    ServiceKind kind;
    // SingleInstance: runs in the first process when the application is launched again.
    std::function<void(App& app, std::vector<std::string> const& args, std::string const& cwd)> on_second_instance;
    std::string autostart_name;  // Autostart: the name registered for launch at login
};

// Assembles the application: services in order, the one handler of the program's commands, the
// setup step, then build.
class AppBuilder {
public:
    virtual ~AppBuilder() = default;
    virtual void add_service(Service service) = 0;
    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    // Runs once on the main thread when the event loop is ready, before the Ready event; an error
    // is fatal.
    virtual void set_setup(std::function<Result<void>(App&)> setup) = 0;
    virtual Result<std::unique_ptr<App>> build(ShellConfig config) = 0;
};

}  // namespace shell
