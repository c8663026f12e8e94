// Start-up diagnostics of the local agent service: loopback probes from the native side, the
// start-up events the web interface reports while it waits for the service, and the one-code
// account of the service's state that the web interface shows when the service is not ready.
// Threads: blocking-pool tasks (get_startup_diagnostics); record_startup_event on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/bridge/commands.h"
#include "core/text/json.h"
#include "core/base/result.h"

namespace sidecar_process {
struct ServerProcess;
}

namespace startup_diagnostics {

using tavrelin_core::Result;
using tavrelin_core::SortedJson;

inline constexpr int kTcpTimeoutMs = 1500;
inline constexpr int kHttpTimeoutMs = 2500;

// {"elapsed_ms", "outcome":"connected"} or {"elapsed_ms", "error_kind", "os_error", "outcome":"failed"}.
[[nodiscard]] SortedJson tcp_probe(std::uint16_t port);
// The class name of a connection error number ("ConnectionRefused", …, "Uncategorized").
[[nodiscard]] std::string error_kind(int error_number);
// GET /v1/health with the token: {"outcome":"headers_received","status":N}, "timeout",
// "connect_failed", "request_failed" or "client_failed". No proxy, no redirect, 2.5 s in all.
[[nodiscard]] SortedJson http_probe(std::uint16_t port, std::string const& token);
// {"tcp", "http", "http_elapsed_ms" when the TCP probe connected}. Waits on the network: run it
// where waiting is allowed (a blocking command).
[[nodiscard]] SortedJson network_probe(std::uint16_t port, std::string const& token);
// The network probe with "connections": {"outcome":"not_supported"}. Never fails.
[[nodiscard]] SortedJson probe(std::uint16_t port, std::string const& token);

enum class Stage { health, account };
enum class Outcome { begin, ok, timeout, network_error, http_error, invalid_response, failed, cancelled };

struct StartupEvent {
    Stage stage;
    Outcome outcome;
    std::uint32_t attempt;
    std::uint32_t elapsed_ms;
    std::optional<std::uint16_t> status;

    // Every member, status null when none, keys in byte order.
    [[nodiscard]] SortedJson to_json() const;
};

// Reads an object of the five members (no other, none twice; status optional) or an array of
// exactly five values in member order. The error is the reader's reason.
[[nodiscard]] Result<StartupEvent> read_startup_event(tavrelin_core::Json const& value);

// Appends the "startup_request" record of the web interface to the existing log; never creates it.
// Errors: "Cannot open startup log", "Cannot write startup log".
[[nodiscard]] Result<void> append_startup_event(std::filesystem::path const& log_path, std::uint16_t port,
                                                StartupEvent const& event);

// Command: stores one start-up step reported by the web interface in the service's log.
commands::CommandResult record_startup_event(commands::CommandContext& context);

// The service's state in one code, with what is needed to look further. Never holds the token.
struct StartupDiagnostics {
    std::string status;  // "starting" with "sidecar_unreachable", otherwise "failed"
    std::string code;    // sidecar_missing, sidecar_spawn_failed, sidecar_not_running, sidecar_status_failed,
                         // sidecar_unreachable, sidecar_exited, local_config_invalid
    std::optional<std::string> detail;
    std::string server_path;
    std::string log_path;
    std::string previous_log_path;
    bool log_available = false;
    std::uint16_t port = 0;
    std::vector<std::string> repairable_files;

    // The nine members in the order above; a missing detail is null.
    [[nodiscard]] tavrelin_core::Json to_json() const;
};

// "exit status: N", or "exit status: signal: N (SIGNAME)" with " (core dumped)" when a core was written.
[[nodiscard]] std::string exit_text(int wait_status);

// Classifies the held service: the first of the codes above whose condition holds. An exited
// service is stopped (once) and `home` is scanned for damaged configuration documents; the scan
// runs after the process slot is released, so no document is parsed under a lock.
[[nodiscard]] StartupDiagnostics startup_process_diagnostics(sidecar_process::ServerProcess& server, std::filesystem::path const& home);

// The command's work: classifies, appends "startup_failure" {code, port} to the existing log, and
// for a running service runs the loopback probe and appends "loopback_probe" {port, result}. The
// probe's result goes to the log only. Waits on the service's stop, the disk and the network.
[[nodiscard]] StartupDiagnostics diagnose(sidecar_process::ServerProcess& server, std::filesystem::path const& home);

// Command (blocking): the StartupDiagnostics of the managed service.
commands::CommandResult get_startup_diagnostics(commands::CommandContext& context);

}  // namespace startup_diagnostics
