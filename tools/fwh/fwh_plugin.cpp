// fwh plugin: the stand-in's plugin manager. It changes the profile files in $FWH_HOME the way the
// application reads them and records every call so tests can see exactly what it was given.
//
// Command lines accepted, exactly (anything else: a line on standard error and status 64):
//     fwh plugin --profile tavrelin add --ignore-scripts --workspace-root --save-exact PACKAGE
//     fwh plugin --profile tavrelin remove --ignore-scripts --workspace-root PACKAGE
//
// Effects, in $FWH_HOME/profiles/tavrelin:
//   - add of a file ending in ".tgz" (the built-in workflow package): package.json gets
//     "dependencies": {NAME: "file:PACKAGE"} and NAME in "fwh"."profile"."bundles", and
//     node_modules/NAME/package.json holds {"name": NAME, "version": VERSION}, NAME being
//     "@tavrelin/short-drama-workflow" and VERSION "0.7.0-local.20261019.1";
//   - add of anything else: "dependencies": {PACKAGE: "*"};
//   - remove: the dependency and the bundle entry named PACKAGE go; status 1 when there was none.
//
// Record: one JSON line per call with "argv", "env", "fds" (link targets of 0, 1 and 2), "cwd",
// "pid" and "pgid", appended to $FWH_TEST_PLUGIN_RECORD when a test names one ("env": every
// variable, a value whose name holds "TOKEN" written as "<set>"), else to
// $TAVRELIN_STATE_DIR/fwh-plugin-calls.jsonl ("env": only the variables that steer the stand-in,
// TAVRELIN_STATE_DIR, FWH_HOME and TAVRELIN_PROFILE_CHECK, so a state folder never holds the
// user's environment).
//
// Every file it writes is created with mode 0600 and every folder with mode 0700.
//
// Test switches:
//   FWH_TEST_PLUGIN_OUTPUT_BYTES=N  write N bytes on standard output, then N on standard error
//   FWH_TEST_PLUGIN_STDERR=TEXT     write TEXT on standard error (FWH_TEST_PLUGIN_STDERR_REPEAT=N times)
//   FWH_TEST_PLUGIN_EXIT=N          exit with status N, leaving the profile unchanged
//   FWH_TEST_PLUGIN_SIGNAL=N        end by signal N, leaving the profile unchanged
//   FWH_TEST_PLUGIN_VERSION=V       write version V into the installed module's manifest
//   FWH_TEST_PLUGIN_NO_ACTIVATE=1   leave the package out of "bundles"
//   FWH_TEST_PLUGIN_BACKSLASH=1     write the dependency path with "\" separators
//   FWH_TEST_PLUGIN_DAEMON=PATH     leave a daemon behind (a new session, its starter gone) that
//                                   keeps standard output and error open and sleeps; its process
//                                   id is written to PATH before the plugin manager goes on
//   FWH_TEST_PLUGIN_HANG=FILE       while FILE exists, never end (SIGTERM ignored) once the daemon
//                                   above, if any, is left (FILE.daemon-PID then names its process
//                                   id, PID being this call's); "FILE.PID" names each hanging call
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kPackage = "@tavrelin/short-drama-workflow";
constexpr std::string_view kVersion = "0.7.0-local.20261019.1";

std::string_view env(char const* name) {
    char const* value = std::getenv(name);
    return value ? value : "";
}

long number(std::string_view text, long fallback) {
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return fallback;
    return value;
}

