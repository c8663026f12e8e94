// The built-in workflow package: the archive delivered beside the service executable, checked
// against its digest, copied into the state directory and installed into the service profile
// through the service's own plugin manager before every launch. Also the workflow idle check
// (require_idle), which refuses while a local video run is active, and the small file operations
// both share. Everything lives on disk; nothing is kept in memory between calls.
// Threads: blocking-pool tasks only (synchronize runs with each launch of the service), never the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json.h"
#include "core/base/result.h"
#include "core/process/child_process.h"

namespace bundled_workflows {

// The manifest of the built-in package, fixed when the program is built.
struct Release {
    std::string package;
    std::string version;
    std::string file;    // the archive's name in the folder "workflows" beside the executable
    std::string sha256;  // 64 lower-case hexadecimal characters
};

// The manifest as built into the program: one JSON object, keys in the order above.
[[nodiscard]] std::string_view release_manifest();
// Reads a manifest strictly: all four keys as texts, no key twice, other keys ignored.
[[nodiscard]] tavrelin_core::Result<Release> read_release(std::string_view manifest);

inline constexpr std::string_view kBusy = "WORKFLOW_UPDATE_BUSY";

// The largest JSON file read (records, profile and module manifests, run manifests). Real ones
// are a few kilobytes; the bound keeps a hostile file from filling memory.
inline constexpr std::uint64_t kJsonByteLimit = 4194304;
// The largest plugin patch file read. Real ones list a few plugins in a few kilobytes; the YAML
// parser's time and memory grow steeply with nesting (a quarter of a second and about 250 MB for
// 1 MiB of "["), so nothing larger is parsed.
inline constexpr std::uint64_t kPatchByteLimit = 1048576;

// Installs the package from the installed copy's path; nothing or a message.
using Installer = std::function<tavrelin_core::Result<void>(std::filesystem::path const& copy)>;

// Brings the service profile to exactly the built-in package, installing through the plugin
// manager when needed. Runs before every launch; an error stops the launch. `parent` is the
// desktop's environment (the start-up snapshot unless given).
[[nodiscard]] tavrelin_core::Result<void> synchronize(std::filesystem::path const& executable,
                                                      std::filesystem::path const& state_dir);
[[nodiscard]] tavrelin_core::Result<void> synchronize(std::filesystem::path const& executable,
                                                      std::filesystem::path const& state_dir,
                                                      child_process::Environment const& parent);

// The whole procedure with the built-in manifest and any installer (called at most once).
[[nodiscard]] tavrelin_core::Result<void> sync_with(std::filesystem::path const& executable,
                                                    std::filesystem::path const& state_dir, Installer const& installer);
// The same with another manifest text, so tests can deliver an archive of their own.
[[nodiscard]] tavrelin_core::Result<void> sync_with(std::string_view manifest, std::filesystem::path const& executable,
                                                    std::filesystem::path const& state_dir, Installer const& installer);

// The plugin manager's command line for the installed copy (after the program itself).
[[nodiscard]] std::vector<std::string> install_arguments(std::filesystem::path const& copy);
// The plugin manager's environment: `parent` with the bundled tools and direct network of the
// launch, then the state folders, TAVRELIN_PROFILE_CHECK=1 and the launch's mark; no token,
// nothing else.
[[nodiscard]] child_process::Environment install_environment(child_process::Environment const& parent,
                                                             std::filesystem::path const& executable,
                                                             std::filesystem::path const& state_dir);
// Runs the plugin manager for the copy with its streams on the null device, as the leader of a
// process group of its own, waiting for its end or the program's quit (which ends it).
[[nodiscard]] Installer plugin_manager_installer(std::filesystem::path const& executable,
                                                 std::filesystem::path const& state_dir,
                                                 child_process::Environment const& parent);

// Whether the profile shows the release installed from `copy` and activated.
[[nodiscard]] bool installed(std::filesystem::path const& profile, Release const& release,
                             std::filesystem::path const& copy);

// One whole JSON value from a file: the system's error text, or "Cannot read workflow update metadata".
// The file is read without following a link or waiting on a FIFO, and must be a regular file of at
// most kJsonByteLimit bytes; a refusal says which. (A run's manifest, read by require_idle, may be a
// link and is followed; the other checks hold for it too.)
[[nodiscard]] tavrelin_core::Result<tavrelin_core::Json> read_json(std::filesystem::path const& path);
// The subfolders of a folder in file-system order; a missing folder has none; a link among the
// entries is refused.
[[nodiscard]] tavrelin_core::Result<std::vector<std::filesystem::path>> directories(std::filesystem::path const& folder);
// Replaces the file in one rename from a synced 0600 temporary file in the same (existing) folder.
[[nodiscard]] tavrelin_core::Result<void> atomic_bytes(std::filesystem::path const& path, std::string_view bytes);

// Nothing while every local video run found is settled; kBusy while one is queued, paused or
// running; another message when the runs' state cannot be read. Changes nothing.
[[nodiscard]] tavrelin_core::Result<void> require_idle(std::filesystem::path const& state_dir);

// SHA-256 as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace bundled_workflows
