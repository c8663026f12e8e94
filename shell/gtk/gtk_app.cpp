// The application and its main loop: the main-thread queue, start-up (services, the display, the
// scheme, signals, the setup step), trays and menus, and the exit path.
#include "shell/gtk/gtk_app.h"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/base/log.h"
#include "core/fs/atomic_file.h"
#include "core/fs/state_dir.h"
#include "core/runtime/quit.h"
#include "core/text/text.h"
#include "shell/bridge_message.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/render_policy.h"

namespace shell::gtk {

namespace {

// This launch's arguments (from the kernel's copy of the command line) and working folder.
single_instance::Message own_launch() {
    single_instance::Message message;
    if (auto cmdline = tavrelin_core::read_file("/proc/self/cmdline")) {
        std::string_view rest = *cmdline;
        while (!rest.empty()) {
            auto end = rest.find('\0');
            message.args.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    std::error_code error;
    message.cwd = tavrelin_core::path_text(std::filesystem::current_path(error));
    return message;
}

// ---- the main-thread queue ----

gboolean drain_queue(gpointer data) {
    auto& queue = *static_cast<std::shared_ptr<MainQueue>*>(data);
    return queue->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void release_queue(gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); }

}  // namespace

void MainQueue::post(std::function<void()> fn) {
    std::function<void()> refused;  // destroyed after the lock is released: it may post again
    bool schedule = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            refused = std::move(fn);
        } else {
            m_queue.push_back(std::move(fn));
            schedule = !m_scheduled;
            m_scheduled = true;
        }
    }
    if (schedule)
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, new std::shared_ptr<MainQueue>(shared_from_this()),
                        release_queue);
}

bool MainQueue::drain() {
    std::size_t count;
    {
        std::lock_guard lock(m_mutex);
        count = m_queue.size();
    }
    // Runs only what was queued when the turn began, so a function that keeps posting cannot starve
    // the rest of the loop.
    for (std::size_t i = 0; i < count; ++i) {
        std::function<void()> fn;
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty()) break;
            fn = std::move(m_queue.front());
            m_queue.pop_front();
        }
        fn();
    }
    std::lock_guard lock(m_mutex);
    if (m_queue.empty() || m_closed) {
        m_scheduled = false;
        return false;
    }
    return true;
}

void MainQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_queue);
    }
}

// ---- GtkApp ----

GtkApp::GtkApp(ShellConfig config, std::vector<Service> services, InvokeHandler handler,
               std::function<Result<void>(App&)> setup)
    : m_config(std::move(config)),
      m_services(std::move(services)),
      m_invoke(std::move(handler)),
      m_setup(std::move(setup)),
      m_bridge_secret(bridge_message::make_secret()),
      m_hooks(load_test_hooks()) {}

GtkApp::~GtkApp() {
    stop_serving_app_scheme(*this);
    m_queue->close();
    m_trays.clear();
    m_web_views.clear();
    m_windows.clear();
}

Result<void> GtkApp::reveal() {
    // Linux desktops do not hide an application as a whole; its windows are shown one by one.
    return {};
}

Result<void> GtkApp::create_window(WindowSettings const& settings) { return m_windows.create(settings); }

void GtkApp::emit(std::string_view event, Json payload) {
    post([this, event = std::string(event), text = tavrelin_core::to_json_text(payload)] {
        if (auto* main = m_windows.find(kMainLabel)) main->deliver_event(event, text);
    });
}

Result<void> GtkApp::create_tray(TraySettings settings) {
    if (!m_running) return tavrelin_core::fail("trays can be created once the event loop runs");
    auto id = settings.id;
    if (m_trays.contains(id)) return tavrelin_core::fail("a tray icon with id " + id + " already exists");
    m_trays.emplace(id, TRY(GtkShellTray::create(*this, std::move(settings))));
    return {};
}

Tray* GtkApp::tray(std::string_view id) {
    auto found = m_trays.find(id);
    return found == m_trays.end() ? nullptr : found->second.get();
}

void GtkApp::raise_app_menu_event(std::string const& id) {
    for (auto const& [tray_id, tray] : m_trays) tray->raise_menu_event(id);
}

Result<void> GtkApp::set_app_menu(Menu const& menu) {
    m_app_menu = menu;
    if (auto* main = m_windows.find(kMainLabel)) main->set_menu_bar(&*m_app_menu);
    return {};
}

