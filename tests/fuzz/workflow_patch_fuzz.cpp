// The plugin patch file as the workflow idle check reads it from a state folder made here. Only a
// refusal's text or nothing may come back.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/service/bundled_workflows.h"
#include "tests/fuzz/fuzz_check.h"

namespace fs = std::filesystem;

namespace {

fs::path const& state_dir() {
    static fs::path const made = [] {
        std::string pattern = (fs::temp_directory_path() / "tavrelin-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        fs::create_directories(fs::path(pattern) / "harness" / "profiles" / "tavrelin");
        std::atexit([] { std::error_code ignored; fs::remove_all(state_dir(), ignored); });
        return fs::path(pattern);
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
