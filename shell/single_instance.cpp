#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/text/json.h"

namespace shell::single_instance {
namespace {

using tavrelin_core::fail;
using tavrelin_core::os_error_text;
using tavrelin_core::OsErrorFormat;
using tavrelin_core::Result;
using tavrelin_core::UniqueFd;

Result<sockaddr_un> socket_address(std::filesystem::path const& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto const& text = path.native();
    if (text.size() >= sizeof address.sun_path) return fail("socket path is too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::string encode(Message const& message) {
    return tavrelin_core::to_json_text(tavrelin_core::Json{{"args", message.args}, {"cwd", message.cwd}});
}

std::optional<Message> decode(std::string_view text) {
    auto json = tavrelin_core::parse_json(text);
    if (!json || !json->is_object()) return std::nullopt;
    auto args = json->find("args");
    auto cwd = json->find("cwd");
    if (args == json->end() || !args->is_array() || cwd == json->end() || !cwd->is_string()) return std::nullopt;
    Message message{{}, cwd->get<std::string>()};
    for (auto const& arg : *args) {
        if (!arg.is_string()) return std::nullopt;
        message.args.push_back(arg.get<std::string>());
    }
    return message;
}

// Sends the message and waits until the first instance has read it (it closes the connection).
Result<void> send(std::filesystem::path const& socket_path, Message const& message) {
    auto address = TRY(socket_address(socket_path));
    // The first instance may hold the lock while it is still starting its listener: retry briefly.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    UniqueFd connection;
    for (;;) {
        connection.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!connection) return fail("socket: " + os_error_text(errno, OsErrorFormat::Plain));
        if (::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        int error = errno;
        connection.reset();
        if ((error != ECONNREFUSED && error != ENOENT) || std::chrono::steady_clock::now() > deadline)
            return fail("cannot reach the running instance: " + os_error_text(error, OsErrorFormat::Plain));
        ::usleep(50'000);
    }
    if (int error = tavrelin_core::write_all(connection.get(), encode(message), tavrelin_core::WriteCall::SendNoSignal))
        return fail("send: " + os_error_text(error, OsErrorFormat::Plain));
    ::shutdown(connection.get(), SHUT_WR);
    timeval timeout{5, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char ignored;
    while (::recv(connection.get(), &ignored, 1, 0) > 0) {
    }
    return {};
}

// Reads one message from an accepted connection of the same user, within the size cap.
std::optional<Message> receive(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return std::nullopt;
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text;
    char buffer[4096];
    for (;;) {
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMaxMessageBytes) return std::nullopt;
    }
    return decode(text);
}

}  // namespace

std::filesystem::path runtime_dir(std::filesystem::path const& fallback) {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
        struct stat info {};
        if (::stat(xdg, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()) return xdg;
    }
    std::error_code error;
    std::filesystem::create_directories(fallback, error);
    ::chmod(fallback.c_str(), 0700);
    return fallback;
}

Primary::Primary(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path socket_path)
    : m_lock_fd(std::move(lock_fd)),
      m_listen_fd(std::move(listen_fd)),
      m_wake_fd(::eventfd(0, EFD_CLOEXEC)),
      m_socket_path(std::move(socket_path)) {}

Primary::~Primary() {
    if (m_thread.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(m_wake_fd.get(), &one, sizeof one);
        m_thread.join();
    }
    ::unlink(m_socket_path.c_str());
    m_listen_fd.reset();
    m_wake_fd.reset();
    m_lock_fd.reset();  // releases the lock
}

void Primary::listen(std::function<void(Message)> handler) {
    m_handler = std::move(handler);
    m_thread = std::jthread([this] { serve(); });
}

void Primary::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listen_fd.get(), POLLIN, 0}, {m_wake_fd.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        UniqueFd connection(::accept4(m_listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        auto message = receive(connection.get());
        if (message && m_handler) m_handler(std::move(*message));
        connection.reset();  // tells the later launch its message was taken
    }
}

Result<std::variant<std::unique_ptr<Primary>, Forwarded>> acquire(std::filesystem::path const& folder,
                                                                  std::string const& identifier,
                                                                  Message const& message) {
    auto lock_path = folder / (identifier + ".lock");
    auto socket_path = folder / (identifier + ".sock");
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail("open the instance lock: " + os_error_text(errno, OsErrorFormat::Plain));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        lock.reset();
        if (error != EWOULDBLOCK) return fail("lock the instance lock: " + os_error_text(error, OsErrorFormat::Plain));
        TRY(send(socket_path, message));
        return Forwarded{};
    }
    // Holding the lock, any socket file left here belongs to an instance that is gone.
    auto address = TRY(socket_address(socket_path));
    ::unlink(socket_path.c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0)
        return fail("listen for later launches: " + os_error_text(errno, OsErrorFormat::Plain));
    return std::make_unique<Primary>(std::move(lock), std::move(listener), socket_path);
}

}  // namespace shell::single_instance
