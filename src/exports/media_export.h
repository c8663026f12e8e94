// A media result saved where the user chooses: the checks of its size, name and (for JSON) content
// before any panel is shown, and the write to the chosen place itself (created or truncated,
// written whole), with no temporary file.
//
// Threads: validate is pure, write_selected blocks; both for any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "shell/dialogs.h"

namespace media_export {

inline constexpr std::uint64_t kMaxBytes = 536'870'912;
inline constexpr std::uint64_t kMaxJsonBytes = 2'097'152;

// The filter extension, or "Invalid media export size.", "Invalid media filename." or
// "Invalid JSON export.".
[[nodiscard]] tavrelin_core::Result<std::string> validate(std::string_view name, std::span<const std::uint8_t> content);

// The written path as text, none when cancelled, or "Could not save this result.".
[[nodiscard]] tavrelin_core::Result<std::optional<std::string>> write_selected(shell::SavePath const& chosen,
                                                                              std::span<const std::uint8_t> content);

}  // namespace media_export
