#include "src/organizer/organizer_commands.h"

#include "core/base/unique_fd.h"
#include "core/fs/atomic_file.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

constexpr std::size_t kHistoryLength = 20;
constexpr std::string_view kPendingSuffix = ".pending.json";
// The largest journal file read. A run moves at most 10,000 files; even with source and destination
// paths near the system's 4,096-byte limit its journal stays below 100 MiB. Anything larger is not
// a journal of ours.
constexpr std::size_t kJournalByteLimit = std::size_t{128} << 20;
using tavrelin_core::UniqueFd;

// The system's text of an error number, as the organizer's messages carry it.
std::string system_text(int error_number) { return os_error_text(error_number); }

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

// Opens the journal folder for reading and changing through its handle, never through a symbolic
// link in its place (ELOOP then). Answers the handle or the error number.
std::expected<UniqueFd, int> open_journal_folder() {
    return tavrelin_core::open_folder_no_follow(AT_FDCWD, organizer_journal_dir());
}

// The text of a failed no-follow open: a link in the place of a folder or file is named as such.
std::string open_error_text(int error_number) {
    if (error_number == ELOOP) return "a symbolic link is in its place";
    return system_text(error_number);
}

// The organizer's texts of a failed journal write: "Could not {verb} the organizer journal ({reason})".
std::string journal_write_error(tavrelin_core::ReplaceFailure const& failure) {
    using tavrelin_core::ReplaceStep;
    auto verb = failure.step == ReplaceStep::SetMode ? "protect" : failure.step == ReplaceStep::Rename ? "commit" : "save";
    auto reason = failure.not_regular ? std::string("not a regular file") : open_error_text(failure.error_number);
    return std::string("Could not ") + verb + " the organizer journal (" + reason + ")";
}

// Opens the journal file `name` of the folder without following a link and without blocking (a
// FIFO in its place would otherwise wait for a writer). Answers the handle or the error's text.
Result<UniqueFd> open_journal_file(int folder, std::string const& name) {
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(open_error_text(errno));
    return fd;
}

// The whole content of an open journal file, when it is a regular file within the size bound.
Result<std::string> read_journal_file(int fd) {
    auto content = tavrelin_core::read_whole(
        fd, {.regular_only = true, .max_bytes = kJournalByteLimit});
    if (content) return std::move(*content);
    switch (content.error().kind) {
        case tavrelin_core::ReadError::Kind::NotRegular: return fail("not a regular file");
        case tavrelin_core::ReadError::Kind::TooLarge:
            return fail("larger than " + std::to_string(kJournalByteLimit) + " bytes");
        default: return fail(system_text(content.error().error_number));
    }
}

// Decodes a journal file's content and checks that it is the journal of `journal_id`.
Result<OrganizationJournal> decode_journal(std::string const& text, std::string_view journal_id) {
    auto parsed = tavrelin_core::parse_json(text, tavrelin_core::Duplicates::Refuse);
    if (!parsed) return fail("Could not decode the organizer journal (" + parsed.error() + ")");
    auto decoded = engine::journal_from_json(*parsed);
    if (!decoded) return fail("Could not decode the organizer journal (" + decoded.error() + ")");
    if (decoded->journal_id != journal_id) return fail("Organizer journal identity mismatch");
    return std::move(decoded).value();
}

// The journal `journal_id` read from the file `name` of the open journal folder.
Result<OrganizationJournal> load_journal_at(int folder, std::string_view journal_id, std::string const& name) {
    auto read_failed = [](std::string const& text) { return fail("Could not read the organizer journal (" + text + ")"); };
    auto fd = open_journal_file(folder, name);
    if (!fd) return read_failed(fd.error());
    auto text = read_journal_file(fd->get());
    if (!text) return read_failed(text.error());
    return decode_journal(*text, journal_id);
}

