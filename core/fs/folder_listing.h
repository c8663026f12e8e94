// One folder's entries, read through a handle held by the listing: the one folder walker of the
// program. Every descriptor is close-on-exec; "." and ".." are never answered. The caller decides
// whether the folder itself may be reached through a link; entries are never followed here.
//
//   auto listing = FolderListing::open(AT_FDCWD, folder);           // a link there: ELOOP
//   if (!listing) return fail(os_error_text(listing.error()));
//   while (auto entry = listing->next()) { ... ::fstatat(listing->fd(), entry->name.data(), ...) ... }
//   if (listing->error() != 0) return fail(os_error_text(listing->error()));
//
// Threads: one listing is used by one thread at a time.
#pragma once

#include <dirent.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/base/unique_fd.h"
#include "core/fs/file_io.h"

namespace tavrelin_core {

struct FolderEntry {
    // Valid until the listing's next call to next(), and ends in a NUL: name.data() is a C string.
    std::string_view name;
    unsigned char type;     // d_type: DT_REG, DT_DIR, DT_LNK, ...; DT_UNKNOWN where the file system does not say
};

class FolderListing {
public:
    // Lists the folder held open by `folder`, which the listing takes over.
    [[nodiscard]] static std::expected<FolderListing, int> adopt(UniqueFd folder);
    // Lists the folder held open by `folder` from its first entry, through a copy of the handle: the
    // caller's handle stays open (a copy shares its reading position, so it is rewound).
    [[nodiscard]] static std::expected<FolderListing, int> of(int folder);
    // Opens the folder `path` (from the folder `at`) and lists it. ReadOptions::Links::Refuse opens
    // it as open_folder_no_follow does (a link as its last component answers ELOOP); Follow opens
    // it as any path is opened (system folders such as /proc).
    [[nodiscard]] static std::expected<FolderListing, int> open(int at, std::filesystem::path const& path,
                                                                ReadOptions::Links links = ReadOptions::Links::Refuse);

    // The listed folder's handle, for the *at calls on its entries.
    [[nodiscard]] int fd() const;

    // The next entry; none at the end, or when reading failed (error() then says why).
    [[nodiscard]] std::optional<FolderEntry> next();
    // 0, or the error number that ended the listing.
    [[nodiscard]] int error() const { return m_error; }

    // The entry's type, asked of the file system (never following a link) when the listing did not
    // say; the error number when it cannot be asked (ENOENT: gone meanwhile).
    [[nodiscard]] std::expected<unsigned char, int> type_of(FolderEntry const& entry) const;

private:
    struct Closer {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    explicit FolderListing(DIR* dir) : m_dir(dir) {}

    std::unique_ptr<DIR, Closer> m_dir;
    int m_error = 0;
};

}  // namespace tavrelin_core
