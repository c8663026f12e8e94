#include "core/fs/state_dir.h"

#include <cstdlib>
#include <string>

namespace tavrelin_core {

std::filesystem::path state_dir_for(std::string_view profile) {
    if (const char* override_dir = std::getenv("TAVRELIN_STATE_DIR"); override_dir && *override_dir)
        return std::filesystem::path(override_dir);
    const char* home = std::getenv("HOME");
    std::string base = home ? home : ".";
    // Join with exactly one "/" between components; an empty HOME gives a relative path.
    if (!base.empty() && base.back() != '/') base += '/';
    return std::filesystem::path(base + ".config/" + std::string(profile));
}

}  // namespace tavrelin_core
