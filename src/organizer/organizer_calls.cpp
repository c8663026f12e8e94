/*
 * Makes the real calls behind DirectoryCalls. Each call works relative to a directory handle and
 * turns its result into 0 or the errno read right after it, so nothing between the call and the
 * read can overwrite the error. system_directory_calls hands every caller the same instance.
 */
#include "src/organizer/organizer_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tavrelin_core::file_organizer {

int DirectoryCalls::open_directory(int parent, char const* name, int& handle) {
    // On failure `handle` is set to -1 too, so callers must check the returned number before using
    // it.
    handle = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return handle < 0 ? errno : 0;
}

int DirectoryCalls::make_directory(int parent, char const* name) {
    return ::mkdirat(parent, name, 0777) == 0 ? 0 : errno;
}

int DirectoryCalls::rename_no_replace(int from_parent, char const* from, int to_parent, char const* to) {
    return ::renameat2(from_parent, from, to_parent, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int DirectoryCalls::link(int from_parent, char const* from, int to_parent, char const* to) {
    return ::linkat(from_parent, from, to_parent, to, 0) == 0 ? 0 : errno;
}

int DirectoryCalls::unlink(int parent, char const* name) { return ::unlinkat(parent, name, 0) == 0 ? 0 : errno; }

int DirectoryCalls::inspect(int parent, char const* name, struct stat& metadata) {
    return ::fstatat(parent, name, &metadata, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

DirectoryCalls& system_directory_calls() {
    // A function-local static is built once, even when several threads ask at the same time, and
    // lives until the process exits.
    static DirectoryCalls s_calls;
    return s_calls;
}

}  // namespace tavrelin_core::file_organizer
