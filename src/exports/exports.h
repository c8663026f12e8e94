// What every export command shares: the services it reaches the system through (replaceable in
// tests), the turning of a panel's answer into a path, the in-place write, and the run of a
// command's work whose own failure maps to the command's message.
//
// Threads: services() is read by commands on any thread; tests replace it (ScopedExportServices)
// only while no command runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/process/opener.h"
#include "core/runtime/clock.h"
#include "shell/dialogs.h"

namespace exports {

struct ExportServices {
    tavrelin_core::Opener* opener = &tavrelin_core::system_opener();
    std::shared_ptr<tavrelin_core::Clock> clock = tavrelin_core::steady_clock();
    // Whole-exchange time-outs of the two local-service downloads.
    std::chrono::milliseconds knowledge_timeout{60'000};
    std::chrono::milliseconds video_timeout{120'000};
    // The application cache directory; none when it cannot be had.
    std::function<std::optional<std::filesystem::path>()> cache_dir;
};

// The services the commands use now.
[[nodiscard]] ExportServices& services();

// Puts other services in place for the life of the value (tests), then the previous ones back.
class ScopedExportServices {
public:
    explicit ScopedExportServices(ExportServices replacement) : m_saved(services()) { services() = std::move(replacement); }
    ~ScopedExportServices() { services() = std::move(m_saved); }
    ScopedExportServices(ScopedExportServices const&) = delete;
    ScopedExportServices& operator=(ScopedExportServices const&) = delete;

private:
    ExportServices m_saved;
};

// A panel's choice as a local path: an absolute path unchanged; a "file:" URL whose host is empty
// or "localhost" as the path of its percent-decoded segments (tavrelin_core::net::file_url_path);
// anything else none.
[[nodiscard]] std::optional<std::filesystem::path> chosen_path(std::filesystem::path const& location);

// Writes `bytes` to `path` in one operation: the file is created (mode 0666 less the umask) or
// truncated, written whole, flushed to the disk and closed; no temporary file, no rename. A FIFO,
// device or folder there is refused without waiting. False on any failure, the flush and the close
// included; what was written before it stays.
[[nodiscard]] bool write_in_place(std::filesystem::path const& path, std::span<const std::uint8_t> bytes);
// The same for the file `name` in the open folder `at`, a folder of ours: never through a link, and
// never into anything but a regular file with one link (tavrelin_core::open_regular_for_writing).
[[nodiscard]] bool write_in_place(int at, std::filesystem::path const& name, std::span<const std::uint8_t> bytes);

// Runs `work` (a command's waiting part, on the blocking pool) and gives its result; `failed` when
// it throws.
template <class Work>
auto or_failed(Work work, std::string_view failed)
    -> tavrelin_core::Result<typename std::invoke_result_t<Work&>::value_type> {
    try {
        return work();
    } catch (...) {
        return tavrelin_core::fail(std::string(failed));
    }
}

// The save panel of an export, shown and waited for on the calling (blocking-pool) thread: the
// chosen location, none when cancelled, or an error when no panel could be shown.
[[nodiscard]] tavrelin_core::Result<shell::SavePath> ask_save(shell::Dialogs* dialogs, shell::SaveDialogOptions options);

}  // namespace exports
