/*
 * Checks that start_thread_or_run_here runs its work on a new thread named from its second
 * argument. If no thread can start, the work must run on the caller and the returned thread must
 * not be joinable. The second test changes process-wide thread defaults, so it does so only in a
 * forked child.
 */
#include "core/runtime/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

namespace {

TEST(StartThreadOrRunHere, RunsOnANamedThreadOfItsOwn) {
    auto const caller = std::this_thread::get_id();
    std::thread::id ran_on;
    std::array<char, 16> name{};
    auto owned = std::make_unique<int>(7);  // the work may own what it needs
    // Moving the unique_ptr into the capture makes the lambda move-only, so the call has to accept
    // callables that cannot be copied.
    auto thread = tavrelin_core::start_thread_or_run_here(
        [&, owned = std::move(owned)] {
            ran_on = std::this_thread::get_id();
            (void)pthread_getname_np(pthread_self(), name.data(), name.size());
            EXPECT_EQ(*owned, 7);
        },
        "a-name-longer-than-fifteen");
    ASSERT_TRUE(thread.joinable());
    thread.join();
    EXPECT_NE(ran_on, caller);
    // Linux thread names hold at most 15 bytes plus the terminator, so the 26-character name is
    // expected cut to its first 15.
    EXPECT_EQ(std::string(name.data()), "a-name-longer-t");
}

TEST(StartThreadOrRunHere, RunsOnTheCallingThreadWhenNoThreadCanStart) {
    // In a child of its own: every thread it starts asks for a stack larger than any address space.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        // pthread_setattr_default_np changes the defaults for every later thread in the child, and
        // a 2^60-byte stack makes each thread creation fail; exit code 2 tells a refused setting
        // apart from a real failure.
        if (pthread_attr_setstacksize(&huge, std::size_t{1} << 60) != 0 || pthread_setattr_default_np(&huge) != 0)
            ::_exit(2);
        auto const caller = std::this_thread::get_id();
        std::thread::id ran_on;
        // _exit reports only through the status and skips the handlers and destructors the child
        // inherited from the test runner.
        auto thread = tavrelin_core::start_thread_or_run_here([&] { ran_on = std::this_thread::get_id(); }, "none");
        ::_exit(!thread.joinable() && ran_on == caller ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: it did not run here; 2: the stack size was refused";
}

}  // namespace
