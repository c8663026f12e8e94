/*
 * Fetches the voice model from a list of source URLs into a partial file and checks it before it
 * may be installed. download_model tries each URL with download_attempt, which sends the GET,
 * opens the partial file for writing, streams the body in pieces of at most kBodyBuffer bytes with
 * a progress report every kProgressStep bytes, and ends with ModelFile::verify. Each failure is
 * sorted as Retryable, Fatal or Canceled, and only a Retryable one moves on to the next source.
 * The shared cancel flag is read between stages and before each piece, so any thread can stop the
 * download at one of these points.
 */
#include "src/dictation/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>

#include "core/base/unique_fd.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/text/text.h"

namespace dictation::download {

using tavrelin_core::fail;
using tavrelin_core::os_error_text;

namespace {

// A file of the wrong kind gets a message naming its path; any other failure goes through
// file_error_text and its errno.
std::string write_error_text(FileAt const& file, tavrelin_core::ReadError const& error) {
    using Kind = tavrelin_core::ReadError::Kind;
    if (error.kind == Kind::NotRegular || error.kind == Kind::HardLinked)
        return tavrelin_core::read_error_text(tavrelin_core::path_text(file.shown), error, 0);
    return file_error_text(file.shown, error.error_number);
}

std::unexpected<DownloadError> failed(DownloadError error) { return std::unexpected(std::move(error)); }

std::expected<void, DownloadError> canceled_if(std::atomic<bool> const& cancel) { return check_canceled(cancel); }

}  // namespace

std::string not_regular_text(std::filesystem::path const& shown) {
    return tavrelin_core::read_error_text(tavrelin_core::path_text(shown),
                                          {tavrelin_core::ReadError::Kind::NotRegular, 0}, 0);
}

std::string file_error_text(std::filesystem::path const& shown, int error_number) {
    tavrelin_core::ReadError const error{tavrelin_core::ReadError::Kind::Open, error_number};
    // A refusal gets text naming the path; any other error gets only the system's text for the
    // errno.
    if (tavrelin_core::is_refusal(error))
        return tavrelin_core::read_error_text(tavrelin_core::path_text(shown), error, 0);
    return os_error_text(error_number);
}

std::string DownloadError::text() const {
    // Canceled carries an empty message, so the fixed cancellation text stands in for it.
    if (kind == Kind::Canceled) return std::string(kCanceledText);
    return message;
}

// Checks in the cheapest order: the open, the file kind, the size, and only then the hash. A file
// of 1000 bytes where 2000 are expected fails as retryable with "(1000 of 2000 bytes)" and is
// never read.
std::expected<void, DownloadError> ModelFile::verify(FileAt const& file) const {
    // Non-blocking: a FIFO in its place cannot stall the open; what is checked is what is read.
    tavrelin_core::UniqueFd fd(::openat(file.folder, file.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return failed(DownloadError::fatal("Could not read the local voice model: " + os_error_text(errno)));
    struct stat info {};
    // The kind and size come from the opened descriptor, so the file checked is the same file that
    // gets hashed.
    if (::fstat(fd.get(), &info) != 0)
        return failed(DownloadError::fatal("Could not read the local voice model: " + os_error_text(errno)));
    if (!S_ISREG(info.st_mode))
        return failed(DownloadError::fatal("Could not read the local voice model: " + not_regular_text(file.shown)));
    auto const size = static_cast<std::uint64_t>(info.st_size);
    if (size != expected_size) {
        return failed(DownloadError::retryable("The local voice model is incomplete (" + std::to_string(size) + " of " +
                                               std::to_string(expected_size) + " bytes)."));
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return failed(DownloadError::fatal("Could not verify the local voice model: SHA-256 is unavailable"));
    std::vector<unsigned char> buffer(kHashBuffer);
    while (true) {
        ssize_t const count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0) {
            // A read cut short by a signal is retried rather than failing the check.
            if (errno == EINTR) continue;
            return failed(DownloadError::fatal("Could not verify the local voice model: " + os_error_text(errno)));
        }
        if (count == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // SHA-256 gives 32 bytes, which become 64 lower-case hex characters. expected_sha256 must be
    // written the same way, or even a correct file fails its checksum.
    if (tavrelin_core::hex_lower(std::span<const std::uint8_t>(digest, length)) != expected_sha256)
        return failed(DownloadError::retryable("The local voice model failed its checksum. Repair the download in Settings."));
    return {};
}

std::expected<void, DownloadError> check_canceled(std::atomic<bool> const& cancel) {
    if (cancel.load()) return failed(DownloadError::canceled());
    return {};
}

Result<void> remove_partial(FileAt const& partial) {
    // A missing file counts as removed.
    if (::unlinkat(partial.folder, partial.name.c_str(), 0) == 0 || errno == ENOENT) return {};
    int const error_number = errno;
    struct stat info {};
    // Unlinking a folder fails with EISDIR. A lstat that confirms a real folder leaves it in place
    // and counts as success.
    if (error_number == EISDIR && ::fstatat(partial.folder, partial.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode))
        return {};
    return fail("Could not remove the partial voice model " + tavrelin_core::path_text(partial.shown) + ": " +
                os_error_text(error_number));
}

Result<void> cleanup_failed_download(FileAt const& partial, Result<void> result) {
    if (result) return result;
    auto removed = remove_partial(partial);
    // Keeps the removal text from being added twice. download_model has already added it to m when
    // the removal failed there, and a second removal failing the same way would add it again.
    if (removed || result.error().ends_with(" " + removed.error())) return result;
    return fail(result.error() + " " + removed.error());
}

std::expected<void, DownloadError> download_attempt(tavrelin_core::net::HttpClient& client, std::string const& url,
                                                    FileAt const& partial, ModelFile const& model,
                                                    std::atomic<bool> const& cancel, ProgressCallback const& progress) {
    // The zero-progress report goes out before any network work. The flag is checked on both sides
    // of it, so a cancel made during the callback stops the attempt before the request.
    if (auto stop = canceled_if(cancel); !stop) return stop;
    progress(DownloadProgress{0, model.expected_size});
    if (auto stop = canceled_if(cancel); !stop) return stop;

    auto response = client.get(url, {});
    if (!response) return failed(DownloadError::retryable("Could not download the local voice model: " + response.error()));
    // An HTTP error status is retryable, so the next source is tried.
    if (int const status = (*response)->status(); status >= 400) {
        return failed(DownloadError::retryable("Could not download the local voice model: " +
                                               tavrelin_core::net::http_status_error(status)));
    }
    if (auto stop = canceled_if(cancel); !stop) return stop;

    // Never through a link, never a FIFO or device in its place; emptied only once it is known to
    // be a regular file.
    auto file = tavrelin_core::open_regular_for_writing(partial.folder, partial.name,
                                                        tavrelin_core::WriteMode::Truncate,
                                                        tavrelin_core::CreateFile::Yes, 0666);
    // Failing to open the local file is fatal: another source would hit the same problem.
    if (!file) {
        return failed(
            DownloadError::fatal("Could not save the local voice model: " + write_error_text(partial, file.error())));
    }

    std::uint64_t written = 0;
    std::uint64_t reported = 0;
    std::vector<std::uint8_t> pending;   // received and not yet written
    std::size_t offset = 0;
    while (true) {
        if (auto stop = canceled_if(cancel); !stop) return stop;
        if (offset == pending.size()) {
            auto frame = (*response)->next_frame();
            if (!frame) return failed(DownloadError::retryable("Could not download the local voice model: " + frame.error()));
            // An empty frame marks the end of the body. The file is closed before the check so
            // that a late write error shows up, and verify then reopens the file by name.
            if (!*frame) {
                if (int const error = file->close(); error != 0)
                    return failed(DownloadError::fatal("Could not save the local voice model: " + os_error_text(error)));
                if (auto stop = canceled_if(cancel); !stop) return stop;
                return model.verify(partial);
            }
            pending = std::move(**frame);
            offset = 0;
        }
        // At most one buffer's worth at a time, so a cancellation waits for one write at most.
        std::size_t const length = std::min(kBodyBuffer, pending.size() - offset);
        written += length;
        // The count rises before the write. With 100 bytes expected and frames of 60 and 50, the
        // second frame fails without being written, so nothing beyond the expected size reaches
        // the file.
        if (written > model.expected_size)
            return failed(DownloadError::retryable("The local voice model exceeds its expected size."));
        auto const bytes = std::as_bytes(std::span(pending).subspan(offset, length));
        if (int const error = tavrelin_core::write_all(file->get(), bytes); error != 0)
            return failed(DownloadError::fatal("Could not save the local voice model: " + os_error_text(error)));
        offset += length;
        // Reports come at each 512 KiB step and at the exact final size. A 1,200,000-byte model
        // reports at 524,288, at 1,048,576 and at 1,200,000.
        if (written == model.expected_size || written - reported >= kProgressStep) {
            progress(DownloadProgress{written, model.expected_size});
            reported = written;
        }
    }
}

Result<void> download_model(tavrelin_core::net::HttpClient& client, std::vector<std::string> const& sources,
                            FileAt const& partial, ModelFile const& model,
                            std::atomic<bool> const& cancel, ProgressCallback const& progress) {
    std::vector<std::string> reasons;
    for (auto const& url : sources) {
        auto attempt = download_attempt(client, url, partial, model, cancel, progress);
        if (!attempt) {
            // A failed attempt's file is removed before the next source starts. If that removal
            // fails, the loop stops with both texts.
            if (auto removed = remove_partial(partial); !removed) return fail(attempt.error().text() + " " + removed.error());
        }
        // Cancellation is checked even after a success, so a cancel during the final check still
        // ends in cancellation and removes the partial file.
        if (cancel.load()) return cleanup_failed_download(partial, fail(std::string(kCanceledText)));
        if (attempt) return {};
        // A fatal error ends the loop without trying the other sources.
        if (attempt.error().kind != DownloadError::Kind::Retryable) return fail(attempt.error().text());
        reasons.push_back(url + ": " + attempt.error().text());
    }
    std::string joined;
    // The reasons are joined with "; ", giving for example "a: X; b: Y". An empty source list
    // leaves only the lead sentence.
    for (std::size_t i = 0; i < reasons.size(); ++i) joined += (i ? "; " : "") + reasons[i];
    return fail("Could not download the local voice model from any source. " + joined);
}

// Only unsigned numbers go into this text, so building it by hand needs no escaping.
std::string progress_json_text(DownloadProgress const& progress) {
    return "{\"downloaded_bytes\":" + std::to_string(progress.downloaded_bytes) +
           ",\"total_bytes\":" + std::to_string(progress.total_bytes) + "}";
}

}  // namespace dictation::download
