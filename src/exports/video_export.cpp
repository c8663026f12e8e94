/*
 * Carries a streamed save from the page to disk. begin_video_export shows the save panel and uses
 * VideoExports::begin to create an Export whose temporary file sits next to the chosen target.
 * append_video_export adds chunks under the receipt. finish_video_export takes the export out,
 * renames its file over the target and records the canonical path, and open_saved_video will only
 * open a path recorded this way. Any Export that leaves the map without finishing deletes its
 * temporary file in its destructor.
 */
#include "src/exports/video_export.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/base/random.h"
#include "core/fs/file_io.h"
#include "core/fs/folder_listing.h"
#include "core/text/text.h"
#include "src/exports/export_name.h"
#include "src/exports/exports.h"

namespace video_export {
namespace {

using commands::CommandContext;
using commands::CommandResult;
using commands::error_answer;
using tavrelin_core::Json;

// save_failed is the Result form used by the inner steps, and save_error is the command answer.
// Both carry the same kSaveFailed text.
std::unexpected<std::string> save_failed() { return tavrelin_core::fail(std::string(kSaveFailed)); }
std::unexpected<Json> save_error() { return error_answer(kSaveFailed); }

// Idle times come from the shared services clock. remove_leftovers uses the system clock instead,
// because file times are wall-clock times.
tavrelin_core::Clock::time_point now() { return exports::services().clock->now(); }

}  // namespace

bool is_temporary_name(std::string_view name) {
    // The name must be exactly the prefix plus six characters. A seventh character, or a missing
    // one, fails the test.
    if (name.size() != kTemporaryPrefix.size() + 6 || !name.starts_with(kTemporaryPrefix)) return false;
    return std::ranges::all_of(name.substr(kTemporaryPrefix.size()), tavrelin_core::is_ascii_alphanumeric);
}

void remove_leftovers(std::filesystem::path const& folder, std::vector<std::string> const& in_progress,
                      std::chrono::system_clock::time_point now) {
    auto listing = tavrelin_core::FolderListing::open(AT_FDCWD, folder);
    if (!listing) return;
    int const at = listing->fd();
    uid_t const user = ::geteuid();
    while (auto entry = listing->next()) {
        std::string_view const name = entry->name;
        // in_progress lists the temporary file names of every open export, including the one just
        // begun, so a live file is never removed however old it is.
        if (!is_temporary_name(name) || std::ranges::find(in_progress, name) != in_progress.end()) continue;
        struct stat metadata {};
        // With AT_SYMLINK_NOFOLLOW a link bearing the right name is examined itself, and the
        // S_ISREG test below then skips it.
        if (::fstatat(at, name.data(), &metadata, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(metadata.st_mode) || metadata.st_uid != user) continue;
        auto const written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(metadata.st_mtim.tv_sec) + std::chrono::nanoseconds(metadata.st_mtim.tv_nsec)));
        // For example, a file last written 299 seconds ago is kept, while one written 300 seconds
        // ago is removed.
        if (now - written < kIdleLimit) continue;
        // Unlinking a name never follows it: swapped for a link meanwhile, the link goes, not its target.
        (void)::unlinkat(at, name.data(), 0);
    }
}

tavrelin_core::Result<void> validate_export_name(std::string_view name) {
    if (!export_name::video_filter(name)) return save_failed();
    return {};
}

Export::Export(std::filesystem::path target, std::filesystem::path temporary, tavrelin_core::UniqueFd fd,
               tavrelin_core::Clock::time_point now)
    : m_target(std::move(target)), m_temporary(std::move(temporary)), m_fd(std::move(fd)), m_last_activity(now) {}

Export::~Export() {
    // After finish the temporary name has already been renamed onto the target, so nothing is
    // unlinked.
    if (m_done) return;
    // The descriptor is closed before the temporary file is removed.
    m_fd = tavrelin_core::UniqueFd();
    ::unlink(m_temporary.c_str());
}

tavrelin_core::Result<std::unique_ptr<Export>> Export::create(std::filesystem::path target,
                                                              tavrelin_core::Clock::time_point now) {
    auto const folder = target.parent_path();
    // A target with no folder or no file name is refused before any file is created.
    if (folder.empty() || !target.has_filename()) return save_failed();
    // mkostemp: six random letters and digits, created exclusively with mode 0600.
    std::string name = (folder / (std::string(kTemporaryPrefix) + "XXXXXX")).string();
    // mkostemp replaces the XXXXXX inside `name`, so `name` then holds the real temporary path
    // that the export keeps and later renames.
    int const raw = ::mkostemp(name.data(), O_CLOEXEC);
    if (raw < 0) return save_failed();
    // The constructor is private, so std::make_unique cannot reach it and plain new is used here
    // instead.
    return std::unique_ptr<Export>(new Export(std::move(target), std::move(name), tavrelin_core::UniqueFd(raw), now));
}

bool Export::append(std::span<const std::uint8_t> chunk, tavrelin_core::Clock::time_point now) {
    // After a failed write some bytes may already be in the file. m_written is not advanced, and
    // the caller drops the export, which deletes the file.
    if (tavrelin_core::write_all(m_fd.get(), std::as_bytes(chunk)) != 0) return false;
    m_written += chunk.size();
    // The idle limit is measured from the last chunk that succeeded, not from begin.
    m_last_activity = now;
    return true;
}

