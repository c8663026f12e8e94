/*
 * Tests atomic_replace, which writes the bytes to a temporary file next to the target and renames
 * it over the target. Also covered are read_file, the two error text styles, the options, and
 * replace_regular_file. The options are temporary naming, exact mode, a folder handle with a fixed
 * temporary name, a step before the rename, and keeping the file open. Each test works in a
 * TempDir and compares the folder's names afterwards, so any leftover temporary shows up.
 * FileSizeLimit and ScopedCurrentDir change process-wide state and restore it in their
 * destructors.
 */
#include "core/fs/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/base/random.h"
#include "tests/core/core_test_support.h"

namespace {

namespace fs = std::filesystem;
using core_test::TempDir;
using tavrelin_core::atomic_replace;
using tavrelin_core::Durability;
using tavrelin_core::read_file;

using Names = std::vector<std::string>;

// Keeps the setuid, setgid and sticky bits as well as the permissions. A failed stat is reported
// as a test failure and leaves info zeroed, giving 0.
mode_t permission_bits(fs::path const& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(AtomicFile, WritesExactBytesWithOwnerOnlyModeAndNoLeftovers) {
    struct Case {
        char const* name;
        std::string bytes;
        Durability durability;
    };
    // The length argument keeps the embedded NUL, which a plain literal constructor would stop at.
    std::string binary("a\0b\xFF\n\r\x80", 7);
    std::string large(200000, 'x');
    // Every 97th byte is set to its index's low byte, so the large content is not one repeated
    // character.
    for (std::size_t i = 0; i < large.size(); i += 97) large[i] = static_cast<char>(i);
    std::vector<Case> const cases = {
        {"empty", "", Durability::Flush},
        {"text", "{\"a\":1}\n", Durability::Flush},
        {"binary", binary, Durability::Flush},
        {"large", large, Durability::Flush},
        {"no flush", "quick", Durability::NoFlush},
    };
    // Each case writes into a fresh folder. The target must hold exactly the bytes and have mode
    // 0600, and it must be the only name in the folder.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto const target = dir / "settings.json";
        auto written = atomic_replace(target, c.bytes, c.durability);
        ASSERT_TRUE(written.has_value()) << written.error();
        auto content = read_file(target);
        ASSERT_TRUE(content.has_value()) << content.error();
        EXPECT_EQ(*content, c.bytes);
        EXPECT_EQ(permission_bits(target), 0600u);
        EXPECT_EQ(dir.names(), Names{"settings.json"});
    }
}

TEST(AtomicFile, ByteSpanOverloadWritesTheSameBytes) {
    TempDir dir;
    std::vector<std::byte> bytes{std::byte{0}, std::byte{0x7F}, std::byte{0xFF}};
    ASSERT_TRUE(atomic_replace(dir / "blob", std::span<const std::byte>(bytes)).has_value());
    EXPECT_EQ(core_test::slurp(dir / "blob"), std::string("\0\x7F\xFF", 3));
}

// The hard link keeps the old bytes, which shows a new file took the name rather than the old one
// being rewritten. The mode becomes 0600 rather than keeping 0644.
TEST(AtomicFile, ReplacesAnExistingFileAndItsMode) {
    TempDir dir;
    auto const target = dir / "desktop.json";
    core_test::write_plain(target, "old content that is longer than the new one");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    fs::create_hard_link(target, dir / "old-link");

    auto written = atomic_replace(target, "new");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(core_test::slurp(target), "new");
    EXPECT_EQ(permission_bits(target), 0600u);
    // The old file was replaced by a new one, not rewritten in place.
    EXPECT_EQ(core_test::slurp(dir / "old-link"), "old content that is longer than the new one");
    EXPECT_EQ(dir.names(), (Names{"desktop.json", "old-link"}));
}

// The temporary would have gone in the missing folder, so nothing at all may appear in dir.
TEST(AtomicFile, MissingFolderIsAnErrorAndCreatesNothing) {
    TempDir dir;
    auto written = atomic_replace(dir / "missing" / "file.json", "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_FALSE(written.error().empty());
    EXPECT_TRUE(dir.names().empty());
}

// Renaming a file onto a non-empty folder fails. The error must name the rename step, the folder
// and its contents stay as they were, and the temporary is removed.
TEST(AtomicFile, FailedRenameOntoAFolderLeavesItIntactAndNoTemporary) {
    TempDir dir;
    auto const target = dir / "state";
    fs::create_directory(target);
    core_test::write_plain(target / "inside", "kept");

    auto written = atomic_replace(target, "replacement");
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find("rename"), std::string::npos) << written.error();
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(core_test::slurp(target / "inside"), "kept");
    EXPECT_EQ(dir.names(), Names{"state"});
    EXPECT_EQ(TempDir::names_in(target), Names{"inside"});
}

// A file size limit makes the write of the temporary file fail half way (EFBIG).
class FileSizeLimit {
public:
    // Lowers only the soft limit. SIGXFSZ is ignored so that writing past the limit fails with
    // EFBIG instead of ending the process. active() is false when setrlimit refused the new limit.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_old_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_active = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Restores the old limit first and then the old signal handler.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_old_handler);
    }
    FileSizeLimit(FileSizeLimit const&) = delete;
    FileSizeLimit& operator=(FileSizeLimit const&) = delete;
    [[nodiscard]] bool active() const { return m_active; }

private:
    rlimit m_old{};
    sighandler_t m_old_handler{};
    bool m_active = false;
};

