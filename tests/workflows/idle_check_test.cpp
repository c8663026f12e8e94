// The workflow idle check: the patch file, the run statuses and the folder structure.
#include <gtest/gtest.h>

#include <functional>

#include "tests/workflows/workflow_test_support.h"

namespace bw = bundled_workflows;
using namespace workflow_test;

namespace {

// These are the exact texts require_idle returns for each refusal. The tables compare whole
// strings, so any change of wording fails every matching case.
constexpr char kBusy[] = "WORKFLOW_UPDATE_BUSY";
constexpr char kBadPatch[] = "Cannot check workflow configuration before updating";
constexpr char kRelative[] = "Local video workspace must be absolute";
constexpr char kUnknown[] = "Unknown workflow state; update installation deferred";
constexpr char kLinked[] = "Linked workflow directories cannot be checked for updates";
constexpr char kUnreadable[] = "Cannot read workflow update metadata";

// Folds success into the word "idle", so each table case compares one string whether the check
// passes or fails.
std::string answer(fs::path const& state) {
    auto idle = bw::require_idle(state);
    return idle ? "idle" : idle.error();
}

}  // namespace

// The default workspace only ever holds a completed run here. A kBusy answer can therefore only
// come from scanning the `extra` folder that the patch entry names.
TEST(IdleCheck, PatchFileTable) {
    struct Case {
        const char* what;
        std::function<std::string(fs::path const& extra)> patch;  // nullptr: no patch file
        std::string expected;
    };
    // `extra` holds a running run; the answer shows whether that workspace was scanned.
    auto entry = [](std::string const& workspace) {
        // Builds one sequence item with the id and a nested config.workspace. The cases show only
        // this shape is honoured: the same keys in a top-level mapping (the "a mapping" case)
        // leave the answer idle.
        return "- id: tavrelin-local-video\n  config:\n    workspace: " + workspace + "\n";
    };
    // A workspace counts only when it is a text scalar. Null, empty, number, bool, hex, float,
    // infinity and mapping values are skipped as idle. Plain scalars that are texts, like "1.2.3"
    // or a quoted "42", are paths and must be absolute. Tags are disregarded, even a core !!int on
    // a path. The id must match exactly; a longer id is ignored.
    const Case cases[] = {
        {"no patch file", nullptr, "idle"},
        {"a mapping", [](fs::path const& w) { return "id: tavrelin-local-video\nconfig:\n  workspace: " + w.string() + "\n"; }, "idle"},
        {"a scalar", [](fs::path const&) { return std::string("just text\n"); }, "idle"},
        {"an empty sequence", [](fs::path const&) { return std::string("[]\n"); }, "idle"},
        {"a null document", [](fs::path const&) { return std::string("---\n"); }, "idle"},
        {"the entry", [&](fs::path const& w) { return entry(w.string()); }, kBusy},
        {"the entry among others",
         [&](fs::path const& w) { return "- id: other\n  config: {workspace: /x}\n- 7\n- [a]\n" + entry(w.string()); }, kBusy},
        // Appended, not "\"" + w.string(): GCC 12 at -O3 falsely reports -Wrestrict for that (GCC bug 105651).
        {"quoted workspace", [&](fs::path const& w) { return entry(std::string("\"").append(w.string()).append("\"")); }, kBusy},
        {"tags on document, entry, config, id and workspace",
         [](fs::path const& w) {
             // Tags sit on the document, the entry, the config, the id and the workspace. The
             // answer is still busy, so matching looks past every tag.
             return "--- !doc\n- !entry\n  id: !name tavrelin-local-video\n  config: !cfg\n    workspace: !path " +
                    w.string() + "\n";
         },
         kBusy},
        {"another id", [](fs::path const& w) { return "- id: tavrelin-local-videos\n  config:\n    workspace: " + w.string() + "\n"; }, "idle"},
        {"id that is not a text", [](fs::path const&) { return std::string("- id: 5\n  config:\n    workspace: rel\n"); }, "idle"},
        {"empty workspace", [&](fs::path const&) { return entry("\"\""); }, "idle"},
        {"null workspace", [&](fs::path const&) { return entry("~"); }, "idle"},
        {"number workspace", [&](fs::path const&) { return entry("42"); }, "idle"},
        {"bool workspace", [&](fs::path const&) { return entry("true"); }, "idle"},
        {"mapping workspace", [&](fs::path const&) { return entry("{a: 1}"); }, "idle"},
        {"no config", [](fs::path const&) { return std::string("- id: tavrelin-local-video\n"); }, "idle"},
        {"config not a mapping", [](fs::path const&) { return std::string("- id: tavrelin-local-video\n  config: /abs\n"); }, "idle"},
        {"hexadecimal workspace", [&](fs::path const&) { return entry("0x1F"); }, "idle"},
        {"float workspace", [&](fs::path const&) { return entry("-1.5e3"); }, "idle"},
        {"infinite workspace", [&](fs::path const&) { return entry("-.inf"); }, "idle"},
        {"a core tag on a path is disregarded", [&](fs::path const& w) { return entry("!!int " + w.string()); }, kBusy},
        {"version-like text is relative", [&](fs::path const&) { return entry("1.2.3"); }, kRelative},
        {"relative workspace", [&](fs::path const&) { return entry("videos/local"); }, kRelative},
        {"quoted number is a relative text", [&](fs::path const&) { return entry("\"42\""); }, kRelative},
        {"relative after a busy one: nothing is scanned first",
         [&](fs::path const& w) { return entry(w.string()) + entry("videos/local"); }, kRelative},
        {"not YAML", [](fs::path const&) { return std::string("- [unclosed\n"); }, kBadPatch},
        {"empty file", [](fs::path const&) { return std::string(); }, kBadPatch},
        {"only a comment", [](fs::path const&) { return std::string("# nothing here\n"); }, kBadPatch},
        {"two documents", [&](fs::path const& w) { return entry(w.string()) + "---\n- a\n"; }, kBadPatch},
        // The reader once took a stray top-level comma for endless empty documents until memory ran out.
        {"a stray top-level comma", [](fs::path const&) { return std::string(","); }, kBadPatch},
        {"a comma after a flow sequence", [](fs::path const&) { return std::string("[a, b],"); }, kBadPatch},
    };
    // A relative workspace is reported even when an earlier entry would be busy, so all entries
    // are validated before any scanning. An empty file, a comment-only file, two documents, and
    // stray commas all count as an unreadable patch.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        auto state = tree.root / "state";
        auto extra = tree.root / "videos";
        put_run(default_workspace(state), "run_local_1", with_status("completed"));
        put_run(extra, "run_local_9", with_status("running"));
        // The patch file is written only when the case supplies one, so a nullptr case runs with
        // no file at all.
        if (c.patch) put(patch_file(state), c.patch(extra));
        EXPECT_EQ(answer(state), c.expected);
    }
}

