#include "shell/gtk/gtk_app.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "core/fs/atomic_file.h"
#include "core/fs/state_dir.h"
#include "core/text/text.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/origin.h"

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

constexpr std::string_view kShellPrefix = "plugin:";

// ---- the main-thread queue ----

gboolean drain_queue(gpointer data) {
    auto& queue = *static_cast<std::shared_ptr<MainQueue>*>(data);
    return queue->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void release_queue(gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); }

// ---- replies ----

std::string envelope(Reply const& reply) {
    Json out = Json::object();
    switch (reply.kind) {
    case Reply::Kind::Value:
        out["ok"] = true;
        out["value"] = reply.value;
        break;
    case Reply::Kind::Bytes:
        out["ok"] = true;
        out["bytes"] = tavrelin_core::base64_encode(reply.bytes);
        break;
    case Reply::Kind::Error:
        out["ok"] = false;
        out["error"] = reply.value;
        break;
    }
    return tavrelin_core::to_json_text(out);
}

// The WebKit side of one pending reply. WebKit objects are released on the main thread only; one
// dropped elsewhere (a post refused at shutdown) is left to the process exit.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::thread::id main)
        : reply(webkit_script_message_reply_ref(reply)), context(JSC_CONTEXT(g_object_ref(context))), main(main) {}
    ~PendingReply() {
        if (std::this_thread::get_id() != main) return;
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;

    void send(std::string const& text) const {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::thread::id main;
};

// Answers on the main thread: at once when already there, else through the queue.
class GtkReplySink final : public ReplySink {
public:
    GtkReplySink(std::shared_ptr<MainQueue> queue, std::shared_ptr<PendingReply> pending)
        : m_queue(std::move(queue)), m_pending(std::move(pending)) {}

    void deliver(Reply reply) override {
        auto text = envelope(reply);
        auto pending = std::move(m_pending);
        if (std::this_thread::get_id() == pending->main) {
            pending->send(text);
            return;
        }
        m_queue->post([pending = std::move(pending), text = std::move(text)] { pending->send(text); });
    }

private:
    std::shared_ptr<MainQueue> m_queue;
    std::shared_ptr<PendingReply> m_pending;
};

struct Message {
    std::string name;
    Payload args;
};

// The channel carries {cmd, args} or {cmd, bytes: base64} as JSON text (or as an object, when a
// page posts one itself).
Result<Message> read_message(JSCValue* value) {
    constexpr std::string_view kMalformed = "malformed bridge message";
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value)
                : jsc_value_is_object(value) ? jsc_value_to_json(value, 0)
                                             : nullptr;
    if (!raw) return tavrelin_core::fail(std::string(kMalformed));
    std::string text(raw);
    g_free(raw);
    auto parsed = tavrelin_core::parse_json(text, tavrelin_core::Duplicates::Keep);
    if (!parsed || !parsed->is_object()) return tavrelin_core::fail(std::string(kMalformed));
    auto& object = *parsed;
    auto cmd = object.find("cmd");
    if (cmd == object.end() || !cmd->is_string()) return tavrelin_core::fail(std::string(kMalformed));
    Message message{cmd->get<std::string>(), Json::object()};
    if (auto bytes = object.find("bytes"); bytes != object.end()) {
        if (!bytes->is_string()) return tavrelin_core::fail(std::string(kMalformed));
        auto decoded = tavrelin_core::base64_decode(bytes->get<std::string>());
        if (!decoded) return tavrelin_core::fail(std::string(kMalformed));
        message.args = std::move(*decoded);
    } else if (auto args = object.find("args"); args != object.end()) {
        message.args = std::move(*args);
    }
    return message;
}

Json const& object_args(Invocation const& invocation) {
    static Json const empty = Json::object();
    auto const* json = std::get_if<Json>(&invocation.args);
    return json && json->is_object() ? *json : empty;
}

