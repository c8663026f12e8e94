/*
 * Tests the save exports from the filename rule up to the written file. It covers the shared name
 * rule in its five variants, each export's validate (size before name, then format), the mapping
 * of a panel's chosen location to a local path, and the three save commands end to end through the
 * harness's scripted save panel. Size bounds use ZeroBytes, so spans of the largest allowed size
 * cost no memory. Disk failures at the flush or the close are produced in a forked child, where a
 * filter makes the chosen system calls fail with EIO. The command tests check both the reply and
 * what the fake panel recorded.
 */
#include "src/exports/save_exports.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

#include "src/exports/contract_export.h"
#include "src/exports/export_name.h"
#include "src/exports/exports.h"
#include "src/exports/media_export.h"
#include "src/exports/transcript_export.h"
#include "tests/exports/exports_harness.h"
#include "tests/state_files/bounded_child.h"
#include "tests/support/test_env.h"

namespace exports_test {
namespace {

namespace fs = std::filesystem;

// `size` readable zero bytes that cost no memory until touched, for the size bounds.
class ZeroBytes {
public:
    // The mapping is anonymous, private, read-only and MAP_NORESERVE, so its pages read as zero
    // and none is committed until touched. A span of kMaxBytes + 1 therefore needs no real
    // allocation. A failed mapping throws instead of leaving MAP_FAILED for the destructor to
    // unmap.
    explicit ZeroBytes(std::size_t size) : m_size(size) {
        m_data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m_data == MAP_FAILED) throw std::runtime_error("mmap failed");
    }
    // The destructor unmaps the same length. Copying is deleted, so each mapping has one owner and
    // is unmapped exactly once.
    ~ZeroBytes() { ::munmap(m_data, m_size); }
    ZeroBytes(ZeroBytes const&) = delete;
    ZeroBytes& operator=(ZeroBytes const&) = delete;
    // The span views the mapping and is valid only while this object lives.
    std::span<const std::uint8_t> span() const { return {static_cast<std::uint8_t const*>(m_data), m_size}; }

private:
    void* m_data;
    std::size_t m_size;
};

// Views the string's bytes without copying, so the span must not outlive the text it came from.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

// For example, repeat("a", 251) is 251 bytes, which makes b251 + ".png" 255 bytes.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// ---- the name rule, across its five variants ----

struct NameCase {
    // One flag per variant, in the table's column order, each telling whether that variant returns
    // an extension for the name.
    std::string name;
    bool media, contract, transcript, knowledge, video;
};

TEST(ExportName, TheFiveVariantsAcceptAndRefuseTheSameNamesAsTheirRules) {
    std::string const b251 = repeat("a", 251);
    std::vector<NameCase> const cases = {
        // name                                    media  contr. transc. knowl. video
        {"photo.png", true, true, false, false, false},
        {"photo.PNG", false, true, false, false, false},
        {"Contract.PDF", false, true, false, true, false},
        {"notes.txt", false, true, true, true, false},
        {"notes.TXT", false, true, false, true, false},
        {"clip.mp4", true, false, false, false, true},
        {"clip.MP4", false, false, false, false, false},
        {"bundle.zip", false, true, false, false, true},
        {".mp4", false, false, false, false, true},   // no extension, but the last four bytes match
        {".zip", false, false, false, false, true},
        {".png", false, false, false, false, false},  // only a leading full stop: no extension
        {"abc", false, false, false, false, false},
        {"mp4", false, false, false, false, false},   // three bytes
        {"name.", false, false, false, false, false},  // empty extension
        {".", false, false, false, false, false},
        {"..", false, false, false, false, false},
        {"..png", true, true, false, false, false},    // the last full stop is not the only one
        {b251 + ".png", true, true, false, false, false},         // 255 bytes
        {b251 + "a.png", false, false, false, false, false},      // 256 bytes
        {b251 + "a.pdf", false, false, false, true, false},       // knowledge allows 1000
        {b251 + ".mp4", true, false, false, false, true},
        {b251 + "a.mp4", false, false, false, false, false},
        {repeat("\xe4\xb8\xad", 98) + ".txt", false, false, false, true, false},  // 298 bytes
        {repeat("\xe4\xb8\xad", 100), false, false, false, false, false},
        {repeat("a", 996) + ".pdf", false, false, false, true, false},   // 1000 bytes
        {repeat("a", 997) + ".pdf", false, false, false, false, false},  // 1001 bytes
        {"a\tb.png", false, false, false, false, false},
        {"a\xc2\x85.png", false, false, false, false, false},  // U+0085
        {"a\x7f.png", false, false, false, false, false},
        {"a/b.png", false, false, false, false, false},
        {"a:b.png", false, false, false, false, false},
        {"a\\b.png", false, false, false, false, false},
        {"a:b.mp4", false, false, false, false, false},
        {"my photo.png", true, true, false, false, false},
        {"\xf0\x9f\x98\x80 smile.png", true, true, false, false, false},  // emoji
        {"a\xc2\xa0" "b.png", true, true, false, false, false},             // U+00A0
        {"bad\xff.png", false, false, false, false, false},                  // not UTF-8
        {"data.json", true, false, false, false, false},
        {"sheet.Xlsx", false, true, false, true, false},
        {"readme.md", false, false, false, true, false},
        {"photo.jpeg", true, true, false, false, false},
        {"subtitles.srt", false, false, true, false, false},
    };
    // Only whether each variant returns a value is compared here. The values themselves are
    // checked in the next test.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(export_name::media_extension(c.name).has_value(), c.media);
        EXPECT_EQ(export_name::contract_extension(c.name).has_value(), c.contract);
        EXPECT_EQ(export_name::transcript_extension(c.name).has_value(), c.transcript);
        EXPECT_EQ(export_name::knowledge_extension(c.name).has_value(), c.knowledge);
        EXPECT_EQ(export_name::video_filter(c.name).has_value(), c.video);
    }
}

