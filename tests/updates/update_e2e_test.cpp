// End to end: a program built with the real update code is released as v1 and v2 by
// scripts/release, v1 is installed into a temporary root, finds v2 on the loopback HTTPS server,
// downloads and verifies it, swaps its folder and execs v2, which records its version and arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/range_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using tavrelin_test::RangeServer;
using tavrelin_test::TestCa;
using test_env::TempDir;

constexpr char kReleasePath[] = "/tavrelin/releases/fwh-media/";

std::string slurp(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(fs::path const& path) {
    std::vector<std::string> lines;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs a command line of quoted test paths; true when it exits 0.
bool shell(std::string const& command) { return std::system(command.c_str()) == 0; }

std::string quoted(fs::path const& path) { return "'" + path.string() + "'"; }

fs::path workflow_package() {
    for (auto const& entry : fs::directory_iterator(TAVRELIN_WORKFLOWS_DIR))
        if (entry.path().extension() == ".tgz") return entry.path();
    return {};
}

// Runs `program` with `arguments`; its exit status, or -1 when it had to be killed after a minute.
int run_program(fs::path const& program, std::vector<std::string> const& arguments) {
    pid_t const child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        std::string name = program.string();
        argv.push_back(name.data());
        std::vector<std::string> copies = arguments;
        for (auto& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(name.c_str(), argv.data());
        ::_exit(127);
    }
    for (int waited = 0; waited < 600; ++waited) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
}

class UpdateEndToEnd : public ::testing::Test {
protected:
    UpdateEndToEnd() : m_server(m_ca) {
        EXPECT_TRUE(shell("minisign -G -W -p " + quoted(m_dir / "update.pub") + " -s " + quoted(m_dir / "update.key") +
                          " >/dev/null"));
        EXPECT_TRUE(shell("minisign -G -W -p " + quoted(m_dir / "other.pub") + " -s " + quoted(m_dir / "other.key") +
                          " >/dev/null"));
    }

    // Releases `program` as `version` into `out` with `key`.
    bool release(std::string const& version, fs::path const& program, fs::path const& out,
                 std::string const& key = "update.key") {
        return shell(std::string("SOURCE_DATE_EPOCH=1700000000 ") + TAVRELIN_SOURCE_DIR "/scripts/release --key " +
                     quoted(m_dir / key) + " --base-url " + m_server.url(kReleasePath) + " --version " + version +
                     " --out " + quoted(out) + " --program " + quoted(program) + " --sidecar " + quoted(TAVRELIN_FWH) +
                     " --workflows " + quoted(workflow_package()) + " --blockmap-tool " + quoted(TAVRELIN_BLOCKMAP_TOOL) +
                     " >/dev/null");
    }

    // Publishes everything in `out` under the release path.
    void publish(fs::path const& out) {
        for (auto const& entry : fs::directory_iterator(out)) {
            auto const bytes = slurp(entry.path());
            m_server.serve(std::string(kReleasePath) + entry.path().filename().string(), bytes);
        }
    }

    std::vector<std::string> probe_arguments() const {
        return {"--endpoint", m_server.url(std::string(kReleasePath) + "latest.json"),
                "--ca",       m_ca.ca_file().string(),
                "--pubkey",   (m_dir / "update.pub").string(),
                "--record",   (m_dir / "record.txt").string(),
                "two words",  "--last"};
    }

    // Installs the v1 release archive as root/Pinuva, as a user would unpack it.
    fs::path install_v1(fs::path const& out) {
        auto const root = m_dir / "root" / "Pinuva";
        fs::create_directories(root);
        EXPECT_TRUE(shell("tar -xzf " + quoted(out / ("Pinuva-1.0.0-linux-" + arch() + ".tar.gz")) + " -C " + quoted(root)));
        return root;
    }

    static std::string arch() {
        utsname name{};
        ::uname(&name);
        return name.machine;
    }

    TempDir m_dir;
    TestCa m_ca;
    RangeServer m_server;
};

TEST_F(UpdateEndToEnd, V1FindsV2InstallsItAndExecsIt) {
    auto const out1 = m_dir / "out1";
    auto const out1_again = m_dir / "out1-again";
    auto const out2 = m_dir / "out2";
    ASSERT_TRUE(release("1.0.0", TAVRELIN_PROBE_V1, out1));
    ASSERT_TRUE(release("1.0.0", TAVRELIN_PROBE_V1, out1_again));
    ASSERT_TRUE(release("2.0.0", TAVRELIN_PROBE_V2, out2));
    auto const archive1 = "Pinuva-1.0.0-linux-" + arch() + ".tar.gz";
    auto const archive2 = "Pinuva-2.0.0-linux-" + arch() + ".tar.gz";
    EXPECT_EQ(slurp(out1 / archive1), slurp(out1_again / archive1)) << "the release archive is deterministic";
    EXPECT_EQ(slurp(out1 / "latest.json"), slurp(out1_again / "latest.json"));

    auto const root = install_v1(out1);
    publish(out2);
    auto const arguments = probe_arguments();
    ASSERT_EQ(run_program(root / "Pinuva", arguments), 0) << slurp(m_dir / "record.txt");

    auto const record = lines_of(m_dir / "record.txt");
    ASSERT_EQ(record.size(), 5u) << slurp(m_dir / "record.txt");
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) joined += (i ? "|" : "") + arguments[i];
    auto const pid = record[0].substr(record[0].find(" pid "), record[0].find(" removed ") - record[0].find(" pid "));
    EXPECT_EQ(record[0], "version 1.0.0" + pid + " removed 0 args " + joined);
    EXPECT_TRUE(record[1].starts_with("downloaded 2.0.0 bytes=" + std::to_string(fs::file_size(out2 / archive2)) +
                                      " finished=1"))
        << record[1];
    EXPECT_EQ(record[2], "installed");
    // The same process (exec keeps the id), the same arguments, and the replaced tree removed at start.
    EXPECT_EQ(record[3], "version 2.0.0" + pid + " removed 1 args " + joined);
    EXPECT_EQ(record[4], "no update");

    EXPECT_EQ(slurp(root / "Pinuva"), slurp(TAVRELIN_PROBE_V2));
    EXPECT_TRUE(fs::is_regular_file(root / "sidecar" / "fwh"));
    EXPECT_TRUE(fs::is_regular_file(root / "sidecar" / "workflows" / workflow_package().filename()));
    EXPECT_EQ(test_env::TempDir::names_in(m_dir / "root"), std::vector<std::string>{"Pinuva"});

    std::vector<std::string> paths;
    for (auto const& request : m_server.requests()) paths.push_back(request.path);
    EXPECT_EQ(paths, (std::vector<std::string>{std::string(kReleasePath) + "latest.json",
                                               std::string(kReleasePath) + archive2,
                                               std::string(kReleasePath) + "latest.json"}));
}

TEST_F(UpdateEndToEnd, AnUpdateSignedByAnotherKeyChangesNothing) {
    auto const out1 = m_dir / "out1";
    auto const out2 = m_dir / "out2";
    ASSERT_TRUE(release("1.0.0", TAVRELIN_PROBE_V1, out1));
    ASSERT_TRUE(release("2.0.0", TAVRELIN_PROBE_V2, out2, "other.key"));
    auto const root = install_v1(out1);
    publish(out2);
    std::map<std::string, std::uintmax_t> before;
    for (auto const& entry : fs::recursive_directory_iterator(root))
        before[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;

    ASSERT_EQ(run_program(root / "Pinuva", probe_arguments()), 1);
    auto const record = lines_of(m_dir / "record.txt");
    ASSERT_EQ(record.size(), 2u) << slurp(m_dir / "record.txt");
    EXPECT_TRUE(record[1].starts_with("error Update signature check failed: ")) << record[1];
    std::map<std::string, std::uintmax_t> after;
    for (auto const& entry : fs::recursive_directory_iterator(root))
        after[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    EXPECT_EQ(after, before);
    EXPECT_EQ(slurp(root / "Pinuva"), slurp(TAVRELIN_PROBE_V1));
    EXPECT_EQ(test_env::TempDir::names_in(m_dir / "root"), std::vector<std::string>{"Pinuva"}) << "no staging folder";
}

}  // namespace
