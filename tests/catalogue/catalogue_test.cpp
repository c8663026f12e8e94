/*
 * Tests the catalogue tool and its reader end to end. A fixture web folder is written to a
 * temporary directory and the tool program is spawned on it. Its outputs are then read back by
 * parsing the records of the generated index source, so a Catalogue can be built over the blob in
 * memory. The tests check key order and byte round trips, path resolution and content types, that
 * unchanged outputs are not rewritten, the tool's refusals, the reader's handling of damaged
 * Brotli streams, the HTML reference scanner and key mapping, and the catalogue linked into this
 * test binary.
 */
#include "src/catalogue/asset_catalogue.h"
#include "tools/mkcatalogue/html_refs.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/process/child_process.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using asset_catalogue::Catalogue;
using asset_catalogue::Entry;
using Bytes = std::vector<std::uint8_t>;

// The content types that resolve and content_type are expected to report for HTML and JavaScript
// keys; several tests compare against them.
constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view js_type = "text/javascript; charset=utf-8";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

using test_env::TempDir;

// Parent folders are created first, so nested fixture names such as "img/logo.png" or
// "dev/deeper/x.css" can be written directly.
void write_file(const fs::path& path, const Bytes& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

using test_env::slurp;

// exit_code stays at -1 when the log could not be opened, or when the child could not be spawned
// or waited for; errors is whatever the tool wrote to stderr.
struct ToolRun {
    int exit_code = -1;
    std::string errors;
};

// The web folder and the output folder are always appended after the given flags, so they are the
// tool's last two arguments. stderr goes to scratch/tool.log, which is read back even when
// spawning failed. An exit by signal is reported as 128.
ToolRun run_tool(const fs::path& web, const fs::path& out, const fs::path& scratch, std::vector<std::string> flags = {}) {
    const fs::path log = scratch / "tool.log";
    flags.push_back(web.string());
    flags.push_back(out.string());
    ToolRun run;
    // The tool is spawned only when the log file opens; otherwise the run keeps exit_code -1.
    if (auto errors = child_process::open_fd(log, O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
        child_process::SpawnRequest request{
            .program = TAVRELIN_MKCATALOGUE,
            .args = flags,
            .environment = &child_process::startup_environment(),
            .stderr_fd = errors->get(),
        };
        // A failed spawn or a failed wait leaves exit_code at -1, which every caller's check
        // against 0 treats as failure.
        if (auto child = child_process::spawn(request))
            if (auto status = child->wait()) run.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128;
    }
    run.errors = slurp(log);
    return run;
}

// A catalogue read back from the tool's outputs: the streams from catalogue.bin and the table from
// the records of catalogue_index.cpp.
struct Built {
    // The whole catalogue.bin; each entry's data is a pointer into this string's storage, so the
    // blob must not change while entries or a Catalogue built from them are used.
    std::string blob;
    std::deque<std::string> keys;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, stored size
    std::vector<Entry> entries;

    Catalogue catalogue() const { return Catalogue(entries); }
    // Linear search over keys. An unknown key gives 0, the same value an empty stored stream would
    // give.
    std::size_t stored_size(std::string_view key) const {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) return spans[i].second;
        }
        return 0;
    }
};

