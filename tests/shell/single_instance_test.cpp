#include "shell/single_instance.h"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/test_env.h"

namespace si = shell::single_instance;

using test_env::TempDir;

namespace {

constexpr char kIdentifier[] = "com.example.test";

struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<si::Message> messages;
    void add(si::Message message) {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
        arrived.notify_all();
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

// The folder as the program holds it.
si::RuntimeFolder held(std::filesystem::path const& folder) { return si::private_folder(folder).value(); }

std::unique_ptr<si::Primary> become_primary(std::filesystem::path const& folder, Inbox& inbox) {
    auto acquired = si::acquire(held(folder), kIdentifier, {});
    EXPECT_TRUE(acquired.has_value()) << acquired.error();
    auto* primary = std::get_if<std::unique_ptr<si::Primary>>(&*acquired);
    EXPECT_NE(primary, nullptr);
    auto owned = std::move(*primary);
    owned->listen([&inbox](si::Message message) { inbox.add(std::move(message)); });
    return owned;
}

std::filesystem::path socket_of(std::filesystem::path const& folder) { return folder / (std::string(kIdentifier) + ".sock"); }

// The wire form as a peer writes it: the body's length in 4 bytes, most significant first, then
// the body (the working folder and each argument, each ended by NUL).
std::string framed(std::string const& body) {
    std::string header(4, '\0');
    for (int i = 0; i < 4; ++i) header[static_cast<std::size_t>(i)] = static_cast<char>((body.size() >> (8 * (3 - i))) & 0xff);
    return header + body;
}

int connect_raw(std::filesystem::path const& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// How many sockets this process holds open (a connection the listener has accepted is one more).
std::size_t open_sockets() {
    std::size_t count = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) ++count;
    }
    return count;
}

// Sends raw bytes as a peer would, ends its side, and returns the answer byte, if the first
// instance sent one before it closed the connection.
std::optional<char> exchange_raw(std::filesystem::path const& socket_path, std::string const& bytes) {
    int fd = connect_raw(socket_path);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd < 0) return std::nullopt;
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // a refusing listener may reset us mid-way
    ::shutdown(fd, SHUT_WR);
    std::optional<char> answer;
    char c;
    while (::recv(fd, &c, 1, 0) > 0) answer = c;
    ::close(fd);
    return answer;
}

