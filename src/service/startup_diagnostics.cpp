/*
 * Explains to the desktop window why the local service is not answering, and records the window's
 * start-up events in the service log. A diagnosis checks the service record in a fixed order: the
 * executable on disk, the first launch still under way, a spawn error, then the process slot under
 * its lock. An exited service is stopped, and the service home is then scanned for documents that
 * can be repaired. Only the "sidecar_unreachable" case probes loopback, with TCP first and HTTP
 * only after a connect. While the first launch is under way, event records wait for it, because
 * that launch starts the log afresh.
 */
#include "src/service/startup_diagnostics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "core/net/curl_client.h"
#include "core/base/unique_fd.h"
#include "core/fs/file_io.h"
#include "src/service/startup_log.h"
#include "core/text/text.h"
#include "src/service/config_recovery.h"
#include "src/service/sidecar_process.h"

namespace startup_diagnostics {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock, truncated, so a wall-clock change cannot make the value
// negative.
std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A value's position in these tables is its enum value in both directions: to_json indexes by the
// cast enum, and read_startup_event casts the index back, so reordering an entry changes both the
// written names and the decoded values.
constexpr std::string_view kStages[] = {"health", "account"};
constexpr std::string_view kOutcomes[] = {"begin", "ok", "timeout", "network_error", "http_error",
                                          "invalid_response", "failed", "cancelled"};
constexpr std::string_view kMembers[] = {"stage", "outcome", "attempt", "elapsed_ms", "status"};
// The four members read as required come first in kMembers; "status", read as optional, is last.
constexpr tavrelin_core::RecordForm kEventForm{.name = "struct StartupEvent",
                                               .keys = kMembers,
                                               .required = 4,
                                               .unknown = tavrelin_core::RecordForm::Unknown::Refused};

// A name of `names`, given as the string or as an object {name: null}.
Result<std::size_t> read_name(tavrelin_core::Json const& value, std::span<const std::string_view> names,
                              std::string_view expected) {
    // For example, {"ok": null} is read as the name "ok", which is index 1 of kOutcomes; any other
    // shape goes to read_variant unchanged.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        return tavrelin_core::read_variant(tavrelin_core::Json(value.begin().key()), names, expected);
    return tavrelin_core::read_variant(value, names, expected);
}

}  // namespace

// Several errno values share a kind: EPERM and EACCES both give "PermissionDenied", and EMFILE and
// ENFILE both give "TooManyOpenFiles"; any unlisted number gives "Uncategorized".
std::string error_kind(int error_number) {
    static const std::map<int, std::string> kKinds = {
        {ECONNREFUSED, "ConnectionRefused"}, {ECONNRESET, "ConnectionReset"},   {ECONNABORTED, "ConnectionAborted"},
        {ENOTCONN, "NotConnected"},          {EHOSTUNREACH, "HostUnreachable"}, {ENETUNREACH, "NetworkUnreachable"},
        {ENETDOWN, "NetworkDown"},           {EADDRINUSE, "AddrInUse"},         {EADDRNOTAVAIL, "AddrNotAvailable"},
        {ETIMEDOUT, "TimedOut"},             {EPERM, "PermissionDenied"},       {EACCES, "PermissionDenied"},
        {EINTR, "Interrupted"},              {EMFILE, "TooManyOpenFiles"},      {ENFILE, "TooManyOpenFiles"},
        {EAGAIN, "WouldBlock"},
    };
    auto found = kKinds.find(error_number);
    return found == kKinds.end() ? "Uncategorized" : found->second;
}

SortedJson tcp_probe(std::uint16_t port) {
    auto start = Clock::now();
    // No error number means the poll timed out, which is reported as "TimedOut" with a null
    // os_error; an ETIMEDOUT from the kernel keeps its number.
    auto failed = [&](std::optional<int> error_number) {
        return SortedJson{{"elapsed_ms", ms_since(start)},
                          {"error_kind", error_number ? error_kind(*error_number) : "TimedOut"},
                          {"os_error", error_number ? SortedJson(*error_number) : SortedJson(nullptr)},
                          {"outcome", "failed"}};
    };
    // The socket is non-blocking so that connect returns EINPROGRESS instead of waiting, which
    // keeps the wait bounded by the poll below; CLOEXEC keeps it out of launched programs.
    tavrelin_core::UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection) return failed(errno);
    int const fd = connection.get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::optional<int> error;
    bool timed_out = false;
    // The connect failed at once, for example with ECONNREFUSED when nothing listens on the port.
    if (result != 0 && errno != EINPROGRESS) {
        error = errno;
    } else if (result != 0) {
        pollfd waiting{fd, POLLOUT, 0};
        // Writability means the pending connect has finished, with success or failure, so its
        // result is read from SO_ERROR.
        int ready = ::poll(&waiting, 1, kTcpTimeoutMs);
        if (ready == 0) {
            timed_out = true;
        } else {
            int socket_error = 0;
            socklen_t length = sizeof socket_error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socket_error, &length);
            if (ready < 0) error = errno;
            else if (socket_error != 0) error = socket_error;
        }
    }
    // The connection only proves the port accepts; nothing is sent, and elapsed_ms includes the
    // close.
    connection.reset();
    if (timed_out) return failed(std::nullopt);
    if (error) return failed(*error);
    return {{"elapsed_ms", ms_since(start)}, {"outcome", "connected"}};
}

