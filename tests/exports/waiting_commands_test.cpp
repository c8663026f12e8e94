// Commands that wait do so on the blocking pool: with only two workers, sixteen downloads stalled
// on the local service and two save panels left open hold up no other command; and a flood of one
// waiting command queues behind itself, never in front of the others.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/runtime/runtime.h"
#include "shell/fake_app.h"
#include "src/app/command_table.h"
#include "src/dictation/dictation.h"
#include "src/exports/exports.h"
#include "src/service/sidecar_process.h"
#include "src/system/keep_awake.h"
#include "tests/app/invoke_support.h"
#include "tests/dictation/fakes.h"
#include "tests/support/range_server.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using tavrelin_core::Json;
using test_support::Captured;

constexpr char kVideo[] = "/v1/media/artifacts/3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b/output.mp4";

// A local service, known to `app`, that sends the head of the video and half its body, then
// nothing more.
std::unique_ptr<tavrelin_test::RangeServer> stalled_service(shell::FakeApp& app, test_env::TempDir const& dir) {
    auto service = std::make_unique<tavrelin_test::RangeServer>();
    service->serve(kVideo, std::vector<std::uint8_t>(1 << 20, 'v'));
    service->set_content_type(kVideo, "video/mp4");
    service->set_fault(kVideo, tavrelin_test::RangeFault::Stall);
    app.state().manage(std::make_shared<sidecar_process::ServerProcess>(
        dir / "absent" / "fwh", dir / "service.log", std::string(64, 'a'), service->port(),
        sidecar_process::ServerLaunch{}));
    return service;
}

using test_env::eventually;

TEST(WaitingCommands, ACheapCommandAnswersWhileDownloadsAndPanelsWaitOnAPoolOfTwoWorkers) {
    test_env::TempDir dir;
    shell::FakeApp app(std::make_unique<tavrelin_core::Runtime>(2));
    app.use_fake_dialogs();
    auto service = stalled_service(app, dir);
    exports::ScopedExportServices services({.video_timeout = 120s});
    app.state().manage(std::make_shared<dictation::Dictation>(dictation::Dictation::Options{
        dir / "models", std::make_shared<dictation_test::FakeAudioHost>(std::make_shared<dictation_test::Microphone>()),
        std::make_shared<dictation_test::FakeSpeechEngine>(std::make_shared<dictation_test::Recogniser>()),
        {}, {}}));

    auto send = [&](std::string name, Json args) {
        auto captured = std::make_shared<Captured>();
        auto call = test_support::invocation(app, std::move(name), std::move(args), captured);
        EXPECT_TRUE(commands::dispatch_command(call));
        return captured;
    };
    std::vector<std::shared_ptr<Captured>> waiting;
    for (int i = 0; i < 16; ++i)
        waiting.push_back(send("read_video_artifact", Json{{"path", kVideo}, {"identity", ""}}));
    for (int i = 0; i < 2; ++i)
        waiting.push_back(send("save_transcript", Json{{"name", "notes.txt"}, {"text", "words"}}));
    // The first download is stalled and both panels wait for the main thread, which the test is.
    ASSERT_TRUE(eventually([&] { return !service->requests().empty() && app.queued() == 2; }));

    auto const asked = std::chrono::steady_clock::now();
    auto status = send("get_dictation_status", Json::object());
    ASSERT_TRUE(eventually([&] { return status->count() == 1; }, 5s)) << "the status waited behind the others";
    auto const took = std::chrono::steady_clock::now() - asked;
    std::printf("get_dictation_status answered in %.2f ms\n", std::chrono::duration<double, std::milli>(took).count());
    EXPECT_EQ(status->only().kind, shell::Reply::Kind::Value);
    EXPECT_EQ(status->only().value["recording"], false);
    for (auto const& call : waiting) EXPECT_EQ(call->count(), 0u);

    // The panels are answered (with no choice queued: an error) and the service goes away: all end.
    app.run_pending();
    service.reset();
    ASSERT_TRUE(eventually([&] {
        for (auto const& call : waiting)
            if (call->count() == 0) return false;
        return true;
    }));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(waiting[static_cast<std::size_t>(i)]->only().value,
                  "Could not load this local video. Please reload the result.");
    EXPECT_EQ(waiting[16]->only().value, "Could not save the transcript.");
    EXPECT_EQ(waiting[17]->only().value, "Could not save the transcript.");
}

TEST(WaitingCommands, AFloodOfOneStalledCommandQueuesBehindItselfAndAnotherBlockingRowAnswersAtOnce) {
    // More stalled downloads than the blocking pool has threads: before each row's calls were
    // bounded, they took every thread and a later get_keep_awake waited for the stall to end.
    constexpr int kFlood = 600;
    test_env::TempDir dir;
    shell::FakeApp app(std::make_unique<tavrelin_core::Runtime>(2));
    auto service = stalled_service(app, dir);
    exports::ScopedExportServices services({.video_timeout = 120s});
    app.state().manage(std::make_shared<keep_awake::KeepAwake>(child_process::Environment{}));

    auto send = [&](std::string name, Json args) {
        auto captured = std::make_shared<Captured>();
        auto call = test_support::invocation(app, std::move(name), std::move(args), captured);
        EXPECT_TRUE(commands::dispatch_command(call));
        return captured;
    };
    std::vector<std::shared_ptr<Captured>> flood;
    for (int i = 0; i < kFlood; ++i) flood.push_back(send("read_video_artifact", Json{{"path", kVideo}, {"identity", ""}}));
    // The service answers one connection at a time: the first is stalled, the others wait for it.
    ASSERT_TRUE(eventually([&] { return !service->requests().empty(); }));

    auto const asked = std::chrono::steady_clock::now();
    auto keep = send("get_keep_awake", Json::object());
    ASSERT_TRUE(eventually([&] { return keep->count() == 1; }, 10s)) << "get_keep_awake waited behind the flood";
    auto const took = std::chrono::steady_clock::now() - asked;
    std::printf("get_keep_awake answered in %.2f ms behind %d stalled downloads\n",
                std::chrono::duration<double, std::milli>(took).count(), kFlood);
    EXPECT_EQ(keep->only().kind, shell::Reply::Kind::Value);
    EXPECT_EQ(keep->only().value, false);
    for (auto const& call : flood) EXPECT_EQ(call->count(), 0u);

    // The stall ends (the service goes away): every flooded call answers.
    service.reset();
    ASSERT_TRUE(eventually([&] {
        for (auto const& call : flood)
            if (call->count() == 0) return false;
        return true;
    }, 60s));
    for (auto const& call : flood)
        EXPECT_EQ(call->only().value, "Could not load this local video. Please reload the result.");
}

}  // namespace