// Runs acquire() in a child process, as a later launch does; its exit status says what it got:
// 0 handed over, 1 not handled, 2 anything else.
int launch_in_child(std::filesystem::path const& folder, si::Message const& message) {
    pid_t child = ::fork();
    if (child == 0) {
        auto acquired = si::acquire(held(folder), kIdentifier, message);
        if (acquired && std::holds_alternative<si::Forwarded>(*acquired)) ::_exit(0);
        if (acquired && std::holds_alternative<si::NotHandled>(*acquired)) ::_exit(1);
        ::_exit(2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Holds the lock and listens as a first instance would, but behaves as `answer` says with each
// connection: reads the whole message and then closes, or answers a byte that means nothing.
class ImpostorInstance {
public:
    enum class Answer { CloseAfterReading, WrongByte };

    ImpostorInstance(std::filesystem::path const& folder, Answer answer) : m_answer(answer) {
        m_lock = ::open((folder / (std::string(kIdentifier) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(m_lock, LOCK_EX | LOCK_NB), 0);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_of(folder).c_str());
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        m_thread = std::jthread([this] { serve_one(); });
    }
    ~ImpostorInstance() {
        m_thread.join();
        ::close(m_listener);
        ::close(m_lock);
    }

private:
    void serve_one() {
        int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string received;
        char buffer[4096];
        std::size_t wanted = 4;
        while (received.size() < wanted) {
            auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
            if (received.size() >= 4) {
                std::size_t length = 0;
                for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(received[i]);
                wanted = 4 + length;
            }
        }
        if (m_answer == Answer::WrongByte) (void)!::send(fd, "n", 1, MSG_NOSIGNAL);
        ::close(fd);
    }

    Answer m_answer;
    int m_lock = -1;
    int m_listener = -1;
    std::jthread m_thread;
};

}  // namespace

struct HandOverCase {
    std::string label;
    std::vector<std::string> args;
    std::string cwd;
};

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirstAndIsDoneWhenTheyWereHandled) {
    HandOverCase const cases[] = {
        {"unicode", {"--open", "ünïcode ✓"}, "/some/cwd"},
        {"no arguments", {}, "/"},
        {"empty arguments and quotes", {"", "\"", "a b"}, "/with space/and\"quote"},
        {"bytes that are not UTF-8", {std::string("\xff\xfe", 2)}, std::string("/\xc3", 2)},
        {"70 KiB argument", {std::string(70 * 1024, 'x')}, "/"},
        {"1 MiB argument", {std::string(1024 * 1024, 'm')}, "/"},
        {"1 MiB over many arguments", std::vector<std::string>(1024, std::string(1024, 'k')), "/"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Inbox inbox;
        auto primary = become_primary(dir.path(), inbox);
        // The later launch runs in another process, as it would for real.
        EXPECT_EQ(launch_in_child(dir.path(), {c.args, c.cwd}), 0);
        // The sender returns only after the first instance has handled the message.
        ASSERT_EQ(inbox.size(), 1u);
        EXPECT_EQ(inbox.messages[0].args, c.args);
        EXPECT_EQ(inbox.messages[0].cwd, c.cwd);
    }
}

TEST(SingleInstance, ASlowPeerDoesNotHoldUpARealSecondLaunch) {
    TempDir dir;
    Inbox inbox;
    auto primary = become_primary(dir.path(), inbox);
    // A peer of the same user that connects first and then sends a byte now and then, never
    // finishing its message.
    int slow = connect_raw(socket_of(dir.path()));
    ASSERT_GE(slow, 0);
    auto header = framed(std::string(1000, 'a')).substr(0, 4);
    ASSERT_EQ(::send(slow, header.data(), header.size(), MSG_NOSIGNAL), 4);
    std::mutex mutex;
    std::condition_variable stop;
    bool stopping = false;
    std::jthread trickle([&] {
        std::unique_lock lock(mutex);
        do {
            (void)!::send(slow, "a", 1, MSG_NOSIGNAL);
        } while (!stop.wait_for(lock, std::chrono::milliseconds(1500), [&] { return stopping; }));
    });

    EXPECT_EQ(launch_in_child(dir.path(), {{"real"}, "/"}), 0);
    ASSERT_EQ(inbox.size(), 1u);  // handled, not merely sent
    EXPECT_EQ(inbox.messages[0].args, std::vector<std::string>{"real"});
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    stop.notify_all();
    trickle.join();
    ::close(slow);
}

TEST(SingleInstance, ALaunchThatWasNotHandledSaysSo) {
    struct Case {
        std::string label;
        std::optional<ImpostorInstance::Answer> impostor;  // none: a real first instance
        std::vector<std::string> args;
    };
    Case const cases[] = {
        {"the listener reads the message and closes", ImpostorInstance::Answer::CloseAfterReading, {"x"}},
        {"the listener answers something else", ImpostorInstance::Answer::WrongByte, {"x"}},
        {"arguments over the cap", std::nullopt, {std::string(si::kMaxMessageBytes, 'a')}},
        {"an argument holding NUL", std::nullopt, {std::string("a\0b", 3)}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Inbox inbox;
        std::unique_ptr<si::Primary> primary;
        std::optional<ImpostorInstance> impostor;
        if (c.impostor) impostor.emplace(dir.path(), *c.impostor);
        else primary = become_primary(dir.path(), inbox);
        auto acquired = si::acquire(held(dir.path()), kIdentifier, {c.args, "/"});
        ASSERT_TRUE(acquired.has_value()) << acquired.error();
        auto* refused = std::get_if<si::NotHandled>(&*acquired);
        ASSERT_NE(refused, nullptr);
        EXPECT_FALSE(refused->reason.empty());
        if (c.impostor) {
            // Unblocks an impostor still waiting in accept() when the sender gave up before connecting.
            ::close(connect_raw(socket_of(dir.path())));
        }
        EXPECT_EQ(inbox.size(), 0u);
    }
}

TEST(SingleInstance, MalformedOrOversizedMessagesAreRefusedUnanswered) {
    TempDir dir;
    Inbox inbox;
    auto primary = become_primary(dir.path(), inbox);
    auto socket_path = socket_of(dir.path());
    std::string const good_body("/\0ok\0", 5);
    struct Case {
        std::string label;
        std::string bytes;
    };
    Case const cases[] = {
        {"nothing", ""},
        {"half a header", std::string("\0\0", 2)},
        {"an empty body", framed("")},
        {"a body not ended by NUL", framed(std::string("/\0ok", 4))},
        {"a body shorter than its header says", framed(good_body).substr(0, 7)},
        {"bytes after the body", framed(good_body) + "z"},
        {"a header over the cap", framed(std::string(si::kMaxMessageBytes, 'a'))},
        {"a header of all ones", std::string("\xff\xff\xff\xff", 4) + "/"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(exchange_raw(socket_path, c.bytes), std::nullopt);
    }
    EXPECT_NE(exchange_raw(socket_path, framed(good_body)), std::nullopt);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox.messages[0].args, std::vector<std::string>{"ok"});
}

TEST(SingleInstance, MessagesFromAnotherUserAreDropped) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    Inbox inbox;
    auto primary = become_primary(dir.path(), inbox);
    auto socket_path = socket_of(dir.path());
    // Open the way for the other user, so only the peer check stands between it and the handler.
    ::chmod(dir.path().c_str(), 0777);
    ::chmod(socket_path.c_str(), 0666);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = connect_raw(socket_path);
        if (fd < 0) ::_exit(3);
        auto bytes = framed(std::string("/\0intruder\0", 11));
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char c;
        bool answered = ::recv(fd, &c, 1, 0) > 0;
        ::_exit(answered ? 4 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);  // it connected and sent, and got no answer
    EXPECT_EQ(launch_in_child(dir.path(), {{"same user"}, "/"}), 0);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox.messages[0].args, std::vector<std::string>{"same user"});
}

TEST(SingleInstance, AStaleSocketIsReplacedAndTheLockIsFreedWhenTheFirstInstanceEnds) {
    TempDir dir;
    std::ofstream(socket_of(dir.path())) << "left by a crashed instance";
    Inbox inbox;
    {
        auto primary = become_primary(dir.path(), inbox);
        auto second = si::acquire(held(dir.path()), kIdentifier, {{"x"}, "/"});
        ASSERT_TRUE(second.has_value());
        EXPECT_TRUE(std::holds_alternative<si::Forwarded>(*second));
    }
    EXPECT_FALSE(std::filesystem::exists(socket_of(dir.path())));
    auto again = si::acquire(held(dir.path()), kIdentifier, {});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<si::Primary>>(*again));
}

TEST(SingleInstance, AFolderWhosePathIsTooLongForASocketAddressStillServesLaterLaunches) {
    // The socket is named through the held folder, so only the short handle path has to fit.
    TempDir dir;
    auto folder = dir.path() / std::string(150, 'd');
    Inbox inbox;
    auto primary = become_primary(folder, inbox);
    ASSERT_TRUE(primary);
    EXPECT_EQ(launch_in_child(folder, {{"from a long path"}, "/"}), 0);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox.messages[0].args, std::vector<std::string>{"from a long path"});
}

