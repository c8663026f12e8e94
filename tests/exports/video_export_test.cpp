/*
 * Tests the video export commands end to end through a harness. Begin shows a save panel and opens
 * a hidden temporary file with mode 0600. Append adds chunks to it, finish renames it onto the
 * chosen path and records that path, abort drops the export, and open_saved_video runs an opener
 * on a recorded .mp4. A probe inside the video_export namespace sets an export's written count or
 * poisons one of its two locks, so size bounds and lock failures are reached without large writes.
 * A manual clock and a fake opener let the test drive idle times and hanging openers.
 */
#include "src/exports/video_export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "src/exports/exports.h"
#include "tests/exports/exports_harness.h"
#include "tests/support/fake_opener.h"
#include "tests/support/test_env.h"

namespace video_export {

// Sets an export's count of written bytes, so the 512 MiB bound is tested without writing it.
struct VideoExportsProbe {
    // Uses at(receipt), which throws for a receipt VideoExports does not hold, so call it only
    // with a receipt that begin returned.
    static void set_written(VideoExports& state, std::string const& receipt, std::uint64_t bytes) {
        state.m_exports.with_lock([&](auto& exports) { exports.at(receipt)->m_written = bytes; });
    }
    // Poisons a lock as a task failing inside it would.
    static void poison_exports(VideoExports& state) {
        try {
            // The lambda throws while the lock is held and the catch swallows the exception, so
            // the only lasting effect is the state the throw leaves in the lock.
            state.m_exports.with_lock([](auto&) { throw std::runtime_error("a task failed inside"); });
        } catch (std::runtime_error const&) {
        }
    }
    // Same as poison_exports, for the list of saved paths that finish writes to after its rename.
    static void poison_saved(VideoExports& state) {
        try {
            state.m_saved.with_lock([](auto&) { throw std::runtime_error("a task failed inside"); });
        } catch (std::runtime_error const&) {
        }
    }
};

}  // namespace video_export

namespace exports_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrelin_test::FakeOpener;
using tavrelin_test::OpenerScript;
using video_export::VideoExports;

// The general message for every export failure, including unknown receipts and poisoned locks; a
// failure of the opener itself answers with a different message.
constexpr char kFailed[] = "Could not save this video.";

// Reads the whole file as bytes; a missing file gives an empty string because the stream simply
// fails.
std::string file_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Counts the hidden files of exports in progress or left over, by their name prefix alone.
std::vector<std::string> hidden_temporaries(fs::path const& folder) {
    std::vector<std::string> found;
    for (auto const& name : test_env::TempDir::names_in(folder))
        if (name.starts_with(".tavrelin-video-")) found.push_back(name);
    return found;
}

// Members are built in declaration order, so the clock exists before the services take it. The
// services give the export code this fake opener and manual clock for the harness's lifetime.
struct VideoHarness : Harness {
    std::shared_ptr<tavrelin_core::ManualClock> clock = std::make_shared<tavrelin_core::ManualClock>();
    FakeOpener opener;
    exports::ScopedExportServices services{{.opener = &opener, .clock = clock}};
    std::shared_ptr<VideoExports> state = std::make_shared<VideoExports>();
    test_env::TempDir dir;

    // Registers the export state with the app, so the commands called through the harness find it.
    VideoHarness() { app.state().manage(state); }

