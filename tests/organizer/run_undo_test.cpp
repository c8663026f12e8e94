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

constexpr char kJournalId[] = "0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e";

// A folder holding a.txt, b.png and c.pdf (three categories), with distinct contents and modes.
struct Fixture {
    TempDir dir;
    fs::path root = fs::canonical(dir.path());

    Fixture() {
        make_file(root / "a.txt", "alpha", timespec{1'600'000'000, 5'000'000});
        make_file(root / "b.png", std::string("\x89PNG\r\n\x1a\n\0bytes", 13));
        make_file(root / "c.pdf", "%PDF-1.7 charlie");
        fs::permissions(root / "b.png", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    [[nodiscard]] fs::path at(std::string const& name) const { return root / name; }
};

std::string error_of(auto const& result) {
    EXPECT_FALSE(result);
    return result ? std::string("(succeeded)") : result.error().text();
}

// The snapshot with each file moved back to the top level: the run's effect undone on paper.
Snapshot flattened(Snapshot nodes) {
    Snapshot flat;
    for (auto& [name, node] : nodes) {
        if (node.kind == "folder") continue;
        auto slash = name.rfind('/');
        flat[slash == std::string::npos ? name : name.substr(slash + 1)] = node;
    }
    return flat;
}

TEST(OrganizerRun, MovesReadyFilesAsHardLinksAndUndoRestoresThemIdentically) {
    Fixture f;
    auto const before = snapshot(f.root);
    auto plan = preview(f.root);

    ScriptedCalls calls;
    auto journal = engine::execute_file_organization(plan, kJournalId, calls);
    ASSERT_TRUE(journal) << journal.error().text();

    EXPECT_EQ(journal->schema_version, 1u);
    EXPECT_EQ(journal->journal_id, kJournalId);
    EXPECT_EQ(journal->root, f.root);
    EXPECT_EQ(journal->moves, plan.items) << "every item moved, in plan order, unchanged";
    EXPECT_GT(journal->completed_unix_ms, 0u);
    auto const organized = snapshot(f.root);
    EXPECT_THAT(names(files_only(organized)), testing::ElementsAre("Documents/a.txt", "Images/b.png", "PDFs/c.pdf"));
    // Same inode, content, mode and time: a link, never a copy.
    EXPECT_EQ(flattened(organized), before);

    calls.log.clear();
    ASSERT_TRUE(engine::undo_file_organization(*journal, calls));
    EXPECT_THAT(calls.log, testing::ElementsAre("open:Documents", "open:Images", "open:PDFs", "link:c.pdf",
                                                "unlink:c.pdf", "link:b.png", "unlink:b.png", "link:a.txt",
                                                "unlink:a.txt"))
        << "the last move is taken back first";
    auto after = snapshot(f.root);
    EXPECT_EQ(files_only(after), before) << "byte-identical files back at their names";
    for (auto category : {"Documents", "Images", "PDFs"}) EXPECT_EQ(after.at(category).kind, "folder");
}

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
             for (auto& item : p.items) item.status = OrganizationStatus::Conflict, item.reason = "destination_exists";
             p.ready_count = 0;
         },
         "The organizer plan has no valid files to move"},
        {"ready count differs", [](auto& p) { p.ready_count = 2; }, "The organizer plan has no valid files to move"},
        {"duplicate source",
         [](auto& p) {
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
             p.items[0].source = f.root.parent_path() / "a.txt";
         },
         outside},
        {"destination elsewhere",
         [&](auto& p) { p.items[0].destination = f.root / "Images" / "a.txt"; },
         outside},
        {"category not the one of the name",
         [&](auto& p) {
             p.items[0].category = "Images";
             p.items[0].destination = f.root / "Images" / "a.txt";
         },
         outside},
        {"category climbs out",
         [&](auto& p) {
             p.items[0].category = "..";
             p.items[0].destination = f.root / ".." / "a.txt";
         },
         "The organizer plan contains an invalid move"},
    };
    auto const before = snapshot(f.root);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto plan = preview(f.root);
        c.alter(plan);
        auto journal = engine::execute_file_organization(plan, kJournalId);
        if (c.expected.empty()) {
            // "root/." is the same folder component by component: the run goes ahead; put it back.
            ASSERT_TRUE(journal) << journal.error().text();
            ASSERT_TRUE(engine::undo_file_organization(*journal));
            continue;
        }
        EXPECT_EQ(error_of(journal), c.expected);
        EXPECT_EQ(files_only(snapshot(f.root)), files_only(before)) << "nothing moved";
    }
}