// The returned extension is lowercased and may be normalized per variant. For example,
// "photo.jpeg" gives "jpg" for media, while contract keeps "jpeg" for "x.JPEG".
TEST(ExportName, GivesEachVariantsFilterExtension) {
    EXPECT_EQ(export_name::media_extension("photo.jpeg"), "jpg");
    EXPECT_EQ(export_name::media_extension("photo.jpg"), "jpg");
    EXPECT_EQ(export_name::media_extension("a.webp"), "webp");
    EXPECT_EQ(export_name::contract_extension("Contract.PDF"), "pdf");
    EXPECT_EQ(export_name::contract_extension("x.JPEG"), "jpeg");
    EXPECT_EQ(export_name::transcript_extension("a.csv"), "csv");
    EXPECT_EQ(export_name::knowledge_extension("A.DOCX"), "docx");
    EXPECT_EQ(export_name::video_filter("a.zip"), "zip");
    EXPECT_EQ(export_name::video_filter("a.mp4"), "mp4");
}

// ---- validate: sizes first, then the name ----

TEST(MediaExport, ChecksTheSizeBeforeTheName) {
    // Exactly kMaxBytes passes and yields the filter, while one byte more fails on size even when
    // the name is also bad. An empty span fails on size too, so zero bytes is outside the media
    // range.
    ZeroBytes largest(media_export::kMaxBytes);
    ZeroBytes over(media_export::kMaxBytes + 1);
    EXPECT_EQ(media_export::validate("a.png", largest.span()), "png");
    EXPECT_EQ(media_export::validate("a.png", over.span()).error(), "Invalid media export size.");
    EXPECT_EQ(media_export::validate("bad/name", over.span()).error(), "Invalid media export size.");
    EXPECT_EQ(media_export::validate("bad/name", {}).error(), "Invalid media export size.");
    EXPECT_EQ(media_export::validate("a.png", {}).error(), "Invalid media export size.");
}

