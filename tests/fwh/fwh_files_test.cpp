// The stand-in's plugin manager writes into a state folder: only private files, and never the
// environment it was given, which may hold the user's secrets.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Runs the stand-in with `args` and exactly `environment`, under a permissive umask such as a
// user's shell has; returns its exit status.
int run_standin(std::vector<std::string> args, std::vector<std::string> environment) {
    args.insert(args.begin(), TAVRELIN_FWH_STANDIN);
    std::vector<char*> argv, envp;
    for (auto& text : args) argv.push_back(text.data());
    for (auto& text : environment) envp.push_back(text.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ::umask(022);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_text(fs::path const& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

TEST(StandIn, PluginManagerWritesPrivateFilesAndNoEnvironmentIntoTheStateFolder) {
    struct Case {
        std::string label;
        std::string package;
    };
    Case const cases[] = {
        {"the built-in workflow package", "/packages/short-drama-workflow.tgz"},
        {"a community plugin", "@community/tool"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        test_env::TempDir dir;
        auto state = dir.path() / "state";
        fs::create_directory(state);
        std::string const secret = "s3cr3t-value-of-the-user";
        int status = run_standin({"plugin", "--profile", "tavrelin", "add", "--ignore-scripts", "--workspace-root",
                                  "--save-exact", c.package},
                                 {"TAVRELIN_STATE_DIR=" + state.string(), "FWH_HOME=" + (state / "harness").string(),
                                  "TAVRELIN_PROFILE_CHECK=1", "CLOUD_PASSWORD=" + secret, "PATH=/usr/bin:/bin"});
        ASSERT_EQ(status, 0);

        std::size_t files = 0;
        for (auto const& entry : fs::recursive_directory_iterator(state)) {
            SCOPED_TRACE(entry.path().string());
            struct stat info {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
            if (S_ISDIR(info.st_mode)) {
                EXPECT_EQ(info.st_mode & 0777, 0700u);
                continue;
            }
            ++files;
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            EXPECT_EQ(read_text(entry.path()).find(secret), std::string::npos);
        }
        EXPECT_GE(files, 2u);  // the profile's manifest and the call record

        // The record still names what steers the stand-in.
        auto record = nlohmann::json::parse(read_text(state / "fwh-plugin-calls.jsonl"));
        EXPECT_EQ(record["env"]["TAVRELIN_PROFILE_CHECK"], "1");
        EXPECT_FALSE(record["env"].contains("CLOUD_PASSWORD"));
        EXPECT_FALSE(record["env"].contains("PATH"));
    }
}
