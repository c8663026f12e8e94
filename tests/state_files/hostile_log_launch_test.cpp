// A launch of the service with a hostile file where its log or the log's ".old" copy belongs: the
// launch answers (in a child with a deadline), the service still starts, the refusal is said on
// standard error, and nothing outside the state folder is written or has its mode changed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "bounded_child.h"
#include "tests/sidecar/sidecar_test_support.h"

namespace fs = std::filesystem;
using state_files_test::answer_in_child;

namespace {

mode_t mode_of(fs::path const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Launches the stand-in and stops it again, in the child: "process=1 log=0" and so on.
std::string launch_and_stop(sidecar_test::Sandbox const& sandbox) {
    auto launch = sandbox.launch();
    std::string answer = "process=" + std::to_string(launch.process ? 1 : 0) +
                         " log=" + std::to_string(launch.log_available ? 1 : 0) +
                         " error=" + launch.spawn_error.value_or("");
    if (launch.process && !launch.process->stop()) answer += " stop-failed";
    return answer;
}

}  // namespace

TEST(HostileLogFiles, ALaunchAnswersStartsTheServiceAndTouchesNothingOutside) {
    struct Case {
        char const* label;
        std::function<void(sidecar_test::Sandbox const&, fs::path const& outside, fs::path const& outside_folder)> place;
        bool log_available;
        std::string said;  // on standard error
        bool as_root_only = false;  // another user's folder can only be made by the superuser
    };
    auto const log_folder = [](sidecar_test::Sandbox const& s) { return s.log.parent_path(); };
    Case const cases[] = {
        {"FIFO as the log",
         [&](auto const& s, auto const&, auto const&) { ASSERT_EQ(::mkfifo(s.log.c_str(), 0600), 0); },
         false, "farowend-harness.log is not a regular file"},
        {"log linked to /dev/zero",
         [&](auto const& s, auto const&, auto const&) { fs::create_symlink("/dev/zero", s.log); },
         false, "farowend-harness.log is a symbolic link and is not followed"},
        {"log linked to an outside file",
         [&](auto const& s, auto const& outside, auto const&) { fs::create_symlink(outside, s.log); },
         false, "farowend-harness.log is a symbolic link and is not followed"},
        {"folder as the log",
         [&](auto const& s, auto const&, auto const&) { fs::create_directories(s.log); },
         false, "farowend-harness.log is not a regular file"},
        {".old linked to an outside file",
         [&](auto const& s, auto const& outside, auto const&) {
             sidecar_test::write_file(s.log, "the previous launch's log\n");
             ::chmod(s.log.c_str(), 0666);
             fs::create_symlink(outside, s.old_log);
         },
         true, "farowend-harness.log.old is a symbolic link and is not followed"},
        {"FIFO as .old",
         [&](auto const& s, auto const&, auto const&) {
             sidecar_test::write_file(s.log, "the previous launch's log\n");
             ASSERT_EQ(::mkfifo(s.old_log.c_str(), 0600), 0);
         },
         true, "farowend-harness.log.old is not a regular file"},
        {"logs folder linked outside",
         [&](auto const& s, auto const&, auto const& outside_folder) {
             fs::remove(log_folder(s));
             fs::create_directory_symlink(outside_folder, log_folder(s));
         },
         false, "logs is a symbolic link and is not followed"},
        {"log hard-linked to an outside file",
         [&](auto const& s, auto const& outside, auto const&) { fs::create_hard_link(outside, s.log); },
         false, "farowend-harness.log has more than one link and is not used"},
        {".old hard-linked to an outside file",
         [&](auto const& s, auto const& outside, auto const&) {
             sidecar_test::write_file(s.log, "the previous launch's log\n");
             fs::create_hard_link(outside, s.old_log);
         },
         // The previous log is renamed over that name: only our name for the file goes.
         true, ""},
        {"logs folder of another user",
         [&](auto const& s, auto const&, auto const&) { ASSERT_EQ(::chown(log_folder(s).c_str(), 65534, 65534), 0); },
         false, "logs belongs to another user", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.as_root_only && ::getuid() != 0) continue;
        sidecar_test::Sandbox sandbox;
        auto const outside = sandbox.root / "outside.txt";
        auto const outside_folder = sandbox.root / "outside-folder";
        fs::create_directories(outside_folder);
        sidecar_test::write_file(outside, "not the program's\n");
        ::chmod(outside.c_str(), 0640);
        fs::create_directories(log_folder(sandbox));
        c.place(sandbox, outside, outside_folder);

        auto answered = answer_in_child([&] { return launch_and_stop(sandbox); });
        EXPECT_TRUE(answered) << answered.error().reason;
        if (answered) {
            EXPECT_EQ(answered->answer, std::string("process=1 log=") + (c.log_available ? "1" : "0") + " error=");
            EXPECT_NE(answered->stderr_text.find(c.said), std::string::npos) << answered->stderr_text;
        }
        EXPECT_EQ(sidecar_test::read_file(outside), "not the program's\n");
        EXPECT_EQ(mode_of(outside), 0640u);
        EXPECT_TRUE(fs::is_empty(outside_folder));
    }
}

TEST(HostileLogFiles, ALogFoundOpenToEveryoneIsMadePrivateAndItsOutsideLinkIsNotCopied) {
    sidecar_test::Sandbox sandbox;
    auto const outside = sandbox.root / "outside.txt";
    sidecar_test::write_file(outside, "not the program's\n");
    fs::create_directories(sandbox.log.parent_path());
    ::chmod(sandbox.log.parent_path().c_str(), 0777);
    fs::create_hard_link(outside, sandbox.log);
    auto answered = answer_in_child([&] { return launch_and_stop(sandbox); });
    ASSERT_TRUE(answered) << answered.error().reason;
    EXPECT_EQ(mode_of(sandbox.log.parent_path()), 0700u);
    // The previous log was a file elsewhere: it is neither copied into the folder nor written.
    EXPECT_FALSE(fs::exists(sandbox.old_log));
    EXPECT_EQ(sidecar_test::read_file(outside), "not the program's\n");
}

TEST(HostileLogFiles, ARegularLogIsMovedAsideWholeWithItsMode) {
    struct Case {
        char const* label;
        std::function<void(fs::path const& log)> write;
    };
    Case const cases[] = {
        {"a small log", [](fs::path const& log) { sidecar_test::write_file(log, std::string(200000, 'x')); }},
        // 2 GiB of which nothing is on disk: only a copy would read (and write) all of it.
        {"a 2 GiB log", [](fs::path const& log) {
             sidecar_test::write_file(log, "head\n");
             ASSERT_EQ(::truncate(log.c_str(), off_t{2} << 30), 0);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        sidecar_test::Sandbox sandbox;
        fs::create_directories(sandbox.log.parent_path());
        c.write(sandbox.log);
        ::chmod(sandbox.log.c_str(), 0640);
        struct stat before {};
        ASSERT_EQ(::stat(sandbox.log.c_str(), &before), 0);
        auto answered = answer_in_child([&] { return launch_and_stop(sandbox); });
        ASSERT_TRUE(answered) << answered.error().reason;
        EXPECT_EQ(answered->answer, "process=1 log=1 error=");
        struct stat old {};
        ASSERT_EQ(::stat(sandbox.old_log.c_str(), &old), 0);
        // The very file the log was, with its size and mode; the log itself is a new file.
        EXPECT_EQ(old.st_ino, before.st_ino);
        EXPECT_EQ(old.st_size, before.st_size);
        EXPECT_EQ(mode_of(sandbox.old_log), 0640u);
        EXPECT_EQ(sidecar_test::read_file(sandbox.log).rfind("[tavrelin-startup] ", 0), 0u);
    }
}
