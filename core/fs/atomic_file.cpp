/*
 * Replaces a file by writing a temporary file in the same folder and renaming it over the target,
 * so a reader sees either the old bytes or the new ones. atomic_replace runs its steps in order
 * (create, optional mode, write, optional flush, caller hook, close, rename, folder flush) and
 * turns a failure into the options' error text through a ReplaceFailure; once the temporary file
 * is opened and checked, each later failure removes it. replace_regular_file wraps it to keep the
 * replaced file's mode and refuse anything but a plain file.
 */
#include "core/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/base/random.h"
#include "core/base/unique_fd.h"
#include "core/fs/os_error.h"
#include "core/fs/path_parts.h"
#include "core/text/text.h"

namespace tavrelin_core {
namespace {

std::string_view step_name(ReplaceStep step) {
    switch (step) {
        case ReplaceStep::CreateTemporary: return "create temporary file";
        case ReplaceStep::SetMode: return "set mode of temporary file";
        case ReplaceStep::Write: return "write temporary file";
        case ReplaceStep::Flush: return "flush temporary file";
        case ReplaceStep::Close: return "close temporary file";
        case ReplaceStep::BeforeRename: return "prepare temporary file";
        case ReplaceStep::Rename: return "rename onto target";
    }
    return "replace file";
}

// Fixed takes the caller's name as is; for a target "a.json", BesideTarget gives ".a.json.tmp-"
// followed by 12 random characters.
std::string temporary_name(ReplaceOptions const& options, std::string const& target_name) {
    if (options.temporary_name == TemporaryName::Fixed) return options.fixed_temporary;
    if (options.temporary_name == TemporaryName::Short) return ".tmp" + random_name(6);
    return "." + target_name + ".tmp-" + random_name(12);
}

// How many names atomic_replace may try before an EEXIST is reported; a fixed name gets one try,
// since it is not random.
int name_attempts(TemporaryName naming) {
    switch (naming) {
        case TemporaryName::Fixed: return 1;
        case TemporaryName::Short: return 1001;
        case TemporaryName::BesideTarget: return 16;
    }
    return 1;
}

// fsync of the folder named `folder` from `at` (the folder `at` itself when empty); best effort.
void sync_folder_at(int at, std::filesystem::path const& folder) {
    // With a folder handle and no folder name, the handle itself is the folder to sync; AT_FDCWD
    // is no descriptor, so "." is opened instead.
    if (folder.empty() && at != AT_FDCWD) {
        (void)::fsync(at);
        return;
    }
    UniqueFd folder_fd(::openat(at, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd) (void)::fsync(folder_fd.get());
}

}  // namespace

std::string step_error_text(ReplaceFailure const& failure) {
    // not_regular comes only from the fixed-name check, with error number 0, so it is tested
    // before the number is used.
    if (failure.not_regular) return "create temporary file: not a regular file";
    if (failure.step == ReplaceStep::CreateTemporary && failure.error_number == EEXIST)
        return "create temporary file: no free name";
    return std::string(step_name(failure.step)) + ": " + os_error_text(failure.error_number, OsErrorFormat::Plain);
}

std::string temporary_file_error_text(ReplaceFailure const& failure) {
    auto description = failure.not_regular ? std::string("not a regular file") : os_error_text(failure.error_number);
    switch (failure.step) {
        case ReplaceStep::Flush: return description;
        case ReplaceStep::Rename: return "failed to persist temporary file: " + description;
        default: return description + " at path \"" + path_text(failure.temporary) + "\"";
    }
}

Result<void> atomic_replace(std::filesystem::path const& target, std::span<const std::byte> bytes,
                            ReplaceOptions const& options) {
    std::filesystem::path temporary;
    std::filesystem::path shown;  // the temporary file as error texts name it
    // Recomputed on each call because the temporary name changes between attempts; folder_in_texts
    // "/data" and temporary "x/.t" give "/data/x/.t".
    auto shown_temporary = [&]() -> std::filesystem::path const& {
        shown = options.folder_in_texts.empty() || temporary.empty() ? temporary : options.folder_in_texts / temporary;
        return shown;
    };
    auto failed = [&](ReplaceStep step, int error_number) {
        return fail(options.error_text(ReplaceFailure{step, error_number, target, shown_temporary()}));
    };
    auto split = split_parent(target);
    // A target with no name of its own fails before any file is made: ENOENT for an empty path,
    // EISDIR otherwise.
    if (!split) return failed(ReplaceStep::Rename, target.empty() ? ENOENT : EISDIR);

    bool const fixed = options.temporary_name == TemporaryName::Fixed;
    UniqueFd file;
    // Each pass draws a new random name; only EEXIST is retried, and only while attempts remain,
    // so BesideTarget makes at most 16 tries.
    for (int attempt = 0; !file; ++attempt) {
        auto name = temporary_name(options, split->name);
        temporary = split->folder.empty() ? std::filesystem::path(name) : split->folder / name;
        // A fixed name may be left from an earlier attempt: it is reused, never followed or waited on.
        int const flags = fixed ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK
                                : O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
        int fd = ::openat(options.at, temporary.c_str(), flags, 0600);
        if (fd >= 0) file.reset(fd);
        else if (errno != EEXIST || attempt + 1 >= name_attempts(options.temporary_name))
            return failed(ReplaceStep::CreateTemporary, errno);
    }
    // Without O_EXCL a fixed name can open an existing entry that is not a regular file, so the
    // opened file's kind is checked before writing; this refusal leaves that entry as it was.
    if (fixed) {
        struct stat info {};
        if (::fstat(file.get(), &info) != 0) return failed(ReplaceStep::CreateTemporary, errno);
        if (!S_ISREG(info.st_mode))
            return fail(options.error_text(ReplaceFailure{ReplaceStep::CreateTemporary, 0, target, shown_temporary(), true}));
    }

    // From here on the temporary file is the one just created, so any failure closes and unlinks
    // it before reporting.
    auto abandon = [&](ReplaceStep step, int error_number) {
        file.reset();
        ::unlinkat(options.at, temporary.c_str(), 0);
        return failed(step, error_number);
    };
    if (options.exact_mode && ::fchmod(file.get(), 0600) != 0) return abandon(ReplaceStep::SetMode, errno);
    if (int error_number = write_all(file.get(), bytes)) return abandon(ReplaceStep::Write, error_number);
    if (options.durability == Durability::Flush && ::fsync(file.get()) != 0) return abandon(ReplaceStep::Flush, errno);
    if (options.before_rename)
        if (int error_number = options.before_rename(file.get())) return abandon(ReplaceStep::BeforeRename, error_number);
    // Closing before the rename lets a late write error stop the replace while the target still
    // holds its old bytes.
    if (!options.keep_open)
        if (int error_number = file.close()) return abandon(ReplaceStep::Close, error_number);
    if (::renameat(options.at, temporary.c_str(), options.at, target.c_str()) != 0)
        return abandon(ReplaceStep::Rename, errno);
    // The rename is in place already; flushing the folder only makes it durable and cannot fail
    // the call.
    if (options.durability == Durability::Flush) sync_folder_at(options.at, split->folder);
    if (options.keep_open) *options.keep_open = std::move(file);
    return {};
}

Result<void> atomic_replace(std::filesystem::path const& target, std::string_view text, ReplaceOptions const& options) {
    return atomic_replace(target, std::as_bytes(std::span(text.data(), text.size())), options);
}

Result<void> atomic_replace(std::filesystem::path const& target, std::span<const std::byte> bytes,
                            Durability durability) {
    return atomic_replace(target, bytes, ReplaceOptions{.durability = durability});
}

Result<void> atomic_replace(std::filesystem::path const& target, std::string_view text, Durability durability) {
    return atomic_replace(target, text, ReplaceOptions{.durability = durability});
}

std::expected<void, ReadError> replace_regular_file(int at, std::filesystem::path const& name, std::string_view text) {
    // What holds the name now is only looked at: opened for appending, without creating it.
    std::optional<mode_t> mode;
    // Opened for append without creating, so an existing file is neither changed nor made; a
    // missing one (ENOENT) is not an error, and every other refusal is returned as is.
    if (auto held = open_regular_for_writing(at, name, WriteMode::Append, CreateFile::No)) {
        struct stat info {};
        if (::fstat(held->get(), &info) == 0) mode = info.st_mode & 07777;
    } else if (held.error().kind != ReadError::Kind::Open || held.error().error_number != ENOENT) {
        return std::unexpected(held.error());
    }
    if (!mode) mode = new_file_mode();
    int failed = 0;
    ReplaceOptions options;
    options.at = at;
    // The text is discarded; the lambda only records the error number, using EINVAL for the
    // not-regular case, whose number is 0.
    options.error_text = [&failed](ReplaceFailure const& failure) {
        failed = failure.error_number != 0 ? failure.error_number : EINVAL;
        return std::string();
    };
    // The temporary file is created 0600, so the kept or default mode is set on it before the
    // rename; with no mode known it stays 0600.
    if (mode) options.before_rename = [mode = *mode](int fd) { return ::fchmod(fd, mode) == 0 ? 0 : errno; };
    if (!atomic_replace(name, text, options)) return std::unexpected(ReadError{ReadError::Kind::Open, failed});
    return {};
}

std::expected<void, ReadError> replace_regular_file(std::filesystem::path const& path, std::string_view text) {
    auto split = split_parent(path);
    if (!split) return std::unexpected(ReadError{ReadError::Kind::NotRegular, 0});
    auto folder = open_folder_no_follow(AT_FDCWD, split->folder.empty() ? std::filesystem::path(".") : split->folder);
    if (!folder) return std::unexpected(ReadError{ReadError::Kind::Open, folder.error()});
    return replace_regular_file(folder->get(), split->name, text);
}

void sync_folder(std::filesystem::path const& folder) { sync_folder_at(AT_FDCWD, folder.empty() ? "." : folder); }

}  // namespace tavrelin_core
