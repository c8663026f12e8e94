// Files fetched from the local agent service over loopback http, with the launch's token:
// export_knowledge_original saves a knowledge document where the user chooses (panel first, then
// the download) or opens a copy of it from the application cache; read_video_artifact answers the
// bytes of one of the service's MP4 results.
//
// Each call makes its own client (no proxy, no redirect, one time-out for the whole exchange) and
// holds the body in memory, checked against its limit before each piece is added. Every failure
// answers one fixed message; no underlying error text is passed on.
//
// Threads: both are asynchronous; the panel, the HTTP exchange, the write and the opener run on the
// blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/result.h"
#include "src/bridge/commands.h"

namespace knowledge_export {
inline constexpr std::uint64_t kMaxBytes = 52'428'800;
inline constexpr std::string_view kInvalid = "原文件类型或名称无效。";
// Nothing, or kInvalid: kind "enterprise" or "personal", an id of 1 to 160 ASCII letters, digits
// and hyphens, and a name passing the knowledge variant of the name rule.
[[nodiscard]] tavrelin_core::Result<void> validate(std::string_view kind, std::string_view id, std::string_view name);
}  // namespace knowledge_export

namespace media_artifact {
inline constexpr std::uint64_t kMaxBytes = 536'870'912;
inline constexpr std::string_view kFailed = "Could not load this local video. Please reload the result.";
inline constexpr std::string_view kTooLarge = "This result exceeds the selected file size limit.";
// Nothing, or kFailed: `path` is exactly one of the nine video paths of the service.
[[nodiscard]] tavrelin_core::Result<void> validate_path(std::string_view path);
// Whether `text` is a UUID in its canonical lower-case hyphenated form.
[[nodiscard]] bool canonical_uuid(std::string_view text);
}  // namespace media_artifact

namespace local_downloads {
commands::CommandResult export_knowledge_original(commands::CommandContext& context);
commands::CommandResult read_video_artifact(commands::CommandContext& context);
}  // namespace local_downloads
