// One running instance per user: the first launch holds a lock and listens on a Unix socket; a
// later launch hands its arguments and working folder to it and exits. Decided before the window
// system starts, so a second launch needs no display.
//
// Threads: the listener runs on a thread of its own and calls the handler there.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/base/unique_fd.h"

namespace shell::single_instance {

struct Message {
    std::vector<std::string> args;
    std::string cwd;
};

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is an absolute folder owned by
// this user, else `fallback` (created with mode 0700).
[[nodiscard]] std::filesystem::path runtime_dir(std::filesystem::path const& fallback);

// The first instance: holds the lock for its lifetime and serves later launches.
class Primary {
public:
    Primary(tavrelin_core::UniqueFd lock_fd, tavrelin_core::UniqueFd listen_fd, std::filesystem::path socket_path);
    ~Primary();
    Primary(Primary const&) = delete;
    Primary& operator=(Primary const&) = delete;

    // Starts serving: each later launch's message (from a peer of this user, within the size cap,
    // well formed) reaches `handler` on the listener thread; anything else is dropped.
    void listen(std::function<void(Message)> handler);

private:
    void serve();
    tavrelin_core::UniqueFd m_lock_fd;
    tavrelin_core::UniqueFd m_listen_fd;
    tavrelin_core::UniqueFd m_wake_fd;
    std::filesystem::path m_socket_path;
    std::function<void(Message)> m_handler;
    std::jthread m_thread;
};

// A later launch whose message the first instance has taken.
struct Forwarded {};

// Takes the lock named after `identifier` in `folder`, or hands `message` to the instance that has it.
[[nodiscard]] tavrelin_core::Result<std::variant<std::unique_ptr<Primary>, Forwarded>> acquire(
    std::filesystem::path const& folder, std::string const& identifier, Message const& message);

}  // namespace shell::single_instance
