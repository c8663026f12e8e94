// Fixtures shared by the diagnostics and repair tests: a held service built from a real launch of
// the fwh stand-in, and waiting for it to exit.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "src/service/config_recovery.h"
#include "src/service/startup_diagnostics.h"
#include "tests/sidecar/sidecar_test_support.h"

namespace recovery_test {

using namespace sidecar_test;

inline std::unique_ptr<sidecar_process::ServerProcess> held(Sandbox const& sandbox, sidecar_process::ServerLaunch launch) {
    return std::make_unique<sidecar_process::ServerProcess>(sandbox.executable, sandbox.log, sandbox.token, sandbox.port,
                                           std::move(launch));
}

inline pid_t pid_of(sidecar_process::ServerProcess& server) {
    return server.held_pid().value_or(0);
}

// Until the service's process has ended (a zombie waiting for its status).
inline bool wait_until_exited(sidecar_process::ServerProcess& server) {
    auto pid = pid_of(server);
    return pid > 0 && eventually([pid] {
               auto fields = proc_stat(pid);
               return fields.empty() || fields[0] == "Z";
           });
}

inline bool wait_until_listening(Sandbox const& sandbox) {
    return eventually([&] { return sandbox.log_contains("fwh: listening on"); });
}

// The phases of the log's start-up records, in file order.
inline std::vector<std::string> phases(Sandbox const& sandbox) {
    std::vector<std::string> found;
    for (auto const& record : startup_records(sandbox.log_text())) found.push_back(record["phase"].get<std::string>());
    return found;
}

inline std::vector<tavrelin_core::Json> records_of(Sandbox const& sandbox, std::string const& phase) {
    std::vector<tavrelin_core::Json> found;
    for (auto& record : startup_records(sandbox.log_text()))
        if (record["phase"] == phase) found.push_back(std::move(record));
    return found;
}

inline void damage_settings(Sandbox const& sandbox) {
    fs::create_directories(sandbox.state / "harness");
    write_file(sandbox.state / "harness" / "settings.yaml", "model: [gpt, claude\n");
}

inline void append_log(Sandbox const& sandbox, std::string const& line) {
    std::ofstream file(sandbox.log, std::ios::binary | std::ios::app);
    file << line << "\n";
}

}  // namespace recovery_test
