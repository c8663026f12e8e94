// The dictation commands: the compatibility decision and its once-only probe, the exact status
// answer, start on an unsupported computer, and the commands dispatched on the fake shell against
// the engine on fakes, with the model downloaded from the loopback HTTPS server.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <random>
#include <thread>

#include "core/base/once.h"
#include "core/text/text.h"
#include "core/runtime/runtime.h"
#include "shell/fake_app.h"
#include "src/dictation/dictation_commands.h"
#include "tests/app/invoke_support.h"
#include "tests/dictation/engine_rig.h"
#include "tests/dictation/fakes.h"
#include "tests/dictation/model_files.h"
#include "tests/support/range_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace dictation_test;
using namespace dictation_commands;
using commands::CommandEntry;
using commands::Mode;
using tavrelin_core::Json;
using tavrelin_test::RangeFault;
using tavrelin_test::RangeServer;

// ---- Compatibility ----------------------------------------------------------------------------

constexpr CpuFeatures kAllFeatures{true, true, true, true};
constexpr char kDebian[] = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nID=debian\n";
constexpr char kNeedsFeatures[] = "Voice Input requires a processor with AVX, AVX2, FMA and F16C.";
constexpr char kNeedsArchitecture[] = "Voice Input requires an x86_64 or aarch64 processor.";

struct CompatibilityCase {
    std::string name;
    std::optional<std::string> os_release;
    std::string machine;
    CpuFeatures features;
    VoiceInputCompatibility expected;
};

// compatibility_from is checked as a pure function of its three inputs. The summary is the
// PRETTY_NAME, then " · ", then the machine name or "unknown architecture". The name gets a "Linux
// " prefix unless it already contains "linux" in any case. An absent, empty or non-UTF-8 name
// becomes "Linux unknown version".
TEST(VoiceInputCompatibility, IsAFunctionOfOsReleaseMachineAndProcessorFeatures) {
    // In the aarch64 case every x86 feature is false ({}) and the result is still supported, so
    // the features matter only on x86_64.
    std::vector<CompatibilityCase> const cases = {
        {"debian on a full x86_64", kDebian, "x86_64", kAllFeatures,
         {true, "Debian GNU/Linux 12 (bookworm) \u00b7 x86_64", std::nullopt}},
        {"no AVX2", kDebian, "x86_64", {true, false, true, true},
         {false, "Debian GNU/Linux 12 (bookworm) \u00b7 x86_64", kNeedsFeatures}},
        {"no FMA", kDebian, "x86_64", {true, true, false, true},
         {false, "Debian GNU/Linux 12 (bookworm) \u00b7 x86_64", kNeedsFeatures}},
        {"no F16C", kDebian, "x86_64", {true, true, true, false},
         {false, "Debian GNU/Linux 12 (bookworm) \u00b7 x86_64", kNeedsFeatures}},
        {"no AVX", kDebian, "x86_64", {false, true, true, true},
         {false, "Debian GNU/Linux 12 (bookworm) \u00b7 x86_64", kNeedsFeatures}},
        {"aarch64 needs no x86 features", "PRETTY_NAME='Ubuntu 24.04 LTS'\n", "aarch64", {},
         {true, "Linux Ubuntu 24.04 LTS \u00b7 aarch64", std::nullopt}},
        {"other architecture", kDebian, "riscv64", kAllFeatures,
         {false, "Debian GNU/Linux 12 (bookworm) \u00b7 riscv64", kNeedsArchitecture}},
        {"32-bit x86", kDebian, "i686", kAllFeatures,
         {false, "Debian GNU/Linux 12 (bookworm) \u00b7 i686", kNeedsArchitecture}},
        {"no os-release", std::nullopt, "x86_64", kAllFeatures, {true, "Linux unknown version \u00b7 x86_64", std::nullopt}},
        {"no PRETTY_NAME", "NAME=Arch\nID=arch\n", "x86_64", kAllFeatures,
         {true, "Linux unknown version \u00b7 x86_64", std::nullopt}},
        {"unquoted, CRLF", "ID=x\r\nPRETTY_NAME=Gentoo\r\n", "x86_64", kAllFeatures,
         {true, "Linux Gentoo \u00b7 x86_64", std::nullopt}},
        {"escapes in double quotes", "PRETTY_NAME=\"A \\\"quoted\\\" \\$name\"\n", "x86_64", kAllFeatures,
         {true, "Linux A \"quoted\" $name \u00b7 x86_64", std::nullopt}},
        {"control characters become blanks", "PRETTY_NAME=\"One\ttwo\x01three\"\n", "x86_64", kAllFeatures,
         {true, "Linux One two three \u00b7 x86_64", std::nullopt}},
        {"not UTF-8", "PRETTY_NAME=\"Bad \xff name\"\n", "x86_64", kAllFeatures,
         {true, "Linux unknown version \u00b7 x86_64", std::nullopt}},
        {"empty PRETTY_NAME", "PRETTY_NAME=\"\"\n", "x86_64", kAllFeatures,
         {true, "Linux unknown version \u00b7 x86_64", std::nullopt}},
        {"a name that says Linux is not prefixed again", "PRETTY_NAME=\"Arch linux\"\n", "x86_64", kAllFeatures,
         {true, "Arch linux \u00b7 x86_64", std::nullopt}},
        {"no machine name", kDebian, "", kAllFeatures,
         {false, "Debian GNU/Linux 12 (bookworm) \u00b7 unknown architecture", kNeedsArchitecture}},
    };
    // SCOPED_TRACE names the failing case, because every case shares the same three expectations.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The optional<string> is turned into an optional<string_view> into the case's own string,
        // which lives in `cases` for the whole call; nullopt stands for a missing os-release file.
        auto const found = compatibility_from(c.os_release ? std::optional<std::string_view>(*c.os_release) : std::nullopt,
                                              c.machine, c.features);
        EXPECT_EQ(found.supported, c.expected.supported);
        EXPECT_EQ(found.device_summary, c.expected.device_summary);
        EXPECT_EQ(found.compatibility_reason, c.expected.compatibility_reason);
    }
}

