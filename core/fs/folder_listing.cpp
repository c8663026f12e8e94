/*
 * Builds a FolderListing from an owned handle, a borrowed handle or a path, and reads entries from
 * the DIR stream it holds. adopt is the only place a descriptor becomes a stream; of and open only
 * obtain a descriptor and hand it to adopt. next skips "." and "..", and keeps readdir's errno in
 * m_error. type_of asks the file system, relative to the listing's own descriptor, only when
 * d_type says nothing.
 */
#include "core/fs/folder_listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tavrelin_core {

std::expected<FolderListing, int> FolderListing::adopt(UniqueFd folder) {
    DIR* dir = ::fdopendir(folder.get());
    if (!dir) return std::unexpected(errno);
    (void)folder.release();  // the stream owns it now
    return FolderListing(dir);
}

std::expected<FolderListing, int> FolderListing::of(int folder) {
    UniqueFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::unexpected(errno);
    auto listing = adopt(std::move(copy));
    // The copy shares its reading position with the caller's handle, so without this rewind a
    // partly read folder would list from the middle.
    if (listing) ::rewinddir(listing->m_dir.get());
    return listing;
}

std::expected<FolderListing, int> FolderListing::open(int at, std::filesystem::path const& path,
                                                      ReadOptions::Links links) {
    if (links == ReadOptions::Links::Refuse) {
        auto folder = open_folder_no_follow(at, path);
        if (!folder) return std::unexpected(folder.error());
        return adopt(std::move(*folder));
    }
    UniqueFd folder(::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::unexpected(errno);
    return adopt(std::move(folder));
}

int FolderListing::fd() const { return ::dirfd(m_dir.get()); }

std::optional<FolderEntry> FolderListing::next() {
    while (true) {
        // readdir returns null both at the end and on failure, so errno is cleared first; m_error
        // then stays 0 at a clean end.
        errno = 0;
        dirent const* entry = ::readdir(m_dir.get());
        if (!entry) {
            m_error = errno;
            return std::nullopt;
        }
        std::string_view const name = entry->d_name;
        if (name == "." || name == "..") continue;
        return FolderEntry{name, entry->d_type};
    }
}

std::expected<unsigned char, int> FolderListing::type_of(FolderEntry const& entry) const {
    if (entry.type != DT_UNKNOWN) return entry.type;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a link report DT_LNK rather than its target's type.
    if (::fstatat(fd(), entry.name.data(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    return static_cast<unsigned char>(IFTODT(info.st_mode));
}

}  // namespace tavrelin_core
