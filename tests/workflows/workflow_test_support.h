// Fixtures for the workflow package, idle check and plugin tests: private folders, run manifests,
// profile files as the plugin manager leaves them, and the stand-in's record of plugin calls.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text/json.h"
#include "src/service/bundled_workflows.h"
#include "tests/support/test_env.h"

namespace workflow_test {

namespace fs = std::filesystem;
using tavrelin_core::Json;

using test_env::slurp;

inline void put(fs::path const& path, std::string const& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

inline unsigned mode_of(fs::path const& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Names in a folder that start with ".tmp": leftovers of atomic_bytes.
inline std::vector<std::string> temporaries(fs::path const& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string().starts_with(".tmp")) found.push_back(entry.path().filename().string());
    return found;
}

// A private folder removed at the end.
struct Tree {
    test_env::TempDir temp;
    fs::path root = temp.path();
};

// The default local video workspace of a state directory.
inline fs::path default_workspace(fs::path const& state) { return state / "harness" / "tavrelin" / "local-video"; }
inline fs::path profile_of(fs::path const& state) { return state / "harness" / "profiles" / "tavrelin"; }
inline fs::path patch_file(fs::path const& state) { return profile_of(state) / "revezo.patch.yml"; }

// workspace/project/versions/version/run/manifest.json holding `manifest`.
inline fs::path put_run(fs::path const& workspace, std::string const& run, std::string const& manifest,
                        std::string const& project = "p1", std::string const& version = "v1") {
    auto folder = workspace / project / "versions" / version / run;
    put(folder / "manifest.json", manifest);
    return folder;
}
inline std::string with_status(std::string const& status) { return R"({"status":")" + status + R"(","id":1})"; }

// What a successful plugin manager leaves in the profile for `release` installed from `copy`.
inline void activate(fs::path const& state, bundled_workflows::Release const& release, fs::path const& copy,
                     std::string const& version = {}) {
    auto profile = profile_of(state);
    Json manifest{{"dependencies", {{release.package, "file:" + copy.string()}}},
                  {"fwh", {{"profile", {{"bundles", Json::array({"other", release.package})}}}}}};
    put(profile / "package.json", manifest.dump(2));
    put(profile / "node_modules" / release.package / "package.json",
        Json{{"name", release.package}, {"version", version.empty() ? release.version : version}}.dump());
}

// A manifest text for an archive of the test's own, in the built-in form.
inline std::string manifest_for(std::string const& file, std::string const& sha256,
                                std::string const& package = "@tavrelin/short-drama-workflow",
                                std::string const& version = "0.7.0-local.20261019.1") {
    return "{\n  \"package\": \"" + package + "\",\n  \"version\": \"" + version + "\",\n  \"file\": \"" + file +
           "\",\n  \"sha256\": \"" + sha256 + "\"\n}\n";
}

// The stand-in's recorded plugin calls, in order.
inline std::vector<Json> plugin_calls(fs::path const& record) {
    std::vector<Json> calls;
    std::ifstream file(record);
    for (std::string line; std::getline(file, line);)
        if (!line.empty()) calls.push_back(Json::parse(line));
    return calls;
}

}  // namespace workflow_test
