// A scripted system opener: records every request and plays the outcome the test chose (success,
// a failing exit, never exiting, or a start that fails). A run that never exits ends only when
// killed; the fake records kills, and runs left running.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/process/opener.h"

namespace tavrelin_test {

// Each value sets how later starts behave: CannotStart makes start itself fail, and the others
// yield a process whose waits report success, a failing exit, or no exit at all.
enum class OpenerScript { Succeed, Fail, NeverExit, CannotStart };

// Every process it starts shares one State with it through a shared pointer, so the counts of
// kills and leaves stay readable after the process objects are gone, and a process may outlive the
// opener.
class FakeOpener final : public tavrelin_core::Opener {
public:
    // The outcome of every later start.
    void script(OpenerScript outcome) {
        std::lock_guard lock(m_state->mutex);
        m_state->outcome = outcome;
    }
    [[nodiscard]] std::vector<tavrelin_core::OpenRequest> requests() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->requests;
    }
    [[nodiscard]] int kills() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->kills;
    }
    // Runs left running (no longer waited on).
    [[nodiscard]] int leaves() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->leaves;
    }

    // Records the request before looking at the script, so even a start that fails shows up in
    // requests(). A started process copies the outcome scripted now, and a later script() does not
    // change it.
    tavrelin_core::Result<std::unique_ptr<tavrelin_core::OpenerProcess>> start(
        tavrelin_core::OpenRequest const& request) override {
        std::lock_guard lock(m_state->mutex);
        m_state->requests.push_back(request);
        if (m_state->outcome == OpenerScript::CannotStart)
            return tavrelin_core::fail("No such file or directory (os error 2)");
        return std::make_unique<Process>(m_state, m_state->outcome);
    }

private:
    struct State {
        // It is mutable so the const readers can lock it.
        mutable std::mutex mutex;
        OpenerScript outcome = OpenerScript::Succeed;
        std::vector<tavrelin_core::OpenRequest> requests;
        int kills = 0;
        int leaves = 0;
    };

    class Process final : public tavrelin_core::OpenerProcess {
    public:
        Process(std::shared_ptr<State> state, OpenerScript outcome) : m_state(std::move(state)), m_outcome(outcome) {}
        // A killed run reports a finished failure ahead of any script. NeverExit reports no exit
        // yet as an empty optional, and the other outcomes report a finished run at once.
        tavrelin_core::Result<std::optional<tavrelin_core::Result<void>>> try_wait() override {
            if (m_killed) return std::optional<tavrelin_core::Result<void>>(tavrelin_core::fail("killed"));
            if (m_outcome == OpenerScript::NeverExit) return std::optional<tavrelin_core::Result<void>>();
            return std::optional<tavrelin_core::Result<void>>(outcome());
        }
        tavrelin_core::Result<void> wait() override {
            // Returns a failure instead of blocking, so a test that waits on a run that never
            // exits does not hang.
            if (m_outcome == OpenerScript::NeverExit) return tavrelin_core::fail("the fake opener never exits");
            return outcome();
        }
        void kill() override {
            m_killed = true;
            std::lock_guard lock(m_state->mutex);
            ++m_state->kills;
        }
        void leave() override {
            std::lock_guard lock(m_state->mutex);
            ++m_state->leaves;
        }

    private:
        tavrelin_core::Result<void> outcome() const {
            if (m_outcome == OpenerScript::Succeed) return {};
            return tavrelin_core::fail("gio open exited with status 2");
        }
        std::shared_ptr<State> m_state;
        OpenerScript m_outcome;
        bool m_killed = false;
    };

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace tavrelin_test
