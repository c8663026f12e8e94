// The careful reader (read_whole and its options, read_at) and the write loop (write_all).
#include "core/fs/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/unique_fd.h"
#include "tests/core/core_test_support.h"

namespace {

namespace fs = std::filesystem;
using core_test::TempDir;
using tavrelin_core::read_whole;
using tavrelin_core::ReadError;
using tavrelin_core::ReadOptions;
using tavrelin_core::UniqueFd;
using tavrelin_core::write_all;
using tavrelin_core::WriteCall;
using Kind = ReadError::Kind;

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Pipe make_pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Everything that arrives on `fd` until its end, read in pieces of at most `piece` bytes with a
// pause before each.
std::string drain(int fd, std::size_t piece = 65536, std::chrono::microseconds pause = {}) {
    std::string got;
    std::vector<char> buffer(piece);
    for (;;) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return got;
        got.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// --- read_whole ---

TEST(ReadWhole, ReadsEveryByteOfFilesOfAnySize) {
    for (std::size_t size : {0u, 1u, 4095u, 65536u, 65537u, 300000u}) {
        SCOPED_TRACE(size);
        TempDir dir;
        auto const content = patterned(size);
        core_test::write_plain(dir / "file", content);
        auto text = read_whole(dir / "file");
        ASSERT_TRUE(text) << text.error().error_number;
        EXPECT_EQ(*text, content);
        auto bytes = tavrelin_core::read_whole_bytes(dir / "file");
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
    }
}

TEST(ReadWhole, ABoundRefusesOneByteOver) {
    struct Case {
        char const* what;
        std::size_t size;
        std::uint64_t max_bytes;
        bool read;
    };
    Case const cases[] = {
        {"empty, bound zero", 0, 0, true},
        {"one byte, bound zero", 1, 0, false},
        {"exactly the bound", 1000, 1000, true},
        {"one byte over", 1001, 1000, false},
        {"one byte under", 999, 1000, true},
        {"a chunk over", 65536 + 1, 65536, false},
        {"far over", 300000, 1000, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        core_test::write_plain(dir / "file", patterned(c.size));
        auto text = read_whole(dir / "file", {.max_bytes = c.max_bytes});
        ASSERT_EQ(text.has_value(), c.read);
        if (c.read) EXPECT_EQ(*text, patterned(c.size));
        else EXPECT_EQ(text.error().kind, Kind::TooLarge);
    }
}

// A pipe reports no size, so the bound is met while reading: exactly the bound is taken, one more
// byte is refused.
TEST(ReadWhole, ABoundAlsoHoldsForWhatArrivesWhileReading) {
    for (std::size_t size : {999u, 1000u, 1001u}) {
        SCOPED_TRACE(size);
        auto pipe = make_pipe();
        ASSERT_EQ(write_all(pipe.write.get(), patterned(size)), 0);
        pipe.write.reset();
        auto path = "/proc/self/fd/" + std::to_string(pipe.read.get());
        auto text = read_whole(path, {.waiting = ReadOptions::Waiting::NonBlocking, .max_bytes = 1000});
        if (size <= 1000) {
            ASSERT_TRUE(text) << text.error().error_number;
            EXPECT_EQ(*text, patterned(size));
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().kind, Kind::TooLarge);
        }
    }
}

TEST(ReadWhole, KeepTailReadsOnlyTheLastBytes) {
    struct Case {
        std::uint64_t max_bytes;
        std::string expected;
    };
    Case const cases[] = {{0, ""}, {1, "9"}, {4, "6789"}, {10, "0123456789"}, {20, "0123456789"}};
    TempDir dir;
    core_test::write_plain(dir / "log", "0123456789");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.max_bytes);
        auto tail = read_whole(dir / "log", {.max_bytes = c.max_bytes, .over_limit = ReadOptions::OverLimit::KeepTail});
        ASSERT_TRUE(tail);
        EXPECT_EQ(*tail, c.expected);
    }
}

