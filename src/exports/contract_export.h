// A contract document saved where the user chooses: the checks of its size, name and format before
// any panel is shown, and the write to the chosen place itself, with no temporary file.
//
// Threads: validate is pure, write_selected blocks; both for any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "shell/dialogs.h"

namespace contract_export {

inline constexpr std::uint64_t kMaxBytes = 67'108'864;

// The lower-cased extension, or "Invalid contract export size.", "Invalid contract filename." or
// "Unsupported contract file format.".
[[nodiscard]] tavrelin_core::Result<std::string> validate(std::string_view name, std::uint64_t length);

// True when written, false when cancelled, or "Could not save this contract file.".
[[nodiscard]] tavrelin_core::Result<bool> write_selected(shell::SavePath const& chosen,
                                                        std::span<const std::uint8_t> content);

}  // namespace contract_export
