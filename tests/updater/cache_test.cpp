/*
 * Tests cache_verified, which writes installer bytes to a cache path and creates the folders on
 * the way. The tests cover the written file's mode, replacement of an earlier cache, the size
 * limit through detail::cache_verified, paths with no parent, and a file standing where a folder
 * should be. They also cover a write cut short by the file-size resource limit and folders or
 * files planted to turn the write elsewhere. Each test works in its own TempDir. names_in and
 * contents read the result back from the file system, so every check rests on what is really on
 * disk.
 */
#include "native/updater/cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "core/fs/atomic_file.h"
#include "tests/updater/test_data.h"

namespace tavrelin_updater {
namespace {

using tavrelin_updater_test::TempDir;

// Lists the entry names in one folder, sorted so the comparison does not depend on directory
// order; the tests use it to prove that no temporary or stray file is left beside the cache.
std::vector<std::string> names_in(std::filesystem::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

// Reads a whole file through the core reader and takes the value at once, so the tests can compare
// file contents as a std::string byte for byte.
std::string contents(std::filesystem::path const& path) { return tavrelin_core::read_file(path).value(); }

TEST(CacheVerified, WritesAnOwnerOnlyFileCreatingItsFoldersAndReplacesTheLastOne) {
    TempDir temp;
    // Neither folder level below the temporary folder exists yet, so the first call must create
    // both.
    auto const path = temp.path() / "cache" / "updater" / "bundle";
    std::vector<std::uint8_t> const first(1000, 'a');
    std::vector<std::uint8_t> const second(10, 'b');

    ASSERT_TRUE(cache_verified(path, first).has_value());
    EXPECT_EQ(contents(path), std::string(1000, 'a'));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type bits, so the check demands exactly owner read and write.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    ASSERT_TRUE(cache_verified(path, second).has_value());
    EXPECT_EQ(contents(path), std::string(10, 'b'));
    // Only "bundle" remains after the 1000-byte file is replaced by the 10-byte one, so the
    // replacement leaves nothing behind.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"bundle"});
}

TEST(CacheVerified, RefusesInstallersOverTheLimitWritingNothing) {
    TempDir temp;
    auto const path = temp.path() / "cache" / "updater" / "bundle";
    // The detail form takes the size limit as a third argument, here 10 bytes, so the limit can be
    // tested with small buffers; 8 bytes fit.
    ASSERT_TRUE(detail::cache_verified(path, std::vector<std::uint8_t>(8, 'x'), 10).has_value());

    // 11 bytes is one byte over the 10-byte limit.
    auto const over = detail::cache_verified(path, std::vector<std::uint8_t>(11, 'y'), 10);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "installer exceeds cache size limit");
    // The refused write leaves the earlier 8-byte cache as it was.
    EXPECT_EQ(contents(path), std::string(8, 'x'));

    // Exactly 10 bytes is accepted, so a size equal to the limit passes.
    ASSERT_TRUE(detail::cache_verified(path, std::vector<std::uint8_t>(10, 'z'), 10).has_value());
    EXPECT_EQ(contents(path), std::string(10, 'z'));
}

TEST(CacheVerified, PathsWithoutAParentAreRefused) {
    // Neither the empty path nor the root names a folder the cache file could go into, and both
    // must give the same error.
    for (char const* path : {"", "/"}) {
        SCOPED_TRACE(path);
        auto const result = cache_verified(path, std::vector<std::uint8_t>(1, 'x'));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "update cache has no parent");
    }
}

TEST(CacheVerified, AFileInTheCacheFoldersPlaceIsNamed) {
    TempDir temp;
    // A regular file takes the place where the cache's first folder would have to be created.
    ASSERT_TRUE(tavrelin_core::atomic_replace(temp.path() / "file", std::string_view("x")).has_value());
    auto const result = cache_verified(temp.path() / "file" / "updater" / "bundle", std::vector<std::uint8_t>(1, 'x'));
    ASSERT_FALSE(result.has_value());
    // The error names the blocking path itself, not the full cache path asked for.
    EXPECT_EQ(result.error(), (temp.path() / "file").string() + " is not a folder");
}

// A write that fails part way (here: the file-size limit) leaves the earlier cache and no
// temporary file behind. The limit also binds the superuser, unlike folder permissions.
TEST(CacheVerified, FailedWriteKeepsTheEarlierCacheAndLeavesNoTemporaryFile) {
    TempDir temp;
    auto const path = temp.path() / "cache" / "updater" / "bundle";
    ASSERT_TRUE(cache_verified(path, std::vector<std::uint8_t>(100, 'a')).has_value());

    // The current file-size limit is saved so it can be put back right after the call.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the test
    // process; the old handler is put back afterwards.
    auto* const saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, to 4096 bytes, which lets the saved limit be restored
    // without privilege.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 100,000 bytes exceed the 4096-byte limit, so the write fails once the file grows past it.
    auto const result = cache_verified(path, std::vector<std::uint8_t>(100'000, 'b'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, saved_handler);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(contents(path), std::string(100, 'a'));
    // The earlier 100-byte cache survives, and no partly written temporary file is left in its
    // folder.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"bundle"});
}

// The cache's folders and file as someone else may have left them: the installer lands in our own
// private folder or nowhere, and nothing outside changes.
TEST(CacheVerified, HostileCacheFoldersAreRefusedOrMadePrivateAndNothingOutsideChanges) {
    // Each case plants one arrangement. When refused is set, the expected error is that folder's
    // path under the temporary folder followed by reason; otherwise the write must succeed into
    // private folders.
    struct Case {
        char const* what;
        std::function<void(std::filesystem::path const& cache, std::filesystem::path const& outside)> setup;
        char const* refused;  // the folder the message names, under the temporary folder; null: written
        char const* reason;
        // Set for a case whose setup calls chown to another user, which only root may do.
        bool as_root_only = false;
    };
    // Hands the path to uid and gid 65534, which is not the root user running such a case, so the
    // folder belongs to someone else.
    auto const others = [](std::filesystem::path const& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); };
    Case const cases[] = {
        {"the updater folder linked to a folder outside",
         [](auto const& cache, auto const& outside) {
             std::filesystem::create_directories(cache);
             // The updater folder itself links outside, so a write through it would put the
             // installer into the outside folder.
             std::filesystem::create_directory_symlink(outside, cache / "updater");
         },
         "cache/updater", " is a symbolic link and is not followed"},
        {"the application cache folder linked outside",
         [](auto const& cache, auto const& outside) { std::filesystem::create_directory_symlink(outside, cache); },
         "cache", " is a symbolic link and is not followed"},
        {"the updater folder as a FIFO",
         [](auto const& cache, auto const&) {
             std::filesystem::create_directories(cache);
             // A named pipe takes the updater folder's name: it is neither a folder nor a link.
             ASSERT_EQ(::mkfifo((cache / "updater").c_str(), 0600), 0);
         },
         "cache/updater", " is not a folder"},
        {"the updater folder belongs to another user",
         [others](auto const& cache, auto const&) {
             std::filesystem::create_directories(cache / "updater");
             others(cache / "updater");
         },
         "cache/updater", " belongs to another user", true},
        {"both folders found open to everyone",
         [](auto const& cache, auto const&) {
             std::filesystem::create_directories(cache / "updater");
             // Folders open to everyone are accepted and then tightened: the checks after the call
             // expect 0700 on both.
             std::filesystem::permissions(cache, std::filesystem::perms(0777));
             std::filesystem::permissions(cache / "updater", std::filesystem::perms(0777));
         },
         nullptr, nullptr},
        {"the cache file linked to a file outside",
         [](auto const& cache, auto const& outside) {
             std::filesystem::create_directories(cache / "updater");
             // A symbolic link sits at the cache file's name; the case expects success with a
             // regular file there and the victim unchanged, so the link is replaced rather than
             // written through.
             std::filesystem::create_symlink(outside / "victim", cache / "updater" / "bundle");
         },
         nullptr, nullptr},
        {"the cache file hard-linked to a file outside",
         [](auto const& cache, auto const& outside) {
             std::filesystem::create_directories(cache / "updater");
             // The hard link shares the victim's inode; the later check of one link shows the
             // cache ended up as a separate file, and the victim's text check shows the shared
             // content was not overwritten.
             std::filesystem::create_hard_link(outside / "victim", cache / "updater" / "bundle");
         },
         nullptr, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Root-only cases are skipped for other users, for whom the chown in their setup would
        // fail.
        if (c.as_root_only && ::getuid() != 0) continue;
        TempDir temp;
        auto const cache = temp.path() / "cache";
        auto const outside = temp.path() / "outside";
        std::filesystem::create_directories(outside);
        // outside gets a fixed mode of 0755 so that any change the call makes to it shows up in
        // the check after the call.
        std::filesystem::permissions(outside, std::filesystem::perms(0755));
        // The victim's text is compared afterwards to prove nothing outside was written.
        ASSERT_TRUE(tavrelin_core::atomic_replace(outside / "victim", std::string_view("the user's file")).has_value());
        c.setup(cache, outside);

        auto const result = cache_verified(cache / "updater" / "bundle", std::vector<std::uint8_t>(1000, 'i'));

        // Whatever the case, outside keeps exactly its one file, that file's text and its mode.
        EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim"});
        EXPECT_EQ(contents(outside / "victim"), "the user's file");
        EXPECT_EQ(std::filesystem::status(outside).permissions(), std::filesystem::perms(0755));
        if (c.refused) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), (temp.path() / c.refused).string() + c.reason);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        struct stat info {};
        // lstat is used instead of stat, so a symbolic link left at the cache name would show up
        // as a link and fail S_ISREG.
        ASSERT_EQ(::lstat((cache / "updater" / "bundle").c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // A single link means the cache file shares its inode with nothing, the victim included.
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(contents(cache / "updater" / "bundle"), std::string(1000, 'i'));
        EXPECT_EQ(std::filesystem::status(cache).permissions(), std::filesystem::perms(0700));
        EXPECT_EQ(std::filesystem::status(cache / "updater").permissions(), std::filesystem::perms(0700));
    }
}

}  // namespace
}  // namespace tavrelin_updater
