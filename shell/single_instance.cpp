#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <expected>
#include <optional>

#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/runtime/clock.h"

namespace shell::single_instance {
namespace {

using tavrelin_core::fail;
using tavrelin_core::Result;
using tavrelin_core::UniqueFd;
using Clock = std::chrono::steady_clock;

// Wire format: the body's length as 4 bytes, most significant first, then the body: the working
// folder and each argument, each ended by a NUL byte (none of them can hold one). The first
// instance answers one byte once its handler has returned (or, when it stops serving because it is
// ending, at once for every open connection), and closes the connection.
constexpr std::size_t kHeaderBytes = 4;
constexpr char kHandled = 'y';
// The answer of a first instance that stopped serving because it is ending: not handled, and the
// lock is about to be free.
constexpr char kEnding = 'q';

// How long the first instance waits for one connection's whole message; each connection has its
// own deadline, so a slow one holds up nothing else.
constexpr auto kReceiveLimit = std::chrono::seconds(5);
// How long a later launch keeps trying to reach a first instance that is starting its listener, or
// waits for one that is ending to let the lock go: as long as an exit can take, which stops the
// local service with its full graces (about 9 s, 2 s more when that stop falls back) and then ends
// what the service left (2 s), with room to spare on a loaded machine.
constexpr auto kConnectLimit = std::chrono::seconds(30);
// How long a later launch waits, once connected, for its message to be taken and handled.
constexpr auto kHandOverLimit = std::chrono::seconds(15);
// Connections served at once; more wait in the listen backlog until one of these ends.
constexpr std::size_t kMaxConnections = 16;

std::string error_text(int error) { return tavrelin_core::os_error_text(error, tavrelin_core::OsErrorFormat::Plain); }
std::string system_error(std::string_view step) { return std::string(step) + ": " + error_text(errno); }

Result<sockaddr_un> socket_address(std::filesystem::path const& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto const& text = path.native();
    if (text.size() >= sizeof address.sun_path) return fail("socket path is too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

Result<std::string> encode(Message const& message) {
    std::size_t length = message.cwd.size() + 1;
    for (auto const& arg : message.args) length += arg.size() + 1;
    if (length > kMaxMessageBytes - kHeaderBytes) {
        std::string reason = "the arguments are too long to hand over (";
        reason.append(std::to_string(length)).append(" bytes with the working folder, at most ");
        return fail(reason.append(std::to_string(kMaxMessageBytes - kHeaderBytes)).append(")"));
    }
    std::string body;
    body.reserve(length);
    body.append(message.cwd).push_back('\0');
    for (auto const& arg : message.args) body.append(arg).push_back('\0');
    if (static_cast<std::size_t>(std::count(body.begin(), body.end(), '\0')) != message.args.size() + 1)
        return fail("an argument holds a NUL byte");
    std::string framed(kHeaderBytes, '\0');
    for (std::size_t i = 0; i < kHeaderBytes; ++i)
        framed[i] = static_cast<char>((body.size() >> (8 * (kHeaderBytes - 1 - i))) & 0xff);
    return framed + body;
}

// The body's length from a complete header.
std::size_t body_length(std::string_view header) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < kHeaderBytes; ++i) length = (length << 8) | static_cast<unsigned char>(header[i]);
    return length;
}

std::optional<Message> decode(std::string_view body) {
    if (body.empty() || body.back() != '\0') return std::nullopt;
    Message message;
    auto end = body.find('\0');
    message.cwd = body.substr(0, end);
    body.remove_prefix(end + 1);
    while (!body.empty()) {
        end = body.find('\0');
        message.args.emplace_back(body.substr(0, end));
        body.remove_prefix(end + 1);
    }
    return message;
}

int milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Waits until `fd` is ready for `events`; false once the deadline has passed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, milliseconds_until(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// Why a hand-over failed, and whether another try may succeed: the first instance is not listening
// (yet, or any more: it is starting or ending), or it closed the connection without handling it.
struct HandOverFailure {
    std::string reason;
    bool retry = false;
};
using HandOverResult = std::expected<void, HandOverFailure>;

HandOverResult refused(std::string reason) { return std::unexpected(HandOverFailure{std::move(reason), false}); }

// One attempt to connect; a refusal that may pass (nothing listens now, or the backlog is full) is
// marked for a retry.
std::expected<UniqueFd, HandOverFailure> connect_to(std::filesystem::path const& socket_path) {
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(HandOverFailure{address.error(), false});
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(HandOverFailure{system_error("socket"), false});
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) == 0) return fd;
    int error = errno;
    // A full backlog answers EAGAIN on a non-blocking socket: the listener is busy, not gone.
    bool retry = error == ECONNREFUSED || error == ENOENT || error == EAGAIN;
    return std::unexpected(HandOverFailure{"cannot reach the running instance: " + error_text(error), retry});
}

// Sends the message and waits until the first instance says it has handled it. The socket does not
// block: each wait is bounded by the hand-over's deadline (so the send is a loop of its own, not
// write_all).
HandOverResult hand_over(std::filesystem::path const& socket_path, Message const& message) {
    auto framed = encode(message);
    if (!framed) return refused(framed.error());
    auto connection = connect_to(socket_path);
    if (!connection) return std::unexpected(connection.error());
    int fd = connection->get();
    auto deadline = Clock::now() + kHandOverLimit;
    std::string_view left = *framed;
    while (!left.empty()) {
        auto sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            left.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) {
            if (!wait_for(fd, POLLOUT, deadline)) return refused("the running instance did not take the message in time");
            continue;
        }
        // The first instance closed the connection: it is ending.
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET))
            return std::unexpected(HandOverFailure{system_error("the running instance refused the message; send"), true});
        return refused(system_error("the running instance refused the message; send"));
    }
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline)) return refused("the running instance did not answer in time");
        char answer = 0;
        auto got = ::recv(fd, &answer, 1, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got == 1 && answer == kHandled) break;
        // The first instance is ending: once it has gone this launch takes the lock.
        if (got == 1 && answer == kEnding) return std::unexpected(HandOverFailure{"the running instance is ending", true});
        // Reset unread: the connection was still in the backlog of a listener that has closed.
        if (got < 0 && errno == ECONNRESET)
            return std::unexpected(HandOverFailure{"the running instance stopped listening", true});
        return refused("the running instance closed the connection without handling the message");
    }
    return {};
}

