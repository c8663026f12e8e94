#include "src/exports/exports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/base/unique_fd.h"
#include "core/fs/file_io.h"
#include "core/fs/state_dir.h"
#include "core/net/url.h"

namespace exports {

ExportServices& services() {
    static ExportServices s_services{.cache_dir = [] { return tavrelin_core::application_cache_dir(); }};
    return s_services;
}

std::optional<std::filesystem::path> chosen_path(std::filesystem::path const& location) {
    std::string const& text = location.native();
    if (!text.empty() && text.front() == '/') return location;
    return tavrelin_core::net::file_url_path(text);
}

namespace {

// Writes `bytes` whole to the open, emptied file `fd`, flushes them to the disk and closes it.
bool write_and_close(tavrelin_core::UniqueFd fd, std::span<const std::uint8_t> bytes) {
    if (tavrelin_core::write_all(fd.get(), std::as_bytes(bytes)) != 0) return false;
    // A write error may show only when the data reaches the disk, or at the close.
    if (::fsync(fd.get()) != 0) return false;
    return fd.close() == 0;
}

}  // namespace

bool write_in_place(std::filesystem::path const& path, std::span<const std::uint8_t> bytes) {
    // O_NONBLOCK: a FIFO without a reader fails at once instead of holding the thread.
    int const raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (raw < 0) return false;
    tavrelin_core::UniqueFd fd(raw);
    struct stat metadata {};
    if (::fstat(fd.get(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) return false;
    int const flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    if (::ftruncate(fd.get(), 0) != 0) return false;
    return write_and_close(std::move(fd), bytes);
}

bool write_in_place(int at, std::filesystem::path const& name, std::span<const std::uint8_t> bytes) {
    auto fd = tavrelin_core::open_regular_for_writing(at, name, tavrelin_core::WriteMode::Truncate,
                                                      tavrelin_core::CreateFile::Yes);
    return fd && write_and_close(std::move(*fd), bytes);
}

tavrelin_core::Result<shell::SavePath> ask_save(shell::Dialogs* dialogs, shell::SaveDialogOptions options) {
    if (!dialogs) return tavrelin_core::fail("the native dialogs service is not registered");
    return dialogs->save_and_wait(std::move(options));
}

}  // namespace exports
