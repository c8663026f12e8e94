/*
 * Reads and writes files through descriptors with explicit rules about links, file kinds and size.
 * read_into opens a path and read_from does the reading, checking kind, link count and size on the
 * open descriptor before and after reading; the public read_whole forms pick the path or
 * descriptor entry and the string or byte container. The folder helpers open without following
 * links and make the last levels of a path the user's own with mode 0700, and
 * open_regular_for_writing refuses anything but a single-link regular file without blocking.
 */
#include "core/fs/file_io.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/base/unique_fd.h"
#include "core/fs/os_error.h"
#include "core/fs/path_parts.h"

namespace tavrelin_core {
namespace {

// The most asked of each read call, and the extra room reserved past a file's known size.
constexpr std::size_t kChunk = 65536;

std::unexpected<ReadError> read_failure(ReadError::Kind kind, int error_number = 0) {
    return std::unexpected(ReadError{kind, error_number});
}

// Reads the open file `fd` from its current offset, as ReadOptions says (its links, waiting and
// folder do not apply: the file is open already).
template <class Bytes>
std::expected<Bytes, ReadError> read_from(int fd, ReadOptions const& options) {
    // max_bytes at its largest value means no limit; only a limit makes OverLimit matter.
    bool const limited = options.max_bytes != std::numeric_limits<std::uint64_t>::max();
    bool const tail = limited && options.over_limit == ReadOptions::OverLimit::KeepTail;
    struct stat info {};
    bool const inspected = ::fstat(fd, &info) == 0;
    // Only the options need the file's kind and size; without them it is a hint for the buffer.
    if (!inspected && (options.regular_only || options.single_link || limited))
        return read_failure(ReadError::Kind::Read, errno);
    if (options.regular_only && !S_ISREG(info.st_mode)) return read_failure(ReadError::Kind::NotRegular);
    if (options.single_link && info.st_nlink > 1) return read_failure(ReadError::Kind::HardLinked);
    // A size of 0 (unknown, or a file that reports 0, as many in /proc do) is only a hint: the
    // loop reads to end of file regardless.
    auto const size = inspected && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    // A file known to be too large is refused before reading it in vain; the check after the loop
    // catches one that grew.
    if (limited && !tail && size > options.max_bytes) return read_failure(ReadError::Kind::TooLarge);
    // KeepTail skips to the last max_bytes bytes: a 1000-byte file with max_bytes 100 is read from
    // offset 900.
    if (tail && size > options.max_bytes &&
        ::lseek(fd, static_cast<off_t>(size - options.max_bytes), SEEK_SET) < 0)
        return read_failure(ReadError::Kind::Read, errno);

    // A refusing read asks for one byte past the limit, so a file that grew is noticed.
    std::uint64_t const stop = tail || !limited ? options.max_bytes : options.max_bytes + 1;
    // For a 100-byte file with no limit the reservation is 65636 bytes; with max_bytes 10 and
    // refusal, stop is 11 and so is the reservation.
    Bytes content;
    // Room for the whole file and the last, empty read, so the buffer is never copied to grow.
    content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(std::min(size, stop - 1) + kChunk, stop)));
    while (content.size() < stop) {
        auto const old_size = content.size();
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, stop - old_size));
        // The buffer grows to take the read directly, then shrinks back to what arrived, so a
        // failed or short read leaves no unread bytes counted.
        content.resize(old_size + want);
        auto got = ::read(fd, content.data() + old_size, want);
        content.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return read_failure(ReadError::Kind::Read, errno);
        if (got == 0) break;
    }
    // Having read max_bytes + 1 bytes means the file is over the limit, even when fstat gave a
    // smaller size.
    if (limited && !tail && content.size() > options.max_bytes) return read_failure(ReadError::Kind::TooLarge);
    return content;
}