// Undoes the tool's escaping of key literals. The record regex only admits a backslash followed by
// exactly three octal digits, so each escape is read as one octal byte and its three digits are
// skipped; for example "\042" becomes a double quote.
std::string unescape_literal(const std::string& literal) {
    std::string out;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '\\') {
            out.push_back(static_cast<char>(std::stoi(literal.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(literal[i]);
        }
    }
    return out;
}

// Each record in catalogue_index.cpp has the shape {"key"sv, offset, size},. A key character is
// anything but a quote or backslash, or an octal escape. Records are collected in file order,
// which later tests compare with bytewise sorted order. Entries are built only after every record
// is read, each viewing size bytes of the blob at its offset.
Built load(const fs::path& out) {
    Built built;
    built.blob = slurp(out / "catalogue.bin");
    const std::string index = slurp(out / "catalogue_index.cpp");
    static const std::regex record(R"re(\{"((?:[^"\\]|\\[0-7]{3})*)"sv, (\d+), (\d+)\},)re");
    for (auto it = std::sregex_iterator(index.begin(), index.end(), record); it != std::sregex_iterator(); ++it) {
        built.keys.push_back(unescape_literal((*it)[1]));
        built.spans.emplace_back(std::stoull((*it)[2]), std::stoull((*it)[3]));
    }
    for (std::size_t i = 0; i < built.keys.size(); ++i) {
        const auto [offset, size] = built.spans[i];
        const auto* data = reinterpret_cast<const std::uint8_t*>(built.blob.data());
        built.entries.push_back({built.keys[i], {data + offset, size}});
    }
    return built;
}

// Compresses at quality 5 with the default window. The output buffer is sized by Brotli's
// worst-case bound and then shrunk to the size the encoder wrote back through size.
Bytes compress(const Bytes& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    Bytes out(size);
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &size, out.data());
    out.resize(size);
    return out;
}

// The entry page refers to local files: app.css with a query string, app.js, and img/logo.png. It
// also refers to URLs that map to no key: an absolute one, a protocol-relative one, a data URL,
// and a fragment link. The plain anchor href "about" is not a resource, so the tool accepts the
// page because every local reference exists.
const std::string fixture_index =
    "<!doctype html>\n<html><head>\n"
    "<link rel=\"stylesheet\" href=\"./app.css?v=3\">\n"
    "<script type=\"module\" src=\"app.js\"></script>\n"
    "<script src=\"https://cdn.example.invalid/x.js\"></script>\n"
    "</head><body>\n"
    "<img src='img/logo.png' alt=''><img src=\"data:image/png;base64,AAAA\"><img src=\"//cdn.example.invalid/a.png\">\n"
    "<a href=\"about\">About</a><a href=\"#top\">Top</a>\n"
    "</body></html>\n";

// The fixture web folder: relative path -> content.
std::map<std::string, Bytes> fixture_files() {
    // A fixed seed makes random.bin the same 4096 bytes on every run. Random bytes do not
    // compress, which the round-trip test relies on. The other names cover a space, UTF-8 folders,
    // a percent sign, a quote and backslash, and an empty file.
    std::mt19937 random(12345);
    Bytes noise(4096);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    return {
        {"index.html", bytes_of(fixture_index)},
        {"app.js", bytes_of("export const answer = 42;\n")},
        {"app.css", bytes_of("body { margin: 0; }\n")},
        {"img/logo.png", bytes_of("\x89PNG fake")},
        {"about.html", bytes_of("<p>about</p>")},
        {"docs/index.html", bytes_of("<p>docs</p>")},
        {"a b.png", bytes_of("spaced")},
        {"donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9.txt", bytes_of("\xc3\xa9t\xc3\xa9")},
        {"empty.txt", {}},
        {"random.bin", noise},
        {"100%.txt", bytes_of("percent")},
        {"odd\"name\\?.txt", bytes_of("escaped key")},
    };
}

// SetUp writes every fixture file under dir/web, runs the tool into dir/out and loads the result.
// A failed run stops the test at the ASSERT, with the tool's stderr shown.
class BuiltFixture : public ::testing::Test {
protected:
    void SetUp() override {
        files = fixture_files();
        for (const auto& [name, content] : files) write_file(dir.path() / "web" / name, content);
        const ToolRun run = run_tool(dir.path() / "web", out(), dir.path());
        ASSERT_EQ(run.exit_code, 0) << run.errors;
        built = load(out());
    }
    fs::path out() const { return dir.path() / "out"; }

    TempDir dir;
    std::map<std::string, Bytes> files;
    Built built;
};

// Expected keys are "/" plus the relative path, sorted as std::string, that is bytewise. UTF-8
// folder names therefore sort after every ASCII name.
TEST_F(BuiltFixture, EveryFileRoundTripsInBytewiseKeyOrder) {
    std::vector<std::string> expected_keys;
    for (const auto& [name, content] : files) expected_keys.push_back("/" + name);
    std::sort(expected_keys.begin(), expected_keys.end());
    EXPECT_EQ(std::vector<std::string>(built.keys.begin(), built.keys.end()), expected_keys);

    const Catalogue catalogue = built.catalogue();
    for (const auto& [name, content] : files) {
        const auto got = catalogue.get("/" + name);
        ASSERT_TRUE(got.has_value()) << name;
        EXPECT_EQ(*got, content) << name;
    }
    // Stored compressed even where that makes it larger, and still read back exactly.
    EXPECT_GT(built.stored_size("/random.bin"), files["random.bin"].size());
    // The last entry's offset plus its stored size equals the blob size, so nothing follows the
    // last stream. The assembly output must embed the blob with .incbin.
    EXPECT_EQ(built.blob.size(), built.spans.back().first + built.spans.back().second);
    EXPECT_NE(slurp(out() / "catalogue.S").find(".incbin"), std::string::npos);
}

// A key may be asked for with or without its leading slash. Lookup is case-sensitive, and an empty
// path finds nothing.
TEST_F(BuiltFixture, PathWithoutLeadingSlashNamesTheSameEntry) {
    const Catalogue catalogue = built.catalogue();
    const auto relative = catalogue.get("index.html");
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(relative, catalogue.get("/index.html"));
    EXPECT_EQ(*relative, bytes_of(fixture_index));
    EXPECT_FALSE(catalogue.get("/missing.js").has_value());
    EXPECT_FALSE(catalogue.get("/INDEX.HTML").has_value());
    EXPECT_FALSE(catalogue.get("").has_value());
}

// Each request goes through resolve. "/" and "" serve the entry page, and "/about" finds
// "/about.html". A folder path, with or without a trailing slash, finds its index.html. Percent
// escapes decode in either hex case. Anything not found falls back to "/index.html". The expected
// bytes are always the fixture's own content for the reported key.
TEST_F(BuiltFixture, ResolverFollowsTheServingRules) {
    struct Case {
        std::string request;
        std::string key;
        std::string_view type;
    };
    const Case cases[] = {
        {"/", "/index.html", html_type},
        {"", "/index.html", html_type},
        {"/index.html", "/index.html", html_type},
        {"index.html", "/index.html", html_type},
        {"/about", "/about.html", html_type},
        {"/docs", "/docs/index.html", html_type},
        {"/docs/", "/docs/index.html", html_type},
        {"/a%20b.png", "/a b.png", "image/png"},
        {"/unknown/route", "/index.html", html_type},
        {"/app.js", "/app.js", js_type},
        {"/app.css", "/app.css", "text/css; charset=utf-8"},
        {"/donn%C3%A9es/%c3%a9t%c3%a9.txt", "/donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9.txt", "text/plain; charset=utf-8"},
        {"/100%25.txt", "/100%.txt", "text/plain; charset=utf-8"},
        // A malformed escape stays literal: it can only match a key spelled that way.
        {"/100%.txt", "/100%.txt", "text/plain; charset=utf-8"},
        {"/%zz", "/index.html", html_type},
        {"/a%2", "/index.html", html_type},
        {"/empty.txt", "/empty.txt", "text/plain; charset=utf-8"},
        {"/random.bin", "/random.bin", "application/octet-stream"},
    };
    const Catalogue catalogue = built.catalogue();
    for (const Case& c : cases) {
        const auto served = asset_catalogue::resolve(catalogue, c.request);
        ASSERT_TRUE(served.has_value()) << c.request;
        EXPECT_EQ(served->key, c.key) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
        // substr(1) drops the leading slash, turning the key back into the fixture file name.
        EXPECT_EQ(served->bytes, files[c.key.substr(1)]) << c.request;
    }
}

// All three outputs are backdated by a day. A rerun on the same folder must leave their times
// exactly as set, so the tool must not rewrite unchanged outputs.
TEST_F(BuiltFixture, UnchangedFolderLeavesOutputsUntouched) {
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const char* name : {"catalogue.bin", "catalogue_index.cpp", "catalogue.S"}) fs::last_write_time(out() / name, old_time);

    ASSERT_EQ(run_tool(dir.path() / "web", out(), dir.path()).exit_code, 0);
    for (const char* name : {"catalogue.bin", "catalogue_index.cpp", "catalogue.S"}) {
        EXPECT_EQ(fs::last_write_time(out() / name), old_time) << name;
    }

    // Once app.js changes, catalogue.bin must be rewritten, and the reloaded catalogue must carry
    // the new content.
    write_file(dir.path() / "web" / "app.js", bytes_of("export const answer = 43;\n"));
    ASSERT_EQ(run_tool(dir.path() / "web", out(), dir.path()).exit_code, 0);
    EXPECT_NE(fs::last_write_time(out() / "catalogue.bin"), old_time);
    EXPECT_EQ(load(out()).catalogue().get("/app.js"), bytes_of("export const answer = 43;\n"));
}

// Each case gets a fresh folder, and message is a substring expected in the tool's stderr. A
// failing run must not leave catalogue.bin behind. "css/../theme.css" is expected to normalise to
// "/theme.css". The escaped reference "a%20b.png" names "/a b.png", which a file literally called
// "a%20b.png" does not provide.
TEST(CatalogueTool, RefusesFoldersTheWindowCannotOpen) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        std::string message;
    };
    const Case cases[] = {
        {"no entry page", {{"app.js", "x"}}, "no index.html"},
        {"entry page only in a subfolder", {{"docs/index.html", "x"}}, "no index.html"},
        {"missing module script", {{"index.html", "<script type=module src=\"app.js\"></script>"}}, "\"app.js\""},
        {"missing style sheet after dot segments",
         {{"index.html", "<link rel=stylesheet href='css/../theme.css'>"}, {"css/x.css", ""}},
         "/theme.css"},
        {"missing escaped name", {{"index.html", "<img src=\"a%20b.png\">"}, {"a%20b.png", ""}}, "/a b.png"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& [name, content] : c.files) write_file(dir.path() / "web" / name, bytes_of(content));
        fs::create_directories(dir.path() / "web");
        const ToolRun run = run_tool(dir.path() / "web", dir.path() / "out", dir.path());
        EXPECT_NE(run.exit_code, 0) << c.name;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << c.name << ": " << run.errors;
        EXPECT_FALSE(fs::exists(dir.path() / "out" / "catalogue.bin")) << c.name;
    }
}