// A .json name adds a content check. The content must be a single document, with surrounding
// whitespace allowed, no byte-order mark and valid UTF-8. A bare number counts as a document.
TEST(MediaExport, TakesJsonOnlyAsOneSmallDocument) {
    struct Case {
        std::string name;
        std::string content;
        std::string expected;  // the filter, or the error
    };
    std::vector<Case> const cases = {
        {"padded array", " \n[1, 2, {\"a\": null}]\t ", "json"},
        {"ten bytes of not JSON", "not a json", "Invalid JSON export."},
        {"two documents", "{} {}", "Invalid JSON export."},
        {"a byte-order mark", "\xef\xbb\xbf{}", "Invalid JSON export."},
        {"invalid UTF-8 in a string", "\"\xff\"", "Invalid JSON export."},
        {"a bare number", "42", "json"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = media_export::validate("data.json", text_bytes(c.content));
        EXPECT_EQ(result ? *result : result.error(), c.expected);
    }
    // Past 2 MiB a JSON result is refused by its name, whatever it holds.
    std::string big = "\"" + std::string(media_export::kMaxJsonBytes - 2, 'a') + "\"";
    // big is a quote, kMaxJsonBytes − 2 letters and a quote, so exactly kMaxJsonBytes bytes, and
    // it is accepted. The appended space makes kMaxJsonBytes + 1, and the error becomes the
    // filename one rather than the JSON one.
    EXPECT_EQ(media_export::validate("data.json", text_bytes(big)), "json");
    big.push_back(' ');
    EXPECT_EQ(media_export::validate("data.json", text_bytes(big)).error(), "Invalid media filename.");
}

// Contract validate takes a length, not the bytes, so the size bounds need no buffer.
TEST(ContractExport, SizeThenNameThenFormat) {
    struct Case {
        std::string name;
        std::uint64_t length;
        std::string expected;
    };
    // A length of zero with a bad name gives the size error, so zero is outside the contract
    // range. A bad character gives the filename error. A well-formed name with no extension, an
    // empty extension or an unknown one gives the format error, and ".pdf" counts as having no
    // extension.
    std::vector<Case> const cases = {
        {"Contract.PDF", 1, "pdf"},
        {"a.pdf", contract_export::kMaxBytes, "pdf"},
        {"a.pdf", contract_export::kMaxBytes + 1, "Invalid contract export size."},
        {"bad:name", 0, "Invalid contract export size."},
        {"bad:name.pdf", 10, "Invalid contract filename."},
        {"", 10, "Invalid contract filename."},
        {"contract", 10, "Unsupported contract file format."},
        {"contract.", 10, "Unsupported contract file format."},
        {"contract.exe", 10, "Unsupported contract file format."},
        {".pdf", 10, "Unsupported contract file format."},
    };
    // Each result holds either the filter or an error, and both are compared against the same
    // expected column.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.length));
        auto result = contract_export::validate(c.name, c.length);
        EXPECT_EQ(result ? *result : result.error(), c.expected);
    }
}

// Unlike media, a transcript may be empty. An oversized length is refused before the bad name
// "bad" is looked at, and only a lowercase .txt name is accepted.
TEST(TranscriptExport, SizeThenName) {
    EXPECT_EQ(transcript_export::validate("notes.txt", 0), "txt");
    EXPECT_EQ(transcript_export::validate("notes.txt", transcript_export::kMaxBytes), "txt");
    EXPECT_EQ(transcript_export::validate("bad", transcript_export::kMaxBytes + 1).error(),
              "Transcript export exceeds 2 MiB.");
    EXPECT_EQ(transcript_export::validate("notes.TXT", 1).error(), "Invalid transcript filename.");
    EXPECT_EQ(transcript_export::validate("notes", 1).error(), "Invalid transcript filename.");
}

// ---- where a chosen location goes ----