// Eight threads all make their first get() together; the probe must run exactly once, and every
// thread must see the same stored value.
TEST(VoiceInputCompatibility, IsProbedOnceUnderEightConcurrentFirstCalls) {
    std::atomic<int> probes = 0;
    // The probe counts its runs and yields partway through, which widens the window in which a
    // second thread could also enter it.
    tavrelin_core::Once<VoiceInputCompatibility> once([&] {
        ++probes;
        std::this_thread::yield();
        return VoiceInputCompatibility{true, "probed", std::nullopt};
    });
    // Each thread arrives at the latch and waits, so all eight are released at once rather than
    // one after another.
    std::latch start(8);
    std::vector<VoiceInputCompatibility const*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // The address is kept rather than a copy, so the check below proves that every thread
            // got the single stored object.
            seen[static_cast<std::size_t>(i)] = &once.get();
        });
    }
    // All threads are joined before `probes` and `seen` are read, so every write is visible here.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(probes.load(), 1);
    for (auto const* value : seen) {
        EXPECT_EQ(value, seen[0]);
        EXPECT_EQ(value->device_summary, "probed");
    }
    (void)once.get();
    EXPECT_EQ(probes.load(), 1);
}

// This test runs the real probe on the host; uname supplies the machine name that the summary must
// end with.
TEST(VoiceInputCompatibility, TheRealProbeNamesThisMachine) {
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    auto const& found = voice_input_compatibility();
    // "linux" must appear in some case, either from the distribution's own name or from the added
    // "Linux " prefix.
    EXPECT_NE(tavrelin_core::ascii_lower(found.device_summary).find("linux"), std::string::npos) << found.device_summary;
    EXPECT_TRUE(found.device_summary.ends_with(std::string(" \u00b7 ") + names.machine)) << found.device_summary;
    // A reason is present exactly when the machine is unsupported.
    EXPECT_EQ(found.supported, !found.compatibility_reason.has_value());
    // A second call returns the same object, so the probe result is cached for the process.
    EXPECT_EQ(&voice_input_compatibility(), &found);
}

// ---- The status answer and start ------------------------------------------------------------------

