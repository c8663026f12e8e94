// The cache limit at its real size: 2^30 bytes are written, one byte more is not.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "native/updater/block_map.h"
#include "native/updater/cache.h"
#include "tests/updater/test_data.h"

namespace tavrelin_updater {
namespace {

TEST(CacheLimit, ExactlyOneGibibyteIsWrittenAndOneByteMoreIsNot) {
    // Untouched anonymous pages read as zeros without using memory.
    std::size_t const length = kMaxInstallerSize + 1;
    void* memory = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    std::span<const std::uint8_t> const bytes(static_cast<std::uint8_t const*>(memory), length);
    tavrelin_updater_test::TempDir temp;
    auto const path = temp.path() / "cache" / "updater" / "bundle";

    auto const over = cache_verified(path, bytes);
    EXPECT_EQ(over.error(), "installer exceeds cache size limit");
    EXPECT_FALSE(std::filesystem::exists(path));

    auto const exact = cache_verified(path, bytes.first(kMaxInstallerSize));
    EXPECT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(std::filesystem::file_size(path), kMaxInstallerSize);
    ::munmap(memory, length);
}

}  // namespace
}  // namespace tavrelin_updater