// Any HTTP status counts as "headers_received", for example a 401 from a mismatched token, because
// only reaching the service's HTTP layer is tested.
SortedJson http_probe(std::uint16_t port, std::string const& token) {
    namespace net = tavrelin_core::net;
    // The exchange ends where the body begins: only the status is wanted.
    auto client = net::CurlHttpClient::create({.timeout = std::chrono::milliseconds(kHttpTimeoutMs),
                                               .redirects = net::RedirectPolicy::never(),
                                               .body = net::ResponseBody::Skip});
    if (!client) return {{"outcome", "client_failed"}};
    net::HttpHeaders headers;
    if (!token.empty()) headers.push_back({"X-Tavrelin-Token", token});  // no token, no header
    auto response = (*client)->send("http://127.0.0.1:" + std::to_string(port) + "/v1/health", headers);
    if (response) return {{"outcome", "headers_received"}, {"status", (*response)->status()}};
    switch (response.error().kind) {
        case net::HttpFailureKind::Timeout: return {{"outcome", "timeout"}};
        case net::HttpFailureKind::Connect: return {{"outcome", "connect_failed"}};
        case net::HttpFailureKind::Setup: return {{"outcome", "client_failed"}};
        // Other, and any kind not listed, falls through to "request_failed".
        case net::HttpFailureKind::Other: break;
    }
    return {{"outcome", "request_failed"}};
}

// An exception from either probe becomes "probe_task_failed" in that probe's place, so the
// diagnosis still gets a result.
SortedJson network_probe(std::uint16_t port, std::string const& token) {
    SortedJson tcp;
    try {
        tcp = tcp_probe(port);
    } catch (...) {
        tcp = {{"outcome", "probe_task_failed"}};
    }
    // For example, a refused connect gives {"tcp": {"outcome": "failed", ...}, "http": {"outcome":
    // "not_attempted"}} with no http_elapsed_ms.
    if (tcp["outcome"] != "connected") return {{"tcp", tcp}, {"http", {{"outcome", "not_attempted"}}}};
    auto start = Clock::now();
    SortedJson http;
    try {
        http = http_probe(port, token);
    } catch (...) {
        http = {{"outcome", "probe_task_failed"}};
    }
    // http_elapsed_ms covers creating the client as well as the request.
    return {{"tcp", tcp}, {"http", http}, {"http_elapsed_ms", ms_since(start)}};
}

SortedJson probe(std::uint16_t port, std::string const& token) {
    auto result = network_probe(port, token);
    result["connections"] = {{"outcome", "not_supported"}};
    return result;
}

SortedJson StartupEvent::to_json() const {
    return {{"attempt", attempt},
            {"elapsed_ms", elapsed_ms},
            {"outcome", kOutcomes[static_cast<std::size_t>(outcome)]},
            {"stage", kStages[static_cast<std::size_t>(stage)]},
            {"status", status ? SortedJson(*status) : SortedJson(nullptr)}};
}

// Each TRY returns the first error found; the bounds make each cast exact, for example "status"
// above 65535 is refused instead of wrapping.
Result<StartupEvent> read_startup_event(tavrelin_core::Json const& value) {
    auto record = TRY(tavrelin_core::Record::read(value, kEventForm));
    StartupEvent event{};
    event.stage = static_cast<Stage>(TRY(read_name(record.required("stage"), kStages, "enum Stage")));
    event.outcome = static_cast<Outcome>(TRY(read_name(record.required("outcome"), kOutcomes, "enum Outcome")));
    event.attempt = static_cast<std::uint32_t>(TRY(record.unsigned_integer("attempt", UINT32_MAX, "u32")));
    event.elapsed_ms = static_cast<std::uint32_t>(TRY(record.unsigned_integer("elapsed_ms", UINT32_MAX, "u32")));
    if (auto status = TRY(record.optional_unsigned("status", UINT16_MAX, "u16")))
        event.status = static_cast<std::uint16_t>(*status);
    return event;
}