void say(int fd, std::string_view text) {
    while (!text.empty()) {
        auto written = ::write(fd, text.data(), text.size());
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

Json read_json(fs::path const& path) {
    std::ifstream file(path);
    if (!file) return Json::object();
    auto value = Json::parse(file, nullptr, false);
    return value.is_object() ? value : Json::object();
}

// Creates the folders that are missing, each 0700.
void make_folders(fs::path const& folder) {
    if (folder.empty() || fs::exists(folder)) return;
    make_folders(folder.parent_path());
    ::mkdir(folder.c_str(), 0700);
}

// Writes `text` to the file at `path`, creating it 0600 (an existing file keeps its mode).
void write_private(fs::path const& path, std::string_view text, int flags) {
    make_folders(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0600);
    if (fd < 0) return;
    say(fd, text);
    ::close(fd);
}

void write_json(fs::path const& path, Json const& value) { write_private(path, value.dump(2) + "\n", O_TRUNC); }

void record(std::vector<std::string> const& argv) {
    std::string target(env("FWH_TEST_PLUGIN_RECORD"));
    bool const whole_environment = !target.empty();
    if (target.empty() && !env("TAVRELIN_STATE_DIR").empty())
        target = std::string(env("TAVRELIN_STATE_DIR")) + "/fwh-plugin-calls.jsonl";
    if (target.empty()) return;
    constexpr std::string_view kSteering[] = {"TAVRELIN_STATE_DIR", "FWH_HOME", "TAVRELIN_PROFILE_CHECK"};
    Json variables = Json::object();
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        auto equals = text.find('=');
        std::string name(text.substr(0, equals));
        std::string value(equals == std::string_view::npos ? "" : text.substr(equals + 1));
        if (!whole_environment && std::find(std::begin(kSteering), std::end(kSteering), name) == std::end(kSteering))
            continue;
        variables[name] = name.find("TOKEN") == std::string::npos ? value : "<set>";
    }
    Json fds = Json::object();
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code error;
        auto link = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        fds[std::to_string(fd)] = error ? "closed" : link.string();
    }
    std::error_code error;
    Json line{{"argv", argv},       {"env", variables},   {"fds", fds},
              {"cwd", fs::current_path(error).string()}, {"pid", ::getpid()}, {"pgid", ::getpgid(0)}};
    write_private(target, line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", O_APPEND);
}

void write_output() {
    if (long bytes = number(env("FWH_TEST_PLUGIN_OUTPUT_BYTES"), 0); bytes > 0) {
        std::string block(static_cast<std::size_t>(bytes), 'o');
        say(1, block);
        block.assign(static_cast<std::size_t>(bytes), 'e');
        say(2, block);
    }
    if (auto text = env("FWH_TEST_PLUGIN_STDERR"); !text.empty())
        for (long i = 0, n = number(env("FWH_TEST_PLUGIN_STDERR_REPEAT"), 1); i < n; ++i) say(2, text);
}

int add(fs::path const& profile, std::string const& package) {
    auto manifest = read_json(profile / "package.json");
    if (!manifest["dependencies"].is_object()) manifest["dependencies"] = Json::object();
    if (!package.ends_with(".tgz")) {
        manifest["dependencies"][package] = "*";
        write_json(profile / "package.json", manifest);
        return 0;
    }
    std::string path = package;
    if (env("FWH_TEST_PLUGIN_BACKSLASH") == "1")
        for (auto& c : path)
            if (c == '/') c = '\\';
    std::string const name(kPackage);
    manifest["dependencies"][name] = "file:" + path;
    auto& bundles = manifest["fwh"]["profile"]["bundles"];
    if (!bundles.is_array()) bundles = Json::array();
    Json kept = Json::array();
    for (auto const& element : bundles)
        if (element != name) kept.push_back(element);
    if (env("FWH_TEST_PLUGIN_NO_ACTIVATE") != "1") kept.push_back(name);
    bundles = kept;
    write_json(profile / "package.json", manifest);
    auto version = env("FWH_TEST_PLUGIN_VERSION");
    write_json(profile / "node_modules" / name / "package.json",
               Json{{"name", name}, {"version", version.empty() ? kVersion : version}});
    return 0;
}

int remove(fs::path const& profile, std::string const& package) {
    auto manifest = read_json(profile / "package.json");
    auto& dependencies = manifest["dependencies"];
    if (!dependencies.is_object() || !dependencies.contains(package)) {
        say(2, "fwh plugin: " + package + " is not installed\n");
        return 1;
    }
    dependencies.erase(package);
    if (auto& bundles = manifest["fwh"]["profile"]["bundles"]; bundles.is_array()) {
        Json kept = Json::array();
        for (auto const& element : bundles)
            if (element != package) kept.push_back(element);
        bundles = kept;
    }
    write_json(profile / "package.json", manifest);
    return 0;
}

// A double fork into a new session; the daemon holds the standard streams it was given.
void leave_daemon(std::string const& pid_file) {
    pid_t starter = ::fork();
    if (starter != 0) {
        if (starter > 0) ::waitpid(starter, nullptr, 0);
        return;
    }
    ::setsid();
    pid_t daemon = ::fork();
    if (daemon == 0) {
        auto partial = pid_file + ".partial";
        write_private(partial, std::to_string(::getpid()), O_TRUNC);
        ::rename(partial.c_str(), pid_file.c_str());
        for (;;) ::pause();
    }
    // The starter leaves once the daemon has told who it is.
    for (int i = 0; daemon > 0 && i < 1000 && !fs::exists(pid_file); ++i) ::usleep(5000);
    ::_exit(0);
}

}  // namespace

int plugin_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    record(args);
    bool const is_add = args.size() == 9 && args[4] == "add" && args[7] == "--save-exact";
    bool const is_remove = args.size() == 8 && args[4] == "remove";
    if (!(is_add || is_remove) || args[1] != "plugin" || args[2] != "--profile" || args[3] != "tavrelin" ||
        args[5] != "--ignore-scripts" || args[6] != "--workspace-root") {
        say(2, "usage: fwh plugin --profile tavrelin add|remove --ignore-scripts --workspace-root [--save-exact] PACKAGE\n");
        return 64;
    }
    auto hang = std::string(env("FWH_TEST_PLUGIN_HANG"));
    bool const hanging = !hang.empty() && fs::exists(hang);
    auto const self = std::to_string(::getpid());
    if (auto pid_file = env("FWH_TEST_PLUGIN_DAEMON"); !pid_file.empty())
        leave_daemon(hanging ? hang + ".daemon-" + self : std::string(pid_file));
    if (hanging) {
        ::signal(SIGTERM, SIG_IGN);
        write_private(hang + "." + self, self, O_TRUNC);
        for (;;) ::pause();
    }
    write_output();
    if (auto code = number(env("FWH_TEST_PLUGIN_EXIT"), -1); code >= 0) return static_cast<int>(code);
    if (auto signal_number = number(env("FWH_TEST_PLUGIN_SIGNAL"), 0); signal_number > 0) {
        ::signal(static_cast<int>(signal_number), SIG_DFL);
        ::raise(static_cast<int>(signal_number));
        return 70;
    }
    auto home = env("FWH_HOME");
    if (home.empty()) {
        say(2, "fwh plugin: FWH_HOME is not set\n");
        return 78;
    }
    auto profile = fs::path(home) / "profiles" / "tavrelin";
    return is_add ? add(profile, args.back()) : remove(profile, args.back());
}
