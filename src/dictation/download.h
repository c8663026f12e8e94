// The voice model's download: each source URL in turn into the partial file, streamed through one
// 64 KiB buffer, its size bounded by the expected size, and the finished file checked against the
// expected size and SHA-256 digest before anyone may rename it into place.
//
//   ModelFile model{digest, size};
//   TRY(download_model(client, {url}, partial, model, cancel, [](DownloadProgress p) { ... }));
//
// Threads: runs on the caller's thread; the progress callback runs there too. The cancel flag may be
// set from any thread and is looked at before each read of the body and between the stages.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/net/http.h"

namespace dictation::download {

using tavrelin_core::Result;

inline constexpr std::size_t kBodyBuffer = 65'536;
inline constexpr std::size_t kHashBuffer = 131'072;
inline constexpr std::uint64_t kProgressStep = 524'288;
inline constexpr std::string_view kCanceledText = "Voice model download canceled.";

struct DownloadProgress {
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    bool operator==(DownloadProgress const&) const = default;
};
using ProgressCallback = std::function<void(DownloadProgress)>;

// The failure of one attempt.
struct DownloadError {
    enum class Kind { Retryable, Fatal, Canceled };
    Kind kind;
    std::string message;   // empty for Canceled

    static DownloadError retryable(std::string text) { return {Kind::Retryable, std::move(text)}; }
    static DownloadError fatal(std::string text) { return {Kind::Fatal, std::move(text)}; }
    static DownloadError canceled() { return {Kind::Canceled, {}}; }
    // "Voice model download canceled." for Canceled, the message otherwise.
    [[nodiscard]] std::string text() const;
};

// A file named from a folder's handle (opened without following a link, so the folder cannot be
// swapped for a link to elsewhere), and its full path for messages. AT_FDCWD and a full path name
// a file the plain way.
struct FileAt {
    int folder = AT_FDCWD;
    std::string name;
    std::filesystem::path shown;

    [[nodiscard]] static FileAt path(std::filesystem::path const& full) { return {AT_FDCWD, full.string(), full}; }
};

// The clear text for a file of the wrong kind: "{path} is a symbolic link and is not followed" or
// "{path} is not a regular file" (a folder, a FIFO, a device), as the other state files say it;
// the system's text ("... (os error N)") for any other failure.
[[nodiscard]] std::string file_error_text(std::filesystem::path const& shown, int error_number);
[[nodiscard]] std::string not_regular_text(std::filesystem::path const& shown);

// The identity a model file must have.
struct ModelFile {
    std::string expected_sha256;   // 64 lower-case hexadecimal characters
    std::uint64_t expected_size = 0;

    // The file (a link at its own name followed) must be a regular file of the expected size; then
    // the SHA-256 of its content, read in 128 KiB pieces.
    [[nodiscard]] std::expected<void, DownloadError> verify(FileAt const& file) const;
    [[nodiscard]] std::expected<void, DownloadError> verify(std::filesystem::path const& path) const {
        return verify(FileAt::path(path));
    }
};

[[nodiscard]] std::expected<void, DownloadError> check_canceled(std::atomic<bool> const& cancel);

// Removes the partial file; one that does not exist counts as removed, and so does a folder in its
// place, which is no file of ours and is left alone (the failed save has named it).
[[nodiscard]] Result<void> remove_partial(FileAt const& partial);

// A success as it is; after a failure with text m the partial file is removed, giving m, or m, one
// blank and the removal's text when that fails too (unless m already ends with it).
[[nodiscard]] Result<void> cleanup_failed_download(FileAt const& partial, Result<void> result);

// One source: GET `url` and stream its body into `partial`, then verify it.
[[nodiscard]] std::expected<void, DownloadError> download_attempt(tavrelin_core::net::HttpClient& client,
                                                                  std::string const& url,
                                                                  FileAt const& partial,
                                                                  ModelFile const& model,
                                                                  std::atomic<bool> const& cancel,
                                                                  ProgressCallback const& progress);

// Every source in turn until one gives a verified partial file; the failure text otherwise.
[[nodiscard]] Result<void> download_model(tavrelin_core::net::HttpClient& client, std::vector<std::string> const& sources,
                                          FileAt const& partial, ModelFile const& model,
                                          std::atomic<bool> const& cancel, ProgressCallback const& progress);

// {"downloaded_bytes":N,"total_bytes":M}, keys in this order.
[[nodiscard]] std::string progress_json_text(DownloadProgress const& progress);

}  // namespace dictation::download