    // Opens an export for `target` through a scripted panel; the receipt.
    std::string begin(fs::path const& target, std::string const& name = "clip.mp4") {
        // The answer must be queued before the call, because begin shows the save panel first.
        dialogs.answer_save(shell::SavePath{target});
        auto reply = call("begin_video_export", Json{{"name", name}});
        EXPECT_EQ(reply.kind, shell::Reply::Kind::Value) << reply.value.dump();
        // An error answer gives an empty receipt, so later calls with it fail cleanly instead of
        // the test crashing.
        return reply.value.is_string() ? reply.value.get<std::string>() : std::string();
    }
    shell::Reply append(std::string const& receipt, std::vector<std::uint8_t> bytes) {
        return call("append_video_export", Json{{"receipt", receipt}, {"bytes", binary(std::move(bytes))}});
    }
    shell::Reply finish(std::string const& receipt) { return call("finish_video_export", Json{{"receipt", receipt}}); }
    shell::Reply abort(std::string const& receipt) { return call("abort_video_export", Json{{"receipt", receipt}}); }
    shell::Reply open(std::string const& path, bool folder) {
        // Calls from the "main" web view. The hook advances the manual clock by 100 ms whenever
        // something is sleeping on it, so the opener's timeout passes without real waiting.
        return call("open_saved_video", Json{{"path", path}, {"folder", folder}}, "main", [this] {
            if (clock->sleepers() > 0) clock->advance(100ms);
        });
    }
};

TEST(VideoExport, ChunksGoToAHiddenPrivateFileAndTheFinishRenamesItIntoPlace) {
    VideoHarness h;
    auto const target = h.dir / "clip.mp4";
    auto receipt = h.begin(target);
    // 36 characters is the length of a textual UUID such as the one in the unknown-receipt test.
    ASSERT_EQ(receipt.size(), 36u);
    auto temporaries = hidden_temporaries(h.dir.path());
    ASSERT_EQ(temporaries.size(), 1u);
    // The hidden name is the prefix followed by exactly six characters.
    EXPECT_EQ(temporaries[0].size(), std::string(".tavrelin-video-").size() + 6);
    struct stat metadata {};
    ASSERT_EQ(::stat((h.dir / temporaries[0]).c_str(), &metadata), 0);
    EXPECT_EQ(metadata.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(target)) << "nothing at the target before the finish";

    // The first chunk is exactly the largest allowed size, so the largest allowed chunk is
    // accepted too.
    std::vector<std::uint8_t> first(video_export::kMaxChunk, 'a'), second(10, 'b');
    EXPECT_EQ(value_of(h.append(receipt, first)), nullptr);
    EXPECT_EQ(value_of(h.append(receipt, second)), nullptr);
    EXPECT_EQ(value_of(h.finish(receipt)), target.string());
    EXPECT_EQ(file_text(target), std::string(first.begin(), first.end()) + std::string(second.begin(), second.end()));
    EXPECT_TRUE(hidden_temporaries(h.dir.path()).empty());
    // The saved list holds the canonical form of the target, not the path as given.
    EXPECT_EQ(h.state->saved(), std::deque<fs::path>{fs::canonical(target)});

    auto const panels = h.dialogs.saved();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].suggested_name, "clip.mp4");
    EXPECT_EQ(panels[0].filters.at(0).extensions, std::vector<std::string>{"mp4"});
    EXPECT_FALSE(panels[0].standalone);
    // The receipt is gone: a second finish fails.
    EXPECT_EQ(error_of(h.finish(receipt)), kFailed);
}

TEST(VideoExport, TheSavedFileGetsTheModeOfANewFileOfTheUsers) {
    // umask returns the previous mask, which is restored after the loop so later tests are
    // unaffected.
    mode_t const saved_mask = ::umask(022);
    for (mode_t mask : {022, 027, 077}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        VideoHarness h;
        auto receipt = h.begin(h.dir / "clip.mp4");
        ASSERT_EQ(value_of(h.append(receipt, {1, 2, 3})), nullptr);
        ASSERT_EQ(value_of(h.finish(receipt)), (h.dir / "clip.mp4").string());
        struct stat metadata {};
        ASSERT_EQ(::stat((h.dir / "clip.mp4").c_str(), &metadata), 0);
        // The final file takes the mode a new file would get, not the 0600 of the temporary. For
        // example, mask 027 gives 0666 & ~027 = 0640.
        EXPECT_EQ(metadata.st_mode & 07777, 0666u & ~mask);
    }
    ::umask(saved_mask);
}

