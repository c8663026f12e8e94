#include "src/updates/update_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/fake_app.h"
#include "src/updates/update_selection.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using test_env::TempDir;
using update_channel::Channel;
using update_channel::Preference;
using update_channel::Selection;
using update_channel::Settings;

constexpr char kBetaTester[] = R"({"channel":"beta","tester":true})";
constexpr char kStableTester[] = R"({"channel":"stable","tester":true})";
constexpr char kStableUser[] = R"({"channel":"stable","tester":false})";
constexpr char kBetaUser[] = R"({"channel":"beta","tester":false})";

std::optional<std::string> slurp(fs::path const& path) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(fs::path const& path, std::string const& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

ino_t inode_of(fs::path const& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

enum class FileState { Missing, Text, Link, Fifo, Folder, HardLink };

struct LoadCase {
    std::string name;
    FileState state;
    std::string content;  // FileState::Text
    bool test_installation;
    std::optional<Settings> settings;  // the loaded selection's settings, or
    std::string error;                 // the load's error (a prefix when it ends with ": ")
    std::optional<std::string> after;  // the file's bytes afterwards (nothing: no regular file)
    bool touched;                      // whether the file was written
};

TEST(UpdateChannel, LoadTable) {
    Settings const beta_tester{Channel::Beta, Channel::Beta, true};
    Settings const stable_tester{Channel::Stable, Channel::Stable, true};
    Settings const stable_user{Channel::Stable, Channel::Stable, false};
    std::string const damaged = "Cannot read update settings: ";
    std::vector<LoadCase> const cases = {
        {"fresh test installation", FileState::Missing, "", true, beta_tester, "", kBetaTester, true},
        {"fresh installation", FileState::Missing, "", false, stable_user, "", std::nullopt, false},
        {"test: stable user becomes tester", FileState::Text, kStableUser, true, stable_tester, "", kStableTester, true},
        {"test: beta tester rewritten", FileState::Text, kBetaTester, true, beta_tester, "", kBetaTester, true},
        {"test: beta user becomes tester", FileState::Text, kBetaUser, true, beta_tester, "", kBetaTester, true},
        {"test: spaced file rewritten compactly", FileState::Text, "{ \"channel\": \"stable\", \"tester\": false }\n",
         true, stable_tester, "", kStableTester, true},
        {"stable user", FileState::Text, kStableUser, false, stable_user, "", kStableUser, false},
        {"stable tester may switch", FileState::Text, kStableTester, false, stable_tester, "", kStableTester, false},
        {"beta tester", FileState::Text, kBetaTester, false, beta_tester, "", kBetaTester, false},
        {"beta user refused", FileState::Text, kBetaUser, false, std::nullopt,
         "Beta updates require a test installation", kBetaUser, false},
        {"third key", FileState::Text, R"({"channel":"beta","tester":true,"x":1})", true, std::nullopt,
         damaged + "unknown field `x`, expected one of `channel`, `tester`", R"({"channel":"beta","tester":true,"x":1})", false},
        {"repeated key", FileState::Text, R"({"channel":"beta","channel":"beta","tester":true})", true, std::nullopt,
         damaged, R"({"channel":"beta","channel":"beta","tester":true})", false},
        {"missing key", FileState::Text, R"({"channel":"beta"})", false, std::nullopt,
         damaged + "missing field `tester`", R"({"channel":"beta"})", false},
        {"unknown channel", FileState::Text, R"({"channel":"alpha","tester":true})", true, std::nullopt,
         damaged + "unknown variant `alpha`, expected one of `stable`, `beta`", R"({"channel":"alpha","tester":true})", false},
        {"tester not a boolean", FileState::Text, R"({"channel":"beta","tester":"yes"})", false, std::nullopt,
         damaged + "invalid type: string, expected a boolean", R"({"channel":"beta","tester":"yes"})", false},
        {"not JSON", FileState::Text, "beta", true, std::nullopt, damaged, "beta", false},
        {"empty file", FileState::Text, "", true, std::nullopt, damaged, "", false},
        {"array", FileState::Text, "[]", false, std::nullopt, damaged + "invalid type: array, expected struct Preference", "[]", false},
        {"link to a good file", FileState::Link, "", true, std::nullopt, damaged, std::nullopt, false},
        {"FIFO", FileState::Fifo, "", true, std::nullopt, damaged, std::nullopt, false},
        {"folder", FileState::Folder, "", false, std::nullopt, damaged, std::nullopt, false},
        {"hard link to a file elsewhere", FileState::HardLink, "", true, std::nullopt,
         damaged + "update-channel.json has more than one link and is not used", kBetaTester, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto const path = dir / "update-channel.json";
        auto const outside = dir / "elsewhere.json";
        switch (c.state) {
            case FileState::Missing: break;
            case FileState::Text: write_file(path, c.content); break;
            case FileState::Link:
                write_file(outside, kStableUser);
                fs::create_symlink(outside, path);
                break;
            case FileState::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case FileState::Folder: fs::create_directory(path); break;
            case FileState::HardLink:
                write_file(outside, kBetaTester);
                fs::create_hard_link(outside, path);
                break;
        }
        auto const inode_before = inode_of(path);
        auto loaded = Selection::load(dir.path(), c.test_installation);
        if (c.settings) {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(loaded->settings(), *c.settings);
            EXPECT_EQ(loaded->path(), path);
        } else {
            ASSERT_FALSE(loaded);
            if (c.error.ends_with(": ")) {
                EXPECT_TRUE(loaded.error().starts_with(c.error)) << loaded.error();
            } else {
                EXPECT_EQ(loaded.error(), c.error);
            }
            EXPECT_GT(loaded.error().size(), std::string_view("Cannot read update settings: ").size());
        }
        EXPECT_EQ(slurp(path), c.after);
        EXPECT_EQ(inode_of(path) != inode_before, c.touched) << "file written or not";
        if (c.state == FileState::Link) {
            EXPECT_EQ(slurp(outside), kStableUser) << "the link's target is untouched";
        }
        if (c.state == FileState::HardLink) {
            EXPECT_EQ(slurp(outside), kBetaTester) << "the file elsewhere is untouched";
        }
        // Nothing else is left beside it.
        for (auto const& name : dir.names())
            EXPECT_TRUE(name == "update-channel.json" || name == "elsewhere.json") << name;
    }
}

TEST(UpdateChannel, FreshInstallationCreatesTheMissingStateFolders) {
    TempDir dir;
    auto const folder = dir / "a" / "b" / "state";
    auto loaded = Selection::load(folder, true);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(slurp(folder / "update-channel.json"), kBetaTester);
    struct stat info {};
    ASSERT_EQ(::stat((folder / "update-channel.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(UpdateChannel, FolderThatCannotBeCreated) {
    TempDir dir;
    write_file(dir / "file", "x");
    auto saved = update_channel::save(dir / "file" / "state" / "update-channel.json", {Channel::Beta, true});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Cannot create update settings: ")) << saved.error();
    EXPECT_NE(saved.error().find("(os error "), std::string::npos) << saved.error();
    // Loading reads first: a path through a file is not a missing file.
    auto loaded = Selection::load(dir / "file" / "state", true);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Cannot read update settings: Not a directory (os error 20)");
}

TEST(UpdateChannel, TestInstallationThatCannotWriteItsFileFailsToLoad) {
    // No file can be created in /proc/self, whoever runs the test.
    auto loaded = Selection::load("/proc/self", true);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("Cannot prepare update settings: ")) << loaded.error();
    // A non-test installation writes nothing and loads.
    auto plain = Selection::load("/proc/self", false);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->settings(), (Settings{Channel::Stable, Channel::Stable, false}));
}

TEST(UpdateChannel, SaveWritesCompactBytes) {
    TempDir dir;
    ASSERT_TRUE(update_channel::save(dir / "update-channel.json", {Channel::Stable, false}));
    EXPECT_EQ(slurp(dir / "update-channel.json"), kStableUser);
    ASSERT_TRUE(update_channel::save(dir / "update-channel.json", {Channel::Beta, true}));
    EXPECT_EQ(slurp(dir / "update-channel.json"), kBetaTester);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"update-channel.json"});
    EXPECT_EQ(update_channel::save("update-channel.json", {Channel::Beta, true}).error(), "Missing update settings directory");
}

TEST(UpdateChannel, SaveIntoReadOnlyFolderKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    TempDir dir;
    write_file(dir / "update-channel.json", kStableTester);
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto saved = update_channel::save(dir / "update-channel.json", {Channel::Beta, true});
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Cannot prepare update settings: ")) << saved.error();
    EXPECT_EQ(slurp(dir / "update-channel.json"), kStableTester);
}

TEST(UpdateChannel, SaveOverAFolderFailsAtTheRenameAndLeavesNothing) {
    TempDir dir;
    fs::create_directory(dir / "update-channel.json");
    write_file(dir / "update-channel.json" / "inside", "x");
    auto saved = update_channel::save(dir / "update-channel.json", {Channel::Beta, true});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Cannot save update settings: ")) << saved.error();
    EXPECT_EQ(dir.names(), std::vector<std::string>{"update-channel.json"});
}

struct EndpointCase {
    std::string base;
    Channel active;
    std::string expected;  // the endpoint, or the error (a prefix when it ends with ": ")
    bool ok;
};

TEST(UpdateChannel, EndpointRules) {
    std::string const base = "https://updates.example.com/tavrelin/releases/fwh-media/latest.json";
    std::string const https_only = "Update endpoint must be an HTTPS URL without credentials, query or fragment";
    std::vector<EndpointCase> const cases = {
        {base, Channel::Stable, base, true},
        {base, Channel::Beta, "https://updates.example.com/tavrelin/releases/fwh-media/beta/latest.json", true},
        {"HTTPS://updates.example.com:8443/latest.json", Channel::Beta, "HTTPS://updates.example.com:8443/beta/latest.json", true},
        {"http://updates.example.com/latest.json", Channel::Stable, https_only, false},
        {"ftp://updates.example.com/latest.json", Channel::Stable, https_only, false},
        {base + "?x=1", Channel::Stable, https_only, false},
        {base + "?", Channel::Stable, https_only, false},
        {base + "#top", Channel::Stable, https_only, false},
        {base + "#", Channel::Stable, https_only, false},
        {"https://user@updates.example.com/latest.json", Channel::Stable, https_only, false},
        {"https://user:secret@updates.example.com/latest.json", Channel::Stable, https_only, false},
        {"https://:secret@updates.example.com/latest.json", Channel::Stable, https_only, false},
        {base + "/", Channel::Stable, "Invalid update manifest path", false},
        {"https://updates.example.com/tavrelin/Latest.json", Channel::Stable, "Invalid update manifest path", false},
        {"https://updates.example.com/latest.jsonx", Channel::Beta, "Invalid update manifest path", false},
        {"https://updates.example.com/mylatest.json", Channel::Stable, "Invalid update manifest path", false},
        {"not a url", Channel::Stable, "Invalid update endpoint: ", false},
        {"", Channel::Stable, "Invalid update endpoint: ", false},
        {"https://", Channel::Stable, "Invalid update endpoint: ", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.base);
        auto endpoint = update_channel::endpoint_for(c.active, c.base);
        if (c.ok) {
            ASSERT_TRUE(endpoint) << endpoint.error();
            EXPECT_EQ(*endpoint, c.expected);
        } else {
            ASSERT_FALSE(endpoint) << *endpoint;
            if (c.expected.ends_with(": ")) {
                EXPECT_TRUE(endpoint.error().starts_with(c.expected)) << endpoint.error();
                EXPECT_GT(endpoint.error().size(), c.expected.size());
            } else {
                EXPECT_EQ(endpoint.error(), c.expected);
            }
        }
    }
}

TEST(UpdateChannel, BuiltInManifestUrlGivesBothEndpoints) {
    auto stable = update_channel::endpoint_for(Channel::Stable, update_selection::UPDATE_MANIFEST_URL);
    auto beta = update_channel::endpoint_for(Channel::Beta, update_selection::UPDATE_MANIFEST_URL);
    ASSERT_TRUE(stable) << stable.error();
    ASSERT_TRUE(beta) << beta.error();
    EXPECT_TRUE(stable->ends_with("/tavrelin/releases/fwh-media/latest.json")) << *stable;
    EXPECT_TRUE(beta->ends_with("/tavrelin/releases/fwh-media/beta/latest.json")) << *beta;
}

update_selection::Slot slot_for(fs::path const& folder, bool test_installation) {
    auto loaded = Selection::load(folder, test_installation);
    if (!loaded) return tavrelin_core::fail(loaded.error());
    return std::make_shared<tavrelin_core::Guarded<Selection>>(std::move(*loaded));
}

TEST(UpdateChannel, SwitchKeepsTheActiveChannel) {
    TempDir dir;
    auto slot = slot_for(dir.path(), true);
    ASSERT_TRUE(slot) << slot.error();
    auto settings = update_selection::set_channel(slot, Channel::Stable);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(*settings, (Settings{Channel::Stable, Channel::Beta, true}));
    EXPECT_EQ(update_channel::to_json(*settings).dump(), R"({"channel":"stable","active_channel":"beta","can_switch":true})");
    EXPECT_EQ(slurp(dir / "update-channel.json"), kStableTester);
    EXPECT_EQ(update_selection::get_settings(slot).value(), (Settings{Channel::Stable, Channel::Beta, true}));
    auto endpoint = update_selection::with_selection(slot, [](Selection& s) { return s.endpoint("https://h/x/latest.json"); });
    EXPECT_EQ(endpoint.value(), "https://h/x/beta/latest.json") << "the endpoint stays beta until the next launch";
    // The same channel again is saved again.
    auto const inode = inode_of(dir / "update-channel.json");
    ASSERT_TRUE(update_selection::set_channel(slot, Channel::Stable));
    EXPECT_NE(inode_of(dir / "update-channel.json"), inode);
}

struct RefusalCase {
    std::string name;
    std::string file;  // the file before (empty: none)
    bool test_installation;
    std::string error;
};

TEST(UpdateChannel, SetRefusalsLeaveTheFileUnchanged) {
    std::vector<RefusalCase> const cases = {
        {"not a tester", kStableUser, false, "This installation receives official updates only"},
        {"fresh non-test installation", "", false, "This installation receives official updates only"},
        {"failed load", kBetaUser, false, "Beta updates require a test installation"},
        {"damaged file", "{", true, "Cannot read update settings: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto const path = dir / "update-channel.json";
        if (!c.file.empty()) write_file(path, c.file);
        auto const before = slurp(path);
        auto const inode = inode_of(path);
        auto slot = slot_for(dir.path(), c.test_installation);
        for (auto channel : {Channel::Beta, Channel::Stable}) {
            auto settings = update_selection::set_channel(slot, channel);
            ASSERT_FALSE(settings);
            EXPECT_TRUE(settings.error().starts_with(c.error)) << settings.error();
        }
        EXPECT_EQ(slurp(path), before);
        EXPECT_EQ(inode_of(path), inode);
    }
}

TEST(UpdateChannel, FailedSaveLeavesTheSelectionAsItWas) {
    TempDir dir;
    auto slot = slot_for(dir.path(), true);
    ASSERT_TRUE(slot);
    // A folder where the file's temporary sibling would go cannot be had: replace the state folder's
    // file with a folder so the rename fails.
    fs::remove(dir / "update-channel.json");
    fs::create_directory(dir / "update-channel.json");
    write_file(dir / "update-channel.json" / "x", "x");
    auto settings = update_selection::set_channel(slot, Channel::Stable);
    ASSERT_FALSE(settings);
    EXPECT_TRUE(settings.error().starts_with("Cannot save update settings: ")) << settings.error();
    EXPECT_EQ(update_selection::get_settings(slot).value(), (Settings{Channel::Beta, Channel::Beta, true}));
}

TEST(UpdateChannel, PoisonedLockIsAnswered) {
    TempDir dir;
    auto slot = slot_for(dir.path(), true);
    ASSERT_TRUE(slot);
    try {
        (*slot)->with_lock([](Selection&) -> int { throw std::runtime_error("boom"); });
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(update_selection::get_settings(slot).error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(update_selection::set_channel(slot, Channel::Beta).error(), "poisoned lock: another task failed inside");
}

TEST(UpdateChannel, ConcurrentFirstUseLoadsOnce) {
    TempDir dir;
    std::atomic<int> loads{0};
    update_selection::Once once([&] {
        ++loads;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window for a second load
        return Selection::load(dir.path(), true);
    });
    std::vector<update_selection::Slot const*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &once.get(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(loads.load(), 1);
    for (auto const* slot : seen) {
        ASSERT_EQ(slot, seen.front());
        ASSERT_TRUE(*slot);
    }
    EXPECT_EQ(slurp(dir / "update-channel.json"), kBetaTester);
}

TEST(UpdateChannel, FailedLoadIsKeptForEveryLaterUse) {
    TempDir dir;
    write_file(dir / "update-channel.json", kBetaUser);
    int loads = 0;
    update_selection::Once once([&] {
        ++loads;
        return Selection::load(dir.path(), false);
    });
    EXPECT_EQ(once.get().error(), "Beta updates require a test installation");
    write_file(dir / "update-channel.json", kStableUser);  // repaired by hand: not read again
    EXPECT_EQ(once.get().error(), "Beta updates require a test installation");
    EXPECT_EQ(update_selection::get_settings(once.get()).error(), "Beta updates require a test installation");
    EXPECT_EQ(loads, 1);
}

TEST(UpdateChannel, ParseChannelTexts) {
    EXPECT_EQ(update_channel::parse_channel("beta").value(), Channel::Beta);
    EXPECT_EQ(update_channel::parse_channel("stable").value(), Channel::Stable);
    EXPECT_EQ(update_channel::parse_channel("Beta").error(), "unknown variant `Beta`, expected one of `stable`, `beta`");
    EXPECT_EQ(update_channel::parse_channel(1).error(), "invalid type: number, expected enum Channel");
}

}  // namespace
