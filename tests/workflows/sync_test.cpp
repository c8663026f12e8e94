// The synchronisation procedure with an installer of the test's own: when it installs, what it
// writes, and what each failure leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "tests/workflows/workflow_test_support.h"

namespace bw = bundled_workflows;
using namespace workflow_test;
using tavrelin_core::Result;

namespace {

// The archive's file name, which the manifest names and which is looked for under `bin/workflows`
// beside the executable.
constexpr char kFile[] = "fixture-workflow.tgz";

// A delivered archive beside bin/fwh, its manifest, and an installer that records its calls and
// does what the plugin manager would (or what the test says instead).
class SyncFixture {
public:
    // The layout puts the executable at `bin/fwh` and the archive at `bin/workflows/<kFile>`. The
    // state folder is not created, so tests can check what `sync` itself makes.
    SyncFixture() {
        executable = tree.root / "bin" / "fwh";
        put(executable, "#!/bin/sh\n");
        archive_bytes = "archive bytes \x01\x02\x03 of the fixture package";
        put(archive(), archive_bytes);
        // The manifest carries the archive's real digest; any later change to the archive bytes
        // breaks that match.
        manifest = manifest_for(kFile, bw::sha256_hex(archive_bytes));
        release = *bw::read_release(manifest);
        state = tree.root / "state";
        // The copy is named by the release digest, so a different archive would use a different
        // file name.
        copy = state / "workflow-packages" / (release.sha256 + ".tgz");
        record = state / "workflow-packages" / "installed.json";
    }

    fs::path archive() const { return executable.parent_path() / "workflows" / kFile; }

    // The installer is called with the copy's path. The lambda records the call and notes whether
    // the copy already holds the whole archive before delegating to `install`, which tests may
    // replace.
    Result<void> sync() {
        return bw::sync_with(manifest, executable, state, [this](fs::path const& path) -> Result<void> {
            calls.push_back(path);
            // The copy is in place, whole, before the installer runs.
            copied_before_install = slurp(path) == archive_bytes;
            return install(path);
        });
    }

    Tree tree;
    fs::path executable;
    std::string archive_bytes;
    std::string manifest;
    bw::Release release;
    fs::path state;
    fs::path copy;
    fs::path record;
    std::vector<fs::path> calls;
    bool copied_before_install = false;
    // By default it makes the profile show this release activated from the given copy. Tests
    // replace it to leave other profiles behind or to fail.
    std::function<Result<void>(fs::path const&)> install = [this](fs::path const& path) -> Result<void> {
        activate(state, release, path);
        return {};
    };
};

// The exact text expected in the record: keys in the order package, sha256, version, with no
// spaces.
std::string expected_record(bw::Release const& release) {
    return R"({"package":")" + release.package + R"(","sha256":")" + release.sha256 + R"(","version":")" +
           release.version + R"("})";
}

}  // namespace