TEST(OrganizerRun, StopsBeforeAnythingMovesWhenTheFolderChangedAfterThePreview) {
    struct Case {
        std::string label;
        std::function<void(Fixture&)> change;
        std::function<std::string(Fixture&)> expected;
    };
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
             fs::remove(f.at("a.txt"));
             fs::create_directory(f.at("a.txt"));
         },
         changed("a.txt")},
        {"a file appeared at a destination",
         [](Fixture& f) {
             fs::create_directory(f.at("Images"));
             make_file(f.at("Images/b.png"), "someone else's file");
         },
         conflicts("Images/b.png")},
        {"a category became a file", [](Fixture& f) { make_file(f.at("PDFs"), "file"); }, conflicts("PDFs/c.pdf")},
        {"a category became a link to an outside folder",
         [](Fixture& f) { fs::create_directory_symlink(f.root.parent_path(), f.at("Documents")); },
         conflicts("Documents/a.txt")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        auto plan = preview(f.root);
        c.change(f);
        auto const changed_tree = snapshot(f.root);

        EXPECT_EQ(error_of(engine::execute_file_organization(plan, kJournalId)), c.expected(f));
        EXPECT_EQ(snapshot(f.root), changed_tree) << "no file moved, no folder made, the newcomer left alone";
    }
}

TEST(OrganizerRun, AFileTakingACategoryNameDuringTheRunStopsItBeforeAnyMove) {
    Fixture f;
    auto plan = preview(f.root);
    ScriptedCalls calls([&](std::string const& op, std::string const& name, int) {
        if (op == "mkdir" && name == "Documents") make_file(f.at("Images"), "arrived");
        return 0;
    });
    EXPECT_EQ(error_of(engine::execute_file_organization(plan, kJournalId, calls)),
              f.at("Images").string() + " is not a safe category folder");
    auto after = snapshot(f.root);
    EXPECT_EQ(after.at("Documents").kind, "folder") << "folders already made stay";
    EXPECT_THAT(names(files_only(after)), testing::ElementsAre("Images", "a.txt", "b.png", "c.pdf"));
}

TEST(OrganizerRun, NeverReplacesAFileThatAppearsAtADestinationDuringTheRun) {
    Fixture f;
    auto const before = snapshot(f.root);
    auto plan = preview(f.root);
    ScriptedCalls calls([&](std::string const& op, std::string const&, int count) {
        if (op == "link" && count == 2) make_file(f.at("Images/b.png"), "someone else's file");
        return 0;
    });
    EXPECT_EQ(error_of(engine::execute_file_organization(plan, kJournalId, calls)),
              "Could not reserve destination for " + f.at("Images/b.png").string() + " (File exists (os error 17))");
    auto after = files_only(snapshot(f.root));
    EXPECT_EQ(slurp(f.at("Images/b.png")), "someone else's file");
    after.erase("Images/b.png");
    EXPECT_EQ(after, files_only(before)) << "the first file was moved back";
}

TEST(OrganizerRun, AFailedRemovalTakesBackThatLinkAndEveryEarlierMove) {
    Fixture f;
    auto const before = snapshot(f.root);
    auto plan = preview(f.root);
    ScriptedCalls calls([](std::string const& op, std::string const&, int count) {
        return op == "unlink" && count == 2 ? EPERM : 0;
    });
    EXPECT_EQ(error_of(engine::execute_file_organization(plan, kJournalId, calls)),
              "Could not remove moved source " + f.at("b.png").string() + " (Operation not permitted (os error 1))");
    EXPECT_EQ(files_only(snapshot(f.root)), files_only(before));
    EXPECT_THAT(calls.log, testing::IsSupersetOf({"link:a.txt", "unlink:a.txt", "link:b.png", "unlink:b.png"}));
}

TEST(OrganizerRun, AMoveBackThatFailsIsWrittenToStandardErrorAsOneLine) {
    TempDir dir;
    auto const root = fs::canonical(dir.path());
    make_file(root / "first\nline.txt", "1");
    make_file(root / "second.txt", "2");
    auto plan = preview(root);
    // The second file's removal fails, and so does every link after it: the first cannot go back.
    ScriptedCalls calls([](std::string const& op, std::string const&, int count) {
        if (op == "unlink" && count == 2) return EPERM;
        if (op == "link" && count >= 3) return EACCES;
        return 0;
    });
    CaptureStderr();
    auto journal = engine::execute_file_organization(plan, kJournalId, calls);
    auto const err = GetCapturedStderr();
    EXPECT_EQ(error_of(journal), "Could not remove moved source " + (root / "second.txt").string() +
                                     " (Operation not permitted (os error 1))");
    EXPECT_EQ(err, "[tavrelin-organizer] a moved file could not be moved back: Could not reserve destination for " +
                       root.string() + "/first\\x0aline.txt (Permission denied (os error 13))\n");
    EXPECT_EQ(slurp(root / "Documents/first\nline.txt"), "1") << "it stays where the run put it, whole";
    EXPECT_EQ(slurp(root / "second.txt"), "2");
}