TEST(ChosenPath, TakesPathsAndLocalFileUrlsOnly) {
    struct Case {
        std::string location;
        std::optional<std::string> expected;
    };
    // Plain absolute paths pass. File URLs are percent-decoded and normalized, so "/a/b/../c"
    // becomes "/a/c", and any query or fragment is dropped. The scheme and "localhost" match in
    // any case. Another host, an encoded NUL, other schemes, relative paths and the empty string
    // all give no path.
    std::vector<Case> const cases = {
        {"/home/u/a.png", "/home/u/a.png"},
        {"file:///home/u/a%20b.png", "/home/u/a b.png"},
        {"file://localhost/home/u/%E4%B8%AD.png", "/home/u/\xe4\xb8\xad.png"},
        {"FILE://LOCALHOST/x", "/x"},
        {"file:///x?query#fragment", "/x"},
        {"file:///a/b/../c", "/a/c"},
        {"file:/x", "/x"},
        {"file://otherhost/home/u/a.png", std::nullopt},
        {"file:///a%00b", std::nullopt},
        {"smb://server/share/a.png", std::nullopt},
        {"relative/a.png", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.location);
        auto path = exports::chosen_path(c.location);
        // The assert ends the case when presence differs, so *c.expected is only read when both
        // sides have a value.
        ASSERT_EQ(path.has_value(), c.expected.has_value());
        if (path) {
            EXPECT_EQ(path->string(), *c.expected);
        }
    }
}

// ---- the commands, with the fake panel ----

// The three save commands, each with arguments that pass its checks, the answer of a cancelled
// panel and its write failure.
struct SaveCommandCase {
    // The command name sent to the harness.
    std::string command;
    // Arguments that pass the command's checks.
    Json args;
    // The reply to a cancelled panel: null for media, false for the other two.
    Json cancelled;
    // The error text the command gives when the write fails.
    std::string failed;
};

std::vector<SaveCommandCase> save_commands() {
    return {
        {"save_media_result", {{"name", "a.png"}, {"bytes", binary({1})}}, Json(nullptr), "Could not save this result."},
        {"save_contract_file", {{"name", "a.pdf"}, {"bytes", binary({1})}}, Json(false),
         "Could not save this contract file."},
        {"save_transcript", {{"name", "a.txt"}, {"text", "x"}}, Json(false), "Could not save the transcript."},
    };
}

// The panel's answer may be a plain path or a file URL. The media command answers the written
// path, and the other two answer true.
TEST(SaveExports, WriteWhatThePanelChoseAndAnswerEachCommandsValue) {
    test_env::TempDir dir;
    struct Case {
        std::string command;
        std::string name;
        Json content;       // the argument
        std::string chosen;  // the panel's answer
        fs::path file;       // where it is written
        Json answer;
        std::string written;
        std::string filter;
        bool standalone;
    };
    // The suggested name keeps "photo.jpeg" while the filter is "jpg". For the contract, the
    // array's numbers are the two bytes written, so "%P" in the written column.
    std::vector<Case> const cases = {
        {"save_media_result", "photo.jpeg", binary({1, 2, 3}), (dir / "photo.jpg").string(), dir / "photo.jpg",
         Json((dir / "photo.jpg").string()), std::string("\x01\x02\x03", 3), "jpg", false},
        // Bytes as the JSON array of numbers work the same.
        {"save_contract_file", "Contract.PDF", Json::array({37, 80}), "file://localhost" + (dir / "c.pdf").string(),
         dir / "c.pdf", Json(true), "%P", "pdf", false},
        // The transcript's panel stands alone.
        {"save_transcript", "notes.txt", Json(""), (dir / "notes.txt").string(), dir / "notes.txt", Json(true), "",
         "txt", true},
    };
    // One harness serves all cases. Its saved() list grows by one per call, so back() is this
    // case's panel and the final count equals the number of cases.
    Harness h;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        h.dialogs.answer_save(shell::SavePath{c.chosen});
        // The transcript takes its content under "text", the other two commands under "bytes".
        auto const key = c.command == "save_transcript" ? "text" : "bytes";
        EXPECT_EQ(value_of(h.call(c.command, Json{{"name", c.name}, {key, c.content}})), c.answer);
        EXPECT_TRUE(fs::exists(c.file));
        EXPECT_EQ(test_env::slurp(c.file), c.written);
        auto const panels = h.dialogs.saved();
        ASSERT_FALSE(panels.empty());
        auto const& panel = panels.back();
        EXPECT_EQ(panel.suggested_name, c.name);
        ASSERT_EQ(panel.filters.size(), 1u);
        EXPECT_EQ(panel.filters[0].name, c.filter);
        EXPECT_EQ(panel.filters[0].extensions, std::vector<std::string>{c.filter});
        EXPECT_EQ(panel.standalone, c.standalone);
        EXPECT_TRUE(panel.title.empty());
        EXPECT_TRUE(panel.folder.empty());
    }
    EXPECT_EQ(h.dialogs.saved().size(), cases.size());
}

