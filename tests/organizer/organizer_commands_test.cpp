/*
 * Tests the organizer's commands for planning, running, history and undo through the app's
 * dispatch, and the organizer_commands functions beneath them. Each fixture points
 * TAVRELIN_STATE_DIR at a private folder whose file-organizer subfolder holds the journals, and
 * fills a root folder with three files. A plan's id goes to the run, which writes a pending
 * journal, moves the files and completes the journal; history lists completed journals, trusting a
 * summary kept in an extended attribute only while it matches the file; undo moves files back.
 * ScriptedCalls watch or fail numbered file-system calls, and a helper child process is killed
 * part way.
 */
#include "src/app/command_table.h"
#include "src/organizer/organizer_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>

#include "core/base/random.h"
#include "organizer_test_support.h"
#include "shell/fake_app.h"
#include "tests/app/invoke_support.h"

using namespace organizer_test;
using tavrelin_core::Json;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace organizer_commands {
// Fails a task while it holds the plans' lock, which poisons it.
struct OrganizerPlansFault {
    // The throw happens while the lock is held and is caught here, so the test goes on and later
    // commands meet the lock in the state the throw left.
    static void fail_inside(OrganizerPlans& state) {
        try {
            state.m_plans.with_lock([](auto&) { throw std::runtime_error("failed inside"); });
        } catch (std::runtime_error const&) {
        }
    }
};
}  // namespace organizer_commands

namespace {

// The application as the commands see it: the organizer's state registered, the state directory
// pointed at a private folder for the test's lifetime.
class OrganizerCommands : public testing::Test {
protected:
    TempDir m_state_parent;
    // Members initialize in declaration order, and m_state, m_env and m_root each read an earlier
    // member, so this order has to stay.
    fs::path m_state = m_state_parent / "state";
    // The variable names m_state, which nothing here creates; tests that refuse early check that
    // it still does not exist.
    ScopedEnv m_env{"TAVRELIN_STATE_DIR", m_state.string()};
    TempDir m_folder;
    // canonical resolves links in the temporary folder's path; the roots the commands report are
    // compared with m_root.string().
    fs::path m_root = fs::canonical(m_folder.path());
    shell::FakeApp m_app;
    std::shared_ptr<organizer_commands::OrganizerPlans> m_plans = std::make_shared<organizer_commands::OrganizerPlans>();

    OrganizerCommands() {
        // Registering m_plans lets every dispatched command share one OrganizerPlans; the
        // poisoned-state test reaches the same object directly.
        m_app.state().manage(m_plans);
        make_file(m_root / "a.txt", "alpha");
        make_file(m_root / "b.png", "bravo");
        make_file(m_root / "c.pdf", "charlie");
    }

