// Installing an application folder from a release archive: the safety table (each hostile archive
// refused, the installed tree untouched, no staging folder left), the swap, the clean-up at the next
// start, the refusal of a folder the user does not own, and the restart's fallback.
#include "native/updater/install.h"
#include "native/updater/restart.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>
#include <utility>

#include "core/base/unique_fd.h"
#include "tests/support/test_env.h"

namespace tavrelin_updater {
namespace {

namespace fs = std::filesystem;
using test_env::TempDir;

// One archive entry to write. `type` takes libarchive's AE_IF* kinds, and `mode` holds the
// permission bits, set-ID bits included. `content` is written only for a regular entry that is not
// a hard link.
struct Entry {
    std::string name;
    unsigned type = AE_IFREG;
    unsigned mode = 0644;
    std::string content;
    std::string link;      // a symbolic link's target
    std::string hardlink;  // a hard link's target
};

// The helpers file, folder and symlink set only the fields their kind uses. A symlink always gets
// mode 0777.
Entry file(std::string name, std::string content, unsigned mode = 0644) {
    return {std::move(name), AE_IFREG, mode, std::move(content), {}, {}};
}
Entry folder(std::string name) { return {std::move(name), AE_IFDIR, 0755, {}, {}, {}}; }
Entry symlink(std::string name, std::string target) { return {std::move(name), AE_IFLNK, 0777, {}, std::move(target), {}}; }

// A gzip-compressed tar (pax) of `entries`, in order.
std::vector<std::uint8_t> tar_gz(std::vector<Entry> const& entries) {
    // The compressed archive must fit in this 4 MiB buffer (4 << 20 bytes). `used` reports how
    // much of the buffer was written, and the buffer is trimmed to that at the end.
    std::vector<std::uint8_t> buffer(4 << 20);
    std::size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    EXPECT_EQ(archive_write_open_memory(writer, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
    for (auto const& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_filetype(entry, item.type);
        archive_entry_set_perm(entry, item.mode);
        // A symlink target is set only for symlink entries. A hard-link target is set for any
        // entry that names one, which lets the hostile cases make hard links that look like files.
        if (item.type == AE_IFLNK) archive_entry_set_symlink(entry, item.link.c_str());
        if (!item.hardlink.empty()) archive_entry_set_hardlink(entry, item.hardlink.c_str());
        // Device entries get a device number so that their headers can be written.
        if (item.type == AE_IFCHR || item.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
        // Hard links, folders, links and devices carry no data, so their size is 0. A regular
        // file's size must match the bytes written just below.
        archive_entry_set_size(entry, item.type == AE_IFREG && item.hardlink.empty() ? item.content.size() : 0);
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
        if (item.type == AE_IFREG && item.hardlink.empty() && !item.content.empty())
            archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the gzip stream. Only after that is `used` the full length.
    archive_write_close(writer);
    archive_write_free(writer);
    buffer.resize(used);
    return buffer;
}

using test_env::slurp;

// Every path under `root` with its kind and content, to compare a tree before and after.
std::map<std::string, std::string> snapshot(fs::path const& root) {
    // Keys are paths relative to `root`. Values are "link:" plus the target, "dir", or "file:"
    // plus the content. Two trees compare equal only if their names, kinds, link targets and
    // contents all match.
    std::map<std::string, std::string> seen;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        auto const relative = fs::relative(entry.path(), root).string();
        // Links are checked first because is_directory follows links. A link to a folder is
        // therefore recorded as a link, and the iterator does not descend into it.
        if (entry.is_symlink()) seen[relative] = "link:" + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory()) seen[relative] = "dir";
        else seen[relative] = "file:" + slurp(entry.path());
    }
    return seen;
}

// The list of installed files a release writes for `entries`: every name but the folder's own.
std::string list_of(std::vector<Entry> const& entries) {
    std::vector<std::string> names;
    for (auto const& entry : entries) {
        // Each name loses its "Pinuva/" prefix (7 characters) and any trailing slash. For example,
        // "Pinuva/sidecar/" becomes "sidecar", and "Pinuva/" becomes empty and is skipped. Names
        // are sorted, one per line.
        auto name = entry.name.substr(std::string("Pinuva/").size());
        if (name.ends_with('/')) name.pop_back();
        if (!name.empty()) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (auto const& name : names) text += name + "\n";
    return text;
}

std::vector<Entry> with_list(std::vector<Entry> entries) {
    // The list is built before it is added, so it never names itself. It goes at index 1, right
    // after the folder entry.
    entries.insert(entries.begin() + 1, file("Pinuva/.tavrelin-installed", list_of(entries)));
    return entries;
}

// The version string is written into the program and the service so a test can tell which tree is
// in place. The two links stay inside the folder.
std::vector<Entry> good_tree(std::string const& version) {
    return with_list({folder("Pinuva/"),
            file("Pinuva/Pinuva", "#!/bin/sh\necho " + version + "\n", 0755),
            folder("Pinuva/sidecar"),
            file("Pinuva/sidecar/fwh", "service " + version, 0755),
            folder("Pinuva/sidecar/workflows"),
            file("Pinuva/sidecar/workflows/package.tgz", "package"),
            symlink("Pinuva/sidecar/current", "workflows/package.tgz"),
            symlink("Pinuva/sidecar/workflows/up", "../fwh"),
            file("Pinuva/pinuva.desktop", "[Desktop Entry]\n")});
}

class InstallTest : public ::testing::Test {
protected:
    // m_dir is declared before m_root, so it is built first, which m_root's initialiser needs. The
    // fixture builds a v1 tree: the program with owner-only permissions, sidecar/fwh, and a list
    // naming all three. The file "outside" beside the folder shows whether anything escaped.
    InstallTest() : m_root(m_dir / "Pinuva") {
        fs::create_directory(m_root);
        std::ofstream(m_root / "Pinuva") << "v1 program";
        fs::permissions(m_root / "Pinuva", fs::perms::owner_all);
        fs::create_directory(m_root / "sidecar");
        std::ofstream(m_root / "sidecar" / "fwh") << "v1 service";
        std::ofstream(m_root / ".tavrelin-installed") << "Pinuva\nsidecar\nsidecar/fwh\n";
        std::ofstream(m_dir / "outside") << "outside";
    }

    // The target is the folder to replace and the name of the program it must hold.
    InstallTarget target() const { return {m_root, "Pinuva"}; }

    TempDir m_dir;
    fs::path m_root;
};

TEST_F(InstallTest, SwapsInTheNewTreeAndRemovesTheOldOneAtTheNextStart) {
    auto receipt = install_archive(target(), tar_gz(good_tree("2.0.0")));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->root, m_root);
    EXPECT_EQ(slurp(m_root / "Pinuva"), "#!/bin/sh\necho 2.0.0\n");
    EXPECT_EQ(fs::read_symlink(m_root / "sidecar" / "current"), "workflows/package.tgz");
    EXPECT_EQ(slurp(m_root / "sidecar" / "current"), "package");
    // Masking with 07777 keeps the permission and set-ID bits. The 0755 from the archive must
    // survive the install.
    struct stat info {};
    ASSERT_EQ(::stat((m_root / "Pinuva").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // The previous tree waits beside it until the next start.
    EXPECT_EQ(slurp(receipt->replaced / "Pinuva"), "v1 program");
    EXPECT_TRUE(receipt->replaced.filename().string().starts_with("Pinuva.tavrelin-old-"));
    // After the removal, only the new folder and "outside" are left beside it.
    EXPECT_EQ(remove_replaced_trees(m_root).removed, 1u);
    EXPECT_EQ(m_dir.names(), (std::vector<std::string>{"Pinuva", "outside"}));
}

TEST_F(InstallTest, RollBackPutsThePreviousTreeBack) {
    auto receipt = install_archive(target(), tar_gz(good_tree("2.0.0")));
    ASSERT_TRUE(receipt) << receipt.error();
    // The receipt alone is enough to restore the v1 tree.
    ASSERT_TRUE(roll_back(*receipt));
    EXPECT_EQ(slurp(m_root / "Pinuva"), "v1 program");
}

struct HostileCase {
    std::string name;
    std::vector<Entry> entries;
    // A prefix, because some messages end with a path that differs from case to case.
    std::string error;  // a prefix
};

TEST_F(InstallTest, HostileArchivesAreRefusedAndChangeNothing) {
    // The extras go after a complete, valid tree, so each case is hostile only because of what it
    // adds.
    auto const with = [](std::vector<Entry> extra) {
        auto entries = good_tree("2.0.0");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    // Both hard links are refused, whether they point out of the folder or into it. Any hard-link
    // entry fails the install.
    Entry hard = file("Pinuva/hard", "");
    hard.hardlink = "../outside";
    Entry hard_inside = file("Pinuva/hard", "");
    hard_inside.hardlink = "Pinuva/pinuva.desktop";
    Entry device{"Pinuva/null", AE_IFCHR, 0666, {}, {}, {}};
    Entry block{"Pinuva/disk", AE_IFBLK, 0666, {}, {}, {}};
    Entry fifo{"Pinuva/fifo", AE_IFIFO, 0644, {}, {}, {}};
    // Cases built without `with` lack the list or the program on purpose, so the check for what is
    // missing is the one that fires.
    std::vector<HostileCase> const cases = {
        {"dot-dot", with({file("../x", "escaped")}), "Update archive entry leaves the application folder: ../x"},
        {"dot-dot inside", with({file("sidecar/../../x", "escaped")}), "Update archive entry leaves the application folder: "},
        {"absolute path", with({file("/tmp/pinuva-escaped", "escaped")}), "Update archive entry has an absolute path: "},
        {"symlink out then a file through it", with({symlink("Pinuva/out", "../"), file("Pinuva/out/x", "escaped")}),
         "Update archive link leaves the application folder: out -> ../"},
        {"absolute symlink", with({symlink("Pinuva/etc", "/etc")}), "Update archive link leaves the application folder: "},
        {"symlink climbing through a link", with({symlink("Pinuva/here", "."), symlink("Pinuva/away", "here/..")}),
         "Update archive link leaves the application folder: away -> here/.."},
        {"deep symlink out", with({symlink("Pinuva/sidecar/workflows/w", "../../../outside")}),
         "Update archive link leaves the application folder: "},
        {"hard link out", with({hard}), "Update archive entry is a hard link: hard"},
        {"hard link inside", with({hard_inside}), "Update archive entry is a hard link: hard"},
        {"character device", with({device}), "Update archive entry is not a file, folder or link: null"},
        {"block device", with({block}), "Update archive entry is not a file, folder or link: disk"},
        {"FIFO", with({fifo}), "Update archive entry is not a file, folder or link: fifo"},
        {"set-user-ID file", with({file("Pinuva/sidecar/su", "x", 04755)}), "Update archive entry has a set-ID bit: sidecar/su"},
        {"set-group-ID folder", with({Entry{"Pinuva/sg", AE_IFDIR, 02755, {}, {}, {}}}), "Update archive entry has a set-ID bit: sg"},
        {"no program", {folder("Pinuva/"), file("Pinuva/other", "x", 0755)}, "The update archive holds no executable program Pinuva"},
        {"program not executable", {file("Pinuva/Pinuva", "x", 0644)}, "The update archive holds no executable program Pinuva"},
        {"program is a link", {file("Pinuva/real", "x", 0755), symlink("Pinuva/Pinuva", "real")},
         "The update archive holds no executable program Pinuva"},
        {"program is a folder", {folder("Pinuva/Pinuva")}, "The update archive holds no executable program Pinuva"},
        {"root as a file", {file("Pinuva/", "x")}, "Update archive "},
        {"entry beside the folder", with({file("Other/x", "x")}), "Update archive entry is outside its folder Pinuva/: Other/x"},
        {"no top-level folder", {folder("./"), file("./Pinuva", "x", 0755)}, "Update archive entry is outside its folder Pinuva/: "},
        {"no list of installed files", {folder("Pinuva/"), file("Pinuva/Pinuva", "x", 0755)},
         "The update archive holds no list of installed files (.tavrelin-installed)"},
        {"more than its list", with({file("Pinuva/extra", "x")}),
         "The update archive holds extra, which its list of installed files does not name"},
        {"damaged list", {folder("Pinuva/"), file("Pinuva/.tavrelin-installed", "../x\n"), file("Pinuva/Pinuva", "x", 0755)},
         "The update archive's list of installed files is damaged (line 1)"},
    };
    // The snapshot is taken once, and every case must leave the tree exactly equal to it. A case
    // that changed anything would also fail every case after it.
    auto const before = snapshot(m_root);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto receipt = install_archive(target(), tar_gz(c.entries));
        ASSERT_FALSE(receipt);
        EXPECT_TRUE(receipt.error().starts_with(c.error)) << receipt.error();
        EXPECT_EQ(snapshot(m_root), before);
        EXPECT_EQ(m_dir.names(), (std::vector<std::string>{"Pinuva", "outside"})) << "no staging folder left";
        EXPECT_EQ(slurp(m_dir / "outside"), "outside");
        // This is the path the absolute-path case tries to write.
        EXPECT_FALSE(fs::exists("/tmp/pinuva-escaped"));
    }
}

// These archives fail while unpacking or at the limits, not at a check on a single entry.
TEST_F(InstallTest, DamagedAndOversizeArchivesAreRefused) {
    auto good = tar_gz(good_tree("2.0.0"));
    auto truncated = good;
    // Cutting the good archive in half ends the gzip stream in the middle.
    truncated.resize(good.size() / 2);
    auto garbage = std::vector<std::uint8_t>(1000, 0x5a);
    auto const before = snapshot(m_root);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        ExtractLimits limits;
        std::string error;
    };
    // The good tree has 10 entries, which is more than 3. Its program alone is 21 bytes, which is
    // more than 20.
    std::vector<Case> const cases = {
        {"truncated", truncated, {}, "Cannot read the update archive: "},
        {"not an archive", garbage, {}, "Cannot read the update archive: "},
        {"empty", {}, {}, "Cannot read the update archive: "},
        {"too many entries", good, {.max_entries = 3}, "Update archive has more than 3 entries"},
        {"too many bytes", good, {.max_bytes = 20}, "Update archive unpacks to more than 20 bytes"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto receipt = install_archive(target(), c.bytes, c.limits);
        ASSERT_FALSE(receipt);
        EXPECT_TRUE(receipt.error().starts_with(c.error)) << receipt.error();
        EXPECT_EQ(snapshot(m_root), before);
        EXPECT_EQ(m_dir.names(), (std::vector<std::string>{"Pinuva", "outside"}));
    }
}

TEST_F(InstallTest, AFolderOfAnotherOwnerIsASystemInstallation) {
    // chown to another user succeeds only for root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another owner needs root";
    ASSERT_EQ(::chown(m_root.c_str(), 65534, 65534), 0);
    auto const before = snapshot(m_root);
    auto receipt = install_archive(target(), tar_gz(good_tree("2.0.0")));
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), "This installation in " + m_root.string() +
                                   " belongs to the system and cannot update itself; update it with the system's package "
                                   "manager.");
    EXPECT_EQ(snapshot(m_root), before);
    EXPECT_EQ(m_dir.names(), (std::vector<std::string>{"Pinuva", "outside"}));
    // install_target_of refuses the folder too, so the refusal comes before any archive is read.
    EXPECT_FALSE(install_target_of(m_root / "Pinuva"));
}

TEST_F(InstallTest, AFolderReachedThroughALinkedParentUpdates) {
    // "via" is a link to the temporary folder itself, so the application folder is reached through
    // a linked parent.
    fs::create_directory_symlink(m_dir.path(), m_dir / "via");
    auto receipt = install_archive({m_dir / "via" / "Pinuva", "Pinuva"}, tar_gz(good_tree("2.0.0")));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(slurp(m_root / "Pinuva"), "#!/bin/sh\necho 2.0.0\n");
    // The replaced tree is found and removed through the real path, not the linked one.
    EXPECT_EQ(remove_replaced_trees(m_root).removed, 1u);
}

TEST_F(InstallTest, ALinkInPlaceOfTheFolderIsRefused) {
    // Here the last path component is itself the link. Such a target is refused as not being a
    // folder.
    fs::create_directory_symlink(m_root, m_dir / "Linked");
    auto receipt = install_archive({m_dir / "Linked", "Pinuva"}, tar_gz(good_tree("2.0.0")));
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), "The application folder " + (m_dir / "Linked").string() + " is not a folder");
}

TEST_F(InstallTest, RemoveReplacedTreesTouchesOnlyItsOwnLeftovers) {
    // This leftover's list names only "x", so it is removable. It is one of the 3 removed.
    fs::create_directories(m_dir / "Pinuva.tavrelin-old-abc123" / "x");
    std::ofstream(m_dir / "Pinuva.tavrelin-old-abc123" / ".tavrelin-installed") << "x\n";
    // A leftover staging folder for Pinuva counts as well. It is the second of the 3.
    fs::create_directories(m_dir / "Pinuva.tavrelin-update-def456");
    // A leftover of another program, a leftover name that is a link, and one that is a plain file.
    // All three are kept, and none of them produces a "kept" message.
    fs::create_directories(m_dir / "Other.tavrelin-old-abc123");
    fs::create_directory_symlink(m_dir / "Other.tavrelin-old-abc123", m_dir / "Pinuva.tavrelin-old-link00");
    std::ofstream(m_dir / "Pinuva.tavrelin-old-file00") << "x";
    // A replaced tree whose listed folder became a link to the user's folder: the link goes, never
    // what it points to; one holding a file of the user's keeps that file; one without a list
    // keeps everything.
    fs::create_directories(m_dir / "Documents");
    std::ofstream(m_dir / "Documents" / "letter.txt") << "letter";
    // The listed "sidecar" is a link to Documents. Removing it drops the link, and letter.txt
    // survives. This is the third of the 3.
    fs::create_directories(m_dir / "Pinuva.tavrelin-old-linked");
    std::ofstream(m_dir / "Pinuva.tavrelin-old-linked" / ".tavrelin-installed") << "sidecar\nsidecar/fwh\n";
    fs::create_directory_symlink(m_dir / "Documents", m_dir / "Pinuva.tavrelin-old-linked" / "sidecar");
    // The listed Pinuva and sidecar/fwh are removed. "sidecar" is not listed and holds mine.txt,
    // so it stays along with the list.
    fs::create_directories(m_dir / "Pinuva.tavrelin-old-mixed" / "sidecar");
    std::ofstream(m_dir / "Pinuva.tavrelin-old-mixed" / ".tavrelin-installed") << "Pinuva\nsidecar/fwh\n";
    std::ofstream(m_dir / "Pinuva.tavrelin-old-mixed" / "Pinuva") << "program";
    std::ofstream(m_dir / "Pinuva.tavrelin-old-mixed" / "sidecar" / "fwh") << "service";
    std::ofstream(m_dir / "Pinuva.tavrelin-old-mixed" / "sidecar" / "mine.txt") << "mine";
    fs::create_directories(m_dir / "Pinuva.tavrelin-old-nolist");
    std::ofstream(m_dir / "Pinuva.tavrelin-old-nolist" / "y") << "y";

    auto const removed = remove_replaced_trees(m_root);
    // Removed are the abc123, update-def456 and linked leftovers. mixed and nolist are only
    // reported as kept.
    EXPECT_EQ(removed.removed, 3u);
    EXPECT_EQ(m_dir.names(), (std::vector<std::string>{"Documents", "Other.tavrelin-old-abc123", "Pinuva",
                                                       "Pinuva.tavrelin-old-file00", "Pinuva.tavrelin-old-link00",
                                                       "Pinuva.tavrelin-old-mixed", "Pinuva.tavrelin-old-nolist",
                                                       "outside"}));
    EXPECT_EQ(slurp(m_dir / "Documents" / "letter.txt"), "letter");
    EXPECT_EQ(TempDir::names_in(m_dir / "Pinuva.tavrelin-old-mixed"),
              (std::vector<std::string>{".tavrelin-installed", "sidecar"}));
    EXPECT_EQ(TempDir::names_in(m_dir / "Pinuva.tavrelin-old-mixed" / "sidecar"), (std::vector<std::string>{"mine.txt"}));
    EXPECT_EQ(slurp(m_dir / "Pinuva.tavrelin-old-nolist" / "y"), "y");
    // The messages come in no promised order, hence the sort.
    std::vector<std::string> kept = removed.kept;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{
                        "Left " + (m_dir / "Pinuva.tavrelin-old-mixed").string() +
                            " in place: it holds \"sidecar/mine.txt\", which Pinuva did not install",
                        "Left " + (m_dir / "Pinuva.tavrelin-old-nolist").string() +
                            " in place: it holds \"y\", which Pinuva did not install",
                    }));
}

