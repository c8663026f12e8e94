// A small program built with the real update code, for the end-to-end update test. Installed from a
// release archive, it records its version, process id and arguments, removes what an earlier update
// left, checks the given endpoint, and when a newer version is offered downloads and verifies it,
// installs it over its own folder, ends its (trivial) event loop and re-executes itself from the
// same absolute path with the same arguments. Before it restarts it leaves what a window would:
// children of its own (one ignoring SIGTERM) and descriptors open without close-on-exec; each start
// records how many descriptors beyond 0-2 and how many children it found.
//
//   update_probe --endpoint URL --ca FILE --pubkey FILE --record FILE [other arguments…]
//   update_probe --commands --endpoint BASE_URL --cache DIR --state DIR --ca … --pubkey … --record …
//
// With --commands it goes through the program's install_update command instead: the channel of the
// state folder (TAVRELIN_STATE_DIR) picks the manifest beside BASE_URL, the installer cache in DIR
// makes the download incremental, and the workflow idle check reads the state folder.
// The CA and key files are options of this test program only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/runtime/runtime.h"
#include "core/text/text.h"
#include "native/updater/app_updater.h"
#include "native/updater/install.h"
#include "native/updater/restart.h"
#include "src/service/bundled_workflows.h"
#include "src/service/process_group.h"
#include "src/updates/update_commands.h"
#include "tests/support/test_env.h"

namespace {

std::string option(int argc, char** argv, std::string const& name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return {};
}

using test_env::slurp;

void record(std::string const& path, std::string const& line) { std::ofstream(path, std::ios::app) << line << "\n"; }

bool flag(int argc, char** argv, std::string const& name) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == name) return true;
    return false;
}

// Descriptors beyond 0-2, and children of this process (ended ones not yet collected included).
std::string inherited() {
    int fds = 0;
    if (DIR* open_fds = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(open_fds)) {
            int const fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != ::dirfd(open_fds)) ++fds;
        }
        ::closedir(open_fds);
    }
    int children = 0;
    if (auto table = process_group::read_process_table()) {
        for (auto const& process : *table)
            if (process.ppid == static_cast<std::uint32_t>(::getpid())) ++children;
    }
    return "fds " + std::to_string(fds) + " children " + std::to_string(children);
}