// The link points outside the web folder. The tool must fail and name the link in its errors.
TEST(CatalogueTool, RefusesSymbolicLinks) {
    TempDir dir;
    write_file(dir.path() / "web" / "index.html", bytes_of("<p>hi</p>"));
    write_file(dir.path() / "secret.txt", bytes_of("not for the program"));
    fs::create_symlink(dir.path() / "secret.txt", dir.path() / "web" / "leak.txt");
    const ToolRun run = run_tool(dir.path() / "web", dir.path() / "out", dir.path());
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.errors.find("leak.txt"), std::string::npos) << run.errors;
}

// Without --include-dev, only the top-level dev/ folder is left out. "screens/dev/" and
// "developer.js" are kept. The dynamic import in app.js does not make the release build fail.
TEST(CatalogueTool, LeavesTheDevFolderOutUnlessAsked) {
    TempDir dir;
    const fs::path web = dir.path() / "web";
    write_file(web / "index.html", bytes_of("<script type=module src=\"app.js\"></script>"));
    write_file(web / "app.js", bytes_of("import('./dev/selftest.js');\n"));
    write_file(web / "dev" / "selftest.js", bytes_of("export const checks = [];\n"));
    write_file(web / "dev" / "deeper" / "x.css", bytes_of("p {}\n"));
    // Only the top-level dev/ is the test-only folder.
    write_file(web / "screens" / "dev" / "kept.js", bytes_of("kept"));
    write_file(web / "developer.js", bytes_of("kept too"));

    ASSERT_EQ(run_tool(web, dir.path() / "release", dir.path()).exit_code, 0);
    const Built release = load(dir.path() / "release");
    EXPECT_EQ(std::vector<std::string>(release.keys.begin(), release.keys.end()),
              (std::vector<std::string>{"/app.js", "/developer.js", "/index.html", "/screens/dev/kept.js"}));

    // Flags come before the two folder arguments, as run_tool appends those last.
    const ToolRun with_dev = run_tool(web, dir.path() / "test", dir.path(), {"--include-dev"});
    ASSERT_EQ(with_dev.exit_code, 0) << with_dev.errors;
    const Built test = load(dir.path() / "test");
    EXPECT_EQ(std::vector<std::string>(test.keys.begin(), test.keys.end()),
              (std::vector<std::string>{"/app.js", "/dev/deeper/x.css", "/dev/selftest.js", "/developer.js",
                                        "/index.html", "/screens/dev/kept.js"}));
    EXPECT_EQ(test.catalogue().get("/dev/selftest.js"), bytes_of("export const checks = [];\n"));

    // The entry page may not load anything from the left-out folder.
    write_file(web / "index.html", bytes_of("<script type=module src=\"dev/selftest.js\"></script>"));
    // Once the entry page itself loads a file from dev/, a build without the flag must fail and
    // name that key. With the flag, the same folder builds.
    const ToolRun refused = run_tool(web, dir.path() / "refused", dir.path());
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.errors.find("/dev/selftest.js"), std::string::npos) << refused.errors;
    EXPECT_EQ(run_tool(web, dir.path() / "refused", dir.path(), {"--include-dev"}).exit_code, 0);
}

