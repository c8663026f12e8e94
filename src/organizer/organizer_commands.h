// The file organizer's four commands, its shared state and its journal store.
//
// plan_file_organization previews a folder and keeps that one plan; execute_file_organization
// takes the plan out (so it runs at most once), moves the files and writes the run's journal;
// get_file_organizer_history lists the newest 20 journals; undo_file_organization moves a
// journal's files back and renames its file to "{id}.restored.json".
// A run writes "{id}.pending.json" (its planned moves) before the first move and "{id}.json" after
// the last, then removes the pending file. A pending file left by a run that never finished is
// settled from what is on disk: after start-up's window (start_settling) and again at the next
// history read, run or undo, and the run is listed. No journal is larger than a run of the
// preview's 10,000 files can write; a larger pending file is left in place, unread, and named on
// standard error.
// Threads: the OrganizerPlans lock is held only to empty, fill or take from the map, never during
// file work. The journal folder's lock is held across the settling and the history's reading, so
// the history, the run and the undo wait there for a settling under way: they belong off the main
// thread, on a pool that may wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/organizer/file_organizer.h"
#include "core/base/guarded.h"
#include "core/base/result.h"
#include "src/bridge/commands.h"

namespace organizer_commands {

// Shared state: the newest preview by plan identifier (at most one plan). Nothing is persisted.
// Each operation takes the one lock for its own run only; a lock poisoned by a failed task
// answers kUnavailable from then on.
class OrganizerPlans {
public:
    static constexpr std::string_view kStateName = "Organizer";
    static constexpr std::string_view kUnavailable = "Organizer state is unavailable";

    // Keeps `plan` under `plan_id` as the only plan.
    [[nodiscard]] tavrelin_core::Result<void> remember(std::string plan_id,
                                                       tavrelin_core::file_organizer::OrganizationPlan plan);
    // Takes the plan of `plan_id` out, so it runs at most once; none when there is no such plan.
    [[nodiscard]] tavrelin_core::Result<std::optional<tavrelin_core::file_organizer::OrganizationPlan>> take(
        std::string const& plan_id);

private:
    // Tests poison the lock as a failing task would.
    friend struct OrganizerPlansFault;

    tavrelin_core::Guarded<std::unordered_map<std::string, tavrelin_core::file_organizer::OrganizationPlan>> m_plans;
};

// Whether `journal_id` is exactly 36 bytes, each an ASCII letter, digit or "-".
[[nodiscard]] bool valid_journal_id(std::string_view journal_id);

// The state directory joined with "file-organizer"; creates nothing.
[[nodiscard]] std::filesystem::path organizer_journal_dir();
// "{journal_id}.json" in the journal folder, or "Invalid organizer journal id".
[[nodiscard]] tavrelin_core::Result<std::filesystem::path> organizer_journal_path(std::string_view journal_id);
// The journal of `journal_id` read from its file.
[[nodiscard]] tavrelin_core::Result<tavrelin_core::file_organizer::OrganizationJournal> load_organizer_journal(
    std::string_view journal_id);
// Writes the journal's file: the folder made and set to 0700 (through a handle; a symbolic link in
// its place is refused), "{id}.tmp" written, flushed and set to 0600, then renamed to "{id}.json".
// A temporary file left by a failure stays.
[[nodiscard]] tavrelin_core::Result<void> persist_organizer_journal(
    tavrelin_core::file_organizer::OrganizationJournal const& journal);

// A run of `plan` with its journal recorded before the first move and completed after the last;
// the body of execute_file_organization. Answers the journal or the command's error text. Once the
// journal folder exists, both files are written, and the planned one flushed, on a thread of its
// own while the files are checked (see EarlyJournalFile), so the run waits little for them. With
// `answer`, a run that succeeds also gives to_json of its journal, made on that thread as well when
// the files were as the preview foretold.
[[nodiscard]] tavrelin_core::Result<tavrelin_core::file_organizer::OrganizationJournal> run_with_journal(
    tavrelin_core::file_organizer::OrganizationPlan plan,
    tavrelin_core::file_organizer::DirectoryCalls& calls = tavrelin_core::file_organizer::system_directory_calls(),
    tavrelin_core::Json* answer = nullptr);
// The undo of the run `journal_id`, its journal then renamed to "{id}.restored.json"; the body of
// undo_file_organization. Answers the number of the journal's moves or the command's error text.
[[nodiscard]] tavrelin_core::Result<std::uint64_t> undo_with_journal(
    std::string_view journal_id,
    tavrelin_core::file_organizer::DirectoryCalls& calls = tavrelin_core::file_organizer::system_directory_calls());
// One row of the history: a run that has not been undone.
struct OrganizationHistoryEntry {
    std::string journal_id;
    std::filesystem::path root;
    std::uint64_t moved_count = 0;
    std::uint64_t completed_unix_ms = 0;
};
// The newest 20 runs, newest first (equal times in the folder's listing order), after settling the
// pending journals; the body of get_file_organizer_history. A file that is not a readable journal
// of its name is left out. What was read is kept and used again while a file's device, inode, size
// and modification time stay the same; of the others, only the files the answer needs are read in
// full, taken newest first by the completion time their end states. No journal folder gives none.
[[nodiscard]] tavrelin_core::Result<std::vector<OrganizationHistoryEntry>> organizer_history();

// Settles every pending journal whose run is no longer under way (its file is not locked): writes
// "{id}.json" with the moves found done, when there are any, and removes the pending file. One
// that cannot be settled now stays for a later attempt.
void settle_interrupted_runs();
// Settles them on the application's blocking pool, for start-up once its window is shown; the
// organizer's commands wait for it before they read or change a journal.
void start_settling(shell::App& app);

// The command bodies.
commands::CommandResult plan_file_organization(commands::CommandContext& context);
commands::CommandResult execute_file_organization(commands::CommandContext& context);
commands::CommandResult get_file_organizer_history(commands::CommandContext& context);
commands::CommandResult undo_file_organization(commands::CommandContext& context);

}  // namespace organizer_commands
