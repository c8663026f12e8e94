// A small program built with the real update code, for the end-to-end update test. Installed from a
// release archive, it records its version, process id and arguments, removes what an earlier update
// left, checks the given endpoint, and when a newer version is offered downloads and verifies it,
// installs it over its own folder, ends its (trivial) event loop and re-executes itself from the
// same absolute path with the same arguments.
//
//   update_probe --endpoint URL --ca FILE --pubkey FILE --record FILE [other arguments…]
//
// The CA and key files are options of this test program only.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/text/text.h"
#include "native/updater/app_updater.h"
#include "native/updater/install.h"
#include "native/updater/restart.h"

namespace {

std::string option(int argc, char** argv, std::string const& name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return {};
}

std::string slurp(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void record(std::string const& path, std::string const& line) { std::ofstream(path, std::ios::app) << line << "\n"; }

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
    std::uint64_t received = 0;
    int finished = 0;
    auto bytes = updater->download(
        **offered, [&](std::uint64_t length, std::optional<std::uint64_t>) { received += length; }, [&] { ++finished; });
    if (!bytes) return record(log, "error " + bytes.error()), 1;
    record(log, "downloaded " + (*offered)->version + " bytes=" + std::to_string(received) +
                    " finished=" + std::to_string(finished));
    auto target = tavrelin_updater::install_target_of(launch.program);
    if (!target) return record(log, "error " + target.error()), 1;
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
    std::size_t removed = 0;
    if (tavrelin_updater::check_replaceable(launch.program.parent_path())) {
        removed = tavrelin_updater::remove_replaced_trees(launch.program.parent_path());
    }
    std::string arguments;
    for (int i = 1; i < argc; ++i) arguments += std::string(i > 1 ? "|" : "") + argv[i];
    record(log, std::string("version ") + TAVRELIN_PROBE_VERSION + " pid " + std::to_string(::getpid()) + " removed " +
                    std::to_string(removed) + " args " + arguments);
    int const code = run_once(launch, argc, argv, log);
    // The event loop has ended through its normal exit path; now the restart, if one was asked for.
    if (auto receipt = tavrelin_updater::take_restart()) {
        auto failed = tavrelin_updater::restart(launch, *receipt);
        record(log, "error " + failed.error());
        return 1;
    }
    return code;
}
