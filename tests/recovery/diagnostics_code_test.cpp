// Start-up diagnostics end to end: every code against real processes of the fwh stand-in, the
// records the diagnosis leaves in the service log, and the answer's shape.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/recovery/recovery_support.h"

namespace sd = startup_diagnostics;
using namespace recovery_test;
using tavrelin_core::Json;

namespace {

// What the "loopback_probe" record must hold for a running service.
struct ProbeExpectation {
    // Drives startup_diagnostics::diagnose against ServerProcess objects built from a Sandbox in
    // each state the code table tells apart: no usable path, a failed spawn, no launch, a launch
    // still starting, a listening service, an exited one and one that exited after its settings
    // were damaged. Each Case pairs a factory with the expected code, detail and, for a running
    // service, the loopback probe that must be recorded. The loop checks the answer's JSON, the
    // startup_failure and loopback_probe records in the sandbox log, and that no token reaches
    // either. Further tests cover exit_text wording, member order, a ps failure, repeat calls
    // after an exit, a missing log and the stopping thread.
    std::string tcp_outcome;
    std::optional<int> http_status;  // headers_received with this status; none: not attempted
};

struct Case {
    std::string name;
    // Builds the server under test. It may spawn, wait for an exit or for listening, or append to
    // the log before diagnose runs.
    std::function<std::unique_ptr<sidecar_process::ServerProcess>(Sandbox&)> make;
    std::string code;
    std::optional<std::string> detail;
    std::optional<ProbeExpectation> probe;  // set exactly for the running service
};

// Launches with the given environment switches.
sidecar_process::ServerLaunch exited_launch(Sandbox& sandbox, Switches const& switches) { return sandbox.launch(switches); }

// Waits for the process to end, so diagnose sees a finished process rather than racing its exit.
std::unique_ptr<sidecar_process::ServerProcess> exited(Sandbox& sandbox, Switches const& switches) {
    auto server = held(sandbox, exited_launch(sandbox, switches));
    EXPECT_TRUE(wait_until_exited(*server));
    return server;
}

// token and port are what the ServerProcess records, while the process itself comes from
// sandbox.launch(). Passing another token therefore gives the 401 row, and passing a free port
// gives a refused connection.
std::unique_ptr<sidecar_process::ServerProcess> running(Sandbox& sandbox, std::string token, std::uint16_t port) {
    auto server = std::make_unique<sidecar_process::ServerProcess>(sandbox.executable, sandbox.log, std::move(token), port,
                                                  sandbox.launch());
    EXPECT_TRUE(wait_until_listening(sandbox));
    return server;
}

}  // namespace

// exit_text reads a wait status. The high byte is the exit code (3 << 8 reads as status 3), a low
// value is the signal number, and the 0x80 bit adds "(core dumped)".
TEST(StartupDiagnostics, ExitText) {
    struct Row {
        int status;
        std::string text;
    };
    const Row rows[] = {
        {0, "exit status: 0"},
        {3 << 8, "exit status: 3"},
        {255 << 8, "exit status: 255"},
        {SIGKILL, "exit status: signal: 9 (SIGKILL)"},
        {SIGTERM, "exit status: signal: 15 (SIGTERM)"},
        {SIGSEGV | 0x80, "exit status: signal: 11 (SIGSEGV) (core dumped)"},
    };
    for (auto const& row : rows) EXPECT_EQ(sd::exit_text(row.status), row.text);
}