std::optional<std::string> text_arg(Json const& args, char const* key) {
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// ---- the custom scheme ----

// The app whose run() is active; the scheme stays registered on the default context for the
// whole process, so its handler finds the app through this rather than through its own data.
GtkApp* s_serving_app = nullptr;

void serve_request(WebKitURISchemeRequest* request, gpointer) {
    std::optional<ServedAsset> asset;
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    if (uri) {
        char const* host = g_uri_get_host(uri);
        if (s_serving_app && host && g_ascii_strcasecmp(host, "localhost") == 0 && s_serving_app->config().serve_asset)
            asset = s_serving_app->config().serve_asset(g_uri_get_path(uri));
        g_uri_unref(uri);
    }
    GBytes* body = nullptr;
    char const* content_type = "text/plain; charset=utf-8";
    if (asset) {
        auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
        body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                          [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
        content_type = asset->content_type.c_str();
    } else {
        static constexpr char kNotFound[] = "Not found";
        body = g_bytes_new_static(kNotFound, std::strlen(kNotFound));
    }
    auto length = static_cast<gint64>(g_bytes_get_size(body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    if (!asset) webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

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
      m_hooks(load_test_hooks()) {}

GtkApp::~GtkApp() {
    if (s_serving_app == this) s_serving_app = nullptr;
    for (auto source : m_signal_sources) g_source_remove(source);
    m_queue->close();
    m_trays.clear();
    m_retired.clear();
    m_windows.clear();
}

Result<void> GtkApp::reveal() {
    // Linux desktops do not hide an application as a whole; its windows are shown one by one.
    return {};
}

Window* GtkApp::window(std::string_view label) {
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

Result<void> GtkApp::create_window(WindowSettings const& settings) {
    if (!m_running) return tavrelin_core::fail("windows can be created once the event loop runs");
    if (m_windows.contains(settings.label))
        return tavrelin_core::fail("a window labelled " + settings.label + " already exists");
    std::string url = settings.content.url;
    if (m_hooks && m_hooks->selftest && settings.label == "main") url += "#selftest";
    auto window = TRY(GtkShellWindow::create(*this, settings, url));
    if (settings.label == "main" && m_app_menu) window->set_menu_bar(&*m_app_menu);
    m_windows.emplace(settings.label, std::move(window));
    if (m_hooks && !m_hooks->probe_url.empty() && settings.label == "main") open_probe_window(settings);
    return {};
}

void GtkApp::open_probe_window(WindowSettings const& main_settings) {
    // The probe gets the main window's own start-up script: the allow-list must keep it (and the
    // bridge) off the outside page.
    WindowSettings probe;
    probe.label = "probe";
    probe.content.url = m_hooks->probe_url;
    probe.title = "probe";
    probe.width = 480;
    probe.height = 320;
    probe.initialization_script = main_settings.initialization_script;
    post([this, probe = std::move(probe)] {
        if (auto created = create_window(probe); !created)
            std::fprintf(stderr, "[e2e] probe window: %s\n", created.error().c_str());
    });
}

void GtkApp::retire_window(std::string_view label) {
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return;
    m_retired.push_back(std::move(found->second));
    m_windows.erase(found);
    post([this] { m_retired.clear(); });
}

void GtkApp::emit(std::string_view event, Json payload) {
    post([this, event = std::string(event), text = tavrelin_core::to_json_text(payload)] {
        auto found = m_windows.find("main");
        if (found != m_windows.end()) found->second->deliver_event(event, text);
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
    if (auto found = m_windows.find("main"); found != m_windows.end()) found->second->set_menu_bar(&*m_app_menu);
    return {};
}

Result<void> GtkApp::set_default_icon(std::optional<Image> const& icon) {
    if (!icon) {
        gtk_window_set_default_icon_list(nullptr);
        return {};
    }
    GdkPixbuf* pixbuf = pixbuf_from(*icon);
    if (!pixbuf) return tavrelin_core::fail("the icon is not a valid RGBA image");
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    return {};
}

void GtkApp::request_exit(int code) {
    post([this, code] {
        if (m_exit_requested) return;
        m_exit_requested = true;
        m_exit_code = code;
        if (m_running) gtk_main_quit();
    });
}

void GtkApp::register_scheme_once(GtkApp& app) {
    // WebKit keeps a scheme's handler for the life of the default context: registered once per
    // process (a second app, as in tests, must use the same scheme).
    s_serving_app = &app;
    static bool registered = false;
    if (registered) return;
    registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    // Web processes run inside bubblewrap: the windows also show outside pages.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, app.m_config.app_scheme.c_str(), serve_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, app.m_config.app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app.m_config.app_scheme.c_str());
}

std::optional<int> GtkApp::start_services() {
    for (auto const& service : m_services) {
        if (service.kind == ServiceKind::Autostart) {
            std::error_code error;
            auto program = std::filesystem::read_symlink("/proc/self/exe", error);
            if (!error)
                m_autostart = std::make_unique<Autostart>(service.autostart_name, program,
                                                          default_autostart_entry(m_config.identifier));
        }
        if (service.kind == ServiceKind::Dialogs) m_dialogs_service = true;
        if (service.kind != ServiceKind::SingleInstance) continue;
        // Decided before the display is opened, so a second launch needs none.
        auto folder = single_instance::runtime_dir(tavrelin_core::state_dir_for(tavrelin_core::kProfile) / "run");
        auto acquired = single_instance::acquire(folder, m_config.identifier, own_launch());
        if (!acquired) {
            // Without the lock the application still runs; it just cannot gather later launches.
            std::fputs(("[tavrelin] single instance unavailable: " + acquired.error() + "\n").c_str(), stderr);
            continue;
        }
        if (std::holds_alternative<single_instance::Forwarded>(*acquired)) return 0;
        if (auto* refused = std::get_if<single_instance::NotHandled>(&*acquired)) {
            // Another instance holds the lock, so this launch must not run on; the user learns that
            // the hand-over failed instead of nothing happening.
            std::fputs(("[tavrelin] the running instance did not take this launch: " + refused->reason + "\n").c_str(),
                       stderr);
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
    if (auto done = start_services()) return *done;
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("error while starting the window shell: cannot open the display\n", stderr);
        return kSetupFailedExitCode;
    }
    register_scheme_once(*this);
    if (m_hooks && m_hooks->control) start_test_control(*this);

    // A termination by the system leaves through the normal exit path.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        m_signal_sources.push_back(g_unix_signal_add(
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
    if (start.failed) return kSetupFailedExitCode;

    int code = m_exit_code;
    on_event(*this, {RunEventKind::ExitRequested, code});
    on_event(*this, {RunEventKind::Exit, code});
    // Work the exit handlers posted still runs once (the loop no longer turns).
    while (m_queue->drain()) {
    }
    return code;
}

void GtkApp::handle_message(GtkShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), m_main_thread);
    ReplyHandle handle(std::make_unique<GtkReplySink>(m_queue, std::move(pending)));
    auto read = read_message(message);
    if (!read) {
        handle.answer(Reply::error(read.error()));
        return;
    }
    Invocation invocation{std::move(read->name), std::move(read->args),
                          // Bound to the view the message came on, never taken from the message.
                          Caller{window.label(), window.origin(), window.label()}, this, std::move(handle)};
    try {
        if (invocation.name.starts_with(kShellPrefix)) {
            handle_shell_command(window, invocation);
            return;
        }
        bool taken = m_invoke && m_invoke(invocation);
        if (!taken && invocation.reply.pending())
            invocation.reply.answer(Reply::error(command_not_found(invocation.name)));
    } catch (...) {
        if (invocation.reply.pending()) invocation.reply.answer(Reply::error(std::string(kInternalError)));
    }
}

void GtkApp::handle_shell_command(GtkShellWindow& window, Invocation& invocation) {
    auto const& name = invocation.name;
    auto& reply = invocation.reply;
    if (!m_config.shell_command_allowed || !m_config.shell_command_allowed(invocation.caller, name)) {
        reply.answer(Reply::error(shell_command_refused(name)));
        return;
    }
    std::string_view command = std::string_view(name).substr(kShellPrefix.size());
    Json const& args = object_args(invocation);

    if (command == "event|listen") {
        auto event = text_arg(args, "event");
        auto handler = args.find("handler");
        if (!event || handler == args.end() || !handler->is_number_integer())
            return reply.answer(Reply::error("invalid args for " + name + ": expected {event, handler}"));
        window.add_listener(*event, handler->get<std::int64_t>());
        return reply.answer(Reply::ok(*handler));
    }
    if (command == "event|unlisten") {
        auto id = args.find("eventId");
        if (id == args.end() || !id->is_number_integer())
            return reply.answer(Reply::error("invalid args for " + name + ": expected {event, eventId}"));
        window.remove_listener(id->get<std::int64_t>());
        return reply.answer(Reply::ok(nullptr));
    }
    if (command == "event|emit") {
        auto event = text_arg(args, "event");
        if (!event) return reply.answer(Reply::error("invalid args for " + name + ": expected {event, payload}"));
        auto payload = args.find("payload");
        window.deliver_event(*event, tavrelin_core::to_json_text(payload == args.end() ? Json(nullptr) : *payload));
        return reply.answer(Reply::ok(nullptr));
    }
    if (command == "app|name") return reply.answer(Reply::ok(m_config.product_name));
    if (command == "app|version") return reply.answer(Reply::ok(m_config.version));
    if (command == "app|identifier") return reply.answer(Reply::ok(m_config.identifier));

    Result<void> done = tavrelin_core::fail("");
    if (command == "window|show") done = window.show();
    else if (command == "window|hide") done = window.hide();
    else if (command == "window|set_focus") done = window.set_focus();
    else if (command == "window|unminimize") done = window.unminimize();
    else if (command == "dialog|open" || command == "dialog|save" || command == "dialog|message")
        return dialog_command(*m_dialogs, window.gtk_window(), command, args, std::move(reply));
    else if (command == "autostart|is_enabled" && m_autostart) {
        auto enabled = m_autostart->is_enabled();
        return reply.answer(enabled ? Reply::ok(*enabled) : Reply::error(enabled.error()));
    } else if (command == "autostart|enable" && m_autostart) done = m_autostart->enable();
    else if (command == "autostart|disable" && m_autostart) done = m_autostart->disable();
    else return reply.answer(Reply::error(shell_command_unsupported(name)));
    reply.answer(done ? Reply::ok(nullptr) : Reply::error(done.error()));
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