TEST(ReadWhole, OptionsRefuseWhatTheyName) {
    TempDir dir;
    core_test::write_plain(dir / "file", "content");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    core_test::write_plain(dir / "elsewhere", "elsewhere");
    fs::create_hard_link(dir / "elsewhere", dir / "hard");
    auto const nonblocking_regular = ReadOptions{.waiting = ReadOptions::Waiting::NonBlocking, .regular_only = true};

    struct Case {
        char const* what;
        fs::path path;
        ReadOptions options;
        std::optional<std::string> content;
        Kind kind;
        int error_number;
    };
    std::vector<Case> const cases = {
        {"a file", dir / "file", {}, "content", {}, 0},
        {"a link is followed by default", dir / "link", {}, "content", {}, 0},
        {"a link refused", dir / "link", {.links = ReadOptions::Links::Refuse}, std::nullopt, Kind::Open, ELOOP},
        {"a missing file", dir / "absent", {}, std::nullopt, Kind::Open, ENOENT},
        {"a folder is read and fails", dir / "folder", {}, std::nullopt, Kind::Read, EISDIR},
        {"a folder refused", dir / "folder", {.regular_only = true}, std::nullopt, Kind::NotRegular, 0},
        {"a FIFO refused without waiting", dir / "fifo", nonblocking_regular, std::nullopt, Kind::NotRegular, 0},
        {"a hard link is read by default", dir / "hard", {}, "elsewhere", {}, 0},
        {"a hard link refused", dir / "hard", {.single_link = true}, std::nullopt, Kind::HardLinked, 0},
        {"a file with one link", dir / "file", {.regular_only = true, .single_link = true}, "content", {}, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto text = read_whole(c.path, c.options);
        ASSERT_EQ(text.has_value(), c.content.has_value());
        if (text) {
            EXPECT_EQ(*text, *c.content);
        } else {
            EXPECT_EQ(text.error().kind, c.kind);
            EXPECT_EQ(text.error().error_number, c.error_number);
        }
    }
}

TEST(ReadWhole, ARelativeNameIsTakenFromTheGivenFolder) {
    TempDir dir;
    fs::create_directory(dir / "inner");
    core_test::write_plain(dir / "inner" / "file", "inside");
    UniqueFd folder(::open((dir / "inner").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    auto text = read_whole("file", {.at = folder.get()});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "inside");
}

TEST(ReadWhole, AnOpenFileIsCheckedAndReadAsTheOptionsSay) {
    TempDir dir;
    core_test::write_plain(dir / "file", "0123456789");
    UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    auto refused = read_whole(file.get(), {.max_bytes = 9});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ReadError::Kind::TooLarge);
    auto text = read_whole(file.get(), {.regular_only = true, .max_bytes = 10});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "0123456789");
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto not_regular = read_whole(folder.get(), {.regular_only = true});
    ASSERT_FALSE(not_regular);
    EXPECT_EQ(not_regular.error().kind, ReadError::Kind::NotRegular);
}

TEST(ReadAt, ReadsTheAskedRangeAndLessOnlyWhereTheFileEnds) {
    struct Case {
        std::uint64_t offset;
        std::size_t length;
        std::string expected;
    };
    Case const cases[] = {{0, 0, ""},  {0, 4, "0123"}, {6, 4, "6789"}, {8, 5, "89"},
                          {10, 3, ""}, {99, 1, ""},    {0, 20, "0123456789"}};
    TempDir dir;
    core_test::write_plain(dir / "file", "0123456789");
    UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    ASSERT_EQ(::lseek(file.get(), 3, SEEK_SET), 3);
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        auto got = tavrelin_core::read_at(file.get(), c.offset, c.length);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected);
    }
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 3) << "the file's own offset stays";
    // A long range, far into a file.
    auto const bytes = patterned(3 << 20);
    core_test::write_plain(dir / "large", bytes);
    UniqueFd large(::open((dir / "large").c_str(), O_RDONLY | O_CLOEXEC));
    auto got = tavrelin_core::read_at(large.get(), 12'345, bytes.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes.substr(12'345));
    // A pipe has no offsets: its error is the answer.
    auto pipe = make_pipe();
    auto refused = tavrelin_core::read_at(pipe.read.get(), 0, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ESPIPE);
}

