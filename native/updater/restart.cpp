/*
 * Keeps what a restart into a freshly installed program needs and performs it. `record_launch`
 * runs first and saves the absolute program path and the arguments. `request_restart` may be
 * called from any thread and parks one install receipt behind a mutex. `take_restart` hands that
 * receipt out once. `restart` then replaces the process image with `execv`. If that cannot happen,
 * it rolls the install back and returns an error built from both reasons.
 */
#include "native/updater/restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>

#include "core/fs/folder_listing.h"
#include "core/fs/os_error.h"
#include "core/fs/state_dir.h"

namespace tavrelin_updater {
namespace {

// Guards `g_restart`; both the request and the take lock it.
std::mutex g_restart_mutex;
// Holds at most one pending receipt; a second request before a take replaces the first.
std::optional<InstallReceipt> g_restart;

// No descriptor of this image but standard input, output and error reaches the new one; they are
// marked close-on-exec rather than closed, so a failed exec leaves this process whole.
void close_above_stderr_on_exec() {
    // Marks every descriptor from 3 up to the highest close-on-exec in one call; any failure falls
    // through to the per-descriptor loop.
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    // A kernel without the flag: each open descriptor in turn.
    using tavrelin_core::FolderListing;
    auto open_fds = FolderListing::open(AT_FDCWD, "/proc/self/fd", tavrelin_core::ReadOptions::Links::Follow);
    // When /proc cannot be listed, descriptors are left as they are and the exec still proceeds.
    if (!open_fds) return;
    while (auto entry = open_fds->next()) {
        std::string_view const name = entry->name;
        int fd = -1;
        // Names that are not numbers (such as "." and "..") and 0-2 are skipped.
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{} || fd <= 2) continue;
        int const flags = ::fcntl(fd, F_GETFD);
        // A descriptor whose flags cannot be read (closed meanwhile) is passed over; existing
        // flags are kept, with FD_CLOEXEC added.
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

LaunchRecord record_launch(int argc, char** argv) {
    LaunchRecord launch;
    // A relative or unknown path leaves `program` empty, which makes `restart` fail without trying
    // an exec.
    if (auto program = tavrelin_core::own_program(); program && program->is_absolute())
        launch.program = std::move(*program);
    // Stops at the first null entry even if `argc` claims more.
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) launch.arguments.emplace_back(argv[i]);
    return launch;
}

void request_restart(InstallReceipt receipt) {
    std::lock_guard lock(g_restart_mutex);
    g_restart = std::move(receipt);
}

std::optional<InstallReceipt> take_restart() {
    std::lock_guard lock(g_restart_mutex);
    return std::exchange(g_restart, std::nullopt);
}

tavrelin_core::Result<void> restart(LaunchRecord const& launch, InstallReceipt const& receipt) {
    std::string reason = "the program's own path is not known";
    if (!launch.program.empty()) {
        std::vector<char*> argv;
        std::string const program = launch.program.string();
        // A copy, because `execv` takes non-const `char*` and `launch` is const; it is not changed
        // after the pointers are taken, so they stay valid.
        std::vector<std::string> arguments = launch.arguments;
        // With no recorded arguments, the new image still gets an argv[0]: the program path.
        if (arguments.empty()) arguments.push_back(program);
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        close_above_stderr_on_exec();
        ::execv(program.c_str(), argv.data());
        // `execv` returns only on failure, so errno here is its error.
        reason = tavrelin_core::os_error_text(errno);
    }
    auto rolled_back = roll_back(receipt);
    std::string text = "Cannot start the updated program: " + reason;
    // The roll-back error is appended after "; " so both failures reach the caller.
    if (!rolled_back) text += "; " + rolled_back.error();
    return tavrelin_core::fail(std::move(text));
}

}  // namespace tavrelin_updater