// What a window's process leaves at a restart: children (one ignores SIGTERM and has a child of
// its own) and descriptors without close-on-exec.
void leave_children_and_descriptors() {
    for (char const* script : {"exec sleep 60", "trap '' TERM; sleep 60; :"}) {
        if (::fork() == 0) {
            ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    (void)::open("/dev/null", O_RDONLY);
    int ends[2];
    (void)::pipe(ends);
}

// The same through the program's install_update: check, transfer (incremental when the cache has
// the installed version's archive), verify, install, restart.
int run_command(tavrelin_updater::LaunchRecord const& launch, int argc, char** argv, std::string const& log) {
    update_commands::UpdateEnvironment environment;
    environment.manifest_url = option(argc, argv, "--endpoint");
    environment.current_version = TAVRELIN_PROBE_VERSION;
    auto const key = slurp(option(argc, argv, "--pubkey"));
    environment.updater_block = {{"pubkey", tavrelin_core::base64_encode(std::span(
                                                reinterpret_cast<std::uint8_t const*>(key.data()), key.size()))}};
    environment.cache_dir = option(argc, argv, "--cache");
    environment.trust_anchor = option(argc, argv, "--ca");
    std::filesystem::path const state = option(argc, argv, "--state");
    environment.require_idle = [state] { return bundled_workflows::require_idle(state); };
    environment.check_install = [&launch]() -> tavrelin_core::Result<void> {
        TRY(tavrelin_updater::install_target_of(launch.program));
        return {};
    };
    environment.install = [&launch](std::span<const std::uint8_t> bytes) -> tavrelin_core::Result<void> {
        auto target = TRY(tavrelin_updater::install_target_of(launch.program));
        tavrelin_updater::request_restart(TRY(tavrelin_updater::install_archive(target, bytes)));
        return {};
    };
    update_commands::PendingUpdate pending(environment);
    tavrelin_core::Runtime runtime(2);
    std::vector<std::string> events;
    int restarts = 0;
    auto installed = update_commands::install_update(
        pending, runtime, [&](tavrelin_core::Json payload) { events.push_back(tavrelin_core::to_json_text(payload)); },
        [&] { ++restarts; });
    if (!installed) return record(log, "error " + installed.error()), installed.error() == "no update available" ? 0 : 1;
    record(log, "installed events=" + std::to_string(events.size()) + " first=" + events.front() +
                    " last=" + events.back() + " restarts=" + std::to_string(restarts));
    return 0;
}

// The event loop of this program: one update check; asks for a restart when it installed one.
int run_once(tavrelin_updater::LaunchRecord const& launch, int argc, char** argv, std::string const& log) {
    tavrelin_updater::UpdaterConfig config;
    config.endpoint = option(argc, argv, "--endpoint");
    config.current_version = TAVRELIN_PROBE_VERSION;
    auto const key = slurp(option(argc, argv, "--pubkey"));
    config.public_key = tavrelin_core::base64_encode(std::span(reinterpret_cast<std::uint8_t const*>(key.data()), key.size()));
    config.trust_anchor = option(argc, argv, "--ca");
    auto updater = tavrelin_updater::AppUpdater::build(config);
    if (!updater) return record(log, "error " + updater.error()), 1;
    auto offered = updater->check();
    if (!offered) return record(log, "error " + offered.error()), 1;
    if (!*offered) return record(log, "no update"), 0;
    // Every check of the folder before the download.
    auto target = tavrelin_updater::install_target_of(launch.program);
    if (!target) return record(log, "error " + target.error()), 1;
    std::uint64_t received = 0;
    int finished = 0;
    auto bytes = updater->download(
        **offered, [&](std::uint64_t length, std::optional<std::uint64_t>) { received += length; }, [&] { ++finished; });
    if (!bytes) return record(log, "error " + bytes.error()), 1;
    record(log, "downloaded " + (*offered)->version + " bytes=" + std::to_string(received) +
                    " finished=" + std::to_string(finished));
    auto receipt = tavrelin_updater::install_archive(*target, *bytes);
    if (!receipt) return record(log, "error " + receipt.error()), 1;
    record(log, "installed");
    tavrelin_updater::request_restart(std::move(*receipt));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto const launch = tavrelin_updater::record_launch(argc, argv);
    auto const log = option(argc, argv, "--record");
    auto const found = inherited();
    // As the program is: orphans below it come back to it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    std::size_t removed = 0;
    if (tavrelin_updater::check_replaceable(launch.program.parent_path())) {
        auto trees = tavrelin_updater::remove_replaced_trees(launch.program.parent_path());
        removed = trees.removed;
        for (auto const& line : trees.kept) record(log, "kept " + line);
    }
    std::string arguments;
    for (int i = 1; i < argc; ++i) arguments += std::string(i > 1 ? "|" : "") + argv[i];
    record(log, std::string("version ") + TAVRELIN_PROBE_VERSION + " pid " + std::to_string(::getpid()) + " removed " +
                    std::to_string(removed) + " " + found + " args " + arguments);
    int const code = flag(argc, argv, "--commands") ? run_command(launch, argc, argv, log) : run_once(launch, argc, argv, log);
    // The event loop has ended through its normal exit path; now the restart, if one was asked for.
    if (auto receipt = tavrelin_updater::take_restart()) {
        leave_children_and_descriptors();
        auto left = process_group::end_children(std::chrono::seconds(2));
        if (!left || *left > 0) record(log, "children left " + (left ? std::to_string(*left) : left.error()));
        auto failed = tavrelin_updater::restart(launch, *receipt);
        record(log, "error " + failed.error());
        return 1;
    }
    return code;
}
