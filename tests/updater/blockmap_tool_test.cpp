// The block-map tool as a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/fs/atomic_file.h"
#include "core/process/child_process.h"
#include "native/updater/block_map.h"
#include "native/updater/plan.h"
#include "tests/updater/test_data.h"

namespace tavrelin_updater {
namespace {

struct ToolRun {
    int exit_code;
    std::string output;
};

// Runs the tool on one file and returns its exit code and standard output. A failed launch, or a
// child that does not end by exiting, gives -1 with no output.
ToolRun run_tool(std::filesystem::path const& file) {
    auto run = child_process::run_tool(TAVRELIN_BLOCKMAP_TOOL, {file.string()}, child_process::startup_environment(), true);
    if (!run) return {-1, ""};
    return {WIFEXITED(run->status) ? WEXITSTATUS(run->status) : -1, std::move(run->out)};
}

// The tool prints the map's JSON plus a newline, identical to block_map_json of make_block_map on
// the same bytes. The file name contains a space.
TEST(BlockMapTool, WritesTheBlockMapOfAFile) {
    tavrelin_updater_test::TempDir temp;
    auto const data = tavrelin_updater_test::xorshift_bytes(1'500'000, 5);
    auto const path = temp.path() / "installer file.bin";
    ASSERT_TRUE(tavrelin_core::atomic_replace(path, std::string(data.begin(), data.end())).has_value());

    auto const run = run_tool(path);
    ASSERT_EQ(run.exit_code, 0);
    ASSERT_TRUE(run.output.ends_with("}\n"));
    auto const map = parse_block_map(run.output);
    ASSERT_TRUE(map.has_value()) << map.error();
    EXPECT_EQ(run.output, block_map_json(make_block_map(data)) + "\n");
    // The map describes the file: planned against itself, everything is reused.
    auto const reused = plan(*map, data);
    ASSERT_TRUE(reused.has_value()) << reused.error();
    EXPECT_EQ(reused->fetch_bytes, 0u);
    EXPECT_TRUE(assemble(*reused, data, data.size()) == data);
}

// A missing file and an empty file both exit with code 1 and print nothing.
TEST(BlockMapTool, FailsOnMissingOrEmptyFiles) {
    tavrelin_updater_test::TempDir temp;
    ASSERT_TRUE(tavrelin_core::atomic_replace(temp.path() / "empty", std::string_view()).has_value());
    for (auto const& path : {temp.path() / "missing", temp.path() / "empty"}) {
        SCOPED_TRACE(path.string());
        auto const run = run_tool(path);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.output, "");
    }
}

}  // namespace
}  // namespace tavrelin_updater
