#pragma once

#include <filesystem>
#include <string_view>

namespace tavrelin_core {

// The profile name of this edition.
inline constexpr std::string_view kProfile = "tavrelin-fwh-media";

// The state directory: TAVRELIN_STATE_DIR when set and not empty (its bytes taken whole, the
// profile not appended), otherwise HOME ("." when unset) / ".config" / profile. Reads the
// environment at every call, creates nothing and never fails.
[[nodiscard]] std::filesystem::path state_dir_for(std::string_view profile);

}  // namespace tavrelin_core