    shell::Reply call(std::string name, Json args = Json::object()) {
        auto captured = std::make_shared<test_support::Captured>();
        auto inv = test_support::invocation(m_app, std::move(name), std::move(args), captured);
        // Each command must be found by dispatch and answer exactly once; only then is the single
        // reply returned.
        EXPECT_TRUE(commands::dispatch_command(inv));
        EXPECT_EQ(captured->count(), 1u);
        return captured->only();
    }
    Json ok(std::string name, Json args = Json::object()) {
        auto reply = call(std::move(name), std::move(args));
        EXPECT_EQ(reply.kind, shell::Reply::Kind::Value) << reply.value.dump();
        return test_support::value_of(reply);
    }
    std::string failure(std::string name, Json args = Json::object()) {
        auto reply = call(std::move(name), std::move(args));
        EXPECT_EQ(reply.kind, shell::Reply::Kind::Error);
        // An error whose value is not a string is dumped, so a reply of the wrong kind still
        // yields text to compare.
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }
    std::string plan_id() { return ok("plan_file_organization", {{"root", m_root.string()}})["plan_id"]; }
    fs::path journals() const { return m_state / "file-organizer"; }
    // Calls that let every move through and, at the first move, copy the pending journal into
    // `pending`: the planned moves as they stand on disk before anything moved.
    ScriptedCalls capturing_pending(std::string& pending) const {
        // count is the ordinal of this kind of call. At the first rename the pending journal is
        // already on disk, so its text is copied then; returning 0 lets every call through. The
        // lambda keeps a reference to pending, which must outlive the calls.
        return ScriptedCalls([this, &pending](std::string const& op, std::string const&, int count) {
            if (op == "rename" && count == 1)
                for (auto const& name : TempDir::names_in(journals()))
                    if (name.ends_with(".pending.json")) pending = slurp(journals() / name);
            return 0;
        });
    }
};

std::vector<std::string> keys_of(Json const& object) {
    std::vector<std::string> keys;
    // Keys come in the object's own order, which the tests compare with the order the writer uses.
    for (auto const& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

mode_t mode_of(fs::path const& path) {
    struct stat metadata {};
    EXPECT_EQ(::lstat(path.c_str(), &metadata), 0);
    // lstat gives a link's own mode; the mask keeps permission, setuid, setgid and sticky bits and
    // drops the file type.
    return metadata.st_mode & 07777;
}

TEST_F(OrganizerCommands, PreviewRunHistoryAndUndoEndToEnd) {
    auto const before = snapshot(m_root);
    // Blanks and a line feed around the folder are not part of it.
    auto plan = ok("plan_file_organization", {{"root", "  " + m_root.string() + "\n"}});
    EXPECT_EQ(keys_of(plan), (std::vector<std::string>{"plan_id", "schema_version", "root", "items", "ready_count",
                                                       "conflict_count", "skipped_count"}));
    tavrelin_core::Uuid uuid;
    // The plan's id is a UUID in text form.
    ASSERT_TRUE(tavrelin_core::parse_uuid(plan["plan_id"].get<std::string>(), uuid));
    EXPECT_EQ(plan["root"], m_root.string());
    EXPECT_EQ(plan["ready_count"], 3);

    auto journal = ok("execute_file_organization", {{"planId", plan["plan_id"]}});
    EXPECT_EQ(keys_of(journal),
              (std::vector<std::string>{"schema_version", "journal_id", "root", "moves", "completed_unix_ms"}));
    // The moves are the plan's items, each with the inode of the file moved.
    auto moves = journal["moves"];
    // moves is a copy, so erasing inode leaves the reply intact; each inode must be the one now at
    // the destination, and without it each move must equal its plan item.
    for (auto& move : moves) {
        struct stat metadata {};
        ASSERT_EQ(::lstat(move["destination"].get<std::string>().c_str(), &metadata), 0);
        EXPECT_EQ(move["inode"], metadata.st_ino);
        move.erase("inode");
    }
    EXPECT_EQ(moves, plan["items"]);
    std::string const id = journal["journal_id"];
    auto const file = journals() / (id + ".json");
    // The folder is private to its owner (0700) and the journal readable and writable by the owner
    // only (0600).
    EXPECT_EQ(mode_of(journals()), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    auto const saved = slurp(file);
    // The saved file is the reply's JSON pretty-printed with two spaces, with no trailing newline.
    EXPECT_EQ(saved, journal.dump(2));
    EXPECT_TRUE(saved.starts_with("{\n  \"schema_version\": 1,\n  \"journal_id\": \"" + id + "\",\n"));
    EXPECT_TRUE(saved.ends_with("\n}"));
    // Only the completed journal remains: no pending record and no temporary file.
    EXPECT_EQ(TempDir::names_in(journals()), std::vector<std::string>{id + ".json"});

    auto history = ok("get_file_organizer_history");
    // A history row has the id, the root, how many files moved and the completion time taken from
    // the journal.
    EXPECT_EQ(history, Json::parse(R"([{"journal_id":")" + id + R"(","root":")" + m_root.string() +
                                   R"(","moved_count":3,"completed_unix_ms":)" +
                                   journal["completed_unix_ms"].dump() + "}]"));

    EXPECT_EQ(ok("undo_file_organization", {{"journalId", id}}), 3);
    EXPECT_EQ(files_only(snapshot(m_root)), before);
    // After the undo the journal is renamed .restored.json; history no longer lists it, and a
    // second undo finds no .json of that id and fails with the OS text.
    EXPECT_EQ(TempDir::names_in(journals()), std::vector<std::string>{id + ".restored.json"});
    EXPECT_EQ(ok("get_file_organizer_history"), Json::array());
    EXPECT_EQ(failure("undo_file_organization", {{"journalId", id}}),
              "Could not read the organizer journal (No such file or directory (os error 2))");
}

TEST_F(OrganizerCommands, OnlyTheNewestPreviewRunsAndOnlyOnce) {
    auto const expired = "This preview expired; create a new preview before moving files";
    // Each new plan replaces the one before, so the first id has expired; a plan that ran is used
    // up and cannot run twice.
    auto first = plan_id();
    auto second = plan_id();
    EXPECT_EQ(failure("execute_file_organization", {{"planId", first}}), expired);
    ok("execute_file_organization", {{"planId", second}});
    EXPECT_EQ(failure("execute_file_organization", {{"planId", second}}), expired);

    // A run that fails uses its plan up as well.
    make_file(m_root / "d.txt", "delta");
    auto failing = plan_id();
    // The longer text changes d.txt's size after planning; the run notices, fails, and still uses
    // up the plan.
    make_file(m_root / "d.txt", "delta, longer now");
    EXPECT_THAT(failure("execute_file_organization", {{"planId", failing}}),
                testing::EndsWith("changed after the preview; create a new preview before moving files"));
    EXPECT_EQ(failure("execute_file_organization", {{"planId", failing}}), expired);
}

TEST_F(OrganizerCommands, PreviewErrorsAreAnsweredUnchanged) {
    // The blanks around it are trimmed, so " / " is read as the filesystem root.
    EXPECT_EQ(failure("plan_file_organization", {{"root", " / "}}),
              "A filesystem root cannot be used as an organizer folder");
    make_file(m_root / "file.txt", "x");
    EXPECT_EQ(failure("plan_file_organization", {{"root", (m_root / "file.txt").string()}}),
              "The organizer root must be a real local folder, not a file or symbolic link");
}

TEST_F(OrganizerCommands, RefusesJournalIdsOutsideTheAllowedSetWithoutTouchingTheFileSystem) {
    // Each id misses the accepted form: exactly 36 bytes, each an ASCII letter, digit or hyphen.
    // The length cases sit on either side of 36, and each 36-byte one holds a single disallowed
    // byte: a slash, dot, space, underscore, part of a two-byte letter, or NUL.
    const std::string ids[] = {
        "../../etc/passwd",
        "../../../../../../../../../../../etc/passwd",  // 43 bytes
        std::string(35, 'a'),
        std::string(37, 'a'),
        "0b6f7c1e-2d3a-4b5c-8d9e/0f1a2b3c4d5e",  // 36 bytes with a slash
        "0b6f7c1e-2d3a-4b5c-8d9e.0f1a2b3c4d5e",
        "0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5 ",
        "0b6f7c1e-2d3a-4b5c-8d9e_0f1a2b3c4d5e",
        "0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d\xC3\xA9",  // 36 bytes, the last two a letter outside ASCII
        std::string("0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5\0", 36),
        "",
    };
    for (auto const& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(failure("undo_file_organization", {{"journalId", id}}), "Invalid organizer journal id");
        // organizer_journal_path refuses the same ids, so no path is built from them.
        EXPECT_FALSE(organizer_commands::organizer_journal_path(id));
    }
    EXPECT_FALSE(fs::exists(m_state)) << "the state folder was never made";
    // Neither hex digits nor hyphen positions are checked: this id has uppercase letters, letters
    // beyond f and two trailing hyphens.
    EXPECT_TRUE(organizer_commands::valid_journal_id("ABCDEFGH-ijkl-MNOP-qrst-0123456789--"));
}

TEST_F(OrganizerCommands, ARunWhoseJournalCannotBeWrittenIsUndoneAtOnce) {
    auto const before = snapshot(m_root);
    fs::create_directories(m_state);
    // A plain file where the journal folder belongs makes creating the folder fail with EEXIST;
    // the run stops and the root's files stay as they were.
    make_file(journals(), "a plain file where the folder belongs");
    auto id = plan_id();
    EXPECT_EQ(failure("execute_file_organization", {{"planId", id}}),
              "Could not create the local organizer journal folder (File exists (os error 17)); no files were changed");
    EXPECT_EQ(files_only(snapshot(m_root)), before);
}

TEST_F(OrganizerCommands, AFolderWhosePathCannotBeJournaledIsRefusedAtThePreview) {
    // A folder whose name is not UTF-8, reached through a linked parent: JSON cannot hold its path.
    fs::create_directories(m_root / "w\xFFrd/inner");
    // The root is given through this link, so its text is plain ASCII; the 0xFF byte appears only
    // once the path is resolved.
    fs::create_directory_symlink("w\xFFrd", m_root / "plain");
    make_file(m_root / "w\xFFrd/inner/a.txt", "alpha");
    auto const before = snapshot(m_root);
    // Worked index: the resolved root is m_root, a slash, "w" and then 0xFF, so the bad byte sits
    // at m_root's length plus 2.
    EXPECT_EQ(failure("plan_file_organization", {{"root", (m_root / "plain/inner").string()}}),
              "Could not encode the organizer journal ([json.exception.type_error.316] invalid UTF-8 byte at index " +
                  std::to_string(m_root.string().size() + 2) + ": 0xFF)");
    EXPECT_EQ(snapshot(m_root), before);
    // The refusal comes at the preview, so no state folder exists yet.
    EXPECT_FALSE(fs::exists(m_state));
}

TEST_F(OrganizerCommands, AJournalFolderReplacedByALinkIsRefusedAndItsTargetLeftAlone) {
    TempDir outside;
    // 0755 marks the target's mode so the test can show it was never made private through the
    // link.
    fs::permissions(outside.path(), fs::perms(0755));
    fs::create_directories(m_state);
    fs::create_directory_symlink(outside.path(), journals());
    auto const before = snapshot(m_root);

    EXPECT_EQ(failure("execute_file_organization", {{"planId", plan_id()}}),
              "Could not protect the organizer journal folder (a symbolic link is in its place); no files were changed");
    EXPECT_EQ(files_only(snapshot(m_root)), files_only(before));
    EXPECT_EQ(mode_of(outside.path()), 0755u);
    EXPECT_TRUE(outside.names().empty());
    // History refuses the same folder with its own wording instead of listing nothing.
    EXPECT_EQ(failure("get_file_organizer_history"),
              "Could not read organizer history (a symbolic link is in its place)");
}

TEST_F(OrganizerCommands, AJournalFolderFoundExistingIsMadePrivateOrRefusedWhenNotOurs) {
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> arrange;  // given the journal folder, made 0777
        std::string refused;  // the reason every command gives, or empty when the folder is used
        mode_t mode_after;
    };
    std::vector<Case> const cases = {
        {"another user's",
         [](fs::path const& folder) {
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         "belongs to another user", 0777},
        {"open to everyone", [](fs::path const&) {}, "", 0700},  // last: its run moves the files
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refused.empty() && ::geteuid() != 0) continue;  // only root can give a folder away
        fs::remove_all(m_state);
        fs::create_directories(journals());
        fs::permissions(journals(), fs::perms(0777));
        c.arrange(journals());
        auto const before = snapshot(m_root);
        auto const id = plan_id();
        if (c.refused.empty()) {
            EXPECT_EQ(ok("get_file_organizer_history"), Json::array());
            EXPECT_EQ(mode_of(journals()), 0700u) << "made private when read";
            // The folder is reopened to 0777 so the run, too, has to make it private; mode_after
            // is checked after it.
            fs::permissions(journals(), fs::perms(0777));
            ok("execute_file_organization", {{"planId", id}});
        } else {
            auto const reason = journals().string() + " " + c.refused;
            EXPECT_EQ(failure("get_file_organizer_history"), "Could not read organizer history (" + reason + ")");
            EXPECT_EQ(failure("execute_file_organization", {{"planId", id}}),
                      "Could not protect the organizer journal folder (" + reason + "); no files were changed");
            EXPECT_EQ(files_only(snapshot(m_root)), files_only(before));
            // A refused folder gets nothing written into it and keeps its mode of 0777.
            EXPECT_TRUE(TempDir::names_in(journals()).empty());
        }
        EXPECT_EQ(mode_of(journals()), c.mode_after);
    }
}

TEST_F(OrganizerCommands, AJournalHardLinkedToAFileElsewhereIsNeverRead) {
    auto const id = std::string("55555555-2222-4333-8444-555555555555");
    TempDir outside;
    write_plain(outside / "journal.json", R"({"schema_version":1,"journal_id":")" + id +
                                              R"(","root":"/r","moves":[],"completed_unix_ms":7})");
    fs::create_directories(journals());
    // The journal's name now has a link count of two, its other name outside the state folder.
    fs::create_hard_link(outside / "journal.json", journals() / (id + ".json"));
    auto const content = slurp(outside / "journal.json");

    // History skips it without an error while undo names the reason; the outside file keeps its
    // content and stays alone in its folder.
    EXPECT_EQ(ok("get_file_organizer_history"), Json::array());
    EXPECT_EQ(failure("undo_file_organization", {{"journalId", id}}),
              "Could not read the organizer journal (more than one link, a file elsewhere)");
    EXPECT_EQ(slurp(outside / "journal.json"), content);
    EXPECT_EQ(outside.names(), std::vector<std::string>{"journal.json"});
}

