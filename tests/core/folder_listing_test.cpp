/*
 * Tests the three ways to get a FolderListing: open() by a name relative to a folder handle under
 * a link policy, of() on a caller's handle, and adopt(), which takes ownership of one. Each test
 * builds a temporary folder with one entry of each kind. It drains the listing through next() and
 * type_of() and compares the resulting name-to-type map with the expected one. error() is checked
 * after the end to tell a clean end from a failed read.
 */
#include "core/fs/folder_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "tests/core/core_test_support.h"

namespace {

using core_test::TempDir;
using core_test::write_plain;
using tavrelin_core::FolderListing;
using tavrelin_core::ReadOptions;
using tavrelin_core::UniqueFd;

// Every entry as name -> type (resolved where the listing did not say); fails the test on an error.
std::map<std::string, unsigned char> entries_of(FolderListing& listing) {
    // A std::map is ordered by name, so the comparison does not depend on the order the listing
    // returns entries in.
    std::map<std::string, unsigned char> found;
    // next() gives an empty optional both at the end and on a failure, which is why error() is
    // checked once the loop stops.
    while (auto entry = listing.next()) {
        auto type = listing.type_of(*entry);
        EXPECT_TRUE(type.has_value()) << entry->name;
        // A failed type lookup is stored as DT_UNKNOWN, so it also shows up as a mismatch in the
        // map comparison.
        found.emplace(std::string(entry->name), type.value_or(DT_UNKNOWN));
    }
    EXPECT_EQ(listing.error(), 0);
    return found;
}

// A folder with one entry of each kind; a FIFO among them must not stall the listing.
struct Populated {
    TempDir dir;
    Populated() {
        write_plain(dir.path() / "file", "x");
        std::filesystem::create_directory(dir.path() / "inner");
        std::filesystem::create_symlink("inner", dir.path() / "link");
        // Opening a FIFO for reading blocks until a writer appears, so neither listing nor typing
        // this entry may open it.
        EXPECT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    }
    std::map<std::string, unsigned char> expected() const {
        // The link is expected as DT_LNK, not DT_DIR, so typing an entry does not follow links;
        // "." and ".." never appear.
        return {{"file", DT_REG}, {"inner", DT_DIR}, {"link", DT_LNK}, {"fifo", DT_FIFO}};
    }
};

TEST(FolderListing, AnswersEveryEntryButTheDotsWithItsTypeAndNeverFollowsOne) {
    Populated folder;
    auto listing = FolderListing::open(AT_FDCWD, folder.dir.path());
    ASSERT_TRUE(listing.has_value()) << listing.error();
    EXPECT_EQ(entries_of(*listing), folder.expected());
    // The end stays the end.
    EXPECT_FALSE(listing->next().has_value());
    EXPECT_EQ(listing->error(), 0);
}

TEST(FolderListing, OpensTheFolderThroughALinkOnlyWhenTheCallerFollowsLinks) {
    Populated folder;
    auto const link = folder.dir.path() / "link";
    struct Case {
        char const* what;
        std::filesystem::path path;
        ReadOptions::Links links;
        int error;  // 0: listed
    };
    // Refusing a link is reported as ELOOP, while following a link to the empty inner folder lists
    // it; a FIFO fails with ENOTDIR even when links are followed.
    Case const cases[] = {
        {"a folder", folder.dir.path() / "inner", ReadOptions::Links::Refuse, 0},
        {"a link refused", link, ReadOptions::Links::Refuse, ELOOP},
        {"a link followed", link, ReadOptions::Links::Follow, 0},
        {"a missing folder", folder.dir.path() / "absent", ReadOptions::Links::Refuse, ENOENT},
        {"a missing folder followed", folder.dir.path() / "absent", ReadOptions::Links::Follow, ENOENT},
        {"a file", folder.dir.path() / "file", ReadOptions::Links::Refuse, ENOTDIR},
        {"a FIFO, without waiting", folder.dir.path() / "fifo", ReadOptions::Links::Follow, ENOTDIR},
    };
    for (auto const& c : cases) {
        auto listing = FolderListing::open(AT_FDCWD, c.path, c.links);
        if (c.error == 0) {
            ASSERT_TRUE(listing.has_value()) << c.what << ": " << listing.error();
            // The inner folder is empty, so a successful open yields no entries.
            EXPECT_TRUE(entries_of(*listing).empty()) << c.what;
        } else {
            ASSERT_FALSE(listing.has_value()) << c.what;
            EXPECT_EQ(listing.error(), c.error) << c.what;
        }
    }
    // A name from an open folder's handle.
    UniqueFd base(::open(folder.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto inner = FolderListing::open(base.get(), "inner");
    ASSERT_TRUE(inner.has_value());
    // With no link option given, open() refuses the link, as Links::Refuse does.
    EXPECT_FALSE(FolderListing::open(base.get(), "link").has_value());
}

TEST(FolderListing, ListsACallersHandleFromTheStartAndLeavesItOpen) {
    Populated folder;
    UniqueFd handle(::open(folder.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(handle);
    for (int round = 0; round < 2; ++round) {
        // The second round sees every entry again, so of() lists from the start even after the
        // same folder has already been read.
        auto listing = FolderListing::of(handle.get());
        ASSERT_TRUE(listing.has_value()) << listing.error();
        EXPECT_NE(listing->fd(), handle.get());
        EXPECT_EQ(::fcntl(listing->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(entries_of(*listing), folder.expected()) << "round " << round;
    }
    struct stat info {};
    // This stat succeeds only if destroying each listing left the caller's descriptor open.
    EXPECT_EQ(::fstatat(handle.get(), "file", &info, AT_SYMLINK_NOFOLLOW), 0) << "the caller's handle is still open";
    // A negative handle is rejected rather than listed.
    EXPECT_FALSE(FolderListing::of(-1).has_value());
}

TEST(FolderListing, TakesOverAHandleAndAsksTheTypeTheListingDidNotSay) {
    Populated folder;
    UniqueFd handle(::open(folder.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int const raw = handle.get();
    auto listing = FolderListing::adopt(std::move(handle));
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->fd(), raw);
    // As a file system that gives no types answers them.
    for (auto const& [name, type] : folder.expected()) {
        // Passing DT_UNKNOWN forces a lookup, and the link must still come back as DT_LNK.
        auto asked = listing->type_of({name, DT_UNKNOWN});
        ASSERT_TRUE(asked.has_value()) << name;
        EXPECT_EQ(*asked, type) << name;
    }
    auto gone = listing->type_of({"absent", DT_UNKNOWN});
    ASSERT_FALSE(gone.has_value());
    // A failed lookup returns the errno, here ENOENT for a missing name.
    EXPECT_EQ(gone.error(), ENOENT);
    // A file handle cannot be listed, and is closed with the failure.
    UniqueFd file(::open((folder.dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
    int const file_fd = file.get();
    auto refused = FolderListing::adopt(std::move(file));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ENOTDIR);
    // F_GETFD returning -1 shows that adopt() closed the descriptor it was given even though it
    // refused it.
    EXPECT_EQ(::fcntl(file_fd, F_GETFD), -1);
}

}  // namespace
