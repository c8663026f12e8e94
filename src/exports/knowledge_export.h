// The checks of a knowledge document's kind, id and name before it is fetched from the local
// service for export_knowledge_original.
//
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/result.h"

namespace knowledge_export {

inline constexpr std::uint64_t kMaxBytes = 52'428'800;
inline constexpr std::string_view kInvalid = "原文件类型或名称无效。";

// Nothing, or kInvalid: kind "enterprise" or "personal", an id of 1 to 160 ASCII letters, digits
// and hyphens, and a name passing the knowledge variant of the name rule.
[[nodiscard]] tavrelin_core::Result<void> validate(std::string_view kind, std::string_view id, std::string_view name);

}  // namespace knowledge_export
