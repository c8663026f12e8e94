// The file organizer's four commands, its shared state, and the run and undo with their journals.
// Names: the commands here (organizer_commands::plan_file_organization, ...) share their names with
// the engine's functions (tavrelin_core::file_organizer, written engine:: here), which they call.
//
// plan_file_organization previews a folder and keeps that one plan; execute_file_organization
// takes the plan out (so it runs at most once), moves the files and writes the run's journal;
// get_file_organizer_history lists the newest 20 journals; undo_file_organization moves a
// journal's files back and renames its file to "{id}.restored.json". The journal files are the
// store's (journal_store.h).
// A run writes "{id}.pending.json" (its planned moves) before the first move and "{id}.json" after
// the last, then removes the pending file.
// Threads: the OrganizerPlans lock is held only to empty, fill or take from the map, never during
// file work. The history, the run and the undo wait for a settling under way (see journal_store.h):
// they belong off the main thread, on a pool that may wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/organizer/file_organizer.h"
#include "src/organizer/journal_store.h"
#include "core/base/guarded.h"
#include "core/base/result.h"
#include "core/runtime/runtime.h"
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

// A run of `plan` with its journal recorded before the first move and completed after the last;
// the body of execute_file_organization. Answers the journal or the command's error text. Once the
// journal folder exists, both files are written, and the planned one flushed, on a thread of its
// own while the files are checked (see EarlyJournalFile), so the run waits little for them. With
// `answer`, a run that succeeds also gives the JSON text of its journal's to_json, made on a thread
// of its own as well when the files were as the preview foretold. With `freeing`, what the run made
// for itself is freed on that executor's blocking pool after the run.
[[nodiscard]] tavrelin_core::Result<tavrelin_core::file_organizer::OrganizationJournal> run_with_journal(
    tavrelin_core::file_organizer::OrganizationPlan plan,
    tavrelin_core::file_organizer::DirectoryCalls& calls = tavrelin_core::file_organizer::system_directory_calls(),
    std::string* answer = nullptr, tavrelin_core::Executor* freeing = nullptr);
// The undo of the run `journal_id`, its journal then renamed to "{id}.restored.json"; the body of
// undo_file_organization. Answers the number of the journal's moves or the command's error text.
[[nodiscard]] tavrelin_core::Result<std::uint64_t> undo_with_journal(
    std::string_view journal_id,
    tavrelin_core::file_organizer::DirectoryCalls& calls = tavrelin_core::file_organizer::system_directory_calls());
// The command bodies.
commands::CommandResult plan_file_organization(commands::CommandContext& context);
commands::CommandResult execute_file_organization(commands::CommandContext& context);
commands::CommandResult get_file_organizer_history(commands::CommandContext& context);
commands::CommandResult undo_file_organization(commands::CommandContext& context);

}  // namespace organizer_commands