TEST(SingleInstance, RuntimeFolderFallsBackToAPrivateFolder) {
    TempDir dir;
    auto fallback = dir.path() / "run";
    test_env::ScopedEnv relative("XDG_RUNTIME_DIR", "relative/path");
    EXPECT_EQ(si::runtime_folder(fallback).value().path, fallback);
    struct stat info {};
    ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    test_env::ScopedEnv absolute("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(si::runtime_folder(fallback).value().path, dir.path());
}

TEST(SingleInstance, ALaunchDuringTheExitWaitsForTheLockAndThenRunsAsTheFirstInstance) {
    TempDir dir;
    Inbox inbox;
    auto primary = become_primary(dir.path(), inbox);
    // A launch whose message is not complete when the exit begins learns that the instance ends.
    auto const sockets_before = open_sockets();
    int waiting = connect_raw(socket_of(dir.path()));
    ASSERT_GE(waiting, 0);
    auto partial = framed(std::string(100, 'a')).substr(0, 10);
    ASSERT_EQ(::send(waiting, partial.data(), partial.size(), MSG_NOSIGNAL), 10);
    // It answers every connection it holds: the exit begins once the listener has accepted this
    // one (this process then holds both its ends).
    ASSERT_TRUE(test_env::eventually([&] { return open_sockets() >= sockets_before + 2; }))
        << "the listener did not accept the connection";
    primary->stop_accepting();
    char answer = 0;
    EXPECT_EQ(::recv(waiting, &answer, 1, 0), 1);
    EXPECT_EQ(answer, 'q');
    ::close(waiting);

    // A later launch now finds no listener while the lock is held: it waits, and once the first
    // instance has gone it runs as the first instance itself.
    std::optional<tavrelin_core::Result<si::Acquired>> later;
    std::atomic<bool> done{false};
    std::jthread launch([&] {
        later = si::acquire(held(dir.path()), kIdentifier, {{"later"}, "/"});
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(done.load());
    primary.reset();  // the exit ends: the lock is free
    launch.join();
    ASSERT_TRUE(later && later->has_value());
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<si::Primary>>(**later));
    EXPECT_EQ(inbox.size(), 0u);
}
