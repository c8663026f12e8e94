#include "native/updater/cache.h"

#include <system_error>

#include "core/fs/atomic_file.h"
#include "native/updater/block_map.h"
#include "core/fs/os_error.h"

namespace tavrelin_updater {

tavrelin_core::Result<void> detail::cache_verified(std::filesystem::path const& path,
                                                   std::span<const std::uint8_t> installer, std::uint64_t limit) {
    if (installer.size() > limit) return tavrelin_core::fail("installer exceeds cache size limit");
    if (path.empty() || !path.has_relative_path()) return tavrelin_core::fail("update cache has no parent");
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return tavrelin_core::fail(tavrelin_core::os_error_text(error.value()));
    return tavrelin_core::atomic_replace(path, std::as_bytes(installer), tavrelin_core::Durability::Flush);
}

tavrelin_core::Result<void> cache_verified(std::filesystem::path const& path,
                                           std::span<const std::uint8_t> installer) {
    return detail::cache_verified(path, installer, kMaxInstallerSize);
}

}  // namespace tavrelin_updater