TEST_F(OrganizerCommands, LinksInThePlaceOfJournalFilesAreNeverFollowed) {
    auto const id = std::string("0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e");
    tavrelin_core::file_organizer::OrganizationJournal journal;
    journal.journal_id = id;
    journal.root = m_root;
    struct Case {
        std::string name;      // the link's name in the journal folder
        std::string expected;  // the error, or empty when the journal is written in the link's place
    };
    const Case cases[] = {
        {id + ".tmp", "Could not save the organizer journal (a symbolic link is in its place)"},
        {id + ".json", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir outside;
        make_file(outside / "target", "outside");
        fs::remove_all(journals());
        fs::create_directories(journals());
        fs::create_symlink(outside / "target", journals() / c.name);
        auto saved = organizer_commands::persist_organizer_journal(journal);
        if (c.expected.empty()) {
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_FALSE(fs::is_symlink(journals() / c.name)) << "the link itself was replaced";
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), c.expected);
        }
        // In both cases the link's target keeps its text and no other file appears beside it.
        EXPECT_EQ(slurp(outside / "target"), "outside");
        EXPECT_EQ(outside.names(), std::vector<std::string>{"target"});
    }
}

TEST_F(OrganizerCommands, JournalsThatAreNotRegularFilesOrTooLargeAreRefusedWithoutWaiting) {
    fs::create_directories(journals());
    auto const fifo = std::string("11111111-2222-4333-8444-555555555555");
    auto const device = std::string("22222222-2222-4333-8444-555555555555");
    auto const huge = std::string("33333333-2222-4333-8444-555555555555");
    auto const good = std::string("44444444-2222-4333-8444-555555555555");
    // Opening a FIFO for reading blocks until a writer comes, so the test returns only if this
    // journal is refused without waiting on it.
    ASSERT_EQ(::mkfifo((journals() / (fifo + ".json")).c_str(), 0600), 0);
    // A link to /dev/zero would read without end; it is refused as a link.
    fs::create_symlink("/dev/zero", journals() / (device + ".json"));
    {
        // Sparse: it takes no room, yet claims 129 MiB.
        int fd = ::open((journals() / (huge + ".json")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // 129 shifted left by 20 is 135,266,304 bytes, above the 20.5 MB limit; ftruncate makes
        // the file sparse, so it takes no disk.
        ASSERT_EQ(::ftruncate(fd, off_t{129} << 20), 0);
        ::close(fd);
    }
    write_plain(journals() / (good + ".json"), R"({"schema_version":1,"journal_id":")" + good +
                                                   R"(","root":"/r","moves":[],"completed_unix_ms":7})");

    // History skips the three bad files silently and lists the good one.
    auto history = ok("get_file_organizer_history");
    ASSERT_EQ(history.size(), 1u) << history.dump();
    EXPECT_EQ(history[0]["journal_id"], good);

    struct Case {
        std::string id;
        std::string reason;
    };
    const Case cases[] = {
        {fifo, "not a regular file"},
        {device, "a symbolic link is in its place"},
        {huge, "larger than 20.5 MB, more than any run writes"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(failure("undo_file_organization", {{"journalId", c.id}}),
                  "Could not read the organizer journal (" + c.reason + ")");
    }
}

TEST_F(OrganizerCommands, ARunRecordsItsPlannedMovesBeforeTheFirstMove) {
    // The plan comes straight from the engine, so run_with_journal gets a plan that no command has
    // used up.
    auto plan = tavrelin_core::file_organizer::plan_file_organization(m_root.native()).value();
    std::vector<std::string> seen;
    Json pending;
    ScriptedCalls calls([&](std::string const& op, std::string const&, int count) {
        if ((op == "rename") && count == 1) {
            seen = TempDir::names_in(journals());
            // seen.at(0) must be the pending file, the only name there at that moment, as checked
            // after the run.
            pending = Json::parse(slurp(journals() / seen.at(0)));
        }
        return 0;
    });
    auto journal = organizer_commands::run_with_journal(plan, calls);
    ASSERT_TRUE(journal) << journal.error();
    auto const id = journal->journal_id;
    EXPECT_EQ(seen, std::vector<std::string>{id + ".pending.json"}) << "before the first move";
    EXPECT_EQ(pending["moves"].size(), 3u);
    // The pending record lists all three planned moves with a completion time of 0.
    EXPECT_EQ(pending["completed_unix_ms"], 0);
    EXPECT_EQ(TempDir::names_in(journals()), std::vector<std::string>{id + ".json"}) << "after the last";
}

// The general JSON writer's pretty text of a journal, as journals were first written.
std::string general_writer_text(tavrelin_core::file_organizer::OrganizationJournal const& journal) {
    return tavrelin_core::file_organizer::to_json(journal).dump(2, ' ', false, Json::error_handler_t::strict);
}

TEST_F(OrganizerCommands, JournalFilesAreTheGeneralWritersBytesForHostileNames) {
    std::string every_control;
    for (char c = 1; c < 0x20; ++c) every_control += c;
    // Each name is valid UTF-8 that needs escaping, or carries characters the writer must pass
    // through unchanged.
    std::vector<std::string> const hostile = {
        "say \"hi\".txt", "back\\slash\\\\.png", every_control + ".pdf", "\x7f~.mp3", "\\u0000\\n.zip",
        "caf\xC3\xA9 \xE6\x97\xA5\xE2\x80\xA8.csv", "\xF0\x9F\x98\x80\xEF\xBB\xBF.mov",
    };
    // A name that is not UTF-8 is no item of a preview: it stays where it is and no journal holds it.
    std::string const not_utf8 = "bad\xFF\xC3.txt";
    // Its content is checked each round to show the run never touched it.
    make_file(m_root / not_utf8, "kept");
    // The first run finds no journal folder and writes both files whole; later runs write them
    // while the files are checked and moved.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each file's content is its own name.
        for (auto const& name : hostile) make_file(m_root / name, name);
        auto plan = tavrelin_core::file_organizer::plan_file_organization(m_root.native()).value();
        if (round == 0) {
            EXPECT_EQ(plan.skipped_count, 1u);  // later the category folders are skipped too
        }
        std::string pending;
        auto calls = capturing_pending(pending);
        std::string answer;
        // answer receives text that must equal the JSON text of the returned journal.
        auto journal = organizer_commands::run_with_journal(plan, calls, &answer);
        ASSERT_TRUE(journal) << journal.error();
        auto const id = journal->journal_id;
        // The hostile names plus the fixture's three files; not_utf8 is not among them.
        ASSERT_EQ(journal->moves.size(), hostile.size() + 3);
        EXPECT_EQ(answer, tavrelin_core::to_json_text(tavrelin_core::file_organizer::to_json(*journal))) << "made as foretold";
        auto planned = *journal;
        planned.completed_unix_ms = 0;
        // The pending record equals the completed journal with time 0, inodes included, so each
        // move's inode was recorded before the first move.
        EXPECT_EQ(pending, general_writer_text(planned)) << "the planned moves, before the first move";
        EXPECT_EQ(slurp(journals() / (id + ".json")), general_writer_text(*journal)) << "the completed journal";
        EXPECT_EQ(mode_of(journals() / (id + ".json")), 0600u);
        // Nothing else stays: no pending file, no temporary file.
        for (auto const& name : TempDir::names_in(journals()))
            EXPECT_TRUE(name.ends_with(".json") && !name.ends_with(".pending.json")) << name;
        auto read_back = organizer_commands::load_organizer_journal(id);
        ASSERT_TRUE(read_back) << read_back.error();
        EXPECT_EQ(read_back->moves, journal->moves);
        EXPECT_EQ(read_back->completed_unix_ms, journal->completed_unix_ms);
        EXPECT_EQ(slurp(m_root / not_utf8), "kept");
        // Back for the next round, by the command.
        EXPECT_EQ(ok("undo_file_organization", {{"journalId", id}}), hostile.size() + 3);
    }
}

