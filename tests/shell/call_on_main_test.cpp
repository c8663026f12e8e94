#include <gtest/gtest.h>

#include <future>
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

}  // namespace
