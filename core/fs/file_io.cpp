#include "core/fs/file_io.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/unique_fd.h"
#include "core/fs/os_error.h"

namespace tavrelin_core {
namespace {

constexpr std::size_t kChunk = 65536;

std::unexpected<ReadError> read_failure(ReadError::Kind kind, int error_number = 0) {
    return std::unexpected(ReadError{kind, error_number});
}

// Reads the open file `fd` from its current offset, as ReadOptions says (its links, waiting and
// folder do not apply: the file is open already).
template <class Bytes>
std::expected<Bytes, ReadError> read_from(int fd, ReadOptions const& options) {
    bool const limited = options.max_bytes != std::numeric_limits<std::uint64_t>::max();
    bool const tail = limited && options.over_limit == ReadOptions::OverLimit::KeepTail;
    struct stat info {};
    bool const inspected = ::fstat(fd, &info) == 0;
    // Only the options need the file's kind and size; without them it is a hint for the buffer.
    if (!inspected && (options.regular_only || limited)) return read_failure(ReadError::Kind::Read, errno);
    if (options.regular_only && !S_ISREG(info.st_mode)) return read_failure(ReadError::Kind::NotRegular);
    auto const size = inspected && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    if (limited && !tail && size > options.max_bytes) return read_failure(ReadError::Kind::TooLarge);
    if (tail && size > options.max_bytes &&
        ::lseek(fd, static_cast<off_t>(size - options.max_bytes), SEEK_SET) < 0)
        return read_failure(ReadError::Kind::Read, errno);

    // A refusing read asks for one byte past the limit, so a file that grew is noticed.
    std::uint64_t const stop = tail || !limited ? options.max_bytes : options.max_bytes + 1;
    Bytes content;
    // Room for the whole file and the last, empty read, so the buffer is never copied to grow.
    content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(std::min(size, stop - 1) + kChunk, stop)));
    while (content.size() < stop) {
        auto const old_size = content.size();
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, stop - old_size));
        content.resize(old_size + want);
        auto got = ::read(fd, content.data() + old_size, want);
        content.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return read_failure(ReadError::Kind::Read, errno);
        if (got == 0) break;
    }
    if (limited && !tail && content.size() > options.max_bytes) return read_failure(ReadError::Kind::TooLarge);
    return content;
}


// Reads into `out`, a std::string or a std::vector<std::uint8_t>.
template <class Bytes>
std::expected<Bytes, ReadError> read_into(std::filesystem::path const& path, ReadOptions const& options) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (options.links == ReadOptions::Links::Refuse) flags |= O_NOFOLLOW;
    if (options.waiting == ReadOptions::Waiting::NonBlocking) flags |= O_NONBLOCK;
    int opened;
    do opened = ::openat(options.at, path.c_str(), flags);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) return read_failure(ReadError::Kind::Open, errno);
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

std::expected<UniqueFd, int> open_folder_no_follow(int at, std::filesystem::path const& path) {
    int fd;
    do fd = ::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(fd);
    int error_number = errno;
    struct stat info {};
    if (error_number == ENOTDIR && ::fstatat(at, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return std::unexpected(ELOOP);
    return std::unexpected(error_number);
}

Result<std::string> read_file(std::filesystem::path const& path) {
    auto content = read_whole(path);
    if (content) return std::move(*content);
    auto step = content.error().kind == ReadError::Kind::Open ? "open: " : "read: ";
    return fail(step + os_error_text(content.error().error_number, OsErrorFormat::Plain));
}

int write_all(int fd, std::span<const std::byte> bytes, WriteCall call) {
    while (!bytes.empty()) {
        auto written = call == WriteCall::SendNoSignal ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                                       : ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EIO;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

int write_all(int fd, std::string_view bytes, WriteCall call) {
    return write_all(fd, std::as_bytes(std::span(bytes.data(), bytes.size())), call);
}

}  // namespace tavrelin_core