TEST(OrganizerRun, ACategorySwappedForALinkDuringTheRunCannotSendAFileOutsideTheFolder) {
    // Swaps root/Images for a link to a folder outside the root at the given call.
    struct Case {
        std::string label;
        std::string op;
        std::string name;
        std::string expected;  // empty: the run succeeds
    };
    const Case cases[] = {
        {"before its handle is opened", "open", "Images", "/Images is not a safe category folder"},
        {"before the file is linked", "link", "b.png", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir outside;
        Fixture f;
        auto plan = preview(f.root);
        fs::create_directory(f.at("Images"));
        auto swap = [&] {
            fs::rename(f.at("Images"), f.at("Images.real"));
            fs::create_directory_symlink(outside.path(), f.at("Images"));
        };
        ScriptedCalls calls([&](std::string const& op, std::string const& name, int) {
            if (op == c.op && name == c.name) swap();
            return 0;
        });
        auto journal = engine::execute_file_organization(plan, kJournalId, calls);

        EXPECT_TRUE(outside.names().empty()) << "nothing reached the outside folder";
        auto inside = names(files_only(snapshot(f.root)));
        if (c.expected.empty()) {
            ASSERT_TRUE(journal) << journal.error().text();
            // The handle opened before the swap still names the real folder, now Images.real.
            EXPECT_THAT(inside, testing::ElementsAre("Documents/a.txt", "Images", "Images.real/b.png", "PDFs/c.pdf"));
            EXPECT_EQ(error_of(engine::undo_file_organization(*journal)),
                      "Files cannot be restored because an original path is occupied");
        } else {
            EXPECT_EQ(error_of(journal), f.root.string() + c.expected);
            EXPECT_THAT(inside, testing::ElementsAre("Images", "a.txt", "b.png", "c.pdf"));
        }
    }
}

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
    auto text = [](std::string t) { return [t](UndoFixture&) { return t; }; };
    const Case cases[] = {
        {"an original name taken again", [](UndoFixture& f) { make_file(f.at("b.png"), "new"); }, text(occupied)},
        {"an original name taken by a dangling link",
         [](UndoFixture& f) { fs::create_symlink("nowhere", f.at("c.pdf")); }, text(occupied)},
        {"an organized file resized", [](UndoFixture& f) { make_file(f.at("PDFs/c.pdf"), "short"); },
         text("Files cannot be restored because an organized file changed")},
        {"an organized file replaced by a folder",
         [](UndoFixture& f) {
             fs::remove(f.at("Images/b.png"));
             fs::create_directory(f.at("Images/b.png"));
         },
         text("Files cannot be restored because an organized file changed")},
        {"an organized file deleted", [](UndoFixture& f) { fs::remove(f.at("Documents/a.txt")); },
         [](UndoFixture& f) {
             return "Could not recheck organized file " + f.at("Documents/a.txt").string() +
                    " (No such file or directory (os error 2))";
         }},
        {"a category folder swapped for a link",
         [](UndoFixture& f) {
             fs::rename(f.at("Images"), f.at("Images.real"));
             fs::create_directory_symlink(f.at("Images.real"), f.at("Images"));
         },
         text(occupied)},
        {"journal: another valid category", [](UndoFixture& f) { f.journal.moves[0].category = "Code"; },
         text(occupied)},
        {"journal: an unknown category", [](UndoFixture& f) { f.journal.moves[0].category = "Docs"; }, text(occupied)},
        {"journal: a category that climbs out",
         [](UndoFixture& f) {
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
             fs::create_directory_symlink(".", f.at("alias"));
             f.journal.root = f.at("alias") / "Images";
         },
         text("The selected organizer folder changed")},
        {"journal: version 2", [](UndoFixture& f) { f.journal.schema_version = 2; },
         text("Unsupported or empty organizer journal")},
        {"journal: no moves", [](UndoFixture& f) { f.journal.moves.clear(); },
         text("Unsupported or empty organizer journal")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        UndoFixture f;
        c.change(f);
        auto const changed_tree = snapshot(f.root);
        EXPECT_EQ(error_of(engine::undo_file_organization(f.journal)), c.expected(f));
        EXPECT_EQ(snapshot(f.root), changed_tree) << "nothing moved";
    }
}

TEST(OrganizerUndo, AnEditThatKeepsTheSizeOrOnlyTouchesTheTimeDoesNotPreventIt) {
    UndoFixture f;
    make_file(f.at("Documents/a.txt"), "ALPHA");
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
        return op == "link" && count == 2 ? EIO : 0;
    });
    EXPECT_EQ(error_of(engine::undo_file_organization(f.journal, calls)),
              "Could not reserve destination for " + f.at("b.png").string() + " (Input/output error (os error 5))");
    EXPECT_EQ(snapshot(f.root), organized) << "the folder is organized again";
    EXPECT_THAT(calls.log, testing::Contains("link:c.pdf").Times(2));
}

TEST(OrganizerUndo, FailuresOfTheRollForwardGoToStandardError) {
    UndoFixture f;
    ScriptedCalls calls([](std::string const& op, std::string const&, int count) {
        return op == "link" && count >= 2 ? EIO : 0;
    });
    CaptureStderr();
    auto undone = engine::undo_file_organization(f.journal, calls);
    auto const err = GetCapturedStderr();
    EXPECT_FALSE(undone);
    EXPECT_EQ(err, "[tavrelin-organizer] a restored file could not be organized again: Could not reserve destination "
                   "for " +
                       f.at("PDFs/c.pdf").string() + " (Input/output error (os error 5))\n");
    EXPECT_EQ(slurp(f.at("c.pdf")), "%PDF-1.7 charlie") << "restored and left there, whole";
}

}  // namespace
