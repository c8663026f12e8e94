#include "src/organizer/organizer_commands.h"

#include "core/fs/atomic_file.h"
#include "core/fs/os_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "core/text/json.h"
#include "core/base/random.h"
#include "core/fs/state_dir.h"
#include "core/text/text.h"

namespace organizer_commands {
namespace {

namespace fs = std::filesystem;
namespace engine = tavrelin_core::file_organizer;
using commands::CommandContext;
using commands::CommandResult;
using engine::OrganizationJournal;
using engine::OrganizationPlan;
using tavrelin_core::fail;
using tavrelin_core::Json;
using tavrelin_core::os_error_text;
using tavrelin_core::Result;

constexpr char kUnavailable[] = "Organizer state is unavailable";
constexpr std::size_t kHistoryLength = 20;

std::unexpected<Json> error(std::string text) { return std::unexpected(Json(std::move(text))); }

bool is_folder(fs::path const& path) {
    struct stat metadata {};
    return ::stat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

// Makes `path` and its missing parents (0777, the file-creation mask applies); an existing folder
// is fine. Answers 0 or the error number of the failed creation.
int create_folder_all(fs::path const& path) {
    if (path.empty()) return 0;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    int error_number = errno;
    if (error_number != ENOENT) return is_folder(path) ? 0 : error_number;
    auto parent = path.parent_path();
    if (parent.empty() || parent == path) return error_number;
    if (int parent_error = create_folder_all(parent)) return parent_error;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    error_number = errno;
    return is_folder(path) ? 0 : error_number;
}

// The organizer's texts of a failed journal write: "Could not {verb} the organizer journal ({system text})".
std::string journal_write_error(tavrelin_core::ReplaceFailure const& failure) {
    auto verb = failure.step == tavrelin_core::ReplaceStep::SetMode  ? "protect"
                : failure.step == tavrelin_core::ReplaceStep::Rename ? "commit"
                                                                     : "save";
    return std::string("Could not ") + verb + " the organizer journal (" + os_error_text(failure.error_number) + ")";
}

}  // namespace

bool valid_journal_id(std::string_view journal_id) {
    return journal_id.size() == 36 && std::all_of(journal_id.begin(), journal_id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
           });
}

fs::path organizer_journal_dir() { return tavrelin_core::state_dir_for(tavrelin_core::kProfile) / "file-organizer"; }

Result<fs::path> organizer_journal_path(std::string_view journal_id) {
    if (!valid_journal_id(journal_id)) return fail("Invalid organizer journal id");
    return organizer_journal_dir() / (std::string(journal_id) + ".json");
}

Result<OrganizationJournal> load_organizer_journal(std::string_view journal_id) {
    auto path = TRY(organizer_journal_path(journal_id));
    auto text = tavrelin_core::read_whole(path);
    if (!text) return fail("Could not read the organizer journal (" + os_error_text(text.error().error_number) + ")");
    auto parsed = tavrelin_core::parse_json(*text, tavrelin_core::Duplicates::Refuse);
    if (!parsed) return fail("Could not decode the organizer journal (" + parsed.error() + ")");
    auto decoded = engine::journal_from_json(*parsed);
    if (!decoded) return fail("Could not decode the organizer journal (" + decoded.error() + ")");
    if (decoded->journal_id != journal_id) return fail("Organizer journal identity mismatch");
    return std::move(decoded).value();
}

Result<void> persist_organizer_journal(OrganizationJournal const& journal) {
    auto folder = organizer_journal_dir();
    if (int error_number = create_folder_all(folder))
        return fail("Could not create the local organizer journal folder (" + os_error_text(error_number) + ")");
    if (::chmod(folder.c_str(), 0700) != 0)
        return fail("Could not protect the organizer journal folder (" + os_error_text(errno) + ")");
    auto path = TRY(organizer_journal_path(journal.journal_id));

    std::string bytes;
    try {
        // Strict: a path that is not UTF-8 fails here instead of being written altered.
        bytes = engine::to_json(journal).dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (Json::exception const& failure) {
        return fail("Could not encode the organizer journal (" + std::string(failure.what()) + ")");
    }

    // Flushed before the rename, so a committed journal is never found empty after a power cut.
    return tavrelin_core::atomic_replace(path, bytes,
                                         tavrelin_core::ReplaceOptions{.durability = tavrelin_core::Durability::Flush,
                                                                       .exact_mode = true,
                                                                       .error_text = journal_write_error});
}

CommandResult plan_file_organization(CommandContext& context) {
    auto root = tavrelin_core::trim_unicode(context.text("root"));
    auto plan = engine::plan_file_organization(root);
    if (!plan) return error(plan.error().text());
    auto plan_id = tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4());

    auto* state = context.state<OrganizerPlans>();
    if (state == nullptr || state->plans.poisoned()) return error(kUnavailable);
    state->plans.with_lock([&](auto& plans) {
        plans.clear();
        plans.emplace(plan_id, *plan);
    });

    Json answer = Json::object();
    answer["plan_id"] = plan_id;
    auto fields = engine::to_json(*plan);
    for (auto& [key, value] : fields.items()) answer[key] = std::move(value);
    return answer;
}

CommandResult execute_file_organization(CommandContext& context) {
    auto* state = context.state<OrganizerPlans>();
    if (state == nullptr || state->plans.poisoned()) return error(kUnavailable);
    auto plan = state->plans.with_lock([&](auto& plans) -> std::optional<OrganizationPlan> {
        auto node = plans.extract(context.text("planId"));
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    });
    if (!plan) return error("This preview expired; create a new preview before moving files");

    auto journal_id = tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4());
    auto journal = engine::execute_file_organization(std::move(*plan), journal_id);
    if (!journal) return error(journal.error().text());

