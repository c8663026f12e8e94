// A process of its own for the organizer's crash tests: runs or undoes a run through the same
// functions as the commands, and kills itself with SIGKILL at a chosen moment.
//
//   organizer_crash_helper run <folder> <call>:<count> [link]
//   organizer_crash_helper undo <journal id> <call>:<count> [link]
//
// <call> is "rename", "link" or "unlink": SIGKILL right after the <count>-th successful such call,
// or just before the first one when <count> is 0. With "link", renameat2 answers EINVAL, as on a
// file system without it, so every move is a link and an unlink. The journal folder comes from
// TAVRELIN_STATE_DIR. Exits 0 when the work ended before the chosen moment (a run prints its
// journal id), 1 when it failed (the error on standard error), 2 on wrong arguments.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "src/organizer/file_organizer.h"
#include "src/organizer/organizer_calls.h"
#include "src/organizer/organizer_commands.h"

namespace {

namespace engine = tavrelin_core::file_organizer;

class KillingCalls final : public engine::DirectoryCalls {
public:
    KillingCalls(std::string call, long count, bool atomic_renames)
        : m_call(std::move(call)), m_count(count), m_atomic_renames(atomic_renames) {}

    int rename_no_replace(int from_parent, char const* from, int to_parent, char const* to) override {
        if (!m_atomic_renames) return EINVAL;
        before("rename");
        return after("rename", DirectoryCalls::rename_no_replace(from_parent, from, to_parent, to));
    }
    int link(int from_parent, char const* from, int to_parent, char const* to) override {
        before("link");
        return after("link", DirectoryCalls::link(from_parent, from, to_parent, to));
    }
    int unlink(int parent, char const* name) override {
        before("unlink");
        return after("unlink", DirectoryCalls::unlink(parent, name));
    }

private:
    void before(std::string const& call) const {
        if (call == m_call && m_count == 0) ::kill(::getpid(), SIGKILL);
    }
    int after(std::string const& call, int result) {
        if (result == 0 && call == m_call && ++m_done == m_count) ::kill(::getpid(), SIGKILL);
        return result;
    }

    std::string m_call;
    long m_count;
    bool m_atomic_renames;
    long m_done = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) return 2;
    std::string const action = argv[1];
    std::string const target = argv[2];
    std::string const point = argv[3];
    auto colon = point.find(':');
    if (colon == std::string::npos) return 2;
    bool const atomic_renames = !(argc == 5 && std::string(argv[4]) == "link");
    KillingCalls calls(point.substr(0, colon), std::stol(point.substr(colon + 1)), atomic_renames);

    if (action == "run") {
        auto plan = engine::plan_file_organization(target);
        if (!plan) {
            std::fprintf(stderr, "%s\n", plan.error().text().c_str());
            return 1;
        }
        auto journal = organizer_commands::run_with_journal(std::move(plan).value(), calls);
        if (!journal) {
            std::fprintf(stderr, "%s\n", journal.error().c_str());
            return 1;
        }
        std::printf("%s\n", journal->journal_id.c_str());
        return 0;
    }
    if (action == "undo") {
        auto restored = organizer_commands::undo_with_journal(target, calls);
        if (!restored) {
            std::fprintf(stderr, "%s\n", restored.error().c_str());
            return 1;
        }
        return 0;
    }
    return 2;
}
