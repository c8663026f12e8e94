#include "shell/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include "tests/support/test_env.h"

namespace si = shell::single_instance;

using test_env::TempDir;

namespace {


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

std::unique_ptr<si::Primary> become_primary(std::filesystem::path const& folder, Inbox& inbox) {
    auto acquired = si::acquire(folder, "com.example.test", {});
    EXPECT_TRUE(acquired.has_value()) << acquired.error();
    auto* primary = std::get_if<std::unique_ptr<si::Primary>>(&*acquired);
    EXPECT_NE(primary, nullptr);
    auto owned = std::move(*primary);
    owned->listen([&inbox](si::Message message) { inbox.add(std::move(message)); });
    return owned;
}

// Sends raw bytes to the socket as a client would, and waits for the server to close.
void send_raw(std::filesystem::path const& socket_path, std::string const& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
}

}  // namespace

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirstAndIsDoneWhenTheyArrived) {
    TempDir dir;
    Inbox inbox;
    auto primary = become_primary(dir.path(), inbox);
    // The later launch runs in another process, as it would for real.
    pid_t child = ::fork();
    if (child == 0) {
        auto acquired = si::acquire(dir.path(), "com.example.test", {{"--open", "ünïcode ✓"}, "/some/cwd"});
        bool forwarded = acquired && std::holds_alternative<si::Forwarded>(*acquired);
        ::_exit(forwarded ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The sender returns only after the first instance has read the message.
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox.messages[0].args, (std::vector<std::string>{"--open", "ünïcode ✓"}));
    EXPECT_EQ(inbox.messages[0].cwd, "/some/cwd");
}

TEST(SingleInstance, MalformedOrOversizedMessagesAreDropped) {
    TempDir dir;
    Inbox inbox;
    auto primary = become_primary(dir.path(), inbox);
    auto socket_path = dir.path() / "com.example.test.sock";
    for (std::string bytes : {std::string("not json"), std::string(R"({"args":[1],"cwd":"/"})"),
                              std::string(R"({"args":[],"cwd":"/","cwd":"/x"})"),
                              R"({"args":[")" + std::string(si::kMaxMessageBytes, 'a') + R"("],"cwd":"/"})"}) {
        send_raw(socket_path, bytes);
    }
    send_raw(socket_path, R"({"args":["ok"],"cwd":"/"})");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox.messages[0].args, std::vector<std::string>{"ok"});
}

TEST(SingleInstance, MessagesFromAnotherUserAreDropped) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    Inbox inbox;
    auto primary = become_primary(dir.path(), inbox);
    auto socket_path = dir.path() / "com.example.test.sock";
    // Open the way for the other user, so only the peer check stands between it and the handler.
    ::chmod(dir.path().c_str(), 0777);
    ::chmod(socket_path.c_str(), 0666);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        std::string bytes = R"({"args":["intruder"],"cwd":"/"})";
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);  // it connected and sent
    send_raw(socket_path, R"({"args":["same user"],"cwd":"/"})");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox.messages[0].args, std::vector<std::string>{"same user"});
}

TEST(SingleInstance, AStaleSocketIsReplacedAndTheLockIsFreedWhenTheFirstInstanceEnds) {
    TempDir dir;
    std::ofstream(dir.path() / "com.example.test.sock") << "left by a crashed instance";
    Inbox inbox;
    {
        auto primary = become_primary(dir.path(), inbox);
        auto second = si::acquire(dir.path(), "com.example.test", {{"x"}, "/"});
        ASSERT_TRUE(second.has_value());
        EXPECT_TRUE(std::holds_alternative<si::Forwarded>(*second));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "com.example.test.sock"));
    auto again = si::acquire(dir.path(), "com.example.test", {});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<si::Primary>>(*again));
}

TEST(SingleInstance, RuntimeFolderFallsBackToAPrivateFolder) {
    TempDir dir;
    auto fallback = dir.path() / "run";
    auto* old = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", "relative/path", 1);
    EXPECT_EQ(si::runtime_dir(fallback), fallback);
    struct stat info {};
    ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(si::runtime_dir(fallback), dir.path());
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}
