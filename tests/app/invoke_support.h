// Builds invocations against the fake shell and captures their replies.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "shell/fake_app.h"
#include "shell/invocation.h"
#include "src/app/command_table.h"
#include "src/bridge/native_invoke.h"

namespace test_support {

struct Captured {
    std::mutex mutex;
    std::vector<shell::Reply> replies;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return replies.size();
    }
    shell::Reply only() {
        std::lock_guard lock(mutex);
        return replies.at(0);
    }
};

class CaptureSink final : public shell::ReplySink {
public:
    explicit CaptureSink(std::shared_ptr<Captured> captured) : m_captured(std::move(captured)) {}
    void deliver(shell::Reply reply) override {
        std::lock_guard lock(m_captured->mutex);
        m_captured->replies.push_back(std::move(reply));
    }

private:
    std::shared_ptr<Captured> m_captured;
};

inline constexpr char kAppOrigin[] = "tavrelin://localhost";

inline shell::Invocation invocation(shell::App& app, std::string name, shell::Payload args,
                                    std::shared_ptr<Captured> captured, std::string label = "main",
                                    std::string origin = kAppOrigin) {
    shell::Invocation call;
    call.name = std::move(name);
    call.args = std::move(args);
    call.caller = {label, std::move(origin), label};
    call.app = &app;
    call.reply = shell::ReplyHandle(std::make_unique<CaptureSink>(std::move(captured)));
    return call;
}

// The value a reply carries, read back from its text when it came written already.
inline shell::Json value_of(shell::Reply const& reply) {
    return reply.written.empty() ? reply.value : shell::Json::parse(reply.written);
}

// Dispatches a call through the caller guard to the command table, as the program does.
inline bool dispatch_guarded(shell::Invocation& inv) { return native_invoke::main_only(commands::dispatch_command)(inv); }

// Dispatches one call from the main view through the command table and gives its answer, which has
// come by the time the dispatch returns.
inline shell::Reply call(shell::FakeApp& app, std::string name, shell::Json args = shell::Json::object()) {
    auto captured = std::make_shared<Captured>();
    auto inv = invocation(app, std::move(name), std::move(args), captured);
    EXPECT_TRUE(commands::dispatch_command(inv));
    return captured->only();
}

}  // namespace test_support