namespace {

// Every window's icon until one is set: the configuration's, or none (the desktop's own).
void restore_default_icon(std::optional<Image> const& icon) {
    if (icon)
        if (auto pixbuf = pixbuf_from(*icon)) return gtk_window_set_default_icon(pixbuf.get());
    gtk_window_set_default_icon_list(nullptr);
}

}  // namespace

Result<void> GtkApp::set_application_icon(std::optional<std::vector<std::uint8_t>> const& png) {
    if (!png) {
        restore_default_icon(m_config.default_window_icon);
        return {};
    }
    // Linux has no Dock: the default icon of every window is what the launcher and the window
    // switcher show (GNOME's dash takes the .desktop file's icon instead).
    auto loader = GObjectRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return tavrelin_core::fail("the PNG loader is not available");
    GError* error = nullptr;
    bool written = gdk_pixbuf_loader_write(loader.get(), png->data(), png->size(), &error);
    bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    std::string reason = error ? error->message : "the PNG did not decode";
    g_clear_error(&error);
    if (!pixbuf) return tavrelin_core::fail(reason);
    gtk_window_set_default_icon(pixbuf);
    return {};
}

void GtkApp::request_exit(int code) {
    post([this, code] {
        if (m_exit_requested) return;
        m_exit_requested = true;
        m_exit_code = code;
        begin_exit();
        if (m_running) gtk_main_quit();
    });
}

void GtkApp::begin_exit() {
    if (m_exit_began) return;
    m_exit_began = std::chrono::steady_clock::now();
    // First what the user sees: no window and no tray icon stays on screen, frozen, while the rest
    // ends (the service's stop may take seconds). The loop may not turn again, so the requests go
    // to the display server now. A tray icon goes as a whole: the indicator says it is passive and
    // leaves the session bus, whose replies to a tray host come from its own thread, not this one.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) gtk_widget_hide(GTK_WIDGET(item->data));
    g_list_free(toplevels);
    m_trays.clear();
    if (auto* display = gdk_display_get_default()) gdk_display_flush(display);
    // A later launch from now on waits for this one to end and then starts afresh.
    if (m_single_instance) m_single_instance->stop_accepting();
    // Every wait on a child, a peer or a file that takes the quit's token ends now.
    tavrelin_core::begin_quit();
}

std::optional<int> GtkApp::start_services() {
    for (auto const& service : m_services) {
        if (service.kind == ServiceKind::Autostart) {
            if (auto program = tavrelin_core::own_program())
                m_autostart = std::make_unique<Autostart>(service.autostart_name, *program,
                                                          default_autostart_entry(m_config.identifier));
        }
        if (service.kind == ServiceKind::Dialogs) m_dialogs_service = true;
        if (service.kind != ServiceKind::SingleInstance) continue;
        // Decided before the display is opened, so a second launch needs none.
        auto acquired = [&]() -> Result<single_instance::Acquired> {
            auto fallback = tavrelin_core::state_dir_for(tavrelin_core::kProfile) / "run";
            auto folder = TRY(single_instance::runtime_folder(fallback));
            return single_instance::acquire(folder, m_config.identifier, own_launch());
        }();
        if (!acquired) {
            // Without the lock the application still runs; it just cannot gather later launches. The
            // reason names a refused folder (a link, a FIFO or a file where it belongs), which is
            // left as it is.
            tavrelin_core::log_line("single instance unavailable: " + acquired.error());
            continue;
        }
        if (std::holds_alternative<single_instance::Forwarded>(*acquired)) return 0;
        if (auto* refused = std::get_if<single_instance::NotHandled>(&*acquired)) {
            // Another instance holds the lock, so this launch must not run on; the user learns that
            // the hand-over failed instead of nothing happening.
            tavrelin_core::log_line("the running instance did not take this launch: " + refused->reason);
            return single_instance::kNotHandledExitCode;
        }
        m_single_instance = std::move(std::get<std::unique_ptr<single_instance::Primary>>(*acquired));
        m_single_instance->listen([this, callback = service.on_second_instance](single_instance::Message message) {
            if (callback) callback(*this, message.args, message.cwd);
        });
    }
    return std::nullopt;
}

