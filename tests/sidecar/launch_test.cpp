// One launch of the stand-in: its command line, environment, process group and descriptors, the
// log with its ".old" copy and start-up records, and every way a launch can fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "build_config.h"
#include "core/text/text.h"
#include "sidecar_test_support.h"

using namespace sidecar_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Reads /proc/<pid>/status and returns the text after the first "name:" prefix with surrounding
// whitespace trimmed, so "SigBlk:\t0000000000000000" yields "0000000000000000". It returns an
// empty string when no line matches.
std::string status_field(pid_t pid, std::string const& name) {
    for (auto const& line : lines_of(read_file("/proc/" + std::to_string(pid) + "/status")))
        if (line.starts_with(name + ":")) return std::string(tavrelin_core::trim_unicode(line.substr(name.size() + 1)));
    return {};
}

// ASSERT_TRUE returns only from this helper, so the calling test keeps running after a missing
// process. The stop's error text becomes the failure message.
void stop_cleanly(sidecar_process::ServerLaunch& launch) {
    ASSERT_TRUE(launch.process);
    auto stopped = launch.process->stop();
    EXPECT_TRUE(stopped.has_value()) << stopped.error();
}

// Blocks SIGTERM in this thread and ignores SIGPIPE for the scope, as a desktop program may.
class HostileSignals {
public:
    // Saves the thread's previous signal mask and SIGPIPE disposition before changing them. A
    // child spawned inside this scope starts from a blocked SIGTERM and an ignored SIGPIPE unless
    // the spawn resets them. pthread_sigmask affects only the calling thread.
    HostileSignals() {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, &m_mask);
        m_pipe = ::signal(SIGPIPE, SIG_IGN);
    }
    // Restores the saved mask and the saved SIGPIPE handler, so later tests run with the signal
    // state they had before.
    ~HostileSignals() {
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
        ::signal(SIGPIPE, m_pipe);
    }

private:
    // Thread signal mask in force before the constructor ran.
    sigset_t m_mask;
    // SIGPIPE disposition in force before the constructor ran.
    sighandler_t m_pipe;
};

}  // namespace