TEST(VoiceInputStatus, IsExactlyTheseKeysInThisOrder) {
    test_env::TempDir dir;
    // The engine runs on fakes, with empty identity and download options; its models folder is not
    // created by this.
    dictation::Dictation dictation({dir / "models", std::make_shared<FakeAudioHost>(std::make_shared<Microphone>()),
                                       std::make_shared<FakeSpeechEngine>(std::make_shared<Recogniser>()), {}, {}});
    // The text is compared whole, so both the key order and the default model name and size
    // (147,964,211 bytes) are fixed by this expectation.
    EXPECT_EQ(tavrelin_core::to_json_text(voice_input_status(
                  dictation.status(), {true, "Debian GNU/Linux 12 (bookworm) \u00b7 x86_64", std::nullopt})),
              "{\"recording\":false,\"model_installed\":false,\"model_verified\":false,\"test_passed\":false,"
              "\"download_in_progress\":false,\"model_name\":\"Whisper Base English (local)\",\"model_bytes\":147964211,"
              "\"supported\":true,\"device_summary\":\"Debian GNU/Linux 12 (bookworm) \u00b7 x86_64\","
              "\"compatibility_reason\":null,\"stream_error\":null}");
    // Every flag is true and the stream error is "gone", so each key here takes the other value
    // from the first answer.
    dictation::DictationStatus all{"Whisper Base English (local)", 147'964'211, true, true, true, true, true, "gone"};
    EXPECT_EQ(tavrelin_core::to_json_text(voice_input_status(all, {false, "Linux x \u00b7 riscv64", kNeedsArchitecture})),
              "{\"recording\":true,\"model_installed\":true,\"model_verified\":true,\"test_passed\":true,"
              "\"download_in_progress\":true,\"model_name\":\"Whisper Base English (local)\",\"model_bytes\":147964211,"
              "\"supported\":false,\"device_summary\":\"Linux x \u00b7 riscv64\","
              "\"compatibility_reason\":\"Voice Input requires an x86_64 or aarch64 processor.\",\"stream_error\":\"gone\"}");
}

// start_with consults the compatibility it is given before the engine, so a refusal here leaves
// the fake microphone untouched.
TEST(VoiceInputStart, AnUnsupportedComputerNeverReachesTheEngine) {
    Rig rig;
    // A given reason is answered word for word.
    EXPECT_EQ(start_with(*rig.dictation, {false, "Linux x \u00b7 riscv64", kNeedsArchitecture}).error(), kNeedsArchitecture);
    // Without a reason, a generic refusal is used instead.
    EXPECT_EQ(start_with(*rig.dictation, {false, "Linux x \u00b7 riscv64", std::nullopt}).error(),
              "Voice Input is not supported on this device.");
    // Zero requests shows that no call reached the audio worker.
    EXPECT_EQ(rig.mic->requests(), 0);
    EXPECT_FALSE(rig.dictation->status().recording);
}

TEST(VoiceInputStart, ASupportedStartAnswersRecordingAndASecondIsRefused) {
    Rig rig;
    VoiceInputCompatibility const supported{true, "Linux x \u00b7 x86_64", std::nullopt};
    auto const started = start_with(*rig.dictation, supported);
    ASSERT_TRUE(started) << started.error();
    // A successful start answers the status object, with recording now true.
    EXPECT_EQ((*started)["recording"], true);
    // The second refusal comes from the engine itself, since compatibility passed.
    EXPECT_EQ(start_with(*rig.dictation, supported).error(), "Dictation is already recording.");
    // Capture is ended before the rig goes out of scope.
    rig.dictation->cancel();
}

// ---- The commands on the fake shell -------------------------------------------------------------

constexpr CommandEntry kRows[] = {
    {"get_dictation_status", Mode::Async, {}, get_dictation_status},
    {"start_dictation", Mode::Blocking, {}, start_dictation},
    {"stop_dictation", Mode::Blocking, {}, stop_dictation},
    {"cancel_dictation", Mode::Sync, {}, cancel_dictation},
    {"dictation_level", Mode::Sync, {}, dictation_level},
    {"download_dictation_model", Mode::Blocking, {}, download_dictation_model},
    {"cancel_dictation_model_download", Mode::Sync, {}, cancel_dictation_model_download},
    {"verify_dictation_model", Mode::Blocking, {}, verify_dictation_model},
    {"mark_dictation_test_passed", Mode::Async, {}, mark_dictation_test_passed},
    {"delete_dictation_model", Mode::Blocking, {}, delete_dictation_model},
};

// Rows are found by a linear search on their name; an unknown name throws, so a mistyped command
// fails the test instead of dispatching something else.
CommandEntry const& row(std::string_view name) {
    for (auto const& entry : kRows)
        if (entry.name == name) return entry;
    throw std::logic_error("no row");
}

