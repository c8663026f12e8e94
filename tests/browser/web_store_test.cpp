// The web data stores' folders on real files: what a link or a special file in a store makes of
// it, and that nothing outside is touched.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "browser_test_support.h"
#include "core/fs/file_io.h"
#include "src/browser/marketing_webview.h"
#include "src/browser/web_store.h"

namespace {

namespace fs = std::filesystem;
namespace mw = marketing_webview;

// A 64-character name made only of hex digits, used as the profile's folder under
// marketing-webview, so the path has the shape a real profile store would have.
constexpr char kProfile[] = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// Each test case builds a fresh Store, so no case sees links, files or modes left by another; temp
// is declared first because the paths below are computed from it in declaration order.
struct Store {
    browser_test::TempDir temp;
    // The state folder is not created here; each case makes as much of it as it needs, and the
    // first test's "a new store" case makes none.
    fs::path state = temp.path() / "state";
    // A sibling of the state folder holding one file, which every link case points at; whatever
    // prepare does, this folder must come out as it went in.
    fs::path outside = temp.path() / "outside";
    fs::path folder = state / "marketing-webview" / kProfile;

    Store() {
        fs::create_directories(outside);
        // The mode is set outright rather than left to the umask, so the comparison in
        // expect_outside_untouched has a known value to check.
        fs::permissions(outside, fs::perms(0755));
        std::ofstream(outside / "victim") << "the user's file";
    }
    // Everything outside as it was: the one file, unchanged, the folder's mode, and nothing new.
    void expect_outside_untouched() const {
        // value_or("") turns a missing or unreadable file into a failed comparison rather than an
        // error thrown out of the test.
        EXPECT_EQ(tavrelin_core::read_file(outside / "victim").value_or(""), "the user's file");
        EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0755));
        std::size_t entries = 0;
        // Counting entries catches a file created through a link, as the dangling journal link
        // aimed at outside/new-file would produce if followed; exactly one entry, the victim, is
        // allowed.
        for ([[maybe_unused]] auto const& entry : fs::directory_iterator(outside)) ++entries;
        EXPECT_EQ(entries, 1u);
    }
};

// A socket file at `path`: bound at a short name (socket addresses are short) and moved there.
void make_socket(fs::path const& path) {
    // sun_path holds only a little over a hundred bytes, and temporary paths can be longer, so the
    // socket is bound at a short name in /tmp, made distinct per process with the pid.
    auto bound = fs::path("/tmp") / ("tavrelin-store-" + std::to_string(::getpid()) + ".sock");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts the path to fit sun_path and always ends it with a null byte.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", bound.c_str());
    // Binding is what creates the socket file on disk; the test stops here if that fails.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << bound;
    ::close(fd);
    // Closing the descriptor leaves the socket file in place; renaming moves that file, still a
    // socket, to the path inside the store.
    fs::rename(bound, path);
}