// 64 KiB is written under a 1024-byte limit. The limit is lifted when the block ends, before the
// checks read the file. A GTEST_SKIP inside the block returns from the test, and the destructor
// still restores the limit.
TEST(AtomicFile, FailedWriteLeavesPreviousContentAndNoTemporary) {
    TempDir dir;
    auto const target = dir / "prefs.json";
    core_test::write_plain(target, "previous");
    tavrelin_core::Result<void> written;
    {
        FileSizeLimit limit(1024);
        if (!limit.active()) GTEST_SKIP() << "cannot lower the file size limit";
        written = atomic_replace(target, std::string(64 * 1024, 'n'));
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find("write"), std::string::npos) << written.error();
    EXPECT_EQ(core_test::slurp(target), "previous");
    EXPECT_EQ(dir.names(), Names{"prefs.json"});
}

// chdir is process-wide: go back whatever happens.
class ScopedCurrentDir {
public:
    // The constructor's current_path throws if the folder cannot be entered. The destructor uses
    // the error_code overload, so it never throws.
    explicit ScopedCurrentDir(fs::path const& to) : m_old(fs::current_path()) { fs::current_path(to); }
    ~ScopedCurrentDir() {
        std::error_code ignored;
        fs::current_path(m_old, ignored);
    }
    ScopedCurrentDir(ScopedCurrentDir const&) = delete;
    ScopedCurrentDir& operator=(ScopedCurrentDir const&) = delete;

private:
    fs::path m_old;
};

// A bare name has an empty parent path. The temporary must still be made in the current folder,
// and nothing else may be left there.
TEST(AtomicFile, BareFileNameIsWrittenInTheCurrentFolder) {
    TempDir dir;
    {
        ScopedCurrentDir here(dir.path());
        auto written = atomic_replace("plain.txt", "here");
        ASSERT_TRUE(written.has_value()) << written.error();
    }
    EXPECT_EQ(core_test::slurp(dir / "plain.txt"), "here");
    EXPECT_EQ(dir.names(), Names{"plain.txt"});
}

// Both a missing path and a folder must come back as errors with a non-empty message.
TEST(AtomicFile, ReadFileReportsMissingFilesAndFolders) {
    TempDir dir;
    for (auto const& path : {dir / "absent", dir.path()}) {
        auto content = read_file(path);
        ASSERT_FALSE(content.has_value()) << path;
        EXPECT_FALSE(content.error().empty());
    }
}

// --- error-text styles and options ---

