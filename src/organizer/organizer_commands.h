// The file organizer's four commands, its shared state and its journal store.
//
// plan_file_organization previews a folder and keeps that one plan; execute_file_organization
// takes the plan out (so it runs at most once), moves the files and writes the run's journal;
// get_file_organizer_history lists the newest 20 journals; undo_file_organization moves a
// journal's files back and renames its file to "{id}.restored.json".
// Threads: all four are synchronous commands on the main thread. The OrganizerPlans lock is held
// only to empty, fill or take from the map, never during file work.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/organizer/file_organizer.h"
#include "core/base/guarded.h"
#include "core/base/result.h"
#include "src/bridge/commands.h"

namespace organizer_commands {

// Shared state: the newest preview by plan identifier (at most one plan). Nothing is persisted.
struct OrganizerPlans {
    tavrelin_core::Guarded<std::unordered_map<std::string, tavrelin_core::file_organizer::OrganizationPlan>> plans;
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
// Writes the journal's file: the folder made and set to 0700, then "{id}.json" replaced whole
// (tavrelin_core::atomic_replace: a temporary file of mode 0600 written, flushed and renamed onto
// it). A failure removes the temporary file.
[[nodiscard]] tavrelin_core::Result<void> persist_organizer_journal(
    tavrelin_core::file_organizer::OrganizationJournal const& journal);

// The command bodies.
commands::CommandResult plan_file_organization(commands::CommandContext& context);
commands::CommandResult execute_file_organization(commands::CommandContext& context);
commands::CommandResult get_file_organizer_history(commands::CommandContext& context);
commands::CommandResult undo_file_organization(commands::CommandContext& context);

}  // namespace organizer_commands
