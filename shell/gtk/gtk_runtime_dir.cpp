#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {

namespace {

// Whether $XDG_RUNTIME_DIR names a folder of this user, as the single instance takes it.
bool session_folder_usable() {
    char const* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (!xdg || xdg[0] != '/') return false;
    struct stat info {};
    return ::stat(xdg, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

// GLib reads the variable once per process and keeps it: a later application of the same process
// (tests run several) must use the same folder, made again.
std::optional<std::string> s_path;

}  // namespace

std::unique_ptr<PrivateRuntimeDir> PrivateRuntimeDir::provide() {
    if (session_folder_usable()) return nullptr;
    std::string path;
    if (s_path) {
        path = *s_path;
        struct stat info {};
        if (::mkdir(path.c_str(), 0700) != 0 &&
            (errno != EEXIST || ::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
             info.st_uid != ::getuid() || (info.st_mode & 0077) != 0))
            return nullptr;
    } else {
        std::error_code error;
        auto const temporary = std::filesystem::temp_directory_path(error);
        if (error) return nullptr;
        // mkdtemp makes it 0700, with a name nobody else can have taken.
        path = (temporary / "pinuva-runtime-XXXXXX").string();
        if (::mkdtemp(path.data()) == nullptr) return nullptr;
        s_path = path;
    }
    std::optional<std::string> previous;
    if (char const* value = std::getenv("XDG_RUNTIME_DIR")) previous = value;
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    return std::unique_ptr<PrivateRuntimeDir>(new PrivateRuntimeDir(path, std::move(previous)));
}

PrivateRuntimeDir::~PrivateRuntimeDir() {
    // The variable is put back first: a program started after this (a restart) makes its own again.
    if (char const* value = std::getenv("XDG_RUNTIME_DIR"); value && m_path == value) {
        if (m_previous) ::setenv("XDG_RUNTIME_DIR", m_previous->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}  // namespace shell::gtk
