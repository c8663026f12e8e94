// The state folder's record of the installed workflow package (installed.json) and the service
// profile's manifests it is checked against, read by the synchronisation before every launch. The
// input holds installed.json, the profile's package.json and the package's own package.json, in
// that order, separated by NUL bytes. The installer stands in for the plugin manager and refuses,
// so nothing is written but the package's copy. "COPY" in the profile's package.json stands for
// the copy's path, which is random, so that inputs can name it.
//
// The package is left alone (no installer run) only when the record names the delivered archive
// and the profile shows it activated; otherwise the installer runs.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/text/json.h"
#include "core/text/text.h"
#include "src/service/bundled_workflows.h"
#include "tests/fuzz/fuzz_check.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchive = "the workflow package's archive";
constexpr std::string_view kPackage = "tavrelin-workflows";

struct Places {
    fs::path root, executable, state, record, profile_manifest, module_manifest;
    bundled_workflows::Release release;
    std::string manifest;
};

void write(fs::path const& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Made once and never destroyed: the exit handler that removes its folder runs after the static
// objects' destructors, so it must not read a static object.
Places const& places() {
    static Places const* const made = new Places([] {
        // Each run writes the package's copy, flushed: a memory file system keeps that cheap.
        auto base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "tavrelin-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        Places at;
        at.root = pattern;
        at.executable = at.root / "sidecar" / "fwh";
        at.state = at.root / "state";
        at.release = {std::string(kPackage), "1.2.3", "workflows.tgz", bundled_workflows::sha256_hex(kArchive)};
        at.manifest = tavrelin_core::to_json_text(tavrelin_core::Json{{"package", at.release.package},
                                                                      {"version", at.release.version},
                                                                      {"file", at.release.file},
                                                                      {"sha256", at.release.sha256}});
        fs::create_directories(at.root / "sidecar" / "workflows");
        write(at.root / "sidecar" / "workflows" / at.release.file, kArchive);
        auto packages = at.state / "workflow-packages";
        fs::create_directories(packages);
        write(packages / (at.release.sha256 + ".tgz"), kArchive);
        at.record = packages / "installed.json";
        auto profile = at.state / "harness" / "profiles" / "tavrelin";
        fs::create_directories(profile / "node_modules" / kPackage);
        at.profile_manifest = profile / "package.json";
        at.module_manifest = profile / "node_modules" / kPackage / "package.json";
        std::atexit([] { std::error_code ignored; fs::remove_all(places().root, ignored); });
        return at;
    }());
    return *made;
}

}  // namespace

TAVRELIN_FUZZ_TARGET {
    auto const& at = places();
    auto files = fuzz_check::parts(fuzz_check::text(data, size), 3);
    write(at.record, files[0]);
    std::string profile(files[1]);
    auto const copy = tavrelin_core::path_text(at.state / "workflow-packages" / (at.release.sha256 + ".tgz"));
    for (auto found = profile.find("COPY"); found != std::string::npos; found = profile.find("COPY", found + copy.size()))
        profile.replace(found, 4, copy);
    write(at.profile_manifest, profile);
    write(at.module_manifest, files[2]);

    bool installer_ran = false;
    auto synced = bundled_workflows::sync_with(at.manifest, at.executable, at.state, [&](fs::path const&) {
        installer_ran = true;
        return tavrelin_core::Result<void>(tavrelin_core::fail("the plugin manager refused"));
    });
    FUZZ_EXPECT(synced.has_value() != installer_ran);
    if (!installer_ran) {
        auto record = bundled_workflows::read_json(at.record);
        FUZZ_EXPECT(record && record->is_object() && record->contains("sha256"));
        FUZZ_EXPECT(record->at("sha256") == at.release.sha256);
        FUZZ_EXPECT(bundled_workflows::installed(at.state / "harness" / "profiles" / "tavrelin", at.release,
                                                 at.state / "workflow-packages" / (at.release.sha256 + ".tgz")));
    }
    return 0;
}