// The log is never created here, so a log that is missing is reported as "Cannot open startup
// log".
Result<void> append_startup_event(std::filesystem::path const& log_path, std::uint16_t port, StartupEvent const& event) {
    auto log = tavrelin_core::open_regular_for_writing(log_path, tavrelin_core::WriteMode::Append,
                                                       tavrelin_core::CreateFile::No);
    if (!log) return tavrelin_core::fail("Cannot open startup log");
    tavrelin_core::Json details{{"port", port}, {"request", tavrelin_core::Json(event.to_json())}};
    auto line = startup_log::startup_log_record("webview", "startup_request", std::move(details)) + "\n";
    if (tavrelin_core::write_all(log->get(), line) != 0) return tavrelin_core::fail("Cannot write startup log");
    return {};
}

// A malformed event is answered as an invalid "event" argument before the service state is looked
// up.
commands::CommandResult record_startup_event(commands::CommandContext& context) {
    auto event = read_startup_event(context.object_or_array("event"));
    if (!event) return commands::error_answer(context.invalid_arg("event", event.error()));
    auto* server = TRY(context.require<sidecar_process::ServerProcess>());
    // While waiting, the write is queued with its own copies of the path, port and event, and the
    // command answers null at once.
    if (server->starting()) {
        // The first launch starts the log afresh: the record follows it (its failure then goes unsaid).
        server->after_first_launch([log_path = server->log_path, port = server->port, event = *event] {
            (void)append_startup_event(log_path, port, event);
        });
        return tavrelin_core::Json(nullptr);
    }
    if (auto appended = append_startup_event(server->log_path, server->port, *event); !appended)
        return commands::error_answer(appended.error());
    return tavrelin_core::Json(nullptr);
}

namespace {

// The only code that build reports with status "starting"; it is also the only code for which
// diagnose runs the loopback probe.
constexpr std::string_view kUnreachable = "sidecar_unreachable";

// Whether the path names an existing regular file, links followed.
bool names_regular_file(std::filesystem::path const& path) {
    // Links are followed, so a link to a regular file counts, while a folder or a broken link does
    // not.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The record for a settled code: the fixed members of the service, and the log flag read last.
StartupDiagnostics build(sidecar_process::ServerProcess& server, std::string_view code, std::optional<std::string> detail) {
    // Every other code, including "local_config_invalid" set later from "sidecar_exited", keeps
    // status "failed".
    StartupDiagnostics diagnostics;
    diagnostics.status = code == kUnreachable ? "starting" : "failed";
    diagnostics.code = code;
    diagnostics.detail = std::move(detail);
    diagnostics.server_path = tavrelin_core::path_text(server.executable);
    diagnostics.log_path = tavrelin_core::path_text(server.log_path);
    // The previous log is named from kLogFileName, not from log_path's own file name:
    // /x/logs/any.log gives /x/logs/farowend-harness.log.old.
    diagnostics.previous_log_path = tavrelin_core::path_text(
        std::filesystem::path(server.log_path).replace_filename(std::string(sidecar_process::kLogFileName) + ".old"));
    // build also runs inside with_process with the slot locked; that is allowed because the log
    // flag's lock is taken last.
    diagnostics.log_available = server.log_available();
    diagnostics.port = server.port;
    return diagnostics;
}

// Appends one desktop record to the service log when it exists; never creates it, reports nothing.
void append_record(std::filesystem::path const& log_path, std::string_view phase, tavrelin_core::Json details) {
    auto log = tavrelin_core::open_regular_for_writing(log_path, tavrelin_core::WriteMode::Append,
                                                       tavrelin_core::CreateFile::No);
    // A missing or unopenable log is skipped silently, because a diagnosis must not fail on its
    // own record.
    if (!log) return;
    startup_log::write_startup_log(log->get(), phase, std::move(details));
}

}  // namespace

tavrelin_core::Json StartupDiagnostics::to_json() const {
    tavrelin_core::Json files = tavrelin_core::Json::array();
    for (auto const& file : repairable_files) files.push_back(file);
    return {{"status", status},
            {"code", code},
            {"detail", detail ? tavrelin_core::Json(*detail) : tavrelin_core::Json(nullptr)},
            {"server_path", server_path},
            {"log_path", log_path},
            {"previous_log_path", previous_log_path},
            {"log_available", log_available},
            {"port", port},
            {"repairable_files", std::move(files)}};
}

// For example, a normal exit with 3 gives "exit status: 3", and SIGSEGV with a core gives "exit
// status: signal: 11 (SIGSEGV) (core dumped)".
std::string exit_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        int signal = WTERMSIG(wait_status);
        std::string text = "exit status: signal: " + std::to_string(signal);
        // sigabbrev_np answers null for a number it does not know, and then the name is left out.
        if (char const* name = ::sigabbrev_np(signal)) text += " (SIG" + std::string(name) + ")";
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    // Neither exited nor killed by a signal, for example a stopped process.
    return "exit status: unrecognised wait status: " + std::to_string(wait_status);
}

