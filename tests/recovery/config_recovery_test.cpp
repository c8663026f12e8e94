// Configuration recovery on real files: which documents count as damaged, which paths are refused,
// and the repair with its backup folder and roll-back.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/fs/os_error.h"
#include "src/service/config_recovery.h"
#include "tests/support/test_env.h"

namespace cr = config_recovery;
namespace fs = std::filesystem;

namespace {

using test_env::slurp;

// Exercises config_recovery against real files in a fresh temporary folder. write_file lays down
// document bytes, creating parent folders and truncating any earlier content, and Home pairs a
// service home with a log that blame appends lines to. A document is confirmed only when a log
// line names its marker together with Error or error and its content fails document_is_sound;
// regular_document refuses links, files that are not regular and a home that is not a real
// directory. repair moves each confirmed document into a new config-recovery- folder inside the
// home, and when a move fails it tries to move earlier documents back and reports whether that
// roll-back completed.
void write_file(fs::path const& path, std::string const& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

// A private folder holding the service home ("harness") and a service log.
class Home {
public:
    // Members initialise in declaration order, so root already holds temp's path here. Only the
    // home folder is created; the log file first appears when blame is called.
    Home() {
        home = root / "harness";
        log = root / "farowend-harness.log";
        fs::create_directories(home);
    }

    // Opens in append and binary mode, so a line ending in \r reaches the log as a CRLF line. Each
    // call adds exactly one newline.
    void blame(std::string const& line) {
        std::ofstream file(log, std::ios::binary | std::ios::app);
        file << line << "\n";
    }
    // Returns the documents the library confirms as damaged, in the library's own order.
    [[nodiscard]] std::vector<std::string> listed() const { return cr::repairable_documents(home, log); }
    // Only direct children of home whose names start with config-recovery- are counted, so a
    // backup folder made anywhere else is not seen here.
    [[nodiscard]] std::vector<fs::path> backups() const {
        std::vector<fs::path> found;
        for (auto const& entry : fs::directory_iterator(home))
            if (entry.path().filename().string().starts_with("config-recovery-")) found.push_back(entry.path());
        return found;
    }

    // Declared before root so that root's initialiser can read temp.path().
    test_env::TempDir temp;
    fs::path root = temp.path();
    fs::path home;
    fs::path log;
};

using Strings = std::vector<std::string>;

}  // namespace

// Soundness depends on the path. A YAML document must be empty, comment-only, null (~ or a bare
// ---) or a single mapping, while the JSON product state must be exactly one object. So "" is
// sound as YAML but damaged as JSON, and "- 1" is damaged because its top level is a sequence.
TEST(DocumentSoundness, FollowsTheDocumentKind) {
    struct Case {
        std::string relative;
        std::string content;
        bool sound;
    };
    // The length argument in the tab, comma and NUL case keeps the two embedded NUL bytes, which
    // the char* constructor would stop at.
    const Case cases[] = {
        {"settings.yaml", "", true},
        {"settings.yaml", "# only a comment\n", true},
        {"settings.yaml", "a: 1\n", true},
        {"settings.yaml", "~\n", true},
        {"settings.yaml", "---\n", true},
        {"settings.yaml", "a: [1, 2\n", false},  // flow sequence never closed
        {"settings.yaml", "- 1\n- 2\n", false},
        {"settings.yaml", "just a scalar\n", false},
        {"settings.yaml", "a: 1\n---\nb: 2\n", false},  // two documents
        // A stray top-level comma: the reader once took it for endless empty documents until memory ran out.
        {"settings.yaml", ",", false},
        {"settings.yaml", "{a: 1},\n", false},
        {"settings.yaml", std::string("\t,\0\0 ", 5), false},
        {".credentials.yaml", "token: x\n", true},
        {".credentials.yaml", "{unclosed: 1\n", false},
        {"tavrelin/product-state.json", "{}", true},
        {"tavrelin/product-state.json", "{\"a\": [1]}", true},
        {"tavrelin/product-state.json", "[]", false},
        {"tavrelin/product-state.json", "null", false},
        {"tavrelin/product-state.json", "{", false},
        {"tavrelin/product-state.json", "{} {}", false},
        {"tavrelin/product-state.json", "", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.relative + ": " + c.content);
        EXPECT_EQ(cr::document_is_sound(c.relative, c.content), c.sound);
    }
}

TEST(RepairableDocuments, NeedBothTheLogLineAndDamagedContent) {
    struct Case {
        std::string name;
        std::string relative;
        std::string content;
        std::string log_line;
        Strings expected;
    };
    // The rows show the rule: the marker and Error or error must be on one line, and the content
    // must fail document_is_sound. "ERROR" alone, a marker without an error word, an error word
    // without the marker, or a sound document gives nothing, and a trailing \r still matches.
    const Case cases[] = {
        {"open flow sequence blamed", "settings.yaml", "a: [1, 2\n", "settings-file Error: bad", {"settings.yaml"}},
        {"sound mapping blamed", "settings.yaml", "port: 3080\n", "settings-file Error: bad", {}},
        {"lower-case error", "settings.yaml", "- 1\n", "failed to load settings-file: parse error", {"settings.yaml"}},
        {"marker without error", "settings.yaml", "- 1\n", "loaded settings-file", {}},
        {"ERROR in capitals only", "settings.yaml", "- 1\n", "settings-file ERROR", {}},
        {"error without marker", "settings.yaml", "- 1\n", "settings Error", {}},
        {"CRLF line", "settings.yaml", "- 1\n", "settings-file Error\r", {"settings.yaml"}},
        {"credentials", ".credentials.yaml", "[\n", "credentials-local error", {".credentials.yaml"}},
        {"product state array", "tavrelin/product-state.json", "[]", "tavrelin-product-state Error", {"tavrelin/product-state.json"}},
        {"product state null", "tavrelin/product-state.json", "null", "tavrelin-product-state Error", {"tavrelin/product-state.json"}},
        {"product state object", "tavrelin/product-state.json", "{}", "tavrelin-product-state Error", {}},
        {"blamed document missing", "", "", "settings-file Error", {}},
    };
    // Each row gets its own Home, so no log line or document carries over between rows.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        // An empty relative writes nothing, so the blamed document is missing.
        if (!c.relative.empty()) write_file(home.home / c.relative, c.content);
        // A neutral line goes first, so the blamed line is never the log's first line.
        home.blame("fwh: starting");
        home.blame(c.log_line);
        EXPECT_EQ(home.listed(), c.expected);
    }
}

