// Whole-file writes that readers never see half done.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/unique_fd.h"
#include "core/fs/file_io.h"  // read_file, long declared here, lives there now

namespace tavrelin_core {

enum class Durability { Flush, NoFlush };

// The steps of a replace that can fail, in their order.
enum class ReplaceStep {
    CreateTemporary,  // also when every name tried was taken (EEXIST)
    SetMode,          // only with ReplaceOptions::exact_mode
    Write,
    Flush,            // only with Durability::Flush
    Close,
    BeforeRename,     // the caller's before_rename step
    Rename,           // also for a target that lies in no folder ("" or "/")
};

struct ReplaceFailure {
    ReplaceStep step;
    int error_number;
    std::filesystem::path const& target;
    std::filesystem::path const& temporary;  // empty when none was made yet
    // CreateTemporary with a fixed name: something other than a regular file has that name
    // (error_number is 0 then).
    bool not_regular = false;
};

// Turns a failure into the caller's message: the error-text style of a replace.
using ReplaceErrorText = std::function<std::string(ReplaceFailure const&)>;

// "{step}: {description}", the steps named "create temporary file", "set mode of temporary file",
// "write temporary file", "flush temporary file", "close temporary file", "rename onto target";
// "create temporary file: no free name" when every name tried was taken.
[[nodiscard]] std::string step_error_text(ReplaceFailure const& failure);
// The texts of a temporary-file library, each {error} in the system-error form of os_error_text
// ("Is a directory (os error 21)"): "{error} at path \"{temporary}\"" (the path as path_text gives
// it) for the temporary file's creation, mode, writes and close, the bare "{error}" for its flush,
// and "failed to persist temporary file: {error}" for the rename.
[[nodiscard]] std::string temporary_file_error_text(ReplaceFailure const& failure);

// How the temporary file is named in the target's folder; the random part is random_name().
enum class TemporaryName {
    BesideTarget,  // "." + the target's name + ".tmp-" + 12 letters and digits (16 names are tried)
    Short,         // ".tmp" + 6 letters and digits (1001 names are tried)
    Fixed,         // ReplaceOptions::fixed_temporary, for stored formats that name it: opened without
                   // following a link or blocking, truncated, and refused unless a regular file
};

struct ReplaceOptions {
    Durability durability = Durability::Flush;
    TemporaryName temporary_name = TemporaryName::BesideTarget;
    // Sets the temporary file's mode to exactly 0600 after creating it (the umask may have narrowed it).
    bool exact_mode = false;
    ReplaceErrorText error_text = step_error_text;
    // The folder the target (and its temporary file) are named from: a handle, so a folder opened
    // without following links stays the one written in; AT_FDCWD for the current folder.
    int at = AT_FDCWD;
    // How the folder `at` is named in error texts, when the target is named from its handle: the
    // temporary file's path in a text is then this folder joined with its name.
    std::filesystem::path folder_in_texts;
    // The temporary file's name with TemporaryName::Fixed.
    std::string fixed_temporary;
    // Runs on the written and flushed temporary file just before its rename; answers 0 or an error
    // number (ReplaceStep::BeforeRename).
    std::function<int(int fd)> before_rename;
    // When set, the file stays open after the rename and is handed here instead of being closed.
    UniqueFd* keep_open = nullptr;
};

// Writes `bytes` to a new uniquely named temporary file created exclusively with mode 0600 in the
// target's own folder (taken by split_parent: the current folder for a bare name), flushes it to
// disk (Durability::Flush), and renames it onto `target` in one step, then flushes the folder. On
// any failure the temporary file is removed and the target is left as it was. The folder must
// exist. Errors are the options' error text of the failing step and the system's error number.
[[nodiscard]] Result<void> atomic_replace(std::filesystem::path const& target, std::span<const std::byte> bytes,
                                          ReplaceOptions const& options);
[[nodiscard]] Result<void> atomic_replace(std::filesystem::path const& target, std::string_view text,
                                          ReplaceOptions const& options);
// The same with the default options (step_error_text) and the given durability.
[[nodiscard]] Result<void> atomic_replace(std::filesystem::path const& target, std::span<const std::byte> bytes,
                                          Durability durability = Durability::Flush);
[[nodiscard]] Result<void> atomic_replace(std::filesystem::path const& target, std::string_view text,
                                          Durability durability = Durability::Flush);

// Replaces the file `name` of the folder `at` whole with `text`, for a small file that was once
// rewritten in place: atomic_replace with a flush, so whatever interrupts it the file holds its old
// bytes or its new ones, never fewer. Only nothing or a regular file with one link is replaced: a
// link, a FIFO, a device, a folder or a file with other links in its place is left as it was, and
// the answer is the refusal open_regular_for_writing gives (it is never followed or waited on).
// The new file keeps the mode of the one it replaces, or gets the mode of a new file of the user's
// (new_file_mode), as a file rewritten in place would. Any other failure is ReadError::Kind::Open
// with the system's error number.
[[nodiscard]] std::expected<void, ReadError> replace_regular_file(int at, std::filesystem::path const& name,
                                                                  std::string_view text);
// The same for a full path, whose own folder is opened without following a link as its last
// component.
[[nodiscard]] std::expected<void, ReadError> replace_regular_file(std::filesystem::path const& path,
                                                                  std::string_view text);

// Makes a rename in `folder` durable (fsync of the folder). Best effort: the renamed file is
// already in place, so a folder that cannot be opened or synced is not an error.
void sync_folder(std::filesystem::path const& folder);

}  // namespace tavrelin_core
