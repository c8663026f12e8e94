// Streaming video exports: the page saves a video or an archive in chunks instead of in one command.
//
//   begin_video_export(name)        -> receipt, or null when the panel was cancelled
//   append_video_export(receipt, bytes)   (synchronous, 1 to 256 KiB a chunk)
//   finish_video_export(receipt)    -> the saved path
//   abort_video_export(receipt)           (synchronous; an unknown receipt is fine)
//   open_saved_video(path, folder)        opens a saved .mp4 file, or shows it in its folder
//
// The bytes go to a hidden temporary file ".tavrelin-video-XXXXXX" (0600, created exclusively) in
// the chosen file's folder, which is flushed, given the mode of a new file of the user's and
// renamed over the target at the finish, so the target comes into being whole or not at all.
// Dropping an export (abort, expiry, a failed chunk or finish) deletes its temporary file. At most
// 4 exports are open; one idle for 300 seconds is dropped when another begins, and so are the
// temporary files of killed exports in the folder of the one that begins. Only the last 128
// finished paths can be opened.
//
// Threads: the map of exports and the saved list have a lock each, never held together. Appends
// and aborts run on the main thread inside the dispatch; the rest are tasks whose file work and
// opener run on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/guarded.h"
#include "core/base/result.h"
#include "core/base/unique_fd.h"
#include "core/runtime/clock.h"
#include "src/bridge/commands.h"

namespace video_export {

inline constexpr std::string_view kSaveFailed = "Could not save this video.";
inline constexpr std::string_view kOpenFailed = "Could not open the saved video.";
inline constexpr std::uint64_t kMaxChunk = 262'144;
inline constexpr std::uint64_t kMaxTotal = 536'870'912;
inline constexpr std::size_t kMaxOpen = 4;
inline constexpr std::size_t kMaxSaved = 128;
inline constexpr auto kIdleLimit = std::chrono::seconds(300);
inline constexpr auto kOpenerLimit = std::chrono::seconds(10);
inline constexpr auto kOpenerPoll = std::chrono::milliseconds(100);

// The temporary file of an export is this and six random letters and digits.
inline constexpr std::string_view kTemporaryPrefix = ".tavrelin-video-";

// Whether `name` has the form of an export's temporary file.
[[nodiscard]] bool is_temporary_name(std::string_view name);

// Removes the temporary files that exports ended by a kill left in `folder`: regular files of this
// user, of exactly the temporary file's name form, not named in `in_progress`, last written
// kIdleLimit or more before `now`. The folder is opened without following a link and nothing in it
// is followed; what cannot be read or removed is left alone.
void remove_leftovers(std::filesystem::path const& folder, std::vector<std::string> const& in_progress,
                      std::chrono::system_clock::time_point now);

// The streaming-video variant of the name rule; kSaveFailed when `name` fails it.
[[nodiscard]] tavrelin_core::Result<void> validate_export_name(std::string_view name);

// One export in progress. Destroying it closes and deletes its temporary file unless it finished.
class Export {
public:
    // Creates the temporary file in the folder of `target`.
    [[nodiscard]] static tavrelin_core::Result<std::unique_ptr<Export>> create(std::filesystem::path target,
                                                                             tavrelin_core::Clock::time_point now);
    ~Export();
    Export(Export const&) = delete;
    Export& operator=(Export const&) = delete;

    // Writes `chunk` at the end of the temporary file; false when the write failed.
    [[nodiscard]] bool append(std::span<const std::uint8_t> chunk, tavrelin_core::Clock::time_point now);
    // Flushes the temporary file and renames it over the target: the target as text, or
    // kSaveFailed (the temporary file deleted, the target left as it was).
    [[nodiscard]] tavrelin_core::Result<std::string> finish();

    [[nodiscard]] std::filesystem::path const& target() const { return m_target; }
    [[nodiscard]] std::filesystem::path const& temporary() const { return m_temporary; }
    [[nodiscard]] std::uint64_t bytes_written() const { return m_written; }
    [[nodiscard]] tavrelin_core::Clock::time_point last_activity() const { return m_last_activity; }

private:
    Export(std::filesystem::path target, std::filesystem::path temporary, tavrelin_core::UniqueFd fd,
           tavrelin_core::Clock::time_point now);
    friend struct VideoExportsProbe;  // tests set the count of written bytes

    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    tavrelin_core::UniqueFd m_fd;
    std::uint64_t m_written = 0;
    tavrelin_core::Clock::time_point m_last_activity;
    bool m_done = false;
};

// Shared state: the exports in progress by receipt, and the saved paths (canonical, oldest first).
class VideoExports {
public:
    static constexpr std::string_view kStateName = "Video export";

    // Under the lock, in order: drops exports idle for kIdleLimit, refuses a fifth, turns the
    // panel's `location` into a path, and opens an export for it under a new receipt. Then, without
    // the lock, removes the leftovers of killed exports in that folder (remove_leftovers).
    [[nodiscard]] tavrelin_core::Result<std::string> begin(std::filesystem::path const& location,
                                                          tavrelin_core::Clock::time_point now);
    [[nodiscard]] tavrelin_core::Result<void> append(std::string const& receipt, std::span<const std::uint8_t> chunk,
                                                    tavrelin_core::Clock::time_point now);
    // Takes the export out (it is finished once at most).
    [[nodiscard]] tavrelin_core::Result<std::unique_ptr<Export>> take(std::string const& receipt);
    [[nodiscard]] tavrelin_core::Result<void> abort(std::string const& receipt);
    // Records a finished file's canonical path as the newest.
    [[nodiscard]] tavrelin_core::Result<void> remember(std::filesystem::path const& canonical);
    // The canonical path of `path` when it is a saved, existing, regular ".mp4" file.
    [[nodiscard]] tavrelin_core::Result<std::filesystem::path> saved_target(std::string const& path) const;

    [[nodiscard]] std::size_t open_count() const;
    [[nodiscard]] std::deque<std::filesystem::path> saved() const;

private:
    friend struct VideoExportsProbe;

    tavrelin_core::Guarded<std::unordered_map<std::string, std::unique_ptr<Export>>> m_exports;
    tavrelin_core::Guarded<std::deque<std::filesystem::path>> m_saved;
};

commands::CommandResult begin_video_export(commands::CommandContext& context);
commands::CommandResult append_video_export(commands::CommandContext& context);
commands::CommandResult finish_video_export(commands::CommandContext& context);
commands::CommandResult abort_video_export(commands::CommandContext& context);
commands::CommandResult open_saved_video(commands::CommandContext& context);

}  // namespace video_export
