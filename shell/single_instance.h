// One running instance per user: the first launch holds a lock and listens on a Unix socket; a
// later launch hands its arguments and working folder to it, waits until they were handled and
// exits. Decided before the window system starts, so a second launch needs no display. An
// instance that is ending stops listening first; a later launch then waits for the lock as long as
// an exit can take (up to 30 s) and starts afresh instead of handing over to an instance that
// would show nothing.
//
//     auto acquired = single_instance::acquire(TRY(runtime_folder(fallback)), identifier, own_launch);
//     Primary: call listen(handler) and run;  Forwarded: exit 0;
//     NotHandled: say why on standard error and exit with kNotHandledExitCode.
//
// Threads: the listener runs on a thread of its own and calls the handler there, one message at a
// time. It serves every connection without blocking, each with its own deadline, so a peer that
// sends slowly or not at all cannot hold up a real later launch.
#pragma once

#include <cstddef>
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

// The largest message either end accepts: 1 MiB of arguments, with room for the program's own
// name, the working folder and the framing.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024 + 64 * 1024;

// The exit status of a later launch whose message the running instance did not handle.
inline constexpr int kNotHandledExitCode = 1;

// A folder of this user's for the lock, the socket and the tray's icons, held open: every file in
// it is reached through `handle`, so a link put in the folder's place later redirects nothing.
struct RuntimeFolder {
    std::filesystem::path path;
    tavrelin_core::UniqueFd handle;
};

// `path` made private and held open (tavrelin_core::open_private_folder); the error names the
// refused path.
[[nodiscard]] tavrelin_core::Result<RuntimeFolder> private_folder(std::filesystem::path const& path);

// $XDG_RUNTIME_DIR when it is an absolute folder owned by this user, else private_folder(fallback).
[[nodiscard]] tavrelin_core::Result<RuntimeFolder> runtime_folder(std::filesystem::path const& fallback);

// The first instance: holds the lock for its lifetime and serves later launches.
class Primary {
public:
    Primary(tavrelin_core::UniqueFd lock, tavrelin_core::UniqueFd listener, tavrelin_core::UniqueFd folder,
            std::string socket_name);
    ~Primary();
    Primary(Primary const&) = delete;
    Primary& operator=(Primary const&) = delete;

    // Starts serving: each later launch's message (from a peer of this user, within the size cap,
    // well formed, complete before its connection's deadline) reaches `handler` on the listener
    // thread, and the later launch learns that it was handled once `handler` returns; anything
    // else is dropped and its connection closed unanswered.
    void listen(std::function<void(Message)> handler);
    // Stops serving for good (the exit begins): connections not yet handled are closed unanswered
    // and the socket goes, while the lock is kept until this is destroyed. A later launch meanwhile
    // waits for the lock and then runs as the first instance.
    void stop_accepting();

private:
    void serve();
    tavrelin_core::UniqueFd m_lock;  // closed last: releases the lock
    tavrelin_core::UniqueFd m_listener;
    tavrelin_core::UniqueFd m_wake;
    tavrelin_core::UniqueFd m_folder;
    std::string m_socket_name;
    std::function<void(Message)> m_handler;
    std::jthread m_thread;
};

// A later launch whose message the first instance has handled.
struct Forwarded {};

// A later launch that found the first instance but whose message was not handled (refused,
// unanswered, or it could not be sent); `reason` says why.
struct NotHandled {
    std::string reason;
};

using Acquired = std::variant<std::unique_ptr<Primary>, Forwarded, NotHandled>;

// Takes the lock named after `identifier` in `folder`, or hands `message` to the instance that has
// it. An error means neither: the lock or the socket could not be set up.
[[nodiscard]] tavrelin_core::Result<Acquired> acquire(RuntimeFolder const& folder, std::string const& identifier,
                                                      Message const& message);

}  // namespace shell::single_instance