    if (auto saved = persist_organizer_journal(*journal); !saved) {
        // No moved file may stay without a journal: take the run back at once.
        auto undone = engine::undo_file_organization(*journal);
        if (undone) return error(saved.error() + "; no files were changed");
        return error(saved.error() + "; automatic rollback also failed (" + undone.error().text() + ")");
    }
    return engine::to_json(*journal);
}

CommandResult get_file_organizer_history(CommandContext&) {
    auto folder = organizer_journal_dir();
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing) {
        if (errno == ENOENT) return Json::array();
        return error("Could not read organizer history (" + os_error_text(errno) + ")");
    }

    struct Row {
        std::string journal_id;
        fs::path root;
        std::uint64_t moved_count;
        std::uint64_t completed_unix_ms;
    };
    std::vector<Row> rows;
    // Only "{id}.json" names: temporary files and undone runs ("{id}.restored.json") never fit.
    while (dirent* entry = ::readdir(listing.get())) {
        std::string_view name(entry->d_name);
        if (name.size() != 41 || !name.ends_with(".json") || !valid_journal_id(name.substr(0, 36))) continue;
        auto journal = load_organizer_journal(name.substr(0, 36));
        if (!journal) continue;  // one bad file never hides the others
        rows.push_back({journal->journal_id, journal->root, journal->moves.size(), journal->completed_unix_ms});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](Row const& a, Row const& b) { return a.completed_unix_ms > b.completed_unix_ms; });
    if (rows.size() > kHistoryLength) rows.resize(kHistoryLength);

    Json answer = Json::array();
    for (auto const& row : rows) {
        Json entry = Json::object();
        entry["journal_id"] = row.journal_id;
        entry["root"] = row.root.native();
        entry["moved_count"] = row.moved_count;
        entry["completed_unix_ms"] = row.completed_unix_ms;
        answer.push_back(std::move(entry));
    }
    return answer;
}

CommandResult undo_file_organization(CommandContext& context) {
    auto const& journal_id = context.text("journalId");
    auto journal = load_organizer_journal(journal_id);
    if (!journal) return error(journal.error());
    if (auto undone = engine::undo_file_organization(*journal); !undone) return error(undone.error().text());

    // The id was checked by the load. A failed rename leaves the run listed; the files are back either way.
    auto folder = organizer_journal_dir();
    (void)::rename((folder / (journal_id + ".json")).c_str(), (folder / (journal_id + ".restored.json")).c_str());
    return Json(journal->moves.size());
}

}  // namespace organizer_commands
