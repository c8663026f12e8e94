// main() of the supervision tests: this process becomes a child subreaper and runs the tests in a
// forked child. Processes orphaned below the tests (a service's grandchildren) are re-parented
// here and collected at once, so a test sees them end instead of lingering as zombies under a PID
// 1 that never reaps. The tests' own children (services, ps, kill) stay the test process's own:
// their exit statuses are never taken by this reaper.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>

#include "core/fs/atomic_file.h"

namespace {

volatile pid_t g_runner = -1;

void forward(int signal) {
    if (g_runner > 0) ::kill(g_runner, signal);
}

pid_t parent_of(std::string const& pid) {
    // A process may end while its file is read; libstdc++'s file streams throw on that read error,
    // so read with plain system calls.
    auto text = tavrelin_core::read_file("/proc/" + pid + "/stat").value_or("");
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// Ends whatever is still attached here after the tests (left by a failed test), then collects it.
void end_leftovers() {
    for (int round = 0; round < 100; ++round) {
        bool found = false;
        if (DIR* dir = ::opendir("/proc")) {
            while (dirent* entry = ::readdir(dir)) {
                std::string name = entry->d_name;
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
                if (parent_of(name) != ::getpid()) continue;
                found = true;
                ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
            }
            ::closedir(dir);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!found) return;
        ::usleep(20'000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("PR_SET_CHILD_SUBREAPER");
        return 1;
    }
    pid_t const reaper = ::getpid();
    pid_t runner = ::fork();
    if (runner < 0) {
        std::perror("fork");
        return 1;
    }
    if (runner == 0) {
        // The tests end with the reaper, whatever ends it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != reaper) return 1;
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    g_runner = runner;
    struct sigaction action{};
    action.sa_handler = forward;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);

    int status = 0;
    while (true) {
        int got_status = 0;
        pid_t got = ::waitpid(-1, &got_status, 0);
        if (got == runner) {
            status = got_status;
            break;
        }
        if (got < 0 && errno != EINTR) break;
    }
    end_leftovers();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
