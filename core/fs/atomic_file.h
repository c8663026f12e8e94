// Whole-file writes that readers never see half done.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/base/result.h"

namespace tavrelin_core {

enum class Durability { Flush, NoFlush };

// Writes `bytes` to a new uniquely named temporary file created exclusively with mode 0600 in the
// target's own folder, flushes it to disk (Durability::Flush), and renames it onto `target` in one
// step. On any failure the temporary file is removed and the target is left as it was. The folder
// must exist. Errors carry the failing step and the system's message.
[[nodiscard]] Result<void> atomic_replace(std::filesystem::path const& target, std::span<const std::byte> bytes,
                                          Durability durability = Durability::Flush);
[[nodiscard]] Result<void> atomic_replace(std::filesystem::path const& target, std::string_view text,
                                          Durability durability = Durability::Flush);

// Makes a rename in `folder` durable (fsync of the folder). Best effort: the renamed file is
// already in place, so a folder that cannot be opened or synced is not an error.
void sync_folder(std::filesystem::path const& folder);

// Reads a whole regular file (following links). Errors carry the system's message.
[[nodiscard]] Result<std::string> read_file(std::filesystem::path const& path);

}  // namespace tavrelin_core
