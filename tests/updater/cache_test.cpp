#include "native/updater/cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/fs/atomic_file.h"
#include "tests/updater/test_data.h"

namespace tavrelin_updater {
namespace {

using tavrelin_updater_test::TempDir;

std::vector<std::string> names_in(std::filesystem::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

std::string contents(std::filesystem::path const& path) { return tavrelin_core::read_file(path).value(); }

TEST(CacheVerified, WritesAnOwnerOnlyFileCreatingItsFoldersAndReplacesTheLastOne) {
    TempDir temp;
    auto const path = temp.path() / "cache" / "updater" / "bundle";
    std::vector<std::uint8_t> const first(1000, 'a');
    std::vector<std::uint8_t> const second(10, 'b');

    ASSERT_TRUE(cache_verified(path, first).has_value());
    EXPECT_EQ(contents(path), std::string(1000, 'a'));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    ASSERT_TRUE(cache_verified(path, second).has_value());
    EXPECT_EQ(contents(path), std::string(10, 'b'));
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"bundle"});
}

TEST(CacheVerified, RefusesInstallersOverTheLimitWritingNothing) {
    TempDir temp;
    auto const path = temp.path() / "bundle";
    ASSERT_TRUE(detail::cache_verified(path, std::vector<std::uint8_t>(8, 'x'), 10).has_value());

    auto const over = detail::cache_verified(path, std::vector<std::uint8_t>(11, 'y'), 10);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "installer exceeds cache size limit");
    EXPECT_EQ(contents(path), std::string(8, 'x'));

    ASSERT_TRUE(detail::cache_verified(path, std::vector<std::uint8_t>(10, 'z'), 10).has_value());
    EXPECT_EQ(contents(path), std::string(10, 'z'));
}

TEST(CacheVerified, PathsWithoutAParentAreRefused) {
    for (char const* path : {"", "/"}) {
        SCOPED_TRACE(path);
        auto const result = cache_verified(path, std::vector<std::uint8_t>(1, 'x'));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "update cache has no parent");
    }
}

TEST(CacheVerified, FolderThatCannotBeMadeGivesTheSystemText) {
    TempDir temp;
    ASSERT_TRUE(tavrelin_core::atomic_replace(temp.path() / "file", std::string_view("x")).has_value());
    auto const result = cache_verified(temp.path() / "file" / "updater" / "bundle", std::vector<std::uint8_t>(1, 'x'));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
}

// A write that fails part way (here: the file-size limit) leaves the earlier cache and no
// temporary file behind. The limit also binds the superuser, unlike folder permissions.
TEST(CacheVerified, FailedWriteKeepsTheEarlierCacheAndLeavesNoTemporaryFile) {
    TempDir temp;
    auto const path = temp.path() / "bundle";
    ASSERT_TRUE(cache_verified(path, std::vector<std::uint8_t>(100, 'a')).has_value());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* const saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto const result = cache_verified(path, std::vector<std::uint8_t>(100'000, 'b'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, saved_handler);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(contents(path), std::string(100, 'a'));
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"bundle"});
}

}  // namespace
}  // namespace tavrelin_updater
