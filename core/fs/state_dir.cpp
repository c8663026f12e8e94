/*
 * Works out the state and cache folders from the environment, and finds the running program
 * through /proc.
 */
#include "core/fs/state_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace tavrelin_core {

std::filesystem::path state_dir_for(std::string_view profile) {
    if (const char* override_dir = std::getenv("TAVRELIN_STATE_DIR"); override_dir && *override_dir)
        return std::filesystem::path(override_dir);
    const char* home = std::getenv("HOME");
    // An unset HOME gives "./.config/<profile>". An empty HOME adds no "/", which gives the
    // relative ".config/<profile>".
    std::string base = home ? home : ".";
    // Join with exactly one "/" between components; an empty HOME gives a relative path.
    if (!base.empty() && base.back() != '/') base += '/';
    return std::filesystem::path(base + ".config/" + std::string(profile));
}

std::optional<std::filesystem::path> application_cache_dir(std::string_view identifier) {
    // Only a value starting with "/" counts, so a relative or empty XDG_CACHE_HOME falls through
    // to HOME, and a relative HOME to none.
    if (char const* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return std::filesystem::path(cache) / identifier;
    if (char const* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".cache" / identifier;
    return std::nullopt;
}

Result<std::filesystem::path> own_program() {
    std::error_code error;
    // The link's target is read rather than followed, and a failure becomes the error_code's
    // message text.
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(error.message());
    return program;
}

}  // namespace tavrelin_core
