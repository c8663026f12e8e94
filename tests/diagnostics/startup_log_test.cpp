/*
 * Tests the startup log records. startup_log_object builds a JSON object from a source, phase,
 * detail object, time and pid. startup_log_record serializes one for the current process behind
 * kStartupLogPrefix. write_startup_log appends such a line to a file descriptor, with the source
 * fixed to desktop. The expectations pin exact bytes: keys sorted by byte order, details merged in
 * and overriding standard keys, compact JSON with no line end, escaped text kept valid UTF-8, and
 * failed writes returning normally without touching the file.
 */
#include "src/service/startup_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/text/text.h"
#include "tests/core/core_test_support.h"

namespace {

using namespace std::chrono_literals;
using tavrelin_core::Json;
using startup_log::kStartupLogPrefix;
using startup_log::startup_log_object;
using startup_log::startup_log_record;
using tavrelin_core::to_json_text;
using startup_log::write_startup_log;

std::chrono::system_clock::time_point at_ms(long long ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Fixes the time and the pid (4242) so the serialized text is reproducible; phase and source
// default to boot and desktop.
std::string record_text(Json details, std::string_view phase = "boot", std::string_view source = "desktop") {
    return to_json_text(startup_log_object(source, phase, std::move(details), at_ms(1700000000123), 4242));
}

// The keys of a record line in the order they are written.
std::vector<std::string> keys_of_line(std::string const& line) {
    // EXPECT rather than ASSERT lets the function still return; on a bad line it returns no keys,
    // so the caller's comparison fails too.
    EXPECT_TRUE(line.starts_with(kStartupLogPrefix)) << line;
    auto parsed = tavrelin_core::parse_json(std::string_view(line).substr(kStartupLogPrefix.size()));
    EXPECT_TRUE(parsed.has_value()) << line;
    std::vector<std::string> keys;
    if (parsed)
        for (auto const& [key, value] : parsed->items()) keys.push_back(key);
    return keys;
}

struct DetailsCase {
    char const* name;
    Json details;
    std::string expected;
};

TEST(StartupLog, DetailKeysFallBetweenStandardKeysInByteOrder) {
    std::string const standard =
        R"({"phase":"boot","pid":4242,"schema_version":1,"source":"desktop","time_ms":1700000000123})";
    // Details that are not an object are dropped. Object keys are merged and byte-sorted, so the
    // uppercase Alpha comes before alpha, and a detail key equal to a standard one replaces that
    // key's value.
    std::vector<DetailsCase> const cases = {
        {"empty object", Json::object(), standard},
        {"null", Json(nullptr), standard},
        {"array", Json::array({1, 2}), standard},
        {"string", Json("s"), standard},
        {"number", Json(7), standard},
        {"boolean", Json(true), standard},
        {"port between pid and schema_version", Json{{"port", 3080}},
         R"({"phase":"boot","pid":4242,"port":3080,"schema_version":1,"source":"desktop","time_ms":1700000000123})"},
        {"sidecar_pid after schema_version", Json{{"sidecar_pid", 9}},
         R"({"phase":"boot","pid":4242,"schema_version":1,"sidecar_pid":9,"source":"desktop","time_ms":1700000000123})"},
        {"detail source wins", Json{{"source", "x"}},
         R"({"phase":"boot","pid":4242,"schema_version":1,"source":"x","time_ms":1700000000123})"},
        {"detail time_ms and phase win", Json{{"time_ms", 5}, {"phase", "other"}},
         R"({"phase":"other","pid":4242,"schema_version":1,"source":"desktop","time_ms":5})"},
        {"details inserted out of order", Json{{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}},
         R"({"Alpha":2,"alpha":3,"phase":"boot","pid":4242,"schema_version":1,"source":"desktop","time_ms":1700000000123,"zeta":1})"},
        {"nested objects are key-sorted", Json{{"z", Json{{"b", 1}, {"a", Json{{"d", 1}, {"c", 2}}}}}},
         R"({"phase":"boot","pid":4242,"schema_version":1,"source":"desktop","time_ms":1700000000123,"z":{"a":{"c":2,"d":1},"b":1}})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(record_text(c.details), c.expected);
    }
}

TEST(StartupLog, TimeIsMillisecondsSinceEpochAndZeroBeforeIt) {
    struct Case {
        std::chrono::system_clock::time_point now;
        std::uint64_t expected;
    };
    auto const epoch = std::chrono::system_clock::time_point{};
    // epoch + 1999us is 1.999 ms and rounds down to 1; times before the epoch give 0 rather than a
    // negative count.
    for (auto const& c : std::vector<Case>{{epoch, 0},
                                           {epoch - 1ms, 0},
                                           {epoch - std::chrono::hours(24 * 365 * 10), 0},
                                           {epoch + 1999us, 1},
                                           {at_ms(1700000000123), 1700000000123}}) {
        auto record = startup_log_object("desktop", "boot", Json::object(), c.now, 1);
        EXPECT_EQ(record["time_ms"].get<std::uint64_t>(), c.expected);
    }
}

TEST(StartupLog, RecordLineHasPrefixStandardKeysAndNoLineEnd) {
    auto line = startup_log_record("webview", "ready", Json::object());
    // With an empty detail object only the five standard keys appear, in sorted order.
    EXPECT_EQ(keys_of_line(line), (std::vector<std::string>{"phase", "pid", "schema_version", "source", "time_ms"}));
    EXPECT_NE(line.find(R"("source":"webview")"), std::string::npos) << line;
    // The trailing comma makes sure the whole pid matched and not just the start of a longer
    // number.
    EXPECT_NE(line.find(R"("pid":)" + std::to_string(::getpid()) + ","), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The search starts after the prefix, so blanks inside the prefix are not counted.
    EXPECT_EQ(line.find(' ', kStartupLogPrefix.size()), std::string::npos) << "compact JSON has no blanks";
}

TEST(StartupLog, PhaseTextIsEscapedAndKeptAsUtf8) {
    struct Case {
        char const* name;
        std::string phase;
        std::string expected_json_string;
    };
    std::vector<Case> const cases = {
        {"quote and line feed", "a\"b\nc\rd\\e", R"("a\"b\nc\rd\\e")"},
        {"control character", std::string("x\x01y", 3), R"("x\u0001y")"},
        {"non-ASCII stays UTF-8", "d\xC3\xA9marrage \xE8\xB5\xB7\xE5\x8B\x95 \xF0\x9F\x9A\x80",
         "\"d\xC3\xA9marrage \xE8\xB5\xB7\xE5\x8B\x95 \xF0\x9F\x9A\x80\""},
        {"invalid UTF-8 replaced", "a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line;
        ASSERT_NO_THROW(line = startup_log_record("desktop", c.phase, Json::object()));
        // phase is the first sorted key, so its escaped string must follow the opening brace
        // directly and be followed by a comma.
        EXPECT_NE(line.find("{\"phase\":" + c.expected_json_string + ","), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(line.find('\r'), std::string::npos);
        // Invalid bytes are expected to be replaced rather than passed through, so the whole line
        // must still be valid UTF-8.
        EXPECT_TRUE(tavrelin_core::is_valid_utf8(line));
    }
}

TEST(StartupLog, InvalidUtf8InDetailsDoesNotThrow) {
    std::string line;
    // Invalid bytes appear in both a key and a value.
    ASSERT_NO_THROW(line = startup_log_record("desktop", "boot", Json{{"path\xFF", "/x/\xFE"}}));
    EXPECT_TRUE(tavrelin_core::is_valid_utf8(line));
}

TEST(StartupLog, WriteAppendsOneDesktopLinePerCall) {
    core_test::TempDir dir;
    auto const log = dir / "service.log";
    core_test::write_plain(log, "service output\n");
    // O_APPEND makes each write land after the service output already in the file.
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    write_startup_log(fd, "first", Json{{"port", 3080}});
    // Reading the file after each call separates the two records, so each one can be checked to be
    // exactly one line ending in a line feed.
    auto after_one = core_test::slurp(log);
    write_startup_log(fd, "second", Json::object());
    ::close(fd);
    auto const content = core_test::slurp(log);

    ASSERT_TRUE(after_one.starts_with("service output\n"));
    auto first = after_one.substr(std::string("service output\n").size());
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.find('\n'), first.size() - 1) << "exactly one line, ending in a line feed";
    EXPECT_TRUE(content.starts_with(after_one));
    auto second = content.substr(after_one.size());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.find('\n'), second.size() - 1);

    struct Expected {
        std::string line;
        std::string phase;
    };
    for (auto const& [line, phase] : {Expected{first, "first"}, Expected{second, "second"}}) {
        auto parsed = tavrelin_core::parse_json(std::string_view(line).substr(kStartupLogPrefix.size()));
        ASSERT_TRUE(line.starts_with(kStartupLogPrefix)) << line;
        ASSERT_TRUE(parsed.has_value()) << line;
        EXPECT_EQ((*parsed)["phase"], phase);
        EXPECT_EQ((*parsed)["source"], "desktop");
        EXPECT_EQ((*parsed)["schema_version"], 1);
        // pid is compared with getpid, so the line names the process that wrote it.
        EXPECT_EQ((*parsed)["pid"], ::getpid());
    }
    // The port detail sorts between pid and schema_version, and the write keeps it there.
    EXPECT_NE(first.find(R"("pid":)" + std::to_string(::getpid()) + R"(,"port":3080,"schema_version":1)"),
              std::string::npos)
        << first;
}

TEST(StartupLog, WriteToAnUnwritableFileReturnsNormally) {
    core_test::TempDir dir;
    auto const log = dir / "service.log";
    core_test::write_plain(log, "kept\n");

    int read_only = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    // A descriptor open only for reading makes the write fail; the call must still return without
    // throwing.
    write_startup_log(read_only, "boot", Json::object());
    ::close(read_only);

    int closed = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(closed, 0);
    ::close(closed);
    // An already closed descriptor and -1 are tolerated as well, and the file must still hold only
    // its original text.
    write_startup_log(closed, "boot", Json::object());
    write_startup_log(-1, "boot", Json::object());

    EXPECT_EQ(core_test::slurp(log), "kept\n");
}

}  // namespace
