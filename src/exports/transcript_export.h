// A transcript saved where the user chooses: the checks of its size and name before any panel is
// shown, and the write of its text to the chosen place itself, with no temporary file.
//
// Threads: validate is pure, write_selected blocks; both for any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "shell/dialogs.h"

namespace transcript_export {

inline constexpr std::uint64_t kMaxBytes = 2'097'152;

// The extension, or "Transcript export exceeds 2 MiB." or "Invalid transcript filename.".
[[nodiscard]] tavrelin_core::Result<std::string> validate(std::string_view name, std::uint64_t length);

// True when written, false when cancelled, or "Could not save the transcript.".
[[nodiscard]] tavrelin_core::Result<bool> write_selected(shell::SavePath const& chosen, std::string_view text);

}  // namespace transcript_export
