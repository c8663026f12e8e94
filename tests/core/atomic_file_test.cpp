#include "core/fs/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/core/core_test_support.h"

namespace {

namespace fs = std::filesystem;
using core_test::TempDir;
using tavrelin_core::atomic_replace;
using tavrelin_core::Durability;
using tavrelin_core::read_file;

using Names = std::vector<std::string>;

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
    std::string binary("a\0b\xFF\n\r\x80", 7);
    std::string large(200000, 'x');
    for (std::size_t i = 0; i < large.size(); i += 97) large[i] = static_cast<char>(i);
    std::vector<Case> const cases = {
        {"empty", "", Durability::Flush},
        {"text", "{\"a\":1}\n", Durability::Flush},
        {"binary", binary, Durability::Flush},
        {"large", large, Durability::Flush},
        {"no flush", "quick", Durability::NoFlush},
    };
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

TEST(AtomicFile, MissingFolderIsAnErrorAndCreatesNothing) {
    TempDir dir;
    auto written = atomic_replace(dir / "missing" / "file.json", "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_FALSE(written.error().empty());
    EXPECT_TRUE(dir.names().empty());
}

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
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_old_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_active = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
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

TEST(AtomicFile, ReadFileReportsMissingFilesAndFolders) {
    TempDir dir;
    for (auto const& path : {dir / "absent", dir.path()}) {
        auto content = read_file(path);
        ASSERT_FALSE(content.has_value()) << path;
        EXPECT_FALSE(content.error().empty());
    }
}

}  // namespace