// When neither the patch file nor the default workspace exists, the state is idle.
TEST(IdleCheck, NoPatchFileAndNoWorkspaceIsIdle) {
    Tree tree;
    EXPECT_EQ(answer(tree.root / "state"), "idle");
    // A patch file that cannot be read for another reason than absence is a message.
    fs::create_directories(patch_file(tree.root / "state"));
    // The patch path is now a folder. Its read fails with a path-based message instead of being
    // treated as absent.
    EXPECT_EQ(answer(tree.root / "state"), patch_file(tree.root / "state").string() + " is not a regular file");
}

// Queued, paused and running are busy. Failed, completed, cancelled and waiting_approval are
// settled. Any other string is unknown, including a difference only in case, as are a non-string
// status, a missing key, or a value that is not an object. A manifest that cannot be parsed at all
// is unreadable, which is a different message.
TEST(IdleCheck, RunStatusTable) {
    struct Case {
        std::string manifest;
        std::string expected;
    };
    const Case cases[] = {
        {with_status("queued"), kBusy},
        {with_status("paused"), kBusy},
        {with_status("running"), kBusy},
        {with_status("failed"), "idle"},
        {with_status("completed"), "idle"},
        {with_status("cancelled"), "idle"},
        {with_status("waiting_approval"), "idle"},
        {with_status("pending"), kUnknown},
        {with_status("Running"), kUnknown},
        {R"({"status":5})", kUnknown},
        {R"({"status":null})", kUnknown},
        {R"({"state":"running"})", kUnknown},
        {R"(["running"])", kUnknown},
        {R"("running")", kUnknown},
        {R"({"status":"runn)", kUnreadable},
        {"", kUnreadable},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.manifest);
        Tree tree;
        auto state = tree.root / "state";
        put_run(default_workspace(state), "run_local_1", c.manifest);
        EXPECT_EQ(answer(state), c.expected);
    }
}

// The default workspace's runs are settled, but the configured workspace holds a running one.
// Rewriting that run as failed then turns the answer to idle, so each call reads the manifests
// again.
TEST(IdleCheck, ABusyRunInTheConfiguredWorkspaceWhileTheDefaultIsSettled) {
    Tree tree;
    auto state = tree.root / "state";
    auto videos = tree.root / "videos";
    put_run(default_workspace(state), "run_local_1", with_status("completed"));
    put_run(default_workspace(state), "run_local_2", with_status("waiting_approval"), "p2", "v7");
    put_run(videos, "run_local_1", with_status("running"));
    put(patch_file(state), "- id: tavrelin-local-video\n  config:\n    workspace: " + videos.string() + "\n");
    EXPECT_EQ(answer(state), kBusy);
    put_run(videos, "run_local_1", with_status("failed"));
    EXPECT_EQ(answer(state), "idle");
}

