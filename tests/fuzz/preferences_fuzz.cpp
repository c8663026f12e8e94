// The preference files of the state folder read at start-up: desktop.json (keep-awake), prefs.json
// and tray-locale (the tray's language). The input holds the three files' bytes in that order,
// separated by NUL bytes. The keep-awake answer and the tray's language are read without failing
// badly, and the language is always a usable text.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/text/text.h"
#include "src/brand/desktop_brand.h"
#include "src/system/keep_awake.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

fs::path const& state_dir() {
    static test_env::TempDir const folder;
    static fs::path const made = [] {
        // The language comes from the files alone: no setting of the environment comes first.
        ::setenv("TAVRELIN_STATE_DIR", folder.path().c_str(), 1);
        ::unsetenv("TAVRELIN_LANG");
        ::unsetenv("LANG");
        return folder.path();
    }();
    return made;
}

void write(fs::path const& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

TAVRELIN_FUZZ_TARGET {
    auto files = fuzz_check::parts(fuzz_check::text(data, size), 3);
    write(state_dir() / "desktop.json", files[0]);
    write(state_dir() / "prefs.json", files[1]);
    write(state_dir() / "tray-locale", files[2]);

    if (keep_awake::requested(state_dir())) FUZZ_EXPECT(files[0].find("true") != std::string_view::npos);

    auto locale = desktop_brand::preferred_tray_locale();
    FUZZ_EXPECT(!locale.empty());
    FUZZ_EXPECT(tavrelin_core::is_valid_utf8(locale));
    if (files[2] == "zh-CN" || files[2] == "en-US") FUZZ_EXPECT(locale == files[2]);
    (void)desktop_brand::tray_labels(locale, desktop_brand::kPackagedName);
    return 0;
}
