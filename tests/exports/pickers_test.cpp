/*
 * Tests the picker commands through the exports harness, with a fake opener in place of the system
 * one. Each test queues answers on the fake (a script for the opener, the harness's scripted
 * dialogs for the panels), calls a command by name, then checks the reply's value or error and
 * what the fakes recorded: the opener's requests, or the panels opened in order.
 */
#include "src/exports/pickers.h"

#include <fstream>

#include "src/exports/exports.h"
#include "tests/exports/exports_harness.h"
#include "tests/support/fake_opener.h"
#include "tests/support/test_env.h"

namespace exports_test {
namespace {

namespace fs = std::filesystem;
using tavrelin_test::FakeOpener;
using tavrelin_test::OpenerScript;

// The harness adds a FakeOpener and hands its address to ScopedExportServices. The opener is
// declared first, so it is built before services takes that address, since members are initialized
// in declaration order.
struct PickerHarness : Harness {
    FakeOpener opener;
    exports::ScopedExportServices services{{.opener = &opener}};
};

TEST(ProjectDirectory, OpensOnlyAnExistingFolderByAbsolutePath) {
    PickerHarness h;
    test_env::TempDir dir;
    fs::create_directory(dir / "project");
    std::ofstream(dir / "file.txt") << "x";
    fs::create_directory_symlink(dir / "project", dir / "link");
    // A relative path, a regular file, a missing path and an empty string each get the same
    // refusal. The check after the loop shows that none of them reached the opener.
    for (std::string path : {std::string("relative/folder"), (dir / "file.txt").string(), (dir / "missing").string(),
                             std::string("")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(error_of(h.call("open_project_directory", Json{{"path", path}})), "Choose an existing directory.");
    }
    EXPECT_TRUE(h.opener.requests().empty()) << "nothing started";

    // A symbolic link to a folder is accepted. It is passed to the opener as the link path, not
    // the path it points to, and success answers null.
    EXPECT_EQ(value_of(h.call("open_project_directory", Json{{"path", (dir / "link").string()}})), nullptr);
    ASSERT_EQ(h.opener.requests().size(), 1u);
    EXPECT_EQ(h.opener.requests()[0].target, (dir / "link").string());

    // Once the fake is scripted to fail, the command's error is the opener's own message,
    // unchanged.
    h.opener.script(OpenerScript::Fail);
    EXPECT_EQ(error_of(h.call("open_project_directory", Json{{"path", (dir / "project").string()}})),
              "gio open exited with status 2") << "the opener's own text";
}

TEST(Pickers, AnswerTheChosenLocationsOrNullNeverAnEmptyValue) {
    PickerHarness h;
    // Each answer_open serves the next panel. One path answers that string, an empty PickedPaths
    // (a cancel) answers null, and a panel that could not be shown also answers null rather than
    // an error.
    h.dialogs.answer_open(shell::PickedPaths{{"/home/u/project"}});
    EXPECT_EQ(value_of(h.call("pick_folder", Json::object())), "/home/u/project");
    h.dialogs.answer_open(shell::PickedPaths{});
    EXPECT_EQ(value_of(h.call("pick_folder", Json::object())), nullptr);
    h.dialogs.answer_open(tavrelin_core::fail("the dialog could not be shown: the application is ending"));
    EXPECT_EQ(value_of(h.call("pick_folder", Json::object())), nullptr) << "a panel closed without an answer";

    // Several files come back in the panel's order and as given, a non-file URL included.
    h.dialogs.answer_open(shell::PickedPaths{{"/b/2.png", "/a/1.png", "smb://server/share/3.png"}});
    EXPECT_EQ(value_of(h.call("pick_material_files", Json::object())),
              Json::array({"/b/2.png", "/a/1.png", "smb://server/share/3.png"}));
    h.dialogs.answer_open(shell::PickedPaths{});
    EXPECT_EQ(value_of(h.call("pick_material_files", Json::object())), nullptr);
    // A PickedPaths that holds an empty vector is treated like a cancel: null, never an empty
    // array.
    h.dialogs.answer_open(shell::PickedPaths{std::vector<fs::path>{}});
    EXPECT_EQ(value_of(h.call("pick_material_files", Json::object())), nullptr);

    // Every call above opened a panel, the failed one included: six in all. Index 0 is the first
    // pick_folder and index 3 is the first pick_material_files.
    auto const panels = h.dialogs.opened();
    ASSERT_EQ(panels.size(), 6u);
    EXPECT_TRUE(panels[0].folders);
    EXPECT_FALSE(panels[0].multiple);
    EXPECT_TRUE(panels[0].standalone);
    EXPECT_TRUE(panels[0].title.empty());
    EXPECT_TRUE(panels[0].filters.empty());
    EXPECT_FALSE(panels[3].folders);
    EXPECT_TRUE(panels[3].multiple);
    EXPECT_TRUE(panels[3].standalone);
}

}  // namespace
}  // namespace exports_test
