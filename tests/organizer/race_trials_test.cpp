// Seeded race trials: a run or an undo of a folder of small files while one of its entries is
// swapped for a stranger (a folder with a file in it, a symbolic link, or another regular file of
// the same size) under the same name, the original kept aside. Five kinds of trial:
//   run-hook    the swap made exactly between a file's check and its move (before the k-th move call)
//   run-timed   swaps made by another thread at random moments while the run goes on
//   undo-hook   as run-hook, for the moves back of an undo
//   undo-timed  as run-timed (folders and links only), in the category folders while an undo goes on
//   kill        a helper process swaps one entry right before its move and is killed with SIGKILL
//               right after that move (or at a random later move); a fresh start settles the run
//               and the undo of what it recorded follows
// After each trial nothing is lost or at two places, no stranger was moved, a journal states only
// moves that happened as stated, a failed run was taken back, a failed undo put forward again, and
// a successful undo left none of its files unrestored. The counts of each fault are printed.
//
// TAVRELIN_RACE_TRIALS sets the number of trials (a few by default, so CI stays quick),
// TAVRELIN_RACE_FILES the files per folder, TAVRELIN_RACE_SEED replays a run (the seed is printed).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "organizer_test_support.h"
#include "src/organizer/organizer_commands.h"

using namespace organizer_test;
namespace engine = tavrelin_core::file_organizer;

namespace {

constexpr char kJournalId[] = "5c1d9e0a-7b2f-4c3d-9e8f-1a2b3c4d5e6f";
constexpr char const* kExtensions[] = {"txt", "png", "pdf", "mp3", "zip", "csv", "cpp", "mov", "bin", "jpg"};

long from_env(char const* name, long fallback) {
    char const* value = std::getenv(name);
    return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

// Where every entry under `folder` lies, by inode (paths relative to `folder`, links not followed).
std::map<ino_t, std::vector<std::string>> locations(fs::path const& folder) {
    std::map<ino_t, std::vector<std::string>> where;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        struct stat metadata {};
        if (::lstat(it->path().c_str(), &metadata) != 0) throw std::runtime_error("lstat");
        where[metadata.st_ino].push_back(it->path().lexically_relative(folder).string());
    }
    return where;
}

bool in_category(std::string const& relative) { return relative.find('/') != std::string::npos; }

// One trial's folder: `count` small files of several sizes, and a folder beside it for the
// originals that strangers displace.
struct TrialFolder {
    TempDir dir;
    fs::path root = fs::canonical(dir.path()) / "root";
    fs::path aside = fs::canonical(dir.path()) / "aside";
    std::vector<std::string> files;
    std::map<std::string, ino_t> original;  // name -> inode
    std::set<ino_t> original_inodes;
    std::set<ino_t> strangers;
    std::mutex lock;  // strangers and aside names, for the swapping thread

    explicit TrialFolder(long count) {
        fs::create_directories(root);
        fs::create_directories(aside);
        for (long i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "file-%05ld.%s", i, kExtensions[i % std::size(kExtensions)]);
            make_file(root / name, std::string(static_cast<std::size_t>(1 + i % 13), 'x'));
            files.emplace_back(name);
            struct stat metadata {};
            ::lstat((root / name).c_str(), &metadata);
            original[name] = metadata.st_ino;
            original_inodes.insert(metadata.st_ino);
        }
    }

    bool is_original(ino_t inode) const { return original_inodes.contains(inode); }

    // Swaps the entry at `path` for a stranger of `kind`; answers whether it did.
    bool swap(fs::path const& path, Stranger kind) {
        std::lock_guard const held(lock);
        auto const target = aside / (std::to_string(strangers.size()) + "-" + path.filename().string());
        ino_t const stranger = swap_in_stranger(path, target, kind);
        if (stranger != 0) strangers.insert(stranger);
        return stranger != 0;
    }
};

// The faults a trial can show, with their counts over all trials.
enum Fault {
    kStrangerMovedByRun,
    kJournalStatesAnotherFile,
    kFailedRunNotTakenBack,
    kLostOrDuplicated,
    kStrangerMovedByUndo,
    kUndoSucceededWithAFileNotBack,
    kFailedUndoNotPutForward,
    kFaultCount
};
constexpr char const* kFaultNames[kFaultCount] = {
    "a stranger moved into a category by the run",
    "a journal move whose destination holds another entry",
    "a failed run left files moved",
    "an entry lost or at two places",
    "a stranger moved out of a category by the undo",
    "an undo that succeeded with a recorded file not back",
    "a failed undo left files restored",
};

struct Tally {
    std::map<std::string, long> trials, succeeded, refused;
    std::map<std::string, std::array<long, kFaultCount>> faults;
};

class RaceTrials : public testing::Test {
protected:
    TempDir m_state_parent;
    fs::path m_state = m_state_parent / "state";
    ScopedEnv m_env{"TAVRELIN_STATE_DIR", m_state.string()};
};

