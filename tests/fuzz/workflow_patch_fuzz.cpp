// The plugin patch file as the workflow idle check reads it from a state folder made here. Only a
// refusal's text or nothing may come back.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/service/bundled_workflows.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

fs::path const& state_dir() {
    static test_env::TempDir const folder;
    static fs::path const made = [] {
        fs::create_directories(folder.path() / "harness" / "profiles" / "tavrelin");
        return folder.path();
    }();
    return made;
}

}  // namespace

TAVRELIN_FUZZ_TARGET {
    auto patch = state_dir() / "harness" / "profiles" / "tavrelin" / "revezo.patch.yml";
    std::ofstream(patch, std::ios::binary | std::ios::trunc) << fuzz_check::text(data, size);
    auto idle = bundled_workflows::require_idle(state_dir());
    if (!idle) FUZZ_EXPECT(!idle.error().empty());
    return 0;
}