// The journal as pretty JSON, strict: a path that is not UTF-8 fails here instead of being written altered.
Result<std::string> encode_journal(Json const& journal) {
    try {
        return journal.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (Json::exception const& failure) {
        return fail("Could not encode the organizer journal (" + std::string(failure.what()) + ")");
    }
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
    TRY(organizer_journal_path(journal_id));
    auto folder = open_journal_folder();
    if (!folder) return fail("Could not read the organizer journal (" + open_error_text(folder.error()) + ")");
    return load_journal_at(folder->get(), journal_id, std::string(journal_id) + ".json");
}

namespace {

// Writes `journal` to the file `name` of the journal folder by way of "{id}.tmp" (see
// persist_organizer_journal). With `locked`, the file is locked (flock) before it takes its name
// and handed out still open, so that no settling touches a run that is under way.
Result<void> write_journal_file(OrganizationJournal const& journal, std::string const& name,
                                UniqueFd* locked = nullptr) {
    auto folder_path = organizer_journal_dir();
    if (int error_number = create_folder_all(folder_path))
        return fail("Could not create the local organizer journal folder (" + system_text(error_number) + ")");
    // Protected through its handle: a link in its place is refused and its target left as it is.
    auto protect_failed = [](std::string const& text) {
        return fail("Could not protect the organizer journal folder (" + text + ")");
    };
    auto folder = open_journal_folder();
    if (!folder) return protect_failed(open_error_text(folder.error()));
    if (::fchmod(folder->get(), 0700) != 0) return protect_failed(system_text(errno));
    TRY(organizer_journal_path(journal.journal_id));
    auto bytes = TRY(encode_journal(engine::to_json(journal)));
    // Written as "{id}.tmp", flushed (a committed journal is never found empty after a power cut),
    // protected, and renamed into place, all through the folder's handle.
    tavrelin_core::ReplaceOptions options{
        .exact_mode = true,
        .error_text = journal_write_error,
        .at = folder->get(),
        .fixed_temporary = journal.journal_id + ".tmp",
    };
    options.temporary_name = tavrelin_core::TemporaryName::Fixed;
    if (locked != nullptr) {
        // Locked before it takes its name, so no settling ever reads a run that is under way.
        options.before_rename = [](int fd) { return ::flock(fd, LOCK_EX) == 0 ? 0 : errno; };
        options.keep_open = locked;
    }
    return tavrelin_core::atomic_replace(name, bytes, options);
}

std::string pending_name(std::string_view journal_id) { return std::string(journal_id) + std::string(kPendingSuffix); }

void remove_pending(std::string_view journal_id) {
    auto folder = open_journal_folder();
    if (!folder) return;
    (void)::unlinkat(folder->get(), pending_name(journal_id).c_str(), 0);
    (void)::fsync(folder->get());
}

// Settles the pending journal `journal_id`, whose file `pending` is open and locked by the caller.
void settle_pending(int folder, std::string const& journal_id, int pending) {
    struct stat metadata {};
    // The run was complete and only the pending file's removal is missing.
    if (::fstatat(folder, (journal_id + ".json").c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0) {
        (void)::unlinkat(folder, pending_name(journal_id).c_str(), 0);
        return;
    }
    auto text = read_journal_file(pending);
    if (!text) return;
    auto planned = decode_journal(*text, journal_id);
    if (!planned) return;
    auto settled = engine::settle_interrupted_run(*planned);
    if (!settled) return;
    if (!settled->moves.empty() && !persist_organizer_journal(*settled)) return;
    (void)::unlinkat(folder, pending_name(journal_id).c_str(), 0);
    (void)::fsync(folder);
}

// The names of the journal folder's entries that pass `keep`. Read whole before anything changes
// the folder. Empty when the folder cannot be listed.
template <class Keep>
std::expected<std::vector<std::string>, int> list_journal_folder(int folder, Keep keep) {
    int listing_fd = ::dup(folder);
    if (listing_fd < 0) return std::unexpected(errno);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);
    if (!listing) {
        int error_number = errno;
        ::close(listing_fd);
        return std::unexpected(error_number);
    }
    ::rewinddir(listing.get());
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing.get()))
        if (keep(std::string_view(entry->d_name))) names.emplace_back(entry->d_name);
    return names;
}

}  // namespace

Result<void> persist_organizer_journal(OrganizationJournal const& journal) {
    return write_journal_file(journal, journal.journal_id + ".json");
}

void settle_interrupted_runs() {
    auto folder = open_journal_folder();
    if (!folder) return;
    auto names = list_journal_folder(folder->get(), [](std::string_view name) {
        return name.size() == 36 + kPendingSuffix.size() && name.ends_with(kPendingSuffix) &&
               valid_journal_id(name.substr(0, 36));
    });
    if (!names) return;
    for (auto const& name : *names) {
        auto pending = open_journal_file(folder->get(), name);
        // A run under way holds its pending file locked; the lock ends with its process.
        if (!pending || ::flock(pending->get(), LOCK_EX | LOCK_NB) != 0) continue;
        settle_pending(folder->get(), name.substr(0, 36), pending->get());
    }
}