TEST(SaveExports, ACancelledPanelWritesNothing) {
    test_env::TempDir dir;
    Harness h;
    for (auto const& c : save_commands()) {
        SCOPED_TRACE(c.command);
        // An empty SavePath stands for a cancel, and each command answers its own cancelled value.
        h.dialogs.answer_save(shell::SavePath{});
        EXPECT_EQ(value_of(h.call(c.command, c.args)), c.cancelled);
    }
    EXPECT_TRUE(dir.names().empty());
}

// The write truncates: "short" over a longer file leaves only "short". The file goes to the
// panel's path, not to the suggested "new.txt".
TEST(SaveExports, ReplacesAnExistingFileCompletely) {
    test_env::TempDir dir;
    std::ofstream(dir / "old.txt") << "a much longer previous content";
    Harness h;
    h.dialogs.answer_save(shell::SavePath{dir / "old.txt"});
    EXPECT_EQ(value_of(h.call("save_transcript", Json{{"name", "new.txt"}, {"text", "short"}})), true);
    EXPECT_EQ(test_env::slurp(dir / "old.txt"), "short");
}

TEST(SaveExports, AnUnusableLocationGivesTheWriteFailure) {
    test_env::TempDir dir;
    // Creates a named pipe with mode 0600. The assert stops the test if that fails.
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    std::vector<std::string> const locations = {"file://otherhost/tmp/a.png",
                                                (dir / "missing" / "a.png").string(),
                                                (dir / "fifo.png").string(),  // no reader: never waited for
                                                dir.path().string()};
    Harness h;
    // Every location is crossed with every command, 4 × 3 = 12 calls, and each must give that
    // command's write failure.
    for (auto const& location : locations) {
        for (auto const& c : save_commands()) {
            SCOPED_TRACE(location + " " + c.command);
            h.dialogs.answer_save(shell::SavePath{location});
            EXPECT_EQ(error_of(h.call(c.command, c.args)), c.failed);
        }
    }
}

// From now on, in this process, the system calls `numbers` fail with `error` without doing anything
// (a seccomp filter; for a forked child only). False when the kernel does not allow it.
bool fail_system_calls(std::vector<int> const& numbers, int error) {
#if defined(__x86_64__)
    // kArch is the audit value compared against seccomp_data.arch, so the syscall numbers below
    // are matched only for calls made with this architecture's numbering.
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
    // The program loads the architecture. If it matches, it skips the next instruction. Otherwise
    // it allows the call, since numbers from another ABI would not mean the same calls. It then
    // loads the syscall number.
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (int number : numbers) {
        // If the number matches, the jump falls through to the return that follows (jt 0).
        // Otherwise it skips that return (jf 1) and tests the next number.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
        // SECCOMP_RET_ERRNO with error in the data bits makes the call return −1 with errno set to
        // error, without running it.
        auto const answer = SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
        program.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
    }
    // Any call not listed is allowed.
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // The program length is 4 + 2 × numbers + 1; with two numbers that is 9 instructions.
    sock_fprog const filter{static_cast<unsigned short>(program.size()), program.data()};
    // An unprivileged process must set no_new_privs before it may install a filter. The filter
    // then holds for the rest of the process and is inherited across fork, which is why it is used
    // only in a child.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST(SaveExports, AFailedFlushOrCloseIsAWriteFailure) {
    // The disk's answer is only known at the flush, and on some file systems at the close: each
    // failing (EIO, made by a filter in a child process) gives the export's write failure.
    struct Case {
        std::string step;
        std::vector<int> calls;
        std::string media, contract, transcript;
    };
    std::vector<Case> const cases = {
        {"none", {}, "saved", "saved", "saved"},
        {"flush", {SYS_fsync, SYS_fdatasync}, "Could not save this result.", "Could not save this contract file.",
         "Could not save the transcript."},
        {"close", {SYS_close}, "Could not save this result.", "Could not save this contract file.",
         "Could not save the transcript."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.step);
        test_env::TempDir dir;
        // The lambda runs in a child process. Its string comes back as answer->answer, and when no
        // answer arrives, error carries a reason.
        auto answer = state_files_test::answer_in_child([&]() -> std::string {
            // When the filter cannot be installed, the child returns a marker and the parent skips
            // the test.
            if (!c.calls.empty() && !fail_system_calls(c.calls, EIO)) return "no seccomp";
            // Each result becomes "saved" or its error, so the three results joined with "|"
            // compare against one expected string.
            auto text = [](auto const& written) -> std::string { return written ? "saved" : written.error(); };
            return text(media_export::write_selected(shell::SavePath{dir / "a.png"}, text_bytes("png"))) + "|" +
                   text(contract_export::write_selected(shell::SavePath{dir / "a.pdf"}, text_bytes("pdf"))) + "|" +
                   text(transcript_export::write_selected(shell::SavePath{dir / "a.txt"}, "txt"));
        });
        ASSERT_TRUE(answer.has_value()) << answer.error().reason;
        if (answer->answer == "no seccomp") GTEST_SKIP() << "seccomp filters are not allowed here";
        EXPECT_EQ(answer->answer, c.media + "|" + c.contract + "|" + c.transcript);
        // Even when the flush or the close fails, the bytes already written stay in the file: the
        // export does not remove it.
        EXPECT_EQ(test_env::slurp(dir / "a.png"), "png") << "what was written stays";
    }
}

