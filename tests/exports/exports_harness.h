// Drives export commands through the command table against the fake shell: a real runtime runs the
// tasks, the test thread plays the main thread (it runs what was posted, the fake panels among it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/runtime/runtime.h"
#include "shell/fake_app.h"
#include "src/app/command_table.h"
#include "tests/app/invoke_support.h"
#include "tests/support/test_env.h"

namespace exports_test {

using tavrelin_core::Json;

struct Harness {
    shell::FakeApp app{std::make_unique<tavrelin_core::Runtime>()};
    shell::FakeDialogs& dialogs = app.use_fake_dialogs();

    // Dispatches `name` from the web view `label` (through the caller guard) and runs the main thread's queue until it is
    // answered. A command that never answers fails the test after a generous bound instead of
    // hanging the suite.
    // `each_turn` runs on every idle turn of the wait (a test moves a manual clock there).
    // `byte_path`: the caller came on the bridge's byte path, which takes streamed replies.
    shell::Reply call(std::string const& name, shell::Payload args, std::string const& label = "main",
                      std::function<void()> const& each_turn = {}, bool byte_path = false) {
        auto captured = std::make_shared<test_support::Captured>();
        auto invocation = test_support::invocation(app, name, std::move(args), captured, label);
        invocation.caller.byte_path = byte_path;
        EXPECT_TRUE(test_support::dispatch_guarded(invocation)) << name;
        // Runs what is queued until the queue is idle, then the idle turn, then waits a moment.
        bool const answered = test_env::eventually([&] {
            while (captured->count() == 0 && app.run_pending() != 0) {
            }
            if (captured->count() != 0) return true;
            if (each_turn) each_turn();
            return false;
        }, std::chrono::seconds(90));
        if (!answered) {
            ADD_FAILURE() << name << " never answered";
            return shell::Reply::error(std::string("no answer"));
        }
        return captured->only();
    }

    // The shown save panels' suggested names, in order.
    std::vector<std::string> panels() const {
        std::vector<std::string> names;
        for (auto const& options : dialogs.saved()) names.push_back(options.suggested_name);
        return names;
    }
};

inline Json error_of(shell::Reply const& reply) {
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Error) << reply.value.dump();
    return reply.value;
}

inline Json value_of(shell::Reply const& reply) {
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Value) << reply.value.dump();
    return reply.value;
}

// A byte argument as the bridge delivers a typed array.
inline Json binary(std::vector<std::uint8_t> bytes) { return Json::binary(std::move(bytes)); }

}  // namespace exports_test