// For each case, builds the desktop's environment with PATH first and spawns inside
// HostileSignals. It then compares the child's argv, environment, process group, session and
// signal state with a base table plus the case's differences.
TEST(Launch, CommandLineEnvironmentGroupAndSignalsOfTheChild) {
    // Parent entries absent from the expected table must be dropped or overwritten in the child;
    // the proxy variables, for example, must come out empty.
    struct Case {
        const char* what;
        std::vector<std::string> parent;  // the desktop's environment besides PATH
        std::vector<const char*> beside;  // files next to the executable
        std::function<std::map<std::string, std::string>(Sandbox const&)> differences;
    };
    // Folder the child is expected to receive as FWH_OFFICE_SIDECAR when the desktop sets none and
    // the office package file exists.
    auto office = [](Sandbox const& s) { return (s.executable.parent_path() / "office").string(); };
    // Path of a tool file placed beside the executable, expected in the matching bundled-tool
    // variable.
    auto bin = [](Sandbox const& s, const char* name) { return (s.executable.parent_path() / name).string(); };
    // Case one shows that the launch's token replaces the desktop's, the legacy profile path is
    // dropped, and the gateway URL loses its spaces and tab. An all-space flag and an empty office
    // variable pass through unchanged. Case two shows the office folder and ffmpeg path being
    // added when the desktop has none, and its gateway value left untrimmed.
    const Case cases[] = {
        {"inherited values are changed as the table says",
         {"KEEP_ME=kept", "HTTPS_PROXY=http://proxy.invalid:8080", "http_proxy=http://proxy.invalid:3128",
          "NO_PROXY=localhost", "TAVRELIN_LEGACY_KEROLT_PROFILE_PATH=/legacy/profile",
          "TAVRELIN_DEVICE_GATEWAY_URL=  http://gateway.invalid\t", "TAVRELIN_ALLOW_INSECURE_ENTERPRISE_HTTP=   ",
          "FWH_OFFICE_SIDECAR=", "TAVRELIN_API_TOKEN=not-this-one"},
         {"office/node_modules/@farowend-ai/libreoffice-kit/package.json", "ffprobe"},
         [&](Sandbox const& s) {
             // Only ffprobe sits beside the executable here, so only the ffprobe variable is
             // expected.
             return std::map<std::string, std::string>{
                 {"KEEP_ME", "kept"},
                 {"TAVRELIN_DEVICE_GATEWAY_URL", "http://gateway.invalid"},
                 {"TAVRELIN_ALLOW_INSECURE_ENTERPRISE_HTTP", "   "},
                 {"FWH_OFFICE_SIDECAR", ""},
                 {"TAVRELIN_BUNDLED_FFPROBE_BIN", bin(s, "ffprobe")},
             };
         }},
        {"added values when the desktop has none",
         {"TAVRELIN_DEVICE_GATEWAY_URL=\xff\xfe  "},
         {"office/node_modules/@farowend-ai/libreoffice-kit/package.json", "ffmpeg"},
         [&](Sandbox const& s) {
             // The desktop sets no office variable, so the office folder path is expected.
             return std::map<std::string, std::string>{
                 {"TAVRELIN_DEVICE_GATEWAY_URL", "\xff\xfe  "},
                 {"FWH_OFFICE_SIDECAR", office(s)},
                 {"TAVRELIN_BUNDLED_FFMPEG_BIN", bin(s, "ffmpeg")},
             };
         }},
    };
    // Each case gets a fresh Sandbox, so files and logs from one case never reach the next.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        for (auto file : c.beside) {
            auto path = sandbox.executable.parent_path() / file;
            fs::create_directories(path.parent_path());
            write_file(path, "{}");
        }
        // PATH is always present and keeps its value in the child, matching the base table.
        std::vector<std::string> parent{"PATH=/usr/bin:/bin"};
        parent.insert(parent.end(), c.parent.begin(), c.parent.end());
        auto options = sandbox.options();
        // Replaces the inherited environment, so the child's environment depends only on this list
        // and the launch's own additions.
        options.environment = child_process::Environment(parent);

        // Declared outside the block so the launch outlives HostileSignals, whose destructor
        // restores this thread's signals before any assertion runs.
        sidecar_process::ServerLaunch launch;
        {
            HostileSignals hostile;
            // Spawns while SIGTERM is blocked and SIGPIPE is ignored here. The SigBlk and SigIgn
            // checks below then show that the child did not inherit them.
            launch = sidecar_process::spawn_server(sandbox.executable, sandbox.log, sandbox.port, sandbox.token, options);
        }
        ASSERT_TRUE(launch.process) << launch.spawn_error.value_or("");
        EXPECT_FALSE(launch.spawn_error.has_value());
        EXPECT_TRUE(launch.log_available);
        pid_t pid = launch.process->pid();
        // The child's cmdline and environ are read only after this holds.
        ASSERT_TRUE(program_started(pid));

        // Exact argv: the executable path, the fixed flags and the port in decimal.
        EXPECT_EQ(proc_cmdline(pid), (std::vector<std::string>{sandbox.executable.string(), "--profile", "tavrelin",
                                                                "--no-open", "--host", "127.0.0.1", "--port",
                                                                std::to_string(sandbox.port)}));

        // Entries every launch sets whatever the desktop has. The launch mark's expected value
        // drops kLaunchMarkName and the one character after it from launch_mark().
        std::map<std::string, std::string> expected{
            {"PATH", "/usr/bin:/bin"},
            {"TAVRELIN_API_TOKEN", sandbox.token},
            {"TAVRELIN_STARTUP_DIAGNOSTICS", "1"},
            {"TAVRELIN_STATE_DIR", sandbox.state.string()},
            {"FWH_HOME", (sandbox.state / "harness").string()},
            {"TAVRELIN_BUNDLED_MEDIA_OSS_STS_URL", std::string(sidecar_process::kMediaStorageTokenUrl)},
            {"TAVRELIN_BUNDLED_MEDIA_OSS_BUCKET", "e8dpllx"},
            {"TAVRELIN_BUNDLED_MEDIA_OSS_REGION", "cn-shenzhen"},
            {"TAVRELIN_BUNDLED_MEDIA_OSS_ENDPOINT", std::string(sidecar_process::kMediaStorageEndpoint)},
            {"TAVRELIN_BUNDLED_MEDIA_OSS_PREFIX", "tavrelin/private-media"},
            {"HTTP_PROXY", ""},
            {"http_proxy", ""},
            {"HTTPS_PROXY", ""},
            {"https_proxy", ""},
            {"ALL_PROXY", ""},
            {"all_proxy", ""},
            {"NO_PROXY", "*"},
            {"no_proxy", "*"},
            {"NODE_USE_ENV_PROXY", "0"},
            {"TAVRELIN_ENTERPRISE_LOCKED", "1"},
            {"TAVRELIN_ENTERPRISE_BASE_URL", TAVRELIN_ENTERPRISE_SERVICE_URL},
            {"FWH_DESKTOP_PARENT_STDIN", "1"},
            {"TAVRELIN_LAUNCH_MARK", process_group::launch_mark().substr(process_group::kLaunchMarkName.size() + 1)},
        };
        // Case values override the base; an empty string still requires the name to be present.
        for (auto const& [name, value] : c.differences(sandbox)) expected[name] = value;
        // Map equality fails on any extra or missing name as well as on a wrong value.
        EXPECT_EQ(proc_environ(pid), expected);
        // The raw entries hold each name once.
        EXPECT_EQ(split_nul(read_file("/proc/" + std::to_string(pid) + "/environ")).size(), expected.size());

        // Its own process group, in this session; every signal deliverable.
        EXPECT_EQ(::getpgid(pid), pid);
        // A new process group but not a new session, so the child stays in the test's session.
        EXPECT_EQ(::getsid(pid), ::getsid(0));
        // Nothing blocked; no standard signal ignored (glibc's spawn leaves only its two internal
        // real-time signals, 32 and 33, ignored).
        EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
        // SigIgn is a hex bitmask in which bit n-1 stands for signal n.
        auto ignored = std::stoull(status_field(pid, "SigIgn"), nullptr, 16);
        // 0x180000000 has only bits 31 and 32 set, which are signals 32 and 33. Any other ignored
        // signal leaves a bit and fails.
        EXPECT_EQ(ignored & ~0x180000000ull, 0u) << status_field(pid, "SigIgn");

        // Stops each case's child before the next Sandbox is made.
        stop_cleanly(launch);
    }
}