TEST_F(OrganizerCommands, AFileReplacedAfterThePreviewIsRecordedWithTheInodeTheRunFound) {
    // A first run makes the journal folder, so the next one writes its files early, as the preview foretells.
    auto first = organizer_commands::run_with_journal(
        tavrelin_core::file_organizer::plan_file_organization(m_root.native()).value());
    ASSERT_TRUE(first) << first.error();
    // Undone, so the three files are back for the next plan.
    ASSERT_EQ(ok("undo_file_organization", {{"journalId", first->journal_id}}), 3);

    auto plan = tavrelin_core::file_organizer::plan_file_organization(m_root.native()).value();
    // Another file of the same size and time takes the name: the run accepts it, under its own inode.
    struct stat before {};
    ASSERT_EQ(::lstat((m_root / "b.png").c_str(), &before), 0);
    // The new file has b.png's size and modification time, and renaming it over b.png gives the
    // name a new inode while size and time still match the plan.
    make_file(m_root / "b.new", "bravo", before.st_mtim);
    ASSERT_EQ(::rename((m_root / "b.new").c_str(), (m_root / "b.png").c_str()), 0);
    struct stat replaced {};
    ASSERT_EQ(::lstat((m_root / "b.png").c_str(), &replaced), 0);
    ASSERT_NE(replaced.st_ino, before.st_ino);

    std::string pending;
    auto calls = capturing_pending(pending);
    std::string answer;
    auto journal = organizer_commands::run_with_journal(plan, calls, &answer);
    ASSERT_TRUE(journal) << journal.error();
    ASSERT_EQ(journal->moves.size(), 3u);
    // moves[1] is b.png's move, recorded under the inode the run found, not the one the plan saw.
    EXPECT_EQ(journal->moves[1].inode, replaced.st_ino);
    EXPECT_EQ(answer, tavrelin_core::to_json_text(tavrelin_core::file_organizer::to_json(*journal))) << "not as foretold";
    auto planned = *journal;
    planned.completed_unix_ms = 0;
    // The pending record holds that inode too, so the run read it before writing the record.
    EXPECT_EQ(pending, general_writer_text(planned));
    EXPECT_EQ(slurp(journals() / (journal->journal_id + ".json")), general_writer_text(*journal));
    for (auto const& name : TempDir::names_in(journals()))
        EXPECT_TRUE(name.ends_with(".json") && !name.ends_with(".pending.json")) << name;
}

TEST_F(OrganizerCommands, AFailedRunLeavesAJournalOnlyForFilesItCouldNotMoveBack) {
    struct Case {
        std::string label;
        ScriptedCalls::Script script;
        std::size_t listed;  // runs in the history afterwards
    };
    // Rename calls are numbered through the run and its rollback together: calls 1 and 2 move
    // a.txt and b.png, call 3 fails on c.pdf, and calls 4 and 5 move b.png and a.txt back.
    const Case cases[] = {
        {"rolled back", [](std::string const& op, std::string const&, int count) { return op == "rename" && count == 3 ? EIO : 0; }, 0},
        // The third move fails, and of the two moves back the first (b.png) fails too.
        {"b.png could not go back",
         [](std::string const& op, std::string const&, int count) { return op == "rename" && (count == 3 || count == 4) ? EIO : 0; },
         1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto plan = tavrelin_core::file_organizer::plan_file_organization(m_root.native()).value();
        ScriptedCalls calls(c.script);
        // Whatever the run prints on stderr is captured and dropped.
        CaptureStderr();
        auto journal = organizer_commands::run_with_journal(plan, calls);
        (void)GetCapturedStderr();
        // Every scripted failure makes the run fail, whether or not its rollback succeeds.
        ASSERT_FALSE(journal);
        // Settled by the run itself: the record of its planned moves is gone.
        for (auto const& name : TempDir::names_in(journals())) EXPECT_FALSE(name.ends_with(".pending.json")) << name;
        auto history = ok("get_file_organizer_history");
        // A full rollback leaves no journal; a file that could not go back leaves one listing only
        // that move.
        ASSERT_EQ(history.size(), c.listed);
        if (c.listed == 0) continue;
        EXPECT_EQ(history[0]["moved_count"], 1);
        EXPECT_EQ(ok("undo_file_organization", {{"journalId", history[0]["journal_id"]}}), 1);
        EXPECT_THAT(names(files_only(snapshot(m_root))), testing::ElementsAre("a.txt", "b.png", "c.pdf"));
    }
}

TEST_F(OrganizerCommands, UndoRefusesAJournalOfAnotherIdentityOrUnreadableContent) {
    fs::create_directories(journals());
    auto const id = std::string("0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e");
    auto const other = std::string("11111111-2222-4333-8444-555555555555");
    // The file is named after id but holds another journal_id, which undo must refuse.
    write_plain(journals() / (id + ".json"), R"({"schema_version":1,"journal_id":")" + other +
                                                 R"(","root":"/tmp","moves":[],"completed_unix_ms":1})");
    EXPECT_EQ(failure("undo_file_organization", {{"journalId", id}}), "Organizer journal identity mismatch");
    // A repeated key fails decoding with the reader's own message.
    write_plain(journals() / (id + ".json"), R"({"schema_version":1,"schema_version":1})");
    EXPECT_EQ(failure("undo_file_organization", {{"journalId", id}}),
              "Could not decode the organizer journal (duplicate key \"schema_version\")");
}

TEST_F(OrganizerCommands, AFailedUndoLeavesTheJournalListed) {
    auto journal = ok("execute_file_organization", {{"planId", plan_id()}});
    std::string const id = journal["journal_id"];
    // A new file at b.png's old name makes the undo fail; the journal stays under its name and
    // listed, and Images/b.png keeps its content.
    make_file(m_root / "b.png", "a new file under the old name");
    EXPECT_EQ(failure("undo_file_organization", {{"journalId", id}}),
              "Files cannot be restored because an original path is occupied");
    EXPECT_EQ(TempDir::names_in(journals()), std::vector<std::string>{id + ".json"});
    EXPECT_EQ(ok("get_file_organizer_history").size(), 1u);
    EXPECT_EQ(slurp(m_root / "Images/b.png"), "bravo");
}

TEST_F(OrganizerCommands, HistoryListsTheNewestTwentyAndSkipsFilesThatAreNotJournals) {
    fs::create_directories(journals());
    auto id_of = [](int n) {
        char text[37];
        // n printed as eight digits fills the id's first group; the buffer holds 36 bytes and the
        // terminator.
        std::snprintf(text, sizeof text, "%08d-0000-4000-8000-000000000000", n);
        return std::string(text);
    };
    auto journal = [&](std::string const& id, std::uint64_t completed, std::string const& moves) {
        return R"({"schema_version":1,"journal_id":")" + id + R"(","root":"/r","moves":)" + moves +
               R"(,"completed_unix_ms":)" + std::to_string(completed) + "}";
    };
    // Moves without a `reason` key read normally.
    std::string const one_move =
        R"([{"source":"/r/a.txt","destination":"/r/Documents/a.txt","category":"Documents","size_bytes":1,"modified_unix_ms":2,"status":"ready"}])";
    // Times out of order with the names: 1000, 1007, 1014, ... modulo 25 steps.
    for (int n = 0; n < 25; ++n)
        write_plain(journals() / (id_of(n) + ".json"), journal(id_of(n), 1000 + (n * 7) % 25, one_move));
    // Newer than all of them, but not journals the history may list.
    write_plain(journals() / (id_of(90) + ".json"), journal(id_of(91), 5000, "[]"));  // another identity
    // None of these may be listed: a missing completion time, a repeated key, a .tmp or
    // .restored.json name, an id one byte short, a dot for a hyphen, text that is not JSON, and a
    // folder.
    write_plain(journals() / (id_of(92) + ".json"),
                R"({"schema_version":1,"journal_id":")" + id_of(92) + R"(","root":"/r","moves":[]})");
    write_plain(journals() / (id_of(93) + ".json"),
                R"({"schema_version":1,"schema_version":1,"journal_id":")" + id_of(93) +
                    R"(","root":"/r","moves":[],"completed_unix_ms":5000})");
    write_plain(journals() / (id_of(94) + ".tmp"), journal(id_of(94), 5000, "[]"));
    write_plain(journals() / (id_of(95) + ".restored.json"), journal(id_of(95), 5000, "[]"));
    write_plain(journals() / "00000096-0000-4000-8000-00000000000.json", journal("x", 5000, "[]"));  // 40 bytes
    write_plain(journals() / "00000097.0000-4000-8000-000000000000.json", journal("00000097.0000-4000-8000-000000000000", 5000, "[]"));
    write_plain(journals() / (id_of(98) + ".json"), "not json");
    fs::create_directory(journals() / (id_of(99) + ".json"));

    auto history = ok("get_file_organizer_history");
    // 7 and 25 share no factor, so n·7 mod 25 takes each value 0 to 24 once; the times are 1000 to
    // 1024, and the twenty rows run from 1024 down to 1005.
    ASSERT_EQ(history.size(), 20u);
    for (std::size_t i = 0; i < history.size(); ++i) {
        EXPECT_EQ(history[i]["completed_unix_ms"], 1024 - i) << "newest first";
        EXPECT_EQ(history[i]["moved_count"], 1);
        // Every row has exactly these four keys in this order.
        EXPECT_EQ(keys_of(history[i]),
                  (std::vector<std::string>{"journal_id", "root", "moved_count", "completed_unix_ms"}));
    }
    EXPECT_EQ(history[0]["journal_id"], id_of(7)) << "(7 * 7) % 25 == 24";
}

