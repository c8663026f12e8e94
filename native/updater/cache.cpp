/*
 * Stores a verified installer in a cache file and opens it again for reuse. Both sides reach the
 * file only by its name relative to a descriptor of its folder, which open_cache_folder opens.
 * open_cached accepts only a regular, singly linked file of 1 to kMaxInstallerSize bytes, and
 * cache_verified writes the whole installer through atomic_replace with flushing.
 */
#include "native/updater/cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fs/atomic_file.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/fs/path_parts.h"
#include "native/updater/block_map.h"

namespace tavrelin_updater {

namespace {
// The cache file's folder and the application cache folder above it.
constexpr std::size_t kOwnLevels = 2;
}  // namespace

tavrelin_core::Result<tavrelin_core::UniqueFd> open_cache_folder(std::filesystem::path const& path) {
    auto split = tavrelin_core::split_parent(path);
    // A bare file name, with no folder part, is refused because there is no folder to open.
    if (!split || split->folder.empty()) return tavrelin_core::fail("update cache has no parent");
    return open_cache_dir(split->folder);
}

tavrelin_core::Result<tavrelin_core::UniqueFd> open_cache_dir(std::filesystem::path const& folder) {
    return tavrelin_core::open_private_folders(folder, kOwnLevels);
}

tavrelin_core::Result<tavrelin_core::UniqueFd> open_cached(std::filesystem::path const& path) {
    auto folder = TRY(open_cache_folder(path));
    // The dereference is safe here, since open_cache_folder already split the same path
    // successfully.
    auto const name = tavrelin_core::split_parent(path)->name;
    using tavrelin_core::ReadError;
    auto const refused = [&](ReadError error) {
        // A missing file gives only the plain ENOENT text; every other failure names the path.
        if (error.kind == ReadError::Kind::Open && error.error_number == ENOENT)
            return tavrelin_core::fail(tavrelin_core::os_error_text(ENOENT));
        return tavrelin_core::fail(tavrelin_core::read_error_text(path.string(), error, kMaxInstallerSize));
    };
    int fd;
    // O_NOFOLLOW refuses a symbolic link as the last component. O_NONBLOCK keeps opening a FIFO
    // from waiting for a writer. The call is retried on EINTR.
    do fd = ::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return refused({ReadError::Kind::Open, errno});
    tavrelin_core::UniqueFd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return refused({ReadError::Kind::Read, errno});
    // A folder, an empty file or one over kMaxInstallerSize counts as no cache rather than as a
    // read error.
    if (S_ISDIR(info.st_mode)) return tavrelin_core::fail("no reusable installer cache");
    if (!S_ISREG(info.st_mode)) return refused({ReadError::Kind::NotRegular, 0});
    if (info.st_nlink > 1) return refused({ReadError::Kind::HardLinked, 0});
    if (info.st_size < 1 || static_cast<std::uint64_t>(info.st_size) > kMaxInstallerSize)
        return tavrelin_core::fail("no reusable installer cache");
    // Reads of a regular file never wait; the flag is dropped so the reads are plain ones.
    if (::fcntl(file.get(), F_SETFL, 0) != 0) return refused({ReadError::Kind::Read, errno});
    // The descriptor now has its status flags cleared.
    return file;
}

tavrelin_core::Result<void> detail::cache_verified(std::filesystem::path const& path,
                                                   std::span<const std::uint8_t> installer, std::uint64_t limit) {
    if (installer.size() > limit) return tavrelin_core::fail("installer exceeds cache size limit");
    // An empty path or a root such as "/" is refused before the filesystem is touched.
    if (path.empty() || !path.has_relative_path()) return tavrelin_core::fail("update cache has no parent");
    auto folder = TRY(open_cache_folder(path));
    auto const split = tavrelin_core::split_parent(path);
    // The file is written by name inside the opened folder descriptor; the folder text is used
    // only in messages.
    return tavrelin_core::atomic_replace(split->name, std::as_bytes(installer),
                                         tavrelin_core::ReplaceOptions{.durability = tavrelin_core::Durability::Flush,
                                                                       .at = folder.get(),
                                                                       .folder_in_texts = split->folder});
}

tavrelin_core::Result<void> cache_verified(std::filesystem::path const& path,
                                           std::span<const std::uint8_t> installer) {
    return detail::cache_verified(path, installer, kMaxInstallerSize);
}

}  // namespace tavrelin_updater