// Each case sets up a store folder and then checks web_store::prepare, either accepting it and
// making every folder private or refusing with a message that starts with the offending path.
TEST(WebStore, RefusesLinksAndSpecialFilesAnywhereInTheStoreAndTouchesNothingOutside) {
    struct Case {
        char const* what;
        std::function<void(Store&)> setup;
        char const* refused;  // the path the message names, under the state folder; null: accepted
        char const* reason;
        bool as_root_only = false;  // another user's folder can only be made by the superuser
    };
    // Giving a path to uid and gid 65534 needs the superuser, which is why the cases that use this
    // are marked as_root_only; chown follows a link, but here it is only given real files and
    // folders.
    auto const other_users = [](fs::path const& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path; };
    std::vector<Case> const cases = {
        {"a new store", [](Store&) {}, nullptr, nullptr},
        {"a store WebKit has filled",
         [](Store& s) {
             fs::create_directories(s.folder / "cache" / "WebKitCache");
             fs::create_directories(s.folder / "localstorage");
             std::ofstream(s.folder / "cookies.sqlite") << "db";
             std::ofstream(s.folder / "cache" / "WebKitCache" / "record") << "r";
         },
         nullptr, nullptr},
        {"a store found open to everyone, its localstorage too",
         [](Store& s) {
             fs::create_directories(s.folder / "localstorage");
             fs::create_directories(s.folder / "cache" / "WebKitCache");
             // The parent marketing-webview folder is loosened too, so the later check that it
             // ends at 0700 proves prepare tightens folders it found as well as ones it makes.
             for (auto const& folder : {s.folder.parent_path(), s.folder, s.folder / "localstorage", s.folder / "cache",
                                        s.folder / "cache" / "WebKitCache"})
                 fs::permissions(folder, fs::perms(0777));
         },
         nullptr, nullptr},
        {"cookie database hard-linked to a file outside",
         [](Store& s) {
             fs::create_directories(s.folder);
             // The victim now has two names, so its link count is 2; prepare must refuse without
             // reading or changing the file through the store's name.
             fs::create_hard_link(s.outside / "victim", s.folder / "cookies.sqlite");
         },
         "cookies.sqlite", "has more than one link and is not used"},
        {"HSTS database in the cache hard-linked outside",
         [](Store& s) {
             fs::create_directories(s.folder / "cache");
             fs::create_hard_link(s.outside / "victim", s.folder / "cache" / "hsts-storage.sqlite");
         },
         "cache/hsts-storage.sqlite", "has more than one link and is not used"},
        {"two names for one file inside the store",
         [](Store& s) {
             fs::create_directories(s.folder / "localstorage");
             std::ofstream(s.folder / "cookies.sqlite") << "db";
             // Both names are inside the store, yet the expected message names cookies.sqlite, not
             // the localstorage name.
             fs::create_hard_link(s.folder / "cookies.sqlite", s.folder / "localstorage" / "https_shop.test_0.localstorage");
         },
         "cookies.sqlite", "has more than one link and is not used"},
        {"the profile's folder belongs to another user",
         [other_users](Store& s) {
             fs::create_directories(s.folder);
             other_users(s.folder);
         },
         "", "belongs to another user", true},
        {"the cookie database belongs to another user, open to everyone",
         [other_users](Store& s) {
             fs::create_directories(s.folder);
             std::ofstream(s.folder / "cookies.sqlite") << "db";
             other_users(s.folder / "cookies.sqlite");
             // Mode 0666 shows that a file open to everyone is still refused when another user
             // owns it.
             fs::permissions(s.folder / "cookies.sqlite", fs::perms(0666));
         },
         "cookies.sqlite", "belongs to another user", true},
        {"a cache record deep in the store belongs to another user",
         [other_users](Store& s) {
             fs::create_directories(s.folder / "cache" / "WebKitCache");
             std::ofstream(s.folder / "cache" / "WebKitCache" / "record") << "r";
             other_users(s.folder / "cache" / "WebKitCache" / "record");
         },
         "cache/WebKitCache/record", "belongs to another user", true},
        {"its localstorage belongs to another user",
         [other_users](Store& s) {
             fs::create_directories(s.folder / "localstorage");
             other_users(s.folder / "localstorage");
         },
         "localstorage", "belongs to another user", true},
        {"cookie database linked outside",
         [](Store& s) {
             fs::create_directories(s.folder);
             fs::create_symlink(s.outside / "victim", s.folder / "cookies.sqlite");
         },
         "cookies.sqlite", "is a symbolic link and is not followed"},
        {"cookie database as a FIFO",
         [](Store& s) {
             fs::create_directories(s.folder);
             ASSERT_EQ(::mkfifo((s.folder / "cookies.sqlite").c_str(), 0600), 0);
         },
         "cookies.sqlite", "is not a regular file"},
        {"journal beside it as a dangling link",
         [](Store& s) {
             fs::create_directories(s.folder);
             // The link's target does not exist; if it were followed, a new file would appear
             // outside, and the entry count in expect_outside_untouched would catch it.
             fs::create_symlink(s.outside / "new-file", s.folder / "cookies.sqlite-journal");
         },
         "cookies.sqlite-journal", "is a symbolic link and is not followed"},
        {"cache folder linked outside",
         [](Store& s) {
             fs::create_directories(s.folder);
             fs::create_directory_symlink(s.outside, s.folder / "cache");
         },
         "cache", "is a symbolic link and is not followed"},
        {"a file deep in the store linked outside",
         [](Store& s) {
             fs::create_directories(s.folder / "localstorage");
             fs::create_symlink(s.outside / "victim", s.folder / "localstorage" / "https_shop.test_0.localstorage");
         },
         "localstorage/https_shop.test_0.localstorage", "is a symbolic link and is not followed"},
        {"a socket in the store",
         [](Store& s) {
             fs::create_directories(s.folder);
             make_socket(s.folder / "hsts-storage.sqlite");
         },
         "hsts-storage.sqlite", "is not a regular file"},
        {"the profile's folder linked outside",
         [](Store& s) {
             fs::create_directories(s.folder.parent_path());
             fs::create_directory_symlink(s.outside, s.folder);
         },
         "", "is a symbolic link and is not followed"},
        {"the stores' folder linked outside",
         [](Store& s) {
             fs::create_directories(s.state);
             // The refused marker ".." stands for the marketing-webview folder above the profile's
             // folder, not for a path component inside the store.
             fs::create_directory_symlink(s.outside, s.folder.parent_path());
         },
         "..", "is a symbolic link and is not followed"},
        {"the stores' folder as a file",
         [](Store& s) {
             fs::create_directories(s.state);
             // A regular file sits where the marketing-webview folder belongs.
             std::ofstream(s.folder.parent_path()) << "x";
         },
         "..", "is not a folder"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Root-only cases are skipped silently, without a failure, when the test does not run as
        // the superuser.
        if (c.as_root_only && ::getuid() != 0) continue;
        Store s;
        c.setup(s);
        auto prepared = web_store::prepare(s.folder, 2);
        // The outside folder is checked before the accepted/refused branch, so both outcomes must
        // leave it as it was.
        s.expect_outside_untouched();
        if (!c.refused) {
            ASSERT_TRUE(prepared) << prepared.error();
            struct stat made {};
            // lstat, not stat, so a symbolic link to a folder would not pass as the store's
            // folder.
            ASSERT_EQ(::lstat(s.folder.c_str(), &made), 0);
            EXPECT_TRUE(S_ISDIR(made.st_mode));
            // Every folder of the stores, new or found, is private now.
            for (auto const& entry : fs::recursive_directory_iterator(s.folder.parent_path())) {
                if (!entry.is_directory()) continue;
                EXPECT_EQ(entry.status().permissions(), fs::perms(0700)) << entry.path();
            }
            EXPECT_EQ(fs::status(s.folder.parent_path()).permissions(), fs::perms(0700));
            EXPECT_EQ(fs::status(s.folder).permissions(), fs::perms(0700));
            continue;
        }
        ASSERT_FALSE(prepared);
        // Maps the refused marker to the full path the message must start with: ".." gives the
        // parent folder, "" the profile's folder, anything else a path under it, e.g.
        // "cache/hsts-storage.sqlite" gives folder/cache/hsts-storage.sqlite.
        std::string named = std::string(c.refused) == ".." ? s.folder.parent_path().string()
                            : *c.refused == '\0'           ? s.folder.string()
                                                           : (s.folder / c.refused).string();
        auto const& said = prepared.error();
        // Requiring a space or ": " after the path keeps a refusal of cookies.sqlite-journal from
        // passing as one of cookies.sqlite, which shares its prefix.
        EXPECT_TRUE(said.starts_with(named + " ") || said.starts_with(named + ": ")) << said;
        EXPECT_NE(prepared.error().find(c.reason), std::string::npos) << prepared.error();
    }
}

// The main window's store: one that can be used is kept (made private); a refused one is moved
// aside whole, within the state folder, and a new private store takes its place; nothing outside is
// touched, and the notice names the refused path and where the store went.
TEST(WebStore, AWindowStoreThatCannotBeUsedIsSetAsideForANewOne) {
    struct Case {
        char const* what;
        std::function<void(Store&, fs::path const& webkit)> setup;
        // Here the marker is appended to the store path as a string, so nonempty markers start
        // with "/" and "" names the store itself.
        char const* refused;  // the path the notice names, under the store; null: the store is kept
        char const* reason;
        bool as_root_only = false;
    };
    // lchown changes the ownership of a link itself rather than its target; in these cases it is
    // only given real files and folders.
    auto const other_users = [](fs::path const& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path; };
    std::vector<Case> const cases = {
        {"a new store", [](Store&, fs::path const&) {}, nullptr, nullptr},
        {"a store found open to everyone",
         [](Store&, fs::path const& webkit) {
             fs::create_directories(webkit / "cache" / "WebKitCache");
             std::ofstream(webkit / "cache" / "hsts-storage.sqlite") << "hsts";
             fs::permissions(webkit, fs::perms(0777));
             fs::permissions(webkit / "cache", fs::perms(0777));
         },
         nullptr, nullptr},
        {"the HSTS database hard-linked outside",
         [](Store& s, fs::path const& webkit) {
             fs::create_directories(webkit / "cache");
             fs::create_hard_link(s.outside / "victim", webkit / "cache" / "hsts-storage.sqlite");
         },
         "/cache/hsts-storage.sqlite", "has more than one link and is not used"},
        {"the HSTS database linked outside",
         [](Store& s, fs::path const& webkit) {
             fs::create_directories(webkit / "cache");
             fs::create_symlink(s.outside / "victim", webkit / "cache" / "hsts-storage.sqlite");
         },
         "/cache/hsts-storage.sqlite", "is a symbolic link and is not followed"},
        {"the store itself linked to an outside folder",
         [](Store& s, fs::path const& webkit) {
             fs::create_directories(webkit.parent_path());
             fs::create_directory_symlink(s.outside, webkit);
         },
         "", "is a symbolic link and is not followed"},
        {"a FIFO in place of the store",
         [](Store&, fs::path const& webkit) {
             fs::create_directories(webkit.parent_path());
             ASSERT_EQ(::mkfifo(webkit.c_str(), 0600), 0);
         },
         "", "is not a folder"},
        {"more entries than the bound",
         [](Store&, fs::path const& webkit) {
             fs::create_directories(webkit / "storage");
             // With the bound of 4 passed at 370, these four files lead to a refusal naming the
             // storage folder.
             for (auto const* name : {"a", "b", "c", "d"}) std::ofstream(webkit / "storage" / name) << name;
         },
         "/storage", "holds more than 4 entries"},
        {"the store belongs to another user",
         [other_users](Store&, fs::path const& webkit) {
             fs::create_directories(webkit);
             other_users(webkit);
         },
         "", "belongs to another user", true},
        {"a file of another user's in it, open to everyone",
         [other_users](Store&, fs::path const& webkit) {
             fs::create_directories(webkit / "storage");
             std::ofstream(webkit / "storage" / "salt") << "salt";
             other_users(webkit / "storage" / "salt");
             fs::permissions(webkit / "storage" / "salt", fs::perms(0666));
         },
         "/storage/salt", "belongs to another user", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_root_only && ::getuid() != 0) continue;
        Store s;
        auto const webkit = s.state / "webkit";
        c.setup(s, webkit);
        // is_symlink is checked first because exists follows links, and a link to the outside
        // folder would otherwise count as "there"; the result is used at 388 and 396.
        std::string const before = fs::is_symlink(webkit) ? "link" : fs::exists(webkit) ? "there" : "none";
        auto const store = web_store::prepare_or_set_aside(s.state, "webkit", 4);
        s.expect_outside_untouched();
        // The folder is always state/webkit, whether the old store was kept or a new one took its
        // place.
        EXPECT_EQ(store.folder, webkit);
        struct stat made {};
        ASSERT_EQ(::lstat(webkit.c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        // Masking with 07777 also compares the setuid, setgid and sticky bits, so the mode must be
        // exactly 0700.
        EXPECT_EQ(made.st_mode & 07777, 0700u);
        // Even in the root-only cases, where the old store or a file in it belonged to uid 65534,
        // the store in use belongs to the test's own user.
        EXPECT_EQ(made.st_uid, ::getuid());
        std::vector<std::string> aside;
        // Anything in the state folder other than webkit can only be a store that was set aside.
        for (auto const& entry : fs::directory_iterator(s.state))
            if (entry.path().filename() != "webkit") aside.push_back(entry.path().filename().string());
        if (!c.refused) {
            EXPECT_EQ(store.notice, "");
            EXPECT_TRUE(aside.empty());
            for (auto const& entry : fs::recursive_directory_iterator(webkit)) {
                if (!entry.is_directory()) continue;
                EXPECT_EQ(entry.status().permissions(), fs::perms(0700)) << entry.path();
            }
            // A kept store keeps its contents: the HSTS file is there afterwards only if a store
            // was found beforehand, so it is absent in "a new store".
            EXPECT_EQ(fs::exists(webkit / "cache" / "hsts-storage.sqlite"), before == "there");
            continue;
        }
        // The new store is empty; the refused one is beside it under a new name, as it was.
        EXPECT_TRUE(fs::is_empty(webkit));
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(aside[0].starts_with("webkit.refused-")) << aside[0];
        auto const moved = s.state / aside[0];
        // A refused link is renamed as a link, so the moved entry is still a symbolic link and the
        // folder it pointed to stays outside, untouched.
        EXPECT_EQ(fs::is_symlink(moved), before == "link");
        // What was refused is in it, untouched by the move.
        EXPECT_TRUE(fs::exists(fs::symlink_status(moved.string() + c.refused)));
        // E.g. for the hard-linked HSTS case the notice reads
        // "<state>/webkit/cache/hsts-storage.sqlite has more than one link and is not used; the
        // store <state>/webkit was moved to <state>/webkit.refused-… and a new one is used".
        EXPECT_EQ(store.notice, webkit.string() + c.refused + " " + c.reason + "; the store " + webkit.string() +
                                    " was moved to " + moved.string() + " and a new one is used");
    }
}

// When no store can be made in the state folder, the window keeps no web data, and says why.
TEST(WebStore, AWindowStoreThatCannotBeMadeLeavesTheWindowWithoutWebData) {
    Store s;
    // A regular file stands where the state folder should be, so no store can be made in it.
    std::ofstream(s.state) << "a file where the state folder belongs";
    auto const store = web_store::prepare_or_set_aside(s.state, "webkit", 4);
    // An empty path is how prepare_or_set_aside reports that no store is available.
    EXPECT_EQ(store.folder, fs::path());
    // The notice carries the system's error text for the path, followed by the fixed ending.
    EXPECT_EQ(store.notice, s.state.string() + ": Not a directory; no web data is kept this time");
    // The file in the state folder's place is neither removed nor rewritten.
    EXPECT_EQ(tavrelin_core::read_file(s.state).value_or(""), "a file where the state folder belongs");
    s.expect_outside_untouched();
}

TEST(WebStore, TheViewIsNotBuiltOnARefusedStoreAndTheReasonIsTheAnswer) {
    browser_test::Fixture f;
    Store s;
    fs::create_directories(f.data_folder());
    // Only the cookie database in the view's data folder is a link, pointing at the victim
    // outside.
    fs::create_symlink(s.outside / "victim", f.data_folder() / "cookies.sqlite");
    auto page = mw::create(f.env(), "marketing-a", f.url("https://shop.test/"), f.profile, f.data_folder(),
                           {"shop.test"}, {0, 0, 100, 100});
    ASSERT_FALSE(page);
    // The error returned by create is exactly the store's refusal message, with nothing added.
    EXPECT_EQ(page.error(), (f.data_folder() / "cookies.sqlite").string() + " is a symbolic link and is not followed");
    // No entry starting with "add:" in the host's journal means no view was added for this page.
    for (auto const& entry : f.host.journal()) EXPECT_FALSE(entry.starts_with("add:")) << entry;
    // Looking up the view by its name finds nothing, so no half-built view is left behind.
    EXPECT_FALSE(f.host.view("marketing-a"));
    s.expect_outside_untouched();
}

}  // namespace
