#include "src/service/config_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/text/json.h"
#include "core/base/random.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/fs/path_parts.h"
#include "src/service/startup_log.h"
#include "src/service/yaml_documents.h"
#include "core/fs/state_dir.h"
#include "core/text/text.h"
#include "core/process/child_process.h"
#include "src/service/sidecar_process.h"

namespace config_recovery {
namespace {

using child_process::UniqueFd;
using tavrelin_core::fail;
using tavrelin_core::os_error_text;
using tavrelin_core::OsErrorFormat;
using tavrelin_core::ReadOptions;
namespace fs = std::filesystem;

constexpr int kBackupAttempts = 64;

// The names of a relative document path, every "." kept; a leading "/" counts for nothing.
std::vector<std::string> components(std::string_view relative) {
    auto parts = tavrelin_core::path_components(relative, tavrelin_core::DotComponents::Keep);
    if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
    return {parts.begin(), parts.end()};
}

std::string file_name(std::string_view relative) {
    auto parts = components(relative);
    return parts.empty() ? std::string() : parts.back();
}

Result<UniqueFd> open_folder(int at, char const* name) {
    int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno, OsErrorFormat::Plain));
    return UniqueFd(fd);
}

// The document's folder, reached from the home's handle one component at a time without following
// a link, and the document's own name in it.
struct DocumentHandle {
    UniqueFd folder;
    std::string name;
};

Result<DocumentHandle> open_document_folder(int home_fd, std::string_view relative) {
    auto parts = components(relative);
    if (parts.empty()) return fail(std::string(kNotRegular));
    int copy = ::fcntl(home_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(os_error_text(errno, OsErrorFormat::Plain));
    UniqueFd folder(copy);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder = TRY(open_folder(folder.get(), parts[i].c_str()));
    return DocumentHandle{std::move(folder), parts.back()};
}

// The whole content of a regular document of at most kByteLimit bytes (kYamlByteLimit for YAML),
// read without following a link or waiting on a FIFO.
std::optional<std::string> read_document(int home_fd, std::string_view relative) {
    auto handle = open_document_folder(home_fd, relative);
    if (!handle) return std::nullopt;
    auto content = tavrelin_core::read_whole(handle->name, {.at = handle->folder.get(),
                                                            .links = ReadOptions::Links::Refuse,
                                                            .waiting = ReadOptions::Waiting::NonBlocking,
                                                            .regular_only = true,
                                                            .single_link = true,
                                                            .max_bytes = parse_limit(relative)});
    if (!content) return std::nullopt;
    return std::move(*content);
}

// At most the last kByteLimit bytes of the log; nothing when any step fails.
std::optional<std::string> read_log_tail(fs::path const& log_path) {
    auto tail = tavrelin_core::read_whole(log_path, {.links = ReadOptions::Links::Refuse,
                                                     .waiting = ReadOptions::Waiting::NonBlocking,
                                                     .regular_only = true,
                                                     .single_link = true,
                                                     .max_bytes = kByteLimit,
                                                     .over_limit = ReadOptions::OverLimit::KeepTail});
    if (!tail) return std::nullopt;
    return std::move(*tail);
}

bool blamed(std::vector<std::string_view> const& lines, std::string_view marker) {
    for (auto line : lines)
        if (line.find(marker) != std::string_view::npos &&
            (line.find("Error") != std::string_view::npos || line.find("error") != std::string_view::npos))
            return true;
    return false;
}

// "config-recovery-" and six characters from A-Z, a-z and 0-9, drawn without bias from the kernel.
std::string backup_name() { return std::string(kBackupPrefix) + tavrelin_core::random_name(6); }

void note_failed_repair(fs::path const& log_path, std::string const& error) {
    auto log = tavrelin_core::open_regular_for_writing(log_path, tavrelin_core::WriteMode::Append,
                                                       tavrelin_core::CreateFile::No);
    if (!log) return;
    startup_log::write_startup_log(log->get(), "configuration_repair_failed", tavrelin_core::Json{{"error", error}});
}

}  // namespace

std::uint64_t parse_limit(std::string_view relative) {
    return relative.ends_with(".json") ? kByteLimit : kYamlByteLimit;
}

fs::path service_home() { return tavrelin_core::state_dir_for(tavrelin_core::kProfile) / "harness"; }

bool document_is_sound(std::string_view relative, std::string_view content) {
    if (relative.ends_with(".json")) {
        auto value = tavrelin_core::parse_json(content, tavrelin_core::Duplicates::Keep);
        return value && value->is_object();
    }
    // Too large to parse safely: never confirmed as damaged (see kYamlByteLimit).
    if (content.size() > kYamlByteLimit) return true;
    try {
        auto documents = yaml_documents::first_document(std::string(content));
        // An empty text or one of comments only holds no document at all: that is the empty (null) one.
        if (documents.count == 0) return true;
        return documents.count == 1 && (documents.node.IsMap() || documents.node.IsNull());
    } catch (...) {
        return false;
    }
}