TEST(OpenFolderNoFollow, ALinkInTheFoldersPlaceIsCalledALink) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");
    core_test::write_plain(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "file-link");
    struct Case {
        char const* name;
        int error_number;  // 0: opened
    };
    constexpr Case kCases[] = {{"real", 0}, {"link", ELOOP}, {"file-link", ELOOP}, {"file", ENOTDIR}, {"absent", ENOENT}};
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        auto opened = tavrelin_core::open_folder_no_follow(AT_FDCWD, dir / c.name);
        EXPECT_EQ(opened ? 0 : opened.error(), c.error_number);
    }
}

TEST(ReadFile, ErrorsNameTheStepAndTheSystemText) {
    TempDir dir;
    EXPECT_EQ(tavrelin_core::read_file(dir / "absent").error(), "open: No such file or directory");
    EXPECT_EQ(tavrelin_core::read_file(dir.path()).error(), "read: Is a directory");
}

// --- open_regular_for_writing ---

TEST(OpenRegularForWriting, OnlyARegularFileIsWrittenAndARefusedOneIsLeftAsItWas) {
    TempDir dir;
    core_test::write_plain(dir / "outside", "outside");
    ::chmod((dir / "outside").c_str(), 0640);
    fs::create_directory(dir / "state");
    fs::create_directory(dir / "state" / "folder");
    fs::create_symlink(dir / "outside", dir / "state" / "link");
    fs::create_symlink("/dev/null", dir / "state" / "device-link");
    ASSERT_EQ(::mkfifo((dir / "state" / "fifo").c_str(), 0600), 0);
    core_test::write_plain(dir / "state" / "file", "old content");
    fs::create_directory_symlink(dir / "state", dir / "linked-state");
    fs::create_hard_link(dir / "outside", dir / "state" / "hard");

    using tavrelin_core::CreateFile;
    using tavrelin_core::WriteMode;
    struct Case {
        char const* what;
        fs::path path;
        CreateFile create;
        std::optional<std::string> written;  // the file's content after writing "new"; none: refused
        Kind kind;
        int error_number;
    };
    std::vector<Case> const cases = {
        {"a regular file is emptied, then written", dir / "state" / "file", CreateFile::No, "new", {}, 0},
        {"a missing file is created", dir / "state" / "created", CreateFile::Yes, "new", {}, 0},
        {"a missing file is not created unless asked", dir / "state" / "absent", CreateFile::No, std::nullopt, Kind::Open, ENOENT},
        {"a link to an outside file", dir / "state" / "link", CreateFile::Yes, std::nullopt, Kind::Open, ELOOP},
        {"a link to a device", dir / "state" / "device-link", CreateFile::Yes, std::nullopt, Kind::Open, ELOOP},
        {"a FIFO nobody reads", dir / "state" / "fifo", CreateFile::Yes, std::nullopt, Kind::Open, ENXIO},
        {"a folder", dir / "state" / "folder", CreateFile::Yes, std::nullopt, Kind::Open, EISDIR},
        {"a file in a linked folder", dir / "linked-state" / "file", CreateFile::No, std::nullopt, Kind::Open, ELOOP},
        {"a hard link to an outside file", dir / "state" / "hard", CreateFile::Yes, std::nullopt, Kind::HardLinked, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = tavrelin_core::open_regular_for_writing(c.path, WriteMode::Truncate, c.create);
        ASSERT_EQ(file.has_value(), c.written.has_value());
        if (file) {
            EXPECT_EQ(write_all(file->get(), "new"), 0);
            file->reset();
            EXPECT_EQ(tavrelin_core::read_file(c.path).value_or("<unreadable>"), *c.written);
        } else {
            EXPECT_EQ(file.error().kind, c.kind);
            EXPECT_EQ(file.error().error_number, c.error_number);
        }
    }
    EXPECT_EQ(tavrelin_core::read_file(dir / "outside").value_or(""), "outside");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "outside").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_TRUE(fs::is_empty(dir / "state" / "folder"));
}