StartupDiagnostics startup_process_diagnostics(sidecar_process::ServerProcess& server, std::filesystem::path const& home) {
    // A bare program name is looked up on the search path at launch; any other path must be a file.
    if (sidecar_process::path_component_count(server.executable) != 1 && !names_regular_file(server.executable))
        return build(server, "sidecar_missing", std::nullopt);

    // The first launch is still under way (the window comes first): the service is not there yet.
    if (server.starting()) return build(server, kUnreachable, std::nullopt);
    // A spawn error is reported before the slot is looked at, so an old failed launch is never
    // mistaken for a running service.
    if (auto error = server.spawn_error()) return build(server, "sidecar_spawn_failed", std::move(*error));

    // A slot left poisoned by a failed task is not trusted: the state is reported, nothing is done.
    auto held = server.with_process([&](std::unique_ptr<process_group::ServiceGroup>& slot) -> Result<StartupDiagnostics> {
        auto status_failed = [&](std::string error) { return build(server, "sidecar_status_failed", std::move(error)); };
        // An empty slot, for example after a stop, reports "sidecar_not_running".
        if (!slot) return build(server, "sidecar_not_running", std::nullopt);
        if (auto captured = slot->capture_descendants(); !captured) return status_failed(captured.error());
        auto polled = slot->try_wait();
        if (!polled) return status_failed(polled.error());
        // No wait status means the process is still running but, seen from the window, not
        // answering.
        if (!*polled) return build(server, kUnreachable, std::nullopt);
        // Exited: end whatever it left running (a service stopped before returns at once).
        if (auto stopped = slot->stop(); !stopped) return status_failed(stopped.error());
        // **polled is the raw wait status, which exit_text renders.
        return build(server, "sidecar_exited", exit_text(**polled));
    });
    // fn answers a record on every path it takes, so an error here comes from the lock, such as
    // kPoisonedLock for a poisoned slot; the error text becomes the detail.
    if (!held) return build(server, "sidecar_status_failed", std::move(held.error()));
    // The configuration scan reads and parses documents of the service home: it runs after the slot
    // is released, so a hostile document never holds up a restart, a stop or a repair.
    if (held->code == "sidecar_exited") {
        held->repairable_files = config_recovery::repairable_documents(home, server.log_path);
        // The exit text stays in detail, and status stays "failed".
        if (!held->repairable_files.empty()) held->code = "local_config_invalid";
    }
    return std::move(*held);
}

StartupDiagnostics diagnose(sidecar_process::ServerProcess& server, std::filesystem::path const& home) {
    auto diagnostics = startup_process_diagnostics(server, home);
    // The failure is recorded for every code, including "sidecar_unreachable", where the service
    // is still treated as starting.
    append_record(server.log_path, "startup_failure", tavrelin_core::Json{{"code", diagnostics.code}, {"port", server.port}});
    if (diagnostics.code == kUnreachable) {
        // The token is used only for the request header; the probe result written next does not
        // contain it.
        auto result = probe(server.port, server.api_token);
        append_record(server.log_path, "loopback_probe",
                      tavrelin_core::Json{{"port", server.port}, {"result", tavrelin_core::Json(result)}});
    }
    return diagnostics;
}

commands::CommandResult get_startup_diagnostics(commands::CommandContext& context) {
    auto* server = TRY(context.require<sidecar_process::ServerProcess>());
    // The service state must have been registered, or TRY answers the context's error.
    return diagnose(*server, config_recovery::service_home()).to_json();
}

}  // namespace startup_diagnostics
