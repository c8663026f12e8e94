#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "shell/fake_app.h"

namespace {

TEST(CallOnMain, RunsOnTheMainThreadAndGivesItsValueOrTheDroppedValue) {
    struct Case {
        char const* what;
        bool run;  // the shell runs what was posted; otherwise its loop has ended and drops it
        std::string expected;
    };
    Case const cases[] = {{"run", true, "main"}, {"dropped", false, "dropped"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        shell::FakeApp app;
        auto answer = std::async(std::launch::async, [&app] {
            return app.call_on_main<std::string>([&app] { return std::string(app.is_main_thread() ? "main" : "elsewhere"); },
                                                 "dropped");
        });
        while (app.queued() == 0) std::this_thread::yield();
        if (c.run) EXPECT_EQ(app.run_pending(), 1u);
        else EXPECT_EQ(app.drop_pending(), 1u);
        EXPECT_EQ(answer.get(), c.expected);
    }
    // Already on the main thread: at once, nothing posted.
    shell::FakeApp app;
    EXPECT_EQ(app.call_on_main<int>([] { return 3; }, 0), 3);
    EXPECT_EQ(app.queued(), 0u);
}

TEST(CallOnMain, AWorkerIsRefusedAtOnceAndTheBlockingPoolMayWait) {
    // The runtime's workers are marked: there the hop answers `dropped` at once without posting,
    // so a worker can never sit waiting for the main thread. Its blocking pool may wait.
    shell::FakeApp app(std::make_unique<tavrelin_core::Runtime>(2));
    struct Case {
        char const* what;
        bool worker;
        std::string expected;
    };
    Case const cases[] = {{"worker", true, "refused"}, {"blocking pool", false, "main"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::promise<std::string> answer;
        auto task = [&app, &answer] {
            answer.set_value(app.call_on_main<std::string>([] { return std::string("main"); }, "refused"));
        };
        if (c.worker) app.executor().spawn(task);
        else app.executor().spawn_blocking(task);
        auto future = answer.get_future();
        if (!c.worker) {
            while (app.queued() == 0) std::this_thread::yield();
            EXPECT_EQ(app.run_pending(), 1u);
        }
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(future.get(), c.expected);
        EXPECT_EQ(app.queued(), 0u);
    }
}

}  // namespace