// One test CA serves the whole process, built on first use. The server's certificate and the
// download's ca_file must come from the same CA for the HTTPS download to be accepted.
tavrelin_test::TestCa& ca() {
    static tavrelin_test::TestCa s_ca;
    return s_ca;
}

// The fixed seed 11 gives the same bytes on every call, so the body and its digest stay
// reproducible across runs.
std::vector<std::uint8_t> random_body(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(11);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// The digest comes from the sha256sum tool run on a temporary copy of the bytes. Its output line
// begins with the 64 hex characters, which is why exactly 64 are kept.
std::string sha256_of(std::vector<std::uint8_t> const& bytes) {
    test_env::TempDir scratch;
    write_text(scratch / "body", std::string(bytes.begin(), bytes.end()));
    FILE* pipe = ::popen(("sha256sum '" + (scratch / "body").string() + "'").c_str(), "r");
    char line[128] = {};
    // A tool that cannot be started, or that prints nothing, throws instead of answering a partial
    // digest.
    if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) throw std::runtime_error("sha256sum failed");
    ::pclose(pipe);
    return std::string(line, 64);
}

// A reply sink that notes how many journal entries (events) there were when the answer came.
struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    // Set once by the sink when the command answers.
    std::optional<shell::Reply> reply;
    // The journal size when the reply arrived, compared later with the final size to show that no
    // event followed the answer.
    std::size_t journal_at_answer = 0;

    // The predicate covers a reply that was delivered before wait() began, as well as spurious
    // wakeups.
    shell::Reply wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return reply.has_value(); });
        return *reply;
    }
};

class NotingSink final : public shell::ReplySink {
public:
    // The Answer is shared, so it stays alive whichever of the sink and the waiting test finishes
    // first; the app is held by reference and must outlive the sink.
    NotingSink(std::shared_ptr<Answer> answer, shell::FakeApp& app) : m_answer(std::move(answer)), m_app(app) {}
    void deliver(shell::Reply reply) override {
        std::lock_guard lock(m_answer->mutex);
        // The count is taken under the Answer's lock before the reply is set, so a waiter that
        // sees the reply also sees the matching count.
        m_answer->journal_at_answer = m_app.journal().size();
        m_answer->reply = std::move(reply);
        m_answer->changed.notify_all();
    }

private:
    std::shared_ptr<Answer> m_answer;
    shell::FakeApp& m_app;
};

struct ShellRig {
    // Members are built in declaration order, so the body and the server exist before the
    // constructor serves one through the other. The body is 1,300,003 random bytes.
    std::vector<std::uint8_t> body = random_body(1'300'003);
    RangeServer server{ca()};
    test_env::TempDir dir;
    std::shared_ptr<Microphone> mic = std::make_shared<Microphone>();
    // The fake shell has its own runtime, on which the Blocking and Async commands run.
    shell::FakeApp app{std::make_unique<tavrelin_core::Runtime>()};
    std::shared_ptr<dictation::Dictation> dictation;

    ShellRig() {
        // The body must be served before the engine gets its URL. The engine is told the body's
        // exact size and digest, so a download of these bytes verifies.
        server.serve("/model.bin", body);
        dictation = std::make_shared<dictation::Dictation>(dictation::Dictation::Options{
            dir / "models", std::make_shared<FakeAudioHost>(mic),
            std::make_shared<FakeSpeechEngine>(std::make_shared<Recogniser>()),
            {body.size(), sha256_of(body)}, {{server.url("/model.bin")}, ca().ca_file()}});
        // Commands find the engine in the app state; without it they answer the state error shown
        // in the last-but-one test.
        app.state().manage(dictation);
    }

    // send dispatches and returns at once. The reply may come later from another thread, and it is
    // collected through the returned Answer.
    std::shared_ptr<Answer> send(std::string_view name) {
        auto answer = std::make_shared<Answer>();
        shell::Invocation call;
        call.name = std::string(name);
        call.args = Json::object();
        // The caller is the main window on the app's own origin.
        call.caller = {"main", test_support::kAppOrigin, "main"};
        call.app = &app;
        call.reply = shell::ReplyHandle(std::make_unique<NotingSink>(answer, app));
        commands::dispatch_entry(row(name), call);
        return answer;
    }
    shell::Reply call(std::string_view name) { return send(name)->wait(); }