TEST(Sync, FirstInstallsAndRecordsThenNothingMoreEvenWhileARunIsActive) {
    SyncFixture f;
    auto first = f.sync();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(f.calls, std::vector<fs::path>{f.copy});
    EXPECT_TRUE(f.copied_before_install);
    EXPECT_EQ(slurp(f.copy), f.archive_bytes);
    // Both the copy and the record are written with owner-only read and write.
    EXPECT_EQ(mode_of(f.copy), 0600u);
    EXPECT_EQ(slurp(f.record), expected_record(f.release));
    EXPECT_EQ(mode_of(f.record), 0600u);
    // No temporary files remain in the packages folder after a successful sync.
    EXPECT_TRUE(temporaries(f.copy.parent_path()).empty());

    // Current: no idle check (a running run and even an unreadable one change nothing), no write.
    put_run(default_workspace(f.state), "run_local_1", with_status("running"));
    fs::create_directories(default_workspace(f.state) / "p1" / "versions" / "v1" / "run_local_2");
    // An unchanged inode shows the record file was not replaced by the second sync.
    struct stat before{};
    ::stat(f.record.c_str(), &before);
    auto second = f.sync();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(f.calls.size(), 1u);
    struct stat after{};
    ::stat(f.record.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// Each change makes the state not current, so the next sync installs again. It rewrites the copy
// from the delivered archive and the record, and a third sync is then current and does not
// install.
TEST(Sync, NotCurrentTableInstallsAgain) {
    struct Case {
        const char* what;
        std::function<void(SyncFixture&)> change;
    };
    const Case cases[] = {
        {"record missing", [](SyncFixture& f) { fs::remove(f.record); }},
        {"record unparsable", [](SyncFixture& f) { put(f.record, "{\"sha256\":"); }},
        {"record with another digest",
         [](SyncFixture& f) { put(f.record, R"({"package":"x","sha256":")" + std::string(64, 'a') + R"(","version":"v"})"); }},
        {"record digest not a text", [](SyncFixture& f) { put(f.record, R"({"sha256":1})"); }},
        {"copy deleted", [](SyncFixture& f) { fs::remove(f.copy); }},
        {"copy altered", [](SyncFixture& f) { put(f.copy, "tampered"); }},
        {"copy of the same size with one byte changed",
         [](SyncFixture& f) {
             auto bytes = f.archive_bytes;
             // Flipping the lowest bit of the last byte keeps the size but changes the digest.
             bytes.back() ^= 1;
             put(f.copy, bytes);
         }},
        {"copy cut short", [](SyncFixture& f) { put(f.copy, f.archive_bytes.substr(0, f.archive_bytes.size() - 1)); }},
        {"copy with a byte more", [](SyncFixture& f) { put(f.copy, f.archive_bytes + "x"); }},
        {"profile dependency names another copy",
         [](SyncFixture& f) { activate(f.state, f.release, f.state / "elsewhere.tgz"); }},
        {"module of another version", [](SyncFixture& f) { activate(f.state, f.release, f.copy, "0.6.0"); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SyncFixture f;
        ASSERT_TRUE(f.sync());
        c.change(f);
        auto again = f.sync();
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(f.calls.size(), 2u);
        EXPECT_EQ(slurp(f.copy), f.archive_bytes);  // rewritten from the delivered archive
        EXPECT_EQ(slurp(f.record), expected_record(f.release));
        EXPECT_EQ(f.sync(), Result<void>{});
        EXPECT_EQ(f.calls.size(), 2u);
    }
}

// The installer leaves a chosen profile, and `bw::installed` alone decides activation. When it is
// false, sync fails with a fixed message and writes no record.
TEST(Sync, ActivationTable) {
    struct Case {
        const char* what;
        std::function<void(SyncFixture&, fs::path const&)> profile;  // what the "plugin manager" leaves
        bool activated;
    };
    // Writes the profile manifest (the dependency plus `fwh.profile.bundles`) and the installed
    // module's own manifest.
    auto manifest_with = [](SyncFixture& f, Json dependency, Json bundles, Json module) {
        auto profile = profile_of(f.state);
        put(profile / "package.json", Json{{"dependencies", {{f.release.package, dependency}}},
                                           {"fwh", {{"profile", {{"bundles", bundles}}}}}}
                                          .dump());
        put(profile / "node_modules" / f.release.package / "package.json", module.dump());
    };
    auto good_module = [](SyncFixture& f) { return Json{{"name", f.release.package}, {"version", f.release.version}}; };
    const Case cases[] = {
        {"as expected", [&](SyncFixture& f, fs::path const& c) { manifest_with(f, "file:" + c.string(), {f.release.package}, good_module(f)); }, true},
        {"backslashes in the dependency",
         [&](SyncFixture& f, fs::path const& c) {
             auto text = "file:" + c.string();
             // Every '/' becomes '\', and the row still counts as activated.
             std::replace(text.begin(), text.end(), '/', '\\');
             manifest_with(f, text, {f.release.package}, good_module(f));
         },
         true},
        {"package only as a non-text element",
         [&](SyncFixture& f, fs::path const& c) { manifest_with(f, "file:" + c.string(), Json::array({Json::array({f.release.package}), 1}), good_module(f)); },
         false},
        {"package not in bundles", [&](SyncFixture& f, fs::path const& c) { manifest_with(f, "file:" + c.string(), Json::array(), good_module(f)); }, false},
        {"bundles not an array", [&](SyncFixture& f, fs::path const& c) { manifest_with(f, "file:" + c.string(), f.release.package, good_module(f)); }, false},
        {"dependency without file:", [&](SyncFixture& f, fs::path const& c) { manifest_with(f, c.string(), {f.release.package}, good_module(f)); }, false},
        {"dependency not a text", [&](SyncFixture& f, fs::path const&) { manifest_with(f, 1, {f.release.package}, good_module(f)); }, false},
        {"module of another version",
         [&](SyncFixture& f, fs::path const& c) { manifest_with(f, "file:" + c.string(), {f.release.package}, Json{{"name", f.release.package}, {"version", "0.7.0"}}); },
         false},
        {"module of another name",
         [&](SyncFixture& f, fs::path const& c) { manifest_with(f, "file:" + c.string(), {f.release.package}, Json{{"name", "other"}, {"version", f.release.version}}); },
         false},
        {"no module manifest",
         [&](SyncFixture& f, fs::path const& c) {
             manifest_with(f, "file:" + c.string(), {f.release.package}, good_module(f));
             fs::remove(profile_of(f.state) / "node_modules" / f.release.package / "package.json");
         },
         false},
        {"profile manifest not JSON",
         [&](SyncFixture& f, fs::path const& c) {
             manifest_with(f, "file:" + c.string(), {f.release.package}, good_module(f));
             put(profile_of(f.state) / "package.json", "{");
         },
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SyncFixture f;
        f.install = [&](fs::path const& copy) -> Result<void> {
            c.profile(f, copy);
            return {};
        };
        auto result = f.sync();
        // Checked in every row, so the verdict and the sync result must agree.
        EXPECT_EQ(bw::installed(profile_of(f.state), f.release, f.copy), c.activated);
        if (c.activated) {
            EXPECT_TRUE(result);
            EXPECT_TRUE(fs::exists(f.record));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "Workflow installation did not activate the bundled version");
            EXPECT_FALSE(fs::exists(f.record));
        }
    }
}

// The archive is checked against the manifest before anything else. Even a current install is
// refused, the installer is not called again, the record is unchanged, and a fresh state folder is
// never created.
TEST(Sync, AChangedArchiveStopsBeforeTheStateIsTouchedEvenWhenCurrent) {
    for (bool installed_first : {false, true}) {
        SCOPED_TRACE(installed_first);
        SyncFixture f;
        if (installed_first) {
            ASSERT_TRUE(f.sync());
        }
        auto bytes = f.archive_bytes;
        // Flipping one bit of byte 3 keeps the length but breaks the checksum.
        bytes[3] ^= 0x01;
        put(f.archive(), bytes);
        auto record_before = slurp(f.record);
        auto result = f.sync();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Bundled workflow checksum failed; reinstall the desktop update");
        EXPECT_EQ(f.calls.size(), installed_first ? 1u : 0u);
        EXPECT_EQ(fs::exists(f.state), installed_first);
        EXPECT_EQ(slurp(f.record), record_before);
    }
}

// Each row fails with the given text and leaves no record. Folder, manifest and parse errors come
// before installing. The run-folder and workspace rows fail only during installing, and the
// installer's own error passes through unchanged.
TEST(Sync, EarlyFailureTable) {
    struct Case {
        const char* what;
        std::function<void(SyncFixture&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"archive missing", [](SyncFixture& f) { fs::remove(f.archive()); },
         "Bundled workflow package is missing; reinstall the desktop update"},
        {"archive is a folder",
         [](SyncFixture& f) {
             fs::remove(f.archive());
             // A folder at the archive's path counts as a missing package.
             fs::create_directories(f.archive());
         },
         "Bundled workflow package is missing; reinstall the desktop update"},
        {"executable path empty", [](SyncFixture& f) { f.executable = ""; }, "Missing desktop sidecar directory"},
        {"executable path the root", [](SyncFixture& f) { f.executable = "/"; }, "Missing desktop sidecar directory"},
        {"manifest not JSON", [](SyncFixture& f) { f.manifest = "{\"package\":"; }, "invalid JSON at byte 12"},
        {"manifest with a key twice", [](SyncFixture& f) { f.manifest = R"({"package":"a","package":"b"})"; },
         "duplicate key \"package\""},
        {"a run folder without manifest while installing",
         [](SyncFixture& f) { fs::create_directories(default_workspace(f.state) / "p" / "versions" / "v" / "run_local_2"); },
         "No such file or directory"},
        {"a relative workspace while installing",
         [](SyncFixture& f) { put(patch_file(f.state), "- id: tavrelin-local-video\n  config: {workspace: rel}\n"); },
         "Local video workspace must be absolute"},
        {"packages folder cannot be created",
         [](SyncFixture& f) { put(f.state / "workflow-packages", "a file in the way"); }, "Not a directory"},
        {"installer fails", [](SyncFixture& f) { f.install = [](fs::path const&) -> Result<void> { return tavrelin_core::fail("plugin manager broke"); }; },
         "plugin manager broke"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SyncFixture f;
        c.arrange(f);
        auto result = f.sync();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_FALSE(fs::exists(f.record));
    }
}

// Queued, paused and running runs each defer the sync as a success. No installer call is made, and
// neither the packages folder nor the profile is created.
TEST(Sync, ABusyRunDefersWithoutCreatingAnything) {
    for (auto status : {"queued", "paused", "running"}) {
        SCOPED_TRACE(status);
        SyncFixture f;
        put_run(default_workspace(f.state), "run_local_1", with_status(status));
        auto result = f.sync();
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(f.calls.empty());
        EXPECT_FALSE(fs::exists(f.state / "workflow-packages"));
        EXPECT_FALSE(fs::exists(profile_of(f.state)));
    }
}

// A bare executable name is resolved against the current folder, which is restored before any
// assertion can end the test.
TEST(Sync, ABareExecutableNameLooksInTheCurrentFolder) {
    SyncFixture f;
    auto previous = fs::current_path();
    fs::current_path(f.executable.parent_path());
    f.executable = "fwh";
    auto result = f.sync();
    fs::current_path(previous);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(f.calls.size(), 1u);
}