// The log blames the product state first and settings last, yet the result lists settings,
// credentials, then product state. The order therefore comes from the library's document list, not
// from the log.
TEST(RepairableDocuments, KeepTableOrderWhateverTheLogOrder) {
    Home home;
    write_file(home.home / "tavrelin" / "product-state.json", "[]");
    write_file(home.home / ".credentials.yaml", "[");
    write_file(home.home / "settings.yaml", "- x");
    home.blame("tavrelin-product-state error");
    home.blame("credentials-local error");
    home.blame("settings-file error");
    EXPECT_EQ(home.listed(), (Strings{"settings.yaml", ".credentials.yaml", "tavrelin/product-state.json"}));
}

// settings.yaml holds a sequence and is therefore damaged, yet without a readable log nothing is
// confirmed.
TEST(RepairableDocuments, NothingWithoutAReadableLog) {
    Home home;
    write_file(home.home / "settings.yaml", "- 1\n");
    EXPECT_EQ(home.listed(), Strings{});  // no log file
    fs::create_directories(home.log);       // a folder in its place
    EXPECT_EQ(home.listed(), Strings{});
}

// Only the last kByteLimit bytes of the log are read. After the first blame, exactly kByteLimit
// bytes of x follow the line, so the tail starts after it and the line falls outside.
TEST(RepairableDocuments, OnlyTheLogsLastEightMebibytesCount) {
    Home home;
    write_file(home.home / "settings.yaml", "- 1\n");
    home.blame("settings-file Error");
    {
        std::ofstream file(home.log, std::ios::binary | std::ios::app);
        file << std::string(cr::kByteLimit, 'x');  // pushes the line out of the tail by one byte and more
    }
    // The document is still damaged; only the missing confirmation keeps it off the list.
    EXPECT_EQ(home.listed(), Strings{});
    // The same line inside the tail confirms it.
    home.blame("settings-file Error");
    EXPECT_EQ(home.listed(), Strings{"settings.yaml"});
}

