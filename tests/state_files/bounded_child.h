// Runs a piece of the program in a forked child with a deadline and a memory cap, so a reader that
// hangs on a FIFO or reads a device without end fails its test clearly instead of hanging it or
// exhausting the machine.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/base/unique_fd.h"
#include "core/fs/file_io.h"

namespace state_files_test {

// What the child wrote as its answer and to its standard error.
struct ChildAnswer {
    std::string answer;
    std::string stderr_text;
};

// The outcome when the child did not answer: why, for the test's failure message.
struct NoAnswer {
    std::string reason;
};

// Runs `body` in a forked child whose address space (1 GiB) and file sizes (256 MiB) are capped,
// and takes its answer. The
// deadline is a safety net against a hang, never a measurement: a child still running when it
// passes is killed and reported as hung.
inline std::expected<ChildAnswer, NoAnswer> answer_in_child(std::function<std::string()> const& body,
                                                            std::chrono::seconds deadline = std::chrono::seconds(20)) {
    int answer_pipe[2];
    int error_pipe[2];
    if (::pipe2(answer_pipe, O_CLOEXEC) != 0) return std::unexpected(NoAnswer{"pipe failed"});
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        ::close(answer_pipe[0]);
        ::close(answer_pipe[1]);
        return std::unexpected(NoAnswer{"pipe failed"});
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(answer_pipe[0]);
        ::close(error_pipe[0]);
        ::dup2(error_pipe[1], STDERR_FILENO);
#if !defined(__SANITIZE_ADDRESS__)
        rlimit memory{1L << 30, 1L << 30};
        ::setrlimit(RLIMIT_AS, &memory);
#endif
        // A copy that never ends is stopped at 256 MiB instead of filling the disk.
        rlimit file_size{256L << 20, 256L << 20};
        ::setrlimit(RLIMIT_FSIZE, &file_size);
        std::string answer;
        try {
            answer = body();
        } catch (...) {
            ::_exit(3);
        }
        (void)tavrelin_core::write_all(answer_pipe[1], answer);
        ::_exit(0);
    }
    tavrelin_core::UniqueFd answer_read(answer_pipe[0]);
    tavrelin_core::UniqueFd error_read(error_pipe[0]);
    ::close(answer_pipe[1]);
    ::close(error_pipe[1]);
    if (pid < 0) return std::unexpected(NoAnswer{"fork failed"});

    ChildAnswer collected;
    auto const end = std::chrono::steady_clock::now() + deadline;
    bool answer_open = true, error_open = true;
    while (answer_open || error_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::unexpected(NoAnswer{"the child hung: no answer before the deadline"});
        }
        std::array<pollfd, 2> fds{pollfd{answer_open ? answer_read.get() : -1, POLLIN, 0},
                                  pollfd{error_open ? error_read.get() : -1, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        std::array<char, 65536> buffer;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            auto got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) (i == 0 ? collected.answer : collected.stderr_text).append(buffer.data(), static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) (i == 0 ? answer_open : error_open) = false;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(NoAnswer{"the child ended without answering (wait status " + std::to_string(status) +
                                        "): " + collected.stderr_text});
    return collected;
}

}  // namespace state_files_test
