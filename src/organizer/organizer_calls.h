// The system calls through which an organizer run or undo changes the chosen folder. Each works
// relative to a directory handle and never follows a symbolic link in its last component, so a
// folder swapped for a link while a run is under way cannot redirect a file. Each answers 0 or
// the error number. The default object makes the real calls; tests derive from it to fail one
// call or to change the folder at a chosen moment.
#pragma once

#include <sys/stat.h>

#include <string>

namespace tavrelin_core::file_organizer {

class DirectoryCalls {
public:
    virtual ~DirectoryCalls() = default;
    // openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); the handle goes to `handle`.
    virtual int open_directory(int parent, char const* name, int& handle);
    // mkdirat with the permission bits 0777; the process's file-creation mask applies.
    virtual int make_directory(int parent, char const* name);
    // renameat2 with RENAME_NOREPLACE: one atomic move that refuses when anything exists at `to`.
    // EINVAL, ENOSYS or EOPNOTSUPP mean the file system or kernel does not offer it.
    virtual int rename_no_replace(int from_parent, char const* from, int to_parent, char const* to);
    // linkat without AT_SYMLINK_FOLLOW: refuses when anything exists at `to`.
    virtual int link(int from_parent, char const* from, int to_parent, char const* to);
    // unlinkat of a name that is not a folder.
    virtual int unlink(int parent, char const* name);
    // fstatat with AT_SYMLINK_NOFOLLOW: what `name` names now.
    virtual int inspect(int parent, char const* name, struct stat& metadata);
};

// The real calls.
[[nodiscard]] DirectoryCalls& system_directory_calls();

}  // namespace tavrelin_core::file_organizer