    // The progress events are the journal entries with this prefix, with the JSON payload parsed
    // in journal order.
    std::vector<Json> events() const {
        std::vector<Json> found;
        std::string const prefix = "emit:dictation-download-progress:";
        for (auto const& entry : app.journal())
            if (entry.starts_with(prefix)) found.push_back(Json::parse(entry.substr(prefix.size())));
        return found;
    }
};

TEST(VoiceInputCommands, DownloadEmitsProgressInOrderAllBeforeItsAnswer) {
    ShellRig rig;
    auto answer = rig.send("download_dictation_model");
    auto const reply = answer->wait();
    // On failure, dump() shows the error text that came back instead.
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Value) << reply.value.dump();
    EXPECT_EQ(reply.value["model_verified"], true);
    EXPECT_EQ(reply.value["download_in_progress"], false);
    EXPECT_EQ(reply.value["model_bytes"], rig.body.size());
    auto const events = rig.events();
    // The journal held as many entries when the answer came as it does now, so no event was
    // emitted after the answer.
    EXPECT_EQ(answer->journal_at_answer, rig.app.journal().size());   // nothing came after the answer
    ASSERT_GE(events.size(), 4u);
    // The first event reports 0 bytes of the full expected total.
    EXPECT_EQ(tavrelin_core::to_json_text(events.front()),
              "{\"downloaded_bytes\":0,\"total_bytes\":" + std::to_string(rig.body.size()) + "}");
    // Byte counts never decrease from one event to the next.
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_LE(events[i - 1]["downloaded_bytes"].get<std::uint64_t>(), events[i]["downloaded_bytes"].get<std::uint64_t>());
    // The last event reports the whole body.
    EXPECT_EQ(events.back()["downloaded_bytes"], rig.body.size());

    // Over a verified model: the status at once, and no event.
    rig.app.clear_journal();
    EXPECT_EQ(rig.call("download_dictation_model").value["model_verified"], true);
    EXPECT_TRUE(rig.events().empty());
}

TEST(VoiceInputCommands, StatusDuringADownloadAndItsCancellation) {
    ShellRig rig;
    // With the Stall fault the server stops sending partway, which keeps the download running
    // until it is canceled.
    rig.server.set_fault("/model.bin", RangeFault::Stall);
    auto download = rig.send("download_dictation_model");
    // Waits until the download is under way (its first event has been sent).
    while (rig.events().size() < 2) std::this_thread::yield();
    // The status command answers while the download is still running and reports it as in
    // progress.
    EXPECT_EQ(rig.call("get_dictation_status").value["download_in_progress"], true);
    // Cancel answers null at once; the download's own answer carries the cancellation.
    auto const canceled = rig.call("cancel_dictation_model_download");
    EXPECT_EQ(canceled.kind, shell::Reply::Kind::Value);
    EXPECT_TRUE(canceled.value.is_null());
    auto const reply = download->wait();
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Error);
    EXPECT_EQ(reply.value, "Voice model download canceled.");
    EXPECT_EQ(rig.call("get_dictation_status").value["download_in_progress"], false);
    // A canceled download leaves no partial file behind.
    EXPECT_FALSE(fs::exists(rig.dictation->partial_path()));
}

TEST(VoiceInputCommands, CancelAnswersAtOnceWhileTheMicrophoneDoesNotAnswer) {
    // On an unsupported computer start_dictation is refused, so there is nothing to cancel.
    if (!voice_input_compatibility().supported) GTEST_SKIP() << "voice input is not supported on this computer";
    ShellRig rig;
    // The download also verifies the model, which start requires.
    ASSERT_EQ(rig.call("download_dictation_model").kind, shell::Reply::Kind::Value);
    ASSERT_EQ(rig.call("start_dictation").value["recording"], true);
    rig.mic->set_unresponsive(true);
    auto const begun = std::chrono::steady_clock::now();
    auto const cancelled = rig.call("cancel_dictation");
    // The microphone never answers by itself: an answer at all shows the main thread did not wait
    // on it, and one before the audio wait had passed that it did not wait for the worker either.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, dictation::Dictation::kAudioWait);
    EXPECT_TRUE(cancelled.value.is_null());
    // Right after the cancel, the status and the level already read as idle.
    EXPECT_EQ(rig.call("get_dictation_status").value["recording"], false);
    EXPECT_EQ(rig.call("dictation_level").value, 0.0);
    // The stuck call is released, and the test waits for the single stream to be destroyed before
    // the rig goes away.
    rig.mic->set_unresponsive(false);
    rig.mic->wait_until_destroyed(1);
}

