// The application updater on Linux: the manifest check, the full download of an offered installer
// with progress callbacks, and its signature check with the update key before it is handed on.
//
//   auto updater = TRY(tavrelin_updater::AppUpdater::build({.endpoint = url, .current_version = "1.0.0",
//                                                           .public_key = key_text}));
//   auto offered = TRY(updater.check());              // nothing: no newer version
//   if (offered) auto bytes = TRY(updater.download(*offered, on_chunk, on_finish));
//
// Everything goes over HTTPS with the peer's certificate and name always verified. Blocking: call
// from a worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/text/json.h"
#include "native/updater/block_map.h"
#include "native/updater/semver.h"

namespace tavrelin_updater {

// The manifest's platform key of this machine: "linux-" and the architecture ("linux-x86_64").
[[nodiscard]] std::string platform_key();

// Redirects a download follows, each to an https address only.
inline constexpr std::uint32_t kMaxRedirects = 4;
// curl's receive buffer for downloads, and the least number of bytes reported to a chunk callback at
// once (only the last report of a download may be smaller).
inline constexpr std::uint32_t kReceiveBuffer = 512 * 1024;
inline constexpr std::uint64_t kProgressStep = 256 * 1024;
// The largest manifest document read.
inline constexpr std::uint64_t kMaxManifestSize = 1'048'576;

struct UpdaterConfig {
    std::string endpoint;         // the manifest URL, https
    std::string current_version;  // the running program's version
    std::string public_key;       // base64 of the minisign public-key file that signs installers
    std::string target = platform_key();
    // Each request, from its start to the end of its body.
    std::chrono::milliseconds timeout = std::chrono::seconds(600);
    std::uint64_t max_download = kMaxInstallerSize;
    // The folder a download is written to as it arrives (an unnamed file there, gone once the
    // download ends); none: an anonymous file in memory that grows with what arrives.
    std::filesystem::path spool_folder;
    // A CA file trusted in place of the system's. Only tests set it: the program never does, and
    // nothing reads it from the environment.
    std::filesystem::path trust_anchor;
};

// An offered update, as the manifest gives it.
struct OfferedUpdate {
    std::string version;  // the normalised version text ("1.4.0")
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string download_url;
    std::string signature;  // base64 of the minisign signature file
    tavrelin_core::Json manifest;
};

// (bytes just received, the declared total when the answer declares one).
using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;
using FinishCallback = std::function<void()>;

class AppUpdater {
public:
    // Refuses an endpoint that is not https, a running version that does not parse and an empty key.
    [[nodiscard]] static tavrelin_core::Result<AppUpdater> build(UpdaterConfig config);

    // Fetches the manifest. HTTP 204, or a version that is not strictly newer than the running one,
    // is no update; so an older or equal version is never offered.
    [[nodiscard]] tavrelin_core::Result<std::optional<OfferedUpdate>> check() const;

    // Downloads the offered installer whole (https only, at most kMaxRedirects redirects, each to
    // https; a declared or actual size over max_download refused as soon as it is known), calling
    // on_chunk for every piece received (at least kProgressStep bytes but the last) and on_finish once after the last byte, then checks its
    // signature with the configured key. The body is written to a spool in spool_folder as it
    // arrives and read back whole only once it has ended within the limit. Gives only verified
    // bytes; leaves no file.
    [[nodiscard]] tavrelin_core::Result<std::vector<std::uint8_t>> download(OfferedUpdate const& update,
                                                                          ChunkCallback const& on_chunk,
                                                                          FinishCallback const& on_finish) const;

    [[nodiscard]] UpdaterConfig const& config() const { return m_config; }

private:
    AppUpdater(UpdaterConfig config, SemanticVersion current) : m_config(std::move(config)), m_current(std::move(current)) {}

    UpdaterConfig m_config;
    SemanticVersion m_current;
};

// Reads a manifest document against the running version: nothing when its version is not newer.
[[nodiscard]] tavrelin_core::Result<std::optional<OfferedUpdate>> read_manifest(std::string_view text,
                                                                                SemanticVersion const& current,
                                                                                std::string const& target);

}  // namespace tavrelin_updater