TEST(OpenRegularForWriting, AFifoWithAReaderIsRefusedWithoutBlockingAndAppendKeepsTheContent) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A reader that is open: the FIFO itself opens, and the regular-file check refuses it.
    UniqueFd reader(::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto fifo = tavrelin_core::open_regular_for_writing(dir / "fifo", tavrelin_core::WriteMode::Append,
                                                        tavrelin_core::CreateFile::No);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().kind, Kind::NotRegular);

    core_test::write_plain(dir / "log", "first\n");
    auto log = tavrelin_core::open_regular_for_writing(dir / "log", tavrelin_core::WriteMode::Append,
                                                       tavrelin_core::CreateFile::No);
    ASSERT_TRUE(log);
    EXPECT_EQ(::fcntl(log->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(write_all(log->get(), "second\n"), 0);
    EXPECT_EQ(tavrelin_core::read_file(dir / "log").value_or(""), "first\nsecond\n");
}

TEST(ReadErrorText, NamesTheFileAndWhyItWasRefused) {
    struct Case {
        ReadError error;
        char const* text;
    };
    Case const cases[] = {
        {{Kind::Open, ELOOP}, "desktop.json is a symbolic link and is not followed"},
        {{Kind::Open, ENXIO}, "desktop.json is not a regular file"},
        {{Kind::Open, EISDIR}, "desktop.json is not a regular file"},
        {{Kind::NotRegular, 0}, "desktop.json is not a regular file"},
        {{Kind::TooLarge, 0}, "desktop.json is larger than 65536 bytes"},
        {{Kind::HardLinked, 0}, "desktop.json has more than one link and is not used"},
        {{Kind::Open, ENOENT}, "desktop.json: No such file or directory"},
        {{Kind::Read, EIO}, "desktop.json: Input/output error"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tavrelin_core::read_error_text("desktop.json", c.error, 65536), c.text);
        // Exactly the texts that name a refusal come from a refusal.
        EXPECT_EQ(tavrelin_core::is_refusal(c.error), std::string_view(c.text).find(':') == std::string_view::npos);
    }
}

// --- open_private_folders ---

// Our folders as someone may have left them: made private through their handles, or refused by
// name, and nothing outside them (nor the user's folder above them) changed.
TEST(OpenPrivateFolders, OursAreMadePrivateOrRefusedByNameAndNothingElseChanges) {
    struct Case {
        char const* what;
        std::function<void(fs::path const& above, fs::path const& outside)> setup;
        char const* refused;  // the folder named, under `above`; null: opened
        char const* reason;
        bool as_root_only = false;
    };
    auto const others = [](fs::path const& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); };
    std::vector<Case> const cases = {
        {"both made", [](auto const&, auto const&) {}, nullptr, nullptr},
        {"both found open to everyone",
         [](auto const& above, auto const&) {
             fs::create_directories(above / "app" / "part");
             fs::permissions(above / "app", fs::perms(0777));
             fs::permissions(above / "app" / "part", fs::perms(0777));
         },
         nullptr, nullptr},
        {"the outer one linked to a folder outside",
         [](auto const& above, auto const& outside) { fs::create_directory_symlink(outside, above / "app"); },
         "app", " is a symbolic link and is not followed"},
        {"the inner one linked to a folder outside",
         [](auto const& above, auto const& outside) {
             fs::create_directories(above / "app");
             fs::create_directory_symlink(outside, above / "app" / "part");
         },
         "app/part", " is a symbolic link and is not followed"},
        {"the inner one a dangling link",
         [](auto const& above, auto const& outside) {
             fs::create_directories(above / "app");
             fs::create_directory_symlink(outside / "new", above / "app" / "part");
         },
         "app/part", " is a symbolic link and is not followed"},
        {"the inner one a FIFO",
         [](auto const& above, auto const&) {
             fs::create_directories(above / "app");
             ASSERT_EQ(::mkfifo((above / "app" / "part").c_str(), 0600), 0);
         },
         "app/part", " is not a folder"},
        {"the outer one a file",
         [](auto const& above, auto const&) { core_test::write_plain(above / "app", "x"); }, "app", " is not a folder"},
        {"the outer one another user's",
         [others](auto const& above, auto const&) {
             fs::create_directories(above / "app");
             others(above / "app");
         },
         "app", " belongs to another user", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_root_only && ::getuid() != 0) continue;
        TempDir dir;
        auto const above = dir / "home";
        auto const outside = dir / "outside";
        fs::create_directories(above);
        fs::create_directories(outside);
        fs::permissions(above, fs::perms(0755));
        fs::permissions(outside, fs::perms(0755));
        c.setup(above, outside);

        auto folder = tavrelin_core::open_private_folders(above / "app" / "part", 2);

        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0755));
        EXPECT_EQ(fs::status(above).permissions(), fs::perms(0755));
        if (c.refused) {
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error(), (above / c.refused).string() + c.reason);
            continue;
        }
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(fs::status(above / "app").permissions(), fs::perms(0700));
        EXPECT_EQ(fs::status(above / "app" / "part").permissions(), fs::perms(0700));
        // The handle is the folder itself.
        core_test::write_plain(above / "app" / "part" / "probe", "p");
        struct stat info {};
        EXPECT_EQ(::fstatat(folder->get(), "probe", &info, AT_SYMLINK_NOFOLLOW), 0);
    }
}

