// End to end: a program built with the real update code is released as v1 and v2 by
// scripts/release, v1 is unpacked among the user's files as a user would, finds v2 on the loopback
// HTTPS server, downloads and verifies it, swaps its folder and execs v2, which records its version,
// its arguments and what it inherited. The user's files beside it and inside it are never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "native/updater/block_map.h"
#include "native/updater/plan.h"
#include "tests/support/range_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using tavrelin_test::RangeServer;
using tavrelin_test::TestCa;
using test_env::TempDir;

// Prefix under which publish serves every release file and at which probe_arguments points the
// endpoint; it is also the default base URL given to scripts/release, so the URLs written into
// latest.json name files the server actually serves.
constexpr char kReleasePath[] = "/tavrelin/releases/fwh-media/";

using test_env::slurp;

// Splits the file's content into lines; getline drops each newline, so a record ending in "\n"
// gives no empty last entry and lines compare without it.
std::vector<std::string> lines_of(fs::path const& path) {
    std::vector<std::string> lines;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs a command line of quoted test paths; true when it exits 0.
bool shell(std::string const& command) { return std::system(command.c_str()) == 0; }

// Single quotes keep spaces in temporary paths intact when the command line goes through
// std::system.
std::string quoted(fs::path const& path) { return "'" + path.string() + "'"; }

// Returns the first .tgz the directory listing yields, or an empty path when there is none.
fs::path workflow_package() {
    for (auto const& entry : fs::directory_iterator(TAVRELIN_WORKFLOWS_DIR))
        if (entry.path().extension() == ".tgz") return entry.path();
    return {};
}

// Runs `program` with `arguments`; its exit status, or -1 when it had to be killed after a minute.
int run_program(fs::path const& program, std::vector<std::string> const& arguments) {
    // The child builds a NULL-terminated argv whose argv[0] is the program's path, as execv
    // expects.
    pid_t const child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        std::string name = program.string();
        argv.push_back(name.data());
        // execv takes non-const char*, so the arguments are copied into strings the child owns and
        // their data() buffers are passed.
        std::vector<std::string> copies = arguments;
        for (auto& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(name.c_str(), argv.data());
        ::_exit(127);
    }
    // Polls with WNOHANG every 100 ms for up to a minute. A child ended by a signal also yields
    // -1, like one that had to be killed.
    int status = 0;
    if (test_env::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::minutes(1),
                             std::chrono::milliseconds(100)))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The killed child is reaped first so it does not stay behind as a zombie of the test process.
    return -1;
}

// Each test gets a fresh temporary folder, CA and loopback HTTPS server, so releases, keys and
// request logs never carry over between tests.
class UpdateEndToEnd : public ::testing::Test {
protected:
    // Two passwordless (-W) minisign key pairs: update.pub is the key the probe trusts through
    // --pubkey, and other.key signs a release that must be rejected.
    UpdateEndToEnd() : m_server(m_ca) {
        EXPECT_TRUE(shell("minisign -G -W -p " + quoted(m_dir / "update.pub") + " -s " + quoted(m_dir / "update.key") +
                          " >/dev/null"));
        EXPECT_TRUE(shell("minisign -G -W -p " + quoted(m_dir / "other.pub") + " -s " + quoted(m_dir / "other.key") +
                          " >/dev/null"));
    }

    // Releases `program` as `version` into `out` with `key`, to be published at `base_path`.
    bool release(std::string const& version, fs::path const& program, fs::path const& out,
                 std::string const& key = "update.key", std::string const& base_path = kReleasePath) {
        // A fixed SOURCE_DATE_EPOCH makes two releases of the same inputs byte-identical, which
        // the first test compares. The base URL comes from the server, so the manifest points at
        // the loopback server. Returns true only when the script exits 0.
        return shell(std::string("SOURCE_DATE_EPOCH=1700000000 ") + TAVRELIN_SOURCE_DIR "/scripts/release --key " +
                     quoted(m_dir / key) + " --base-url " + m_server.url(base_path) + " --version " + version +
                     " --out " + quoted(out) + " --program " + quoted(program) + " --sidecar " + quoted(TAVRELIN_FWH) +
                     " --workflows " + quoted(workflow_package()) + " --blockmap-tool " + quoted(TAVRELIN_BLOCKMAP_TOOL) +
                     " >/dev/null");
    }

