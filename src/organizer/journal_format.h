// The journal's format: the JSON forms of the organizer's records (a plan's items are a journal's
// moves), the journal file's text and its strict reader. Journals on disk are read by these alone.
#pragma once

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

}  // namespace tavrelin_core::file_organizer