TEST(AtomicFile, EachErrorStyleGivesItsTextForEveryStep) {
    using tavrelin_core::ReplaceFailure;
    using tavrelin_core::ReplaceStep;
    // Each failure is rendered in two styles. The step style is "<step>: <strerror>", with EEXIST
    // at creation shown as "no free name". The temporary-file style is "<strerror> (os error N)"
    // plus the temporary's quoted path, except at the flush and rename steps, which have no path.
    struct Case {
        ReplaceStep step;
        int error_number;
        std::string step_text;
        std::string temporary_file_text;
    };
    fs::path const target = "/state/installed.json";
    fs::path const temporary = "/state/.tmpAb3dE9";
    std::string const at = " at path \"/state/.tmpAb3dE9\"";
    std::vector<Case> const cases = {
        {ReplaceStep::CreateTemporary, ENOENT, "create temporary file: No such file or directory",
         "No such file or directory (os error 2)" + at},
        {ReplaceStep::CreateTemporary, EEXIST, "create temporary file: no free name", "File exists (os error 17)" + at},
        {ReplaceStep::SetMode, EPERM, "set mode of temporary file: Operation not permitted",
         "Operation not permitted (os error 1)" + at},
        {ReplaceStep::Write, ENOSPC, "write temporary file: No space left on device",
         "No space left on device (os error 28)" + at},
        {ReplaceStep::Flush, EIO, "flush temporary file: Input/output error", "Input/output error (os error 5)"},
        {ReplaceStep::Close, EIO, "close temporary file: Input/output error", "Input/output error (os error 5)" + at},
        {ReplaceStep::Rename, EISDIR, "rename onto target: Is a directory",
         "failed to persist temporary file: Is a directory (os error 21)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.step_text);
        ReplaceFailure const failure{c.step, c.error_number, target, temporary};
        EXPECT_EQ(tavrelin_core::step_error_text(failure), c.step_text);
        EXPECT_EQ(tavrelin_core::temporary_file_error_text(failure), c.temporary_file_text);
    }
}

// The failure a replace last reported, kept by a text style that records it.
fs::path g_reported_temporary;
// An error_text hook keeps the temporary path it was given in a global. Its return value becomes
// the error that atomic_replace reports.
std::string recording_text(tavrelin_core::ReplaceFailure const& failure) {
    g_reported_temporary = failure.temporary;
    return "recorded";
}

// The rename onto the folder fails after the temporary was made, so the hook sees its real name.
// BesideTarget gives "." plus the target name, ".tmp-" and 12 characters. Short gives ".tmp" and 6
// characters. Every character must come from kNameAlphabet, and the temporary must be gone
// afterwards.
TEST(AtomicFile, TemporaryNamesHaveTheirFormAndTheStyleGivesTheText) {
    struct Case {
        tavrelin_core::TemporaryName naming;
        std::string prefix;
        std::size_t random_length;
    };
    Case const cases[] = {
        {tavrelin_core::TemporaryName::BesideTarget, ".state.tmp-", 12},
        {tavrelin_core::TemporaryName::Short, ".tmp", 6},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.prefix);
        TempDir dir;
        fs::create_directory(dir / "state");  // the rename onto a folder fails, after the temporary was made
        g_reported_temporary.clear();
        auto written = atomic_replace(dir / "state", "x",
                                      tavrelin_core::ReplaceOptions{.temporary_name = c.naming,
                                                                    .error_text = recording_text});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "recorded");
        EXPECT_EQ(g_reported_temporary.parent_path(), dir.path());
        auto name = g_reported_temporary.filename().string();
        ASSERT_TRUE(name.starts_with(c.prefix)) << name;
        auto random = name.substr(c.prefix.size());
        EXPECT_EQ(random.size(), c.random_length) << name;
        EXPECT_EQ(random.find_first_not_of(tavrelin_core::kNameAlphabet), std::string::npos) << name;
        EXPECT_EQ(dir.names(), Names{"state"});
    }
}

// The folder is missing, so creating the temporary fails with ENOENT. The message ends with the
// would-be temporary's path: ".tmp", 6 random characters and the closing quote, hence the extra 6
// + 1.
TEST(AtomicFile, TheTemporaryFileStyleNamesTheTemporaryFileInQuotes) {
    TempDir dir;
    auto written = atomic_replace(dir / "absent" / "file", "x",
                                  tavrelin_core::ReplaceOptions{.temporary_name = tavrelin_core::TemporaryName::Short,
                                                                .error_text = tavrelin_core::temporary_file_error_text});
    ASSERT_FALSE(written);
    auto const expected_start =
        "No such file or directory (os error 2) at path \"" + (dir / "absent").string() + "/.tmp";
    EXPECT_TRUE(written.error().starts_with(expected_start)) << written.error();
    EXPECT_EQ(written.error().size(), expected_start.size() + 6 + 1) << written.error();
}