    // Publishes everything in `out` under the release path.
    void publish(fs::path const& out) {
        // Files are served flat, as kReleasePath + file name, so latest.json becomes the manifest
        // that probe_arguments' endpoint names.
        for (auto const& entry : fs::directory_iterator(out)) {
            auto const bytes = slurp(entry.path());
            m_server.serve(std::string(kReleasePath) + entry.path().filename().string(), bytes);
        }
    }
    // Publishes a release's files in `folder` and its manifest as `manifest`.
    void publish_in(fs::path const& out, std::string const& folder, std::string const& manifest) {
        // Paths are built by concatenation, so `folder` must end in '/'; latest.json alone goes to
        // `manifest`, every other file goes under `folder`.
        for (auto const& entry : fs::directory_iterator(out)) {
            auto const name = entry.path().filename().string();
            m_server.serve(name == "latest.json" ? manifest : folder + name, slurp(entry.path()));
        }
    }

    // "two words" and "--last" check that an argument containing a space, and the argument order,
    // survive the exec into v2. The record file is shared by v1 and v2, which both append to it.
    std::vector<std::string> probe_arguments() const {
        return {"--endpoint", m_server.url(std::string(kReleasePath) + "latest.json"),
                "--ca",       m_ca.ca_file().string(),
                "--pubkey",   (m_dir / "update.pub").string(),
                "--record",   (m_dir / "record.txt").string(),
                "two words",  "--last"};
    }

    // Unpacks the v1 release archive in a folder of the user's works, as a user would: it adds only
    // the folder Pinuva.
    fs::path install_v1(fs::path const& out) {
        // The user's files are created before unpacking, so the listing taken next shows exactly
        // what the archive adds.
        auto const downloads = this->downloads();
        fs::create_directories(downloads / "photos");
        std::ofstream(downloads / "report.txt") << "the user's report";
        std::ofstream(downloads / "photos" / "a.jpg") << "a photo";
        // The expected listing is the earlier one with Pinuva at the front; any other added or
        // missing entry fails the comparison.
        auto const before = test_env::TempDir::names_in(downloads);
        // The archive is named Pinuva-<version>-linux-<machine>.tar.gz, with the machine name
        // taken from uname.
        EXPECT_TRUE(shell("tar -xzf " + quoted(out / ("Pinuva-1.0.0-linux-" + arch() + ".tar.gz")) + " -C " +
                          quoted(downloads)));
        auto after = before;
        after.insert(after.begin(), "Pinuva");
        EXPECT_EQ(test_env::TempDir::names_in(downloads), after) << "the archive holds the one folder Pinuva";
        return downloads / "Pinuva";
    }

    fs::path downloads() const { return m_dir / "Downloads"; }

    // The probe's arguments for a run of the program's own update commands.
    std::vector<std::string> command_arguments(fs::path const& cache, fs::path const& state) const {
        // --commands makes the probe use install_update. The endpoint names kReleasePath's
        // latest.json, yet the tests that use this serve the manifest under beta/ and expect
        // beta/latest.json in the request log.
        return {"--commands", "--endpoint", m_server.url(std::string(kReleasePath) + "latest.json"),
                "--cache",    cache.string(),
                "--state",    state.string(),
                "--ca",       m_ca.ca_file().string(),
                "--pubkey",   (m_dir / "update.pub").string(),
                "--record",   (m_dir / "record.txt").string()};
    }