TEST(OpenPrivateFolders, APathWithoutThatManyNamesIsRefused) {
    for (auto const& [path, levels] : std::vector<std::pair<fs::path, std::size_t>>{
             {"/", 1}, {"app", 2}, {"/tmp/..", 1}, {".", 1}, {"a/b", 0}}) {
        SCOPED_TRACE(path.string());
        auto folder = tavrelin_core::open_private_folders(path, levels);
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error(), path.string() + " has no folder of ours");
    }
}

TEST(OpenOwnFolder, AnExistingFolderIsMadePrivateAndEveryOtherPlaceRefusedWithItsNumber) {
    TempDir dir;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms(0777));
    fs::create_directory(dir / "outside");
    fs::permissions(dir / "outside", fs::perms(0755));
    fs::create_directory_symlink(dir / "outside", dir / "link");
    core_test::write_plain(dir / "file", "x");
    fs::create_directory(dir / "others");
    if (::getuid() == 0) {
        ASSERT_EQ(::chown((dir / "others").c_str(), 65534, 65534), 0);
    }
    struct Case {
        char const* name;
        int error_number;  // -1: opened
        std::string text;
    };
    std::vector<Case> const cases = {
        {"open", -1, ""},
        {"absent", ENOENT, "open failed: 2"},
        {"link", ELOOP, "open failed: 40"},
        {"file", ENOTDIR, "open failed: 20"},
        {"others", 0, (dir / "others").string() + " belongs to another user"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error_number == 0 && ::getuid() != 0) continue;  // only root can give a folder away
        auto folder = tavrelin_core::open_own_folder(dir / c.name, [](int number) {
            return "open failed: " + std::to_string(number);
        });
        if (c.error_number < 0) {
            ASSERT_TRUE(folder) << folder.error().text;
            EXPECT_EQ(fs::status(dir / c.name).permissions(), fs::perms(0700));
            core_test::write_plain(dir / c.name / "probe", "p");
            struct stat info {};
            EXPECT_EQ(::fstatat(folder->get(), "probe", &info, AT_SYMLINK_NOFOLLOW), 0) << "the handle is the folder";
            continue;
        }
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error().error_number, c.error_number);
        EXPECT_EQ(folder.error().text, c.text);
    }
    EXPECT_FALSE(fs::exists(dir / "absent")) << "nothing is made";
    EXPECT_EQ(fs::status(dir / "outside").permissions(), fs::perms(0755)) << "a link's target is left alone";
}