// Both services run at once, so a descriptor leaked from the first spawn would show up in the
// second child.
TEST(Launch, TheChildHoldsOnlyItsStandardStreamsAndNoOtherChildHoldsItsPipe) {
    Sandbox first_box;
    Sandbox second_box;
    auto tools = std::make_shared<RecordingTools>();
    auto first = first_box.launch({}, tools);
    auto second = second_box.launch({}, tools);
    ASSERT_TRUE(first.process);
    ASSERT_TRUE(second.process);
    // Waits until each service has logged that it listens; the descriptor checks below run only
    // after that.
    for (auto* box : {&first_box, &second_box})
        ASSERT_TRUE(eventually([&] { return box->log_contains("fwh: listening on"); }));

    // What the stand-in found open before it opened anything itself.
    EXPECT_TRUE(first_box.log_contains("fwh: open descriptors 0 1 2\n")) << first_box.log_text();
    EXPECT_TRUE(second_box.log_contains("fwh: open descriptors 0 1 2\n")) << second_box.log_text();

    auto first_fds = proc_fds(first.process->pid());
    auto second_fds = proc_fds(second.process->pid());
    // Only three kinds of descriptor are allowed: standard input is a pipe, 1 and 2 are checked
    // below, and anything above 2 must be a socket.
    for (auto const* fds : {&first_fds, &second_fds}) {
        ASSERT_TRUE(fds->contains(0));
        EXPECT_TRUE(fds->at(0).starts_with("pipe:[")) << fds->at(0);
        for (auto const& [fd, target] : *fds) {
            if (fd > 2) {
                EXPECT_TRUE(target.starts_with("socket:[")) << fd << " -> " << target;
            }
        }
    }
    // Canonical paths are used because /proc reports the resolved log file; output and errors
    // share that file.
    EXPECT_EQ(first_fds.at(1), fs::canonical(first_box.log).string());
    EXPECT_EQ(first_fds.at(2), fs::canonical(first_box.log).string());
    // Neither end of one service's pipe is in the other service, and each pipe appears once.
    for (auto const& [fd, target] : second_fds) EXPECT_NE(target, first_fds.at(0)) << fd;
    // The first service's pipe appears in it only at descriptor 0.
    for (auto const& [fd, target] : first_fds) {
        if (fd != 0) {
            EXPECT_NE(target, first_fds.at(0)) << fd;
        }
    }
    for (auto const& [fd, target] : first_fds) EXPECT_NE(target, second_fds.at(0)) << fd;

    // Both see the end of their input as soon as their stop closes it: no signal is needed.
    stop_cleanly(second);
    stop_cleanly(first);
    // The shared RecordingTools saw no kill, so both exits came from their input closing.
    EXPECT_TRUE(tools->kills().empty());
}

