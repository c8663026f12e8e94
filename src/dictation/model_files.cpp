// The voice model's files in the models folder: the folder itself, the verification and test
// markers, the status they give, and the model's download, check, install and removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <stop_token>

#include "build_config.h"
#include "core/base/time.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/net/curl_client.h"
#include "core/text/text.h"
#include "src/dictation/dictation.h"

namespace dictation {

std::string_view const kModelSha256 = TAVRELIN_VOICE_MODEL_SHA256;
std::string_view const kModelSourceUrl = TAVRELIN_VOICE_MODEL_URL;

using tavrelin_core::fail;
using tavrelin_core::os_error_text;

namespace {

// The value of an unsigned decimal integer (optional leading "+") that fits 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (!tavrelin_core::is_ascii_digit(c)) return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The metadata of the file `name` in `folder`, a link at that name followed.
std::optional<struct stat> stat_at(int folder, std::string const& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, 0) != 0) return std::nullopt;
    return info;
}

bool is_regular_at(int folder, std::string const& name) {
    auto info = stat_at(folder, name);
    return info && S_ISREG(info->st_mode);
}

// The modification time in whole milliseconds since the epoch; none before the epoch or past what
// 64 bits hold, which no marker can then match.
std::optional<std::uint64_t> millis_of(struct stat const& info) {
    if (info.st_mtim.tv_sec < 0) return std::nullopt;
    std::uint64_t const millis = tavrelin_core::unix_ms(info.st_mtim);
    if (millis == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return millis;
}

std::string name_of(std::filesystem::path const& path) { return path.filename().string(); }

// Why a state file of the model could not be opened for writing, naming it when it is of the
// wrong kind.
std::string written_file_error(download::FileAt const& file, tavrelin_core::ReadError const& error) {
    using Kind = tavrelin_core::ReadError::Kind;
    if (error.kind == Kind::NotRegular || error.kind == Kind::HardLinked)
        return tavrelin_core::read_error_text(tavrelin_core::path_text(file.shown), error, 0);
    return download::file_error_text(file.shown, error.error_number);
}

}  // namespace

bool Dictation::model_verified(int folder) const {
    auto model = stat_at(folder, std::string(kModelFileName));
    if (!model || !S_ISREG(model->st_mode) || static_cast<std::uint64_t>(model->st_size) != m_model.size) return false;
    // Followed like the model, but never a FIFO or device, and bounded: a marker is ~80 bytes.
    tavrelin_core::ReadOptions options;
    options.at = folder;
    options.waiting = tavrelin_core::ReadOptions::Waiting::NonBlocking;
    options.regular_only = true;
    options.single_link = true;
    options.max_bytes = 64 * 1024;
    auto marker = tavrelin_core::read_whole(name_of(m_verified_path), options);
    if (!marker || !tavrelin_core::is_valid_utf8(*marker)) return false;
    // Lines end at a line feed; a carriage return before one is not part of the line.
    std::string_view rest = *marker;
    using tavrelin_core::CarriageReturn;
    auto digest = tavrelin_core::next_line(rest, CarriageReturn::DropBeforeLf);
    if (!digest || *digest != m_model.sha256) return false;
    auto millis_line = tavrelin_core::next_line(rest, CarriageReturn::DropBeforeLf);
    if (!millis_line) return false;
    auto millis = parse_u64(*millis_line);
    auto modified = millis_of(*model);
    return millis && modified && *millis == *modified;
}

bool Dictation::model_verified() const {
    auto folder = open_models_folder();
    return folder && model_verified(folder->get());
}

std::expected<tavrelin_core::UniqueFd, tavrelin_core::OwnFolderError> Dictation::open_models_folder() const {
    return tavrelin_core::open_own_folder(m_models_folder, [this](int error_number) { return folder_error_text(error_number); });
}

std::string Dictation::folder_error_text(int error_number) const {
    if (error_number == ENOTDIR) return tavrelin_core::path_text(m_models_folder) + " is not a folder";
    return download::file_error_text(m_models_folder, error_number);
}