    // Every path under `folder` with its content, to compare a tree before and after.
    static std::map<std::string, std::string> tree(fs::path const& folder) {
        // Keyed by relative path in a sorted map, so two snapshots compare regardless of iteration
        // order; anything that is not a regular file is recorded as "folder".
        std::map<std::string, std::string> seen;
        for (auto const& entry : fs::recursive_directory_iterator(folder))
            seen[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? slurp(entry.path()) : "folder";
        return seen;
    }

    // The user's own files, as install_v1 left them.
    void expect_users_files_untouched() const {
        // Exactly these three names: nothing was added beside Pinuva and nothing was removed.
        EXPECT_EQ(test_env::TempDir::names_in(downloads()), (std::vector<std::string>{"Pinuva", "photos", "report.txt"}));
        EXPECT_EQ(slurp(downloads() / "report.txt"), "the user's report");
        EXPECT_EQ(slurp(downloads() / "photos" / "a.jpg"), "a photo");
    }

    // uname's machine field (for example "x86_64") is the suffix scripts/release puts in archive
    // names here.
    static std::string arch() {
        utsname name{};
        ::uname(&name);
        return name.machine;
    }

    // Declaration order is construction order: m_ca must exist before m_server, which is built
    // from it.
    TempDir m_dir;
    TestCa m_ca;
    RangeServer m_server;
};

TEST_F(UpdateEndToEnd, V1FindsV2InstallsItAndExecsIt) {
    auto const out1 = m_dir / "out1";
    auto const out1_again = m_dir / "out1-again";
    auto const out2 = m_dir / "out2";
    // Releasing v1 twice into separate folders lets the test compare the two outputs byte for
    // byte.
    ASSERT_TRUE(release("1.0.0", TAVRELIN_PROBE_V1, out1));
    ASSERT_TRUE(release("1.0.0", TAVRELIN_PROBE_V1, out1_again));
    ASSERT_TRUE(release("2.0.0", TAVRELIN_PROBE_V2, out2));
    auto const archive1 = "Pinuva-1.0.0-linux-" + arch() + ".tar.gz";
    auto const archive2 = "Pinuva-2.0.0-linux-" + arch() + ".tar.gz";
    EXPECT_EQ(slurp(out1 / archive1), slurp(out1_again / archive1)) << "the release archive is deterministic";
    EXPECT_EQ(slurp(out1 / "latest.json"), slurp(out1_again / "latest.json"));

    // v1 is installed from out1, but only out2 is published, so the server only ever offers v2.
    auto const root = install_v1(out1);
    publish(out2);
    auto const arguments = probe_arguments();
    // When the exit code is wrong, the record is printed to show how far the run got.
    ASSERT_EQ(run_program(root / "Pinuva", arguments), 0) << slurp(m_dir / "record.txt");

    auto const record = lines_of(m_dir / "record.txt");
    // Five lines: v1's start, its download, its install, v2's start, and v2's own check finding
    // nothing newer.
    ASSERT_EQ(record.size(), 5u) << slurp(m_dir / "record.txt");
    std::string joined;
    // Joins the arguments with '|' as the probe does: {"--endpoint","URL"} gives "--endpoint|URL".
    for (std::size_t i = 0; i < arguments.size(); ++i) joined += (i ? "|" : "") + arguments[i];
    // Cuts out the text between " pid " and " removed ": "version 1.0.0 pid 4242 removed 0 …"
    // yields " pid 4242", which record[3] must repeat.
    auto const pid = record[0].substr(record[0].find(" pid "), record[0].find(" removed ") - record[0].find(" pid "));
    // Only the prefix is compared; the descriptor and child counts that v1 inherits from the test
    // process are left unchecked.
    EXPECT_TRUE(record[0].starts_with("version 1.0.0" + pid + " removed 0 fds ")) << record[0];
    EXPECT_TRUE(record[0].ends_with(" args " + joined)) << record[0];
    // The bytes received equal the whole v2 archive's size, and the finished callback ran exactly
    // once.
    EXPECT_TRUE(record[1].starts_with("downloaded 2.0.0 bytes=" + std::to_string(fs::file_size(out2 / archive2)) +
                                      " finished=1"))
        << record[1];
    EXPECT_EQ(record[2], "installed");
    // The same process (exec keeps the id), the same arguments, the replaced tree removed at start,
    // and nothing of v1 inherited: no descriptor beyond 0-2, no child (v1 left two, and a grandchild).
    EXPECT_EQ(record[3], "version 2.0.0" + pid + " removed 1 fds 0 children 0 args " + joined);
    // v2 runs with the same endpoint, finds its own version as the latest, and exits 0.
    EXPECT_EQ(record[4], "no update");

    EXPECT_EQ(slurp(root / "Pinuva"), slurp(TAVRELIN_PROBE_V2));
    EXPECT_TRUE(fs::is_regular_file(root / "sidecar" / "fwh"));
    EXPECT_TRUE(fs::is_regular_file(root / "sidecar" / "workflows" / workflow_package().filename()));
    expect_users_files_untouched();

    std::vector<std::string> paths;
    for (auto const& request : m_server.requests()) paths.push_back(request.path);
    // Exactly three requests in order: v1's check, the archive download, and v2's check.
    EXPECT_EQ(paths, (std::vector<std::string>{std::string(kReleasePath) + "latest.json",
                                               std::string(kReleasePath) + archive2,
                                               std::string(kReleasePath) + "latest.json"}));
}

TEST_F(UpdateEndToEnd, AnUpdateSignedByAnotherKeyChangesNothing) {
    auto const out1 = m_dir / "out1";
    auto const out2 = m_dir / "out2";
    ASSERT_TRUE(release("1.0.0", TAVRELIN_PROBE_V1, out1));
    // Signed with other.key while the probe trusts update.pub, so verification must fail after the
    // download.
    ASSERT_TRUE(release("2.0.0", TAVRELIN_PROBE_V2, out2, "other.key"));
    auto const root = install_v1(out1);
    publish(out2);
    // Maps each path to its size (0 for anything that is not a regular file). This catches files
    // added, removed or resized, but not same-size rewrites, so the binary's content is compared
    // separately below.
    std::map<std::string, std::uintmax_t> before;
    for (auto const& entry : fs::recursive_directory_iterator(root))
        before[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;

    // Exit 1: the probe ends on the signature error without installing or restarting.
    ASSERT_EQ(run_program(root / "Pinuva", probe_arguments()), 1);
    auto const record = lines_of(m_dir / "record.txt");
    // Two lines: v1's start and the error; there is no "downloaded" or "installed" line.
    ASSERT_EQ(record.size(), 2u) << slurp(m_dir / "record.txt");
    EXPECT_TRUE(record[1].starts_with("error Update signature check failed: ")) << record[1];
    std::map<std::string, std::uintmax_t> after;
    for (auto const& entry : fs::recursive_directory_iterator(root))
        after[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    EXPECT_EQ(after, before);
    EXPECT_EQ(slurp(root / "Pinuva"), slurp(TAVRELIN_PROBE_V1));
    expect_users_files_untouched();
}

// The program's own flow: a test installation on the beta channel, v1's archive in the installer
// cache (as after an earlier update), install_update fetching only the blocks v2 changed.
TEST_F(UpdateEndToEnd, V1FetchesTheDeltaOfV2ThroughTheInstallCommand) {
    // The beta channel has its own folder under the release path, with each version in a
    // subfolder.
    std::string const beta = std::string(kReleasePath) + "beta/";
    std::string const folder2 = beta + "v2.0.0-fwh/";
    auto const out1 = m_dir / "out1";
    auto const out2 = m_dir / "out2";
    // v1 is built with its own beta base URL, but its files are never published; only its archive
    // is used, as the local delta base.
    ASSERT_TRUE(release("1.0.0", TAVRELIN_PROBE_V1, out1, "update.key", beta + "v1.0.0-fwh/"));
    ASSERT_TRUE(release("2.0.0", TAVRELIN_PROBE_V2, out2, "update.key", folder2));
    auto const archive1 = "Pinuva-1.0.0-linux-" + arch() + ".tar.gz";
    auto const archive2 = "Pinuva-2.0.0-linux-" + arch() + ".tar.gz";
    auto const root = install_v1(out1);
    auto const cache = m_dir / "cache";
    auto const state = m_dir / "state";
    fs::create_directories(cache / "updater");
    // cache/updater/bundle holds v1's archive, the base against which the block map decides which
    // ranges to fetch.
    fs::copy_file(out1 / archive1, cache / "updater" / "bundle");
    fs::create_directories(state);
    // The manifest goes to beta/latest.json and v2's files go under folder2.
    publish_in(out2, folder2, beta + "latest.json");
    ::setenv("TAVRELIN_STATE_DIR", state.c_str(), 1);

    auto const arguments = command_arguments(cache, state);
    // The child inherits TAVRELIN_STATE_DIR because execv passes on the current environment.
    ASSERT_EQ(run_program(root / "Pinuva", arguments), 0) << slurp(m_dir / "record.txt");
    ::unsetenv("TAVRELIN_STATE_DIR");

    // The plan the server log must show: only the ranges of v2 that v1's archive lacks.
    auto const v1 = slurp(out1 / archive1);
    auto const v2 = slurp(out2 / archive2);
    auto const map_name = archive2 + ".blockmap.json";
    // The expected plan is computed in the test with parse_block_map and plan, using v2's
    // published block map and v1's archive bytes.
    auto const map = tavrelin_updater::parse_block_map(slurp(out2 / map_name)).value();
    auto const plan = tavrelin_updater::plan(map, std::span(reinterpret_cast<std::uint8_t const*>(v1.data()), v1.size())).value();
    // Expected order: the manifest, the block map, one request per missing range, then v2's own
    // manifest check.
    std::vector<std::string> expected = {beta + "latest.json", folder2 + map_name};
    // Plan ranges are half-open while HTTP ranges are inclusive: {4096, 8192} becomes
    // "bytes=4096-8191".
    for (auto const& [start, end] : plan.missing_ranges)
        expected.push_back(folder2 + archive2 + " bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
    expected.push_back(beta + "latest.json");
    std::vector<std::string> requested;
    std::uint64_t archive_bytes = 0;
    for (auto const& request : m_server.requests()) {
        requested.push_back(request.path + (request.range.empty() ? "" : " " + request.range));
        // Only body bytes served for v2's archive are counted; the manifest and the block map are
        // excluded.
        if (request.path == folder2 + archive2) archive_bytes += request.body_bytes;
    }
    EXPECT_EQ(requested, expected);
    EXPECT_EQ(archive_bytes, plan.fetch_bytes);
    // The delta must be under a tenth of the archive: a 20 MB v2 archive allows fewer than 2 MB
    // fetched.
    EXPECT_LT(archive_bytes * 10, v2.size()) << archive_bytes << " of " << v2.size() << " archive bytes";
    std::cout << "[ delta    ] " << archive_bytes << " of " << v2.size() << " archive bytes in "
              << plan.missing_ranges.size() << " ranges\n";

    auto const record = lines_of(m_dir / "record.txt");
    // Four lines: v1's start, the install summary, v2's start, and v2's check finding nothing.
    ASSERT_EQ(record.size(), 4u) << slurp(m_dir / "record.txt");
    auto const total = std::to_string(plan.fetch_bytes);
    // The expected count is the number of ranges plus two, so 3 ranges give events=5. The first
    // event shows 0 bytes while downloading, the last shows all bytes while verifying, and the
    // restart callback ran once.
    EXPECT_EQ(record[1], "installed events=" + std::to_string(plan.missing_ranges.size() + 2) +
                             " first={\"downloaded\":0,\"total\":" + total + ",\"stage\":\"downloading\"} last={\"downloaded\":" +
                             total + ",\"total\":" + total + ",\"stage\":\"verifying\"} restarts=1");
    EXPECT_TRUE(record[2].starts_with("version 2.0.0 ")) << record[2];
    // The pid is not compared here; v2 must have removed the replaced tree and inherited no
    // descriptor and no child.
    EXPECT_NE(record[2].find(" removed 1 fds 0 children 0 args "), std::string::npos) << record[2];
    // The command reports "no update available" as an error text; the probe still exits 0 for it.
    EXPECT_EQ(record[3], "error no update available");
    EXPECT_EQ(slurp(root / "Pinuva"), slurp(TAVRELIN_PROBE_V2)) << "v2 is installed and running";
    // After the update the cache holds v2's archive, the base for the next delta.
    EXPECT_EQ(slurp(cache / "updater" / "bundle"), v2) << "v2's archive is the next base";
    expect_users_files_untouched();
}

// A file of the user's inside the application folder: the program's install_update refuses before
// any transfer, names the folder and the file, and nothing in the folder changes.
TEST_F(UpdateEndToEnd, AFolderHoldingTheUsersFileIsRefusedBeforeAnyDownload) {
    std::string const beta = std::string(kReleasePath) + "beta/";
    std::string const folder2 = beta + "v2.0.0-fwh/";
    auto const out1 = m_dir / "out1";
    auto const out2 = m_dir / "out2";
    ASSERT_TRUE(release("1.0.0", TAVRELIN_PROBE_V1, out1, "update.key", beta + "v1.0.0-fwh/"));
    ASSERT_TRUE(release("2.0.0", TAVRELIN_PROBE_V2, out2, "update.key", folder2));
    auto const root = install_v1(out1);
    // A file the archive did not contain, placed inside the application folder.
    std::ofstream(root / "my notes.txt") << "the user's notes";
    auto const cache = m_dir / "cache";
    auto const state = m_dir / "state";
    // The cache folder is not created, so a bundle appearing there would mean a download was
    // stored.
    fs::create_directories(state);
    publish_in(out2, folder2, beta + "latest.json");
    // Snapshot of the whole Downloads tree, including Pinuva and the notes file, with contents.
    auto const before = tree(downloads());

    test_env::ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.string());
    auto const arguments = command_arguments(cache, state);
    ASSERT_EQ(run_program(root / "Pinuva", arguments), 1) << slurp(m_dir / "record.txt");

    auto const record = lines_of(m_dir / "record.txt");
    ASSERT_EQ(record.size(), 2u) << slurp(m_dir / "record.txt");
    // The message names both the folder's absolute path and the offending file.
    EXPECT_EQ(record[1], "error The folder " + root.string() +
                             " holds \"my notes.txt\", which Pinuva did not install. An update replaces that whole folder, "
                             "so it is not updated; move your own files out of it, then update again.");
    std::vector<std::string> requested;
    for (auto const& request : m_server.requests()) requested.push_back(request.path);
    // Only the manifest was fetched, so the refusal comes after the check but before the block map
    // or any archive range.
    EXPECT_EQ(requested, std::vector<std::string>{beta + "latest.json"}) << "nothing but the manifest was fetched";
    EXPECT_EQ(tree(downloads()), before);
    EXPECT_FALSE(fs::exists(cache / "updater" / "bundle"));
}

}  // namespace
