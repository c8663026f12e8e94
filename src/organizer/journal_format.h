// The journal's format: the JSON forms of the organizer's records (a plan's items are a journal's
// moves), the journal file's text and its strict reader. Journals on disk are read by these alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/text/json.h"
#include "src/organizer/file_organizer.h"

namespace tavrelin_core::file_organizer {

// JSON forms. Items write all seven keys (an absent reason as null); a plan its six keys; a journal
// its five keys, each move with an eighth key "inode" when it is known. Paths are written as their
// bytes.
[[nodiscard]] Json to_json(OrganizationItem const& item);
[[nodiscard]] Json to_json(OrganizationPlan const& plan);
[[nodiscard]] Json to_json(OrganizationJournal const& journal);

// The journal as its file holds it: to_json(journal) indented by two spaces, non-ASCII text as
// UTF-8, quotes, backslashes and control characters escaped, no final line break; the very bytes
// the general JSON writer gives in its strict mode, and the same error text when a path is not UTF-8.
[[nodiscard]] Result<std::string> journal_file_text(OrganizationJournal const& journal);
// Nothing when `text` can stand in a journal (it is UTF-8); else journal_file_text's error text.
[[nodiscard]] Result<void> journal_can_hold(std::string_view text);

// Strict readers: required keys, exact types, integers that fit; unknown keys are skipped and a
// missing or null `reason` means none. An "inode" that is not an unsigned integer is read as none.
// Duplicate keys are refused by parse_json beforehand.
[[nodiscard]] Result<OrganizationItem> item_from_json(Json const& value);
[[nodiscard]] Result<OrganizationJournal> journal_from_json(Json const& value);

// ---- The journal's summary ----
// What a list of runs shows of a journal, kept beside its file as an extended attribute, so that the
// list need not read the moves. It names the size and modification time the file had once written:
// while the file still has both, its text is the one summarised. A file without one (written by
// older code, or on a file system without extended attributes) or whose size or time moved on is
// read in full instead; so is one whose head and end say otherwise, and the newest run always.
inline constexpr char kJournalSummaryAttribute[] = "user.pinuva.journal-summary";

struct JournalSummary {
    std::string journal_id;
    std::string root;
    std::uint64_t moved_count = 0;
    std::uint64_t completed_unix_ms = 0;
    std::uint64_t file_size = 0;    // the file's size once written
    std::int64_t modified_ns = 0;   // its modification time then, in nanoseconds since the epoch

    bool operator==(JournalSummary const&) const = default;
};

// The summary of `journal` written as a file of `file_size` bytes last modified at `modified_ns`.
[[nodiscard]] JournalSummary summarize_journal(OrganizationJournal const& journal, std::uint64_t file_size,
                                               std::int64_t modified_ns);
// Its compact JSON text, and the strict reader of that text.
[[nodiscard]] std::string journal_summary_text(JournalSummary const& summary);
[[nodiscard]] Result<JournalSummary> read_journal_summary(std::string_view text);

}  // namespace tavrelin_core::file_organizer