// A path that is empty, absent or a folder gives sidecar_missing, even when a spawn error was
// kept. A bare name that the search path cannot resolve gives sidecar_spawn_failed instead.
// Launching and running services are sidecar_unreachable.
TEST(StartupDiagnostics, CodeTableAgainstTheStandIn) {
    const Case cases[] = {
        {"empty executable path",
         [](Sandbox& s) { return std::make_unique<sidecar_process::ServerProcess>("", s.log, s.token, s.port, sidecar_process::ServerLaunch{}); },
         "sidecar_missing", std::nullopt, std::nullopt},
        {"missing executable, even with a spawn error",
         [](Sandbox& s) {
             fs::path absent = s.root / "absent" / "fwh";
             return std::make_unique<sidecar_process::ServerProcess>(
                 absent, s.log, s.token, s.port, sidecar_process::spawn_server(absent, s.log, s.port, s.token, s.options()));
         },
         "sidecar_missing", std::nullopt, std::nullopt},
        {"executable path is a folder",
         [](Sandbox& s) {
             return std::make_unique<sidecar_process::ServerProcess>(s.root / "bin", s.log, s.token, s.port, sidecar_process::ServerLaunch{});
         },
         "sidecar_missing", std::nullopt, std::nullopt},
        {"bare name not on the search path is a spawn failure, never missing",
         [](Sandbox& s) {
             return std::make_unique<sidecar_process::ServerProcess>("pinuva-absent-service", s.log, s.token, s.port,
                                                    sidecar_process::spawn_server("pinuva-absent-service", s.log, s.port, s.token,
                                                                 s.options()));
         },
         "sidecar_spawn_failed", std::nullopt /* checked below */, std::nullopt},
        {"not started", [](Sandbox& s) { return held(s, sidecar_process::ServerLaunch{}); }, "sidecar_not_running", std::nullopt,
         std::nullopt},
        {"first launch still under way (the window comes first)",
         [](Sandbox& s) { return std::make_unique<sidecar_process::ServerProcess>(s.executable, s.log, s.token, s.port); },
         "sidecar_unreachable", std::nullopt, ProbeExpectation{"failed", std::nullopt}},
        {"healthy", [](Sandbox& s) { return running(s, s.token, s.port); }, "sidecar_unreachable", std::nullopt,
         ProbeExpectation{"connected", 200}},
        {"health answers 401 to another token",
         [](Sandbox& s) { return running(s, tavrelin_core::api_token(), s.port); }, "sidecar_unreachable",
         std::nullopt, ProbeExpectation{"connected", 401}},
        {"port refused", [](Sandbox& s) { return running(s, s.token, test_env::free_loopback_port()); }, "sidecar_unreachable",
         std::nullopt, ProbeExpectation{"failed", std::nullopt}},
        {"exited with status 0", [](Sandbox& s) { return exited(s, {{"FWH_TEST_EXIT", "0"}}); }, "sidecar_exited",
         "exit status: 0", std::nullopt},
        {"exited with status 3", [](Sandbox& s) { return exited(s, {{"FWH_TEST_EXIT", "3"}}); }, "sidecar_exited",
         "exit status: 3", std::nullopt},
        {"ended by SIGKILL", [](Sandbox& s) { return exited(s, {{"FWH_TEST_SIGNAL", "9"}}); }, "sidecar_exited",
         "exit status: signal: 9 (SIGKILL)", std::nullopt},
        {"damaged configuration",
         [](Sandbox& s) {
             // Damaged settings plus a blamed log line written after the exit turn sidecar_exited
             // into local_config_invalid, with repairable_files holding settings.yaml and the
             // detail still the exit status.
             damage_settings(s);
             auto server = exited(s, {{"FWH_TEST_EXIT", "1"}});
             append_log(s, "fwh: settings-file Error: cannot parse settings.yaml");
             return server;
         },
         "local_config_invalid", "exit status: 1", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        auto server = c.make(sandbox);
        auto home = sandbox.state / "harness";
        auto answer = sd::diagnose(*server, home).to_json();

        EXPECT_EQ(answer["code"], c.code);
        // status is starting exactly for the four rows with a probe expectation, and failed for
        // every other row.
        EXPECT_EQ(answer["status"], c.probe ? "starting" : "failed");
        if (c.code == "sidecar_spawn_failed") {
            // The launch's own error text, as it was kept.
            auto expected = server->spawn_error();
            ASSERT_TRUE(expected && !expected->empty());
            EXPECT_EQ(answer["detail"], *expected);
        } else if (c.detail) {
            EXPECT_EQ(answer["detail"], *c.detail);
        } else {
            EXPECT_TRUE(answer["detail"].is_null()) << answer["detail"];
        }
        EXPECT_EQ(answer["port"], server->port);
        EXPECT_EQ(answer["repairable_files"],
                  c.code == "local_config_invalid" ? Json::array({"settings.yaml"}) : Json::array());

        // Records: one "startup_failure" with the code, and for a running service the probe's outcome.
        auto failures = records_of(sandbox, "startup_failure");
        auto probes = records_of(sandbox, "loopback_probe");
        // Records are checked only when the log exists; a row that never launched may leave no log
        // at all.
        if (fs::exists(sandbox.log)) {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0]["code"], c.code);
            EXPECT_EQ(failures[0]["port"], server->port);
            EXPECT_EQ(failures[0]["source"], "desktop");
            ASSERT_EQ(probes.size(), c.probe ? 1u : 0u);
            if (c.probe) {
                // phases lists every record's phase in log order, so the failure record must come
                // directly before the probe record.
                auto all = phases(sandbox);
                EXPECT_EQ(all.back(), "loopback_probe");
                EXPECT_EQ(all[all.size() - 2], "startup_failure");
                auto const& result = probes[0]["result"];
                EXPECT_EQ(probes[0]["port"], server->port);
                EXPECT_EQ(result["tcp"]["outcome"], c.probe->tcp_outcome);
                // connections reads not_supported in every probed row.
                EXPECT_EQ(result["connections"], (Json{{"outcome", "not_supported"}}));
                if (c.probe->http_status) {
                    EXPECT_EQ(result["http"], (Json{{"outcome", "headers_received"}, {"status", *c.probe->http_status}}));
                    EXPECT_TRUE(result.contains("http_elapsed_ms"));
                } else {
                    // A row without an HTTP status expects a refused TCP connect, after which HTTP
                    // is never attempted.
                    EXPECT_EQ(result["tcp"]["error_kind"], "ConnectionRefused");
                    EXPECT_EQ(result["http"], (Json{{"outcome", "not_attempted"}}));
                }
            }
        }
        // The token reaches neither the answer nor the log.
        EXPECT_EQ(tavrelin_core::to_json_text(answer).find(server->api_token), std::string::npos);
        EXPECT_EQ(sandbox.log_text().find(server->api_token), std::string::npos);
        // In the 401 row, sandbox.token differs from server->api_token, so both tokens are
        // checked.
        EXPECT_EQ(sandbox.log_text().find(sandbox.token), std::string::npos);

        // Every row is stopped, including rows that never launched, and each stop must succeed.
        auto stopped = server->stop();
        EXPECT_TRUE(stopped) << stopped.error();
    }
}