// Entries are built by hand. flipped XORs every third byte from index 2, and truncated drops the
// last two bytes. trailing adds a zero byte after a complete stream, garbage is not Brotli, and
// empty has no bytes. Each of these must read as absent. The 3000 repeated bytes make the good
// stream long enough to span more than one block.
TEST(CatalogueReader, DamagedStreamsGiveNothing) {
    const Bytes page = bytes_of("<!doctype html><p>entry</p>");
    const Bytes text = bytes_of(std::string(3000, 'a') + "tail of a long enough file to span more than one block");
    const Bytes good = compress(text);
    Bytes flipped = good;
    for (std::size_t i = 2; i < flipped.size(); i += 3) flipped[i] ^= 0x5a;
    const Bytes truncated(good.begin(), good.end() - 2);
    Bytes trailing = good;
    trailing.push_back(0);
    const Bytes garbage = bytes_of("this is not brotli at all");
    const Bytes page_stream = compress(page);

    // Deliberately out of order: the reader must still find every key.
    const Entry entries[] = {
        {"/z.txt", good},
        {"/index.html", page_stream},
        {"/flipped.txt", flipped},
        {"/truncated.txt", truncated},
        {"/trailing.txt", trailing},
        {"/garbage.txt", garbage},
        {"/empty.txt", {}},
    };
    const Catalogue catalogue(entries);
    EXPECT_EQ(catalogue.get("z.txt"), text);
    for (const char* damaged : {"/flipped.txt", "/truncated.txt", "/trailing.txt", "/garbage.txt", "/empty.txt"}) {
        EXPECT_FALSE(catalogue.get(damaged).has_value()) << damaged;
        // Served, a damaged entry is a miss like any other: the entry page answers.
        const auto served = asset_catalogue::resolve(catalogue, damaged);
        ASSERT_TRUE(served.has_value()) << damaged;
        EXPECT_EQ(served->key, "/index.html") << damaged;
        EXPECT_EQ(served->bytes, page) << damaged;
    }

    // iterate must visit entries in the order given, which is not sorted, and hand back the very
    // spans passed in, compared by pointer. This shows the Catalogue views the data rather than
    // copying it.
    int visited = 0;
    catalogue.iterate([&](std::string_view key, std::span<const std::uint8_t> data) {
        EXPECT_EQ(key, entries[visited].key);
        EXPECT_EQ(data.data(), entries[visited].data.data());
        ++visited;
    });
    EXPECT_EQ(visited, static_cast<int>(std::size(entries)));
}