// Every original and every stranger exists exactly once, under the root or aside.
bool nothing_lost(TrialFolder& f) {
    auto inside = locations(f.root);
    auto outside = locations(f.aside);
    auto count = [&](ino_t inode) {
        std::size_t n = 0;
        if (auto found = inside.find(inode); found != inside.end()) n += found->second.size();
        if (auto found = outside.find(inode); found != outside.end()) n += found->second.size();
        return n;
    };
    for (auto const& [name, inode] : f.original)
        if (count(inode) != 1) return false;
    for (auto inode : f.strangers)
        if (count(inode) != 1) return false;
    return true;
}

bool stranger_in_category(TrialFolder& f) {
    auto inside = locations(f.root);
    for (auto inode : f.strangers)
        if (auto found = inside.find(inode); found != inside.end())
            for (auto const& path : found->second)
                if (in_category(path)) return true;
    return false;
}

bool stranger_at_top_level(TrialFolder& f) {
    auto inside = locations(f.root);
    for (auto inode : f.strangers)
        if (auto found = inside.find(inode); found != inside.end())
            for (auto const& path : found->second)
                if (!in_category(path)) return true;
    return false;
}

// Whether `path` holds a regular file of inode `inode`.
bool holds(fs::path const& path, std::uint64_t inode) {
    struct stat metadata {};
    return ::lstat(path.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode) && metadata.st_ino == inode;
}

bool any_original_in_category(TrialFolder& f) {
    auto inside = locations(f.root);
    for (auto const& [name, inode] : f.original)
        if (auto found = inside.find(inode); found != inside.end())
            for (auto const& path : found->second)
                if (in_category(path)) return true;
    return false;
}

// Swaps entries at random moments until `stop`: at most `limit` of them, each the entry of a
// random file at the place `place_of` gives for its name, for a stranger of one of `kinds`.
class Swapper {
public:
    Swapper(TrialFolder& f, std::mt19937_64 random, std::vector<Stranger> kinds,
            std::function<fs::path(std::string const&)> place_of)
        : m_thread([&f, random, kinds = std::move(kinds), place_of = std::move(place_of)](std::stop_token stop) mutable {
              auto pick = [&](long low, long high) { return std::uniform_int_distribution<long>(low, high)(random); };
              long const limit = pick(1, 3);
              for (long done = 0; done < limit && !stop.stop_requested();) {
                  std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 3'000)));
                  auto const& name = f.files[static_cast<std::size_t>(pick(0, static_cast<long>(f.files.size()) - 1))];
                  auto const kind = kinds[static_cast<std::size_t>(pick(0, static_cast<long>(kinds.size()) - 1))];
                  if (f.swap(place_of(name), kind)) ++done;
              }
          }) {}
    void stop() {
        m_thread.request_stop();
        m_thread.join();
    }

private:
    std::jthread m_thread;
};

