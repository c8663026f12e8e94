/*
 * Exercises the file organizer's run, undo and interrupted-run settling against real temporary
 * folders. Each test builds a plan with preview, optionally alters the plan, the folder or the
 * journal, and then calls execute_file_organization, undo_file_organization or
 * settle_interrupted_run. ScriptedCalls stands between the engine and the system calls: its
 * callback sees each operation's name, the entry name and how many times that operation has
 * occurred, can change the folder at that moment, and can make the call fail by returning an
 * errno. Snapshots taken before and after each step show whether any file moved, and verify
 * inodes, contents, modes and times, so a move can be told apart from a copy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "organizer_test_support.h"

using namespace organizer_test;
namespace engine = tavrelin_core::file_organizer;
using engine::OrganizationJournal;
using engine::OrganizationPlan;
using engine::OrganizationStatus;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Every run in these tests is given this same journal id, and the first test checks that the
// journal repeats it exactly.
constexpr char kJournalId[] = "0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e";

// A folder holding a.txt, b.png and c.pdf (three categories), with distinct contents and modes.
struct Fixture {
    // Declared before root, because members are initialized in declaration order and root is
    // computed from dir's path.
    TempDir dir;
    // Canonical, because the run refuses a plan whose root is not in canonical form.
    fs::path root = fs::canonical(dir.path());

    Fixture() {
        // A fixed time with nonzero nanoseconds, so a snapshot comparison catches a time that is
        // lost, and a later case can give a link this exact time.
        make_file(root / "a.txt", "alpha", timespec{1'600'000'000, 5'000'000});
        // The explicit length of 13 keeps the bytes after the embedded NUL, which a plain const
        // char* constructor would cut off.
        make_file(root / "b.png", std::string("\x89PNG\r\n\x1a\n\0bytes", 13));
        make_file(root / "c.pdf", "%PDF-1.7 charlie");
        // A mode that differs from the default, so the snapshot comparison after a move shows that
        // the mode was kept.
        fs::permissions(root / "b.png", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    [[nodiscard]] fs::path at(std::string const& name) const { return root / name; }
};

// Also records a non-fatal failure when the result succeeded, and then returns "(succeeded)", so
// the comparison that follows shows a readable mismatch and error() is never called on a value.
std::string error_of(auto const& result) {
    EXPECT_FALSE(result);
    return result ? std::string("(succeeded)") : result.error().text();
}

// The snapshot with each file moved back to the top level: the run's effect undone on paper.
Snapshot flattened(Snapshot nodes) {
    // Keys are bare file names. For example, "Images/b.png" becomes "b.png" and "a.txt" stays
    // "a.txt".
    Snapshot flat;
    for (auto& [name, node] : nodes) {
        // Category folders exist only after the run, so they are dropped to allow a comparison
        // with the snapshot taken before it.
        if (node.kind == "folder") continue;
        auto slash = name.rfind('/');
        // rfind returns npos for a top-level name, which is then kept whole.
        flat[slash == std::string::npos ? name : name.substr(slash + 1)] = node;
    }
    return flat;
}

// The same run and undo are driven once with atomic renames and once without them. Without them
// each move back is a link followed by an unlink. Both lists run c, b, a, the reverse of the plan
// order.
TEST(OrganizerRun, MovesReadyFilesKeepingTheirInodesAndUndoRestoresThemIdentically) {
    struct Case {
        Renames renames;
        std::vector<std::string> undo_moves;
    };
    const Case cases[] = {
        {Renames::Atomic, {"rename:c.pdf", "rename:b.png", "rename:a.txt"}},
        {Renames::Unsupported,
         {"link:c.pdf", "unlink:c.pdf", "link:b.png", "unlink:b.png", "link:a.txt", "unlink:a.txt"}},
    };
    // A new Fixture for each case, so the second case does not see the first case's category
    // folders.
    for (auto const& c : cases) {
        SCOPED_TRACE(renames_label(c.renames));
        Fixture f;
        auto const before = snapshot(f.root);
        auto plan = preview(f.root);

        // An empty callback lets every call succeed. The second argument chooses whether the
        // atomic rename is available.
        ScriptedCalls calls({}, c.renames);
        auto journal = engine::execute_file_organization(plan, kJournalId, calls);
        ASSERT_TRUE(journal) << journal.error().text();

        EXPECT_EQ(journal->schema_version, 1u);
        EXPECT_EQ(journal->journal_id, kJournalId);
        EXPECT_EQ(journal->root, f.root);
        // Whole-vector equality, so the order and every field of each plan item must survive into
        // the journal.
        EXPECT_EQ(journal->moves, plan.items) << "every item moved, in plan order, unchanged";
        // Each recorded inode is looked up by bare file name in the snapshot taken before the run.
        for (auto const& move : journal->moves)
            EXPECT_EQ(move.inode, before.at(move.source.filename().string()).inode);
        EXPECT_GT(journal->completed_unix_ms, 0u);
        auto const organized = snapshot(f.root);
        EXPECT_THAT(names(files_only(organized)),
                    testing::ElementsAre("Documents/a.txt", "Images/b.png", "PDFs/c.pdf"));
        // Same inode, content, mode and time: moved, never copied.
        EXPECT_EQ(flattened(organized), before);

        // Cleared so that moves() lists only the calls made by the undo.
        calls.log.clear();
        ASSERT_TRUE(engine::undo_file_organization(*journal, calls));
        EXPECT_EQ(calls.moves(), c.undo_moves) << "the last move is taken back first";
        auto after = snapshot(f.root);
        EXPECT_EQ(files_only(after), before) << "byte-identical files back at their names";
        // The undo moves files back but leaves the category folders it created.
        for (auto category : {"Documents", "Images", "PDFs"}) EXPECT_EQ(after.at(category).kind, "folder");
    }
}

// Each case changes one field of a new preview plan. An empty expected text means the run must
// succeed.
TEST(OrganizerRun, RefusesPlansThatAreNotWhatAPreviewMakes) {
    Fixture f;
    struct Case {
        std::string label;
        std::function<void(OrganizationPlan&)> alter;
        std::string expected;
    };
    auto const outside = "The organizer plan attempts to move a file outside its selected folder";
    const Case cases[] = {
        {"version 2", [](auto& p) { p.schema_version = 2; }, "Unsupported organizer plan version"},
        {"root with a dot component", [&](auto& p) { p.root = f.root / "."; }, ""},
        {"root not in its canonical form",
         [&](auto& p) { p.root = f.root / ".." / f.root.filename(); },
         "The selected organizer folder changed"},
        {"root of another folder", [&](auto& p) { p.root = f.root.parent_path(); }, outside},
        {"all conflicts",
         [](auto& p) {
             // The comma operator sets both fields on each item, and a ready count of zero leaves
             // nothing to move.
             for (auto& item : p.items) item.status = OrganizationStatus::Conflict, item.reason = "destination_exists";
             p.ready_count = 0;
         },
         "The organizer plan has no valid files to move"},
        {"ready count differs", [](auto& p) { p.ready_count = 2; }, "The organizer plan has no valid files to move"},
        {"duplicate source",
         [](auto& p) {
             // Item 1 becomes a copy of item 0, and its source is then respelled through ".", so
             // the duplicate is still detected when the paths are not equal as strings.
             p.items[1] = p.items[0];
             p.items[1].source = p.items[0].source.parent_path() / "." / "a.txt";
         },
         "The organizer plan contains duplicate files"},
        {"unknown category", [](auto& p) { p.items[0].category = "Docs"; }, "The organizer plan contains an invalid move"},
        {"source without a file name",
         [](auto& p) { p.items[0].source = p.items[0].source / ".."; },
         "The organizer plan contains an invalid filename"},
        {"source outside the folder",
         [&](auto& p) {
             // Same file name, but in the root's parent folder.
             p.items[0].source = f.root.parent_path() / "a.txt";
         },
         outside},
        {"destination elsewhere",
         [&](auto& p) { p.items[0].destination = f.root / "Images" / "a.txt"; },
         outside},
        {"category not the one of the name",
         [&](auto& p) {
             // Category and destination agree with each other but not with the ".txt" name. This
             // still gets the "outside" message, not "invalid move".
             p.items[0].category = "Images";
             p.items[0].destination = f.root / "Images" / "a.txt";
         },
         outside},
        {"category climbs out",
         [&](auto& p) {
             // A ".." category, with a destination that matches it, is refused as an invalid move.
             p.items[0].category = "..";
             p.items[0].destination = f.root / ".." / "a.txt";
         },
         "The organizer plan contains an invalid move"},
    };
    // Taken once, and compared as files only, because the "root/." case undoes its run and leaves
    // the category folders behind.
    auto const before = snapshot(f.root);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // A new plan for each case, so changes do not build up across cases.
        auto plan = preview(f.root);
        c.alter(plan);
        // No calls argument, so the engine's default calls are used.
        auto journal = engine::execute_file_organization(plan, kJournalId);
        if (c.expected.empty()) {
            // "root/." is the same folder component by component: the run goes ahead; put it back.
            ASSERT_TRUE(journal) << journal.error().text();
            // Puts the files back, so later cases start from the original layout.
            ASSERT_TRUE(engine::undo_file_organization(*journal));
            continue;
        }
        EXPECT_EQ(error_of(journal), c.expected);
        // Every refused plan leaves the files where they were.
        EXPECT_EQ(files_only(snapshot(f.root)), files_only(before)) << "nothing moved";
    }
}

TEST(OrganizerRun, StopsBeforeAnythingMovesWhenTheFolderChangedAfterThePreview) {
    struct Case {
        std::string label;
        std::function<void(Fixture&)> change;
        std::function<std::string(Fixture&)> expected;
    };
    // The message needs the fixture's root, which exists only per case, so each factory returns a
    // function of the Fixture.
    auto changed = [](std::string name) {
        return [name](Fixture& f) {
            return f.at(name).string() + " changed after the preview; create a new preview before moving files";
        };
    };
    auto conflicts = [](std::string destination) {
        return [destination](Fixture& f) {
            return f.at(destination).string() + " now conflicts with an existing file or folder; create a new preview";
        };
    };
    const Case cases[] = {
        {"size changed", [](Fixture& f) { make_file(f.at("b.png"), "longer content now"); }, changed("b.png")},
        {"time changed", [](Fixture& f) { make_file(f.at("c.pdf"), "%PDF-1.7 charlie", timespec{5, 0}); },
         changed("c.pdf")},
        {"replaced by a folder",
         [](Fixture& f) {
             // The name now holds a folder instead of a file.
             fs::remove(f.at("a.txt"));
             fs::create_directory(f.at("a.txt"));
         },
         changed("a.txt")},
        // Only the kind tells it: a link's size is its target's length, and its time is set alike.
        {"replaced by a link of the same size and time",
         [](Fixture& f) {
             // The link's target "alpha" is 5 bytes long, the same as a.txt's content "alpha".
             // Together with the times set next, only the kind of entry differs.
             fs::remove(f.at("a.txt"));
             fs::create_symlink("alpha", f.at("a.txt"));
             timespec times[2] = {{1'600'000'000, 5'000'000}, {1'600'000'000, 5'000'000}};
             // AT_SYMLINK_NOFOLLOW sets the link's own times rather than those of its target.
             ASSERT_EQ(::utimensat(AT_FDCWD, f.at("a.txt").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
         },
         changed("a.txt")},
        {"a file appeared at a destination",
         [](Fixture& f) {
             // Images did not exist yet, so it is created here to hold the conflicting file.
             fs::create_directory(f.at("Images"));
             make_file(f.at("Images/b.png"), "someone else's file");
         },
         conflicts("Images/b.png")},
        {"a category became a file", [](Fixture& f) { make_file(f.at("PDFs"), "file"); }, conflicts("PDFs/c.pdf")},
        {"a category became a link to an outside folder",
         [](Fixture& f) { fs::create_directory_symlink(f.root.parent_path(), f.at("Documents")); },
         conflicts("Documents/a.txt")},
    };
    // A new fixture and plan for each case. The change happens between the preview and the run.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        auto plan = preview(f.root);
        c.change(f);
        // Includes the newcomer. The run must leave this exact tree, with no category folder
        // added.
        auto const changed_tree = snapshot(f.root);

        EXPECT_EQ(error_of(engine::execute_file_organization(plan, kJournalId)), c.expected(f));
        EXPECT_EQ(snapshot(f.root), changed_tree) << "no file moved, no folder made, the newcomer left alone";
    }
}

TEST(OrganizerRun, ALargeRunChecksInPiecesAndAnswersTheFirstChangeInOrder) {
    // 2,500 files: their checks are made in pieces at once. Changes in several pieces, the later
    // ones made first, are answered by the first in the plan's order; unchanged, every file moves.
    TempDir folder;
    auto const root = fs::canonical(folder.path());
    // Zero-padded to four digits, f0000.txt to f2499.txt, so name order matches numeric order. The
    // source check near the end relies on this.
    auto name = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "f%04d.txt", i);
        return std::string(text);
    };
    for (int i = 0; i < 2'500; ++i) make_file(root / name(i), "content");
    auto const plan = preview(root);
    // Checks that all 2,500 files were ready before any change is made.
    ASSERT_EQ(plan.ready_count, 2'500u);
    // Changed in descending order, yet the error must name f0900.txt, the earliest in the plan,
    // not the first one changed.
    for (int i : {2'400, 1'700, 900}) make_file(root / name(i), "longer content");
    auto const changed_tree = snapshot(root);
    EXPECT_EQ(error_of(engine::execute_file_organization(plan, kJournalId)),
              (root / name(900)).string() + " changed after the preview; create a new preview before moving files");
    EXPECT_EQ(snapshot(root), changed_tree) << "nothing moved";

    // A new preview accepts the changed sizes, so this run moves every file.
    auto const again = preview(root);
    auto journal = engine::execute_file_organization(again, kJournalId);
    ASSERT_TRUE(journal) << journal.error().text();
    ASSERT_EQ(journal->moves.size(), 2'500u);
    for (std::size_t i = 0; i < journal->moves.size(); ++i) {
        // lstat on the destination, so the recorded inode is compared with the entry itself.
        struct stat moved {};
        ASSERT_EQ(::lstat(journal->moves[i].destination.c_str(), &moved), 0) << i;
        EXPECT_EQ(journal->moves[i].inode, moved.st_ino) << i;
        // The journal's sources follow the numeric order of the names.
        EXPECT_EQ(journal->moves[i].source, root / name(static_cast<int>(i)));
    }
}

TEST(OrganizerRun, AFileTakingACategoryNameDuringTheRunStopsItBeforeAnyMove) {
    Fixture f;
    auto plan = preview(f.root);
    // The callback runs when the engine calls mkdir for Documents, and puts a plain file at the
    // name of the next category.
    ScriptedCalls calls([&](std::string const& op, std::string const& name, int) {
        if (op == "mkdir" && name == "Documents") make_file(f.at("Images"), "arrived");
        return 0;
    });
    EXPECT_EQ(error_of(engine::execute_file_organization(plan, kJournalId, calls)),
              f.at("Images").string() + " is not a safe category folder");
    auto after = snapshot(f.root);
    // Documents is not removed when the run stops.
    EXPECT_EQ(after.at("Documents").kind, "folder") << "folders already made stay";
    // The intruding file is left alone and no data file moved.
    EXPECT_THAT(names(files_only(after)), testing::ElementsAre("Images", "a.txt", "b.png", "c.pdf"));
}

// In both modes, a file is created at the second move's destination during that move's rename or
// link call.
TEST(OrganizerRun, NeverReplacesAFileThatAppearsAtADestinationDuringTheRun) {
    for (auto renames : {Renames::Atomic, Renames::Unsupported}) {
        SCOPED_TRACE(renames_label(renames));
        Fixture f;
        auto const before = snapshot(f.root);
        auto plan = preview(f.root);
        ScriptedCalls calls(
            [&](std::string const& op, std::string const&, int count) {
                // A count of 2 means the second rename or link, which is the one for b.png in plan
                // order.
                if ((op == "rename" || op == "link") && count == 2)
                    make_file(f.at("Images/b.png"), "someone else's file");
                return 0;
            },
            renames);
        EXPECT_EQ(error_of(engine::execute_file_organization(plan, kJournalId, calls)),
                  "Could not reserve destination for " + f.at("Images/b.png").string() +
                      " (File exists (os error 17))");
        auto after = files_only(snapshot(f.root));
        // The intruder keeps its contents, so the run did not replace it.
        EXPECT_EQ(slurp(f.at("Images/b.png")), "someone else's file");
        // Once the intruder is removed from the comparison, the files equal the original snapshot,
        // which shows a.txt was moved back.
        after.erase("Images/b.png");
        EXPECT_EQ(after, files_only(before)) << "the first file was moved back";
    }
}

TEST(OrganizerRun, AFailedMoveTakesBackEveryEarlierMove) {
    struct Case {
        Renames renames;
        std::string failing_op;
        // The second call of the failing operation returns EPERM, so b.png's move fails after
        // a.txt's move succeeded.
        std::string expected;  // after "Could not "
    };
    const Case cases[] = {
        {Renames::Atomic, "rename", "reserve destination for {root}/Images/b.png (Operation not permitted (os error 1))"},
        // The removal of the old name fails: the new link goes again.
        {Renames::Unsupported, "unlink", "remove moved source {root}/b.png (Operation not permitted (os error 1))"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(renames_label(c.renames));
        Fixture f;
        auto const before = snapshot(f.root);
        auto plan = preview(f.root);
        ScriptedCalls calls(
            [&](std::string const& op, std::string const&, int count) {
                // Returning a nonzero errno makes the call fail with that errno; zero lets it
                // proceed.
                return op == c.failing_op && count == 2 ? EPERM : 0;
            },
            c.renames);
        auto expected = "Could not " + c.expected;
        // "{root}" is 6 characters long, so exactly the placeholder is replaced with the root
        // path.
        expected.replace(expected.find("{root}"), 6, f.root.string());
        EXPECT_EQ(error_of(engine::execute_file_organization(plan, kJournalId, calls)), expected);
        // Every earlier move was taken back, so the files equal the original snapshot.
        EXPECT_EQ(files_only(snapshot(f.root)), files_only(before));
    }
}

// The file name contains a newline, and the rollback failure must still appear as one stderr line.
TEST(OrganizerRun, AMoveBackThatFailsIsWrittenToStandardErrorAsOneLine) {
    TempDir dir;
    auto const root = fs::canonical(dir.path());
    make_file(root / "first\nline.txt", "1");
    make_file(root / "second.txt", "2");
    auto plan = preview(root);
    // The second file's removal fails, and so does every link after it: the first cannot go back.
    ScriptedCalls calls(
        [](std::string const& op, std::string const&, int count) {
            // Link 1 and link 2 move the two files forward. The unlink of second.txt's old name
            // fails, and from link 3 on, which is the move back of the first file, links fail with
            // EACCES.
            if (op == "unlink" && count == 2) return EPERM;
            if (op == "link" && count >= 3) return EACCES;
            return 0;
        },
        Renames::Unsupported);
    // Capture starts before the run, so the rollback message is collected.
    CaptureStderr();
    auto journal = engine::execute_file_organization(plan, kJournalId, calls);
    auto const err = GetCapturedStderr();
    // The run reports the original failure, not the failed move back.
    EXPECT_EQ(error_of(journal), "Could not remove moved source " + (root / "second.txt").string() +
                                     " (Operation not permitted (os error 1))");
    // The newline in the name is written as \x0a, so the message stays on one line ending in a
    // single "\n".
    EXPECT_EQ(err, "[tavrelin-organizer] a moved file could not be moved back: Could not reserve destination for " +
                       root.string() + "/first\\x0aline.txt (Permission denied (os error 13))\n");
    EXPECT_EQ(slurp(root / "Documents/first\nline.txt"), "1") << "it stays where the run put it, whole";
    // The second file's link was taken back, so it remains at its original name.
    EXPECT_EQ(slurp(root / "second.txt"), "2");
}

TEST(OrganizerRun, AFileSavedUnderTheOldNameBetweenTheLinkAndTheRemovalIsKept) {
    // Without renameat2 a move is a link, then the removal of the old name. An editor that saves
    // under the old name in between must not lose that file. Taken through the run and the undo.
    struct Case {
        std::string label;
        bool in_undo;
    };
    // The same editor save is simulated once during the run and once during the undo.
    const Case cases[] = {{"run", false}, {"undo", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        auto plan = preview(f.root);
        // Set only for the undo case, by a plain run made before the scripted calls are installed.
        std::optional<OrganizationJournal> journal;
        if (c.in_undo) journal = engine::execute_file_organization(plan, kJournalId).value();
        // The old name: b.png in the run, Images/b.png in the undo.
        auto const old_name = c.in_undo ? f.at("Images/b.png") : f.at("b.png");
        // Makes the save happen only once, on the first inspect of b.png.
        bool saved = false;
        ScriptedCalls calls(
            [&](std::string const& op, std::string const& name, int) {
                // The first look after the link is at the new name; the file is saved before it.
                if (op == "inspect" && name == "b.png" && !saved) {
                    saved = true;
                    // A new file replaces the old name, and so has a new inode.
                    fs::remove(old_name);
                    make_file(old_name, "saved by an editor meanwhile");
                }
                return 0;
            },
            Renames::Unsupported);
        if (c.in_undo) {
            ASSERT_TRUE(engine::undo_file_organization(*journal, calls));
            // The original bytes reach b.png even though the old name in Images was replaced
            // meanwhile.
            EXPECT_EQ(slurp(f.at("b.png")), std::string("\x89PNG\r\n\x1a\n\0bytes", 13)) << "restored";
        } else {
            auto run = engine::execute_file_organization(plan, kJournalId, calls);
            ASSERT_TRUE(run) << run.error().text();
            EXPECT_EQ(run->moves.size(), 3u);
            EXPECT_EQ(slurp(f.at("Images/b.png")), std::string("\x89PNG\r\n\x1a\n\0bytes", 13)) << "moved";
        }
        // Ensures the hook actually fired, so the expectations above were not met trivially.
        ASSERT_TRUE(saved);
        EXPECT_EQ(slurp(old_name), "saved by an editor meanwhile") << "the newly saved file stays";
    }
}

TEST(OrganizerRun, AParentOfTheFolderSwappedForALinkCannotRedirectTheRun) {
    // base/root holds the files; outside/base/root looks the same and is empty. base becomes a
    // link to outside/base after the checks, just as the folder's handle is opened.
    TempDir dir;
    TempDir outside;
    // base lies under a canonical path, so the plan's root is in canonical form.
    auto const base = fs::canonical(dir.path()) / "base";
    fs::create_directories(base / "root");
    fs::create_directories(outside / "base/root");
    make_file(base / "root/a.txt", "alpha");
    auto plan = preview(base / "root");
    ScriptedCalls calls([&](std::string const& op, std::string const& name, int) {
        // Swaps base only once, when the engine opens "base". The is_symlink check stops a second
        // swap.
        if (op == "open" && name == "base" && !fs::is_symlink(base)) {
            fs::rename(base, base.parent_path() / "base.real");
            fs::create_directory_symlink(outside / "base", base);
        }
        return 0;
    });
    // The run fails with ENOTDIR while resolving the folder through the swapped parent, rather
    // than continuing into the look-alike.
    EXPECT_EQ(error_of(engine::execute_file_organization(plan, kJournalId, calls)),
              "Could not resolve folder " + (base / "root").string() + " (Not a directory (os error 20))");
    EXPECT_TRUE(files_only(snapshot(outside.path())).empty()) << "nothing reached the look-alike";
    // The real folder, moved aside as base.real, still holds a.txt untouched.
    EXPECT_THAT(names(snapshot(base.parent_path() / "base.real")), testing::ElementsAre("root", "root/a.txt"));
}

TEST(OrganizerRun, ACategorySwappedForALinkDuringTheRunCannotSendAFileOutsideTheFolder) {
    // Swaps root/Images for a link to a folder outside the root at the given call.
    struct Case {
        std::string label;
        std::string op;
        std::string name;
        std::string expected;  // empty: the run succeeds
    };
    // The swap before Images is opened must stop the run. The swap before b.png's rename must
    // still succeed, but into the real folder.
    const Case cases[] = {
        {"before its handle is opened", "open", "Images", "/Images is not a safe category folder"},
        {"before the file is moved", "rename", "b.png", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir outside;
        Fixture f;
        auto plan = preview(f.root);
        // Created ahead of time, so there is a real folder for the swap to rename.
        fs::create_directory(f.at("Images"));
        // Renames the real folder aside and puts a link to the outside folder at its name.
        auto swap = [&] {
            fs::rename(f.at("Images"), f.at("Images.real"));
            fs::create_directory_symlink(outside.path(), f.at("Images"));
        };
        ScriptedCalls calls([&](std::string const& op, std::string const& name, int) {
            if (op == c.op && name == c.name) swap();
            return 0;
        });
        auto journal = engine::execute_file_organization(plan, kJournalId, calls);

        // In both cases, nothing was moved through the link.
        EXPECT_TRUE(outside.names().empty()) << "nothing reached the outside folder";
        auto inside = names(files_only(snapshot(f.root)));
        if (c.expected.empty()) {
            ASSERT_TRUE(journal) << journal.error().text();
            // The handle opened before the swap still names the real folder, now Images.real.
            EXPECT_THAT(inside, testing::ElementsAre("Documents/a.txt", "Images", "Images.real/b.png", "PDFs/c.pdf"));
            // After a swap during the run, the undo refuses with the "occupied" message.
            EXPECT_EQ(error_of(engine::undo_file_organization(*journal)),
                      "Files cannot be restored because an original path is occupied");
        } else {
            // The engine's message names root/Images, so it is the root followed by the case's
            // suffix.
            EXPECT_EQ(error_of(journal), f.root.string() + c.expected);
            EXPECT_THAT(inside, testing::ElementsAre("Images", "a.txt", "b.png", "c.pdf"));
        }
    }
}

TEST(OrganizerRun, AnEntrySwappedInBetweenTheCheckAndTheMoveIsPutBackAndTheRunTakenBack) {
    // Right before b.png (the second file) is moved, its name comes to hold a stranger and the
    // file itself lies elsewhere. The run must not carry the stranger into Images, nor answer or
    // record a move of b.png.
    for (auto renames : {Renames::Atomic, Renames::Unsupported}) {
        for (auto kind : {Stranger::Folder, Stranger::Link, Stranger::File}) {
            SCOPED_TRACE(std::string(renames_label(renames)) + ", " + stranger_label(kind));
            TempDir outside;
            Fixture f;
            auto plan = preview(f.root);
            auto const before = snapshot(f.root);
            // Stays 0 until the swap happens. The zero check makes the swap happen only once.
            ino_t stranger = 0;
            // The call that moves a file depends on the rename mode.
            auto const move_call = renames == Renames::Atomic ? "rename" : "link";
            ScriptedCalls calls(
                [&](std::string const& op, std::string const& name, int) {
                    if (op == move_call && name == "b.png" && stranger == 0)
                        stranger = swap_in_stranger(f.at("b.png"), outside / "b.png", kind);
                    return 0;
                },
                renames);
            auto journal = engine::execute_file_organization(plan, kJournalId, calls);
            // Ensures the swap actually happened.
            ASSERT_NE(stranger, 0u);

            // A folder cannot be linked at all: without renameat2 that move fails at its first step.
            auto const expected = renames == Renames::Unsupported && kind == Stranger::Folder
                                      ? "Could not reserve destination for " + f.at("Images/b.png").string() +
                                            " (Operation not permitted (os error 1))"
                                      : f.at("b.png").string() +
                                            " changed after the preview; create a new preview before moving files";
            EXPECT_EQ(error_of(journal), expected);
            auto after = snapshot(f.root);
            // Found by inode, which shows the stranger was put back at b.png rather than carried
            // into Images.
            EXPECT_EQ(after.at("b.png").inode, stranger) << "the stranger is back under its name";
            EXPECT_EQ(after.at("a.txt"), before.at("a.txt")) << "moved back, unchanged";
            EXPECT_EQ(after.at("c.pdf"), before.at("c.pdf")) << "never moved";
            std::vector<std::string> top_level;
            for (auto const& [name, node] : after)
                if (name.find('/') == std::string::npos || name.starts_with("b.png/")) top_level.push_back(name);
            auto const stranger_entries = kind == Stranger::Folder ? std::vector<std::string>{"b.png", "b.png/inside.txt"}
                                                                   : std::vector<std::string>{"b.png"};
            std::vector<std::string> expected_names = {"Documents", "Images", "PDFs", "a.txt"};
            expected_names.insert(expected_names.end(), stranger_entries.begin(), stranger_entries.end());
            expected_names.push_back("c.pdf");
            // The list is built out of order, with the stranger before c.pdf, and is sorted before
            // it is compared with names(after).
            std::sort(expected_names.begin(), expected_names.end());
            EXPECT_EQ(names(after), expected_names) << "a.txt moved back; the categories empty";
            // The checked file remains outside, alone.
            EXPECT_THAT(outside.names(), testing::ElementsAre("b.png")) << "the checked file, untouched";
        }
    }
}

// Sets up a fully organized folder and its journal. Throwing reports the setup run's error text if
// that run fails.
struct UndoFixture : Fixture {
    OrganizationJournal journal;
    UndoFixture() {
        auto done = engine::execute_file_organization(preview(root), kJournalId);
        if (!done) throw std::runtime_error(done.error().text());
        journal = std::move(done).value();
    }
};

TEST(OrganizerUndo, RefusesBeforeMovingAnythingWhenAFileCannotGoBack) {
    auto const occupied = "Files cannot be restored because an original path is occupied";
    struct Case {
        std::string label;
        std::function<void(UndoFixture&)> change;
        std::function<std::string(UndoFixture&)> expected;
    };
    // Wraps a fixed message in the per-case form, which takes the fixture.
    auto text = [](std::string t) { return [t](UndoFixture&) { return t; }; };
    const Case cases[] = {
        {"an original name taken again", [](UndoFixture& f) { make_file(f.at("b.png"), "new"); }, text(occupied)},
        {"an original name taken by a new file of the same size",
         [](UndoFixture& f) { make_file(f.at("a.txt"), "ALPHA"); }, text(occupied)},
        {"a file put back by hand, with a journal that has no inodes",
         [](UndoFixture& f) {
             // The file is back at its original name by hand, and the journal no longer has inodes
             // to recognise it, so the name counts as occupied.
             fs::rename(f.at("Documents/a.txt"), f.at("a.txt"));
             for (auto& move : f.journal.moves) move.inode.reset();
         },
         text(occupied)},
        {"an original name taken by a dangling link",
         [](UndoFixture& f) { fs::create_symlink("nowhere", f.at("c.pdf")); }, text(occupied)},
        {"an organized file resized", [](UndoFixture& f) { make_file(f.at("PDFs/c.pdf"), "short"); },
         text("Files cannot be restored because an organized file changed")},
        {"an organized file replaced by a folder",
         [](UndoFixture& f) {
             // Same name, but a folder now stands where the organized file was.
             fs::remove(f.at("Images/b.png"));
             fs::create_directory(f.at("Images/b.png"));
         },
         text("Files cannot be restored because an organized file changed")},
        {"an organized file replaced by a link of the same size",
         [](UndoFixture& f) {
             // The link's target "alpha" is 5 bytes, the size of the moved file, so only the kind
             // of entry differs.
             fs::remove(f.at("Documents/a.txt"));
             fs::create_symlink("alpha", f.at("Documents/a.txt"));
         },
         text("Files cannot be restored because an organized file changed")},
        {"an organized file deleted", [](UndoFixture& f) { fs::remove(f.at("Documents/a.txt")); },
         [](UndoFixture& f) {
             // The missing file is reported through the recheck's errno, not as a changed file.
             return "Could not recheck organized file " + f.at("Documents/a.txt").string() +
                    " (No such file or directory (os error 2))";
         }},
        {"a category folder swapped for a link",
         [](UndoFixture& f) {
             // Even a link to a folder inside the root is refused at a category's place.
             fs::rename(f.at("Images"), f.at("Images.real"));
             fs::create_directory_symlink(f.at("Images.real"), f.at("Images"));
         },
         text(occupied)},
        {"journal: another valid category", [](UndoFixture& f) { f.journal.moves[0].category = "Code"; },
         text(occupied)},
        {"journal: an unknown category", [](UndoFixture& f) { f.journal.moves[0].category = "Docs"; }, text(occupied)},
        {"journal: a category that climbs out",
         [](UndoFixture& f) {
             // A ".." category, with a destination that matches it, points outside the root.
             f.journal.moves[0].category = "..";
             f.journal.moves[0].destination = f.root / ".." / "a.txt";
         },
         text(occupied)},
        {"journal: another destination",
         [](UndoFixture& f) { f.journal.moves[1].destination = f.at("Images/other.png"); }, text(occupied)},
        {"journal: a source outside the folder",
         [](UndoFixture& f) { f.journal.moves[2].source = f.root.parent_path() / "c.pdf"; }, text(occupied)},
        {"journal: a source without a name",
         [](UndoFixture& f) { f.journal.moves[2].source = f.root / "c.pdf" / ".."; },
         text("The organizer journal contains an invalid file")},
        {"journal: a root through a linked parent",
         [](UndoFixture& f) {
             // alias links to the root itself, so root/alias/Images reaches root/Images through a
             // linked parent.
             fs::create_directory_symlink(".", f.at("alias"));
             f.journal.root = f.at("alias") / "Images";
         },
         text("The selected organizer folder changed")},
        {"journal: version 2", [](UndoFixture& f) { f.journal.schema_version = 2; },
         text("Unsupported or empty organizer journal")},
        {"journal: no moves", [](UndoFixture& f) { f.journal.moves.clear(); },
         text("Unsupported or empty organizer journal")},
    };
    // A new organized fixture for each case. Each refusal must leave the changed tree exactly as
    // it was.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        UndoFixture f;
        c.change(f);
        auto const changed_tree = snapshot(f.root);
        EXPECT_EQ(error_of(engine::undo_file_organization(f.journal)), c.expected(f));
        EXPECT_EQ(snapshot(f.root), changed_tree) << "nothing moved";
    }
}

TEST(OrganizerUndo, AnEntrySwappedInBetweenTheCheckAndTheMoveBackIsNotMovedAndTheUndoPutsForwardAgain) {
    // Moves back go c.pdf, b.png, a.txt. Right before Images/b.png is moved back, its name comes to
    // hold a stranger and the organized file lies elsewhere. The undo must not carry the stranger
    // out of Images; c.pdf, already back, is organized again and the journal stays usable.
    for (auto renames : {Renames::Atomic, Renames::Unsupported}) {
        for (auto kind : {Stranger::Folder, Stranger::Link, Stranger::File}) {
            SCOPED_TRACE(std::string(renames_label(renames)) + ", " + stranger_label(kind));
            TempDir outside;
            UndoFixture f;
            auto const organized = snapshot(f.root);
            // Stays 0 until the swap happens, which makes the swap happen only once.
            ino_t stranger = 0;
            auto const move_call = renames == Renames::Atomic ? "rename" : "link";
            ScriptedCalls calls(
                [&](std::string const& op, std::string const& name, int) {
                    if (op == move_call && name == "b.png" && stranger == 0)
                        stranger = swap_in_stranger(f.at("Images/b.png"), outside / "b.png", kind);
                    return 0;
                },
                renames);
            auto undone = engine::undo_file_organization(f.journal, calls);
            ASSERT_NE(stranger, 0u);

            // As in the run test, a folder stranger cannot be linked without atomic renames, so
            // that move fails at its first step.
            auto const expected = renames == Renames::Unsupported && kind == Stranger::Folder
                                      ? "Could not reserve destination for " + f.at("b.png").string() +
                                            " (Operation not permitted (os error 1))"
                                      : std::string("Files cannot be restored because an organized file changed");
            EXPECT_EQ(error_of(undone), expected);
            auto after = snapshot(f.root);
            // The stranger is not moved out of Images.
            EXPECT_EQ(after.at("Images/b.png").inode, stranger) << "the stranger stays under the organized name";
            // c.pdf was moved back first and is then moved forward again to its organized place.
            EXPECT_EQ(after.at("PDFs/c.pdf"), organized.at("PDFs/c.pdf")) << "put forward again";
            EXPECT_EQ(after.at("Documents/a.txt"), organized.at("Documents/a.txt")) << "never moved";
            EXPECT_FALSE(after.contains("b.png") || after.contains("c.pdf") || after.contains("a.txt"))
                << "nothing at the top level";
            // The organized file remains outside, untouched.
            EXPECT_THAT(outside.names(), testing::ElementsAre("b.png")) << "the organized file, untouched";

            // Once the organized file is back under its name, the same journal undoes the run.
            fs::remove_all(f.at("Images/b.png"));
            // The organized file is back at its journaled name, so the journal's recorded state
            // holds again.
            fs::rename(outside / "b.png", f.at("Images/b.png"));
            ASSERT_TRUE(engine::undo_file_organization(f.journal));
            // The same journal, reused after the refused undo, restores all three files.
            EXPECT_THAT(names(files_only(snapshot(f.root))), testing::ElementsAre("a.txt", "b.png", "c.pdf"));
        }
    }
}

TEST(OrganizerUndo, ResumesAfterAnUndoThatWasCutShort) {
    // The states an undo killed part way leaves: some files back, one maybe at both names (cut
    // between the link and the removal of the organized name), or every file back.
    struct Case {
        std::string label;
        std::function<void(UndoFixture&)> cut_short;
    };
    const Case cases[] = {
        {"the last file back", [](UndoFixture& f) { fs::rename(f.at("PDFs/c.pdf"), f.at("c.pdf")); }},
        {"the last file back, the next at both names",
         [](UndoFixture& f) {
             // b.png gets a hard link at its original name, so one inode stands under both names.
             fs::rename(f.at("PDFs/c.pdf"), f.at("c.pdf"));
             fs::create_hard_link(f.at("Images/b.png"), f.at("b.png"));
         }},
        {"every file back",
         [](UndoFixture& f) {
             // Every move is reversed by hand, as if the undo had finished just before it
             // returned.
             for (auto const& move : f.journal.moves) fs::rename(move.destination, move.source);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        UndoFixture f;
        auto const organized = snapshot(f.root);
        c.cut_short(f);
        // Each state left by the interrupted undo must let the undo finish, and running it again
        // must find everything already back.
        ASSERT_TRUE(engine::undo_file_organization(f.journal)) << "and again:";
        ASSERT_TRUE(engine::undo_file_organization(f.journal)) << "a second undo finds everything back";
        auto after = snapshot(f.root);
        EXPECT_THAT(names(files_only(after)), testing::ElementsAre("a.txt", "b.png", "c.pdf"));
        // Each file is back at one name, with the same inode, contents, mode and time as when it
        // was organized.
        EXPECT_EQ(files_only(after), flattened(files_only(organized))) << "the same files, one name each";
    }
}

TEST(OrganizerSettle, RecordsTheMovesFoundDoneAndTakesBackAHalfDoneOne) {
    Fixture f;
    auto const before = snapshot(f.root);
    auto plan = preview(f.root);
    // Built from the plan before any move. The completion time is left for settling to fill in.
    OrganizationJournal planned;
    planned.journal_id = kJournalId;
    planned.root = f.root;
    planned.moves = plan.items;
    // Made ahead of time, as a run would have made them before moving files.
    for (auto category : {"Documents", "Images", "PDFs"}) fs::create_directory(f.at(category));
    // a.txt moved, b.png cut short between its link and the removal of its old name, c.pdf untouched.
    fs::rename(f.at("a.txt"), f.at("Documents/a.txt"));
    // A hard link leaves b.png at both names, as if cut between the link and the unlink.
    fs::create_hard_link(f.at("b.png"), f.at("Images/b.png"));
    ::sync();
    // The moved file's ctime is read, because the settled completion time must come from it.
    struct stat moved {};
    ASSERT_EQ(::lstat(f.at("Documents/a.txt").c_str(), &moved), 0);

    auto settled = engine::settle_interrupted_run(planned);
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_EQ(settled->journal_id, kJournalId);
    // Only a.txt is recorded. b.png's extra name in Images is removed, and c.pdf was never moved.
    ASSERT_EQ(settled->moves.size(), 1u);
    EXPECT_EQ(settled->moves[0], plan.items[0]);
    // Milliseconds from ctime: for example, 1,700,000,000 s and 250,000,000 ns give
    // 1,700,000,000,250.
    EXPECT_EQ(settled->completed_unix_ms,
              std::uint64_t(moved.st_ctim.tv_sec) * 1000 + std::uint64_t(moved.st_ctim.tv_nsec) / 1'000'000)
        << "when the file took its new name";
    EXPECT_THAT(names(files_only(snapshot(f.root))), testing::ElementsAre("Documents/a.txt", "b.png", "c.pdf"));

    // The settled journal is enough to restore the original tree.
    ASSERT_TRUE(engine::undo_file_organization(*settled));
    EXPECT_EQ(files_only(snapshot(f.root)), before);
}

TEST(OrganizerUndo, AnEditThatKeepsTheSizeOrOnlyTouchesTheTimeDoesNotPreventIt) {
    UndoFixture f;
    // "ALPHA" has the same 5 bytes as "alpha", so the size check passes.
    make_file(f.at("Documents/a.txt"), "ALPHA");
    // Same contents, and only the time changes.
    make_file(f.at("PDFs/c.pdf"), "%PDF-1.7 charlie", timespec{42, 0});
    ASSERT_TRUE(engine::undo_file_organization(f.journal));
    EXPECT_EQ(slurp(f.at("a.txt")), "ALPHA");
    EXPECT_EQ(slurp(f.at("c.pdf")), "%PDF-1.7 charlie");
}

TEST(OrganizerUndo, AFailedMoveBackPutsTheRestoredFilesForwardAgain) {
    UndoFixture f;
    auto const organized = snapshot(f.root);
    // Moves back go c.pdf, b.png, a.txt: the second one fails after c.pdf was restored.
    ScriptedCalls calls([](std::string const& op, std::string const&, int count) {
        // The first undo rename, for c.pdf, succeeds. The second, for b.png, fails with EIO.
        return op == "rename" && count == 2 ? EIO : 0;
    });
    EXPECT_EQ(error_of(engine::undo_file_organization(f.journal, calls)),
              "Could not reserve destination for " + f.at("b.png").string() + " (Input/output error (os error 5))");
    // The whole tree, folders included, equals the organized snapshot.
    EXPECT_EQ(snapshot(f.root), organized) << "the folder is organized again";
    // c.pdf was renamed once to go back and once to go forward again.
    EXPECT_THAT(calls.log, testing::Contains("rename:c.pdf").Times(2));
}

TEST(OrganizerUndo, FailuresOfTheRollForwardGoToStandardError) {
    UndoFixture f;
    ScriptedCalls calls([](std::string const& op, std::string const&, int count) {
        // Every rename after the first fails, so b.png cannot go back and c.pdf cannot be moved
        // forward again.
        return op == "rename" && count >= 2 ? EIO : 0;
    });
    CaptureStderr();
    auto undone = engine::undo_file_organization(f.journal, calls);
    auto const err = GetCapturedStderr();
    EXPECT_FALSE(undone);
    // One prefixed line naming the failed roll-forward of c.pdf.
    EXPECT_EQ(err, "[tavrelin-organizer] a restored file could not be organized again: Could not reserve destination "
                   "for " +
                       f.at("PDFs/c.pdf").string() + " (Input/output error (os error 5))\n");
    // The roll-forward failed, so c.pdf remains at its original name with its contents whole.
    EXPECT_EQ(slurp(f.at("c.pdf")), "%PDF-1.7 charlie") << "restored and left there, whole";
}

}  // namespace