TEST_F(OrganizerCommands, HistoryWithoutAJournalFolderIsEmpty) {
    EXPECT_EQ(ok("get_file_organizer_history"), Json::array());
    EXPECT_FALSE(fs::exists(m_state));
}

TEST_F(OrganizerCommands, HistoryReadAgainFollowsEveryChangeOfItsJournals) {
    fs::create_directories(journals());
    auto id_of = [](int n) {
        char text[37];
        std::snprintf(text, sizeof text, "%08d-0000-4000-8000-000000000000", n);
        return std::string(text);
    };
    // tail goes after the completion time, so a step can add a misleading key there.
    auto journal = [](std::string const& id, std::uint64_t completed, int moves, std::string const& tail = "") {
        std::string list;
        for (int i = 0; i < moves; ++i)
            list += std::string(i ? "," : "") +
                    R"({"source":"/r/a.txt","destination":"/r/Documents/a.txt","category":"Documents","size_bytes":1,"modified_unix_ms":2,"status":"ready"})";
        return R"({"schema_version":1,"journal_id":")" + id + R"(","root":"/r","moves":[)" + list +
               R"(],"completed_unix_ms":)" + std::to_string(completed) + tail + "}";
    };
    // listed collects id and count pairs in the history's order.
    auto listed = [&] {
        std::vector<std::pair<std::string, std::uint64_t>> rows;
        for (auto const& row : ok("get_file_organizer_history")) rows.emplace_back(row["journal_id"], row["moved_count"]);
        return rows;
    };
    // Three journals of one move each, completed at 100, 101 and 102, list newest first.
    for (int n = 0; n < 3; ++n) write_plain(journals() / (id_of(n) + ".json"), journal(id_of(n), 100 + n, 1));
    using Rows = std::vector<std::pair<std::string, std::uint64_t>>;
    ASSERT_EQ(listed(), (Rows{{id_of(2), 1}, {id_of(1), 1}, {id_of(0), 1}}));

    struct Step {
        std::string label;
        std::function<void()> change;
        Rows expected;
    };
    Step const steps[] = {
        {"a journal rewritten with more moves", [&] { write_plain(journals() / (id_of(1) + ".json"), journal(id_of(1), 101, 4)); },
         {{id_of(2), 1}, {id_of(1), 4}, {id_of(0), 1}}},
        {"a journal replaced by a newer run of the same name",
         [&] {
             // Written under another name and renamed over, so the journal's name gets a new file
             // with time 500 and two moves.
             write_plain(journals() / "next", journal(id_of(0), 500, 2));
             fs::rename(journals() / "next", journals() / (id_of(0) + ".json"));
         },
         {{id_of(0), 2}, {id_of(2), 1}, {id_of(1), 4}}},
        {"a journal gone", [&] { fs::remove(journals() / (id_of(2) + ".json")); }, {{id_of(0), 2}, {id_of(1), 4}}},
        {"a journal damaged", [&] { write_plain(journals() / (id_of(1) + ".json"), "{damaged"); }, {{id_of(0), 2}}},
        // Its end states 9000 inside a key of its own; its time is 50, and it is listed by that.
        {"a journal whose end misleads",
         [&] { write_plain(journals() / (id_of(3) + ".json"), journal(id_of(3), 50, 1, R"(,"a\"completed_unix_ms":9000)")); },
         {{id_of(0), 2}, {id_of(3), 1}}},
        {"a new journal", [&] { write_plain(journals() / (id_of(4) + ".json"), journal(id_of(4), 700, 3)); },
         {{id_of(4), 3}, {id_of(0), 2}, {id_of(3), 1}}},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.label);
        step.change();
        EXPECT_EQ(listed(), step.expected);
        // The second read must list the same rows as the first, with nothing changed between them.
        EXPECT_EQ(listed(), step.expected) << "read again, unchanged";
    }
}

// The summary kept beside a journal file, or none.
std::optional<tavrelin_core::file_organizer::JournalSummary> summary_of(fs::path const& file) {
    // 64 KiB is more than a summary needs; a missing attribute, or one larger than the buffer,
    // makes getxattr return -1 and gives no summary.
    char text[65'536];
    auto length = ::getxattr(file.c_str(), tavrelin_core::file_organizer::kJournalSummaryAttribute, text, sizeof text);
    if (length < 0) return std::nullopt;
    auto summary = tavrelin_core::file_organizer::read_journal_summary(std::string_view(text, static_cast<std::size_t>(length)));
    if (!summary) return std::nullopt;
    return *summary;
}

std::int64_t modified_ns_of(fs::path const& file) {
    struct stat metadata {};
    EXPECT_EQ(::stat(file.c_str(), &metadata), 0);
    // Seconds and nanoseconds joined into one count of nanoseconds, the unit of modified_ns.
    return metadata.st_mtim.tv_sec * 1'000'000'000LL + metadata.st_mtim.tv_nsec;
}

// Sets the summary kept beside a journal file to `text`, as it stands.
void set_summary(fs::path const& file, std::string const& text) {
    ASSERT_EQ(::setxattr(file.c_str(), tavrelin_core::file_organizer::kJournalSummaryAttribute, text.data(), text.size(), 0),
              0);
}

// Puts a file's modification time back to `modified_ns`.
void put_time_back(fs::path const& file, std::int64_t modified_ns) {
    // UTIME_OMIT leaves the access time; the modification time is split back into seconds and
    // nanoseconds, so 1,765,000,000,123,456,789 ns gives 1,765,000,000 s and 123,456,789 ns.
    timespec const times[2] = {{0, UTIME_OMIT}, {modified_ns / 1'000'000'000, modified_ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Overwrites the moves of a journal file written whole, past the first move's opening and before
// the last one's closing, with as many spaces, and puts its time back: its head, end, size and
// time are as they were, and it no longer reads as a journal.
void blank_moves(fs::path const& file) {
    auto const modified = modified_ns_of(file);
    auto text = slurp(file);
    // The key text "moves": [ is 10 bytes; 10 more step over a newline, four spaces, the first
    // move's brace, a newline and three of the six spaces indenting its first key. to is the
    // newline before the last move's closing brace, so both brackets and the outer braces stay.
    auto const from = text.find("\"moves\": [") + 20, to = text.rfind("\n    }");
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(to), ' ');
    write_plain(file, text);
    // Rewriting changed the modification time; putting it back makes size and time agree with the
    // summary again.
    put_time_back(file, modified);
}

TEST_F(OrganizerCommands, EveryJournalWrittenCarriesTheSummaryOfItsFile) {
    // A run's journal (written ahead, then finished) and one written whole.
    auto run = ok("execute_file_organization", {{"planId", plan_id()}});
    std::string const run_id = run["journal_id"];
    tavrelin_core::file_organizer::OrganizationJournal written;
    written.journal_id = "0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e";
    written.root = "/home/someone/\u4E0B\u8F7D";
    written.completed_unix_ms = 42;
    written.moves.resize(2, {"/s/a", "/s/Other/a", "Other", 1, 2, tavrelin_core::file_organizer::OrganizationStatus::Ready,
                             std::nullopt, 7});
    ASSERT_TRUE(organizer_commands::persist_organizer_journal(written));
    for (std::string const& id : {run_id, written.journal_id}) {
        SCOPED_TRACE(id);
        auto const file = journals() / (id + ".json");
        auto journal = organizer_commands::load_organizer_journal(id);
        ASSERT_TRUE(journal) << journal.error();
        auto summary = summary_of(file);
        ASSERT_TRUE(summary);
        // The stored summary must equal one computed from the loaded journal with the file's
        // present size and modification time in ns.
        EXPECT_EQ(*summary, tavrelin_core::file_organizer::summarize_journal(*journal, fs::file_size(file), modified_ns_of(file)));
    }
    // The run moved the fixture's three files.
    EXPECT_EQ(summary_of(journals() / (run_id + ".json"))->moved_count, 3u);
}

TEST_F(OrganizerCommands, HistoryListsFromSummariesThatHoldAndReadsEveryOtherJournalInFull) {
    namespace engine = tavrelin_core::file_organizer;
    auto const file_of = [&](std::string const& id) { return journals() / (id + ".json"); };
    struct Case {
        std::string label;
        std::function<void(fs::path const& file)> change;  // done to a journal of two moves, written whole
        std::optional<std::uint64_t> listed;               // its moved_count in the history, or left out
    };
    // A summary is used only while it names this journal and the file's size and time still match;
    // otherwise the file is read in full and listed only if it loads. Truncation and the damaged
    // byte fail that read, the rewrite lists its one remaining move, and a second link keeps the
    // journal out whatever it holds.
    Case const cases[] = {
        {"as written", [](fs::path const&) {}, 2},
        {"truncated", [](fs::path const& file) { fs::resize_file(file, fs::file_size(file) - 40); }, std::nullopt},
        {"a byte of its moves damaged in place",
         [](fs::path const& file) {
             int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
             // 0x01 is a raw control character, never valid in JSON text, so the file cannot load
             // wherever the byte lands; the write also changes the file's time.
             ASSERT_EQ(::pwrite(fd, "\x01", 1, 200), 1);
             ::close(fd);
         },
         std::nullopt},
        {"its summary damaged", [&](fs::path const& file) { set_summary(file, "{\"journal_id\":"); }, 2},
        {"its summary for another journal",
         [&](fs::path const& file) {
             auto summary = summary_of(file).value();
             summary.journal_id = "ffffffff-2d3a-4b5c-8d9e-0f1a2b3c4d5e";
             summary.moved_count = 9;
             set_summary(file, engine::journal_summary_text(summary));
         },
         2},
        {"rewritten by another writer, its old summary kept",
         [&](fs::path const& file) {
             auto journal = organizer_commands::load_organizer_journal(file.filename().string().substr(0, 36)).value();
             journal.moves.pop_back();
             // The file is rewritten in place, keeping its inode and its extended attribute, so
             // the old summary stays while size and time change.
             std::ofstream(file, std::ios::trunc) << engine::to_json(journal).dump();
         },
         1},
        {"hard-linked", [&](fs::path const& file) { fs::create_hard_link(file, m_state_parent / "elsewhere"); },
         std::nullopt},
        {"without a summary, as older code wrote it", [](fs::path const& file) {
             // Without the attribute, history reads the file in full and still lists both moves.
             ASSERT_EQ(::removexattr(file.c_str(), engine::kJournalSummaryAttribute), 0);
         }, 2},
        // What the summary of an unchanged file says, its head and end agreeing, is listed without
        // reading the moves: here they were replaced with as many bytes and the file's time put back.
        {"its moves replaced, its size and time kept", blank_moves, 2},
    };
    // Journals are written through persist_organizer_journal, which also stores their summaries.
    auto const write_journal = [&](std::string const& id, std::uint64_t completed) {
        engine::OrganizationJournal journal;
        journal.journal_id = id;
        journal.root = m_root;
        journal.completed_unix_ms = completed;
        journal.moves.resize(2, {m_root / "a", m_root / "Other/a", "Other", 1, 2, engine::OrganizationStatus::Ready,
                                 std::nullopt, 7});
        ASSERT_TRUE(organizer_commands::persist_organizer_journal(journal));
    };
    // Newer than every case: the newest run is always read in full, the others may be listed from
    // their summaries.
    auto const newest = tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4());
    // The newest journal is completed at 1,000,000 and each case at 1001, 1002 and on, so a case
    // always comes second.
    write_journal(newest, 1'000'000);
    std::uint64_t completed = 1000;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const id = tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4());
        write_journal(id, ++completed);
        ASSERT_TRUE(summary_of(file_of(id)));
        c.change(file_of(id));
        auto history = ok("get_file_organizer_history");
        // Rows are found by id, since journals of earlier cases stay listed too.
        auto row = std::find_if(history.begin(), history.end(), [&](Json const& r) { return r["journal_id"] == id; });
        if (!c.listed) {
            EXPECT_EQ(row, history.end()) << history.dump();
            continue;
        }
        ASSERT_NE(row, history.end()) << history.dump();
        EXPECT_EQ(*row, (Json{{"journal_id", id}, {"root", m_root.string()}, {"moved_count", *c.listed},
                              {"completed_unix_ms", completed}}));
        EXPECT_EQ(history[0]["journal_id"], newest);
        EXPECT_EQ(history[1]["journal_id"], id) << "newest first";
    }
}

// The journal folder holds the user's last run and a stranger's file under a journal's name, with a
// summary beside it. The history lists what the files themselves say and only journals that load:
// its first row, the run the screen offers to undo, always loads, and the real run stays undoable.
TEST_F(OrganizerCommands, HistoryListsWhatJournalsSayAndOffersToUndoOnlyOneThatLoads) {
    namespace engine = tavrelin_core::file_organizer;
    // A fixed 36-byte id, so each case's file takes the same name.
    std::string const stranger = "00000000-0000-4000-8000-00000000000a";
    auto const file = journals() / (stranger + ".json");
    auto const elsewhere = m_root / "elsewhere";
    // A journal of two moves written whole with its summary, completed `offset` ms from the real run.
    auto const write_stranger = [&](std::uint64_t real_time, std::int64_t offset, fs::path const& root) {
        engine::OrganizationJournal journal;
        journal.journal_id = stranger;
        journal.root = root;
        // A negative offset converts to a huge unsigned value, and unsigned addition wraps modulo
        // 2^64: offset -1000 gives real_time - 1000.
        journal.completed_unix_ms = real_time + static_cast<std::uint64_t>(offset);
        journal.moves.resize(2, {root / "a", root / "Other/a", "Other", 1, 2, engine::OrganizationStatus::Ready,
                                 std::nullopt, 7});
        ASSERT_TRUE(organizer_commands::persist_organizer_journal(journal));
    };
    // The file's summary changed by `change`, still naming the file's present size and time.
    auto const resummarize = [&](std::function<void(engine::JournalSummary&)> const& change) {
        auto summary = summary_of(file).value();
        change(summary);
        // Size and time are set last so the summary agrees with the file again and only the field
        // edited by change is false.
        summary.file_size = fs::file_size(file);
        summary.modified_ns = modified_ns_of(file);
        set_summary(file, engine::journal_summary_text(summary));
    };
    // A journal completed `offset` ms from the real run, its last 40 bytes cut off.
    auto const cut_short = [&](std::int64_t offset) {
        // offset is captured by value, since the returned function outlives this call.
        return [&, offset](std::uint64_t real_time) {
            write_stranger(real_time, offset, m_root);
            // 40 bytes off the end leave text that cannot load; the summary is then made to match
            // the shortened file.
            fs::resize_file(file, fs::file_size(file) - 40);
            resummarize([](auto&) {});
        };
    };
    enum class Listed { No, AfterTheRealRun, First };
    struct Case {
        std::string label;
        std::function<void(std::uint64_t real_time)> make;
        Listed listed;               // the stranger's row, with what its file says, while the real run is there
        std::int64_t offset = 0;     // its completion time from the real run's
        fs::path root;               // and its folder, as the file says them
        bool loads = false;          // listed once the real run is undone, the stranger then the newest
    };
    Case const cases[] = {
        {"nothing but the real run", [](std::uint64_t) {}, Listed::No},
        {"a text file with a summary, claiming the newest run",
         [&](std::uint64_t real_time) {
             write_plain(file, "this is not a journal");
             // A summary matching the text file's size and time that claims 42 moves in another
             // folder, completed after the real run.
             set_summary(file, engine::journal_summary_text({stranger, "/home/someone/Important", 42, real_time + 1000,
                                                             fs::file_size(file), modified_ns_of(file)}));
         },
         Listed::No},
        {"a journal cut short, its summary made to hold, the newest", cut_short(1000), Listed::No},
        {"a journal cut short, its summary made to hold, older", cut_short(-1000), Listed::No},
        {"a summary lying about the folder",
         [&](std::uint64_t real_time) {
             write_stranger(real_time, -1000, elsewhere);
             resummarize([](auto& summary) { summary.root = "/home/someone/Important"; });
         },
         Listed::AfterTheRealRun, -1000, elsewhere, true},
        {"a summary lying about the count",
         [&](std::uint64_t real_time) {
             write_stranger(real_time, -1000, m_root);
             resummarize([](auto& summary) { summary.moved_count = 42; });
         },
         Listed::AfterTheRealRun, -1000, m_root, true},
        {"a summary lying about the time, claiming the newest run",
         [&](std::uint64_t real_time) {
             write_stranger(real_time, -1000, m_root);
             resummarize([&](auto& summary) { summary.completed_unix_ms = real_time + 1000; });
         },
         Listed::AfterTheRealRun, -1000, m_root, true},
        // The newest journal that loads is offered, with what it says.
        {"a journal newer than the real run, its summary lying about the folder",
         [&](std::uint64_t real_time) {
             write_stranger(real_time, 1000, elsewhere);
             resummarize([](auto& summary) { summary.root = "/home/someone/Important"; });
         },
         Listed::First, 1000, elsewhere, true},
        // A bounded read cannot see the moves: an older row is listed from its summary, but the
        // file is read whole before its run is offered for undo.
        {"a journal whose moves were blanked, its head, end, size and time kept",
         [&](std::uint64_t real_time) {
             write_stranger(real_time, -1000, m_root);
             // blank_moves keeps size and time, so the summary still matches and only a full read
             // finds the journal damaged.
             blank_moves(file);
         },
         Listed::AfterTheRealRun, -1000, m_root, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(journals());
        // Each case clears the journals and runs for real; the undo at its end brings the three
        // files back for the next case's plan.
        auto const run = ok("execute_file_organization", {{"planId", plan_id()}});
        std::string const real = run["journal_id"];
        std::uint64_t const real_time = run["completed_unix_ms"];
        c.make(real_time);
        Json const real_row{{"journal_id", real}, {"root", m_root.string()}, {"moved_count", 3},
                            {"completed_unix_ms", real_time}};
        Json const stranger_row{{"journal_id", stranger}, {"root", c.root.string()}, {"moved_count", 2},
                                {"completed_unix_ms", real_time + static_cast<std::uint64_t>(c.offset)}};
        Json expected = Json::array({real_row});
        if (c.listed == Listed::AfterTheRealRun) expected.push_back(stranger_row);
        if (c.listed == Listed::First) expected = Json::array({stranger_row, real_row});
        // Rows show what the journal file says, never a lying summary: its own folder, two moves
        // and its own time. A journal that cannot load is not listed at all, even when its summary
        // claims the newest run.
        EXPECT_EQ(ok("get_file_organizer_history"), expected);
        EXPECT_EQ(ok("get_file_organizer_history"), expected) << "read again, unchanged";
        EXPECT_EQ(ok("undo_file_organization", {{"journalId", real}}), 3);
        // Once the real run is undone the stranger is the newest, which is read in full, so the
        // blanked journal drops out while the ones that load remain.
        EXPECT_EQ(ok("get_file_organizer_history"), c.loads ? Json::array({stranger_row}) : Json::array());
    }
}

TEST_F(OrganizerCommands, APendingJournalLargerThanAnyRunWritesIsLeftInPlaceAndNamedOnce) {
    fs::create_directories(journals());
    auto const id = std::string("55555555-2222-4333-8444-555555555555");
    auto const pending = journals() / (id + ".pending.json");
    {
        // Sparse: it takes no room, yet claims 123 MB, as a hostile or damaged file might.
        int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // 123,000,000 bytes is above the 20,480,000-byte limit named in the message.
        ASSERT_EQ(::ftruncate(fd, off_t{123'000'000}), 0);
        ::close(fd);
    }
    CaptureStderr();
    EXPECT_EQ(ok("get_file_organizer_history"), Json::array());
    EXPECT_EQ(ok("get_file_organizer_history"), Json::array());
    auto journal = ok("execute_file_organization", {{"planId", plan_id()}});
    EXPECT_EQ(journal["moves"].size(), 3u) << "a run goes on beside it";
    EXPECT_EQ(ok("undo_file_organization", {{"journalId", journal["journal_id"]}}), 3);
    // Two history reads, a run and an undo all meet the file, and the warning must appear exactly
    // once.
    EXPECT_EQ(GetCapturedStderr(), "[tavrelin] organizer: " + id +
                                       ".pending.json is larger than 20480000 bytes, more than any run writes; it is "
                                       "left in place, unread\n")
        << "said once";
    EXPECT_EQ(fs::file_size(pending), 123'000'000u) << "left as it was";
}

TEST_F(OrganizerCommands, ARunWhoseJournalWouldBeLargerThanAnyReaderTakesMovesNothing) {
    // Paths that JSON escapes six times over (control characters): a folder near the path limit
    // and 450 files of 200-byte names give a journal of more than 20 MB, which no reader would
    // take back. The run refuses before its first move.
    fs::path root = m_root;
    // Each level adds 251 bytes, the name and a slash, while the path stays under 3,900, so the
    // root ends between 3,649 and 3,899 bytes, nearly all of them 0x01.
    std::string const level(250, '\x01');
    while (root.native().size() + level.size() + 1 < 3900) root /= level;
    fs::create_directories(root);
    for (int i = 0; i < 450; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%04d", i);
        // Each name is 196 bytes of 0x02, four digits and .txt, 204 bytes in all.
        make_file(root / (std::string(196, '\x02') + number + ".txt"), "x");
    }
    auto const before = files_only(snapshot(root));
    // Planning succeeds; only the run measures the journal and refuses.
    auto id = ok("plan_file_organization", {{"root", root.string()}})["plan_id"];
    EXPECT_EQ(failure("execute_file_organization", {{"planId", id}}),
              "Could not save the organizer journal (the record of this run would be larger than 20.5 MB); no files "
              "were changed");
    EXPECT_TRUE(files_only(snapshot(root)) == before) << "every file where it was";
    EXPECT_EQ(ok("get_file_organizer_history"), Json::array());
}

TEST_F(OrganizerCommands, APoisonedStateIsAnsweredWithoutEndingTheProcess) {
    auto id = plan_id();
    organizer_commands::OrganizerPlansFault::fail_inside(*m_plans);
    // Planning and running both answer with the same error once the lock is poisoned, and the
    // three files stay where they were.
    EXPECT_EQ(failure("plan_file_organization", {{"root", m_root.string()}}), "Organizer state is unavailable");
    EXPECT_EQ(failure("execute_file_organization", {{"planId", id}}), "Organizer state is unavailable");
    EXPECT_EQ(files_only(snapshot(m_root)).size(), 3u);
}

}  // namespace

namespace {

// Runs and undoes cut short by SIGKILL in a real child process (organizer_crash_helper), at
// several moments; afterwards the history and the undo of this process take over.
class InterruptedRuns : public OrganizerCommands {
protected:
    static constexpr int kExtraFiles = 2'000;
    // The fixture's three files plus 2,000 more: 2,003 in all.
    static constexpr int kFiles = kExtraFiles + 3;

    InterruptedRuns() {
        static constexpr char const* kExtensions[] = {"txt", "png", "pdf", "mp3", "zip", "csv", "cpp", "mov", "bin"};
        for (int i = 0; i < kExtraFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "file-%04d.%s", i, kExtensions[i % std::size(kExtensions)]);
            std::string content;
            // Each file holds 1 to 7 copies of one line, so sizes differ with i.
            for (int copy = 0; copy <= i % 7; ++copy) content += "content of " + std::string(name) + "\n";
            make_file(m_root / name, content);
        }
    }

    // How many files lie in the category folders now.
    std::size_t organized_count() const {
        std::size_t count = 0;
        // A snapshot path with a slash lies in a category folder.
        for (auto const& [name, node] : files_only(snapshot(m_root))) count += name.find('/') != std::string::npos;
        return count;
    }

    // Names ending in .pending.json; an absent journal folder means none.
    std::vector<std::string> pending_files() const {
        std::vector<std::string> pending;
        if (!fs::exists(journals())) return pending;
        for (auto const& name : TempDir::names_in(journals()))
            if (name.ends_with(".pending.json")) pending.push_back(name);
        return pending;
    }
};

// Only death by SIGKILL counts; a normal exit or another signal fails the case.
bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

TEST_F(InterruptedRuns, ARunKilledPartWayIsListedAndUndoneCompletely) {
    struct Case {
        std::string label;
        std::string kill_at;
        std::string renames;  // "link": renameat2 unavailable
        int moved;            // files moved for good when it died
    };
    // "op:N" kills the helper once N calls of that kind are done: rename:0 before any move,
    // rename:777 after 777 moves, link:500 after the 500th link and before that file's unlink.
    const Case cases[] = {
        {"after its journal, before the first move", "rename:0", "atomic", 0},
        {"after 777 moves", "rename:777", "atomic", 777},
        {"after the last move, before its journal is complete", "rename:" + std::to_string(kFiles), "atomic", kFiles},
        // The 500th file is at both names: it counts as not moved, and its new name goes.
        {"between a link and the removal of the old name", "link:500", "link", 499},
    };
    auto const before = snapshot(m_root);
    // The cases run in turn on one root; each ends with every file back, so the next starts from
    // before.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The helper runs in a child process and SIGKILL ends it with no cleanup, so the disk
        // holds what a crash leaves.
        EXPECT_TRUE(killed(run_crash_helper({"run", m_root.string(), c.kill_at, c.renames})));
        EXPECT_EQ(pending_files().size(), 1u) << "only the run's record of its planned moves";

        auto history = ok("get_file_organizer_history");
        // A history read settles the killed run: its pending record goes, and what moved becomes a
        // completed journal.
        EXPECT_TRUE(pending_files().empty()) << "settled by the history read";
        EXPECT_EQ(organized_count(), static_cast<std::size_t>(c.moved));
        if (c.moved == 0) {
            EXPECT_EQ(history, Json::array());
            EXPECT_EQ(files_only(snapshot(m_root)), files_only(before));
            continue;
        }
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0]["moved_count"], c.moved);
        EXPECT_EQ(history[0]["root"], m_root.string());
        EXPECT_EQ(ok("undo_file_organization", {{"journalId", history[0]["journal_id"]}}), c.moved);
        EXPECT_EQ(files_only(snapshot(m_root)), files_only(before)) << "every file back, byte-identical";
        EXPECT_EQ(ok("get_file_organizer_history"), Json::array());
    }
}