// Reads into `out`, a std::string or a std::vector<std::uint8_t>.
template <class Bytes>
std::expected<Bytes, ReadError> read_into(std::filesystem::path const& path, ReadOptions const& options) {
    // Links::Refuse adds O_NOFOLLOW, so a symbolic link as last component fails the open;
    // NonBlocking keeps a FIFO with no writer from holding the open.
    int flags = O_RDONLY | O_CLOEXEC;
    if (options.links == ReadOptions::Links::Refuse) flags |= O_NOFOLLOW;
    if (options.waiting == ReadOptions::Waiting::NonBlocking) flags |= O_NONBLOCK;
    int opened;
    do opened = ::openat(options.at, path.c_str(), flags);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) return read_failure(ReadError::Kind::Open, errno);
    // The descriptor is owned here and closed when the read ends, whatever its result.
    UniqueFd file(opened);
    return read_from<Bytes>(file.get(), options);
}

}  // namespace

std::expected<std::string, ReadError> read_whole(std::filesystem::path const& path, ReadOptions const& options) {
    return read_into<std::string>(path, options);
}

std::expected<std::vector<std::uint8_t>, ReadError> read_whole_bytes(std::filesystem::path const& path,
                                                                     ReadOptions const& options) {
    return read_into<std::vector<std::uint8_t>>(path, options);
}

std::expected<std::string, ReadError> read_whole(int fd, ReadOptions const& options) {
    return read_from<std::string>(fd, options);
}

std::expected<std::vector<std::uint8_t>, ReadError> read_whole_bytes(int fd, ReadOptions const& options) {
    return read_from<std::vector<std::uint8_t>>(fd, options);
}

