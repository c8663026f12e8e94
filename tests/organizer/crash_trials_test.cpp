// Seeded crash trials: a helper process runs the organizer on a few thousand files, or undoes a
// run, and is killed with SIGKILL at a random call. After each kill every file must be at its
// source or at its destination, unchanged; a fresh start must settle what the run left, and the
// undo of the journal that exists must bring the folder back exactly.
//
// TAVRELIN_CRASH_TRIALS sets the number of trials (a few by default, so CI stays quick);
// TAVRELIN_CRASH_SEED replays a run (the seed used is printed).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <random>

#include "organizer_test_support.h"
#include "src/organizer/organizer_commands.h"

using namespace organizer_test;

namespace {

constexpr int kFiles = 3'000;

long from_env(char const* name, long fallback) {
    char const* value = std::getenv(name);
    return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

bool ended_by_kill_or_finished(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class CrashTrials : public testing::Test {
protected:
    TempDir m_state_parent;
    fs::path m_state = m_state_parent / "state";
    ScopedEnv m_env{"TAVRELIN_STATE_DIR", m_state.string()};
    TempDir m_folder;
    fs::path m_root = fs::canonical(m_folder.path());
    Snapshot m_before;

    CrashTrials() {
        static constexpr char const* kExtensions[] = {"txt", "png", "pdf", "mp3", "zip", "csv", "cpp", "mov", "bin", "jpg"};
        for (int i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "file-%04d.%s", i, kExtensions[i % std::size(kExtensions)]);
            std::string content;
            for (int copy = 0; copy <= i % 5; ++copy) content += "content of " + std::string(name) + "\n";
            make_file(m_root / name, content);
        }
        m_before = files_only(snapshot(m_root));
    }

    // Every file is where the run found it or in a category folder, unchanged (a file caught between
    // a link and the removal of its old name is at both); nothing else is there.
    void expect_every_file_in_one_place() const {
        std::map<std::string, int> seen;
        for (auto const& [path, node] : files_only(snapshot(m_root))) {
            auto name = fs::path(path).filename().string();
            auto original = m_before.find(name);
            ASSERT_NE(original, m_before.end()) << path << " is not one of the files";
            EXPECT_EQ(node, original->second) << path << " changed";
            ++seen[name];
        }
        EXPECT_EQ(seen.size(), m_before.size()) << "a file is missing";
    }

    // The completed journals' ids, as a fresh start (which settles interrupted runs) lists them.
    std::vector<std::string> journals_after_fresh_start() const {
        organizer_commands::settle_interrupted_runs();
        std::vector<std::string> ids;
        auto folder = m_state / "file-organizer";
        if (!fs::exists(folder)) return ids;
        for (auto const& name : TempDir::names_in(folder)) {
            if (name.ends_with(".pending.json")) ADD_FAILURE() << "still pending after a fresh start: " << name;
            else if (name.ends_with(".json") && !name.ends_with(".restored.json")) ids.push_back(name.substr(0, name.size() - 5));
        }
        return ids;
    }
};

TEST_F(CrashTrials, EveryKilledRunAndUndoLeavesEachFileInOnePlaceAndUndoesCompletely) {
    long const trials = from_env("TAVRELIN_CRASH_TRIALS", 5);
    auto const seed = static_cast<std::uint64_t>(from_env("TAVRELIN_CRASH_SEED", std::random_device{}()));
    std::printf("crash trials: %ld, seed %llu (TAVRELIN_CRASH_SEED replays it)\n", trials,
                static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    auto pick = [&](long low, long high) { return std::uniform_int_distribution<long>(low, high)(random); };

    for (long trial = 0; trial < trials; ++trial) {
        // Renames, or links and unlinks as on a file system without renameat2.
        bool const links = pick(0, 1) == 1;
        auto kill_point = [&] {
            std::string call = links ? (pick(0, 1) ? "link" : "unlink") : "rename";
            return call + ":" + std::to_string(pick(0, kFiles));
        };
        auto const run_point = kill_point();
        auto const undo_point = kill_point();
        std::vector<std::string> mode;
        if (links) mode.push_back("link");
        SCOPED_TRACE("trial " + std::to_string(trial) + ": run killed at " + run_point + ", undo at " + undo_point +
                     (links ? " (links)" : " (renames)"));

        auto run = std::vector<std::string>{"run", m_root.string(), run_point};
        run.insert(run.end(), mode.begin(), mode.end());
        ASSERT_TRUE(ended_by_kill_or_finished(run_crash_helper(run)));
        expect_every_file_in_one_place();

        auto ids = journals_after_fresh_start();
        ASSERT_LE(ids.size(), 1u);
        expect_every_file_in_one_place();
        if (ids.empty()) {
            EXPECT_EQ(files_only(snapshot(m_root)), m_before) << "no journal: nothing moved";
            continue;
        }

        auto undo = std::vector<std::string>{"undo", ids.front(), undo_point};
        undo.insert(undo.end(), mode.begin(), mode.end());
        ASSERT_TRUE(ended_by_kill_or_finished(run_crash_helper(undo)));
        expect_every_file_in_one_place();

        // The fresh start after the killed undo: the journal is still there unless the undo finished.
        auto left = journals_after_fresh_start();
        if (!left.empty()) {
            ASSERT_EQ(left, ids);
            auto restored = organizer_commands::undo_with_journal(ids.front());
            ASSERT_TRUE(restored) << restored.error();
        }
        EXPECT_EQ(files_only(snapshot(m_root)), m_before) << "every file back, byte-identical";
        EXPECT_TRUE(journals_after_fresh_start().empty());
        if (HasFailure()) return;
    }
}

}  // namespace