TEST_F(InterruptedRuns, AnEntrySwappedInBeforeAMoveCutShortIsPutBackAndTheRunUndoneWithoutIt) {
    // Right before file-0500.csv is moved, a stranger takes its name (the file itself lies aside);
    // the run carries the stranger into Spreadsheets and is killed before it can see that. The
    // settling must put the stranger back and record only the 503 files moved before it (a.txt,
    // b.png, c.pdf and file-0000 to file-0499), so that the undo restores every recorded file and
    // leaves no stranger in a category folder.
    struct Case {
        Stranger kind;
        std::string renames;
    };
    // A folder cannot be hard-linked, so without renameat2 that move fails by itself.
    const Case cases[] = {{Stranger::Folder, "atomic"}, {Stranger::Link, "atomic"}, {Stranger::File, "atomic"},
                          {Stranger::Link, "link"},     {Stranger::File, "link"}};
    std::string const name = "file-0500.csv";
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(stranger_label(c.kind)) + ", " + c.renames);
        TempDir aside;
        auto const kept = aside / name;
        auto const before = files_only(snapshot(m_root));
        // swap:1 is the kill point; the swap argument gives the file's name, the kind of stranger
        // and the path that takes the real file aside.
        EXPECT_TRUE(killed(run_crash_helper({"run", m_root.string(), "swap:1", c.renames,
                                   "swap=" + name + ":" + stranger_label(c.kind) + ":" + kept.string()})));
        ASSERT_TRUE(fs::exists(kept)) << "the file was swapped";
        struct stat stranger {};
        bool const carried = ::lstat((m_root / "Spreadsheets" / name).c_str(), &stranger) == 0;
        // With renames the stranger is always carried into Spreadsheets before the kill; with
        // links the move may not get that far.
        EXPECT_TRUE(carried || c.renames == "link") << "the stranger was moved before the kill";

        CaptureStderr();
        auto history = ok("get_file_organizer_history");
        auto const err = GetCapturedStderr();
        if (c.renames == "atomic") {
            // Only the rename mode's notice is checked; in link mode stderr is read but not
            // compared.
            EXPECT_EQ(err, "[tavrelin-organizer] an entry that took a file's name before its move was put back: " +
                               (m_root / name).string() + "\n");
        }
        struct stat back {};
        ASSERT_EQ(::lstat((m_root / name).c_str(), &back), 0);
        if (carried) {
            EXPECT_EQ(back.st_ino, stranger.st_ino) << "the stranger is back under its name";
        }
        // symlink_status does not follow links, so even a dangling link left in Spreadsheets would
        // count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_root / "Spreadsheets" / name)));
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0]["moved_count"], 503);
        EXPECT_EQ(ok("undo_file_organization", {{"journalId", history[0]["journal_id"]}}), 503);
        auto after = files_only(snapshot(m_root));
        // The name itself holds the stranger now, so it is left out of the comparison.
        after.erase(name);
        after.erase(name + "/inside.txt");  // a stranger folder's content
        for (auto const& [path, node] : after)
            EXPECT_EQ(path.find('/'), std::string::npos) << path << ": every recorded file restored, nothing else left";
        auto expected = before;
        expected.erase(name);
        EXPECT_EQ(after, expected) << "every other file back, byte-identical";

        // The stranger is removed and the kept file put back under its name, so the next case
        // starts from the same folder.
        fs::remove_all(m_root / name);
        fs::rename(kept, m_root / name);
    }
}