TEST_F(RaceTrials, NothingUncheckedIsMovedAndNoJournalStatesAMoveThatDidNotHappen) {
    long const trials = from_env("TAVRELIN_RACE_TRIALS", 10);
    long const files = from_env("TAVRELIN_RACE_FILES", 500);
    auto const seed = static_cast<std::uint64_t>(from_env("TAVRELIN_RACE_SEED", std::random_device{}()));
    std::printf("race trials: %ld of %ld files, seed %llu (TAVRELIN_RACE_SEED replays it)\n", trials, files,
                static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    auto pick = [&](long low, long high) { return std::uniform_int_distribution<long>(low, high)(random); };
    constexpr char const* kKinds[] = {"run-hook", "run-timed", "undo-hook", "undo-timed", "kill"};
    Tally tally;

    for (long trial = 0; trial < trials; ++trial) {
        std::string const kind = kKinds[trial % std::size(kKinds)];
        auto const renames = pick(0, 3) == 0 ? Renames::Unsupported : Renames::Atomic;
        auto const stranger = static_cast<Stranger>(pick(0, 2));
        long const at = pick(1, files);  // the hook trials swap before this move call
        TrialFolder f(files);
        ++tally.trials[kind];
        auto& counts = tally.faults[kind];
        std::string const label = "trial " + std::to_string(trial) + ": " + kind + ", " + stranger_label(stranger) +
                                  " at " + std::to_string(at) + ", " + std::string(renames_label(renames));
        auto fault = [&](Fault which) {
            ++counts[which];
            std::printf("%s: %s\n", label.c_str(), kFaultNames[which]);
        };
        SCOPED_TRACE(label);
        auto const move_call = renames == Renames::Atomic ? "rename" : "link";

        if (kind == "run-hook" || kind == "run-timed") {
            auto plan = preview(f.root);
            std::optional<Swapper> swapper;
            ScriptedCalls calls(
                [&](std::string const& op, std::string const& name, int count) {
                    if (kind == "run-hook" && op == move_call && count == at) f.swap(f.root / name, stranger);
                    return 0;
                },
                renames);
            if (kind == "run-timed") {
                swapper.emplace(f, std::mt19937_64(random()),
                                std::vector{Stranger::Folder, Stranger::Link, Stranger::File},
                                [&](std::string const& name) { return f.root / name; });
            }
            auto journal = engine::execute_file_organization(plan, kJournalId, calls);
            if (swapper) swapper->stop();
            if (journal) {
                ++tally.succeeded[kind];
                for (auto const& move : journal->moves)
                    if (!move.inode || !holds(move.destination, *move.inode)) {
                        fault(kJournalStatesAnotherFile);
                        break;
                    }
            } else if (any_original_in_category(f)) {
                fault(kFailedRunNotTakenBack);
            }
            if (stranger_in_category(f)) fault(kStrangerMovedByRun);
        } else if (kind == "undo-hook" || kind == "undo-timed") {
            auto journal = engine::execute_file_organization(preview(f.root), kJournalId).value();
            std::map<std::string, std::string> category_of;
            for (auto const& move : journal.moves) category_of[move.source.filename().string()] = move.category;
            std::optional<Swapper> swapper;
            ScriptedCalls calls(
                [&](std::string const& op, std::string const& name, int count) {
                    if (kind == "undo-hook" && op == move_call && count == at)
                        f.swap(f.root / category_of.at(name) / name, stranger);
                    return 0;
                },
                renames);
            // The undo's check compares an organized file's kind and size only, so a regular file of
            // the same size that takes the name before that check is restored like an edited file:
            // the timed trials swap in folders and links, which no check passes.
            if (kind == "undo-timed") {
                swapper.emplace(f, std::mt19937_64(random()), std::vector{Stranger::Folder, Stranger::Link},
                                [&](std::string const& name) { return f.root / category_of.at(name) / name; });
            }
            auto undone = engine::undo_file_organization(journal, calls);
            if (swapper) swapper->stop();
            if (undone) {
                ++tally.succeeded[kind];
                for (auto const& move : journal.moves)
                    if (!holds(move.source, *move.inode)) {
                        fault(kUndoSucceededWithAFileNotBack);
                        break;
                    }
            } else {
                for (auto const& move : journal.moves)
                    if (holds(move.source, *move.inode)) {
                        fault(kFailedUndoNotPutForward);
                        break;
                    }
            }
            if (stranger_at_top_level(f)) fault(kStrangerMovedByUndo);
        } else {
            auto const& name = f.files[static_cast<std::size_t>(at - 1)];
            auto const kill_at = pick(0, 1) ? std::string("swap:1") : std::string(move_call) + ":" + std::to_string(pick(at, files));
            std::vector<std::string> args = {"run", f.root.string(), kill_at};
            if (renames == Renames::Unsupported) args.push_back("link");
            auto const kept = f.aside / ("killed-" + name);
            args.push_back("swap=" + name + ":" + stranger_label(stranger) + ":" + kept.string());
            int const status = run_crash_helper(args);
            ASSERT_TRUE(WIFSIGNALED(status) || WIFEXITED(status));
            if (fs::exists(kept)) {  // the stranger is whatever else bears the name now
                for (auto const& [inode, paths] : locations(f.root))
                    for (auto const& path : paths)
                        if (fs::path(path).filename() == name && !f.is_original(inode)) f.strangers.insert(inode);
            }
            organizer_commands::settle_interrupted_runs();
            std::vector<std::string> ids;
            if (fs::exists(m_state / "file-organizer"))
                for (auto const& entry : TempDir::names_in(m_state / "file-organizer"))
                    if (entry.size() == 41 && entry.ends_with(".json")) ids.push_back(entry.substr(0, 36));
            ASSERT_LE(ids.size(), 1u);
            if (ids.empty()) {
                ++tally.succeeded[kind];
                if (stranger_in_category(f)) fault(kStrangerMovedByRun);
                if (any_original_in_category(f)) fault(kFailedRunNotTakenBack);
            } else {
                auto journal = organizer_commands::load_organizer_journal(ids.front()).value();
                for (auto const& move : journal.moves)
                    if (!move.inode || !holds(move.destination, *move.inode)) {
                        fault(kJournalStatesAnotherFile);
                        break;
                    }
                if (organizer_commands::undo_with_journal(ids.front())) {
                    ++tally.succeeded[kind];
                    if (any_original_in_category(f) || stranger_in_category(f)) fault(kUndoSucceededWithAFileNotBack);
                } else {
                    ++tally.refused[kind];
                }
                std::error_code ignored;  // a refused undo leaves its journal; the next trial starts without it
                fs::rename(m_state / "file-organizer" / (ids.front() + ".json"),
                           m_state / "file-organizer" / (ids.front() + ".refused"), ignored);
            }
        }
        if (!nothing_lost(f)) fault(kLostOrDuplicated);
    }

    long total = 0;
    for (auto const* kind : kKinds) {
        if (!tally.trials.contains(kind)) continue;
        std::printf("%-10s trials %4ld, succeeded %4ld", kind, tally.trials[kind], tally.succeeded[kind]);
        if (long n = tally.refused[kind]) std::printf(", undo refused %ld", n);
        std::printf("\n");
        for (int fault = 0; fault < kFaultCount; ++fault)
            if (long n = tally.faults[kind][fault]) {
                std::printf("           %4ld x %s\n", n, kFaultNames[fault]);
                total += n;
            }
    }
    std::printf("faults: %ld\n", total);
    EXPECT_EQ(total, 0);
}

}  // namespace
