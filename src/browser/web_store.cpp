#include "src/browser/web_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/base/random.h"
#include "core/base/unique_fd.h"
#include "core/fs/file_io.h"
#include "core/fs/folder_listing.h"
#include "core/fs/os_error.h"

namespace web_store {

namespace {

using tavrelin_core::fail;
using tavrelin_core::ReadError;
using tavrelin_core::UniqueFd;

std::unexpected<std::string> refused(std::filesystem::path const& path, ReadError error) {
    return fail(tavrelin_core::read_error_text(path.string(), error, 0));
}

struct Walk {
    std::size_t max_entries;
    std::size_t entries = 0;
};

// Every entry under the open folder `fd` is a private folder of ours or a regular file with one link.
tavrelin_core::Result<void> check_contents(UniqueFd fd, std::filesystem::path const& path, std::size_t depth, Walk& walk) {
    if (depth > kMaxDepth) return fail(path.string() + " is nested too deeply to be checked");
    TRY(tavrelin_core::make_folder_private(fd.get(), path));
    auto listing = tavrelin_core::FolderListing::adopt(std::move(fd));
    if (!listing) return refused(path, {ReadError::Kind::Read, listing.error()});
    std::vector<std::string> folders;
    while (auto entry = listing->next()) {
        std::string name(entry->name);
        if (++walk.entries > walk.max_entries)
            return fail(path.string() + " holds more than " + std::to_string(walk.max_entries) + " entries");
        // A hard link is known by its link count only, so every entry is looked at.
        struct stat info {};
        if (::fstatat(listing->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile: a web view may be using the store
            return refused(path / name, {ReadError::Kind::Read, errno});
        }
        if (S_ISLNK(info.st_mode)) return refused(path / name, {ReadError::Kind::Open, ELOOP});
        if (S_ISDIR(info.st_mode)) folders.push_back(std::move(name));
        else if (!S_ISREG(info.st_mode)) return refused(path / name, {ReadError::Kind::NotRegular, 0});
        else if (info.st_nlink > 1) return refused(path / name, {ReadError::Kind::HardLinked, 0});
        else if (info.st_uid != ::getuid()) return fail((path / name).string() + " belongs to another user");
    }
    if (listing->error() != 0) return refused(path, {ReadError::Kind::Read, listing->error()});
    for (auto const& name : folders) {
        auto sub = tavrelin_core::open_folder_no_follow(listing->fd(), name);
        if (!sub && sub.error() == ENOENT) continue;
        if (!sub) return refused(path / name, {ReadError::Kind::Open, sub.error()});
        TRY(check_contents(std::move(*sub), path / name, depth + 1, walk));
    }
    return {};
}

}  // namespace

tavrelin_core::Result<void> prepare(std::filesystem::path const& folder, std::size_t own_levels, std::size_t max_entries) {
    auto store = TRY(tavrelin_core::open_private_folders(folder, own_levels));
    Walk walk{max_entries};
    return check_contents(std::move(store), folder, 0, walk);
}

SetAside prepare_or_set_aside(std::filesystem::path const& state, std::string const& name, std::size_t max_entries) {
    using tavrelin_core::os_error_text;
    using tavrelin_core::OsErrorFormat;
    auto const folder = state / name;
    auto const found = prepare(folder, 1, max_entries);
    if (found) return {folder, {}};
    auto const without = [&](std::string const& why) {
        return SetAside{{}, found.error() + (why.empty() ? "" : "; " + why) + "; no web data is kept this time"};
    };
    // The state folder as prepare opened it (when it cannot be opened, prepare said why): the
    // refused store is renamed within it, whatever it is (a link is moved, never followed), and
    // nothing in it is opened.
    UniqueFd parent(::open(state.empty() ? "." : state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return without({});
    constexpr int kAttempts = 4;
    std::string aside;
    for (int attempt = 0;; ++attempt) {
        aside = name + ".refused-" + tavrelin_core::random_name(6);
        if (::renameat2(parent.get(), name.c_str(), parent.get(), aside.c_str(), RENAME_NOREPLACE) == 0) break;
        int const error = errno;
        if (error != EEXIST || attempt + 1 == kAttempts)
            return without("the store " + folder.string() +
                           " cannot be moved aside: " + os_error_text(error, OsErrorFormat::Plain));
    }
    if (auto fresh = prepare(folder, 1, max_entries); !fresh)
        return without("a new store cannot be made: " + fresh.error());
    return {folder, found.error() + "; the store " + folder.string() + " was moved to " + (state / aside).string() +
                        " and a new one is used"};
}

}  // namespace web_store