// Because the entry page's stream is not valid Brotli, a miss has no page to fall back to and
// resolve gives nothing. An empty catalogue behaves the same, while a direct hit still resolves.
TEST(CatalogueReader, ResolveWithoutReadableEntryPageGivesNothing) {
    const Bytes stream = compress(bytes_of("x"));
    const Entry entries[] = {{"/app.js", stream}, {"/index.html", bytes_of("broken")}};
    const Catalogue catalogue(entries);
    EXPECT_TRUE(asset_catalogue::resolve(catalogue, "/app.js").has_value());
    EXPECT_FALSE(asset_catalogue::resolve(catalogue, "/").has_value());
    EXPECT_FALSE(asset_catalogue::resolve(Catalogue({}), "/").has_value());
}

// Expected types follow the final segment's last extension, matched case-insensitively
// ("/LOGO.PNG"), with ".map" as JSON. A dot only in a folder name, no extension, or an unlisted
// last extension such as ".gz" gives application/octet-stream.
TEST(CatalogueReader, ContentTypeByExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", html_type},
        {"/assets/main.js", js_type},
        {"/worker.mjs", js_type},
        {"/a.css", "text/css; charset=utf-8"},
        {"/manifest.json", "application/json"},
        {"/main.js.map", "application/json"},
        {"/LOGO.PNG", "image/png"},
        {"/p.jpg", "image/jpeg"},
        {"/p.jpeg", "image/jpeg"},
        {"/p.gif", "image/gif"},
        {"/icon.svg", "image/svg+xml"},
        {"/p.webp", "image/webp"},
        {"/favicon.ico", "image/x-icon"},
        {"/font.woff2", "font/woff2"},
        {"/font.woff", "font/woff"},
        {"/font.ttf", "font/ttf"},
        {"/engine.wasm", "application/wasm"},
        {"/clip.mp4", "video/mp4"},
        {"/NOTICE.txt", "text/plain; charset=utf-8"},
        {"/LICENSE", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(asset_catalogue::content_type(key), type) << key;
}

// resource_urls must skip HTML comments and script contents and match tag and attribute names in
// any case. It must accept unquoted values, allow spaces and newlines around '=', collect poster
// and source src, and ignore anchor hrefs.
TEST(CatalogueTool, FindsResourceUrlsOfThePage) {
    const std::string html =
        "<!doctype html><!-- <script src=\"commented.js\"></script> -->"
        "<LINK REL=modulepreload HREF=chunk.js>"
        "<script>const s = '<img src=\"in-script.png\">';</script>"
        "<video poster='poster.jpg'><source src=\"clip.mp4\"></video>"
        "<a href=\"route\">x</a><img\nsrc = \"spaced.png\" />";
    EXPECT_EQ(mkcatalogue::resource_urls(html),
              (std::vector<std::string>{"chunk.js", "poster.jpg", "clip.mp4", "spaced.png"}));

    // url_to_key trims spaces, drops the query and the fragment, and decodes escapes. It resolves
    // dot segments without climbing above the root ("assets/../../b.css" gives "/b.css"). It gives
    // nothing for absolute, protocol-relative, data, fragment-only or empty URLs.
    const std::pair<std::string_view, std::optional<std::string>> keys[] = {
        {"app.js", "/app.js"},
        {"./assets/a.js", "/assets/a.js"},
        {"/assets/a.js", "/assets/a.js"},
        {"assets/../../b.css", "/b.css"},
        {"  app.css?v=1#x ", "/app.css"},
        {"a%20b.png", "/a b.png"},
        {"https://example.invalid/x.js", std::nullopt},
        {"//cdn.example.invalid/x.js", std::nullopt},
        {"data:image/png;base64,AAAA", std::nullopt},
        {"#top", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, key] : keys) EXPECT_EQ(mkcatalogue::url_to_key(url), key) << url;
}

// Uses the catalogue linked into this test binary. Every local reference of its entry page must
// resolve to a readable entry, and app.js must be served as JavaScript.
TEST(EmbeddedCatalogue, HoldsTheEntryPageAndEverythingItLoads) {
    const Catalogue& catalogue = asset_catalogue::embedded();
    const auto page = catalogue.get("index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page, catalogue.get("/index.html"));

    const std::string html(page->begin(), page->end());
    const std::vector<std::string> urls = mkcatalogue::resource_urls(html);
    EXPECT_FALSE(urls.empty());
    for (const std::string& url : urls) {
        const auto key = mkcatalogue::url_to_key(url);
        if (!key) continue;
        EXPECT_TRUE(catalogue.get(*key).has_value()) << url;
    }

    const auto script = asset_catalogue::resolve(catalogue, "/app.js");
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->content_type, js_type);
    // Each key must be strictly less than the next, which rules out duplicates as well as
    // disorder.
    for (std::size_t i = 1; i < catalogue.entries().size(); ++i) {
        EXPECT_LT(catalogue.entries()[i - 1].key, catalogue.entries()[i].key);
    }
}

// The program's catalogue (the one linked here) leaves web/dev/ out; the test build's carries it.
TEST(EmbeddedCatalogue, CarriesNoDevFile) {
    // Checked non-empty first, so the loop cannot pass by having nothing to inspect.
    const Catalogue& catalogue = asset_catalogue::embedded();
    ASSERT_FALSE(catalogue.entries().empty());
    for (const Entry& entry : catalogue.entries()) EXPECT_FALSE(entry.key.starts_with("/dev/")) << entry.key;
}

}  // namespace