tavrelin_core::Result<std::string> Export::finish() {
    if (m_written == 0) return save_failed();  // the destructor deletes the temporary file
    // The saved file gets the mode of any new file of the user's, not the private one of the
    // temporary file. Best effort: a file system without modes keeps what it has.
    if (auto mode = tavrelin_core::new_file_mode()) (void)::fchmod(m_fd.get(), *mode);
    // The data is flushed before the rename so that the file replacing the target already holds
    // it. m_done is set only afterwards, so any failure here leaves the destructor to delete the
    // temporary file while the target keeps what it had.
    if (::fsync(m_fd.get()) != 0 || ::rename(m_temporary.c_str(), m_target.c_str()) != 0) return save_failed();
    m_done = true;
    m_fd = tavrelin_core::UniqueFd();
    return tavrelin_core::path_text(m_target);
}

tavrelin_core::Result<std::string> VideoExports::begin(std::filesystem::path const& location,
                                                       tavrelin_core::Clock::time_point now) {
    std::filesystem::path folder;
    std::vector<std::string> in_progress;
    using Answer = tavrelin_core::Result<std::string>;
    // When the lock cannot be taken the answer is save_failed() and nothing is opened.
    auto receipt = m_exports.with_lock_or<Answer>(save_failed(), [&](auto& exports) -> Answer {
        // Erasing an entry destroys its Export, which deletes its temporary file while the lock is
        // held.
        std::erase_if(exports, [&](auto const& entry) { return now - entry.second->last_activity() >= kIdleLimit; });
        // Expired exports are removed first, so a stale export does not count toward the kMaxOpen
        // limit.
        if (exports.size() >= kMaxOpen) return save_failed();
        auto target = exports::chosen_path(location);
        if (!target) return save_failed();
        auto created = TRY(Export::create(*target, now));
        auto receipt = tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4());
        exports.emplace(receipt, std::move(created));
        folder = target->parent_path();
        // The names are gathered across all open exports, whatever folder they are in, because
        // remove_leftovers compares file names only.
        for (auto const& entry : exports) in_progress.push_back(entry.second->temporary().filename().native());
        return receipt;
    });
    // The folder is read without the lock, which a chunk on the main thread may be waiting for.
    if (receipt) remove_leftovers(folder, in_progress, std::chrono::system_clock::now());
    return receipt;
}

tavrelin_core::Result<void> VideoExports::append(std::string const& receipt, std::span<const std::uint8_t> chunk,
                                                 tavrelin_core::Clock::time_point now) {
    using Answer = tavrelin_core::Result<void>;
    return m_exports.with_lock_or<Answer>(save_failed(), [&](auto& exports) -> Answer {
        auto found = exports.find(receipt);
        if (found == exports.end()) return save_failed();
        auto& entry = *found->second;
        // For example, with 536,870,000 bytes written, a 1,000-byte chunk would bring the total to
        // 536,871,000, which is over kMaxTotal, so that chunk is refused.
        bool const fits = !chunk.empty() && chunk.size() <= kMaxChunk && entry.bytes_written() + chunk.size() <= kMaxTotal;
        if (fits && entry.append(chunk, now)) return {};
        // A refused or failed chunk drops the whole export, and any later call with that receipt
        // fails as unknown.
        exports.erase(found);
        return save_failed();
    });
}

tavrelin_core::Result<std::unique_ptr<Export>> VideoExports::take(std::string const& receipt) {
    using Answer = tavrelin_core::Result<std::unique_ptr<Export>>;
    return m_exports.with_lock_or<Answer>(save_failed(), [&](auto& exports) -> Answer {
        auto found = exports.find(receipt);
        if (found == exports.end()) return save_failed();
        // Moving the export out lets finish run outside the lock, and a second finish or append
        // with the same receipt finds nothing.
        auto taken = std::move(found->second);
        exports.erase(found);
        return taken;
    });
}

tavrelin_core::Result<void> VideoExports::abort(std::string const& receipt) {
    // Destroyed after the lock is released is as good: it is out of the map either way.
    using Answer = tavrelin_core::Result<std::unique_ptr<Export>>;
    // An unknown receipt yields an empty pointer and still succeeds. Only a lock that cannot be
    // taken produces an error.
    auto dropped = m_exports.with_lock_or<Answer>(save_failed(), [&](auto& exports) {
        std::unique_ptr<Export> taken;
        if (auto found = exports.find(receipt); found != exports.end()) {
            taken = std::move(found->second);
            exports.erase(found);
        }
        return taken;
    });
    if (!dropped) return save_failed();
    return {};
}

tavrelin_core::Result<void> VideoExports::remember(std::filesystem::path const& canonical) {
    return m_saved.with_lock_or<tavrelin_core::Result<void>>(save_failed(), [&](auto& saved) -> tavrelin_core::Result<void> {
        // An earlier copy of the same path is removed first, so a path saved again moves to the
        // newest end without appearing twice.
        std::erase(saved, canonical);
        // With kMaxSaved paths already listed, the oldest is dropped before the push, so the list
        // never holds more than kMaxSaved.
        if (saved.size() > kMaxSaved - 1) saved.pop_front();
        saved.push_back(canonical);
        return {};
    });
}

