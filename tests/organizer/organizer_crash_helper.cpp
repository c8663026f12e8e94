// A process of its own for the organizer's crash tests: runs or undoes a run through the same
// functions as the commands, and kills itself with SIGKILL at a chosen moment.
//
//   organizer_crash_helper run <folder> <call>:<count> [link|atomic] [swap=<name>:<kind>:<aside>]
//   organizer_crash_helper undo <journal id> <call>:<count> [link|atomic] [swap=<name>:<kind>:<aside>]
//
// <call> is "rename", "link" or "unlink": SIGKILL right after the <count>-th successful such call,
// or just before the first one when <count> is 0; or "swap": right after the move of the swapped
// entry. With "link", renameat2 answers EINVAL, as on a file system without it, so every move is a
// link and an unlink. With "swap", right before the first move of an entry named <name> that entry
// is moved to the path <aside> and a stranger of <kind> ("folder", "link" or "file") takes its name. The journal folder comes from
// TAVRELIN_STATE_DIR. Exits 0 when the work ended before the chosen moment (a run prints its
// journal id), 1 when it failed (the error on standard error), 2 on wrong arguments.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "organizer_test_support.h"
#include "src/organizer/file_organizer.h"
#include "src/organizer/organizer_calls.h"
#include "src/organizer/organizer_commands.h"

namespace {

namespace engine = tavrelin_core::file_organizer;

// The entry swapped for a stranger right before its move.
struct Swap {
    std::string name;
    organizer_test::Stranger kind;
    std::string aside;
};

class KillingCalls final : public engine::DirectoryCalls {
public:
    KillingCalls(std::string call, long count, bool atomic_renames, std::optional<Swap> swap)
        : m_call(std::move(call)), m_count(count), m_atomic_renames(atomic_renames), m_swap(std::move(swap)) {}

    int rename_no_replace(int from_parent, char const* from, int to_parent, char const* to) override {
        if (!m_atomic_renames) return EINVAL;
        before("rename");
        bool const swapped = swap_before(from_parent, from);
        return after("rename", DirectoryCalls::rename_no_replace(from_parent, from, to_parent, to), swapped);
    }
    int link(int from_parent, char const* from, int to_parent, char const* to) override {
        before("link");
        bool const swapped = swap_before(from_parent, from);
        return after("link", DirectoryCalls::link(from_parent, from, to_parent, to), swapped);
    }
    int unlink(int parent, char const* name) override {
        before("unlink");
        return after("unlink", DirectoryCalls::unlink(parent, name));
    }

private:
    void before(std::string const& call) const {
        if (call == m_call && m_count == 0) ::kill(::getpid(), SIGKILL);
    }
    int after(std::string const& call, int result, bool swapped = false) {
        if (result == 0 && call == m_call && ++m_done == m_count) ::kill(::getpid(), SIGKILL);
        if (swapped && m_call == "swap") ::kill(::getpid(), SIGKILL);
        return result;
    }
    // Swaps the entry `name` of the folder `parent` when it is the chosen one, the first time.
    bool swap_before(int parent, char const* name) {
        if (!m_swap || m_swapped || m_swap->name != name) return false;
        m_swapped = true;
        auto const folder = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(parent));
        return organizer_test::swap_in_stranger(folder / name, m_swap->aside, m_swap->kind) != 0;
    }

    std::string m_call;
    long m_count;
    bool m_atomic_renames;
    std::optional<Swap> m_swap;
    bool m_swapped = false;
    long m_done = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) return 2;
    std::string const action = argv[1];
    std::string const target = argv[2];
    std::string const point = argv[3];
    auto colon = point.find(':');
    if (colon == std::string::npos) return 2;
    bool atomic_renames = true;
    std::optional<Swap> swap;
    for (int i = 4; i < argc; ++i) {
        std::string const option = argv[i];
        if (option == "link" || option == "atomic") {
            atomic_renames = option == "atomic";
        } else if (option.starts_with("swap=")) {
            auto const first = option.find(':'), second = option.find(':', first + 1);
            if (second == std::string::npos) return 2;
            auto kind = organizer_test::stranger_from(option.substr(first + 1, second - first - 1));
            if (!kind) return 2;
            swap = Swap{option.substr(5, first - 5), *kind, option.substr(second + 1)};
        } else {
            return 2;
        }
    }
    KillingCalls calls(point.substr(0, colon), std::stol(point.substr(colon + 1)), atomic_renames, std::move(swap));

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
