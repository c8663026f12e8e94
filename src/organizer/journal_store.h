// The organizer's journal store: the folder "file-organizer" of the state directory and its files.
//
// "{id}.json" is the journal of a run that has not been undone, "{id}.restored.json" one undone,
// "{id}.tmp" a journal being written (left by a failed write), "{id}.pending.json" the planned moves
// of a run under way. A pending file left by a run that never finished is settled from what is on
// disk: after start-up's window (start_settling) and again at the next history read, run or undo,
// and the run is listed. No journal is larger than a run of the preview's 10,000 files can write; a
// larger pending file is left in place, unread, and named on standard error.
// Threads: the journal folder's lock is held across the settling and the history's reading, so the
// history, the run and the undo wait there for a settling under way: they belong off the main
// thread, on a pool that may wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/unique_fd.h"
#include "core/fs/atomic_file.h"
#include "src/organizer/file_organizer.h"
#include "src/organizer/journal_format.h"

namespace shell {
class App;
}

namespace organizer_commands {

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
// and modification time stay the same. A file not known yet is listed from its summary when it has
// one that holds (see JournalSummary) and its head and end agree with it; of the others, only the
// files the answer needs are read in full, taken newest first by the completion time their end
// states. The first row, the run the page offers to undo, is always a file read in full: a newest
// file that does not load is left out and the next takes its place. No journal folder gives none.
[[nodiscard]] tavrelin_core::Result<std::vector<OrganizationHistoryEntry>> organizer_history();

// Settles every pending journal whose run is no longer under way (its file is not locked): writes
// "{id}.json" with the moves found done, when there are any, and removes the pending file. One
// that cannot be settled now stays for a later attempt.
void settle_interrupted_runs();
// Settles them on the application's blocking pool, for start-up once its window is shown; the
// organizer's commands wait for it before they read or change a journal.
void start_settling(shell::App& app);

// Renames the journal "{id}.json" of an undone run to "{id}.restored.json"; a failure is ignored.
void mark_journal_restored(std::string_view journal_id);

// ---- What a run uses to record itself ----

// The largest journal a run writes, and so the largest file read as one. A run moves at most the
// preview's kEntryLimit files and its journal holds one move for each: about 250 bytes of keys,
// numbers and indentation beside the move's two paths (10,000 moves in a home folder make ~4 MB).
// 2,048 bytes a move leave room for paths of ~900 bytes each; a run whose journal would be larger
// refuses before its first move, so no journal of ours is ever larger, and reading one costs at
// most a few seconds off the main thread, never the 22 s and 665 MB a 123 MB file took.
inline constexpr std::size_t kJournalByteLimit = tavrelin_core::file_organizer::kEntryLimit * 2'048;
// A pending journal records its completion time as 0; complete, the time takes up to 20 digits.
inline constexpr std::size_t kCompletionTimeRoom = 19;

// "Could not encode the organizer journal ({text})".
[[nodiscard]] std::string journal_encode_error(std::string const& text);
// "{journal_id}.pending.json".
[[nodiscard]] std::string pending_journal_name(std::string_view journal_id);
// Writes the planned journal of a run as its pending file, the ordinary way, leaving room for the
// completion time; the file is locked (flock) before it takes its name and handed out open in
// `locked`, so that no settling touches a run that is under way.
[[nodiscard]] tavrelin_core::Result<void> write_pending_journal(
    tavrelin_core::file_organizer::OrganizationJournal const& planned, tavrelin_core::UniqueFd& locked);
// Settles the pending file of a run that failed (what stayed moved is recorded, or the file goes).
void settle_failed_run(std::string const& journal_id);

// Whether a pending file's removal is flushed. After a committed journal it need not be: a removal
// lost to a power cut brings the file back, and the settling removes it again since the journal
// exists. After a run taken back it must be, or the file could come back and claim the moves of a
// later run of the same files.
enum class Flush { No, Yes };
void remove_pending_journal(std::string_view journal_id, Flush flush);

// A journal file written before it is needed: an unnamed file of the journal folder (O_TMPFILE)
// with its write-back started, so the disk takes it while the run goes on and flushing it later
// costs little. Named, it takes the name "{id}.tmp" and is renamed onto its journal name, as
// persist_organizer_journal does it, with the same error texts; unnamed, nothing of it stays on disk.
class EarlyJournalFile {
public:
    // Writes `bytes`; nothing when the journal folder does not exist yet or no such file can be made.
    void write(std::string_view bytes);
    [[nodiscard]] bool written() const { return static_cast<bool>(m_file); }
    // Flushes what was written ahead of name(), which then finds nothing left to write; a file
    // that cannot be flushed is dropped, and the journal is written the ordinary way.
    void flush();
    // Appends `bytes` to what was written.
    tavrelin_core::Result<void> append(std::string_view bytes, std::string const& journal_id, std::string const& name);
    // Flushes the file and gives it the journal name `name`; with `locked`, it is locked (flock)
    // before it takes a name and handed out open; with `summarized`, the journal it now holds, its
    // summary is kept beside it. None when it cannot take the name "{id}.tmp" (one left by an
    // earlier failure, or no /proc): the caller writes the journal the ordinary way.
    std::optional<tavrelin_core::Result<void>> name(
        std::string const& journal_id, std::string const& name, tavrelin_core::UniqueFd* locked = nullptr,
        tavrelin_core::file_organizer::OrganizationJournal const* summarized = nullptr);
    // Drops the file unnamed; nothing of it stays.
    void drop();

private:
    tavrelin_core::Result<void> failed(tavrelin_core::ReplaceStep step, int error_number, std::string const& journal_id,
                                       std::string const& name);

    tavrelin_core::UniqueFd m_folder;
    tavrelin_core::UniqueFd m_file;
};

}  // namespace organizer_commands