// Blocking work queues until the test runs it, as a busy blocking pool would hold it.
class QueuedBlockingWork final : public tavrelin_core::Executor {
public:
    // Both kinds of work go to one queue; nothing runs until run_all.
    void spawn(tavrelin_core::Task task) override { m_queue.push_back(std::move(task)); }
    void spawn_blocking(tavrelin_core::Task task) override { m_queue.push_back(std::move(task)); }
    std::size_t run_all() {
        std::size_t ran = 0;
        // Tasks run front first, and a task queued by a running task runs in the same call, since
        // the loop rechecks the queue each time.
        for (; !m_queue.empty(); ++ran) {
            auto task = std::move(m_queue.front());
            m_queue.pop_front();
            task();
        }
        return ran;
    }

private:
    std::deque<tavrelin_core::Task> m_queue;
};

TEST_F(InterruptedRuns, StartUpSettlesOnTheBlockingPoolAndTheHistoryNeverReadsAheadOfIt) {
    auto const before = snapshot(m_root);
    // The same kind of killed run is settled in two orders: by the queued start-up task first, or
    // by a history read before that task runs.
    for (bool history_first : {false, true}) {
        SCOPED_TRACE(history_first ? "the history read before the settling ran" : "the settling ran first");
        ASSERT_TRUE(killed(run_crash_helper({"run", m_root.string(), "rename:777", "atomic"})));
        auto executor = std::make_unique<QueuedBlockingWork>();
        auto& queued = *executor;
        // The app takes the executor; queued stays a valid reference while app lives.
        shell::FakeApp app(std::move(executor));
        organizer_commands::start_settling(app);
        EXPECT_EQ(pending_files().size(), 1u) << "start-up itself reads no journal";
        if (!history_first) {
            // The settling is one queued task.
            EXPECT_EQ(queued.run_all(), 1u);
            EXPECT_TRUE(pending_files().empty());
        }
        // When the history comes first the settling is still queued, so the history must settle
        // the run itself before listing it.
        auto history = ok("get_file_organizer_history");
        ASSERT_EQ(history.size(), 1u) << "settled before it was read";
        EXPECT_EQ(history[0]["moved_count"], 777);
        EXPECT_TRUE(pending_files().empty());
        queued.run_all();  // a settling that finds nothing left changes nothing
        EXPECT_EQ(ok("get_file_organizer_history"), history);
        // The undo of the settled journal moves back the 777 files the killed run moved.
        EXPECT_EQ(ok("undo_file_organization", {{"journalId", history[0]["journal_id"]}}), 777);
        EXPECT_EQ(files_only(snapshot(m_root)), files_only(before));
    }
}

