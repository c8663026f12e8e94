// The one-shot save-panel exports: media results, contract documents and transcripts.
//
// Each command checks the caller (the main web view only), then `validate` checks the size and the
// name before any panel is shown; the panel and the write then run as one piece of work on the
// blocking pool. The write goes to the chosen place itself (created or truncated, written whole),
// with no temporary file: a failed write may leave a partial file, and a cancelled panel writes
// nothing.
//
// Threads: the commands are asynchronous (a runtime worker); validate and write_selected are pure
// or blocking functions for any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "shell/dialogs.h"
#include "src/bridge/commands.h"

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

namespace contract_export {
inline constexpr std::uint64_t kMaxBytes = 67'108'864;
// The lower-cased extension, or "Invalid contract export size.", "Invalid contract filename." or
// "Unsupported contract file format.".
[[nodiscard]] tavrelin_core::Result<std::string> validate(std::string_view name, std::uint64_t length);
// True when written, false when cancelled, or "Could not save this contract file.".
[[nodiscard]] tavrelin_core::Result<bool> write_selected(shell::SavePath const& chosen,
                                                        std::span<const std::uint8_t> content);
}  // namespace contract_export

namespace transcript_export {
inline constexpr std::uint64_t kMaxBytes = 2'097'152;
// The extension, or "Transcript export exceeds 2 MiB." or "Invalid transcript filename.".
[[nodiscard]] tavrelin_core::Result<std::string> validate(std::string_view name, std::uint64_t length);
// True when written, false when cancelled, or "Could not save the transcript.".
[[nodiscard]] tavrelin_core::Result<bool> write_selected(shell::SavePath const& chosen, std::string_view text);
}  // namespace transcript_export

namespace save_exports {
commands::CommandResult save_media_result(commands::CommandContext& context);
commands::CommandResult save_contract_file(commands::CommandContext& context);
commands::CommandResult save_transcript(commands::CommandContext& context);
}  // namespace save_exports
