/*
 * Gives a download an unnamed file and tracks the end of what has been written. The file is a
 * memfd when there is no folder. Otherwise it is an O_TMPFILE file in the cache folder, or a file
 * that is created and unlinked at once. Writes and reads use positional `pwrite` and `pread`, so
 * nothing depends on a shared file offset. `read_all` collects what `read_pieces` hands over.
 */
#include "native/updater/spool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/random.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "native/updater/cache.h"

namespace tavrelin_updater {
namespace {

using tavrelin_core::fail;
using tavrelin_core::Result;

// 1 MiB: the largest piece `read_pieces` hands over and the most buffer it allocates.
constexpr std::size_t kReadPiece = 1 << 20;

Result<void> failed(int error_number) { return fail(tavrelin_core::os_error_text(error_number)); }

// An unnamed file in the folder `folder`: O_TMPFILE, or where the file system has none, a file of a
// random name removed at once.
Result<tavrelin_core::UniqueFd> unnamed_file(int folder) {
    // Opening "." with O_TMPFILE makes a file in that folder that never has a name.
    int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return tavrelin_core::UniqueFd(fd);
    // Only the errors that mean the file system lacks O_TMPFILE lead to the named fallback; any
    // other error is returned.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(tavrelin_core::os_error_text(errno));
    // Up to 16 random names are tried, moving on only on EEXIST; running out reports EEXIST.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto const name = ".spool-" + tavrelin_core::random_name(12);
        // O_EXCL and O_NOFOLLOW keep an existing file or link at that name from being opened.
        fd = ::openat(folder, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return fail(tavrelin_core::os_error_text(errno));
        ::unlinkat(folder, name.c_str(), 0);
        return tavrelin_core::UniqueFd(fd);
    }
    return fail(tavrelin_core::os_error_text(EEXIST));
}

}  // namespace

Result<Spool> Spool::create(std::filesystem::path const& folder) {
    if (folder.empty()) {
        int const fd = ::memfd_create("spool", MFD_CLOEXEC);
        if (fd < 0) return fail(tavrelin_core::os_error_text(errno));
        return Spool(tavrelin_core::UniqueFd(fd));
    }
    // The folder handle serves only to open the file relative to it; the spool keeps the file's
    // descriptor alone.
    auto handle = TRY(open_cache_dir(folder));
    return Spool(TRY(unnamed_file(handle.get())));
}

Result<void> Spool::append(std::span<const std::uint8_t> bytes) { return write_at(m_size, bytes); }

Result<void> Spool::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::uint64_t done = 0;
    while (done < bytes.size()) {
        auto const wrote = ::pwrite(m_fd.get(), bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(offset + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return failed(errno);
        // A write that makes no progress is reported as EIO instead of looping forever.
        if (wrote == 0) return failed(EIO);
        done += static_cast<std::uint64_t>(wrote);
    }
    // The size only grows: from size 10, write_at(20, 5 bytes) gives 25, and bytes 10-19 read back
    // as zeros.
    m_size = std::max(m_size, offset + done);
    return {};
}

Result<void> Spool::read_pieces(std::function<void(std::span<const std::uint8_t>)> const& each) const {
    // An empty spool gets an empty buffer and the loop below never runs.
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(m_size, kReadPiece)));
    std::uint64_t at = 0;
    while (at < m_size) {
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(m_size - at, piece.size()));
        auto const got = ::pread(m_fd.get(), piece.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(errno);
        // A file ending before `m_size` is reported as EIO.
        if (got == 0) return failed(EIO);
        // The span may be shorter than `want` and is valid only during the call, because the
        // buffer is reused.
        each(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(got)));
        at += static_cast<std::uint64_t>(got);
    }
    return {};
}

Result<std::vector<std::uint8_t>> Spool::read_all() const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(m_size));
    TRY(read_pieces([&](std::span<const std::uint8_t> piece) { bytes.insert(bytes.end(), piece.begin(), piece.end()); }));
    return bytes;
}

}  // namespace tavrelin_updater
