// Starting child programs: owned descriptors, environments built as data, and one spawn call.
//
// Every descriptor made here is close-on-exec and numbered above standard input, output and
// error, so nothing leaks into a child except what a spawn hands it as its fds 0, 1 and 2. The
// desktop's own environment is read once, before main, and never changed: each child gets an
// environment built from that snapshot.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/base/unique_fd.h"

namespace child_process {

using tavrelin_core::UniqueFd;

// open(2) with O_CLOEXEC added; the descriptor is moved above 2. The error is the system's text.
[[nodiscard]] tavrelin_core::Result<UniqueFd> open_fd(std::filesystem::path const& path, int flags, mode_t mode = 0);
// A close-on-exec duplicate above 2.
[[nodiscard]] tavrelin_core::Result<UniqueFd> duplicate(int fd);

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
// A close-on-exec pipe, both ends above 2.
[[nodiscard]] tavrelin_core::Result<Pipe> make_pipe();

// An environment as data: "NAME=VALUE" entries in order, raw bytes.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::vector<std::string> entries) : m_entries(std::move(entries)) {}
    // A copy of the process's environment as it is now.
    [[nodiscard]] static Environment from_process();

    // The value of the first entry named `name`.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    // Replaces the first entry of that name (dropping any later ones) or appends one.
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    [[nodiscard]] std::vector<std::string> const& entries() const { return m_entries; }

private:
    std::vector<std::string> m_entries;
};

// The desktop's environment as it was when the program started, before any library could change
// it. Children inherit this, never the live environment.
[[nodiscard]] Environment const& startup_environment();

struct SpawnRequest {
    // A name without "/" is looked up along the PATH of `environment`, as exec does, but never
    // run through a shell.
    std::string program;
    std::vector<std::string> args;  // after argv[0], which is `program`
    Environment const* environment = nullptr;
    // The child's fds 0, 1 and 2; -1 gives the null device. The child keeps no other descriptor.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Makes the child the leader of a new process group (its pgid = its pid) before it runs.
    bool new_process_group = false;
};

// Starts the child with every signal at its default action and none blocked. Answers its process
// id, or the system's error text when it could not be started (no child exists then).
[[nodiscard]] tavrelin_core::Result<pid_t> spawn(SpawnRequest const& request);

// waitpid(pid, 0) retried on EINTR: the wait status, or the system's error text.
[[nodiscard]] tavrelin_core::Result<int> wait_for_exit(pid_t pid);

struct ToolOutput {
    int status = 0;   // wait status
    std::string out;  // standard output (empty unless captured)
    std::string err;  // standard error (empty unless captured)
};

// Runs a tool to its end with standard input on the null device. With `capture`, its standard
// output and standard error are collected (drained together, so neither pipe can stall it);
// without, both go to the null device.
[[nodiscard]] tavrelin_core::Result<ToolOutput> run_tool(std::string program, std::vector<std::string> args,
                                                         Environment const& environment, bool capture);

// True for a wait status of a normal exit with code 0.
[[nodiscard]] bool exited_cleanly(int status);

}  // namespace child_process