// The arrangements build workspace/project/versions/version/run folder/manifest.json. Project,
// version and run folders that are links are refused. The workspace, the versions folder and the
// manifest may be links and are followed. A run folder without a manifest is an error, not idle.
TEST(IdleCheck, StructureTable) {
    struct Case {
        const char* what;
        std::function<void(fs::path const& workspace, fs::path const& root)> arrange;
        std::string expected;
    };
    const Case cases[] = {
        {"names without the prefix, and a plain file with it, are ignored",
         [](fs::path const& w, fs::path const&) {
             // A folder named just run_local, one with a capital R, and one with a leading x all
             // hold running manifests, yet the answer is idle. Matching is case-sensitive,
             // anchored at the start, and needs more than the bare run_local. A plain file with a
             // matching name is skipped.
             auto version = w / "p" / "versions" / "v";
             fs::create_directories(version / "run_local");
             fs::create_directories(version / "Run_local_3");
             fs::create_directories(version / "xrun_local_5");
             put(version / "run_local_4", "not a folder");
             put(version / "run_local" / "manifest.json", with_status("running"));
             put(version / "Run_local_3" / "manifest.json", with_status("running"));
         },
         "idle"},
        {"a run folder without its manifest",
         [](fs::path const& w, fs::path const&) { fs::create_directories(w / "p" / "versions" / "v" / "run_local_2"); },
         "No such file or directory"},
        {"a project without versions", [](fs::path const& w, fs::path const&) { fs::create_directories(w / "p"); }, "idle"},
        {"versions is a plain file", [](fs::path const& w, fs::path const&) { put(w / "p" / "versions", "x"); },
         "Not a directory"},
        {"plain files at the workspace and versions levels",
         [](fs::path const& w, fs::path const&) {
             put(w / "notes.txt", "x");
             put(w / "p" / "versions" / "readme", "x");
         },
         "idle"},
        {"a project folder that is a link",
         [](fs::path const& w, fs::path const& root) {
             put_run(root / "elsewhere", "run_local_1", with_status("completed"));
             fs::create_directories(w);
             fs::create_directory_symlink(root / "elsewhere" / "p1", w / "linked");
         },
         kLinked},
        {"a version folder that is a link",
         [](fs::path const& w, fs::path const& root) {
             fs::create_directories(root / "v-target");
             fs::create_directories(w / "p" / "versions");
             fs::create_directory_symlink(root / "v-target", w / "p" / "versions" / "v");
         },
         kLinked},
        {"a run folder that is a link, even to nothing",
         [](fs::path const& w, fs::path const& root) {
             fs::create_directories(w / "p" / "versions" / "v");
             // The link points at nothing, yet the answer is kLinked. Run folders are refused by
             // being links before any attempt to follow them.
             fs::create_directory_symlink(root / "nothing", w / "p" / "versions" / "v" / "run_local_1");
         },
         kLinked},
        {"versions itself may be a link, and is followed",
         [](fs::path const& w, fs::path const& root) {
             put_run(root / "real", "run_local_1", with_status("paused"));
             fs::create_directories(w / "p");
             fs::create_directory_symlink(root / "real" / "p1" / "versions", w / "p" / "versions");
         },
         kBusy},
        {"the workspace itself may be a link",
         [](fs::path const& w, fs::path const& root) {
             put_run(root / "real", "run_local_1", with_status("queued"));
             fs::create_directories(w.parent_path());
             // Only the parent is created, because the workspace path itself must be free for the
             // link.
             fs::create_directory_symlink(root / "real", w);
         },
         kBusy},
        {"a manifest that is a link is followed",
         [](fs::path const& w, fs::path const& root) {
             put(root / "m.json", with_status("running"));
             fs::create_directories(w / "p" / "versions" / "v" / "run_local_1");
             // The manifest link leads to a running status outside the workspace, and the busy
             // answer shows it was followed.
             fs::create_symlink(root / "m.json", w / "p" / "versions" / "v" / "run_local_1" / "manifest.json");
         },
         kBusy},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        auto state = tree.root / "state";
        // Each arrangement gets the default workspace and the tree root, so link targets can live
        // outside the workspace.
        c.arrange(default_workspace(state), tree.root);
        EXPECT_EQ(answer(state), c.expected);
    }
}

TEST(IdleCheck, TheSameWorkspaceTwiceIsScannedTwiceAndChangesNothing) {
    Tree tree;
    auto state = tree.root / "state";
    auto videos = tree.root / "videos";
    put_run(videos, "run_local_1", with_status("completed"));
    // The same workspace is named twice. The answer stays idle, and the checks below show nothing
    // on disk changed.
    put(patch_file(state), "- id: tavrelin-local-video\n  config: {workspace: " + videos.string() +
                               "}\n- id: tavrelin-local-video\n  config: {workspace: " + videos.string() + "}\n");
    auto before = slurp(patch_file(state));
    EXPECT_EQ(answer(state), "idle");
    EXPECT_EQ(slurp(patch_file(state)), before);
    EXPECT_FALSE(fs::exists(default_workspace(state)));  // nothing created
}