Result<OrganizationJournal> run_with_journal(OrganizationPlan plan, engine::DirectoryCalls& calls) {
    auto journal_id = tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4());
    UniqueFd pending;
    auto record = [&](OrganizationJournal const& planned) -> engine::OrganizerResult<void> {
        if (auto saved = write_journal_file(planned, pending_name(journal_id), &pending); !saved)
            return std::unexpected(engine::OrganizerError(saved.error() + "; no files were changed"));
        return {};
    };
    auto journal = engine::execute_file_organization(std::move(plan), journal_id, calls, record);
    if (!journal) {
        // Rolled back as far as it went: what stayed moved is recorded, or the pending file goes.
        // The lock stays with `pending` (opened for writing); the settling reads through a handle of its own.
        if (auto folder = open_journal_folder(); pending && folder) {
            if (auto reading = open_journal_file(folder->get(), pending_name(journal_id)))
                settle_pending(folder->get(), journal_id, reading->get());
        }
        return fail(journal.error().text());
    }

    if (auto saved = persist_organizer_journal(*journal); !saved) {
        // No moved file may stay without a journal: take the run back at once. If that fails too,
        // the pending file stays and the run is settled and listed later.
        auto undone = engine::undo_file_organization(*journal, calls);
        if (!undone) return fail(saved.error() + "; automatic rollback also failed (" + undone.error().text() + ")");
        remove_pending(journal_id);
        return fail(saved.error() + "; no files were changed");
    }
    remove_pending(journal_id);
    return std::move(journal).value();
}

Result<std::uint64_t> undo_with_journal(std::string_view journal_id, engine::DirectoryCalls& calls) {
    auto journal = TRY(load_organizer_journal(journal_id));
    if (auto undone = engine::undo_file_organization(journal, calls); !undone) return fail(undone.error().text());
    // The id was checked by the load. A failed rename leaves the run listed; the files are back either way.
    if (auto folder = open_journal_folder()) {
        auto name = std::string(journal_id);
        (void)::renameat(folder->get(), (name + ".json").c_str(), folder->get(), (name + ".restored.json").c_str());
    }
    return journal.moves.size();
}

Result<void> OrganizerPlans::remember(std::string plan_id, OrganizationPlan plan) {
    if (m_plans.poisoned()) return fail(std::string(kUnavailable));
    m_plans.with_lock([&](auto& plans) {
        plans.clear();
        plans.emplace(std::move(plan_id), std::move(plan));
    });
    return {};
}

Result<std::optional<OrganizationPlan>> OrganizerPlans::take(std::string const& plan_id) {
    if (m_plans.poisoned()) return fail(std::string(kUnavailable));
    return m_plans.with_lock([&](auto& plans) -> std::optional<OrganizationPlan> {
        auto node = plans.extract(plan_id);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    });
}

CommandResult plan_file_organization(CommandContext& context) {
    auto root = tavrelin_core::trim_unicode(context.text("root"));
    auto plan = engine::plan_file_organization(root);
    if (!plan) return error(plan.error().text());
    // The run's journal holds the folder's path as JSON text, which cannot carry bytes that are not
    // UTF-8: such a folder is refused now, with the text its run would end with.
    if (auto encoded = encode_journal(Json(plan->root.native())); !encoded) return error(encoded.error());
    auto plan_id = tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4());

    auto* state = TRY(context.require<OrganizerPlans>());
    TRY(state->remember(plan_id, *plan));

    Json answer = Json::object();
    answer["plan_id"] = plan_id;
    auto fields = engine::to_json(*plan);
    for (auto& [key, value] : fields.items()) answer[key] = std::move(value);
    return answer;
}

CommandResult execute_file_organization(CommandContext& context) {
    auto* state = TRY(context.require<OrganizerPlans>());
    auto plan = TRY(state->take(context.text("planId")));
    if (!plan) return error("This preview expired; create a new preview before moving files");

    settle_interrupted_runs();
    auto journal = run_with_journal(std::move(*plan));
    if (!journal) return error(journal.error());
    return engine::to_json(*journal);
}

CommandResult get_file_organizer_history(CommandContext&) {
    settle_interrupted_runs();
    auto folder = open_journal_folder();
    if (!folder) {
        if (folder.error() == ENOENT) return Json::array();
        return error("Could not read organizer history (" + open_error_text(folder.error()) + ")");
    }
    // Only "{id}.json" names: temporary files, pending runs and undone runs ("{id}.restored.json") never fit.
    auto names = list_journal_folder(folder->get(), [](std::string_view name) {
        return name.size() == 41 && name.ends_with(".json") && valid_journal_id(name.substr(0, 36));
    });
    if (!names) return error("Could not read organizer history (" + system_text(names.error()) + ")");

    struct Row {
        std::string journal_id;
        fs::path root;
        std::uint64_t moved_count;
        std::uint64_t completed_unix_ms;
    };
    std::vector<Row> rows;
    for (auto const& name : *names) {
        auto journal = load_journal_at(folder->get(), std::string_view(name).substr(0, 36), name);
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
    if (!valid_journal_id(journal_id)) return error("Invalid organizer journal id");
    settle_interrupted_runs();
    auto restored = undo_with_journal(journal_id);
    if (!restored) return error(restored.error());
    return Json(*restored);
}

}  // namespace organizer_commands