download::FileAt Dictation::file_at(int folder, std::filesystem::path const& path) const {
    return {folder, name_of(path), path};
}

DictationStatus Dictation::status() const {
    DictationStatus status;
    status.model_name = std::string(kModelName);
    status.model_bytes = m_model.size;
    status.recording = m_recording->with_lock_or(false, [](bool value) { return value; });
    // A models folder that cannot be opened (absent, or a link to elsewhere) holds no model.
    if (auto folder = open_models_folder()) {
        status.model_installed = is_regular_at(folder->get(), std::string(kModelFileName));
        status.model_verified = model_verified(folder->get());
        status.test_passed = status.model_verified && is_regular_at(folder->get(), name_of(m_ready_path));
    }
    status.download_in_progress = m_downloading.load();
    status.stream_error = m_stream_error.with_lock_or(std::optional<std::string>(),
                                                      [](std::optional<std::string> const& error) { return error; });
    return status;
}

Result<void> write_verification_marker(download::FileAt const& model, download::FileAt const& marker,
                                       std::string_view digest) {
    auto const info = stat_at(model.folder, model.name);
    auto const millis = info ? millis_of(*info) : std::nullopt;
    if (!millis) return fail("Could not read the installed voice model timestamp.");
    std::string const text = std::string(digest) + "\n" + std::to_string(*millis) + "\n";
    auto file = tavrelin_core::open_regular_for_writing(marker.folder, marker.name, tavrelin_core::WriteMode::Truncate,
                                                        tavrelin_core::CreateFile::Yes, 0666);
    if (!file) return fail("Could not record voice model verification: " + written_file_error(marker, file.error()));
    int error = tavrelin_core::write_all(file->get(), text);
    if (error == 0) error = file->close();
    if (error != 0) return fail("Could not record voice model verification: " + os_error_text(error));
    return {};
}

std::filesystem::path Dictation::partial_path() const {
    return std::filesystem::path(m_model_path).replace_extension("bin.part");
}

Result<void> Dictation::verify_default_model() {
    auto folder = open_models_folder();
    if (!folder) return fail("Could not read the local voice model: " + folder.error().text);
    download::ModelFile const model{m_model.sha256, m_model.size};
    if (auto verified = model.verify(file_at(folder->get(), m_model_path)); !verified)
        return fail(verified.error().text());
    return write_verification_marker(file_at(folder->get(), m_model_path), file_at(folder->get(), m_verified_path),
                                     m_model.sha256);
}

Result<void> Dictation::mark_test_passed() {
    auto folder = open_models_folder();
    if (!folder || !model_verified(folder->get())) return fail("Verify the local voice model before testing it.");
    auto const ready = file_at(folder->get(), m_ready_path);
    auto file = tavrelin_core::open_regular_for_writing(ready.folder, ready.name, tavrelin_core::WriteMode::Truncate,
                                                        tavrelin_core::CreateFile::Yes, 0666);
    if (!file) return fail("Could not save the voice input test result: " + written_file_error(ready, file.error()));
    int error = tavrelin_core::write_all(file->get(), std::string_view("ready"));
    if (error == 0) error = file->close();
    if (error != 0) return fail("Could not save the voice input test result: " + os_error_text(error));
    return {};
}

void Dictation::stop_running_download() {
    m_cancel_download.store(true);
    std::lock_guard lock(m_download_stop_mutex);
    if (m_download_stop) m_download_stop->request_stop();
}

void Dictation::cancel_model_download() { stop_running_download(); }

Result<void> Dictation::delete_default_model() {
    stop_running_download();
    cancel();
    auto folder = open_models_folder();
    if (!folder && folder.error().error_number == ENOENT) return {};   // no folder, no files
    if (!folder) return fail("Could not remove " + m_model_path.string() + ": " + folder.error().text);
    for (auto const& path : {m_model_path, partial_path(), m_verified_path, m_ready_path}) {
        std::string const name = name_of(path);
        if (!stat_at(folder->get(), name)) continue;   // nothing there (or unreadable): skipped
        if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT)
            return fail("Could not remove " + path.string() + ": " + os_error_text(errno));
    }
    return {};
}

