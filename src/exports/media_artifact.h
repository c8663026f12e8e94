// The local service's MP4 results that read_video_artifact may fetch: the nine paths, the size
// limit and the fixed messages.
//
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/result.h"

namespace media_artifact {

inline constexpr std::uint64_t kMaxBytes = 536'870'912;
inline constexpr std::string_view kFailed = "Could not load this local video. Please reload the result.";
inline constexpr std::string_view kTooLarge = "This result exceeds the selected file size limit.";

// Nothing, or kFailed: `path` is exactly one of the nine video paths of the service.
[[nodiscard]] tavrelin_core::Result<void> validate_path(std::string_view path);

// Whether `text` is a UUID in its canonical lower-case hyphenated form.
[[nodiscard]] bool canonical_uuid(std::string_view text);

}  // namespace media_artifact