// The leftovers are listed from the handle they are opened from: with the parent's path swapped
// between two folders all along, each holding one leftover of its own, every clean-up finds and
// removes exactly the leftover of the folder it opened (a listing by path could name the other
// folder's, which the handle then cannot open).
TEST_F(InstallTest, RemoveReplacedTreesListsTheFolderItOpened) {
    // Both folders are opened before the swapping starts, so each descriptor keeps pointing at its
    // own folder however the names move.
    fs::path const apps = m_dir / "apps";
    fs::path const other = m_dir / "other";
    fs::create_directory(apps);
    fs::create_directory(other);
    tavrelin_core::UniqueFd first(::open(apps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    tavrelin_core::UniqueFd second(::open(other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(first && second);
    std::atomic<bool> stop = false;
    std::jthread swapper([&] {
        while (!stop) {
            ::renameat2(AT_FDCWD, apps.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
            std::this_thread::yield();
        }
    });
    // Enough rounds for a listing by path to meet the other folder many times over; bounded in time
    // too, as a swapper starved by a busy machine only makes rounds slower.
    constexpr int kRounds = 500;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int wrong = 0;
    // The loop ends at the first wrong round, after kRounds rounds, or after 5 seconds, whichever
    // comes first.
    for (int round = 0; round < kRounds && wrong == 0 && std::chrono::steady_clock::now() < until; ++round) {
        // Each round puts one leftover in the folder opened first and one in the folder opened
        // second. A round cleans only one folder, so the other's leftover is usually still there
        // from an earlier round. That is why EEXIST is accepted.
        for (auto const& [folder, name] : {std::pair{first.get(), "Pinuva.tavrelin-old-first"},
                                           std::pair{second.get(), "Pinuva.tavrelin-update-second"}})
            ASSERT_TRUE(::mkdirat(folder, name, 0700) == 0 || errno == EEXIST);
        // The path "apps" may reach either folder. Each cleanup must remove exactly one leftover
        // and report nothing kept.
        auto const removed = remove_replaced_trees(apps / "Pinuva");
        if (removed.removed != 1 || !removed.kept.empty()) ++wrong;
    }
    // The swapper checks this flag, and the jthread joins it when the thread object goes out of
    // scope.
    stop = true;
    EXPECT_EQ(wrong, 0);
}

// The folder to replace must hold nothing beyond its list: each case is refused before anything is
// unpacked, with the folder and one entry named, and nothing changes.
TEST_F(InstallTest, AFolderHoldingAnythingBeyondItsListIsRefused) {
    // The expected refusal names the folder and one entry that was not installed.
    auto const not_ours = [&](std::string const& entry) {
        return "The folder " + m_root.string() + " holds \"" + entry +
               "\", which Pinuva did not install. An update replaces that whole folder, so it is not updated; move "
               "your own files out of it, then update again.";
    };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    auto const list = m_root / ".tavrelin-installed";
    std::vector<Case> const cases = {
        {"a file of the user's", [&] { std::ofstream(m_root / "notes.txt") << "notes"; }, not_ours("notes.txt")},
        {"a file in a listed folder", [&] { std::ofstream(m_root / "sidecar" / "mine") << "mine"; }, not_ours("sidecar/mine")},
        {"a folder of the user's",
         [&] {
             fs::create_directories(m_root / "Photos" / "2024");
             std::ofstream(m_root / "Photos" / "2024" / "a.jpg") << "photo";
         },
         not_ours("Photos")},
        {"a listed file now a folder with files",
         [&] {
             fs::remove(m_root / "sidecar" / "fwh");
             fs::create_directories(m_root / "sidecar" / "fwh");
             std::ofstream(m_root / "sidecar" / "fwh" / "kept") << "kept";
         },
         not_ours("sidecar/fwh/kept")},
        {"no list", [&] { fs::remove(list); },
         "The folder " + m_root.string() +
             " has no list of what Pinuva installed in it (.tavrelin-installed), so it may hold your own files and is "
             "not updated. Install the new version by hand."},
        {"the list as a link",
         [&] {
             fs::remove(list);
             fs::create_symlink(m_dir / "outside", list);
         },
         "Cannot read the list of what Pinuva installed: " + list.string() + " is a symbolic link and is not followed"},
        {"a damaged list", [&] { std::ofstream(list, std::ios::app) << "/etc/passwd\n"; },
         "The list of what Pinuva installed in " + m_root.string() + " is damaged (line 4)"},
    };
    // Each case rebuilds a fresh v1 tree, checks that it is replaceable, and only then makes its
    // change.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        fs::create_directories(m_root / "sidecar");
        std::ofstream(m_root / "Pinuva") << "v1 program";
        fs::permissions(m_root / "Pinuva", fs::perms::owner_all);
        std::ofstream(m_root / "sidecar" / "fwh") << "v1 service";
        std::ofstream(list) << "Pinuva\nsidecar\nsidecar/fwh\n";
        ASSERT_TRUE(install_target_of(m_root / "Pinuva")) << "the plain installation is replaceable";
        c.arrange();
        auto const before = snapshot(m_root);
        // install_target_of and install_archive must refuse with the same exact text, and nothing
        // may be unpacked beside the folder.
        auto target = install_target_of(m_root / "Pinuva");
        ASSERT_FALSE(target);
        EXPECT_EQ(target.error(), c.error);
        auto receipt = install_archive(this->target(), tar_gz(good_tree("2.0.0")));
        ASSERT_FALSE(receipt);
        EXPECT_EQ(receipt.error(), c.error);
        EXPECT_EQ(snapshot(m_root), before);
        EXPECT_EQ(m_dir.names(), (std::vector<std::string>{"Pinuva", "outside"})) << "no staging folder";
    }
}

}  // namespace
}  // namespace tavrelin_updater

namespace tavrelin_updater {
namespace {

TEST(Restart, RecordsTheAbsoluteProgramAndItsArguments) {
    char arg0[] = "prog";
    char arg1[] = "--flag";
    char* argv[] = {arg0, arg1, nullptr};
    // argv[0] is made absolute for the program path, while `arguments` keeps argv[0] exactly as
    // given.
    auto launch = record_launch(2, argv);
    EXPECT_TRUE(launch.program.is_absolute()) << launch.program;
    EXPECT_EQ(launch.arguments, (std::vector<std::string>{"prog", "--flag"}));
}

TEST(Restart, RequestIsTakenOnce) {
    // Nothing is pending before a request. A request is handed out once and then cleared.
    EXPECT_FALSE(take_restart());
    request_restart({"/a", "/b"});
    auto taken = take_restart();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->root, "/a");
    EXPECT_FALSE(take_restart());
}

TEST_F(InstallTest, FailedExecPutsThePreviousTreeBack) {
    auto receipt = install_archive(target(), tar_gz(good_tree("2.0.0")));
    ASSERT_TRUE(receipt) << receipt.error();
    LaunchRecord launch{m_dir / "missing-program", {"missing-program"}};
    // The exec fails because the program does not exist. The receipt lets restart put the v1 tree
    // back, and the OS error text is passed on.
    auto restarted = restart(launch, *receipt);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "Cannot start the updated program: No such file or directory (os error 2)");
    EXPECT_EQ(slurp(m_root / "Pinuva"), "v1 program");
}

}  // namespace
}  // namespace tavrelin_updater
