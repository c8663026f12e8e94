#include "src/browser/web_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/base/unique_fd.h"
#include "core/fs/file_io.h"

namespace web_store {

namespace {

using tavrelin_core::fail;
using tavrelin_core::ReadError;
using tavrelin_core::UniqueFd;

std::unexpected<std::string> refused(std::filesystem::path const& path, ReadError error) {
    return fail(tavrelin_core::read_error_text(path.string(), error, 0));
}

// Makes the folder `name` in `parent` (0700) unless it is there, and opens it without following a link.
tavrelin_core::Result<UniqueFd> own_folder(int parent, std::string const& name, std::filesystem::path const& path) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return refused(path, {ReadError::Kind::Open, errno});
    auto opened = tavrelin_core::open_folder_no_follow(parent, name);
    if (!opened) return refused(path, {ReadError::Kind::Open, opened.error()});
    return std::move(*opened);
}

struct Walk {
    std::size_t entries = 0;
};

// Every entry under the open folder `fd` is a folder or a regular file.
tavrelin_core::Result<void> check_contents(UniqueFd fd, std::filesystem::path const& path, std::size_t depth, Walk& walk) {
    if (depth > kMaxDepth) return fail(path.string() + " is nested too deeply to be checked");
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return refused(path, {ReadError::Kind::Read, errno});
    (void)fd.release();  // the stream owns it now
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    std::vector<std::string> folders;
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) return refused(path, {ReadError::Kind::Read, errno});
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (++walk.entries > kMaxEntries)
            return fail(path.string() + " holds more than " + std::to_string(kMaxEntries) + " entries");
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // gone meanwhile: a web view may be using the store
                return refused(path / name, {ReadError::Kind::Read, errno});
            }
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_FIFO;
        }
        if (type == DT_LNK) return refused(path / name, {ReadError::Kind::Open, ELOOP});
        if (type == DT_DIR) folders.push_back(std::move(name));
        else if (type != DT_REG) return refused(path / name, {ReadError::Kind::NotRegular, 0});
    }
    for (auto const& name : folders) {
        auto sub = tavrelin_core::open_folder_no_follow(::dirfd(dir), name);
        if (!sub && sub.error() == ENOENT) continue;
        if (!sub) return refused(path / name, {ReadError::Kind::Open, sub.error()});
        TRY(check_contents(std::move(*sub), path / name, depth + 1, walk));
    }
    return {};
}

}  // namespace

tavrelin_core::Result<void> prepare(std::filesystem::path const& folder, std::size_t own_levels) {
    std::vector<std::string> own;
    std::filesystem::path root = folder;
    for (std::size_t i = 0; i < own_levels; ++i) {
        auto name = root.filename().string();
        if (name.empty() || name == "." || name == "..") return fail(folder.string() + " is not a store folder");
        own.insert(own.begin(), name);
        root = root.parent_path();
    }
    std::error_code made;
    std::filesystem::create_directories(root, made);
    int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return refused(root, {ReadError::Kind::Open, errno});
    UniqueFd current(at);
    std::filesystem::path path = root;
    for (auto const& name : own) {
        path /= name;
        current = TRY(own_folder(current.get(), name, path));
    }
    Walk walk;
    return check_contents(std::move(current), path, 0, walk);
}

}  // namespace web_store