// Checks three start states for the log and its ".old" copy, then the startup records the new log
// begins with.
TEST(Launch, TheLogIsRotatedAndBeginsWithTheStartupRecords) {
    struct Case {
        const char* what;
        std::optional<std::string> log_before;
        std::optional<std::string> old_before;
        std::optional<std::string> old_after;  // none: no ".old" afterwards
    };
    // The explicit length of 27 keeps the embedded NUL and the 0xff byte in the string, so the
    // test checks that rotation copies raw bytes exactly.
    const std::string previous("previous run\n\0\xff binary tail", 27);
    // An existing log replaces any old copy whole ("older" is lost). With no log, an existing old
    // copy is kept, and no old copy is created from nothing.
    const Case cases[] = {
        {"an existing log becomes the old copy", previous, std::string("older"), previous},
        {"without a log the old copy stays as it was", std::nullopt, std::string("older\n"), std::string("older\n")},
        {"without either no old copy is made", std::nullopt, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        // Creates the log folder first, so the files written before launch can exist.
        fs::create_directories(sandbox.log.parent_path());
        if (c.log_before) write_file(sandbox.log, *c.log_before);
        if (c.old_before) write_file(sandbox.old_log, *c.old_before);

        auto launch = sandbox.launch();
        ASSERT_TRUE(launch.process);
        EXPECT_TRUE(launch.log_available);
        if (c.old_after) {
            EXPECT_EQ(read_file(sandbox.old_log), *c.old_after);
        } else {
            EXPECT_FALSE(fs::exists(sandbox.old_log));
        }

        // The third record is written only after the spawn, so waiting for it avoids reading a
        // partly written log.
        ASSERT_TRUE(eventually([&] { return sandbox.log_contains("\"phase\":\"sidecar_spawned\""); }));
        auto lines = lines_of(sandbox.log_text());
        ASSERT_GE(lines.size(), 2u);
        // The first line must be the native_log_ready record. In case one this also proves none of
        // the previous run's text stays at the top.
        ASSERT_TRUE(lines[0].starts_with("[tavrelin-startup] {\"arch\":")) << lines[0];
        auto records = startup_records(sandbox.log_text());
        ASSERT_GE(records.size(), 3u);
        EXPECT_EQ(records[0]["phase"], "native_log_ready");
        EXPECT_EQ(records[0]["desktop_version"], TAVRELIN_TEST_PROJECT_VERSION);
        EXPECT_EQ(records[0]["os"], "linux");
        EXPECT_TRUE(records[0]["arch"] == "x86_64" || records[0]["arch"] == "aarch64") << records[0]["arch"];
        EXPECT_EQ(records[0]["source"], "desktop");
        // The desktop's pid, meaning this test process, not the child's.
        EXPECT_EQ(records[0]["pid"], ::getpid());
        EXPECT_TRUE(lines[1].starts_with("[tavrelin-startup] ")) << lines[1];
        EXPECT_EQ(records[1]["phase"], "sidecar_spawn_begin");
        EXPECT_EQ(records[1]["executable"], sandbox.executable.string());
        EXPECT_EQ(records[1]["launch_mode"], "packaged");
        EXPECT_EQ(records[1]["port"], sandbox.port);
        EXPECT_EQ(records[2]["phase"], "sidecar_spawned");
        EXPECT_EQ(records[2]["sidecar_pid"], launch.process->pid());

        // The service logs the closing of its standard input only when the stop closes it, so
        // these checks run after the stop.
        stop_cleanly(launch);
        // The service's own output landed in the same file.
        EXPECT_TRUE(sandbox.log_contains("fwh: service ready\n"));
        EXPECT_TRUE(sandbox.log_contains("fwh: standard input closed\n"));
    }
}

// The first run writes more than 3,000,000 bytes. The next launch must move all of it to the old
// copy, not a truncated part.
TEST(Launch, ALargeLogIsKeptWholeAsTheOldCopyByTheNextLaunch) {
    Sandbox sandbox;
    auto first = sandbox.launch({{"FWH_TEST_LOG_BYTES", "3000000"}});
    ASSERT_TRUE(first.process);
    ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: listening on"); }));
    // Stopping first ensures the log is complete before it is read for comparison.
    stop_cleanly(first);
    auto written = sandbox.log_text();
    EXPECT_GT(written.size(), 3000000u);

    auto second = sandbox.launch();
    ASSERT_TRUE(second.process);
    EXPECT_EQ(read_file(sandbox.old_log), written);
    stop_cleanly(second);
}

TEST(Launch, AServiceStartsWithoutALogWhenItsFolderCannotBeMade) {
    Sandbox sandbox;
    // A plain file takes the place of the logs folder, so the folder cannot be created.
    fs::create_directories(sandbox.state);
    write_file(sandbox.state / "logs", "a file where the folder should be");
    auto launch = sandbox.launch();
    ASSERT_TRUE(launch.process) << launch.spawn_error.value_or("");
    // The service still starts; losing the log is not a spawn error, and the blocking file is left
    // unchanged.
    EXPECT_FALSE(launch.log_available);
    EXPECT_FALSE(launch.spawn_error.has_value());
    EXPECT_EQ(read_file(sandbox.state / "logs"), "a file where the folder should be");
    auto mark = ProcessMark::of(launch.process->pid());
    ASSERT_TRUE(mark);
    EXPECT_TRUE(mark->running());
    auto fds = proc_fds(launch.process->pid());
    // With no log file, output and errors go to /dev/null.
    EXPECT_EQ(fds.at(1), "/dev/null");
    EXPECT_EQ(fds.at(2), "/dev/null");
    stop_cleanly(launch);
}

// For each way exec can fail, checks that no process exists, that the error text is the same in
// the launch, on stderr and in the log, and that the log holds exactly three records.
TEST(Launch, AFailedStartIsRecordedReportedAndLeavesNoProcess) {
    struct Case {
        const char* what;
        std::function<fs::path(Sandbox const&)> arrange;
        std::string error;
    };
    // A folder fails with "Permission denied", like a file without execute permission. A bare name
    // is looked up on PATH and reports "No such file or directory" when absent.
    const Case cases[] = {
        {"missing file", [](Sandbox const& s) { return s.root / "absent" / "fwh"; }, "No such file or directory"},
        {"file without execute permission",
         [](Sandbox const& s) {
             auto path = s.root / "plain";
             write_file(path, "#!/bin/sh\nexit 0\n");
             // Leaves only read and write, so the script exists but cannot be executed.
             fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
             return path;
         },
         "Permission denied"},
        {"a folder", [](Sandbox const& s) { return s.root; }, "Permission denied"},
        {"a bare name found nowhere on PATH", [](Sandbox const&) { return fs::path("fwh-not-installed-anywhere"); },
         "No such file or directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        auto executable = c.arrange(sandbox);
        // Captures stderr around the spawn alone, so the comparison holds only the failure
        // message.
        CaptureStderr();
        auto launch = sidecar_process::spawn_server(executable, sandbox.log, sandbox.port, sandbox.token, sandbox.options());
        auto err = GetCapturedStderr();
        EXPECT_FALSE(launch.process);
        EXPECT_EQ(launch.spawn_error, c.error);
        // The log is opened before exec is tried, so it is available even when the start fails.
        EXPECT_TRUE(launch.log_available);
        EXPECT_EQ(err, "[tavrelin] failed to start Farowend Harness: " + c.error + "\n");
        auto records = startup_records(sandbox.log_text());
        // Exactly native_log_ready, sidecar_spawn_begin and sidecar_spawn_failed, with nothing
        // after the failure.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[2]["phase"], "sidecar_spawn_failed");
        EXPECT_EQ(records[2]["error"], c.error);
        // The path is recorded as given, so a bare name stays bare.
        EXPECT_EQ(records[1]["executable"], executable.string());
    }
}

// A failing workflow hook comes before any log handling: no process, no stderr line, and both log
// files keep their contents.
TEST(Launch, AFailedWorkflowStepStartsNothingAndTouchesNoLog) {
    Sandbox sandbox;
    fs::create_directories(sandbox.log.parent_path());
    write_file(sandbox.log, "last run\n");
    write_file(sandbox.old_log, "the run before\n");
    auto options = sandbox.options();
    std::vector<std::pair<fs::path, fs::path>> calls;
    // Records each call and always fails with a fixed text, which becomes the spawn error.
    options.synchronize_workflows = [&](fs::path const& executable, fs::path const& state) -> std::optional<std::string> {
        calls.emplace_back(executable, state);
        return "Built-in workflow package could not be installed";
    };
    CaptureStderr();
    auto launch = sidecar_process::spawn_server(sandbox.executable, sandbox.log, sandbox.port, sandbox.token, options);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(launch.process);
    EXPECT_EQ(launch.spawn_error, "Built-in workflow package could not be installed");
    EXPECT_FALSE(launch.log_available);
    // Called exactly once, with the executable and the state folder.
    EXPECT_EQ(calls, (std::vector<std::pair<fs::path, fs::path>>{{sandbox.executable, sandbox.state}}));
    EXPECT_EQ(read_file(sandbox.log), "last run\n");
    EXPECT_EQ(read_file(sandbox.old_log), "the run before\n");
}

TEST(StandIn, AnswersHealthOnlyWithTheTokenAndAllowsTheApplicationsOrigins) {
    Sandbox sandbox;
    auto launch = sandbox.launch();
    ASSERT_TRUE(launch.process);
    ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: listening on 127.0.0.1:" + std::to_string(sandbox.port)); }))
        << sandbox.log_text();

    // The caller's headers end with their own CRLF, and the added "\r\n" closes the header block.
    auto get = [&](std::string const& headers) {
        return http_exchange(sandbox.port, "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    };
    struct Case {
        const char* what;
        std::string request_headers;
        std::string status_line;
        std::optional<std::string> allowed_origin;
    };
    // The token is required, and its header name matches in any case. Only the two listed origins
    // are echoed back; a foreign origin still gets 200 but no allow-origin header.
    const Case cases[] = {
        {"token", "X-Tavrelin-Token: " + sandbox.token + "\r\n", "HTTP/1.1 200 OK\r\n", std::nullopt},
        {"token, header name in any case", "x-tavrelin-token: " + sandbox.token + "\r\n", "HTTP/1.1 200 OK\r\n",
         std::nullopt},
        {"no token", "", "HTTP/1.1 401 Unauthorized\r\n", std::nullopt},
        {"wrong token", "X-Tavrelin-Token: " + std::string(64, '0') + "\r\n", "HTTP/1.1 401 Unauthorized\r\n",
         std::nullopt},
        {"token with the app's origin", "Origin: tavrelin://localhost\r\nX-Tavrelin-Token: " + sandbox.token + "\r\n",
         "HTTP/1.1 200 OK\r\n", "tavrelin://localhost"},
        {"the dev server's origin", "Origin: http://127.0.0.1:1420\r\nX-Tavrelin-Token: " + sandbox.token + "\r\n",
         "HTTP/1.1 200 OK\r\n", "http://127.0.0.1:1420"},
        {"a foreign origin", "Origin: https://evil.invalid\r\nX-Tavrelin-Token: " + sandbox.token + "\r\n",
         "HTTP/1.1 200 OK\r\n", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = get(c.request_headers);
        EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
        // The body is checked only on the 200 cases.
        if (c.status_line.find("200") != std::string::npos) {
            EXPECT_TRUE(reply.ends_with(R"({"status":"ok","service":"fwh"})"));
        }
        if (c.allowed_origin) {
            EXPECT_NE(reply.find("Access-Control-Allow-Origin: " + *c.allowed_origin + "\r\n"), std::string::npos) << reply;
        } else {
            EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos) << reply;
        }
    }

    // A preflight carries no token yet must get 204, with the app's origin allowed and the token
    // header permitted.
    auto preflight = http_exchange(sandbox.port,
                                   "OPTIONS /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: tavrelin://localhost\r\n"
                                   "Access-Control-Request-Method: GET\r\n"
                                   "Access-Control-Request-Headers: x-tavrelin-token\r\n\r\n");
    EXPECT_TRUE(preflight.starts_with("HTTP/1.1 204 No Content\r\n")) << preflight;
    EXPECT_NE(preflight.find("Access-Control-Allow-Origin: tavrelin://localhost\r\n"), std::string::npos);
    EXPECT_NE(preflight.find("Access-Control-Allow-Headers: X-Tavrelin-Token"), std::string::npos);
    // A foreign preflight gets no allow-origin header.
    auto foreign = http_exchange(sandbox.port,
                                 "OPTIONS /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.invalid\r\n\r\n");
    EXPECT_EQ(foreign.find("Access-Control-Allow-Origin"), std::string::npos) << foreign;

    stop_cleanly(launch);
}

TEST(StandIn, RefusesAnyOtherCommandLine) {
    auto environment = child_process::startup_environment();
    // Each list differs from the accepted one in one way: empty, another host, an extra argument,
    // or a non-numeric port.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--profile", "tavrelin", "--no-open", "--host", "0.0.0.0", "--port", "3080"},
        {"--profile", "tavrelin", "--no-open", "--host", "127.0.0.1", "--port", "3080", "--extra"},
        {"--profile", "tavrelin", "--no-open", "--host", "127.0.0.1", "--port", "x"},
    };
    for (auto const& args : cases) {
        auto run = child_process::run_tool(standin().string(), args, environment, false);
        ASSERT_TRUE(run.has_value());
        EXPECT_TRUE(WIFEXITED(run->status));
        // Each refusal must be a normal exit with status 64, not a crash or a signal.
        EXPECT_EQ(WEXITSTATUS(run->status), 64);
    }
}

// Collects every text a launch can produce, including a failed launch's, and checks that none
// contains the token.
TEST(Secrets, TheTokenAppearsInNoLogRecordMessageOrCommandLine) {
    Sandbox sandbox;
    CaptureStderr();
    // 20000 bytes of filler give the log enough content for the scan to mean something.
    auto launch = sandbox.launch({{"FWH_TEST_LOG_BYTES", "20000"}});
    ASSERT_TRUE(launch.process);
    ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: listening on"); }));
    ASSERT_TRUE(program_started(launch.process->pid()));
    // The command line is read while the service runs, before the stop.
    auto cmdline = read_file("/proc/" + std::to_string(launch.process->pid()) + "/cmdline");
    // Requests carrying the token, right and wrong, are answered without echoing it.
    auto ok = http_exchange(sandbox.port, "GET /v1/health HTTP/1.1\r\nX-Tavrelin-Token: " + sandbox.token + "\r\n\r\n");
    // The wrong token is the real one plus "x", so echoing it back would also expose the real
    // token.
    auto bad = http_exchange(sandbox.port, "GET /v1/health HTTP/1.1\r\nX-Tavrelin-Token: " + sandbox.token + "x\r\n\r\n");
    stop_cleanly(launch);
    // A second launch rotates the first log, and a failed one produces its error texts.
    auto second = sandbox.launch();
    stop_cleanly(second);
    auto first_log = read_file(sandbox.old_log);
    // This failed attempt opens and rotates the log too. Afterwards the log holds the failed
    // attempt's records and the old copy holds the second launch's.
    auto failed = sidecar_process::spawn_server(sandbox.root / "absent", sandbox.log, sandbox.port, sandbox.token, sandbox.options());
    auto err = GetCapturedStderr();

    ASSERT_TRUE(ok.starts_with("HTTP/1.1 200"));
    ASSERT_TRUE(bad.starts_with("HTTP/1.1 401"));
    // Each source is named in the failure message, so a leak shows where it came from.
    for (auto const& [where, text] : std::vector<std::pair<std::string, std::string>>{
             {"log", sandbox.log_text()},
             {"first log", first_log},
             {"old log", read_file(sandbox.old_log)},
             {"standard error", err},
             {"spawn error", failed.spawn_error.value_or("")},
             {"command line", cmdline},
             {"answers", ok + bad}}) {
        EXPECT_EQ(text.find(sandbox.token), std::string::npos) << where;
    }
    // Confirms that the scanned first log really holds the service's filler and the startup
    // records.
    EXPECT_NE(first_log.find("fwh: log filler"), std::string::npos);
    EXPECT_NE(first_log.find("[tavrelin-startup] "), std::string::npos);
}