Result<void> Dictation::install_default_model_with_progress(download::ProgressCallback const& progress) {
    if (status().model_verified) return {};
    bool expected = false;
    if (!m_downloading.compare_exchange_strong(expected, true)) return fail("The local voice model is already downloading.");
    m_cancel_download.store(false);
    Result<void> result = install_steps(progress);
    {
        std::lock_guard lock(m_download_stop_mutex);
        m_download_stop.reset();
    }
    m_cancel_download.store(false);
    m_downloading.store(false);
    return result;
}

Result<void> Dictation::install_steps(download::ProgressCallback const& progress) {
    std::filesystem::path const folder_path = m_model_path.parent_path();
    if (folder_path.empty()) return fail("Could not determine the local model directory.");
    // Its parents as the user's own folders; the models folder itself private from the start.
    std::error_code error;
    if (folder_path.has_parent_path()) std::filesystem::create_directories(folder_path.parent_path(), error);
    if (!error && ::mkdir(folder_path.c_str(), 0700) != 0 && errno != EEXIST) error.assign(errno, std::generic_category());
    // Every file of the model is named from this handle: a models folder that is a link to
    // elsewhere or another user's is refused, and one swapped for a link later cannot redirect a
    // write or a removal.
    auto folder = open_models_folder();
    if (!folder) {
        // Something other than our folder in its place is named; else the creation's own failure.
        auto const number = folder.error().error_number;
        bool const wrong_kind = number == 0 || number == ELOOP || number == ENOTDIR;
        return fail("Could not create model directory: " +
                    (wrong_kind || !error ? folder.error().text : os_error_text(error.value())));
    }
    auto const partial = file_at(folder->get(), partial_path());
    return download::cleanup_failed_download(partial, download_and_install(folder->get(), partial, progress));
}

Result<void> Dictation::download_and_install(int folder, download::FileAt const& partial,
                                            download::ProgressCallback const& progress) {
    std::stop_source stop;
    {
        std::lock_guard lock(m_download_stop_mutex);
        m_download_stop = stop;
    }
    // A cancellation that came before the stop source was in place is seen by the flag.
    if (m_cancel_download.load()) stop.request_stop();
    tavrelin_core::net::CurlClientOptions options;
    options.connect_timeout = std::chrono::seconds(30);
    options.stall_timeout = std::chrono::seconds(30);
    options.stop = stop.get_token();
    options.redirects = tavrelin_core::net::RedirectPolicy::follow_https(10);
    options.schemes = tavrelin_core::net::Schemes::HttpsOnly;
    options.trust_anchor = m_source.trust_anchor;
    auto client = tavrelin_core::net::CurlHttpClient::create(std::move(options));
    if (!client) return fail("Could not download the local voice model: " + client.error());

    download::ModelFile const model{m_model.sha256, m_model.size};
    TRY(download::download_model(**client, m_source.urls, partial, model, m_cancel_download, progress));
    if (m_cancel_download.load()) return fail(std::string(download::kCanceledText));

    auto const model_file = file_at(folder, m_model_path);
    if (stat_at(folder, model_file.name) && ::unlinkat(folder, model_file.name.c_str(), 0) != 0)
        return fail("Could not replace the local voice model: " + download::file_error_text(m_model_path, errno));
    if (::renameat(folder, partial.name.c_str(), folder, model_file.name.c_str()) != 0)
        return fail("Could not install the local voice model: " + download::file_error_text(m_model_path, errno));
    TRY(write_verification_marker(model_file, file_at(folder, m_verified_path), m_model.sha256));
    // A new model has to pass the voice-input test again.
    ::unlinkat(folder, name_of(m_ready_path).c_str(), 0);
    progress(DownloadProgress{m_model.size, m_model.size});
    return {};
}

}  // namespace dictation