TEST(VoiceInputCommands, TheRecordingAndModelCommandsAnswerAsTheEngineDoes) {
    ShellRig rig;
    // With nothing recording, the level is 0 and cancel answers null instead of an error.
    EXPECT_EQ(rig.call("dictation_level").value, 0.0);
    EXPECT_TRUE(rig.call("cancel_dictation").value.is_null());
    auto stopped = rig.call("stop_dictation");
    EXPECT_EQ(stopped.kind, shell::Reply::Kind::Error);
    EXPECT_EQ(stopped.value, "Dictation is not recording.");
    auto marked = rig.call("mark_dictation_test_passed");
    // Marking the test as passed needs a verified model first.
    EXPECT_EQ(marked.value, "Verify the local voice model before testing it.");
    auto started = rig.call("start_dictation");
    EXPECT_EQ(started.kind, shell::Reply::Kind::Error);
    // The text is checked only on a supported computer; elsewhere the compatibility refusal
    // answers first.
    if (voice_input_compatibility().supported) {
        EXPECT_EQ(started.value, "Set up and verify Voice Input in Settings first.");
    }
    // None of the refused commands reached the microphone.
    EXPECT_EQ(rig.mic->requests(), 0);

    ASSERT_EQ(rig.call("download_dictation_model").kind, shell::Reply::Kind::Value);
    ASSERT_EQ(rig.call("mark_dictation_test_passed").value["test_passed"], true);
    // Verifying again keeps test_passed.
    auto verified = rig.call("verify_dictation_model");
    EXPECT_EQ(verified.value["model_verified"], true);
    EXPECT_EQ(verified.value["test_passed"], true);
    if (voice_input_compatibility().supported) {
        auto const recording = rig.call("start_dictation");
        ASSERT_EQ(recording.kind, shell::Reply::Kind::Value) << recording.value.dump();
        EXPECT_EQ(recording.value["recording"], true);
        EXPECT_EQ(rig.call("start_dictation").value, "Dictation is already recording.");
        EXPECT_EQ(rig.call("stop_dictation").value, "");   // nothing recorded: shorter than a quarter second
    }
    // Deleting the model also clears the test mark.
    auto deleted = rig.call("delete_dictation_model");
    EXPECT_EQ(deleted.value["model_installed"], false);
    EXPECT_EQ(deleted.value["test_passed"], false);
}

// No engine is managed in this app's state, so each of the ten commands answers the same state
// error.
TEST(VoiceInputCommands, WithoutTheHandleEachAnswersTheStateError) {
    shell::FakeApp app{std::make_unique<tavrelin_core::Runtime>()};
    for (auto const& entry : kRows) {
        SCOPED_TRACE(std::string(entry.name));
        auto answer = std::make_shared<Answer>();
        shell::Invocation call;
        call.name = std::string(entry.name);
        call.args = Json::object();
        call.caller = {"main", test_support::kAppOrigin, "main"};
        call.app = &app;
        call.reply = shell::ReplyHandle(std::make_unique<NotingSink>(answer, app));
        commands::dispatch_entry(entry, call);
        EXPECT_EQ(answer->wait().value, "Dictation state is unavailable");
    }
}

// run_task turns an exception into an error string: the given text, ": task ", the runtime's
// description of the task, " failed: " and the exception's message. The middle part is not
// checked.
TEST(VoiceInputCommands, AFailedBackgroundTaskAnswersItsTextAndTheRuntimesDescription) {
    auto const thrown =
        run_task("Voice input status failed", []() -> commands::CommandResult { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown);
    std::string const text = thrown.error().get<std::string>();
    EXPECT_TRUE(text.starts_with("Voice input status failed: task ")) << text;
    EXPECT_TRUE(text.ends_with(" failed: boom")) << text;
    // A returned value is passed through as the reply's value.
    auto const fine = run_task("Voice input status failed", []() -> commands::CommandResult { return Json(1); });
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->reply.value, 1);
}

}  // namespace
