// Careful whole-file reads and whole-buffer writes: the one reader and the one write loop of the
// program. Every descriptor is close-on-exec and owned (UniqueFd); interrupted calls are repeated.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/unique_fd.h"

namespace tavrelin_core {

// How a file is opened and how much of it is taken. The defaults read any file whole, following
// links and waiting as a plain open and read do.
struct ReadOptions {
    enum class Links { Follow, Refuse };        // Refuse: O_NOFOLLOW, a link as last component fails (ELOOP)
    enum class Waiting { Block, NonBlocking };  // NonBlocking: O_NONBLOCK, a FIFO cannot stall the open
    enum class OverLimit { Refuse, KeepTail };

    // The folder a relative path is taken from (openat); AT_FDCWD for the current folder.
    int at = AT_FDCWD;
    Links links = Links::Follow;
    Waiting waiting = Waiting::Block;
    // Anything but a regular file (a folder, a FIFO, a device) is refused before it is read.
    bool regular_only = false;
    // A file with more than one link (a hard link to a file elsewhere) is refused before it is read.
    bool single_link = false;
    // Refuse: a file of more bytes is refused, whether it is that large when opened or grows while
    // it is read. KeepTail: only its last `max_bytes` bytes are read (from that offset onwards,
    // never more than `max_bytes`).
    std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
    OverLimit over_limit = OverLimit::Refuse;
};

struct ReadError {
    enum class Kind {
        Open,        // opening failed: error_number says why
        Read,        // inspecting, positioning or reading failed: error_number says why
        NotRegular,  // refused by regular_only; error_number is 0
        TooLarge,    // refused by max_bytes; error_number is 0
        HardLinked,  // refused by single_link (or when writing in place): error_number is 0
    };
    Kind kind;
    int error_number;
};

// The whole file at `path` (or its tail, see ReadOptions).
[[nodiscard]] std::expected<std::string, ReadError> read_whole(std::filesystem::path const& path,
                                                               ReadOptions const& options = {});
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ReadError> read_whole_bytes(std::filesystem::path const& path,
                                                                                   ReadOptions const& options = {});

// The rest of the already open file `fd` (from its offset), with the options' kind and size checks.
[[nodiscard]] std::expected<std::string, ReadError> read_whole(int fd, ReadOptions const& options);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ReadError> read_whole_bytes(int fd, ReadOptions const& options);

// Up to `length` bytes of the open file `fd` from `offset` (pread(2), carrying on after a short read
// and after EINTR; the file's own offset stays): fewer only where the file ends. Answers them or the
// error number of the failed call.
[[nodiscard]] std::expected<std::string, int> read_at(int fd, std::uint64_t offset, std::size_t length);

// A careful read's or open's failure as one line for the user, naming the file by `name`:
// "{name} is a symbolic link and is not followed", "{name} is not a regular file",
// "{name} has more than one link and is not used", "{name} is larger than {max_bytes} bytes", else
// "{name}: {the system's text}".
[[nodiscard]] std::string read_error_text(std::string_view name, ReadError const& error, std::uint64_t max_bytes);

// Whether the failure is one of the careful checks refusing the file (a link, a FIFO, a device, a
// folder, a size bound), as opposed to a plain system failure such as a missing file.
[[nodiscard]] bool is_refusal(ReadError const& error);

// How open_regular_for_writing treats the file's content and absence.
enum class WriteMode { Append, Truncate };
enum class CreateFile { No, Yes };

// Opens the file `path` (from the folder `at`) for writing in place, the way every file of the
// state folder is written: never through a symbolic link as its last component (ELOOP), never
// waiting on a FIFO (ENXIO when nobody reads it), never anything but a regular file
// (ReadError::Kind::NotRegular), and never a file with more than one link, which would write a file
// elsewhere too (ReadError::Kind::HardLinked). Truncate empties the file only after those checks, so
// a refused file is left as it was. The descriptor is close-on-exec and blocking.
[[nodiscard]] std::expected<UniqueFd, ReadError> open_regular_for_writing(int at, std::filesystem::path const& path,
                                                                          WriteMode mode, CreateFile create,
                                                                          mode_t create_mode = 0666);
// The same for a full path, whose own folder is opened first without following a link as its last
// component (ELOOP), so neither the file nor the folder holding it can redirect the write.
[[nodiscard]] std::expected<UniqueFd, ReadError> open_regular_for_writing(std::filesystem::path const& path,
                                                                          WriteMode mode, CreateFile create,
                                                                          mode_t create_mode = 0666);

// Reads a whole file with the default options. Errors are "open: {description}" or
// "read: {description}" (the system's text).
[[nodiscard]] Result<std::string> read_file(std::filesystem::path const& path);

// Opens the folder `path` (from the folder `at`) for reading, never through a symbolic link as its
// last component: a link there answers ELOOP, whatever the system said (it says ENOTDIR for a link
// to a folder). Answers the owned handle or the error number.
[[nodiscard]] std::expected<UniqueFd, int> open_folder_no_follow(int at, std::filesystem::path const& path);

// The mode a new file of the user's gets: 0666 less the process's umask. The umask is read from
// /proc/self/status, because umask(2) cannot read it without setting it, which races with any
// thread creating a file meanwhile. None when it cannot be read.
[[nodiscard]] std::optional<mode_t> new_file_mode();

// The folder `path` made private to this user and held open: created with mode 0700 when missing
// (its parents as create_directories makes them), opened never through a symbolic link as its last
// component, refused unless it is a folder owned by this user, and set to 0700 through the handle,
// so a link in its place never has its target changed and nothing is written through it. Errors
// name the path: "{path} is a symbolic link and is not followed", "{path} is not a folder",
// "{path} belongs to another user", else "{path}: {the system's text}".
[[nodiscard]] Result<UniqueFd> open_private_folder(std::filesystem::path const& path);

// The same for a folder whose last `own_levels` components are all ours (a store and the folder of
// stores holding it, the application cache folder and its `updater`): the folders above them are
// made when missing as the user's own, then each of ours in turn is made (0700) when missing,
// opened from the one above it without following a link, owner-checked and set to 0700 through its
// handle. The error names the first refused folder as open_private_folder does. `own_levels` is at
// least 1, and the path must have that many names (not "." or "..").
[[nodiscard]] Result<UniqueFd> open_private_folders(std::filesystem::path const& path, std::size_t own_levels);

// One folder of ours: `name` in the open folder `at`, made (0700) when missing, opened without
// following a link, refused unless a folder owned by this user, and set to 0700 through its handle.
// Errors name it by `shown`, as open_private_folder's do.
[[nodiscard]] Result<UniqueFd> open_private_folder_at(int at, std::filesystem::path const& name,
                                                      std::filesystem::path const& shown);

// The folder held open by `folder` (named by `shown` in errors) made private as one found existing
// is: refused unless owned by this user, and set to 0700 through the handle.
[[nodiscard]] Result<void> make_folder_private(int folder, std::filesystem::path const& shown);

// Why an existing folder of ours could not be opened: the open's error number (ENOENT when it does
// not exist, ELOOP for a link in its place, ENOTDIR for another file), or 0 when it was refused as
// not ours; and the text that says so.
struct OwnFolderError {
    int error_number;
    std::string text;
};
// Opens the existing folder `path` for reading and changing through its handle, never through a
// symbolic link in its place (open_folder_no_follow), and makes it private as make_folder_private
// does, its refusal naming `path`. Creates nothing. The text of a failed open is
// `open_text(error number)`: each owner names the failure in its own words.
[[nodiscard]] std::expected<UniqueFd, OwnFolderError> open_own_folder(std::filesystem::path const& path,
                                                                      std::function<std::string(int)> const& open_text);

// Makes the folder `path` with `mode` and its missing parents (0777; the file-creation mask applies
// to all), as mkdir -p does; a folder already there is fine. Answers 0, or the error number of the
// creation that failed (EEXIST when a file other than a folder is in the way).
[[nodiscard]] int make_folders(std::filesystem::path const& path, mode_t mode = 0777);

// How write_all hands bytes to the descriptor.
enum class WriteCall {
    Write,         // write(2), for files and pipes
    SendNoSignal,  // send(2) with MSG_NOSIGNAL, for sockets: a peer that went away gives EPIPE, never SIGPIPE
};

// Writes all of `bytes` to `fd`, carrying on after a partial write and after EINTR. Answers 0, or
// the error number of the call that failed (EIO for a call that wrote nothing). On a failure some
// of the bytes may have been written.
[[nodiscard]] int write_all(int fd, std::span<const std::byte> bytes, WriteCall call = WriteCall::Write);
[[nodiscard]] int write_all(int fd, std::string_view bytes, WriteCall call = WriteCall::Write);

}  // namespace tavrelin_core