// items() walks the object in its stored order, so this checks the order diagnose builds the
// members in, not just the set. previous_log_path is reported even though no old log exists.
TEST(StartupDiagnostics, AnswerHasExactlyNineMembersInOrder) {
    Sandbox sandbox;
    auto server = running(sandbox, sandbox.token, sandbox.port);
    auto answer = sd::diagnose(*server, sandbox.state / "harness").to_json();
    std::vector<std::string> keys;
    for (auto const& [key, value] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "code", "detail", "server_path", "log_path", "previous_log_path",
                                              "log_available", "port", "repairable_files"}));
    EXPECT_EQ(answer["server_path"], sandbox.executable.string());
    EXPECT_EQ(answer["log_path"], sandbox.log.string());
    EXPECT_FALSE(fs::exists(sandbox.old_log));
    EXPECT_EQ(answer["previous_log_path"], sandbox.old_log.string());
    EXPECT_EQ(answer["log_available"], true);
    EXPECT_TRUE(server->stop());
}

// The tools are set to fail ps, so the process state cannot be read. startup_process_diagnostics
// then answers sidecar_status_failed with process_group's kCouldNotInspect as detail.
TEST(StartupDiagnostics, APsFailureIsAStatusFailure) {
    Sandbox sandbox;
    auto tools = std::make_shared<RecordingTools>();
    auto server = held(sandbox, sandbox.launch({}, tools));
    tools->fail_ps(1);
    auto answer = sd::startup_process_diagnostics(*server, sandbox.state / "harness").to_json();
    EXPECT_EQ(answer["code"], "sidecar_status_failed");
    EXPECT_EQ(answer["detail"], process_group::kCouldNotInspect);
    EXPECT_TRUE(server->stop());
}

