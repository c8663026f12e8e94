// Pinuva's process entry: start-up on the GTK window shell, serving the embedded web interface.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/log.h"
#include "native/updater/restart.h"
#include "shell/gtk/gtk_app.h"
#include "src/service/process_group.h"
#include "src/catalogue/asset_catalogue.h"
#include "src/app/lib.h"

namespace tavrelin_fwh {
namespace {

// Replaces this process with the program now installed. Nothing of this image outlives it: its
// children (WebKit's processes among them) end and are collected first, or they would stay as
// zombies of the new image, and no descriptor beyond 0-2 is handed on. Returns only on failure.
int restart_into(tavrelin_updater::LaunchRecord const& launch, tavrelin_updater::InstallReceipt const& receipt) {
    auto left = process_group::end_children(std::chrono::seconds(2));
    if (!left || *left > 0)
        tavrelin_core::log_line("before the restart: " +
                                (left ? std::to_string(*left) + " child processes did not end" : left.error()));
    auto failed = tavrelin_updater::restart(launch, receipt);
    tavrelin_core::log_line(failed.error());
    return 1;
}

#ifdef TAVRELIN_TEST_HOOKS
// Test builds only: with TAVRELIN_E2E_RESTART set, the end of the event loop restarts in place as
// after an update (same program, same arguments and one more), and the new image prints what it
// inherited and exits.
constexpr char kRestartedArgument[] = "--e2e-restarted";

void report_inherited() {
    int fds = 0;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int const fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) ++fds;
    }
    --fds;  // the listing's own descriptor
    int children = 0;
    if (auto table = process_group::read_process_table()) {
        for (auto const& process : *table)
            if (process.ppid == static_cast<std::uint32_t>(::getpid())) ++children;
    }
    std::printf("[e2e] restarted pid %d fds %d children %d\n", static_cast<int>(::getpid()), fds, children);
    std::fflush(stdout);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef TAVRELIN_TEST_HOOKS
    if (argc > 1 && std::string_view(argv[argc - 1]) == kRestartedArgument) {
        report_inherited();
        return 0;
    }
#endif
    // Recorded before anything else: a restart after an update re-executes this path with these
    // arguments, and /proc/self/exe names the replaced file once the folder has been swapped.
    auto const launch = tavrelin_updater::record_launch(argc, argv);
    // A write to a pipe whose reader has gone (the local service's standard input, a log on a pipe)
    // must fail with EPIPE, not end the application.
    std::signal(SIGPIPE, SIG_IGN);
    RunDeps deps;
    deps.make_builder = [] { return shell::gtk::make_builder(); };
    deps.serve_asset = [](std::string_view path) -> std::optional<shell::ServedAsset> {
        auto served = asset_catalogue::resolve(asset_catalogue::embedded(), path);
        if (!served) return std::nullopt;
        return shell::ServedAsset{std::move(served->bytes), std::string(served->content_type)};
    };
#ifdef TAVRELIN_TEST_HOOKS
    // Test builds only: the end-to-end test serves a generated voice model from its loopback HTTPS
    // server, whose per-run CA is trusted for that download alone.
    if (char const* url = std::getenv("TAVRELIN_E2E_VOICE_MODEL_URL")) {
        char const* digest = std::getenv("TAVRELIN_E2E_VOICE_MODEL_SHA256");
        char const* size = std::getenv("TAVRELIN_E2E_VOICE_MODEL_SIZE");
        char const* ca = std::getenv("TAVRELIN_E2E_VOICE_MODEL_CA");
        if (digest && size && ca) {
            deps.voice_model.identity = {std::strtoull(size, nullptr, 10), digest};
            deps.voice_model.source = {{url}, ca};
        }
    }
#endif
    int const code = run(std::move(deps));
    // An installed update asked for a restart: the event loop has ended through the normal exit path
    // (the local service is stopped), and the updated program now replaces this process.
    if (auto receipt = tavrelin_updater::take_restart()) return restart_into(launch, *receipt);
#ifdef TAVRELIN_TEST_HOOKS
    if (std::getenv("TAVRELIN_E2E_RESTART") != nullptr) {
        auto again = launch;
        again.arguments.emplace_back(kRestartedArgument);
        return restart_into(again, {});
    }
#endif
    return code;
}

}  // namespace tavrelin_fwh

int main(int argc, char** argv) { return tavrelin_fwh::main(argc, argv); }