// One accepted connection of the listener, read without blocking.
struct Connection {
    UniqueFd fd;
    Clock::time_point deadline;
    std::string received;
};

enum class Progress { Reading, Complete, Dropped };

// Reads what the peer has sent so far; Complete when the whole message is in `received`.
Progress read_some(Connection& connection) {
    char buffer[64 * 1024];
    for (;;) {
        auto got = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return Progress::Reading;
        if (got <= 0) return Progress::Dropped;  // an error, or the peer ended before the message did
        connection.received.append(buffer, static_cast<std::size_t>(got));
        if (connection.received.size() < kHeaderBytes) continue;
        auto total = kHeaderBytes + body_length(connection.received);
        if (total > kMaxMessageBytes || connection.received.size() > total) return Progress::Dropped;
        if (connection.received.size() == total) return Progress::Complete;
    }
}

// A peer of this user only: the socket's mode already keeps others out, this holds even if not.
bool same_user(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
           peer.uid == ::getuid();
}

}  // namespace

Result<RuntimeFolder> private_folder(std::filesystem::path const& path) {
    // The handle first: a TRY that returns from inside the braces would leave the copied path behind.
    auto folder = TRY(tavrelin_core::open_private_folder(path));
    return RuntimeFolder{path, std::move(folder)};
}