// Each diagnose writes its own startup_failure record, so two calls leave two records even though
// their answers are equal.
TEST(StartupDiagnostics, LaterCallsAfterTheExitGiveTheSameAnswerWithoutAnotherStop) {
    Sandbox sandbox;
    auto tools = std::make_shared<RecordingTools>();
    auto server = held(sandbox, sandbox.launch({{"FWH_TEST_EXIT", "0"}}, tools));
    ASSERT_TRUE(wait_until_exited(*server));
    auto first = sd::diagnose(*server, sandbox.state / "harness").to_json();
    // with_process hands the lambda the process slot. A slot that is set, stopped and exited shows
    // that the first diagnose already did the stop.
    EXPECT_TRUE(server->with_process([](auto& slot) -> tavrelin_core::Result<bool> {
                          return slot && slot->stopped() && slot->exited();
                      }).value());
    auto kills = tools->kills().size();
    auto ps_runs = tools->ps_runs();
    auto second = sd::diagnose(*server, sandbox.state / "harness").to_json();
    EXPECT_EQ(first, second);
    EXPECT_EQ(tools->kills().size(), kills);   // no signal sent again
    EXPECT_EQ(tools->ps_runs(), ps_runs + 1);  // only the descendants' snapshot
    EXPECT_EQ(records_of(sandbox, "startup_failure").size(), 2u);
}

// The log's folder does not exist: log_available is false, and diagnose creates neither the folder
// nor the file.
TEST(StartupDiagnostics, WithoutALogNothingIsWrittenOrCreated) {
    Sandbox sandbox;
    // No launch ever opened a log here.
    fs::path log = sandbox.root / "no-logs" / "farowend-harness.log";
    sidecar_process::ServerProcess never(sandbox.executable, log, sandbox.token, sandbox.port, sidecar_process::ServerLaunch{});
    auto answer = sd::diagnose(never, sandbox.state / "harness").to_json();
    EXPECT_EQ(answer["code"], "sidecar_not_running");
    EXPECT_EQ(answer["log_available"], false);
    EXPECT_FALSE(fs::exists(log.parent_path()));

    // A running service whose log went away: the probe still runs, no log is made again.
    auto server = running(sandbox, sandbox.token, sandbox.port);
    fs::remove(sandbox.log);
    answer = sd::diagnose(*server, sandbox.state / "harness").to_json();
    // The code is unchanged without a log; only the file's continued absence is checked.
    EXPECT_EQ(answer["code"], "sidecar_unreachable");
    EXPECT_FALSE(fs::exists(sandbox.log));
    EXPECT_TRUE(server->stop());
}

// Recording tools that also note the thread of every ps and kill.
class ThreadNotingTools : public RecordingTools {
public:
    // Notes the calling thread before delegating, so every ps snapshot and kill-tool call is
    // paired with its thread.
    tavrelin_core::Result<process_group::ProcessSnapshot> snapshot() override {
        note();
        return RecordingTools::snapshot();
    }
    tavrelin_core::Result<int> emulate_kill_tool(std::vector<std::string> const& args) override {
        note();
        return RecordingTools::emulate_kill_tool(args);
    }
    // Returns a copy taken under the lock, so reading never overlaps an append.
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    // The lock serialises appends and reads of m_threads across threads.
    void note() {
        std::lock_guard lock(m_mutex);
        m_threads.push_back(std::this_thread::get_id());
    }
    std::mutex m_mutex;
    std::vector<std::thread::id> m_threads;
};

// The command's row is Blocking (the command table's test holds its mode): the stop of an exited
// service runs on the thread that runs the command, with no hop to another pool to wait on.
TEST(StartupDiagnostics, TheStopOfAnExitedServiceRunsOnTheCommandsOwnThread) {
    Sandbox sandbox;
    auto tools = std::make_shared<ThreadNotingTools>();
    auto server = held(sandbox, sandbox.launch({{"FWH_TEST_EXIT", "0"}}, tools));
    ASSERT_TRUE(wait_until_exited(*server));
    auto answer = sd::diagnose(*server, sandbox.state / "harness").to_json();
    EXPECT_EQ(answer["code"], "sidecar_exited");
    // The test never calls stop, so a stopped slot shows that diagnose did the stop.
    auto stopped = server->with_process(
        [](auto& slot) -> tavrelin_core::Result<bool> { return slot && slot->stopped(); });
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_TRUE(*stopped);
    auto threads = tools->threads();
    // At least one ps or kill ran, so the thread check below cannot pass on an empty list.
    EXPECT_FALSE(threads.empty());
    // This test's thread stands for the blocking-pool thread that runs the command.
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}