std::expected<std::string, int> read_at(int fd, std::uint64_t offset, std::size_t length) {
    // Reaching end of file stops the loop, and the string is cut to what pread gave, so it may be
    // shorter than length.
    std::string content(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        // pread takes its own offset, so the descriptor's position is not moved.
        auto got = ::pread(fd, content.data() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errno);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    content.resize(done);
    return content;
}

std::expected<UniqueFd, int> open_folder_no_follow(int at, std::filesystem::path const& path) {
    int fd;
    do fd = ::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(fd);
    int error_number = errno;
    struct stat info {};
    // An ENOTDIR can come from a symbolic link refused by O_NOFOLLOW; the entry is checked without
    // following, and a link is reported as ELOOP, which read_error_text words as a link not
    // followed.
    if (error_number == ENOTDIR && ::fstatat(at, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return std::unexpected(ELOOP);
    return std::unexpected(error_number);
}

Result<void> make_folder_private(int folder, std::filesystem::path const& shown) {
    struct stat info {};
    if (::fstat(folder, &info) != 0) return fail(shown.string() + ": " + os_error_text(errno, OsErrorFormat::Plain));
    if (!S_ISDIR(info.st_mode)) return fail(shown.string() + " is not a folder");
    // The folder must already belong to the calling user; only its mode is corrected, and an exact
    // 0700 is left untouched.
    if (info.st_uid != ::getuid()) return fail(shown.string() + " belongs to another user");
    if ((info.st_mode & 07777) != 0700 && ::fchmod(folder, 0700) != 0)
        return fail(shown.string() + ": " + os_error_text(errno, OsErrorFormat::Plain));
    return {};
}

std::expected<UniqueFd, OwnFolderError> open_own_folder(std::filesystem::path const& path,
                                                        std::function<std::string(int)> const& open_text) {
    auto folder = open_folder_no_follow(AT_FDCWD, path);
    // An open failure keeps its error number and the caller's text; an ownership or mode failure
    // has number 0 and make_folder_private's message.
    if (!folder) return std::unexpected(OwnFolderError{folder.error(), open_text(folder.error())});
    if (auto made = make_folder_private(folder->get(), path); !made)
        return std::unexpected(OwnFolderError{0, std::move(made.error())});
    return std::move(*folder);
}

namespace {

bool is_folder(std::filesystem::path const& path) {
    struct stat metadata {};
    return ::stat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

}  // namespace

int make_folders(std::filesystem::path const& path, mode_t mode) {
    if (path.empty()) return 0;
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    int error_number = errno;
    // Any error other than a missing parent counts as success when the path is a folder already,
    // as EEXIST for an existing folder does.
    if (error_number != ENOENT) return is_folder(path) ? 0 : error_number;
    auto parent = path.parent_path();
    // A path whose parent is empty or itself ("a" or "/") has nowhere left to climb, so the first
    // error stands.
    if (parent.empty() || parent == path) return error_number;
    if (int parent_error = make_folders(parent)) return parent_error;
    // The mkdir is tried again once the parents exist; a folder made meanwhile by someone else
    // also counts as success.
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    error_number = errno;
    return is_folder(path) ? 0 : error_number;
}

Result<UniqueFd> open_private_folder_at(int at, std::filesystem::path const& name, std::filesystem::path const& shown) {
    auto const refused = [&](std::string_view why) { return fail(shown.string() + std::string(why)); };
    // An existing entry is accepted here; what it is gets checked by the no-follow open and
    // make_folder_private.
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST)
        return refused(": " + os_error_text(errno, OsErrorFormat::Plain));
    auto folder = open_folder_no_follow(at, name);
    if (!folder) {
        if (folder.error() == ELOOP) return refused(" is a symbolic link and is not followed");
        if (folder.error() == ENOTDIR) return refused(" is not a folder");
        return refused(": " + os_error_text(folder.error(), OsErrorFormat::Plain));
    }
    TRY(make_folder_private(folder->get(), shown));
    return std::move(*folder);
}

Result<UniqueFd> open_private_folders(std::filesystem::path const& path, std::size_t own_levels) {
    auto const components = path_components(path.native());
    // own_levels counts the final components to be made private; asking for none, or for more than
    // the path has, is refused.
    if (own_levels == 0 || components.size() < own_levels) return fail(path.string() + " has no folder of ours");
    auto const first_own = components.end() - static_cast<std::ptrdiff_t>(own_levels);
    // Only real names may be made private, never the root, "." or "..".
    for (auto it = first_own; it != components.end(); ++it)
        if (*it == "/" || *it == "." || *it == "..") return fail(path.string() + " has no folder of ours");
    std::filesystem::path root;
    // The components before the own levels form root, created with create_directories and its
    // errors ignored.
    for (auto it = components.begin(); it != first_own; ++it) root /= std::string(*it);
    UniqueFd current;
    if (!root.empty()) {
        std::error_code ignored;  // a missing folder shows as the open's failure below
        std::filesystem::create_directories(root, ignored);
    }
    current.reset(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current)
        return fail((root.empty() ? std::string(".") : root.string()) + ": " + os_error_text(errno, OsErrorFormat::Plain));
    std::filesystem::path shown = root;
    for (auto it = first_own; it != components.end(); ++it) {
        shown /= std::string(*it);
        // Each own level is opened from its parent's handle, so a link swapped in above it is
        // never followed; the new handle replaces the parent's, which is closed.
        current = TRY(open_private_folder_at(current.get(), std::string(*it), shown));
    }
    return current;
}

Result<UniqueFd> open_private_folder(std::filesystem::path const& path) { return open_private_folders(path, 1); }

std::string read_error_text(std::string_view name, ReadError const& error, std::uint64_t max_bytes) {
    std::string const subject(name);
    switch (error.kind) {
        case ReadError::Kind::NotRegular: return subject + " is not a regular file";
        case ReadError::Kind::TooLarge: return subject + " is larger than " + std::to_string(max_bytes) + " bytes";
        case ReadError::Kind::HardLinked: return subject + " has more than one link and is not used";
        case ReadError::Kind::Open:
            // ELOOP comes from O_NOFOLLOW meeting a symbolic link.
            if (error.error_number == ELOOP) return subject + " is a symbolic link and is not followed";
            // A FIFO opened for writing without blocking, with nobody reading it, or a folder
            // opened for writing.
            if (error.error_number == ENXIO || error.error_number == EISDIR) return subject + " is not a regular file";
            break;
        case ReadError::Kind::Read: break;
    }
    return subject + ": " + os_error_text(error.error_number, OsErrorFormat::Plain);
}

bool is_refusal(ReadError const& error) {
    // Refusals are the cases declined because of what the file is; any other Open or Read error is
    // a system failure.
    switch (error.kind) {
        case ReadError::Kind::NotRegular:
        case ReadError::Kind::HardLinked:
        case ReadError::Kind::TooLarge: return true;
        case ReadError::Kind::Open:
            return error.error_number == ELOOP || error.error_number == ENXIO || error.error_number == EISDIR;
        case ReadError::Kind::Read: return false;
    }
    return false;
}

std::expected<UniqueFd, ReadError> open_regular_for_writing(int at, std::filesystem::path const& path, WriteMode mode,
                                                            CreateFile create, mode_t create_mode) {
    // No O_TRUNC here: a file is emptied only once it is known to be a regular file.
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (mode == WriteMode::Append) flags |= O_APPEND;
    if (create == CreateFile::Yes) flags |= O_CREAT;
    int opened;
    do opened = ::openat(at, path.c_str(), flags, create_mode);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) return read_failure(ReadError::Kind::Open, errno);
    UniqueFd file(opened);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return read_failure(ReadError::Kind::Read, errno);
    // Checked on the open descriptor, so the file inspected is the one written even if the name
    // changes meanwhile.
    if (!S_ISREG(info.st_mode)) return read_failure(ReadError::Kind::NotRegular);
    if (info.st_nlink > 1) return read_failure(ReadError::Kind::HardLinked);
    // Writes to a regular file never wait; the flag is dropped so whoever inherits it sees a plain file.
    if (::fcntl(file.get(), F_SETFL, flags & O_APPEND) != 0) return read_failure(ReadError::Kind::Open, errno);
    if (mode == WriteMode::Truncate) {
        int truncated;
        do truncated = ::ftruncate(file.get(), 0);
        while (truncated != 0 && errno == EINTR);
        if (truncated != 0) return read_failure(ReadError::Kind::Open, errno);
    }
    return file;
}

std::expected<UniqueFd, ReadError> open_regular_for_writing(std::filesystem::path const& path, WriteMode mode,
                                                            CreateFile create, mode_t create_mode) {
    auto split = split_parent(path);
    // A path with no name of its own ("" or "/") is reported as not a regular file.
    if (!split) return read_failure(ReadError::Kind::NotRegular);
    auto folder = open_folder_no_follow(AT_FDCWD, split->folder.empty() ? std::filesystem::path(".") : split->folder);
    if (!folder) return read_failure(ReadError::Kind::Open, folder.error());
    return open_regular_for_writing(folder->get(), split->name, mode, create, create_mode);
}

Result<std::string> read_file(std::filesystem::path const& path) {
    auto content = read_whole(path);
    if (content) return std::move(*content);
    // Open failures read "open: …"; every other kind is worded as a read failure.
    auto step = content.error().kind == ReadError::Kind::Open ? "open: " : "read: ";
    return fail(step + os_error_text(content.error().error_number, OsErrorFormat::Plain));
}

std::optional<mode_t> new_file_mode() {
    // The umask is read from the process status rather than with umask(2), which would have to
    // change it to learn it.
    auto status = read_whole("/proc/self/status", ReadOptions{.regular_only = true, .max_bytes = 1 << 20});
    if (!status) return std::nullopt;
    // "Umask:\t0022"
    constexpr std::string_view kField = "\nUmask:";
    auto const at = status->find(kField);
    if (at == std::string::npos) return std::nullopt;
    std::size_t position = at + kField.size();
    while (position < status->size() && ((*status)[position] == '\t' || (*status)[position] == ' ')) ++position;
    mode_t mask = 0;
    std::size_t digits = 0;
    for (; position < status->size() && (*status)[position] >= '0' && (*status)[position] <= '7'; ++position, ++digits)
        mask = mask * 8 + static_cast<mode_t>((*status)[position] - '0');
    // No digits, or more than four, counts as unreadable; "0022" gives mask 022 and mode 0666 &
    // ~022 = 0644.
    if (digits == 0 || digits > 4) return std::nullopt;
    return static_cast<mode_t>(0666 & ~mask);
}

int write_all(int fd, std::span<const std::byte> bytes, WriteCall call) {
    while (!bytes.empty()) {
        // SendNoSignal uses send with MSG_NOSIGNAL, so writing to a closed socket returns EPIPE
        // instead of raising SIGPIPE.
        auto written = call == WriteCall::SendNoSignal ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                                       : ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        // A zero-byte write makes no progress, so it becomes EIO rather than looping forever.
        if (written == 0) return EIO;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

int write_all(int fd, std::string_view bytes, WriteCall call) {
    return write_all(fd, std::as_bytes(std::span(bytes.data(), bytes.size())), call);
}

}  // namespace tavrelin_core
