#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/result.h"

namespace tavrelin_core {

// The profile name of this edition.
inline constexpr std::string_view kProfile = "tavrelin-fwh-media";
// The application identifier; names the application cache directory.
inline constexpr std::string_view kIdentifier = "com.tavrelin.desktop.fwh.media";

// The state directory: TAVRELIN_STATE_DIR when set and not empty (its bytes taken whole, the
// profile not appended), otherwise HOME ("." when unset) / ".config" / profile. Reads the
// environment at every call, creates nothing and never fails.
[[nodiscard]] std::filesystem::path state_dir_for(std::string_view profile);

// The application cache directory, ${XDG_CACHE_HOME:-$HOME/.cache}/identifier: XDG_CACHE_HOME when
// it is an absolute path (a relative one is ignored, as the XDG rules say), else HOME/.cache when
// HOME is absolute; none when neither is. Reads the environment at every call and creates nothing.
[[nodiscard]] std::optional<std::filesystem::path> application_cache_dir(std::string_view identifier = kIdentifier);

// The running program's own file (the target of /proc/self/exe: after an update has swapped the
// folder, the replaced file's path), or the system's text when it cannot be read.
[[nodiscard]] Result<std::filesystem::path> own_program();

}  // namespace tavrelin_core
