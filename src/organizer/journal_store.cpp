#include "src/organizer/journal_store.h"

#include "shell/app.h"

#include "core/base/guarded.h"
#include "core/base/log.h"
#include "core/base/unique_fd.h"
#include "core/fs/atomic_file.h"
#include "core/fs/folder_listing.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text/json.h"
#include "core/base/random.h"
#include "core/fs/state_dir.h"
#include "core/text/text.h"

namespace organizer_commands {
namespace {

namespace fs = std::filesystem;
namespace engine = tavrelin_core::file_organizer;
using engine::OrganizationJournal;
using engine::OrganizationPlan;
using tavrelin_core::fail;
using tavrelin_core::Json;
using tavrelin_core::os_error_text;
using tavrelin_core::Result;

constexpr std::size_t kHistoryLength = 20;
constexpr std::string_view kPendingSuffix = ".pending.json";
using tavrelin_core::UniqueFd;

// The system's text of an error number, as the organizer's messages carry it.
std::string system_text(int error_number) { return os_error_text(error_number); }

// A file's modification time in nanoseconds since the epoch.
std::int64_t modified_ns(struct stat const& metadata) {
    return metadata.st_mtim.tv_sec * 1'000'000'000LL + metadata.st_mtim.tv_nsec;
}


// The text of a failed no-follow open: a link in the place of a folder or file is named as such.
std::string open_error_text(int error_number) {
    if (error_number == ELOOP) return "a symbolic link is in its place";
    return system_text(error_number);
}

// Opens the journal folder (tavrelin_core::open_own_folder). Once per operation: every file of it
// is then named from this handle.
std::expected<UniqueFd, tavrelin_core::OwnFolderError> open_journal_folder() {
    return tavrelin_core::open_own_folder(organizer_journal_dir(), open_error_text);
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
        fd, {.regular_only = true, .single_link = true, .max_bytes = kJournalByteLimit});
    if (content) return std::move(*content);
    switch (content.error().kind) {
        case tavrelin_core::ReadError::Kind::NotRegular: return fail("not a regular file");
        case tavrelin_core::ReadError::Kind::HardLinked: return fail("more than one link, a file elsewhere");
        case tavrelin_core::ReadError::Kind::TooLarge:
            return fail("larger than " + tavrelin_core::size_text(kJournalByteLimit) + ", more than any run writes");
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
Result<std::string> encode_journal(OrganizationJournal const& journal) {
    auto text = engine::journal_file_text(journal);
    if (!text) return fail(journal_encode_error(text.error()));
    return std::move(text).value();
}

}  // namespace

bool valid_journal_id(std::string_view journal_id) {
    return journal_id.size() == 36 && std::all_of(journal_id.begin(), journal_id.end(), [](char c) {
               return tavrelin_core::is_ascii_alphanumeric(c) || c == '-';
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
    if (!folder) return fail("Could not read the organizer journal (" + folder.error().text + ")");
    return load_journal_at(folder->get(), journal_id, std::string(journal_id) + ".json");
}

namespace {

// Keeps the summary of `journal` beside its file, open as `fd` and fully written. Best effort: a file
// without one is read in full by the history. Answers 0 so it can stand as a step of a write.
int attach_summary(int fd, OrganizationJournal const& journal) {
    struct stat metadata {};
    if (::fstat(fd, &metadata) != 0) return 0;
    auto const text = engine::journal_summary_text(engine::summarize_journal(
        journal, static_cast<std::uint64_t>(metadata.st_size), modified_ns(metadata)));
    (void)::fsetxattr(fd, engine::kJournalSummaryAttribute, text.data(), text.size(), 0);
    return 0;
}

// Writes `journal` to the file `name` of the journal folder by way of "{id}.tmp" (see
// persist_organizer_journal). With `locked`, the file is locked (flock) before it takes its name
// and handed out still open, so that no settling touches a run that is under way.
Result<void> write_journal_file(OrganizationJournal const& journal, std::string const& name,
                                UniqueFd* locked = nullptr, std::size_t room = 0) {
    auto folder_path = organizer_journal_dir();
    if (int error_number = tavrelin_core::make_folders(folder_path, 0700))
        return fail("Could not create the local organizer journal folder (" + system_text(error_number) + ")");
    // Protected through its handle: a link in its place is refused and its target left as it is.
    auto folder = open_journal_folder();
    if (!folder) return fail("Could not protect the organizer journal folder (" + folder.error().text + ")");
    TRY(organizer_journal_path(journal.journal_id));
    auto bytes = TRY(encode_journal(journal));
    // Never more than a reader takes: such a run would leave moved files without a journal to undo.
    if (bytes.size() > kJournalByteLimit - room)
        return fail("Could not save the organizer journal (the record of this run would be larger than " +
                    tavrelin_core::size_text(kJournalByteLimit - room) + ")");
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
    } else {
        options.before_rename = [&journal](int fd) { return attach_summary(fd, journal); };
    }
    return tavrelin_core::atomic_replace(name, bytes, options);
}


// What identifies one state of a journal file: new content, a replacement or a rename onto its
// name changes at least one of these.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(FileIdentity const&) const = default;
};

// What the history knows of one journal file, kept while the file's identity stays.
struct KnownJournal {
    FileIdentity identity;
    // The completion time the file's end states (see stated_completion).
    std::optional<std::uint64_t> stated_completion;
    // Its row, or none for a file that is not a journal the history lists; once read in full or
    // taken from a summary that agrees with the file.
    std::optional<std::optional<OrganizationHistoryEntry>> row;
    // Whether `row` is what the file read in full gave.
    bool loaded = false;
};

// The journal folder's one lock: settling, and the history's reading and index, hold it. A history
// read, a run or an undo settles first, so each waits for a settling under way (the one started
// after the window at start-up included) before it reads or changes a journal. It is held across
// file work, so only commands that may wait take it: they belong on the blocking pool.
struct JournalFolder {
    std::mutex lock;
    // The history's knowledge of the journal files, by path; under `lock`.
    std::map<std::string, KnownJournal> known;
    // Pending journals found too large, said once each on standard error.
    tavrelin_core::Guarded<std::set<std::string>> oversized_reported;
};

JournalFolder& journal_folder() {
    static JournalFolder s_folder;
    return s_folder;
}

// Settles the pending journal `journal_id`, whose file `pending` is open and locked by the caller.
void settle_pending(int folder, std::string const& journal_id, int pending) {
    struct stat metadata {};
    // Larger than any run writes: not read, not changed, and said once.
    if (::fstat(pending, &metadata) == 0 && S_ISREG(metadata.st_mode) &&
        static_cast<std::uint64_t>(metadata.st_size) > kJournalByteLimit) {
        auto name = pending_journal_name(journal_id);
        if (journal_folder().oversized_reported.with_lock([&](auto& reported) { return reported.insert(name).second; }))
            tavrelin_core::log_line("organizer: " + name + " is larger than " + std::to_string(kJournalByteLimit) +
                                    " bytes, more than any run writes; it is left in place, unread");
        return;
    }
    // The run was complete and only the pending file's removal is missing.
    if (::fstatat(folder, (journal_id + ".json").c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0) {
        (void)::unlinkat(folder, pending_journal_name(journal_id).c_str(), 0);
        return;
    }
    auto text = read_journal_file(pending);
    if (!text) return;
    auto planned = decode_journal(*text, journal_id);
    if (!planned) return;
    auto settled = engine::settle_interrupted_run(*planned);
    if (!settled) return;
    if (!settled->moves.empty() && !persist_organizer_journal(*settled)) return;
    (void)::unlinkat(folder, pending_journal_name(journal_id).c_str(), 0);
    (void)::fsync(folder);
}

// The names of the journal folder's entries that pass `keep`. Read whole before anything changes
// the folder. Empty when the folder cannot be listed.
template <class Keep>
std::expected<std::vector<std::string>, int> list_journal_folder(int folder, Keep keep) {
    auto listing = tavrelin_core::FolderListing::of(folder);
    if (!listing) return std::unexpected(listing.error());
    std::vector<std::string> names;
    while (auto entry = listing->next())
        if (keep(entry->name)) names.emplace_back(entry->name);
    return names;
}

}  // namespace

Result<void> persist_organizer_journal(OrganizationJournal const& journal) {
    return write_journal_file(journal, journal.journal_id + ".json");
}

namespace {

// Settles every pending journal of the open journal folder; the caller holds the folder's lock.
void settle_in(int folder) {
    auto names = list_journal_folder(folder, [](std::string_view name) {
        return name.size() == 36 + kPendingSuffix.size() && name.ends_with(kPendingSuffix) &&
               valid_journal_id(name.substr(0, 36));
    });
    if (!names) return;
    for (auto const& name : *names) {
        auto pending = open_journal_file(folder, name);
        // A run under way holds its pending file locked; the lock ends with its process.
        if (!pending || ::flock(pending->get(), LOCK_EX | LOCK_NB) != 0) continue;
        settle_pending(folder, name.substr(0, 36), pending->get());
    }
}

}  // namespace

void settle_interrupted_runs() {
    std::lock_guard const held(journal_folder().lock);
    if (auto folder = open_journal_folder()) settle_in(folder->get());
}

void start_settling(shell::App& app) {
    app.executor().spawn_blocking([] { settle_interrupted_runs(); });
}

namespace {

// The completion time the end of a journal file states, read without the rest. Our writer ends
// every journal with the member "completed_unix_ms" and the closing brace. Digits right before a
// file's final brace are the number of the top-level record's last member (a nested record would
// close there, and no string holds a raw line break), and its key is that name when a comma or an
// opening brace comes before it. So for a file that reads as a journal this is its completion
// time; any other ending gives none, and the file is read in full.
std::optional<std::uint64_t> stated_completion(int folder, std::string const& name) {
    constexpr std::string_view kKey = "\"completed_unix_ms\"";
    auto fd = open_journal_file(folder, name);
    if (!fd) return std::nullopt;
    using Options = tavrelin_core::ReadOptions;
    auto tail = tavrelin_core::read_whole(
        fd->get(), {.regular_only = true, .single_link = true, .max_bytes = 64, .over_limit = Options::OverLimit::KeepTail});
    if (!tail) return std::nullopt;
    std::string_view text = *tail;
    // Only the ends matter here: trimming the front of the kept tail too changes nothing.
    auto trim_end = [&] { text = tavrelin_core::trim_ascii_white_space(text); };
    trim_end();
    if (!text.ends_with('}')) return std::nullopt;
    text.remove_suffix(1);
    trim_end();
    auto const number_start = text.find_last_not_of("0123456789") + 1;  // 0 when all are digits
    auto const number = text.substr(number_start);
    if (number.empty() || number.size() > 20) return std::nullopt;
    text.remove_suffix(number.size());
    trim_end();
    if (!text.ends_with(':')) return std::nullopt;
    text.remove_suffix(1);
    trim_end();
    if (!text.ends_with(kKey)) return std::nullopt;
    text.remove_suffix(kKey.size());
    trim_end();
    if (!text.ends_with(',') && !text.ends_with('{')) return std::nullopt;
    std::uint64_t value = 0;
    for (char digit : number) {
        auto const next = static_cast<unsigned>(digit - '0');
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, next, &value))
            return std::nullopt;
    }
    return value;
}

// The fewest bytes our writer gives a journal's first move and each further one: empty texts,
// numbers 0, no reason and no inode.
struct LeastMoveBytes {
    std::size_t first;
    std::size_t further;
};
LeastMoveBytes const& least_move_bytes() {
    static LeastMoveBytes const s_bytes = [] {
        OrganizationJournal journal;
        // ASCII alone: the writer cannot refuse it.
        auto size = [&] { return engine::journal_file_text(journal).value().size(); };
        auto const none = size();
        journal.moves.emplace_back();
        auto const one = size();
        journal.moves.emplace_back();
        return LeastMoveBytes{one - none, size() - one};
    }();
    return s_bytes;
}

// Whether the journal file open as `fd` begins and ends as our writer writes the journal `summary`
// describes, in a bounded read: its head with the summary's identifier and folder, its end with
// its completion time; with no moves, the whole file is that text; else the moves' array opens
// with one and the file has room for as many as the summary counts. A file whose summary says
// anything else is read in full, when the answer needs it, as one without a summary is.
bool summary_agrees(int fd, engine::JournalSummary const& summary) {
    if (summary.moved_count > engine::kEntryLimit) return false;  // more than any run moves
    OrganizationJournal bare;
    bare.journal_id = summary.journal_id;
    bare.root = summary.root;
    bare.completed_unix_ms = summary.completed_unix_ms;
    auto const text = engine::journal_file_text(bare);
    if (!text) return false;
    auto file_is = [&](std::uint64_t offset, std::string_view expected) {
        auto got = tavrelin_core::read_at(fd, offset, expected.size());
        return got && *got == expected;
    };
    if (summary.moved_count == 0) return summary.file_size == text->size() && file_is(0, *text);
    // The writer's layout around a non-empty array: "[" then "\n    {" opens the first move, and
    // "\n    }\n  " closes the last before "]".
    constexpr std::string_view kMoves = "\"moves\": [";
    auto const opened = text->rfind(kMoves) + kMoves.size();
    auto const head = text->substr(0, opened) + "\n    {";
    auto const tail = "\n    }\n  " + text->substr(opened);
    auto const& least = least_move_bytes();
    auto const least_size = text->size() + least.first + (summary.moved_count - 1) * least.further;
    return summary.file_size >= least_size && file_is(0, head) && file_is(summary.file_size - tail.size(), tail);
}

// The row of the journal file `name`, whose metadata is `metadata`, from the summary kept beside it,
// when it has one that still holds: its journal's identifier is the name's, the file's size and
// modification time are those it had once written, and the file's head and end agree with it
// (summary_agrees). None sends the file to the ordinary reading.
std::optional<OrganizationHistoryEntry> summarized_row(int folder, std::string const& name,
                                                       struct stat const& metadata) {
    // More than one link is refused by the ordinary reading: it decides.
    if (metadata.st_nlink != 1) return std::nullopt;
    auto fd = open_journal_file(folder, name);
    if (!fd) return std::nullopt;
    struct stat opened {};
    if (::fstat(fd->get(), &opened) != 0 || opened.st_dev != metadata.st_dev || opened.st_ino != metadata.st_ino ||
        opened.st_size != metadata.st_size || modified_ns(opened) != modified_ns(metadata))
        return std::nullopt;
    auto const length = ::fgetxattr(fd->get(), engine::kJournalSummaryAttribute, nullptr, 0);
    if (length <= 0 || length > 65'536) return std::nullopt;
    std::string text(static_cast<std::size_t>(length), '\0');
    auto const got = ::fgetxattr(fd->get(), engine::kJournalSummaryAttribute, text.data(), text.size());
    if (got < 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(got));
    auto summary = engine::read_journal_summary(text);
    if (!summary || summary->journal_id != std::string_view(name).substr(0, 36) ||
        summary->file_size != static_cast<std::uint64_t>(opened.st_size) || summary->modified_ns != modified_ns(opened) ||
        !summary_agrees(fd->get(), *summary))
        return std::nullopt;
    return OrganizationHistoryEntry{std::move(summary->journal_id), std::move(summary->root), summary->moved_count,
                                    summary->completed_unix_ms};
}

}  // namespace

Result<std::vector<OrganizationHistoryEntry>> organizer_history() {
    auto& journals = journal_folder();
    std::lock_guard const held(journals.lock);
    auto folder = open_journal_folder();
    if (!folder) {
        if (folder.error().error_number == ENOENT) return std::vector<OrganizationHistoryEntry>{};
        return fail("Could not read organizer history (" + folder.error().text + ")");
    }
    settle_in(folder->get());
    // Only "{id}.json" names: temporary files, pending runs and undone runs ("{id}.restored.json") never fit.
    auto names = list_journal_folder(folder->get(), [](std::string_view name) {
        return name.size() == 41 && name.ends_with(".json") && valid_journal_id(name.substr(0, 36));
    });
    if (!names) return fail("Could not read organizer history (" + system_text(names.error()) + ")");

    // Each listed file with what is known of it: kept from the last read while its identity stays,
    // else its stated completion time. Only the files the answer needs are read in full.
    auto const prefix = organizer_journal_dir().native() + "/";
    std::map<std::string, KnownJournal> known;
    struct Candidate {
        std::string const* name;
        KnownJournal* journal;
        std::uint64_t order = 0;  // the completion time it is sorted by
    };
    std::vector<Candidate> candidates;
    using Row = std::optional<OrganizationHistoryEntry>;
    auto read_in_full = [&](std::string const& name, KnownJournal& journal) -> Row& {
        journal.loaded = true;
        auto loaded = load_journal_at(folder->get(), std::string_view(name).substr(0, 36), name);
        if (!loaded) return journal.row.emplace(std::nullopt);  // one bad file never hides the others
        return journal.row.emplace(OrganizationHistoryEntry{loaded->journal_id, loaded->root, loaded->moves.size(),
                                                            loaded->completed_unix_ms});
    };
    for (auto const& name : *names) {
        struct stat metadata {};
        // A link or anything but a regular file is never read as a journal; nor a file larger than any journal.
        if (::fstatat(folder->get(), name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(metadata.st_mode) ||
            static_cast<std::uint64_t>(metadata.st_size) > kJournalByteLimit)
            continue;
        FileIdentity const identity{metadata.st_dev, metadata.st_ino, metadata.st_size, modified_ns(metadata)};
        auto& journal = known[prefix + name];
        if (auto before = journals.known.find(prefix + name);
            before != journals.known.end() && before->second.identity == identity)
            journal = std::move(before->second);
        else if (auto row = summarized_row(folder->get(), name, metadata))
            journal = {identity, row->completed_unix_ms, Row(std::move(*row))};
        else
            journal = {identity, stated_completion(folder->get(), name), std::nullopt};
        // A file whose end states no time is read now: its time is known no other way.
        if (!journal.row && !journal.stated_completion) read_in_full(name, journal);
        if (journal.row && !*journal.row) continue;
        auto const order = journal.row ? (*journal.row)->completed_unix_ms : *journal.stated_completion;
        candidates.push_back({&name, &journal, order});
    }
    // Newest first; equal times keep the listing's order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](Candidate const& a, Candidate const& b) { return a.order > b.order; });
    // The first row is the run the page offers to undo: it is listed once its file loads, never
    // from a summary alone, and one that does not load gives its place to the next.
    std::vector<Candidate const*> listed;
    bool order_held = true;
    for (auto const& candidate : candidates) {
        if (listed.size() == kHistoryLength && order_held) break;
        auto& journal = *candidate.journal;
        bool const known_enough = journal.row && (journal.loaded || !listed.empty());
        Row& row = known_enough ? *journal.row : read_in_full(*candidate.name, journal);
        if (!row) continue;
        // A time that differs from the stated one puts the order in doubt: every file is read then.
        if (row->completed_unix_ms != candidate.order) order_held = false;
        listed.push_back(&candidate);
    }
    auto const row_of = [](Candidate const* candidate) -> OrganizationHistoryEntry const& {
        return **candidate->journal->row;
    };
    auto const sort_newest_first = [&] {
        std::stable_sort(listed.begin(), listed.end(), [&](Candidate const* a, Candidate const* b) {
            return row_of(a).completed_unix_ms > row_of(b).completed_unix_ms;
        });
    };
    sort_newest_first();
    // With the order in doubt another row may have come first: it too must load.
    while (!listed.empty() && !listed.front()->journal->loaded) {
        if (!read_in_full(*listed.front()->name, *listed.front()->journal)) listed.erase(listed.begin());
        sort_newest_first();
    }
    std::vector<OrganizationHistoryEntry> rows;
    for (auto const* candidate : listed) {
        if (rows.size() == kHistoryLength) break;
        rows.push_back(row_of(candidate));
    }
    journals.known = std::move(known);  // files no longer listed are forgotten
    return rows;
}

std::string journal_encode_error(std::string const& text) {
    return "Could not encode the organizer journal (" + text + ")";
}

std::string pending_journal_name(std::string_view journal_id) {
    return std::string(journal_id) + std::string(kPendingSuffix);
}

Result<void> write_pending_journal(OrganizationJournal const& planned, UniqueFd& locked) {
    return write_journal_file(planned, pending_journal_name(planned.journal_id), &locked, kCompletionTimeRoom);
}

void settle_failed_run(std::string const& journal_id) {
    // The lock stays with the run's own handle (opened for writing); the settling reads through a
    // handle of its own.
    auto folder = open_journal_folder();
    if (!folder) return;
    if (auto reading = open_journal_file(folder->get(), pending_journal_name(journal_id)))
        settle_pending(folder->get(), journal_id, reading->get());
}

void remove_pending_journal(std::string_view journal_id, Flush flush) {
    auto folder = open_journal_folder();
    if (!folder) return;
    (void)::unlinkat(folder->get(), pending_journal_name(journal_id).c_str(), 0);
    if (flush == Flush::Yes) (void)::fsync(folder->get());
}

void mark_journal_restored(std::string_view journal_id) {
    // A failed rename leaves the run listed; its files are back either way.
    if (!valid_journal_id(journal_id)) return;
    if (auto folder = open_journal_folder()) {
        auto name = std::string(journal_id);
        (void)::renameat(folder->get(), (name + ".json").c_str(), folder->get(), (name + ".restored.json").c_str());
    }
}

void EarlyJournalFile::write(std::string_view bytes) {
    auto folder = open_journal_folder();
    if (!folder) return;
    UniqueFd file(::openat(folder->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!file || ::fchmod(file.get(), 0600) != 0 || tavrelin_core::write_all(file.get(), bytes) != 0) return;
    (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    m_folder = std::move(*folder);
    m_file = std::move(file);
}

void EarlyJournalFile::flush() {
    if (m_file && ::fsync(m_file.get()) != 0) drop();
}

Result<void> EarlyJournalFile::append(std::string_view bytes, std::string const& journal_id, std::string const& name) {
    if (int error_number = tavrelin_core::write_all(m_file.get(), bytes))
        return failed(tavrelin_core::ReplaceStep::Write, error_number, journal_id, name);
    return {};
}

std::optional<Result<void>> EarlyJournalFile::name(std::string const& journal_id, std::string const& name,
                                                   UniqueFd* locked, OrganizationJournal const* summarized) {
    using tavrelin_core::ReplaceStep;
    if (::fchmod(m_folder.get(), 0700) != 0) {
        auto text = "Could not protect the organizer journal folder (" + system_text(errno) + ")";
        drop();
        return fail(text);
    }
    if (summarized != nullptr) attach_summary(m_file.get(), *summarized);
    if (::fsync(m_file.get()) != 0) return failed(ReplaceStep::Flush, errno, journal_id, name);
    if (locked != nullptr && ::flock(m_file.get(), LOCK_EX) != 0)
        return failed(ReplaceStep::BeforeRename, errno, journal_id, name);
    auto const temporary = journal_id + ".tmp";
    auto const handle = "/proc/self/fd/" + std::to_string(m_file.get());
    if (::linkat(AT_FDCWD, handle.c_str(), m_folder.get(), temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        drop();
        return std::nullopt;
    }
    if (::renameat(m_folder.get(), temporary.c_str(), m_folder.get(), name.c_str()) != 0) {
        int const error_number = errno;
        (void)::unlinkat(m_folder.get(), temporary.c_str(), 0);
        return failed(ReplaceStep::Rename, error_number, journal_id, name);
    }
    (void)::fsync(m_folder.get());
    if (locked != nullptr) *locked = std::move(m_file);
    drop();
    return Result<void>{};
}

void EarlyJournalFile::drop() {
    m_file.reset();
    m_folder.reset();
}

Result<void> EarlyJournalFile::failed(tavrelin_core::ReplaceStep step, int error_number, std::string const& journal_id,
                                      std::string const& name) {
    fs::path const target = name, temporary = journal_id + ".tmp";
    auto text = journal_write_error({step, error_number, target, temporary});
    drop();
    return fail(text);
}

}  // namespace organizer_commands