TEST_F(InterruptedRuns, AnUndoKilledPartWayIsFinishedByTheNextUndo) {
    struct Case {
        std::string label;
        std::string kill_at;
        std::string renames;
    };
    const Case cases[] = {
        {"after 1000 files went back", "rename:1000", "atomic"},
        {"between a link and the removal of the organized name", "link:600", "link"},
        {"after every file went back, before its journal was marked", "rename:" + std::to_string(kFiles), "atomic"},
    };
    auto const before = snapshot(m_root);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto journal = ok("execute_file_organization", {{"planId", plan_id()}});
        std::string const id = journal["journal_id"];
        // The executed run moved all 2,003 files into category folders.
        ASSERT_EQ(organized_count(), static_cast<std::size_t>(kFiles));

        // The child undoes the journal this process wrote and is killed part way.
        EXPECT_TRUE(killed(run_crash_helper({"undo", id, c.kill_at, c.renames})));
        // Some files went back before the kill, so the count is below 2,003.
        EXPECT_LT(organized_count(), static_cast<std::size_t>(kFiles)) << "part of the undo happened";
        auto history = ok("get_file_organizer_history");
        ASSERT_EQ(history.size(), 1u) << "the run is still listed";
        EXPECT_EQ(history[0]["journal_id"], id);
        // The listed count stays the run's full count, not what is left to undo.
        EXPECT_EQ(history[0]["moved_count"], kFiles);

        // The second undo reports every file of the journal, those the killed undo had already
        // moved back included.
        EXPECT_EQ(ok("undo_file_organization", {{"journalId", id}}), kFiles);
        EXPECT_EQ(files_only(snapshot(m_root)), files_only(before)) << "every file back, byte-identical";
        EXPECT_EQ(ok("get_file_organizer_history"), Json::array());
    }
}

}  // namespace