TEST(SaveExports, RefusalsComeBeforeAnyPanel) {
    Harness h;
    struct Case {
        std::string command;
        Json args;
        std::string label;
        std::string expected;
    };
    // The "other" label is refused before any check of the arguments. With "main", each command
    // goes on to its own validate error.
    std::vector<Case> const cases = {
        {"save_media_result", {{"name", "a.png"}, {"bytes", binary({1})}}, "other", std::string(native_invoke::kRemoteRefused)},
        {"save_contract_file", {{"name", "a.pdf"}, {"bytes", binary({1})}}, "other", std::string(native_invoke::kRemoteRefused)},
        {"save_transcript", {{"name", "a.txt"}, {"text", ""}}, "other", std::string(native_invoke::kRemoteRefused)},
        {"save_media_result", {{"name", "photo.PNG"}, {"bytes", binary({1})}}, "main", "Invalid media filename."},
        {"save_media_result", {{"name", "bad/name"}, {"bytes", binary({})}}, "main", "Invalid media export size."},
        {"save_media_result", {{"name", "d.json"}, {"bytes", binary({'n', 'o', 'p', 'e'})}}, "main", "Invalid JSON export."},
        {"save_contract_file", {{"name", "contract"}, {"bytes", binary({1})}}, "main", "Unsupported contract file format."},
        {"save_transcript", {{"name", "a.TXT"}, {"text", "x"}}, "main", "Invalid transcript filename."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command + " " + c.expected);
        EXPECT_EQ(error_of(h.call(c.command, c.args, c.label)), c.expected);
    }
    // None of the refusals, remote or invalid, opened a save panel.
    EXPECT_TRUE(h.dialogs.saved().empty()) << "no panel was shown";
}

TEST(SaveExports, APanelThatCannotBeShownGivesTheWriteFailure) {
    Harness h;
    // A panel that cannot be shown answers the command's generic write failure, not the dialog's
    // text.
    h.dialogs.answer_save(tavrelin_core::fail("the dialog could not be shown"));
    EXPECT_EQ(error_of(h.call("save_transcript", Json{{"name", "a.txt"}, {"text", "x"}})),
              "Could not save the transcript.");
}

TEST(SaveExports, ByteArgumentsOfTheWrongShapeGetTheArgumentError) {
    Harness h;
    // 256 does not fit in a byte. The argument error names the "bytes" field, and no panel is
    // opened.
    auto reply = h.call("save_media_result", Json{{"name", "a.png"}, {"bytes", Json::array({1, 256})}});
    EXPECT_NE(error_of(reply).get<std::string>().find("bytes"), std::string::npos);
    EXPECT_TRUE(h.dialogs.saved().empty());
}

}  // namespace
}  // namespace exports_test