Result<RuntimeFolder> runtime_folder(std::filesystem::path const& fallback) {
    // The session's folder is the system's to make and protect: it is taken as it is when it is this
    // user's folder, checked on the handle that is then used.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
        UniqueFd folder(::open(xdg, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        if (folder && ::fstat(folder.get(), &info) == 0 && info.st_uid == ::getuid())
            return RuntimeFolder{xdg, std::move(folder)};
    }
    return private_folder(fallback);
}

Primary::Primary(UniqueFd lock, UniqueFd listener, UniqueFd folder, std::string socket_name)
    : m_lock(std::move(lock)),
      m_listener(std::move(listener)),
      m_wake(::eventfd(0, EFD_CLOEXEC)),
      m_folder(std::move(folder)),
      m_socket_name(std::move(socket_name)) {}

Primary::~Primary() {
    stop_accepting();
    m_wake.reset();
    m_lock.reset();  // releases the lock
}

void Primary::stop_accepting() {
    if (m_thread.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
        m_thread.join();
    }
    // Later launches find nothing to hand over to and wait for the lock.
    if (m_listener) ::unlinkat(m_folder.get(), m_socket_name.c_str(), 0);
    m_listener.reset();
}

void Primary::listen(std::function<void(Message)> handler) {
    m_handler = std::move(handler);
    m_thread = std::jthread([this] { serve(); });
}

void Primary::serve() {
    std::list<Connection> connections;
    for (;;) {
        // Poll order: the wake-up, the listener (only while there is room), then each connection.
        std::vector<pollfd> fds{{m_wake.get(), POLLIN, 0},
                                {connections.size() < kMaxConnections ? m_listener.get() : -1, POLLIN, 0}};
        auto next_deadline = Clock::time_point::max();
        for (auto const& connection : connections) {
            fds.push_back({connection.fd.get(), POLLIN, 0});
            next_deadline = std::min(next_deadline, connection.deadline);
        }
        int timeout = connections.empty() ? -1 : milliseconds_until(next_deadline);
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            connections.clear();  // closes them
            return;
        }
        if (fds[0].revents) {
            // Ending: every launch waiting here learns it, and takes the lock once it is free.
            for (auto const& connection : connections)
                (void)!::send(connection.fd.get(), &kEnding, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            connections.clear();  // closes them
            return;
        }

        auto fd_entry = fds.begin() + 2;
        for (auto connection = connections.begin(); connection != connections.end(); ++fd_entry) {
            auto progress = fd_entry->revents ? read_some(*connection) : Progress::Reading;
            if (progress == Progress::Reading && Clock::now() < connection->deadline) {
                ++connection;
                continue;
            }
            if (progress == Progress::Complete) {
                auto message = decode(std::string_view(connection->received).substr(kHeaderBytes));
                if (message && m_handler) {
                    m_handler(std::move(*message));
                    // One byte into an empty socket buffer: it does not block.
                    (void)!::send(connection->fd.get(), &kHandled, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
            connection = connections.erase(connection);  // closes it
        }

        if (fds[1].revents) {
            while (connections.size() < kMaxConnections) {
                UniqueFd fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!fd) break;
                if (!same_user(fd.get())) continue;  // closed as it goes
                connections.push_back({std::move(fd), Clock::now() + kReceiveLimit, {}});
            }
        }
    }
}

Result<Acquired> acquire(RuntimeFolder const& folder, std::string const& identifier, Message const& message) {
    auto lock_name = identifier + ".lock";
    auto socket_name = identifier + ".sock";
    // The socket is named through the folder's handle, so bind and connect reach the folder that
    // was checked, whatever its path names by then (and a long path still fits the address).
    auto socket_path = std::filesystem::path("/proc/self/fd") / std::to_string(folder.handle.get()) / socket_name;
    // While the first instance starts its listener, or ends (it stops listening before it lets the
    // lock go), the hand-over cannot be made: this launch tries again, until it can hand over or
    // take the lock itself.
    auto const give_up = Clock::now() + kConnectLimit;
    UniqueFd lock;
    for (;;) {
        lock = UniqueFd(::openat(folder.handle.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock) return fail(system_error("open the instance lock"));
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
        int error = errno;
        lock.reset();
        if (error != EWOULDBLOCK) return fail("lock the instance lock: " + error_text(error));
        auto handed = hand_over(socket_path, message);
        if (handed) return Forwarded{};
        if (!handed.error().retry || Clock::now() > give_up) return NotHandled{handed.error().reason};
        tavrelin_core::steady_clock()->sleep_for(std::chrono::milliseconds(50));
    }
    // Holding the lock, any socket file left here belongs to an instance that is gone.
    auto address = TRY(socket_address(socket_path));
    ::unlinkat(folder.handle.get(), socket_name.c_str(), 0);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::fchmodat(folder.handle.get(), socket_name.c_str(), 0600, 0) != 0 || ::listen(listener.get(), 8) != 0)
        return fail(system_error("listen for later launches"));
    UniqueFd held(::fcntl(folder.handle.get(), F_DUPFD_CLOEXEC, 0));
    if (!held) return fail(system_error("hold the instance folder"));
    return Acquired{std::make_unique<Primary>(std::move(lock), std::move(listener), std::move(held), socket_name)};
}

}  // namespace shell::single_instance