tavrelin_core::Result<std::filesystem::path> VideoExports::saved_target(std::string const& path) const {
    std::error_code failed;
    // canonical requires that the file exists and resolves any links, giving the same form that
    // remember stored, so the two can be compared.
    auto canonical = std::filesystem::canonical(path, failed);
    if (failed) return save_failed();
    // A poisoned list has nothing listed.
    bool const listed = m_saved.with_lock_or(false, [&](auto const& saved) {
        return std::ranges::find(saved, canonical) != saved.end();
    });
    struct stat metadata {};
    // A listed path must also still exist as a regular file at the moment it is opened.
    if (!listed || ::stat(canonical.c_str(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) return save_failed();
    // The extension is taken from the resolved name, so a link named ".mp4" that points at another
    // kind of file is refused.
    if (export_name::extension(canonical.filename().native()) != std::optional<std::string_view>("mp4")) return save_failed();
    return canonical;
}

std::size_t VideoExports::open_count() const {
    return m_exports.with_lock([](auto const& exports) { return exports.size(); });
}

std::deque<std::filesystem::path> VideoExports::saved() const {
    return m_saved.with_lock([](auto const& saved) { return saved; });
}

CommandResult begin_video_export(CommandContext& context) {
    auto const& name = context.text("name");
    // The name is checked before the state and the panel are touched, so a bad name never shows a
    // panel.
    if (!validate_export_name(name)) return save_error();
    auto* state = TRY(context.require<VideoExports>());
    // validate_export_name has just accepted the name, which means video_filter yields a value
    // here.
    auto filter = *export_name::video_filter(name);
    auto* dialogs = context.app().dialogs();
    auto receipt = exports::or_failed(
        [&]() -> tavrelin_core::Result<std::optional<std::string>> {
            auto chosen = exports::ask_save(dialogs, {.title = {},
                                                      .folder = {},
                                                      .suggested_name = name,
                                                      .filters = {{filter, {filter}}},
                                                      .standalone = false});
            // A panel that could not be shown is an error, whereas a cancelled one (the next line)
            // answers null.
            if (!chosen) return save_failed();
            if (!*chosen) return std::optional<std::string>();
            return std::optional<std::string>(TRY(state->begin(**chosen, now())));
        },
        kSaveFailed);
    if (!receipt) return save_error();
    return *receipt ? Json(**receipt) : Json(nullptr);
}

CommandResult append_video_export(CommandContext& context) {
    auto const& receipt = context.text("receipt");
    auto chunk = context.byte_array("bytes");
    auto* state = TRY(context.require<VideoExports>());
    if (!state->append(receipt, chunk, now())) return save_error();
    return Json(nullptr);
}

CommandResult finish_video_export(CommandContext& context) {
    auto const& receipt = context.text("receipt");
    auto* state = TRY(context.require<VideoExports>());
    auto taken = state->take(receipt);
    if (!taken) return save_error();
    // The export becomes shared so the work lambda can capture it by copy. If finish fails, the
    // last copy to go runs the destructor, which deletes the temporary file.
    std::shared_ptr<Export> finishing = std::move(*taken);
    auto target = finishing->target();
    auto saved = exports::or_failed([finishing]() mutable { return finishing->finish(); }, kSaveFailed);
    if (!saved) return save_error();
    std::error_code failed;
    // A failure here answers kSaveFailed even though the file is already in place at the target,
    // and the path is then never recorded.
    auto canonical = std::filesystem::canonical(target, failed);
    if (failed || !state->remember(canonical)) return save_error();
    return Json(*saved);
}

CommandResult abort_video_export(CommandContext& context) {
    auto const& receipt = context.text("receipt");
    auto* state = TRY(context.require<VideoExports>());
    if (!state->abort(receipt)) return save_error();
    return Json(nullptr);
}

CommandResult open_saved_video(CommandContext& context) {
    auto const& path = context.text("path");
    bool const reveal = context.boolean("folder");
    auto* state = TRY(context.require<VideoExports>());
    auto canonical = state->saved_target(path);
    if (!canonical) return save_error();
    auto services = exports::services();
    auto opened = exports::or_failed(
        [&]() -> tavrelin_core::Result<bool> {
            auto process = services.opener->start({.target = canonical->string(), .reveal = reveal});
            // An opener that does not start answers kOpenFailed rather than kSaveFailed.
            if (!process) return false;
            // It waits up to kOpenerLimit, checking every kOpenerPoll. Any outcome other than
            // Succeeded, a timeout included, counts as not opened.
            auto outcome = tavrelin_core::wait_bounded(**process, *services.clock, kOpenerLimit, kOpenerPoll);
            return outcome == tavrelin_core::BoundedOutcome::Succeeded;
        },
        kSaveFailed);
    if (!opened) return save_error();
    if (!*opened) return error_answer(kOpenFailed);
    return Json(nullptr);
}

}  // namespace video_export
