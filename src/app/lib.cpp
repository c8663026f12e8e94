#include "src/app/lib.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/base/log.h"
#include "build_config.h"
#include "core/text/json.h"
#include "core/base/random.h"
#include "core/fs/os_error.h"
#include "core/fs/state_dir.h"
#include "core/process/child_process.h"
#include "core/runtime/thread.h"
#include "core/text/text.h"
#include "native/updater/install.h"
#include "src/app/command_table.h"
#include "src/brand/desktop_brand.h"
#include "src/browser/web_store.h"
#include "src/system/keep_awake.h"
#include "src/app/managed_state.h"
#include "src/bridge/native_invoke.h"
#include "src/app/startup_values.h"
#include "src/lifecycle/window_lifecycle.h"

namespace tavrelin_fwh {
namespace {

struct ConfigJob {
    std::function<tavrelin_core::Result<generated_config::Context>()> const* build;
    std::optional<tavrelin_core::Result<generated_config::Context>> result;
};

void* build_config_thread(void* argument) {
    auto* job = static_cast<ConfigJob*>(argument);
    // Named from inside, so the name is in place before the build runs. Linux keeps 15 bytes of a
    // thread name; a longer one is refused and the thread stays unnamed.
    pthread_setname_np(pthread_self(), "generated-cfg");
    job->result = (*job->build)();
    return nullptr;
}

// Builds the configuration on a thread of its own with the given stack; nothing when the thread
// cannot be made (the reason is written to standard error).
std::optional<tavrelin_core::Result<generated_config::Context>> build_config_on_thread(RunDeps const& deps) {
    ConfigJob job{&deps.build_config, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, deps.config_thread_stack);
    pthread_t thread;
    if (error == 0) error = pthread_create(&thread, &attributes, build_config_thread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        tavrelin_core::error_line("unable to create thread with 8MiB stack: " +
                   tavrelin_core::os_error_text(error, tavrelin_core::OsErrorFormat::Plain));
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

std::optional<std::filesystem::path> own_executable() {
    auto program = tavrelin_core::own_program();
    if (!program) return std::nullopt;
    return std::move(*program);
}

// The Content-Security-Policy header of the application's HTML documents. The page's meta policy
// (web/index.html) keeps applying; this one repeats its directives, narrows connect-src to this
// launch's service port, and adds what a meta policy cannot carry (frame-ancestors) or leaves open.
std::string content_security_policy(std::uint16_t port) {
    return "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self' " +
           startup_values::http_base(port) + " " + startup_values::ws_base(port) +
           "; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !tavrelin_core::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::filesystem::path service_executable(std::optional<std::string> const& env_value,
                                         std::optional<std::filesystem::path> const& own, bool dev_build,
                                         std::filesystem::path const& build_dir) {
    if (env_value) return *env_value;
    std::optional<std::filesystem::path> first_candidate;
    if (own && own->has_parent_path()) {
        auto folder = own->parent_path();
        std::vector<std::filesystem::path> candidates{folder / "sidecar" / "fwh"};
        if (folder.has_parent_path() && folder.parent_path() != folder)
            candidates.push_back(folder.parent_path() / "Resources" / "sidecar" / "fwh");
        first_candidate = candidates.front();
        for (auto const& candidate : candidates) {
            std::error_code error;
            // Follows links; a file of any kind counts, a folder too.
            if (std::filesystem::exists(candidate, error)) return candidate;
        }
    }
    // The build tree's copy is for development builds only: a release build never runs a file from
    // the machine it was built on.
    if (dev_build) return build_dir / "../../../node_modules/.bin/fwh";
    return first_candidate.value_or(std::filesystem::path{});
}

namespace {

BrandAtStartup load_brand() {
    auto brand = desktop_brand::load(tavrelin_core::state_dir_for(tavrelin_core::kProfile),
                                     desktop_brand::kEnterpriseServiceUrl)
                     .value_or(desktop_brand::packaged_brand());
    auto logo = desktop_brand::native_logo(brand).value_or(std::nullopt);
    return BrandAtStartup{std::move(brand), std::move(logo)};
}

}  // namespace

BrandLoad::BrandLoad() {
    m_thread = tavrelin_core::start_thread_or_run_here(
        [to = m_answer.sender()] {
            try {
                to.send(load_brand());
            } catch (...) {
                // Unanswered: take() loads it again.
            }
        },
        "brand-load");
}

BrandAtStartup BrandLoad::take() {
    if (auto loaded = m_answer.wait()) return std::move(*loaded);
    return load_brand();
}

tavrelin_core::Result<void> setup_app(shell::App& app, std::string api_token, std::string globals_script,
                                      std::uint16_t port, generated_config::Context const& context,
                                      BrandLoad& brand_load,
                                      VoiceModel const& voice_model) {
    using tavrelin_core::state_dir_for;
    using tavrelin_core::kProfile;

    // What an earlier update left beside the application folder goes once this copy runs (only this
    // instance gets here, so no install in progress is touched).
    if (auto own = own_executable(); own && tavrelin_updater::check_replaceable(own->parent_path())) {
        for (auto const& line : tavrelin_updater::remove_replaced_trees(own->parent_path()).kept)
            tavrelin_core::log_line(line);
    }

    auto executable = service_executable(env_text("TAVRELIN_FWH_BIN"), own_executable(), TAVRELIN_DEV_SERVER,
                                         TAVRELIN_BUILD_DIR);
    auto log_path = state_dir_for(kProfile) / "logs" / "farowend-harness.log";

    auto& state = app.state();
    state.manage(std::make_shared<marketing_browser::MarketingBrowser>(app.executor()));
    // Launched once the window is up (below): until then the record says the service is starting.
    auto server = std::make_shared<sidecar_process::ServerProcess>(executable, log_path, api_token, port);
    state.manage(server);
    // Keep-awake starts with the environment the program started with, given as data; whether its
    // tool really started is learned from the tool's end, if it ends.
    auto const& environment = child_process::startup_environment();
    state.manage(keep_awake::at_startup(state_dir_for(kProfile), environment));
    state.manage(std::make_shared<organizer_commands::OrganizerPlans>());
    state.manage(std::make_shared<video_export::VideoExports>());
    state.manage(std::make_shared<update_commands::PendingUpdate>(
        update_commands::program_environment(context.version_text, context.updater, context.identifier)));
    state.manage(dictation::Dictation::create(state_dir_for(kProfile) / "models", voice_model.identity, voice_model.source));

    auto const [brand, logo] = brand_load.take();
    auto const& name = brand.brand.name;
    auto locale = desktop_brand::preferred_tray_locale();
    auto tray_menu = desktop_brand::tray_menu(locale, name);
    TRY(desktop_brand::application_menu(app, locale, name));
    state.manage(std::make_shared<desktop_brand::DesktopBrand>(brand));
    TRY(desktop_brand::application_icon(app, logo));

    auto tray_image = desktop_brand::tray_icon(app, logo);
    shell::TraySettings tray{
        .id = std::string(desktop_brand::kTrayId),
        .tooltip = name,
        .image = std::move(tray_image.image),
        .image_is_template = tray_image.is_template,
        .menu = std::move(tray_menu),
        .menu_on_left_click = true,
        .on_tray_event = [&app](shell::TrayEvent event) { window_lifecycle::handle_tray_icon_event(app, event); },
        .on_menu_event = [&app](std::string const& id) { window_lifecycle::handle_menu_event(app, id); },
    };
    TRY(app.create_tray(std::move(tray)));

    auto brand_json = desktop_brand::to_json_text(brand);
    shell::WindowSettings window{
        .label = std::string(generated_config::kMainLabel),
        .content = {context.entry_url},
        .title = name,
        .width = 1360,
        .height = 900,
        .min_width = 980,
        .min_height = 640,
        .initialization_script = std::move(globals_script) + "window.__TAVRELIN_STARTUP_BRAND__=" + brand_json + ";",
        .icon = logo,
        .transparent_title_bar = true,
        .buttons_x = 19,
        .buttons_y = 24,
    };
    TRY(app.create_window(window));
    if (auto* main = app.window(generated_config::kMainLabel))
        main->on_close_requested([&app] { return window_lifecycle::handle_main_window_event(app); });
    // A run killed part way left its planned moves in a pending journal: it is completed from what
    // is on disk, so the history lists it and its undo works. That reads and moves files, so it
    // runs off the main thread once the window is up; the organizer's commands wait for it.
    organizer_commands::start_settling(app);
    // The first launch (the workflow package's install, the log's rotation, the spawn) waits on a
    // child and on files: it runs on the blocking pool once the window is up, ahead of any restart.
    commands::service_changes().run(app.executor(), [server] {
        server->store(sidecar_process::spawn_server(server->executable, server->log_path, server->port, server->api_token));
    });
    return {};
}

int run(RunDeps deps) {
    // Orphans that the local service, its plugin manager or its installer leave behind come back
    // to this process, so the service's stop can end and collect them.
    if (auto reaper = child_process::become_child_subreaper(); !reaper)
        tavrelin_core::log_line("cannot collect orphaned processes: " + reaper.error());
    BrandLoad brand_load;
    auto port = startup_values::choose_port(deps.probe_port ? deps.probe_port : startup_values::probe_free_loopback_port);
    auto token = tavrelin_core::api_token();
    auto script = startup_values::globals_script(port, token);

    auto built = build_config_on_thread(deps);
    if (!built) return shell::kSetupFailedExitCode;
    if (!*built) {
        tavrelin_core::error_line("failed to create the generated configuration: " + built->error());
        return shell::kSetupFailedExitCode;
    }
    auto context = std::move(**built);
    // Whatever listens on the development server's port gives the main window its page and with it
    // the page's globals and commands: a development build says so whenever it starts.
    if (context.dev_server)
        tavrelin_core::log_line("development build: the main window loads its page from " +
                                std::string(generated_config::kDevServerOrigin) + ", from whatever program listens there");

    auto builder = deps.make_builder();
    // The application handle outlives every callback below: they run inside its event loop.
    builder->add_service({.kind = shell::ServiceKind::SingleInstance,
                          .on_second_instance = window_lifecycle::handle_second_instance,
                          .autostart_name = {}});
    builder->add_service({.kind = shell::ServiceKind::Dialogs, .on_second_instance = {}, .autostart_name = {}});
    builder->add_service({.kind = shell::ServiceKind::Updater, .on_second_instance = {}, .autostart_name = {}});
    builder->add_service({.kind = shell::ServiceKind::Autostart, .on_second_instance = {},
                          .autostart_name = context.product_name});
    builder->set_invoke_handler(native_invoke::main_only(commands::dispatch_command));
    builder->set_setup([token = std::move(token), script = std::move(script), port, &context, &brand_load,
                        voice_model = std::move(deps.voice_model)](shell::App& app) mutable {
        return setup_app(app, std::move(token), std::move(script), port, context, brand_load, voice_model);
    });

    shell::ShellConfig config{
        .product_name = context.product_name,
        .identifier = context.identifier,
        .version = context.version_text,
        .app_scheme = std::string(generated_config::kAppScheme),
        .app_origins = {std::string(generated_config::kAppOrigin)},
        .serve_asset = deps.serve_asset,
        .content_security_policy = content_security_policy(port),
        .shell_command_allowed = [dev = context.dev_server](shell::Caller const& caller, std::string_view name) {
            return generated_config::shell_command_allowed(caller, name, dev);
        },
        .byte_path_commands = commands::byte_path_names(),
        .updater = context.updater,
        // The main window's web data and cache stay with the state folder in use, checked before
        // the web engine opens them; a store that cannot be used is set aside for a new one.
        .web_data_dir = [] {
            auto store = web_store::prepare_or_set_aside(tavrelin_core::state_dir_for(tavrelin_core::kProfile), "webkit",
                                                         web_store::kWindowStoreMaxEntries);
            if (!store.notice.empty()) tavrelin_core::log_line("the main window's web data: " + store.notice);
            return store.folder.string();
        },
        // The application keeps the one decoded copy; nothing else reads the context's.
        .default_window_icon = std::move(context.default_window_icon),
    };
    if (context.dev_server) config.app_origins.emplace_back(generated_config::kDevServerOrigin);

    auto app = builder->build(std::move(config));
    if (!app) {
        shell::report_build_failure(app.error());
        return shell::kSetupFailedExitCode;
    }
    return (*app)->run(window_lifecycle::handle_run_event);
}

}  // namespace tavrelin_fwh