int GtkApp::run(std::function<void(App&, RunEvent const&)> on_event) {
    m_main_thread = std::this_thread::get_id();
    // Decided while this is the only thread: it may set a variable of the environment that WebKit's
    // first context reads.
    prepare_renderer_for_software_gl();
    if (auto done = start_services()) return *done;
    m_runtime_dir = PrivateRuntimeDir::provide();
    if (!gtk_init_check(nullptr, nullptr)) {
        // Said in plain words first: the line after it, the one every failed start-up gives, reads
        // like a failed compilation to someone who only started the program.
        tavrelin_core::error_line(no_display_text(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")));
        report_build_failure("cannot open the display");
        return kSetupFailedExitCode;
    }
    serve_app_scheme(*this);
    restore_default_icon(m_config.default_window_icon);
    if (m_hooks && m_hooks->control) start_test_control(*this);

    // A termination by the system leaves through the normal exit path.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        m_signal_sources.ids.push_back(g_unix_signal_add(
            signal_number,
            [](gpointer self) -> gboolean {
                static_cast<GtkApp*>(self)->request_exit(0);
                return G_SOURCE_CONTINUE;
            },
            this));

    struct Start {
        GtkApp* app;
        std::function<void(App&, RunEvent const&)>* on_event;
        bool failed = false;
    } start{this, &on_event};
    // The setup step runs first once the loop turns, ahead of anything already posted.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto& start = *static_cast<Start*>(data);
            auto& app = *start.app;
            if (app.m_setup) {
                auto ready = app.m_setup(app);
                if (!ready) {
                    report_setup_failure(ready.error());
                    start.failed = true;
                    gtk_main_quit();
                    return G_SOURCE_REMOVE;
                }
            }
            (*start.on_event)(app, {RunEventKind::Ready});
            return G_SOURCE_REMOVE;
        },
        &start, nullptr);

    m_running = true;
    // An exit requested before the loop started (from setup, or a signal) is honoured at once.
    gtk_main();
    m_running = false;
    // No dialog is answered once the loop stops: callers waiting for one are answered now.
    m_dialogs->close_all();
    begin_exit();
    int code = start.failed ? kSetupFailedExitCode : m_exit_code;
    // The clean-up stops the local service with its full graces: it may take seconds, with nothing
    // of this program on screen.
    if (!start.failed) on_event(*this, {RunEventKind::ExitRequested, code});
    // Work the exit handlers posted still runs once (the loop no longer turns).
    while (m_queue->drain()) {
    }
    // From now on nothing posted runs: a task waiting for the main thread's answer gets the answer
    // of a dropped request instead of waiting for a loop that no longer turns.
    m_queue->close();
    // Queued tasks are dropped; running ones were cancelled when the exit began and end soon, or
    // the program ends without them (destroying the runtime would wait for them without bound).
    // A task that waited behind the service's stop still has a moment once the clean-up is done.
    bool const joined = m_runtime.shutdown(
        std::max(*m_exit_began + kJoinLimit, std::chrono::steady_clock::now() + kJoinAfterCleanup));
    // The exit event's pass: nothing is left to do after a full join; otherwise it waits out a
    // stop of the service that a task still runs (a launch stored after the first pass, say).
    if (!start.failed) on_event(*this, {RunEventKind::Exit, code});
    if (!joined) {
        tavrelin_core::log_line("a task did not end in time at exit; the program ends without it");
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

// ---- the builder ----

namespace {

class GtkAppBuilder final : public AppBuilder {
public:
    void add_service(Service service) override { m_services.push_back(std::move(service)); }
    void set_invoke_handler(InvokeHandler handler) override { m_handler = std::move(handler); }
    void set_setup(std::function<Result<void>(App&)> setup) override { m_setup = std::move(setup); }
    Result<std::unique_ptr<App>> build(ShellConfig config) override {
        if (config.app_scheme.empty()) return tavrelin_core::fail("the application's scheme is not set");
        return std::make_unique<GtkApp>(std::move(config), std::move(m_services), std::move(m_handler),
                                        std::move(m_setup));
    }

private:
    std::vector<Service> m_services;
    InvokeHandler m_handler;
    std::function<Result<void>(App&)> m_setup;
};

}  // namespace

std::unique_ptr<AppBuilder> make_builder() { return std::make_unique<GtkAppBuilder>(); }

}  // namespace shell::gtk
