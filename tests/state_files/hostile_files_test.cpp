// Hostile files in the state folder: a FIFO, a link to a device, a link to a file outside, a file
// larger than any real one, and a folder, each put where a reader or writer of the program expects
// its file. Every reader and writer runs in a child with a deadline, so a hang fails clearly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bounded_child.h"
#include "core/base/unique_fd.h"
#include "core/fs/file_io.h"
#include "shell/autostart.h"
#include "shell/single_instance.h"
#include "src/brand/desktop_brand.h"
#include "src/service/bundled_workflows.h"
#include "src/service/config_recovery.h"
#include "src/service/sidecar_process.h"
#include "src/service/startup_diagnostics.h"
#include "src/system/keep_awake.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using state_files_test::answer_in_child;
using state_files_test::ChildAnswer;

namespace {

// Six hazards, each a thing that can stand where a file is expected. `HardLinkToOutside` is kept
// out of `kHazards` and is added only by `with_hard_link`. `place`, `refusal_for` and the write
// test each switch over all six.
enum class Hazard { Fifo, LinkToDevZero, LinkToOutside, Oversized, Folder, HardLinkToOutside };

// Pairs a hazard with the label that `SCOPED_TRACE` prints, so a failure inside a loop names the
// hazard that caused it.
struct HazardCase {
    Hazard hazard;
    char const* label;
};

// Holds five of the six hazards. The autostart test iterates this list directly, so it never tries
// a hard link; the other looping tests use `with_hard_link` and run six cases each.
constexpr HazardCase kHazards[] = {
    {Hazard::Fifo, "FIFO"},
    {Hazard::LinkToDevZero, "link to /dev/zero"},
    {Hazard::LinkToOutside, "link to a file outside the state folder"},
    {Hazard::Oversized, "file larger than its bound"},
    {Hazard::Folder, "folder"},
};

// The hazards and a hard link to a file outside: for files we read or write in place, which must
// have one link.
std::vector<HazardCase> with_hard_link() {
    // Copies the five listed hazards and then appends the hard link, so callers get all six in the
    // order above.
    std::vector<HazardCase> hazards(std::begin(kHazards), std::end(kHazards));
    hazards.push_back({Hazard::HardLinkToOutside, "hard link to a file outside the state folder"});
    return hazards;
}

// When `read_file` fails this returns the marker "<unreadable>", so a comparison with the expected
// bytes fails and shows why.
std::string read_bytes(fs::path const& path) { return tavrelin_core::read_file(path).value_or("<unreadable>"); }

// Parent folders are made first, so nested paths such as `logs/farowend-harness.log` can be
// seeded. `trunc` drops any earlier contents.
void write_bytes(fs::path const& path, std::string const& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

// `stat` follows links. The mask 07777 keeps only the permission, setuid, setgid and sticky bits,
// so the result compares directly with values like 0640u. A failed `stat` gives 0, which matches
// no expected mode.
mode_t mode_of(fs::path const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Uses `lstat`, so the FIFO must sit at the path itself; a link to a FIFO would not count.
bool is_fifo_at(fs::path const& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// A private state folder and, beside it, a file and a folder that lie outside it.
class StateFolder {
public:
    // Members are initialized in declaration order and `dir` is declared first, so it already
    // exists when `state`, `outside` and `outside_folder` are built from it.
    StateFolder() : state(dir / "state"), outside(dir / "outside.txt"), outside_folder(dir / "outside-folder") {
        fs::create_directories(state);
        fs::create_directories(outside_folder);
    }

    // Puts `hazard` at `path`. The outside file gets `accepted` (what the reader would take if it
    // followed the link); an oversized file is `oversized`.
    void place(Hazard hazard, fs::path const& path, std::string const& accepted, std::string const& oversized) {
        // Made here too, so a hazard can be placed several folders deep inside the state folder.
        fs::create_directories(path.parent_path());
        // The outside file is written before the switch because both the symbolic link and the
        // hard link below point at it. It holds content a reader would accept, so following either
        // link would visibly change the answer.
        write_bytes(outside, accepted);
        ::chmod(outside.c_str(), 0640);
        switch (hazard) {
            // An `ASSERT` in this void helper returns from `place` only; the calling test goes on
            // with its checks.
            case Hazard::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Hazard::LinkToDevZero: fs::create_symlink("/dev/zero", path); break;
            case Hazard::LinkToOutside: fs::create_symlink(outside, path); break;
            // The oversized file is a real regular file at the path. The outside file is still
            // written, but nothing points to it.
            case Hazard::Oversized: write_bytes(path, oversized); break;
            case Hazard::Folder: fs::create_directories(path); break;
            // The hard link shares the outside file's inode, giving it a link count of two. Any
            // write or chmod through it changes `outside.txt` itself.
            case Hazard::HardLinkToOutside: fs::create_hard_link(outside, path); break;
        }
        // Kept as the baseline for `expect_outside_untouched`.
        m_accepted = accepted;
    }

    // Nothing outside the state folder was written or had its mode changed.
    void expect_outside_untouched() const {
        // Each check catches one kind of escape: a write through a link changes the bytes, a chmod
        // through a link changes the mode, and a file created through a linked folder makes
        // `outside_folder` non-empty.
        EXPECT_EQ(read_bytes(outside), m_accepted);
        EXPECT_EQ(mode_of(outside), 0640u);
        EXPECT_TRUE(fs::is_empty(outside_folder));
    }

    test_env::TempDir dir;
    fs::path state;
    fs::path outside;
    fs::path outside_folder;

private:
    // Empty until `place` is called. Tests that never call `place` check the outside paths
    // themselves instead.
    std::string m_accepted;
};

// The child's answer, or a failure that says why there was none.
ChildAnswer answer_of(std::function<std::string()> const& body) {
    // `answer_in_child` forks, runs `body` under the 20-second default deadline and collects its
    // stdout answer and stderr. When there is no answer, the failure is recorded and "<no answer>"
    // is returned, so the caller's own expectations fail too and the loop moves on to the next
    // hazard.
    auto answered = answer_in_child(body);
    if (!answered) {
        ADD_FAILURE() << answered.error().reason;
        return ChildAnswer{"<no answer>", ""};
    }
    return std::move(*answered);
}

// `resize` pads with `fill` up to `size`, or cuts the text if it is longer. Padding valid JSON
// with spaces to the byte limit + 1 keeps it valid JSON, so only the size rule can refuse it.
std::string padded(std::string text, std::uint64_t size, char fill = ' ') {
    text.resize(static_cast<std::size_t>(size), fill);
    return text;
}

// The text a refusal names for the hazard.
std::string refusal_for(Hazard hazard) {
    // The phrase a refusal must contain for each hazard; callers search for it as a substring of
    // the error text. The final `return {}` is reached only for a value outside the enumerators.
    switch (hazard) {
        case Hazard::Fifo:
        case Hazard::Folder: return "is not a regular file";
        case Hazard::LinkToDevZero:
        case Hazard::LinkToOutside: return "is a symbolic link and is not followed";
        case Hazard::Oversized: return "is larger than";
        case Hazard::HardLinkToOutside: return "has more than one link and is not used";
    }
    return {};
}

}  // namespace

// Both the outside file and the oversized file say keep_awake is true, so an answer of "on" means
// the reader followed a link, read a special file or ignored the bound.
TEST(HostileStateFiles, TheKeepAwakePreferenceIsReadOnlyFromARegularFileWithinItsBound) {
    for (auto const& c : with_hard_link()) {
        SCOPED_TRACE(c.label);
        StateFolder folder;
        auto const file = folder.state / "desktop.json";
        std::string const on = R"({"keep_awake":true})";
        // The hazard takes the preference's own name, `desktop.json`, inside the state folder.
        folder.place(c.hazard, file, on, padded(on, keep_awake::kPreferenceByteLimit + 1));
        auto answer = answer_of([&] { return keep_awake::requested(folder.state) ? std::string("on") : std::string("off"); });
        EXPECT_EQ(answer.answer, "off");
        folder.expect_outside_untouched();
    }
}

// `KeepAwake` finds the state folder through `TAVRELIN_STATE_DIR`. The variable is set in the
// parent before the fork, so the child inherits it.
TEST(HostileStateFiles, TheKeepAwakePreferenceIsWrittenWholeButNeverThroughALinkOrIntoASpecialFile) {
    for (auto const& c : with_hard_link()) {
        SCOPED_TRACE(c.label);
        StateFolder folder;
        test_env::ScopedEnv state_dir("TAVRELIN_STATE_DIR", folder.state.string());
        auto const file = folder.state / "desktop.json";
        // The extra "kept" field makes the outside content distinct. A write through either link
        // would replace it and fail `expect_outside_untouched`.
        std::string const on = R"({"keep_awake":true,"kept":"until the next write"})";
        folder.place(c.hazard, file, on, padded(on, keep_awake::kPreferenceByteLimit + 1));
        auto answer = answer_of([&] {
            keep_awake::KeepAwake keep(child_process::Environment{});
            return keep.set(false) ? std::string("on") : std::string("off");
        });
        EXPECT_EQ(answer.answer, "off");
        folder.expect_outside_untouched();
        // What each hazard leaves at the path. Only the regular oversized file is rewritten. A
        // FIFO or a link stays in place and its refusal appears on the child's stderr, captured
        // through the error pipe. The hard link's refusal is checked the same way.
        switch (c.hazard) {
            case Hazard::Oversized:
                // A regular file is the preference: replaced whole, whatever it held.
                EXPECT_EQ(read_bytes(file), R"({"keep_awake":false})");
                break;
            case Hazard::Fifo:
                EXPECT_TRUE(is_fifo_at(file));
                EXPECT_NE(answer.stderr_text.find("desktop.json is not a regular file"), std::string::npos)
                    << answer.stderr_text;
                break;
            case Hazard::LinkToDevZero:
            case Hazard::LinkToOutside:
                EXPECT_TRUE(fs::is_symlink(file));
                EXPECT_NE(answer.stderr_text.find("desktop.json is a symbolic link and is not followed"), std::string::npos)
                    << answer.stderr_text;
                break;
            // `symlink_status` does not follow links, so only a real folder counts as left in
            // place.
            case Hazard::Folder: EXPECT_TRUE(fs::is_directory(fs::symlink_status(file))); break;
            case Hazard::HardLinkToOutside:
                EXPECT_NE(answer.stderr_text.find("desktop.json has more than one link and is not used"), std::string::npos)
                    << answer.stderr_text;
                break;
        }
    }
}

// The small preference files are replaced, never emptied and rewritten: a reader that opened the
// old file still reads all of it afterwards, so a write cut short by a kill or a power loss leaves
// the old setting or the new one, never an empty file. They keep their mode.
TEST(HostileStateFiles, ThePreferenceFilesAreReplacedWholeNeverTruncated) {
    struct Case {
        char const* name;
        std::string old_bytes;
        std::string new_bytes;
        std::function<void(fs::path const& state)> write;
    };
    // `KeepAwake` finds the folder through the environment, so its lambda ignores the argument.
    // `persist_tray_locale` is given the folder directly; writing "zh" is expected to store
    // "zh-CN".
    Case const cases[] = {
        {"desktop.json", R"({"keep_awake":true})", R"({"keep_awake":false})",
         [](fs::path const&) { EXPECT_FALSE(keep_awake::KeepAwake(child_process::Environment{}).set(false)); }},
        {"tray-locale", "en-US", "zh-CN",
         [](fs::path const& state) { EXPECT_TRUE(desktop_brand::persist_tray_locale(state, "zh").has_value()); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StateFolder folder;
        test_env::ScopedEnv state_dir("TAVRELIN_STATE_DIR", folder.state.string());
        auto const file = folder.state / c.name;
        write_bytes(file, c.old_bytes);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        // This descriptor is opened before the write and keeps the old inode. If the write renames
        // a new file over the old one, `pread` still returns the old bytes. If it truncates and
        // rewrites in place, the descriptor sees new or empty bytes.
        tavrelin_core::UniqueFd old(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(old);
        c.write(folder.state);
        EXPECT_EQ(read_bytes(file), c.new_bytes);
        // 64 bytes is more than either old value. A failed `pread` returns -1, which is clamped to
        // 0 and leaves an empty string that fails the comparison.
        std::string held(64, '\0');
        auto got = ::pread(old.get(), held.data(), held.size(), 0);
        held.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        EXPECT_EQ(held, c.old_bytes) << "the old file was emptied and rewritten in place";
        // The 0640 mode set before the write must carry over to the replacement file.
        EXPECT_EQ(mode_of(file), 0640u);
        std::vector<std::string> names;
        // Exactly one entry, the file's own name, may remain. A leftover temporary file from the
        // replacement would show up as a second name.
        for (auto const& entry : fs::directory_iterator(folder.state)) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{c.name}) << "a temporary file was left";
    }
}

TEST(HostileStateFiles, TheTrayLanguageFilesAreReadOnlyFromRegularFilesWithinTheirBounds) {
    struct FileCase {
        char const* name;
        std::string accepted;  // what would set the language, were it read
        std::uint64_t bound;
    };
    // Two files can set the tray language, each with its own byte bound.
    FileCase const files[] = {
        {"tray-locale", "zh-CN", desktop_brand::kTrayLocaleByteLimit},
        {"prefs.json", R"({"locale":"zh-CN"})", desktop_brand::kPrefsByteLimit},
    };
    // `TAVRELIN_LANG` is removed and `LANG` is set to a value neither file holds. An answer of
    // "xx-TEST" therefore shows that the language came from the environment and no hazard was
    // read.
    test_env::ScopedEnv no_override("TAVRELIN_LANG", std::nullopt);
    test_env::ScopedEnv lang("LANG", "xx-TEST");
    for (auto const& f : files)
        for (auto const& c : with_hard_link()) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.label);
            StateFolder folder;
            test_env::ScopedEnv state_dir("TAVRELIN_STATE_DIR", folder.state.string());
            folder.place(c.hazard, folder.state / f.name, f.accepted, padded(f.accepted, f.bound + 1));
            auto answer = answer_of([] { return desktop_brand::preferred_tray_locale(); });
            EXPECT_EQ(answer.answer, "xx-TEST");
            folder.expect_outside_untouched();
        }
}

TEST(HostileStateFiles, WorkflowRecordsAreReadOnlyFromRegularFilesWithinTheirBound) {
    for (auto const& c : with_hard_link()) {
        SCOPED_TRACE(c.label);
        StateFolder folder;
        auto const record = folder.state / "workflow-packages" / "installed.json";
        // A well-formed record, so reading it through a link or ignoring its bound would return
        // "read". That answer contains no refusal phrase and fails the check.
        std::string const accepted = R"({"package":"p","sha256":"s","version":"v"})";
        folder.place(c.hazard, record, accepted, padded(accepted, bundled_workflows::kJsonByteLimit + 1));
        auto answer = answer_of([&] {
            auto value = bundled_workflows::read_json(record);
            return value ? std::string("read") : value.error();
        });
        EXPECT_NE(answer.answer.find(refusal_for(c.hazard)), std::string::npos) << answer.answer;
        folder.expect_outside_untouched();
    }
}

TEST(HostileStateFiles, ThePluginPatchFileIsReadOnlyFromARegularFileWithinItsBound) {
    for (auto const& c : with_hard_link()) {
        SCOPED_TRACE(c.label);
        StateFolder folder;
        // `require_idle` is given only the state folder and finds the patch at this nested path
        // itself.
        auto const patch = folder.state / "harness" / "profiles" / "tavrelin" / "revezo.patch.yml";
        // Deeply nested flow collections: the costliest YAML for the parser.
        folder.place(c.hazard, patch, "[]\n", std::string(bundled_workflows::kPatchByteLimit + 1, '['));
        auto answer = answer_of([&] {
            auto idle = bundled_workflows::require_idle(folder.state);
            return idle ? std::string("idle") : idle.error();
        });
        // The error must name the file as well as the refusal, so a refusal about some other file
        // does not pass.
        EXPECT_NE(answer.answer.find("revezo.patch.yml " + refusal_for(c.hazard)), std::string::npos) << answer.answer;
        folder.expect_outside_untouched();
    }
}

// The log already reports a settings-file error. Settings read from any of the hazards would look
// damaged, so any listed document means a hazard was read; the empty answer means none was.
TEST(HostileStateFiles, ConfigurationDocumentsAreNeverConfirmedFromSpecialOrOversizedFiles) {
    for (auto const& c : with_hard_link()) {
        SCOPED_TRACE(c.label);
        StateFolder folder;
        auto const home = folder.state / "harness";
        auto const log = folder.state / "logs" / "farowend-harness.log";
        write_bytes(log, "settings-file Error: bad yaml\n");
        // An unclosed flow sequence: damaged, were it read from the outside file.
        folder.place(c.hazard, home / "settings.yaml", "a: [1, 2\n", std::string(config_recovery::kYamlByteLimit + 1, '['));
        auto answer = answer_of([&] {
            std::string listed;
            for (auto const& document : config_recovery::repairable_documents(home, log)) listed += document + ";";
            return listed;
        });
        EXPECT_EQ(answer.answer, "");
        folder.expect_outside_untouched();
    }
}

TEST(HostileStateFiles, TheServiceLogIsReadForDamageOnlyFromARegularFile) {
    for (auto const& c : with_hard_link()) {
        if (c.hazard == Hazard::Oversized) continue;  // a large log is read by its tail, by design
        SCOPED_TRACE(c.label);
        StateFolder folder;
        auto const home = folder.state / "harness";
        auto const log = folder.state / "logs" / "farowend-harness.log";
        write_bytes(home / "settings.yaml", "a: [1, 2\n");
        // Here the log is the hazard and `settings.yaml` is a real damaged file. The outside file
        // holds the error line, so following a link to it would list `settings.yaml`.
        folder.place(c.hazard, log, "settings-file Error: bad yaml\n", "");
        auto answer = answer_of([&] {
            std::string listed;
            for (auto const& document : config_recovery::repairable_documents(home, log)) listed += document + ";";
            return listed;
        });
        EXPECT_EQ(answer.answer, "");
        folder.expect_outside_untouched();
    }
}

TEST(HostileStateFiles, StartupRecordsAreAppendedOnlyToARegularLogInARealFolder) {
    struct LogCase {
        char const* label;
        std::function<void(StateFolder&, fs::path const& log)> place;
    };
    // The last case leaves the log path itself unused. It places a folder elsewhere only so
    // `place` seeds the outside file and its mode, then makes `logs` a link to `outside_folder`,
    // so the path runs through a linked folder.
    LogCase const cases[] = {
        {"FIFO", [](StateFolder& f, fs::path const& log) { f.place(Hazard::Fifo, log, "outside\n", ""); }},
        {"link to /dev/zero", [](StateFolder& f, fs::path const& log) { f.place(Hazard::LinkToDevZero, log, "outside\n", ""); }},
        {"link to an outside file", [](StateFolder& f, fs::path const& log) { f.place(Hazard::LinkToOutside, log, "outside\n", ""); }},
        {"folder", [](StateFolder& f, fs::path const& log) { f.place(Hazard::Folder, log, "outside\n", ""); }},
        {"logs folder linked outside",
         [](StateFolder& f, fs::path const& log) {
             f.place(Hazard::Folder, f.dir / "unused", "outside\n", "");
             fs::create_symlink(f.outside_folder, log.parent_path());
         }},
    };
    startup_diagnostics::StartupEvent const event{startup_diagnostics::Stage::health, startup_diagnostics::Outcome::begin,
                                                  1, 0, std::nullopt};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        StateFolder folder;
        auto const log = folder.state / "logs" / "farowend-harness.log";
        fs::create_directories(folder.state);
        c.place(folder, log);
        auto answer = answer_of([&] {
            auto appended = startup_diagnostics::append_startup_event(log, 4242, event);
            return appended ? std::string("appended") : appended.error();
        });
        // The same exact error is expected for every case, so each hazard must be refused when the
        // log is opened.
        EXPECT_EQ(answer.answer, "Cannot open startup log");
        folder.expect_outside_untouched();
    }
}

TEST(HostileStateFiles, TheAutostartEntryIsReadOnlyFromARegularFileWithinItsBound) {
    for (auto const& c : kHazards) {
        // The entry lives in `dir/autostart`, outside the state folder. `kHazards` is used rather
        // than `with_hard_link`, so no hard link is tried.
        if (c.hazard == Hazard::LinkToOutside) continue;  // the entry lies outside the state folder: a link is read
        SCOPED_TRACE(c.label);
        StateFolder folder;
        auto const entry = folder.dir / "autostart" / "pinuva.desktop";
        std::string const accepted = "[Desktop Entry]\nExec=/opt/pinuva/pinuva\n";
        // The padding adds a single long `#` comment line after the `Exec` line, so the entry
        // stays readable and only its 65537-byte size can refuse it.
        folder.place(c.hazard, entry, accepted, padded(accepted, 65537, '#'));
        auto answer = answer_of([&] {
            shell::Autostart autostart("Pinuva", "/opt/pinuva/pinuva", entry);
            auto enabled = autostart.is_enabled();
            return enabled ? std::string(*enabled ? "on" : "off") : enabled.error();
        });
        EXPECT_TRUE(answer.answer.starts_with("read the autostart entry: ")) << answer.answer;
        folder.expect_outside_untouched();
    }
}

TEST(HostileStateFiles, TheRunFolderIsUsedOnlyWhenItIsAPrivateFolderOfThisUser) {
    // Without a usable $XDG_RUNTIME_DIR the instance lock, its socket and the tray's icons go to
    // `run` in the state folder. Whatever else is found there is refused by name and left as it is;
    // nothing is written or has its mode changed outside.
    struct RunCase {
        char const* label;
        std::function<void(StateFolder&, fs::path const& run)> place;
        // The expected text after the state folder's path, which the answer must start with.
        std::string answer;  // after the state folder's path
    };
    // Any link is refused whatever its target, even one pointing at nothing. A FIFO or a plain
    // file is "not a folder". An existing 0755 folder and a missing folder must both end as a 0700
    // folder holding the lock and the socket.
    RunCase const cases[] = {
        {"link to an outside folder",
         [](StateFolder& f, fs::path const& run) { fs::create_directory_symlink(f.outside_folder, run); },
         "/run is a symbolic link and is not followed"},
        {"link to /dev/zero", [](StateFolder&, fs::path const& run) { fs::create_symlink("/dev/zero", run); },
         "/run is a symbolic link and is not followed"},
        {"link to nothing", [](StateFolder& f, fs::path const& run) { fs::create_symlink(f.dir / "missing", run); },
         "/run is a symbolic link and is not followed"},
        {"FIFO", [](StateFolder&, fs::path const& run) { ASSERT_EQ(::mkfifo(run.c_str(), 0600), 0); },
         "/run is not a folder"},
        {"file", [](StateFolder&, fs::path const& run) { write_bytes(run, "a file\n"); }, "/run is not a folder"},
        {"folder open to others",
         [](StateFolder&, fs::path const& run) {
             fs::create_directory(run);
             ::chmod(run.c_str(), 0755);
         },
         "/run mode 700 lock socket"},
        {"missing", [](StateFolder&, fs::path const&) {}, "/run mode 700 lock socket"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        StateFolder folder;
        // `place` is not called in this test, so the outside file and folder are seeded here with
        // known modes to compare afterwards.
        write_bytes(folder.outside, "outside\n");
        ::chmod(folder.outside.c_str(), 0640);
        ::chmod(folder.outside_folder.c_str(), 0755);
        auto const run = folder.state / "run";
        c.place(folder, run);
        auto answer = answer_of([&] {
            // Unset inside the child only, so the parent's environment and later cases are
            // unaffected.
            test_env::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
            auto runtime = shell::single_instance::runtime_folder(run);
            if (!runtime) return runtime.error();
            // `acquire` must make this process the primary instance; any other result, or an
            // error, gives a different answer.
            auto acquired = shell::single_instance::acquire(*runtime, "com.example.test", {});
            if (!acquired || !std::holds_alternative<std::unique_ptr<shell::single_instance::Primary>>(*acquired))
                return std::string("not the first instance");
            // For example, "<state>/run mode 700 lock socket" when the folder is private and holds
            // both the lock and the socket. A refused folder instead returns `runtime_folder`'s
            // error, which names the same path.
            std::string seen = runtime->path.string() + (mode_of(run) == 0700 ? " mode 700" : " not private");
            if (fs::is_regular_file(run / "com.example.test.lock")) seen += " lock";
            if (fs::is_socket(run / "com.example.test.sock")) seen += " socket";
            return seen;
        });
        EXPECT_EQ(answer.answer, folder.state.string() + c.answer);
        EXPECT_EQ(read_bytes(folder.outside), "outside\n");
        EXPECT_EQ(mode_of(folder.outside), 0640u);
        // The outside folder's 0755 mode and emptiness show that no chmod, lock or socket went
        // through a link.
        EXPECT_EQ(mode_of(folder.outside_folder), 0755u);
        EXPECT_TRUE(fs::is_empty(folder.outside_folder));
    }
}

// Here the `workflow-packages` folder itself is the link. The refusal must name the folder, and
// the empty outside folder shows that neither the file nor a temporary was written through it.
TEST(HostileStateFiles, WorkflowFilesAreNeverWrittenThroughALinkedFolder) {
    StateFolder folder;
    fs::create_directory_symlink(folder.outside_folder, folder.state / "workflow-packages");
    auto answer = answer_of([&] {
        auto written = bundled_workflows::atomic_bytes(folder.state / "workflow-packages" / "installed.json", "{}");
        return written ? std::string("written") : written.error();
    });
    EXPECT_NE(answer.answer.find("workflow-packages is a symbolic link and is not followed"), std::string::npos)
        << answer.answer;
    EXPECT_TRUE(fs::is_empty(folder.outside_folder));
}
