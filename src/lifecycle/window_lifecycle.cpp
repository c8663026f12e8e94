#include "src/lifecycle/window_lifecycle.h"

#include "core/base/log.h"
#include "core/net/curl_client.h"
#include "src/system/keep_awake.h"
#include "core/runtime/quit.h"
#include "src/browser/contract_portal.h"
#include "src/service/process_group.h"
#include "src/service/sidecar_process.h"

namespace window_lifecycle {
namespace {

void exit_cleanup(shell::App& app) {
    // The shell has hidden the windows and the tray icon and begun the quit (child waits end); first
    // the transfers, so that no thread is left waiting on a download while the rest shuts down: the
    // pools are joined, with a bound, when the application ends.
    tavrelin_core::net::cancel_all_transfers();
    // The service is a peer that may be saving its work: its stop keeps its full graces at quit
    // (input closed, up to 6 s, TERM, up to 1 s, KILL) and ends as soon as the service has gone.
    // A stop of it already under way (a restart, a plugin change) holds the slot: this waits it out.
    if (auto* server = app.state().get<sidecar_process::ServerProcess>())
        if (auto stopped = server->stop(); !stopped)
            tavrelin_core::log_line("failed to stop local service: " + stopped.error());
    // What the service, its plugin manager or the workflow installer left running elsewhere: TERM,
    // then KILL after the stop's own grace.
    if (auto left = process_group::end_marked(process_group::launch_mark(), process_group::kKillGrace); left != 0)
        tavrelin_core::log_line(std::to_string(left) + " processes of the local service did not end at exit");
    if (auto* keep_awake = app.state().get<keep_awake::KeepAwake>()) keep_awake->release();
}

}  // namespace

void show_main(shell::App& app) {
    // Off the main thread every request is posted, so they run in this order on the event loop.
    if (!app.is_main_thread()) {
        app.post([&app] { show_main(app); });
        return;
    }
    if (auto revealed = app.reveal(); !revealed) tavrelin_core::error_line("Could not reveal Tavrelin: " + revealed.error());
    auto* main = app.window(shell::kMainLabel);
    if (!main) return;
    auto unminimized = main->unminimize();
    auto shown = main->show();
    auto focused = main->set_focus();
    if (!unminimized) tavrelin_core::error_line("Could not unminimize the Tavrelin main window: " + unminimized.error());
    if (!shown) tavrelin_core::error_line("Could not show the Tavrelin main window: " + shown.error());
    if (!focused) tavrelin_core::error_line("Could not focus the Tavrelin main window: " + focused.error());
}

void handle_run_event(shell::App& app, shell::RunEvent const& event) {
    switch (event.kind) {
        case shell::RunEventKind::Reopen: show_main(app); break;
        case shell::RunEventKind::ExitRequested:
        case shell::RunEventKind::Exit: exit_cleanup(app); break;
        case shell::RunEventKind::Ready: break;
    }
}

void destroy_contract_portal(shell::App& app) {
    app.post([&app] {
        if (auto* portal = app.window(contract_portal::kLabel)) {
            portal->destroy();
            app.emit(contract_portal::kClosedEvent, tavrelin_core::Json::object());
        }
    });
}

bool handle_main_window_event(shell::App& app) {
    destroy_contract_portal(app);
    if (auto* main = app.window(shell::kMainLabel)) (void)main->hide();
    return true;
}

void handle_menu_event(shell::App& app, std::string const& id) {
    auto show_then = [&app](std::string_view script) {
        show_main(app);
        if (auto* main = app.window(shell::kMainLabel)) main->eval_script(script);
    };
    if (id == "open") show_main(app);
    else if (id == "settings") show_then(kOpenSettingsScript);
    else if (id == "new_conversation") show_then(kNewSessionScript);
    else if (id == "quit") {
        destroy_contract_portal(app);
        app.request_exit(0);
    }
}

void handle_tray_icon_event(shell::App& app, shell::TrayEvent const& event) {
    if (event.kind == shell::TrayEventKind::DoubleClick && event.button == shell::MouseButton::Left) show_main(app);
}

void handle_second_instance(shell::App& app, std::vector<std::string> const&, std::string const&) { show_main(app); }

}  // namespace window_lifecycle