// The log holds 0xff, 0xfe and a lone 0xc3, which are not valid UTF-8. The marker and Error are
// still found, so invalid encoding does not block confirmation.
TEST(RepairableDocuments, AnInvalidUtf8LogStillConfirms) {
    Home home;
    write_file(home.home / "settings.yaml", "- 1\n");
    home.blame("\xff\xfe settings-file \xc3 Error");
    EXPECT_EQ(home.listed(), Strings{"settings.yaml"});
}

// YAML uses its own kYamlByteLimit, while the product state uses kByteLimit. A document exactly at
// its limit is parsed and confirmed. One byte over, settings.yaml stays a regular document but is
// never listed, while the oversized product state is refused by regular_document itself.
TEST(RepairableDocuments, DocumentSizeLimit) {
    // An open flow sequence padded to the size: never sound.
    auto damaged = [](std::size_t size) { return "[" + std::string(size - 1, ' '); };
    // damaged(n) is exactly n bytes, a '[' followed by n-1 spaces; for example, damaged(3) is "[
    // ". An open bracket is damaged as YAML and as JSON alike.
    Home home;
    home.blame("settings-file Error");
    home.blame("tavrelin-product-state Error");
    write_file(home.home / "tavrelin" / "product-state.json", damaged(cr::kByteLimit));
    write_file(home.home / "settings.yaml", damaged(cr::kYamlByteLimit));
    EXPECT_EQ(home.listed(), (Strings{"settings.yaml", "tavrelin/product-state.json"}));
    // A YAML document too large to parse is movable but never confirmed.
    write_file(home.home / "settings.yaml", damaged(cr::kYamlByteLimit + 1));
    EXPECT_EQ(home.listed(), Strings{"tavrelin/product-state.json"});
    EXPECT_TRUE(cr::regular_document(home.home, "settings.yaml"));
    write_file(home.home / "tavrelin" / "product-state.json", damaged(cr::kByteLimit + 1));
    // Both documents are now over their limits, so the list is empty even though both are blamed
    // and damaged.
    EXPECT_EQ(home.listed(), Strings{});
    auto refused = cr::regular_document(home.home, "tavrelin/product-state.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), cr::kNotRegular);
}

// Each row arranges the home, then calls regular_document. Success must return home joined with
// relative; failure must return the exact error text. A link anywhere on the path gives kLinked, a
// linked home or a home that is a file gives kHomeNotDirectory, and absence gives the ENOENT text.
// A folder or pipe gives kNotRegular, and a file where a folder is expected gives the ENOTDIR
// text.
TEST(RegularDocument, RefusesLinksAndOtherKinds) {
    struct Case {
        std::string name;
        std::function<void(Home&)> arrange;
        std::string relative;
        std::string error;
    };
    // Expected system errors are built with os_error_text in Plain format, so they follow the
    // platform's wording rather than a fixed string.
    const std::string missing = tavrelin_core::os_error_text(ENOENT, tavrelin_core::OsErrorFormat::Plain);
    const Case cases[] = {
        {"regular file", [](Home& h) { write_file(h.home / "settings.yaml", "x"); }, "settings.yaml", ""},
        {"document is a link",
         [](Home& h) {
             write_file(h.root / "outside.yaml", "- 1");
             // kLinked is expected even though the link target is a regular file with damaged
             // content.
             fs::create_symlink(h.root / "outside.yaml", h.home / "settings.yaml");
         },
         "settings.yaml", std::string(cr::kLinked)},
        {"dangling link", [](Home& h) { fs::create_symlink(h.root / "nowhere", h.home / "settings.yaml"); },
         "settings.yaml", std::string(cr::kLinked)},
        {"folder on the way is a link",
         [](Home& h) {
             write_file(h.root / "elsewhere" / "product-state.json", "[]");
             // Only the folder on the way is a link; the file inside it is regular, and the
             // refusal still follows.
             fs::create_symlink(h.root / "elsewhere", h.home / "tavrelin");
         },
         "tavrelin/product-state.json", std::string(cr::kLinked)},
        {"home is a link",
         [](Home& h) {
             fs::rename(h.home, h.root / "real-home");
             write_file(h.root / "real-home" / "settings.yaml", "x");
             // The home path itself becomes a directory symlink to the real home beside it. This
             // gives kHomeNotDirectory, not kLinked.
             fs::create_directory_symlink(h.root / "real-home", h.home);
         },
         "settings.yaml", std::string(cr::kHomeNotDirectory)},
        {"home is a file",
         [](Home& h) {
             fs::remove(h.home);
             write_file(h.home, "x");
         },
         "settings.yaml", std::string(cr::kHomeNotDirectory)},
        {"home missing", [](Home& h) { fs::remove(h.home); }, "settings.yaml", missing},
        {"document missing", [](Home&) {}, "settings.yaml", missing},
        {"document is a folder", [](Home& h) { fs::create_directories(h.home / "settings.yaml"); }, "settings.yaml",
         std::string(cr::kNotRegular)},
        {"document is a pipe", [](Home& h) { ::mkfifo((h.home / "settings.yaml").c_str(), 0600); }, "settings.yaml",
         std::string(cr::kNotRegular)},
        {"folder on the way is a file", [](Home& h) { write_file(h.home / "tavrelin", "x"); },
         "tavrelin/product-state.json", tavrelin_core::os_error_text(ENOTDIR, tavrelin_core::OsErrorFormat::Plain)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        c.arrange(home);
        auto result = cr::regular_document(home.home, c.relative);
        // An empty error marks a row that must succeed; ASSERT ends that row and prints the error
        // if it did not.
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, home.home / c.relative);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// In each row the log blames the document and its content behind the link is damaged. Still,
// listed is empty and repair returns kNothingConfirmed, the link or its target is still there, and
// no config-recovery- folder appears anywhere under the root.
TEST(Repair, LinkedDocumentsAreNeitherListedNorMoved) {
    struct Case {
        std::string name;
        std::function<void(Home&)> arrange;
        fs::path untouched;  // relative to the root: still there afterwards
    };
    const Case cases[] = {
        {"document link",
         [](Home& h) {
             h.blame("settings-file Error");
             write_file(h.root / "outside.yaml", "- 1");
             fs::create_symlink(h.root / "outside.yaml", h.home / "settings.yaml");
         },
         "harness/settings.yaml"},
        {"folder link",
         [](Home& h) {
             h.blame("tavrelin-product-state Error");
             write_file(h.root / "elsewhere" / "product-state.json", "[]");
             fs::create_symlink(h.root / "elsewhere", h.home / "tavrelin");
         },
         "elsewhere/product-state.json"},
        {"home link",
         [](Home& h) {
             h.blame("settings-file Error");
             fs::rename(h.home, h.root / "real-home");
             write_file(h.root / "real-home" / "settings.yaml", "- 1");
             fs::create_directory_symlink(h.root / "real-home", h.home);
         },
         "real-home/settings.yaml"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        c.arrange(home);
        EXPECT_EQ(home.listed(), Strings{});
        auto result = cr::repair(home.home, home.log);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), cr::kNothingConfirmed);
        // symlink_status does not follow links, so in the document-link row it checks the link
        // itself.
        EXPECT_TRUE(fs::exists(fs::symlink_status(home.root / c.untouched)));
        // The error_code overload keeps the walk from throwing. recursive_directory_iterator does
        // not follow directory symlinks by default, so the real home is walked under its own name.
        std::error_code error;
        for (auto const& entry : fs::recursive_directory_iterator(home.root, error))
            EXPECT_FALSE(entry.path().filename().string().starts_with("config-recovery-")) << entry.path();
    }
}

// A blamed but sound mapping gives kNothingConfirmed, its content stays byte for byte, and no
// backup folder is created.
TEST(Repair, NothingConfirmedLeavesTheHomeAlone) {
    Home home;
    write_file(home.home / "settings.yaml", "a: 1\n");
    home.blame("settings-file Error");
    auto result = cr::repair(home.home, home.log);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cr::kNothingConfirmed);
    EXPECT_EQ(slurp(home.home / "settings.yaml"), "a: 1\n");
    EXPECT_TRUE(home.backups().empty());
}

// settings.yaml and product-state.json are damaged and blamed, so both move. repair returns the
// backup path, which must be a direct child of home named config-recovery- plus six letters or
// digits.
TEST(Repair, MovesTheConfirmedDocumentsIntoAPrivateBackup) {
    Home home;
    write_file(home.home / "settings.yaml", "a: [1\n");
    write_file(home.home / "tavrelin" / "product-state.json", "[]");
    write_file(home.home / ".credentials.yaml", "token: sound\n");  // blamed but sound: stays
    home.blame("settings-file Error");
    home.blame("credentials-local Error");
    home.blame("tavrelin-product-state error");

    auto result = cr::repair(home.home, home.log);
    ASSERT_TRUE(result) << result.error();
    fs::path backup = *result;
    EXPECT_EQ(backup.parent_path(), home.home);
    EXPECT_TRUE(std::regex_match(backup.filename().string(), std::regex("config-recovery-[A-Za-z0-9]{6}")))
        << backup.filename();
    // lstat does not follow links, so a symlink with the backup's name would fail S_ISDIR. The
    // permission bits must be exactly 0700.
    struct stat info {};
    ASSERT_EQ(::lstat(backup.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    EXPECT_FALSE(fs::exists(home.home / "settings.yaml"));
    EXPECT_FALSE(fs::exists(home.home / "tavrelin" / "product-state.json"));
    // Only the file moves; its parent folder stays in the home.
    EXPECT_TRUE(fs::is_directory(home.home / "tavrelin"));
    EXPECT_EQ(slurp(backup / "settings.yaml"), "a: [1\n");
    // The backup is flat: the nested product state lands under its file name alone.
    EXPECT_EQ(slurp(backup / "product-state.json"), "[]");
    EXPECT_EQ(slurp(home.home / ".credentials.yaml"), "token: sound\n");
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(backup)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Strings{"product-state.json", "settings.yaml"}));

    // Nothing is damaged any more; a second repair makes no new folder.
    EXPECT_EQ(home.listed(), Strings{});
    EXPECT_EQ(cr::repair(home.home, home.log).error(), cr::kNothingConfirmed);
    EXPECT_EQ(home.backups().size(), 1u);
}

// The log line is never removed, so it confirms both rounds. Each repair makes a new folder, so
// the second round's "- 2" does not overwrite the first backup's "- 1".
TEST(Repair, EachAttemptGetsAFreshFolder) {
    Home home;
    home.blame("settings-file Error");
    write_file(home.home / "settings.yaml", "- 1");
    auto first = cr::repair(home.home, home.log);
    write_file(home.home / "settings.yaml", "- 2");
    auto second = cr::repair(home.home, home.log);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(slurp(fs::path(*first) / "settings.yaml"), "- 1");
    EXPECT_EQ(slurp(fs::path(*second) / "settings.yaml"), "- 2");
}

// repair takes an injected rename with the arguments (from_dir, from, to_dir, to) that returns an
// errno value. system_rename is the real one, so the wrapper fails only the calls it chooses.
TEST(Repair, AFailedMoveRollsBackTheMovesMade) {
    struct Case {
        std::string name;
        bool fail_move_back;
        std::string rollback_incomplete;
    };
    // rollback_incomplete is the exact text expected at the end of the error message.
    const Case cases[] = {{"clean roll-back", false, "false"}, {"move back fails too", true, "true"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        write_file(home.home / "settings.yaml", "a: [\n");
        write_file(home.home / ".credentials.yaml", "- secret\n");
        home.blame("settings-file Error");
        home.blame("credentials-local Error");
        int calls = 0;
        // The second move fails; with fail_move_back every later rename fails as well.
        auto rename = [&](int from_dir, char const* from, int to_dir, char const* to) {
            ++calls;
            // Trace: call 1 moves settings.yaml into the backup, and call 2, the credentials move,
            // fails with EXDEV. Call 3 moves settings back, which succeeds in the clean row and
            // fails when fail_move_back is set.
            if (calls == 2 || (c.fail_move_back && calls > 2)) return EXDEV;
            return cr::system_rename(from_dir, from, to_dir, to);
        };
        auto result = cr::repair(home.home, home.log, rename);
        ASSERT_FALSE(result);
        auto backups = home.backups();
        ASSERT_EQ(backups.size(), 1u);
        // The message joins the failed move's errno text, the backup path and the roll-back flag.
        // The backup folder remains even after a clean roll-back, left empty.
        EXPECT_EQ(result.error(), "Repair failed: " + tavrelin_core::os_error_text(EXDEV, tavrelin_core::OsErrorFormat::Plain) +
                                      "; backup: " + backups[0].string() + "; rollback incomplete: " + c.rollback_incomplete);
        EXPECT_EQ(slurp(home.home / ".credentials.yaml"), "- secret\n");  // never moved
        // When the move back fails, the damaged file stays in the backup rather than being
        // deleted.
        if (c.fail_move_back) {
            EXPECT_FALSE(fs::exists(home.home / "settings.yaml"));
            EXPECT_EQ(slurp(backups[0] / "settings.yaml"), "a: [\n");  // kept, never lost
        } else {
            EXPECT_EQ(slurp(home.home / "settings.yaml"), "a: [\n");
            EXPECT_TRUE(fs::is_empty(backups[0]));
        }
    }
}

// Before returning EIO, the failing rename writes a new settings.yaml. The roll-back then finds
// the name taken, keeps the new file, leaves the old content in the backup and reports the
// roll-back as incomplete.
TEST(Repair, AMoveBackNeverReplacesAFileThatAppeared) {
    Home home;
    write_file(home.home / "settings.yaml", "a: [\n");
    write_file(home.home / ".credentials.yaml", "- 1\n");
    home.blame("settings-file Error");
    home.blame("credentials-local Error");
    int calls = 0;
    auto rename = [&](int from_dir, char const* from, int to_dir, char const* to) {
        // Call 1 has already moved settings.yaml away; call 2 is the credentials move.
        if (++calls == 2) {
            write_file(home.home / "settings.yaml", "new: 1\n");  // written while the repair ran
            return EIO;
        }
        return cr::system_rename(from_dir, from, to_dir, to);
    };
    auto result = cr::repair(home.home, home.log, rename);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().ends_with("; rollback incomplete: true")) << result.error();
    EXPECT_EQ(slurp(home.home / "settings.yaml"), "new: 1\n");
    EXPECT_EQ(slurp(home.backups().at(0) / "settings.yaml"), "a: [\n");
}