// Neither "" nor "/" has a folder to put a temporary in, and the reported error comes from the
// rename step.
TEST(AtomicFile, ATargetInNoFolderFailsAtTheRename) {
    EXPECT_EQ(atomic_replace("", "x").error(), "rename onto target: No such file or directory");
    EXPECT_EQ(atomic_replace("/", "x").error(), "rename onto target: Is a directory");
}

// With umask 0277 only the owner-read bit survives the default creation, giving 0400. exact_mode
// sets 0600 regardless. The old mask is restored before any assertion can return.
TEST(AtomicFile, ExactModeGivesOwnerReadAndWriteWhateverTheMask) {
    struct Case {
        bool exact_mode;
        mode_t expected;
    };
    Case const cases[] = {{true, 0600}, {false, 0400}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.exact_mode);
        TempDir dir;
        auto old_mask = ::umask(0277);
        auto written = atomic_replace(dir / "file", "x", tavrelin_core::ReplaceOptions{.exact_mode = c.exact_mode});
        ::umask(old_mask);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(permission_bits(dir / "file"), c.expected);
    }
}

}  // namespace

// A fixed temporary name, written through a folder handle: whatever holds that name is refused
// unless it is a regular file (a leftover one is reused), and nothing outside is touched.
TEST(AtomicFile, AFixedTemporaryNameThroughAFolderHandleRefusesAnythingButAPlainFile) {
    // error is the expected message, or empty when the write must succeed. arrange puts something
    // at the fixed temporary name before the replace.
    struct Case {
        char const* what;
        std::function<void(fs::path const& temporary, fs::path const& outside)> arrange;
        std::string error;  // empty: written
    };
    std::vector<Case> const cases = {
        {"absent", [](auto const&, auto const&) {}, ""},
        {"leftover", [](auto const& temporary, auto const&) { core_test::write_plain(temporary, "old and longer"); }, ""},
        {"link", [](auto const& temporary, auto const& outside) { fs::create_symlink(outside, temporary); },
         "create temporary file: Too many levels of symbolic links"},
        {"fifo", [](auto const& temporary, auto const&) { ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); },
         "create temporary file: No such device or address"},
        {"folder", [](auto const& temporary, auto const&) { fs::create_directory(temporary); },
         "create temporary file: Is a directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directory(dir / "data");
        auto const outside = dir / "outside";
        core_test::write_plain(outside, "untouched");
        c.arrange(dir / "data" / "journal.tmp", outside);
        // The folder handle is the base for both the target name and the fixed temporary name.
        tavrelin_core::UniqueFd folder(::open((dir / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        tavrelin_core::ReplaceOptions options{.at = folder.get(), .fixed_temporary = "journal.tmp"};
        options.temporary_name = tavrelin_core::TemporaryName::Fixed;
        // A link, a FIFO or a folder at the temporary name each fail with their own creation
        // error, and no target appears. A leftover file longer than the new content is reused, and
        // the target still reads exactly "new". On success the temporary is gone. In every case
        // the file outside is untouched.
        auto written = atomic_replace("journal.json", std::string_view("new"), options);
        if (c.error.empty()) {
            ASSERT_TRUE(written.has_value()) << written.error();
            EXPECT_EQ(read_file(dir / "data" / "journal.json").value_or(""), "new");
            EXPECT_FALSE(fs::exists(dir / "data" / "journal.tmp"));
        } else {
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error(), c.error);
            EXPECT_FALSE(fs::exists(dir / "data" / "journal.json"));
        }
        EXPECT_EQ(read_file(outside).value_or(""), "untouched");
    }
}

TEST(AtomicFile, TheStepBeforeTheRenameCanKeepTheFileOpenOrStopTheReplace) {
    TempDir dir;
    tavrelin_core::UniqueFd kept;
    int seen = -1;
    // before_rename receives the temporary's descriptor, and returning 0 lets the rename go ahead.
    // keep_open then receives that same descriptor instead of it being closed.
    tavrelin_core::ReplaceOptions options{.before_rename = [&](int fd) { seen = fd; return 0; }, .keep_open = &kept};
    ASSERT_TRUE(atomic_replace(dir / "kept.json", std::string_view("{}"), options).has_value());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept.get(), seen);
    struct stat by_handle {}, by_name {};
    ASSERT_EQ(::fstat(kept.get(), &by_handle), 0);
    ASSERT_EQ(::stat((dir / "kept.json").c_str(), &by_name), 0);
    EXPECT_EQ(by_handle.st_ino, by_name.st_ino);  // the handle is the file that took the name

    // A non-zero return, here an errno value, stops the replace with a "prepare temporary file"
    // error. No file is left behind.
    tavrelin_core::ReplaceOptions refusing{.before_rename = [](int) { return EWOULDBLOCK; }};
    auto refused = atomic_replace(dir / "refused.json", std::string_view("{}"), refusing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "prepare temporary file: Resource temporarily unavailable");
    EXPECT_EQ(dir.names(), Names{"kept.json"});
}

namespace {

// The bytes a descriptor reads from its start.
std::string read_from_start(int fd) {
    // pread reads from explicit offsets, so the result starts at byte 0 whatever the descriptor's
    // position. The loop stops at end of file or on an error.
    std::string bytes;
    char buffer[256];
    for (off_t at = 0;;) {
        auto got = ::pread(fd, buffer, sizeof buffer, at);
        if (got <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

}  // namespace

// A file once rewritten in place is now replaced: the old file is never emptied (a reader holding
// it still reads all of it), so an interruption leaves the old bytes or the new ones. It keeps its
// mode; a new one gets the user's default. Anything but a plain file is left as it was.
TEST(AtomicFile, ARegularFileIsReplacedWholeNeverTruncatedAndOtherHoldersAreLeftAlone) {
    // The first write creates the file with the default mode that new_file_mode reports. After a
    // chmod to 0640, a replace through a folder handle must leave an already-open descriptor still
    // reading "first". The new file must carry the 0640 mode.
    TempDir dir;
    auto const file = dir / "desktop.json";
    auto const mode = tavrelin_core::new_file_mode();
    ASSERT_TRUE(mode.has_value());

    ASSERT_TRUE(tavrelin_core::replace_regular_file(file, "first").has_value());
    EXPECT_EQ(read_file(file).value(), "first");
    EXPECT_EQ(permission_bits(file), *mode);

    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    tavrelin_core::UniqueFd old(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(old);
    auto folder = tavrelin_core::open_folder_no_follow(AT_FDCWD, dir.path()).value();
    ASSERT_TRUE(tavrelin_core::replace_regular_file(folder.get(), "desktop.json", "second, longer").has_value());
    EXPECT_EQ(read_from_start(old.get()), "first") << "the old file was rewritten in place";
    EXPECT_EQ(read_file(file).value(), "second, longer");
    EXPECT_EQ(permission_bits(file), 0640u);
    EXPECT_EQ(dir.names(), Names{"desktop.json"});

    using Kind = tavrelin_core::ReadError::Kind;
    struct Case {
        char const* label;
        std::function<void(fs::path const&)> place;
        Kind kind;
        int error_number;
    };
    // Anything but a singly linked regular file at the target is refused. A link, a FIFO or a
    // folder fail at open with their errno. A regular file with a second hard link is reported as
    // HardLinked with error number 0.
    Case const cases[] = {
        {"a link", [&](fs::path const& at) { fs::create_symlink(dir / "outside", at); }, Kind::Open, ELOOP},
        {"a FIFO", [](fs::path const& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, Kind::Open, ENXIO},
        {"a folder", [](fs::path const& at) { fs::create_directory(at); }, Kind::Open, EISDIR},
        {"a file with another link", [&](fs::path const& at) { fs::create_hard_link(dir / "outside", at); },
         Kind::HardLinked, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir place;
        // outside is written again for each case. The hard-link case makes the target share its
        // inode, and the check after the refused write proves that inode was not changed.
        std::ofstream(dir / "outside") << "outside";
        auto const target = place / "tray-locale";
        c.place(target);
        auto written = tavrelin_core::replace_regular_file(target, "zh-CN");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind, c.kind);
        EXPECT_EQ(written.error().error_number, c.error_number);
        EXPECT_EQ(read_file(dir / "outside").value(), "outside");
        EXPECT_EQ(place.names(), Names{"tray-locale"});
    }
}