TEST(MakeFolders, MakesEveryMissingFolderAndAnswersTheFailedCreationsNumber) {
    TempDir dir;
    core_test::write_plain(dir / "file", "x");
    fs::create_directory(dir / "there");
    struct Case {
        char const* path;
        int error_number;
    };
    constexpr Case kCases[] = {
        {"a/b/c", 0}, {"there", 0}, {"a/b", 0}, {"", 0}, {"file", EEXIST}, {"file/below", ENOTDIR},
    };
    auto const mask = ::umask(022);
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.path);
        auto const path = c.path[0] == '\0' ? fs::path() : dir / c.path;
        EXPECT_EQ(tavrelin_core::make_folders(path, 0700), c.error_number);
    }
    ::umask(mask);
    EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms(0755)) << "a parent gets 0777 less the mask";
    EXPECT_EQ(fs::status(dir / "a/b").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(dir / "a/b/c").permissions(), fs::perms(0700)) << "the folder itself gets its mode";
}

// --- write_all ---

TEST(WriteAll, WritesEveryByteThroughAPipe) {
    for (std::size_t size : {0u, 1u, 4096u, 65536u, 65537u, 1u << 20}) {
        SCOPED_TRACE(size);
        auto pipe = make_pipe();
        std::string received;
        std::thread reader([&] { received = drain(pipe.read.get(), 1000); });
        auto const content = patterned(size);
        EXPECT_EQ(write_all(pipe.write.get(), content), 0);
        pipe.write.reset();
        reader.join();
        EXPECT_EQ(received, content);
    }
}

// A signal with a handler (installed without SA_RESTART) cuts a blocked write short: after some
// bytes it returns a partial count, before any it fails with EINTR. Both must be carried on from.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) { s_count.fetch_add(1); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &m_old);
        s_count = 0;
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &m_old, nullptr); }
    InterruptingSignal(InterruptingSignal const&) = delete;
    InterruptingSignal& operator=(InterruptingSignal const&) = delete;
    [[nodiscard]] static int count() { return s_count.load(); }

private:
    static inline std::atomic<int> s_count{0};
    struct sigaction m_old {};
};