// Sets the time a file (or a link itself) was last written to `age` ago.
void make_old(fs::path const& path, std::chrono::seconds age) {
    auto const when = std::chrono::system_clock::now() - age;
    auto const since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    // Splits nanoseconds since the epoch into whole seconds and the remainder, as timespec
    // requires.
    timespec const time{static_cast<time_t>(since_epoch.count() / 1'000'000'000),
                        static_cast<long>(since_epoch.count() % 1'000'000'000)};
    timespec const times[2] = {time, time};
    // Sets both access and modification times. AT_SYMLINK_NOFOLLOW ages a link itself, leaving the
    // file it points to untouched.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(VideoExport, LeftoversOfKilledExportsGoOnlyWhenTheyAreOursInFormOldAndPlainFiles) {
    test_env::TempDir dir;
    test_env::TempDir elsewhere;
    std::ofstream(elsewhere / "kept.mp4") << "not ours to delete";
    make_old(elsewhere / "kept.mp4", 1000s);
    struct Case {
        std::string name;
        std::string kind;  // file, link, folder, fifo
        std::chrono::seconds age;
        bool removed;
    };
    // Only a plain file named with the dot, the prefix and exactly six letters or digits, at least
    // 300 s old and not in the keep set, is removed. The cases test five or seven characters, a
    // dash, an extension, a missing dot, a 290 s age and the keep set. A link, a folder and a fifo
    // of the right name and age are kept.
    std::vector<Case> const cases = {
        {".tavrelin-video-Ab3dE9", "file", 300s, true},
        {".tavrelin-video-zzzzzz", "file", 5000s, true},
        {".tavrelin-video-000000", "file", 290s, false},  // may still be written
        {".tavrelin-video-Ab3dE", "file", 1000s, false},
        {".tavrelin-video-Ab3dE90", "file", 1000s, false},
        {".tavrelin-video-Ab3d-9", "file", 1000s, false},
        {".tavrelin-video-Ab3dE9.mp4", "file", 1000s, false},
        {"tavrelin-video-Ab3dE9", "file", 1000s, false},
        {".tavrelin-video-Run123", "file", 1000s, false},  // an export in progress
        {".tavrelin-video-Lnk123", "link", 1000s, false},
        {".tavrelin-video-Dir123", "folder", 1000s, false},
        {".tavrelin-video-Fif123", "fifo", 1000s, false},
    };
    for (auto const& c : cases) {
        auto const path = dir / c.name;
        // Each temporary writes on construction and closes at the end of the statement, before
        // make_old sets its times.
        if (c.kind == "file") std::ofstream(path) << "partial video";
        if (c.kind == "link") fs::create_symlink(elsewhere / "kept.mp4", path);
        if (c.kind == "folder") fs::create_directory(path);
        if (c.kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        make_old(path, c.age);
    }
    // Through a link to the folder nothing is touched.
    fs::create_directory_symlink(dir.path(), elsewhere / "link-to-folder");
    // Given a link to the folder, remove_leftovers deletes nothing, checked by the unchanged entry
    // count.
    video_export::remove_leftovers(elsewhere / "link-to-folder", {}, std::chrono::system_clock::now());
    EXPECT_EQ(dir.names().size(), cases.size());

    video_export::remove_leftovers(dir.path(), {".tavrelin-video-Run123"}, std::chrono::system_clock::now());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // symlink_status looks at the entry itself, so a removed link is seen as gone even though
        // its target still exists.
        EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.removed);
    }
    // The link's target is never deleted or changed.
    EXPECT_EQ(file_text(elsewhere / "kept.mp4"), "not ours to delete");
}

TEST(VideoExport, BeginningAnExportRemovesTheLeftoversOfKilledOnesInItsFolder) {
    VideoHarness h;
    auto first = h.begin(h.dir / "first.mp4");
    auto const running = hidden_temporaries(h.dir.path());
    ASSERT_EQ(running.size(), 1u);
    // The file's time on disk says 1000 s old, but the running export is kept because its idleness
    // is measured on the export's own clock.
    make_old(h.dir / running[0], 1000s);  // idle, but not yet for 300 s on the export's own clock
    std::ofstream(h.dir / ".tavrelin-video-KiLLed") << "left by a killed export";
    make_old(h.dir / ".tavrelin-video-KiLLed", 1000s);

    auto second = h.begin(h.dir / "second.mp4");
    ASSERT_EQ(second.size(), 36u);
    EXPECT_FALSE(fs::exists(h.dir / ".tavrelin-video-KiLLed"));
    // The second begin removed only the killed export's file, leaving the first export's temporary
    // and its own.
    EXPECT_EQ(hidden_temporaries(h.dir.path()).size(), 2u) << "both exports in progress keep theirs";
    ASSERT_EQ(value_of(h.append(first, {1})), nullptr);
    EXPECT_EQ(value_of(h.finish(first)), (h.dir / "first.mp4").string());
}

TEST(VideoExport, AFinishReplacesAnExistingFileAndAZipGetsItsFilter) {
    VideoHarness h;
    // The old content is longer than the new, so the later check shows a full replacement rather
    // than an overwrite in place.
    std::ofstream(h.dir / "old.zip") << "previous content, longer";
    auto receipt = h.begin(h.dir / "old.zip", "archive.zip");
    EXPECT_EQ(h.dialogs.saved().at(0).filters.at(0).name, "zip");
    ASSERT_EQ(value_of(h.append(receipt, {'P', 'K'})), nullptr);
    EXPECT_EQ(value_of(h.finish(receipt)), (h.dir / "old.zip").string());
    EXPECT_EQ(file_text(h.dir / "old.zip"), "PK");
    // Recorded, but only an .mp4 file opens.
    EXPECT_EQ(error_of(h.open((h.dir / "old.zip").string(), false)), kFailed);
    EXPECT_EQ(error_of(h.open((h.dir / "old.zip").string(), true)), kFailed);
    EXPECT_TRUE(h.opener.requests().empty());
}

TEST(VideoExport, ABadChunkEndsTheExportAndDeletesItsFile) {
    struct Case {
        std::string name;
        std::size_t size;
        bool accepted;
    };
    // Bounds of a single chunk: empty and one byte over kMaxChunk are refused; one byte and
    // exactly kMaxChunk are accepted.
    std::vector<Case> const cases = {
        {"empty", 0, false},
        {"one byte", 1, true},
        {"256 KiB", video_export::kMaxChunk, true},
        {"256 KiB and one byte", video_export::kMaxChunk + 1, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VideoHarness h;
        auto receipt = h.begin(h.dir / "clip.mp4");
        auto reply = h.append(receipt, std::vector<std::uint8_t>(c.size, 1));
        if (c.accepted) {
            EXPECT_EQ(value_of(reply), nullptr);
            EXPECT_EQ(hidden_temporaries(h.dir.path()).size(), 1u);
            continue;
        }
        // A refused chunk ends the export: its file is deleted and its receipt forgotten. Append
        // and finish then fail, while abort still answers null.
        EXPECT_EQ(error_of(reply), kFailed);
        EXPECT_TRUE(hidden_temporaries(h.dir.path()).empty());
        EXPECT_EQ(error_of(h.append(receipt, {1})), kFailed) << "the receipt is unknown now";
        EXPECT_EQ(error_of(h.finish(receipt)), kFailed);
        EXPECT_EQ(value_of(h.abort(receipt)), nullptr);
        EXPECT_FALSE(fs::exists(h.dir / "clip.mp4"));
    }
}

TEST(VideoExport, TheWholeExportMayReachExactly512MiB) {
    VideoHarness h;
    auto receipt = h.begin(h.dir / "clip.mp4");
    // 2 bytes on top of kMaxTotal - 2 reach the bound exactly, which is allowed.
    video_export::VideoExportsProbe::set_written(*h.state, receipt, video_export::kMaxTotal - 2);
    EXPECT_EQ(value_of(h.append(receipt, {1, 2})), nullptr) << "a total of exactly 512 MiB";

    auto second = h.begin(h.dir / "other.mp4");
    // kMaxTotal - 1 plus 2 is one byte over the bound. The export ends and its temporary is
    // deleted.
    video_export::VideoExportsProbe::set_written(*h.state, second, video_export::kMaxTotal - 1);
    EXPECT_EQ(error_of(h.append(second, {1, 2})), kFailed) << "536,870,913 bytes";
    EXPECT_EQ(hidden_temporaries(h.dir.path()).size(), 1u) << "only the first export's file is left";
}

TEST(VideoExport, AFinishWithoutChunksFailsAndLeavesNothing) {
    VideoHarness h;
    auto receipt = h.begin(h.dir / "clip.mp4");
    EXPECT_EQ(error_of(h.finish(receipt)), kFailed);
    // Neither the temporary nor the target remains, and nothing is recorded.
    EXPECT_TRUE(h.dir.names().empty());
    EXPECT_TRUE(h.state->saved().empty());
}

TEST(VideoExport, UnknownReceiptsFailExceptForAnAbort) {
    VideoHarness h;
    // A well-formed receipt the state never issued.
    std::string const unknown = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(error_of(h.append(unknown, {1})), kFailed);
    EXPECT_EQ(error_of(h.finish(unknown)), kFailed);
    // Abort of an unknown receipt answers null, just as abort of a live one does below.
    EXPECT_EQ(value_of(h.abort(unknown)), nullptr);
    auto receipt = h.begin(h.dir / "clip.mp4");
    EXPECT_EQ(value_of(h.abort(receipt)), nullptr);
    EXPECT_TRUE(h.dir.names().empty());
}

TEST(VideoExport, NamesAreCheckedBeforeAnyPanelAndACancelAnswersNull) {
    VideoHarness h;
    // Refused: no base before the dot, an uppercase extension, a colon, another extension, and an
    // empty name. All are refused before any panel is shown.
    for (std::string name : {"mp4", "clip.MP4", "a:b.mp4", "clip.mov", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of(h.call("begin_video_export", Json{{"name", name}})), kFailed);
    }
    EXPECT_TRUE(h.dialogs.saved().empty());
    // An empty SavePath is a cancelled panel. The name ".mp4" passes the check, the answer is
    // null, and no export opens.
    h.dialogs.answer_save(shell::SavePath{});
    EXPECT_EQ(value_of(h.call("begin_video_export", Json{{"name", ".mp4"}})), nullptr);
    EXPECT_EQ(h.dialogs.saved().size(), 1u);
    EXPECT_EQ(h.state->open_count(), 0u);
}

TEST(VideoExport, AFifthExportIsRefusedAfterThePanelUntilOneHasBeenIdleFor300Seconds) {
    VideoHarness h;
    std::vector<std::string> receipts;
    // Exports begin at clock times 0, 1, 2 and 3 s, each followed by 1 s, leaving the clock at 4
    // s.
    for (int i = 0; i < 4; ++i) {
        receipts.push_back(h.begin(h.dir / ("clip" + std::to_string(i) + ".mp4")));
        h.clock->advance(1s);
    }
    // The first has been idle 299 s now (it began 4 s before the others' last).
    h.clock->advance(295s);
    h.dialogs.answer_save(shell::SavePath{h.dir / "fifth.mp4"});
    // The clock is at 299 s and the oldest export has been idle 299 s, one short of the limit, so
    // the fifth is refused.
    EXPECT_EQ(error_of(h.call("begin_video_export", Json{{"name", "fifth.mp4"}})), kFailed);
    // The limit is checked after the panel, so the refused fifth begin still showed its panel.
    EXPECT_EQ(h.dialogs.saved().size(), 5u) << "the panel was shown first";
    EXPECT_EQ(hidden_temporaries(h.dir.path()).size(), 4u) << "nothing at the fifth's place";

    // A chunk keeps the second one busy; the first reaches 300 s idle and is dropped.
    ASSERT_EQ(value_of(h.append(receipts[1], {1})), nullptr);
    // At 300 s the first export has been idle exactly 300 s and is dropped. The append reset the
    // second's idle time, and the third and fourth are at 298 s and 297 s.
    h.clock->advance(1s);
    auto fifth = h.begin(h.dir / "fifth.mp4", "fifth.mp4");
    EXPECT_EQ(fifth.size(), 36u);
    EXPECT_EQ(h.state->open_count(), 4u);
    EXPECT_EQ(hidden_temporaries(h.dir.path()).size(), 4u) << "the dropped export's file is deleted";
    EXPECT_EQ(error_of(h.append(receipts[0], {1})), kFailed);
    EXPECT_EQ(value_of(h.append(receipts[1], {2})), nullptr);
}

TEST(VideoExport, AFileUrlOfAnotherHostOpensNoExport) {
    VideoHarness h;
    // A file URL naming another host is refused; the same path with localhost is accepted.
    h.dialogs.answer_save(shell::SavePath{"file://otherhost" + (h.dir / "clip.mp4").string()});
    EXPECT_EQ(error_of(h.call("begin_video_export", Json{{"name", "clip.mp4"}})), kFailed);
    h.dialogs.answer_save(shell::SavePath{"file://localhost" + (h.dir / "clip.mp4").string()});
    EXPECT_EQ(value_of(h.call("begin_video_export", Json{{"name", "clip.mp4"}})).get<std::string>().size(), 36u);
}

TEST(VideoExport, TheSavedListKeepsTheNewest128WithoutDuplicates) {
    VideoHarness h;
    auto save = [&](std::string const& name) {
        auto receipt = h.begin(h.dir / name);
        EXPECT_EQ(value_of(h.append(receipt, {1})), nullptr);
        return value_of(h.finish(receipt));
    };
    save("first.mp4");
    save("second.mp4");
    // Saving first.mp4 again moves it to the newest end rather than adding a duplicate.
    save("first.mp4");
    auto saved = h.state->saved();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved.back(), fs::canonical(h.dir / "first.mp4"));

    EXPECT_EQ(value_of(h.open((h.dir / "first.mp4").string(), false)), nullptr);
    // The list [second, first] plus 127 more would hold 129 entries, so second.mp4 drops out and
    // first.mp4 becomes the oldest of the 128.
    for (int i = 0; i < 127; ++i) save("other" + std::to_string(i) + ".mp4");
    EXPECT_EQ(h.state->saved().size(), 128u);
    EXPECT_EQ(value_of(h.open((h.dir / "first.mp4").string(), false)), nullptr) << "127 newer: still there";
    save("last.mp4");
    // One more save pushes first.mp4 out, making other0.mp4 the oldest.
    EXPECT_EQ(h.state->saved().front(), fs::canonical(h.dir / "other0.mp4"));
    EXPECT_EQ(error_of(h.open((h.dir / "first.mp4").string(), false)), kFailed) << "pushed out by 128 newer";
}

TEST(VideoExport, OpeningRunsTheOpenerOnTheCanonicalPathAndKillsOneThatHangs) {
    VideoHarness h;
    auto receipt = h.begin(h.dir / "clip.mp4");
    ASSERT_EQ(value_of(h.append(receipt, {1})), nullptr);
    ASSERT_EQ(value_of(h.finish(receipt)), (h.dir / "clip.mp4").string());
    auto const canonical = fs::canonical(h.dir / "clip.mp4").string();
    // Reached through a link: the canonical path is what opens.
    fs::create_directory_symlink(h.dir.path(), h.dir / "link");

    // Reached through the link with folder true: the first request has the canonical target and
    // reveal set.
    EXPECT_EQ(value_of(h.open((h.dir / "link" / "clip.mp4").string(), true)), nullptr);
    // Three scripted opener failures follow: the opener fails, cannot start, or never exits. Each
    // answers the opener's own message, and the one that never exits is killed once.
    h.opener.script(OpenerScript::Fail);
    EXPECT_EQ(error_of(h.open(canonical, false)), "Could not open the saved video.");
    h.opener.script(OpenerScript::CannotStart);
    EXPECT_EQ(error_of(h.open(canonical, false)), "Could not open the saved video.");
    h.opener.script(OpenerScript::NeverExit);
    EXPECT_EQ(error_of(h.open(canonical, false)), "Could not open the saved video.");
    EXPECT_EQ(h.opener.kills(), 1) << "killed at 10 s";

    auto const requests = h.opener.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, canonical);
    EXPECT_TRUE(requests[0].reveal);
    EXPECT_FALSE(requests[1].reveal);

    fs::remove(h.dir / "clip.mp4");
    // A recorded file deleted since, and a path never recorded, both fail before the opener is
    // asked, so the request count stays at 4.
    EXPECT_EQ(error_of(h.open(canonical, false)), kFailed) << "deleted since";
    EXPECT_EQ(error_of(h.open((h.dir / "never.mp4").string(), false)), kFailed);
    EXPECT_EQ(h.opener.requests().size(), 4u);
}

TEST(VideoExport, APoisonedLockIsAnsweredWithTheGeneralMessage) {
    VideoHarness h;
    auto receipt = h.begin(h.dir / "clip.mp4");
    ASSERT_EQ(value_of(h.append(receipt, {1})), nullptr);
    // The saved list poisoned: the finish saves the file but cannot record it.
    video_export::VideoExportsProbe::poison_saved(*h.state);
    // Finish renamed the file into place but cannot record it, so it answers the general message
    // and opening the file later fails.
    EXPECT_EQ(error_of(h.finish(receipt)), kFailed);
    EXPECT_TRUE(fs::exists(h.dir / "clip.mp4")) << "saved, not recorded";
    EXPECT_EQ(error_of(h.open((h.dir / "clip.mp4").string(), false)), kFailed);

    auto second = h.begin(h.dir / "second.mp4");
    video_export::VideoExportsProbe::poison_exports(*h.state);
    // With the export lock poisoned, every command fails, abort and a new begin included.
    EXPECT_EQ(error_of(h.append(second, {1})), kFailed);
    EXPECT_EQ(error_of(h.finish(second)), kFailed);
    EXPECT_EQ(error_of(h.abort(second)), kFailed);
    h.dialogs.answer_save(shell::SavePath{h.dir / "third.mp4"});
    EXPECT_EQ(error_of(h.call("begin_video_export", Json{{"name", "third.mp4"}})), kFailed);
    EXPECT_TRUE(h.opener.requests().empty());
}

TEST(VideoExport, EveryCommandRefusesAnotherWebView) {
    VideoHarness h;
    std::vector<std::pair<std::string, Json>> const calls = {
        {"begin_video_export", {{"name", "a.mp4"}}},
        {"append_video_export", {{"receipt", "x"}, {"bytes", binary({1})}}},
        {"finish_video_export", {{"receipt", "x"}}},
        {"abort_video_export", {{"receipt", "x"}}},
        {"open_saved_video", {{"path", "/x.mp4"}, {"folder", false}}},
    };
    for (auto const& [name, args] : calls) {
        SCOPED_TRACE(name);
        // A call from any web view other than "main" is refused before the command runs, so no
        // panel is ever shown.
        EXPECT_EQ(error_of(h.call(name, args, "contract-portal")), native_invoke::kRemoteRefused);
    }
    EXPECT_TRUE(h.dialogs.saved().empty());
}

}  // namespace
}  // namespace exports_test
