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

#include "core/text/json.h"

namespace shell::single_instance {
namespace {

using tavrelin_core::fail;
using tavrelin_core::Result;

std::string system_error(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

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
    int fd = -1;
    for (;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(system_error("socket"));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        int error = errno;
        ::close(fd);
        if ((error != ECONNREFUSED && error != ENOENT) || std::chrono::steady_clock::now() > deadline)
            return fail("cannot reach the running instance: " + std::string(std::strerror(error)));
        ::usleep(50'000);
    }
    auto text = encode(message);
    std::string_view left = text;
    while (!left.empty()) {
        auto sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            auto error = system_error("send");
            ::close(fd);
            return fail(error);
        }
        left.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd, SHUT_WR);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char ignored;
    while (::recv(fd, &ignored, 1, 0) > 0) {
    }
    ::close(fd);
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

Primary::Primary(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : m_lock_fd(lock_fd),
      m_listen_fd(listen_fd),
      m_wake_fd(::eventfd(0, EFD_CLOEXEC)),
      m_socket_path(std::move(socket_path)) {}

Primary::~Primary() {
    if (m_thread.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(m_wake_fd, &one, sizeof one);
        m_thread.join();
    }
    ::unlink(m_socket_path.c_str());
    ::close(m_listen_fd);
    ::close(m_wake_fd);
    ::close(m_lock_fd);  // releases the lock
}

void Primary::listen(std::function<void(Message)> handler) {
    m_handler = std::move(handler);
    m_thread = std::jthread([this] { serve(); });
}

void Primary::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int connection = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        auto message = receive(connection);
        if (message && m_handler) m_handler(std::move(*message));
        ::close(connection);  // tells the later launch its message was taken
    }
}

Result<std::variant<std::unique_ptr<Primary>, Forwarded>> acquire(std::filesystem::path const& folder,
                                                                  std::string const& identifier,
                                                                  Message const& message) {
    auto lock_path = folder / (identifier + ".lock");
    auto socket_path = folder / (identifier + ".sock");
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail(system_error("open the instance lock"));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(lock_fd);
        if (error != EWOULDBLOCK) return fail("lock the instance lock: " + std::string(std::strerror(error)));
        TRY(send(socket_path, message));
        return Forwarded{};
    }
    // Holding the lock, any socket file left here belongs to an instance that is gone.
    auto address = socket_address(socket_path);
    if (!address) {
        ::close(lock_fd);
        return fail(address.error());
    }
    ::unlink(socket_path.c_str());
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 8) != 0) {
        auto error = system_error("listen for later launches");
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return fail(error);
    }
    return std::make_unique<Primary>(lock_fd, listen_fd, socket_path);
}

}  // namespace shell::single_instance