TEST(WriteAll, CarriesOnAfterPartialWritesAndInterruptions) {
    InterruptingSignal signal;
    auto pipe = make_pipe();
    auto const content = patterned(4u << 20);
    pthread_t const writer = ::pthread_self();
    std::atomic<bool> done{false};
    // Interrupts the writer while a slow reader keeps the pipe nearly full.
    std::thread interrupter([&] {
        while (!done) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::string received;
    std::thread reader([&] { received = drain(pipe.read.get(), 4096, std::chrono::microseconds(20)); });
    int const result = write_all(pipe.write.get(), content);
    done = true;
    interrupter.join();
    pipe.write.reset();
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_GT(InterruptingSignal::count(), 0);
    EXPECT_EQ(received.size(), content.size());
    EXPECT_TRUE(received == content);
}

// A full pipe blocks the write before it has written anything: the signal makes it fail with EINTR.
TEST(WriteAll, CarriesOnAfterEintrOnAFullPipe) {
    InterruptingSignal signal;
    auto pipe = make_pipe();
    // Fill the pipe to the brim without blocking.
    int flags = ::fcntl(pipe.write.get(), F_GETFL);
    ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, flags | O_NONBLOCK), 0);
    std::string filler;
    std::string const block(4096, 'f');
    for (;;) {
        auto n = ::write(pipe.write.get(), block.data(), block.size());
        if (n <= 0) break;
        filler.append(block.data(), static_cast<std::size_t>(n));
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, flags), 0);

    pthread_t const writer = ::pthread_self();
    pid_t const writer_id = ::gettid();
    auto const fd = static_cast<unsigned long>(pipe.write.get());
    std::string received;
    std::thread helper([&] {
        // The signal comes once the writer sleeps in its write on the full pipe, and the pipe is
        // drained once the interrupted write has been made again; the pipe is drained whatever
        // happened, so a failure here never leaves the writer blocked.
        EXPECT_TRUE(test_env::eventually([&] { return test_env::sleeping_in_call(writer_id, SYS_write, fd); }))
            << "the write did not block on the full pipe";
        ::pthread_kill(writer, SIGUSR1);
        EXPECT_TRUE(test_env::eventually([&] {
            return InterruptingSignal::count() == 1 && test_env::sleeping_in_call(writer_id, SYS_write, fd);
        })) << "the interrupted write was not made again";
        received = drain(pipe.read.get());
    });
    auto const content = patterned(100000);
    int const result = write_all(pipe.write.get(), content);
    pipe.write.reset();
    helper.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(InterruptingSignal::count(), 1);
    EXPECT_TRUE(received == filler + content);
}

TEST(WriteAll, AnswersTheErrorNumberOfTheFailedCall) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ::sigaction(SIGPIPE, &ignore, &old);

    auto closed_pipe = make_pipe();
    closed_pipe.read.reset();
    EXPECT_EQ(write_all(closed_pipe.write.get(), "x"), EPIPE);
    EXPECT_EQ(write_all(closed_pipe.write.get(), ""), 0);  // nothing to write, nothing called
    EXPECT_EQ(write_all(-1, "x"), EBADF);
    auto pipe = make_pipe();
    EXPECT_EQ(write_all(pipe.write.get(), "x", WriteCall::SendNoSignal), ENOTSOCK);

    ::sigaction(SIGPIPE, &old, nullptr);
}

// send with MSG_NOSIGNAL: a peer that went away is EPIPE even with SIGPIPE at its default action,
// which would end this test program.
TEST(WriteAll, SendsToASocketWithoutSigpipe) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd ours(ends[0]);
    UniqueFd peer(ends[1]);
    std::string received;
    std::thread reader([&] { received = drain(peer.get()); });
    auto const content = patterned(500000);
    EXPECT_EQ(write_all(ours.get(), content, WriteCall::SendNoSignal), 0);
    ::shutdown(ours.get(), SHUT_WR);
    reader.join();
    EXPECT_TRUE(received == content);

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    struct sigaction old {};
    ::sigaction(SIGPIPE, &default_action, &old);
    int again[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, again), 0);
    UniqueFd sender(again[0]);
    UniqueFd(again[1]).reset();  // the peer goes away before anything is sent
    EXPECT_EQ(write_all(sender.get(), "hello", WriteCall::SendNoSignal), EPIPE);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(NewFileMode, IsTheModeAFreshFileGetsUnderEachUmask) {
    TempDir dir;
    mode_t const saved = ::umask(022);
    for (mode_t mask : {00, 022, 027, 077, 0777}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        auto mode = tavrelin_core::new_file_mode();
        EXPECT_EQ(::umask(mask), mask) << "reading it changed nothing";
        auto const fresh = dir / ("fresh-" + std::to_string(mask));
        UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        ASSERT_TRUE(fd);
        struct stat info {};
        ASSERT_EQ(::fstat(fd.get(), &info), 0);
        ASSERT_TRUE(mode.has_value());
        EXPECT_EQ(*mode, info.st_mode & 07777);
        EXPECT_EQ(*mode, 0666 & ~mask);
    }
    ::umask(saved);
}

}  // namespace