Result<fs::path> regular_document(fs::path const& home, std::string_view relative) {
    struct stat info {};
    if (::lstat(home.c_str(), &info) != 0) return fail(os_error_text(errno, OsErrorFormat::Plain));
    if (!S_ISDIR(info.st_mode)) return fail(std::string(kHomeNotDirectory));
    auto parts = components(relative);
    if (parts.empty()) return fail(std::string(kNotRegular));
    fs::path current = home;
    for (auto const& part : parts) {
        current /= part;
        if (::lstat(current.c_str(), &info) != 0) return fail(os_error_text(errno, OsErrorFormat::Plain));
        if (S_ISLNK(info.st_mode)) return fail(std::string(kLinked));
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kByteLimit)
        return fail(std::string(kNotRegular));
    return current;
}

std::vector<std::string> repairable_documents(fs::path const& home, fs::path const& log_path) {
    std::vector<std::string> found;
    auto tail = read_log_tail(log_path);
    if (!tail) return found;
    auto text = tavrelin_core::utf8_lossy(*tail);
    auto lines = tavrelin_core::split_lines(text, tavrelin_core::CarriageReturn::DropBeforeLf);
    UniqueFd home_fd;
    for (auto const& document : kDocuments) {
        if (!blamed(lines, document.marker) || !regular_document(home, document.path)) continue;
        if (!home_fd) {
            auto opened = open_folder(AT_FDCWD, home.c_str());
            if (!opened) return found;
            home_fd = std::move(*opened);
        }
        auto content = read_document(home_fd.get(), document.path);
        if (content && !document_is_sound(document.path, *content)) found.emplace_back(document.path);
    }
    return found;
}

int system_rename(int from_dir, char const* from, int to_dir, char const* to) {
    // Never replaces anything at the target: a move, or a move back, must not destroy a file.
    return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

Result<std::string> repair(fs::path const& home, fs::path const& log_path, Renamer const& rename) {
    return move_aside(home, repairable_documents(home, log_path), rename);
}

Result<std::string> move_aside(fs::path const& home, std::vector<std::string> const& documents, Renamer const& rename) {
    if (documents.empty()) return fail(std::string(kNothingConfirmed));
    for (auto const& document : documents) TRY(regular_document(home, document));

    // Handles for every move, taken before anything moves.
    auto home_fd = TRY(open_folder(AT_FDCWD, home.c_str()));
    std::vector<DocumentHandle> handles;
    for (auto const& document : documents) handles.push_back(TRY(open_document_folder(home_fd.get(), document)));

    std::string name;
    for (int attempt = 0;; ++attempt) {
        name = backup_name();
        if (::mkdirat(home_fd.get(), name.c_str(), 0700) == 0) break;
        int error = errno;
        if (error != EEXIST || attempt + 1 >= kBackupAttempts)
            return fail("Could not create backup: " + os_error_text(error, OsErrorFormat::Plain));
    }
    auto backup_fd = open_folder(home_fd.get(), name.c_str());
    if (backup_fd && ::fchmod(backup_fd->get(), 0700) != 0)
        backup_fd = fail(os_error_text(errno, OsErrorFormat::Plain));
    if (!backup_fd) {
        ::unlinkat(home_fd.get(), name.c_str(), AT_REMOVEDIR);
        return fail(backup_fd.error());
    }
    // From here on the backup folder stays, whatever happens.
    auto backup = tavrelin_core::path_text(home / name);

    for (std::size_t i = 0; i < handles.size(); ++i) {
        auto target = file_name(documents[i]);
        int error = rename(handles[i].folder.get(), handles[i].name.c_str(), backup_fd->get(), target.c_str());
        if (error == 0) continue;
        bool incomplete = false;
        for (std::size_t j = i; j-- > 0;) {
            auto moved = file_name(documents[j]);
            if (rename(backup_fd->get(), moved.c_str(), handles[j].folder.get(), handles[j].name.c_str()) != 0)
                incomplete = true;
        }
        return fail("Repair failed: " + os_error_text(error, OsErrorFormat::Plain) + "; backup: " + backup +
                    "; rollback incomplete: " + (incomplete ? "true" : "false"));
    }
    return backup;
}

Result<std::string> repair_server_configuration(sidecar_process::ServerProcess& server, fs::path const& home, Renamer const& rename) {
    auto refuse = [] { return fail(std::string(kNeedsExitedService)); };
    using Slot = std::unique_ptr<process_group::ServiceGroup>;
    // The service must have exited and been stopped cleanly.
    TRY(server.with_process([&](Slot& slot) -> Result<void> {
        if (!slot || !slot->capture_descendants()) return refuse();
        auto status = slot->try_wait();
        if (!status || !*status) return refuse();
        if (!slot->stop()) return refuse();
        return {};
    }));
    // Confirming the damage reads and parses the documents: that runs with no lock held, so a
    // hostile document never holds up a restart, a stop or the diagnostics.
    auto documents = repairable_documents(home, server.log_path);
    // The moves and their record run under the slot's lock, on the same exited and stopped
    // service: a restart in between makes the repair refuse.
    return server.with_process([&](Slot& slot) -> Result<std::string> {
        if (!slot || !slot->exited() || !slot->stopped()) return refuse();
        auto repaired = move_aside(home, documents, rename);
        if (!repaired) note_failed_repair(server.log_path, repaired.error());
        return repaired;
    });
}

commands::CommandResult repair_startup_configuration(commands::CommandContext& context) {
    auto* server = TRY(context.require<sidecar_process::ServerProcess>());
    auto repaired = repair_server_configuration(*server, service_home());
    if (!repaired) return commands::error_answer(repaired.error());
    return tavrelin_core::Json(*repaired);
}

}  // namespace config_recovery
