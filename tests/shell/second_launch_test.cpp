// The program itself as a later launch: with a first instance holding the lock, it hands over its
// arguments and exits 0 only when they were handled; otherwise it says so and exits non-zero.
// Runs without a display: the decision comes before the window system starts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "build_config.h"
#include "shell/app.h"
#include "shell/single_instance.h"
#include "src/app/generated_config.h"
#include "tests/support/test_env.h"

namespace si = shell::single_instance;

using test_env::TempDir;

namespace {

// What one run of the program left behind: how it ended and every byte it wrote to its standard
// error.
struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal
    // Everything the child wrote to fd 2, read until the pipe's last write end closed.
    std::string error_output;
};

// Runs the program with `args` in a private environment whose runtime folder is `runtime`.
Outcome launch_program(TempDir const& dir, std::filesystem::path const& runtime, std::vector<std::string> const& args) {
    // A small fixed environment with no DISPLAY or WAYLAND_DISPLAY, so the program starts with no
    // window system and looks for its runtime files only under the test's folder.
    std::vector<std::string> env_text{std::string("XDG_RUNTIME_DIR=").append(runtime.string()),
                                      std::string("TAVRELIN_STATE_DIR=").append((dir.path() / "state").string()),
                                      std::string("HOME=").append((dir.path() / "home").string()),
                                      "PATH=/usr/bin:/bin"};
    // execve takes argv[0] as the file to run, so the program path comes first and the arguments
    // follow it.
    std::vector<std::string> argv_text{PINUVA_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers point into the strings in argv_text and env_text, so those vectors must stay
    // unchanged until execve has run.
    std::vector<char*> argv, envp;
    for (auto& text : argv_text) argv.push_back(text.data());
    for (auto& text : env_text) envp.push_back(text.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    // With O_CLOEXEC, the pipe's own descriptors close at exec. The child keeps the write end only
    // as its stderr, because dup2 clears close-on-exec on the copy.
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    // The child runs only dup2, open, execve and _exit. These calls are safe after fork even while
    // other threads run, such as the reader thread in the test below. A failed execve ends with
    // status 127.
    if (child == 0) {
        ::dup2(pipe_fds[1], 2);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent drains the pipe before waitpid, so a child that writes more than the pipe holds
    // cannot block the wait.
    Outcome outcome;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        outcome.error_output.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // For example, a child killed by SIGKILL (9) gives 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

}  // namespace

TEST(SecondLaunch, ExitsZeroOnlyWhenTheRunningInstanceHandledItsArguments) {
    struct Case {
        std::string label;
        std::vector<std::string> args;
        bool handled;
    };
    // Each argument of a program is at most 128 KiB on Linux; larger hand-overs take several.
    Case const cases[] = {
        {"a plain argument", {"--open", "ünïcode ✓"}, true},
        {"a 70 KiB argument", {std::string(70 * 1024, 'x')}, true},
        {"1 MiB of arguments", std::vector<std::string>(16, std::string(64 * 1024, 'm')), true},
        {"arguments over the cap", std::vector<std::string>(12, std::string(100 * 1024, 'o')), false},
    };
    // Sixteen arguments of 64 KiB make 1 MiB and are handed over. Twelve of 100 KiB make 1200 KiB
    // and are refused.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh folder, so no lock or socket from an earlier case remains.
        TempDir dir;
        // The handler runs on the listener's side, not on this thread, so handled is read and
        // written only under the mutex.
        std::mutex mutex;
        std::vector<si::Message> handled;
        // An empty message: this process takes the lock and becomes the first instance that the
        // launched program will find.
        auto acquired =
            si::acquire(si::private_folder(dir.path()).value(), std::string(generated_config::kIdentifier), {});
        ASSERT_TRUE(acquired.has_value()) << acquired.error();
        auto& primary = std::get<std::unique_ptr<si::Primary>>(*acquired);
        primary->listen([&](si::Message message) {
            std::lock_guard lock(mutex);
            handled.push_back(std::move(message));
        });

        // The launched program's runtime folder is the same one that holds the lock and socket
        // above.
        auto outcome = launch_program(dir, dir.path(), c.args);
        std::lock_guard lock(mutex);
        // launch_program returns only after the child has exited. A launch that exits 0 has
        // already been handled, so handled is complete here.
        if (c.handled) {
            EXPECT_EQ(outcome.status, 0) << outcome.error_output;
            ASSERT_EQ(handled.size(), 1u);
            ASSERT_EQ(handled[0].args.size(), c.args.size() + 1);  // the program's own name first
            EXPECT_TRUE(std::equal(c.args.begin(), c.args.end(), handled[0].args.begin() + 1));
        } else {
            EXPECT_NE(outcome.status, 0);
            EXPECT_NE(outcome.error_output.find("did not take this launch"), std::string::npos) << outcome.error_output;
            EXPECT_TRUE(handled.empty());
        }
    }
}

TEST(SecondLaunch, ALaunchTheRunningInstanceReadButDidNotHandleExitsNonZeroAndSaysSo) {
    TempDir dir;
    // A first instance that takes the message and closes without handling it.
    int lock = ::open((dir.path() / (std::string(generated_config::kIdentifier) + ".lock")).c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock held under the program's own lock name is what makes the launch believe a first
    // instance runs.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto socket_path = dir.path() / (std::string(generated_config::kIdentifier) + ".sock");
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The reader accepts one connection, reads once and closes without sending any answer byte.
    std::jthread reader([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        ::recv(fd, buffer, sizeof buffer, 0);
        ::close(fd);
    });

    auto outcome = launch_program(dir, dir.path(), {"--open"});
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.error_output.find("did not take this launch"), std::string::npos) << outcome.error_output;
    // The launch has connected before it exits, so accept has returned and the join cannot hang.
    reader.join();
    ::close(listener);
    ::close(lock);
}

TEST(FirstLaunch, WithoutADisplayStartUpSaysSoAndFailsWithStatus101) {
    TempDir dir;
    // Start-up fails with 101 because the environment names no display.
    auto outcome = launch_program(dir, dir.path(), {});
    EXPECT_EQ(outcome.status, 101);
    // The plain words first, then the line every failed start-up gives.
    std::string expected =
        "No display could be opened (neither DISPLAY nor WAYLAND_DISPLAY is set): the program shows a window and "
        "needs a graphical desktop session.\n"
        "error while building the Tavrelin desktop app: cannot open the display\n";
    // Development builds print one more line before the rest.
    if (TAVRELIN_DEV_SERVER)
        expected = "[tavrelin] development build: the main window loads its page from http://127.0.0.1:1420, from "
                   "whatever program listens there\n" + expected;
    EXPECT_EQ(outcome.error_output, expected);
}

TEST(FirstLaunch, TheNoDisplayWordsNameTheDisplayThatWasTried) {
    struct Case {
        char const* display;
        char const* wayland;
        char const* expected;
    };
    // An empty variable is reported the same way as an unset one.
    Case const cases[] = {
        {nullptr, nullptr, "(neither DISPLAY nor WAYLAND_DISPLAY is set)"},
        {"", "", "(neither DISPLAY nor WAYLAND_DISPLAY is set)"},
        {":99", nullptr, "(DISPLAY=:99)"},
        {nullptr, "wayland-0", "(WAYLAND_DISPLAY=wayland-0)"},
        {":1", "wayland-1", "(DISPLAY=:1, WAYLAND_DISPLAY=wayland-1)"},
    };
    for (auto const& c : cases) {
        auto text = shell::no_display_text(c.display, c.wayland);
        EXPECT_TRUE(text.starts_with(std::string("No display could be opened ") + c.expected + ": ")) << text;
        // The text itself holds no newline; the line ending in the output seen above comes from
        // whoever prints it.
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
}
