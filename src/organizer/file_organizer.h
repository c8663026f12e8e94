// The file organizer's engine: sorts the top-level files of one chosen folder into category
// subfolders of that folder, in three steps: a preview that changes nothing, a run that moves the
// ready files and never replaces anything, and an undo of a run from its journal. The three share
// their names with the commands of organizer_commands.h, which call them.
//
//   auto plan = TRY(plan_file_organization(root_text));        // reads only
//   auto journal = TRY(execute_file_organization(plan, id));   // moves; rolls back on failure
//   TRY(undo_file_organization(journal));                      // checks everything, then moves back
//
// Threads: plain synchronous calls on the caller's thread; no state, no lock, no thread.
// Moves go through directory handles (see organizer_calls.h): one renameat2 with RENAME_NOREPLACE
// each, or where the file system lacks it a hard link and a checked removal of the old name. The
// folder may change at any moment, so the run and the undo examine every file again before they
// move anything, and after each move look at what arrived: an entry that took a file's name
// between its check and its move is put back, and the run or undo ends as though its check had
// found the change.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/organizer/organizer_calls.h"
#include "core/base/result.h"

namespace tavrelin_core::file_organizer {

// The most entries a preview reads from a folder; so also the most files one run moves.
inline constexpr std::size_t kEntryLimit = 10'000;

// Whether an item can be moved ("ready") or not ("conflict").
enum class OrganizationStatus { Ready, Conflict };

// One top-level file of the chosen folder and where it would go.
struct OrganizationItem {
    std::filesystem::path source;       // the folder joined with the file's name
    std::filesystem::path destination;  // the folder joined with `category` and the file's name
    std::string category;               // one of the ten category names
    std::uint64_t size_bytes = 0;
    std::uint64_t modified_unix_ms = 0;
    OrganizationStatus status = OrganizationStatus::Ready;  // Conflict exactly when `reason` is set
    std::optional<std::string> reason;                      // "category_unavailable" or "destination_exists"
    // The file's inode number when known (the preview reads it, the run reads it again). Only a
    // journal writes it: it tells a file of the run from another that took one of its names.
    std::optional<std::uint64_t> inode;

    bool operator==(OrganizationItem const&) const = default;
};

// The result of a preview.
struct OrganizationPlan {
    std::uint32_t schema_version = 1;
    std::filesystem::path root;           // the canonical folder
    std::vector<OrganizationItem> items;  // every eligible file, by file name in byte order
    std::uint64_t ready_count = 0;
    std::uint64_t conflict_count = 0;
    std::uint64_t skipped_count = 0;  // listing entries left out by the skip rules
};

// The record of one carried-out run.
struct OrganizationJournal {
    std::uint32_t schema_version = 1;
    std::string journal_id;
    std::filesystem::path root;
    std::vector<OrganizationItem> moves;  // the moved items, in plan order
    std::uint64_t completed_unix_ms = 0;
};

// The error of every engine function: one message shown to the user unchanged.
class OrganizerError {
public:
    explicit OrganizerError(std::string message) : m_text(std::move(message)) {}
    // "Could not {action} {path} ({system text of error_number})".
    [[nodiscard]] static OrganizerError io(std::string_view action, std::filesystem::path const& path,
                                           int error_number);
    [[nodiscard]] std::string const& text() const { return m_text; }

private:
    std::string m_text;
};

template <class T>
using OrganizerResult = std::expected<T, OrganizerError>;

// The canonical path of `root` when it is a real folder (not a link to one) and not "/".
[[nodiscard]] OrganizerResult<std::filesystem::path> canonical_folder(std::filesystem::path const& root);

// The category of a file by the extension of its name; "Other" when none fits.
[[nodiscard]] std::string_view category_for(std::filesystem::path const& file);

// True when nothing exists at root/category or a real folder does; false for anything else.
[[nodiscard]] OrganizerResult<bool> category_available(std::filesystem::path const& root, std::string_view category);

// True when anything exists at `path`, a dangling symbolic link included.
[[nodiscard]] OrganizerResult<bool> path_occupied(std::filesystem::path const& path);

// The modification time in milliseconds since the epoch; 0 before the epoch, saturating above.
[[nodiscard]] std::uint64_t modified_unix_ms(struct stat const& metadata);

// The preview of `root`: reads only.
[[nodiscard]] OrganizerResult<OrganizationPlan> plan_file_organization(std::string_view root);

// Nothing when `item` may be moved now from `folder` (the canonical folder).
[[nodiscard]] OrganizerResult<void> validate_ready_item(std::filesystem::path const& folder,
                                                        OrganizationItem const& item);

// Called once every item passed its checks and the category folders exist, right before the first
// move, with the journal of every planned move (each with its inode, completed_unix_ms 0). Its
// error ends the run with nothing moved. The caller records it, so that a run cut short can be
// settled later by settle_interrupted_run.
using BeforeMoves = std::function<OrganizerResult<void>(OrganizationJournal const& planned)>;

// Moves every ready item of `plan` into its category folder. On a failed move, or a move that
// carried another entry than the one checked (that entry is put back; "{source} changed after the
// preview; ..."), the moves already made are taken back; a move back that fails leaves that file
// where it is and is written to standard error as one line.
[[nodiscard]] OrganizerResult<OrganizationJournal> execute_file_organization(
    OrganizationPlan plan, std::string journal_id, DirectoryCalls& calls = system_directory_calls(),
    BeforeMoves const& before_moves = {});

// Moves every file of `journal` back, after checking that all of them can go back. A file already
// back at its source with the journal's inode (an earlier undo was cut short) counts as restored.
// On a failed move, or one that carried another entry than the organized file checked (that entry
// is put back; "Files cannot be restored because an organized file changed"), the files this call
// restored are put forward again (failures of that go to standard error).
[[nodiscard]] OrganizerResult<void> undo_file_organization(OrganizationJournal const& journal,
                                                           DirectoryCalls& calls = system_directory_calls());

// The journal of a run that ended before it answered (its process was killed, or its roll-back
// failed), from what is on disk: of the `planned` moves, those whose file lies at its destination
// with the recorded inode. A move cut short between its hard link and the removal of the old name
// is taken back (the new name is removed). Another entry at a destination whose source name is free
// was swapped in before its move, which the run did not live to see: it is put back (and named on
// standard error). completed_unix_ms is the latest change time of the moved files. The moves may
// come out empty.
[[nodiscard]] OrganizerResult<OrganizationJournal> settle_interrupted_run(
    OrganizationJournal const& planned, DirectoryCalls& calls = system_directory_calls());

}  // namespace tavrelin_core::file_organizer
