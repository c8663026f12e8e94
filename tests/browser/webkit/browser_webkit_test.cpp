// The platform view and the contract portal in real WebKitGTK windows, inside a private network
// namespace (in-private-network.sh) whose hosts file names the test hosts: an HTTPS server on 443
// with a per-run CA plays the platform, plain HTTP servers on 127.0.0.1 and 127.0.0.2 play the
// portal and a foreign origin. Each test case runs in a process of its own on its own display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <ctime>

#include "fixture_server.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gtk_internal.h"
#include "src/app/command_table.h"
#include "src/browser/contract_portal.h"
#include "src/browser/marketing_browser.h"
#include "src/browser/marketing_webview.h"
#include "src/browser/sync_scripts.h"
#include "src/browser/web_store.h"
#include "tests/app/invoke_support.h"
#include "tests/support/fwh_service.h"
#include "tests/support/test_env.h"

// The platforms' own scripts, joined with shop.test as the douyin and pinduoduo host.
namespace joined {
#include "webkit_sync/sync_scripts.inc"
}

namespace {

namespace mw = marketing_webview;
using browser_webkit_test::Answer;
using browser_webkit_test::FixtureServer;
using namespace std::chrono_literals;
using tavrelin_core::Json;
using tavrelin_core::Result;

// Two profile names of 64 characters each. Each profile has its own store folder under
// state/marketing-webview and its own identifier from mw::store_identifier, so a cookie set under
// one profile must never show under the other.
constexpr char kProfileA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kProfileB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Owns the suite's temporary folder. It is made in SetUpTestSuite and reset in TearDownTestSuite
// only after the engine's descendant processes have ended. g_dir caches its path for the free
// functions below, which cannot reach the fixture.
std::unique_ptr<test_env::TempDir> g_temp;
std::filesystem::path g_dir;

// Checks every 20 ms (a condition here often asks the page, through the main loop); false when it
// does not hold within 30 s (a failed test, never a slow one).
template <class Fn>
bool eventually(Fn condition) {
    return test_env::eventually(condition, 30s, 20ms);
}

// A failing ASSERT_EQ in a void helper returns only from run itself, so when one openssl step
// fails the test is marked failed but make_certificates still goes on to the next command; the
// message names the failing command line.
void run(std::string const& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The per-run CA and the platform's certificate it signs, and the test-only trust of it.
void make_certificates() {
    // Every openssl step sends its stderr to /dev/null, so a failure shows only through run's
    // exit-status check and the command it prints.
    auto d = g_dir.string();
    // A self-signed CA valid for one day. Its key is unencrypted (-nodes), so no passphrase prompt
    // can stall the run.
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=tavrelin-test-ca -keyout " + d + "/ca.key -out " +
        d + "/ca.pem 2>/dev/null");
    // The server certificate's alternative names cover every host reached over HTTPS, evil.test
    // included. A failed navigation to evil.test can then only come from the view's navigation
    // handler, which the recorded "-> no" confirms.
    std::ofstream(g_dir / "san.ext") << "subjectAltName=DNS:shop.test,DNS:*.shop.test,DNS:evil.test\n";
    // A key and signing request for shop.test, then signed by the CA with the SAN extension file.
    // -CAcreateserial writes the serial file next to ca.pem.
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=shop.test -keyout " + d + "/server.key -out " + d +
        "/server.csr 2>/dev/null");
    run("openssl x509 -req -days 1 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/san.ext -out " + d + "/server.pem 2>/dev/null");
    ::setenv("TAVRELIN_TEST_TLS_CERT", (g_dir / "server.pem").c_str(), 1);
    ::setenv("TAVRELIN_TEST_TLS_HOSTS", "shop.test,a.shop.test,login.shop.test,evil.test", 1);
}

// Each link exercises one handler: a target=_blank popup on the allowed host, a navigation to a
// host outside the allowed list, and two download links, a spreadsheet and a PDF.
constexpr char kPlatformPage[] = R"(<!doctype html><meta charset="utf-8"><title>platform</title>
<a id="blank" target="_blank" href="https://shop.test/second">second</a>
<a id="evil" href="https://evil.test/">evil</a>
<a id="xlsx" download href="/report.xlsx">report</a>
<a id="pdf" download href="/doc.pdf">pdf</a>)";

// Answers by host first, so any path on evil.test gives the evil page; for every other host it
// goes by path. /login sets a Secure, HttpOnly session cookie lasting an hour, which the cookie
// test counts. Unknown paths get 404.
Answer platform_route(std::string const& host, std::string const& path) {
    if (host == "evil.test") return {.body = "<title>evil</title>"};
    if (path == "/page") return {.body = kPlatformPage};
    if (path == "/second") return {.body = "<title>second</title>"};
    if (path == "/login")
        return {.headers = {{"Set-Cookie", "session=1; Path=/; Secure; HttpOnly; Max-Age=3600"}},
                .body = "<title>signed in</title>"};
    // Both file answers carry Content-Disposition: attachment, so the engine starts a download
    // instead of showing them as a page.
    if (path == "/report.xlsx")
        return {.content_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                .headers = {{"Content-Disposition", "attachment; filename=\"report.xlsx\""}},
                .body = "xlsx bytes"};
    // The download handler refuses this one, and the download test then checks that no doc.pdf
    // appeared in g_dir.
    if (path == "/doc.pdf")
        return {.content_type = "application/pdf",
                .headers = {{"Content-Disposition", "attachment; filename=\"doc.pdf\""}},
                .body = "%PDF-1.4"};
    return {.status = 404, .body = "missing"};
}

// Shared fixture for every case. The suite setup points HOME, the state folder and the runtime
// folder into one temporary folder and makes the certificates. run_app builds and runs one
// application per call and counts the commands its windows invoke.
class BrowserWebKit : public ::testing::Test {
protected:
    // Runs once per process. Every later path (downloads, stores, certificates) hangs off g_dir,
    // so it must be set before anything else.
    static void SetUpTestSuite() {
        g_temp = std::make_unique<test_env::TempDir>();
        g_dir = g_temp->path();
        // Downloads are proposed in the download folder; with no user folders set up, that is HOME.
        ::setenv("HOME", g_dir.c_str(), 1);
        ::setenv("TAVRELIN_STATE_DIR", (g_dir / "state").c_str(), 1);
        // The engine keeps files in the runtime folder for as long as the process lives (its bus
        // proxy's), as a desktop session's folder does; these tests run several applications in
        // one process, so they give it one that outlives each application.
        std::filesystem::create_directory(g_dir / "runtime");
        // Only the owner may use the runtime folder, as the XDG base directory specification
        // requires of XDG_RUNTIME_DIR.
        std::filesystem::permissions(g_dir / "runtime", std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (g_dir / "runtime").c_str(), 1);
        // Certificates come last. They are written into g_dir, and the TAVRELIN_TEST_TLS_*
        // variables are set to name the server certificate and the hosts it serves.
        make_certificates();
    }
    // The web engine's processes go first: they would still write into the folder once removed.
    static void TearDownTestSuite() {
        test_env::end_descendant_processes();
        g_temp.reset();
    }

    // Runs the application with a main window on the app's scheme; `drive` runs on a thread of its
    // own once the window exists, and the application ends when it returns.
    int run_app(std::function<void(shell::App&)> drive) {
        // Builds a fresh application for each call, so two calls in one test behave like two
        // launches that share only the folders on disk.
        auto builder = shell::gtk::make_builder();
        // Every command a window invokes is counted before it is dispatched. This lets a test
        // check that no page reached a command, as the first test does with m_invocations == 0.
        builder->set_invoke_handler([this](shell::Invocation& invocation) {
            ++m_invocations;
            return commands::dispatch_command(invocation);
        });
        // Lives in run_app's frame so the driver thread outlives setup. std::jthread joins it on
        // destruction, when run_app returns.
        std::jthread driver;
        // Setup opens the main window first and starts the driver only after create_window
        // succeeds. `drive` therefore never sees an app without its main window, and TRY returns
        // the error without starting it.
        builder->set_setup([&](shell::App& app) -> shell::Result<void> {
            shell::WindowSettings main;
            main.label = "main";
            main.content.url = "tavrelin://localhost/index.html";
            main.title = "main";
            main.width = 800;
            main.height = 600;
            TRY(app.create_window(main));
            // drive is copied into the thread and app is captured by reference. request_exit(0)
            // after drive returns is what ends run() and gives the code that every test compares
            // with 0.
            driver = std::jthread([&app, drive] {
                drive(app);
                app.request_exit(0);
            });
            return {};
        });
        shell::ShellConfig config;
        config.product_name = "Fixture";
        config.identifier = "com.example.fixture";
        config.version = "1.0.0";
        config.app_scheme = "tavrelin";
        // The only application origin is the app scheme's. None of the https or http test hosts is
        // listed here.
        config.app_origins = {"tavrelin://localhost"};
        // Serves the same small HTML page for any asset path asked.
        config.serve_asset = [](std::string_view) -> std::optional<shell::ServedAsset> {
            std::string page = "<!doctype html><title>main</title>";
            return shell::ServedAsset{std::vector<std::uint8_t>(page.begin(), page.end()), "text/html"};
        };
        auto app = builder->build(std::move(config));
        // A failed build gives -1, which each test's EXPECT_EQ(code, 0) reports as a failure.
        if (!app) return -1;
        // run blocks on the GTK main loop until request_exit. The event callback ignores every
        // event.
        int code = (*app)->run([](shell::App&, shell::RunEvent const&) {});
        return code;
    }

    // Atomic because the invoke handler increments it during the run, while the test body reads it
    // after run returns.
    std::atomic<int> m_invocations{0};
};

// A platform view with the platform view's own handlers, each wrapped to record what it decided.
struct RecordedView {
    // Guards the three lists. The handler wrappers append to them from the engine's callbacks,
    // while the driver thread reads them through saw and finished_count.
    std::mutex mutex;
    std::vector<std::string> navigations;  // "url -> yes|no"
    std::vector<std::string> downloads;    // "source -> destination|refused"
    // One entry per finished download, true when it succeeded. The tests check only how many
    // entries there are.
    std::vector<bool> finished;
    // The page state handed to mw::make_handlers. open_view polls its loaded flag, and tests
    // evaluate scripts through its label.
    mw::Page page;

    bool saw(std::vector<std::string> RecordedView::*list, std::string const& prefix) {
        std::lock_guard lock(mutex);
        for (auto const& entry : this->*list)
            if (entry.starts_with(prefix)) return true;
        return false;
    }
    std::size_t finished_count() {
        std::lock_guard lock(mutex);
        return finished.size();
    }
};

// Builds the Environment every mw call needs: the app's web views, its executor, a steady clock
// and two host names. A new one is made per call, so nothing is cached between evaluations.
mw::Environment environment(shell::App& app) {
    return {*app.web_views(), app.executor(), tavrelin_core::steady_clock(), {"douyin.test", "verify.captcha.test"}};
}

// Adds a child view to the main window with mw's own handlers wrapped to record each decision,
// then waits until the view has loaded. The returned RecordedView is shared with the wrappers, so
// it stays alive as long as the view holds them.
std::shared_ptr<RecordedView> open_view(shell::App& app, std::string const& label, std::string const& url,
                                        std::string const& profile, mw::Bounds bounds = {0, 0, 400, 300}) {
    auto recorded = std::make_shared<RecordedView>();
    // loaded starts false. The Notifier is bound to the app's executor.
    recorded->page = {label, std::make_shared<std::atomic<bool>>(false), std::make_shared<tavrelin_core::Notifier>(app.executor())};
    auto env = environment(app);
    // The allowed host list is {"shop.test"}. Each wrapper calls the original handler first and
    // records its answer, so recording never changes a decision.
    auto handlers = mw::make_handlers(env, label, {"shop.test"}, recorded->page);
    auto navigation = handlers.on_navigation;
    handlers.on_navigation = [recorded, navigation](std::string const& target) {
        bool allowed = navigation(target);
        std::lock_guard lock(recorded->mutex);
        recorded->navigations.push_back(target + " -> " + (allowed ? "yes" : "no"));
        return allowed;
    };
    auto download = handlers.on_download;
    handlers.on_download = [recorded, download](std::string const& source, std::string const& proposed) {
        auto destination = download(source, proposed);
        std::lock_guard lock(recorded->mutex);
        recorded->downloads.push_back(source + " -> " + destination.value_or("refused"));
        return destination;
    };
    // This handler is replaced rather than wrapped. Only the outcome of each finished download is
    // recorded.
    handlers.on_download_finished = [recorded](bool ok) {
        std::lock_guard lock(recorded->mutex);
        recorded->finished.push_back(ok);
    };
    // The per-profile store folder, state/marketing-webview/<profile>, is made before the view is
    // added. The store-link test plants its links in the same place.
    auto folder = (g_dir / "state" / "marketing-webview" / profile).string();
    std::filesystem::create_directories(folder);
    shell::ChildViewSpec child{.label = label, .url = url, .data_dir = folder,
                              .store_id = mw::store_identifier(profile).value(), .handlers = std::move(handlers)};
    // EXPECT rather than ASSERT, so a failed add still lets the load wait below run and name the
    // URL.
    EXPECT_TRUE(app.web_views()->add_child_view("main", std::move(child), bounds.x, bounds.y, bounds.width,
                                                bounds.height));
    // The test's own bound, not the command's wait: a loaded machine may take longer than that.
    EXPECT_TRUE(eventually([&] { return recorded->page.loaded->load(); })) << url << " did not load";
    return recorded;
}

// Evaluates through mw in its default world and flattens the result for string comparisons. An
// error becomes "error: <code>", a JSON string gives its text without quotes, and anything else
// gives its dump; for example, 1 gives "1".
std::string evaluate_text(shell::App& app, std::string const& label, std::string const& script) {
    auto value = mw::evaluate(environment(app), label, script);
    if (!value) return "error: " + value.error();
    return value->is_string() ? value->get<std::string>() : value->dump();
}

TEST_F(BrowserWebKit, ARefusedNavigationStaysPutAndAPopupIsFollowedInTheSameView) {
    FixtureServer platform("127.0.0.1", 443, platform_route, (g_dir / "server.pem").string(),
                           (g_dir / "server.key").string());
    ASSERT_TRUE(platform.listening());
    int code = run_app([&](shell::App& app) {
        auto view = open_view(app, "marketing-nav", "https://shop.test/page", kProfileA);
        EXPECT_EQ(evaluate_text(app, "marketing-nav", "location.href"), "https://shop.test/page");

        // The comma expression returns 'clicked' to show the click ran. The navigation it starts
        // is decided only afterwards, hence the wait that follows.
        EXPECT_EQ(evaluate_text(app, "marketing-nav", "(document.getElementById('evil').click(), 'clicked')"), "clicked");
        // Waits for the handler's refusal to be recorded before checking where the page is.
        ASSERT_TRUE(eventually([&] { return view->saw(&RecordedView::navigations, "https://evil.test/ -> no"); }));
        // The page stays where it was, and the server saw no request for evil.test: the refusal
        // happens before any request goes out.
        EXPECT_EQ(evaluate_text(app, "marketing-nav", "location.href"), "https://shop.test/page");
        EXPECT_EQ(platform.requests_to_host("evil.test"), 0);

        // Cleared before the popup click, so a true value afterwards can only come from a later
        // load.
        view->page.loaded->store(false);
        EXPECT_EQ(evaluate_text(app, "marketing-nav", "(document.getElementById('blank').click(), 'clicked')"), "clicked");
        // A target=_blank link opens no new window. The same view goes to the link's URL, and the
        // server sees that request exactly once.
        ASSERT_TRUE(eventually([&] { return evaluate_text(app, "marketing-nav", "location.href") == "https://shop.test/second"; }));
        EXPECT_EQ(platform.requests("shop.test/second"), 1);
        // The page of the platform view found no bridge and no globals of the application.
        EXPECT_EQ(evaluate_text(app, "marketing-nav",
                                "typeof window.__TAVRELIN_SHELL__ + ',' + typeof window.__TAVRELIN_SHELL_EVENT__ + ',' +"
                                "typeof (window.webkit && window.webkit.messageHandlers &&"
                                " window.webkit.messageHandlers.tavrelin)"),
                  "undefined,undefined,undefined");
        EXPECT_TRUE(app.web_views()->close("marketing-nav"));
    });
    EXPECT_EQ(code, 0);
    // No command was dispatched for the whole run, from either the main page or the platform view.
    EXPECT_EQ(m_invocations.load(), 0);
}

TEST_F(BrowserWebKit, SpreadsheetAndBlobDownloadsLandInReportFoldersAndAPdfWritesNothing) {
    FixtureServer platform("127.0.0.1", 443, platform_route, (g_dir / "server.pem").string(),
                           (g_dir / "server.key").string());
    ASSERT_TRUE(platform.listening());
    int code = run_app([&](shell::App& app) {
        auto view = open_view(app, "marketing-dl", "https://shop.test/page", kProfileA);
        // The result is ignored; only the recorded finish counts.
        evaluate_text(app, "marketing-dl", "(document.getElementById('xlsx').click(), 1)");
        // Waiting for the first finish before starting the blob download keeps the counts ordered:
        // 1 after the spreadsheet, 2 after the blob.
        ASSERT_TRUE(eventually([&] { return view->finished_count() == 1; }));
        // A blob URL made inside the page with a download name. Its bytes come from the page, not
        // the server, yet it must land the same way the served spreadsheet does.
        EXPECT_EQ(evaluate_text(app, "marketing-dl",
                      "(() => { const a = document.createElement('a');"
                      "a.href = URL.createObjectURL(new Blob(['blob bytes'], {type: 'text/csv'}));"
                      "a.download = 'made.xlsx'; document.body.appendChild(a); a.click(); return 1; })()"), "1");
        // On timeout, an immediately invoked lambda builds the failure message under the mutex,
        // listing every recorded download decision.
        ASSERT_TRUE(eventually([&] { return view->finished_count() == 2; })) << [&] {
            std::lock_guard lock(view->mutex);
            std::string seen;
            for (auto const& entry : view->downloads) seen += entry + "\n";
            return seen;
        }();
        evaluate_text(app, "marketing-dl", "(document.getElementById('pdf').click(), 1)");
        // The PDF is refused by the download handler and recorded as refused.
        ASSERT_TRUE(eventually([&] { return view->saw(&RecordedView::downloads, "https://shop.test/doc.pdf -> refused"); }));
        EXPECT_TRUE(app.web_views()->close("marketing-dl"));
    });
    EXPECT_EQ(code, 0);
    // Each accepted download lands in a folder of its own whose name starts with Tavrelin-report-,
    // directly under g_dir (HOME). Two downloads therefore give two folders, and doc.pdf must not
    // appear there at all.
    std::map<std::string, std::string> landed;  // file name -> content
    std::size_t report_folders = 0;
    for (auto const& entry : std::filesystem::directory_iterator(g_dir)) {
        auto name = entry.path().filename().string();
        EXPECT_NE(name, "doc.pdf");
        if (!name.starts_with("Tavrelin-report-")) continue;
        ++report_folders;
        for (auto const& file : std::filesystem::directory_iterator(entry.path())) {
            std::ifstream in(file.path());
            landed[file.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    // Both the served and the blob files arrive with their own names and exact bytes.
    EXPECT_EQ(report_folders, 2u);
    EXPECT_EQ(landed, (std::map<std::string, std::string>{{"report.xlsx", "xlsx bytes"}, {"made.xlsx", "blob bytes"}}));
}

TEST_F(BrowserWebKit, CookiesPersistPerProfileAcrossANewContextAndClearLoginEmptiesThem) {
    FixtureServer platform("127.0.0.1", 443, platform_route, (g_dir / "server.pem").string(),
                           (g_dir / "server.key").string());
    ASSERT_TRUE(platform.listening());
    // Asks for a view's cookie count through a callback and blocks the driver thread on a promise
    // until it is answered. It gives nullopt when cookie_count does not accept the label or the
    // count fails.
    auto count = [](shell::App& app, std::string const& label) -> std::optional<std::size_t> {
        std::promise<Result<std::size_t>> promise;
        auto answer = promise.get_future();
        if (!app.web_views()->cookie_count(label, [&](Result<std::size_t> n) { promise.set_value(n); })) return std::nullopt;
        auto n = answer.get();
        return n ? std::optional(*n) : std::nullopt;
    };
    // First launch: /login sets one session cookie in profile A's store.
    EXPECT_EQ(run_app([&](shell::App& app) {
                  open_view(app, "marketing-a", "https://shop.test/login", kProfileA);
                  EXPECT_TRUE(eventually([&] { return count(app, "marketing-a") == 1u; }));
                  EXPECT_TRUE(app.web_views()->close("marketing-a"));
              }),
              0);
    // A new launch: new contexts on the same store folders.
    EXPECT_EQ(run_app([&](shell::App& app) {
                  // Second launch: both profiles' contexts are made anew over the folders the
                  // first launch left.
                  open_view(app, "marketing-a", "https://shop.test/page", kProfileA);
                  open_view(app, "marketing-b", "https://shop.test/page", kProfileB);
                  // Profile A's cookie survived into the new context, while profile B, a separate
                  // store, holds none.
                  EXPECT_EQ(count(app, "marketing-a"), 1u);
                  EXPECT_EQ(count(app, "marketing-b"), 0u);
                  // clear_login empties profile A's store in place; the view stays open and is
                  // closed afterwards.
                  EXPECT_TRUE(mw::clear_login(environment(app), "marketing-a"));
                  EXPECT_EQ(count(app, "marketing-a"), 0u);
                  EXPECT_TRUE(app.web_views()->close("marketing-a"));
                  EXPECT_TRUE(app.web_views()->close("marketing-b"));
              }),
              0);
}

// ---- what a hostile platform page can make cross ----

// A page that fills the synchronisation slot with far more than a result may hold, and replaces
// the built-ins a reader cuts texts with.
constexpr char kHostilePage[] = R"(<!doctype html><meta charset="utf-8"><title>hostile</title>
<table><tr><th>name</th></tr><tr><td id="cell"></td></tr></table><p id="long"></p>
<script>
document.getElementById("cell").textContent = "c".repeat(1000);
document.getElementById("long").textContent = "t".repeat(150000);
window.__tavrelinAnalyticsSync = { status: "running", junk: "x".repeat(64 * 1024 * 1024) };
String.prototype.slice = function () { return String(this) + "!forged"; };
String.prototype.trim = function () { return String(this) + "!forged"; };
</script>)";

// This process's resident memory in KiB: its current size, or its peak since the last reset.
std::size_t memory_kib(char const* field) {
    // Reads /proc/self/status line by line. With field "VmRSS:", a line such as "VmRSS:   123456
    // kB" gives 123456, because stoul skips the leading spaces and stops at " kB". It gives 0 when
    // no line matches.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stoul(line.substr(std::strlen(field)));
    return 0;
}
// On Linux, writing 5 to clear_refs resets the peak resident size (VmHWM) to the current size, so
// a later VmHWM reading shows the peak reached after this point.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(BrowserWebKit, APageCannotMakeMoreThanTheLimitCrossNorForgeTheCapturesCuts) {
    // Serves only /hostile; every other path is a 404.
    FixtureServer platform("127.0.0.1", 443,
                           [](std::string const&, std::string const& path) -> Answer {
                               if (path == "/hostile") return {.body = kHostilePage};
                               return {.status = 404, .body = "missing"};
                           },
                           (g_dir / "server.pem").string(), (g_dir / "server.key").string());
    ASSERT_TRUE(platform.listening());
    int code = run_app([&](shell::App& app) {
        std::string const label = "marketing-hostile";
        open_view(app, label, "https://shop.test/hostile", kProfileA);
        // 67108864 is 64 * 1024 * 1024, which confirms the page's junk string is in place before
        // the read.
        ASSERT_EQ(evaluate_text(app, label, "window.__tavrelinAnalyticsSync.junk.length"), "67108864");

        // 64 MiB in the slot: refused inside the page, so this process neither receives nor
        // converts it, and the main thread keeps answering meanwhile.
        auto* gtk = static_cast<shell::gtk::GtkApp*>(&app);
        // The ticker measures how responsive the main thread stays during the read. It posts an
        // empty task to the GTK main loop, waits for it to run, keeps the longest wait, and pauses
        // 5 ms between turns.
        std::atomic<bool> reading{true};
        std::atomic<long long> longest_ms{0};
        std::jthread ticker([&] {
            while (reading) {
                auto sent = std::chrono::steady_clock::now();
                std::promise<void> turned;
                gtk->post([&turned] { turned.set_value(); });
                turned.get_future().wait();
                auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
                longest_ms = std::max<long long>(longest_ms, took.count());
                std::this_thread::sleep_for(5ms);
            }
        });
        // before is the current resident size. After the reset, VmHWM starts at about that size
        // and rises only with what the read adds.
        auto before = memory_kib("VmRSS:");
        reset_peak_memory();
        auto slot = mw::evaluate(environment(app), label, "window.__tavrelinAnalyticsSync");
        // std::min keeps the unsigned subtraction from wrapping when the peak reads below before:
        // before 500000 and peak 499990 give 0, not a huge number.
        auto grown_kib = memory_kib("VmHWM:") - std::min(before, memory_kib("VmHWM:"));
        // The ticker stops only after the read has returned, so its longest turn covers the whole
        // read.
        reading = false;
        ticker.join();
        // The slot is refused, and the error code is "browser".
        ASSERT_FALSE(slot);
        EXPECT_EQ(slot.error(), "browser");
        // Growth stays under 32 MiB, which a 64 MiB value copied into this process would exceed.
        EXPECT_LT(grown_kib, 32u * 1024) << "the value crossed into this process";
        // Printed for the log only; the longest main-thread turn is not checked.
        std::printf("64 MiB slot: peak memory grew %zu KiB, longest main-thread turn %lld ms\n", grown_kib,
                    longest_ms.load());

        // The capture runs apart from the page's scripts: the page's slice and trim do not reach it.
        auto capture = mw::evaluate(environment(app), label, std::string(sync_scripts::capture_script()),
                                    mw::ScriptWorld::Isolated);
        ASSERT_TRUE(capture) << capture.error();
        // The page's text, more than 150000 characters, comes back cut to exactly 100000.
        EXPECT_EQ((*capture)["text"].get<std::string>().size(), 100000u);
        // The 1000-character cell comes back as 300 characters, with no "!forged" suffix from the
        // page's replaced slice or trim.
        EXPECT_EQ((*capture)["tables"][0]["rows"][0][0].get<std::string>(), std::string(300, 'c'));
        // The same script among the page's scripts is defeated: the world is what keeps the cuts.
        auto forged = mw::evaluate(environment(app), label, std::string(sync_scripts::capture_script()),
                                   mw::ScriptWorld::Page);
        // In the page world the same script succeeds, but the replaced built-ins add "!forged" to
        // its text.
        ASSERT_TRUE(forged) << forged.error();
        EXPECT_NE((*forged)["text"].get<std::string>().find("!forged"), std::string::npos);

        // The bound is the JSON text's length in code units.
        EXPECT_EQ(evaluate_text(app, label, "'x'.repeat(699998)").size(), 699998u);  // 700,000 units of JSON
        // One more x makes 700001 units of JSON, which is over the bound and refused with the
        // browser code.
        EXPECT_EQ(evaluate_text(app, label, "'x'.repeat(699999)"), "error: browser");
        // Whatever the page's JSON.stringify gives, only a short enough string crosses.
        for (char const* forgery : {"JSON.stringify = () => 'y'.repeat(2000000)",
                                    "JSON.stringify = () => ({length: 1, toString: () => '1'})",
                                    "JSON.stringify = () => undefined"}) {
            SCOPED_TRACE(forgery);
            (void)evaluate_text(app, label, std::string("(") + forgery + ", 1)");
            EXPECT_EQ(evaluate_text(app, label, "1"), "error: browser");
        }
        EXPECT_TRUE(app.web_views()->close(label));
    });
    EXPECT_EQ(code, 0);
}

TEST_F(BrowserWebKit, TheChildIsAllocatedTheClampedRectangle) {
    FixtureServer platform("127.0.0.1", 443, platform_route, (g_dir / "server.pem").string(),
                           (g_dir / "server.key").string());
    int code = run_app([&](shell::App& app) {
        auto env = environment(app);
        auto folder = g_dir / "state" / "marketing-webview" / kProfileA;
        // The bounds {-50, 20, 300, 5000} put x below zero and the height far past the 600-pixel
        // window, so both must be clamped.
        auto page = mw::create(env, "marketing-place", tavrelin_core::net::parse_url("https://shop.test/page").value(),
                               kProfileA, folder, {"shop.test"}, {-50, 20, 300, 5000});
        ASSERT_TRUE(page) << page.error();
        auto* gtk = static_cast<shell::gtk::GtkApp*>(&app);
        // Runs on the main thread through post and reads GTK allocations. It gives the overlay's
        // size, plus the position (relative to the overlay) and size of the child that is not the
        // main web view. x and y stay -1 when no such child exists.
        auto measure = [gtk]() {
            std::promise<std::array<int, 6>> promise;
            auto answer = promise.get_future();
            gtk->post([gtk, &promise] {
                auto* window = gtk->windows().find("main");
                GtkWidget* overlay = GTK_WIDGET(window->overlay());
                GtkWidget* child = nullptr;
                GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
                // The last overlay child that is not the main web view is taken as the platform
                // view.
                for (GList* at = children; at; at = at->next)
                    if (at->data != GTK_WIDGET(window->web_view())) child = GTK_WIDGET(at->data);
                g_list_free(children);
                GtkAllocation area{}, placed{};
                gtk_widget_get_allocation(overlay, &area);
                int x = -1, y = -1;
                if (child) {
                    gtk_widget_get_allocation(child, &placed);
                    gtk_widget_translate_coordinates(child, overlay, 0, 0, &x, &y);
                }
                promise.set_value({area.width, area.height, x, y, placed.width, placed.height});
            });
            return answer.get();
        };
        std::array<int, 6> seen{};
        // Expected clamping: x -50 becomes 0, y 20 is kept, width 300 is kept, and the height is
        // cut so the child ends at the overlay's bottom. For an overlay 600 high, the child is
        // 300x580 at 0,20.
        EXPECT_TRUE(eventually([&] {
            seen = measure();
            return seen[2] == 0 && seen[3] == 20 && seen[4] == 300 && seen[5] == seen[1] - 20;
        })) << "area " << seen[0] << "x" << seen[1] << ", child at " << seen[2] << "," << seen[3] << " size " << seen[4]
            << "x" << seen[5];
        EXPECT_TRUE(app.web_views()->close("marketing-place"));
    });
    EXPECT_EQ(code, 0);
}

// ---- the contract portal ----

constexpr char kPortalPage[] = R"HTML(<!doctype html><meta charset="utf-8"><title>portal</title>
<a id="other" href="http://127.0.0.2/">other</a>
<a id="next" href="/next">next</a>
<button id="popup" onclick="window.open('http://127.0.0.1/popup')">popup</button>
<a id="data" download="data-file.txt" href="data:text/plain,refused">data</a>
<a id="foreign" download href="http://127.0.0.2/foreign-file.txt">foreign</a>
<a id="file" download href="/portal-file.txt">file</a>)HTML";

// Evaluates directly through WebKit in the window labelled contract-portal, on the main thread and
// without mw. It gives "no window" when no such window exists, "error" when evaluation fails, and
// otherwise the value as JSC converts it to a string.
std::string portal_eval(shell::App& app, std::string const& script) {
    auto* gtk = static_cast<shell::gtk::GtkApp*>(&app);
    std::promise<std::string> promise;
    auto answer = promise.get_future();
    gtk->post([gtk, &promise, script] {
        auto* window = gtk->windows().find("contract-portal");
        if (!window) {
            promise.set_value("no window");
            return;
        }
        // The promise lives on the driver's stack. That holds because the driver blocks on
        // answer.get() until the finish callback has set it.
        webkit_web_view_evaluate_javascript(
            window->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* promise = static_cast<std::promise<std::string>*>(data);
                // The GError is not asked for; a null value is reported as "error".
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                char* text = value ? jsc_value_to_string(value) : nullptr;
                promise->set_value(text ? text : "error");
                g_free(text);
                if (value) g_object_unref(value);
            },
            &promise);
    });
    return answer.get();
}

// Dispatches open_contract_portal the way a window would, with an entry in external auth mode,
// then waits for the single captured reply. It gives the JSON string "no answer" when nothing
// arrives within 30 s.
Json open_portal(shell::App& app, std::string const& url) {
    auto captured = std::make_shared<test_support::Captured>();
    Json entry = {{"schema_version", 1}, {"kind", "web"}, {"url", url}, {"auth_mode", "external"}};
    auto call = test_support::invocation(app, "open_contract_portal", Json{{"entry", entry}}, captured);
    commands::dispatch_command(call);
    if (!eventually([&] { return captured->count() == 1; })) return "no answer";
    return captured->only().value;
}

TEST_F(BrowserWebKit, ThePortalIsConfinedToItsOriginAndReopeningBringsItForwardWithoutNavigating) {
    // Both servers use the same route. "/" is the portal page, any path ending in -file.txt is a
    // plain-text file, and anything else is a page titled with its path; for example, /next gives
    // the title /next.
    auto portal_route = [](std::string const&, std::string const& path) -> Answer {
        if (path == "/") return {.body = kPortalPage};
        if (path.ends_with("-file.txt")) return {.content_type = "text/plain", .body = "portal file"};
        return {.body = "<title>" + path + "</title>"};
    };
    FixtureServer portal("127.0.0.1", 80, portal_route);
    FixtureServer other("127.0.0.2", 80, portal_route);
    ASSERT_TRUE(portal.listening() && other.listening());
    int code = run_app([&](shell::App& app) {
        // The reply gives the origin, the URL's scheme and host without its path.
        EXPECT_EQ(open_portal(app, "http://127.0.0.1/"), (Json{{"opened", true}, {"origin", "http://127.0.0.1"}}));
        ASSERT_TRUE(eventually([&] { return portal_eval(app, "document.title") == "portal"; }));
        EXPECT_EQ(portal_eval(app, "typeof window.__TAVRELIN_SHELL__"), "undefined");

        // A refused navigation and a refused window, then an allowed navigation: once that has
        // arrived, the two before it have been decided.
        portal_eval(app, "document.getElementById('other').click(); document.getElementById('popup').click(); 1");
        // The title is still "portal": neither the other origin nor the popup replaced the page.
        ASSERT_TRUE(eventually([&] { return portal_eval(app, "document.title") == "portal"; }));
        portal_eval(app, "document.getElementById('next').click(); 1");
        // The allowed navigation reaches the server once and then shows in the page's location.
        ASSERT_TRUE(eventually([&] { return portal.requests("127.0.0.1/next") == 1; }));
        ASSERT_TRUE(eventually([&] { return portal_eval(app, "location.pathname") == "/next"; }));
        // The other origin's server saw nothing. The popup URL was never fetched, even though it
        // is on the portal's own origin.
        EXPECT_EQ(other.requests_to_host("127.0.0.2"), 0);
        EXPECT_EQ(portal.requests("127.0.0.1/popup"), 0);

        // Opening again (another URL) brings the window forward; its page stays.
        EXPECT_EQ(open_portal(app, "http://127.0.0.1/elsewhere"),
                  (Json{{"opened", true}, {"origin", "http://127.0.0.1"}}));
        // Reopening with another URL left the page on /next.
        EXPECT_EQ(portal_eval(app, "location.pathname"), "/next");
        // /elsewhere was never fetched, and / only once, for the first load: reopening does not
        // reload.
        EXPECT_EQ(portal.requests("127.0.0.1/elsewhere"), 0);
        EXPECT_EQ(portal.requests("127.0.0.1/"), 1);

        // Downloads follow the same origins: a data URL and another origin's file are refused, the
        // portal's own file lands where the web view proposes (the download folder).
        portal_eval(app, "history.back(); 1");
        ASSERT_TRUE(eventually([&] { return portal_eval(app, "document.title") == "portal"; }));
        // The two downloads that must be refused are clicked before the allowed one; the checks
        // after the run confirm that neither file was written.
        portal_eval(app, "document.getElementById('data').click(); document.getElementById('foreign').click(); 1");
        portal_eval(app, "document.getElementById('file').click(); 1");
        // The file lands in g_dir because HOME is the download folder. Existence is waited for
        // first, then the full content, since the file can appear before its bytes are written.
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(g_dir / "portal-file.txt"); }));
        ASSERT_TRUE(eventually([&] {
            std::ifstream in(g_dir / "portal-file.txt");
            return std::string(std::istreambuf_iterator<char>(in), {}) == "portal file";
        }));
        // The foreign file was never even requested.
        EXPECT_EQ(other.requests("127.0.0.2/foreign-file.txt"), 0);
    });
    EXPECT_EQ(code, 0);
    // Neither refused download was written under its proposed name.
    EXPECT_FALSE(std::filesystem::exists(g_dir / "data-file.txt"));
    EXPECT_FALSE(std::filesystem::exists(g_dir / "foreign-file.txt"));
}

// ---- stores that lead outside ----

// Handed to WebKit as they were, each of these made the outside file a SQLite database (4-12 KB).
TEST_F(BrowserWebKit, AStoreWhoseFilesLeadOutsideIsRefusedBeforeWebKitOpensIt) {
    FixtureServer platform("127.0.0.1", 443, platform_route, (g_dir / "server.pem").string(),
                           (g_dir / "server.key").string());
    FixtureServer portal("127.0.0.1", 80, [](std::string const&, std::string const&) -> Answer { return {.body = kPortalPage}; });
    ASSERT_TRUE(platform.listening() && portal.listening());
    // One store that leads outside. inside is the store-relative name of the link, and reason is
    // the error text expected after the link's full path.
    struct Case {
        char const* what;
        bool in_portal;
        char const* inside;  // the name in the store
        bool hard;           // a hard link, else a symbolic one
        char const* reason;
    };
    Case const cases[] = {
        {"a platform's cookie database as a symbolic link", false, "cookies.sqlite", false,
         " is a symbolic link and is not followed"},
        {"a platform's cookie database hard-linked", false, "cookies.sqlite", true, " has more than one link and is not used"},
        {"a platform's HSTS database hard-linked", false, "cache/hsts-storage.sqlite", true,
         " has more than one link and is not used"},
        {"the portal's cookie database hard-linked", true, "cookies.sqlite", true, " has more than one link and is not used"},
    };
    // Each case gets a fresh store and a fresh, empty outside file, and runs in an application of
    // its own.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The portal's store is state/contract-portal; a platform's store is profile B's folder
        // under state/marketing-webview.
        auto const folder = c.in_portal ? g_dir / "state" / "contract-portal" : g_dir / "state" / "marketing-webview" / kProfileB;
        // Removed first, so nothing from an earlier case or test remains in the store.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories((folder / c.inside).parent_path());
        auto const outside = g_dir / "outside-file";
        std::filesystem::remove(outside);
        // An empty outside file. If anything opened it through the link, it would no longer be 0
        // bytes, which the check after the run rules out.
        std::ofstream(outside).flush();
        // The link takes the name the store would use, creating the cache subfolder first for the
        // HSTS case.
        if (c.hard) std::filesystem::create_hard_link(outside, folder / c.inside);
        else std::filesystem::create_symlink(outside, folder / c.inside);
        // The expected error, for example "<folder>/cookies.sqlite is a symbolic link and is not
        // followed".
        std::string const said = (folder / c.inside).string() + c.reason;
        int code = run_app([&](shell::App& app) {
            if (c.in_portal) {
                // The portal command answers with the message as a JSON string, and no portal
                // window is left behind.
                EXPECT_EQ(open_portal(app, "http://127.0.0.1/"), Json("Could not open contract portal (" + said + ")"));
                EXPECT_EQ(app.window(contract_portal::kLabel), nullptr);
                return;
            }
            auto page = mw::create(environment(app), "marketing-linked",
                                   tavrelin_core::net::parse_url("https://shop.test/login").value(), kProfileB, folder,
                                   {"shop.test"}, {0, 0, 400, 300});
            // mw::create fails with exactly the expected message, and no view under that label
            // exists afterwards.
            ASSERT_FALSE(page);
            EXPECT_EQ(page.error(), said);
            EXPECT_FALSE(app.web_views()->webview_exists("marketing-linked"));
        });
        EXPECT_EQ(code, 0);
        // The outside file is still 0 bytes.
        EXPECT_EQ(std::filesystem::file_size(outside), 0u);
        std::filesystem::remove_all(folder);
        std::filesystem::remove(outside);
    }
    // No page load reached either server in any case: each store was refused before anything was
    // loaded.
    EXPECT_EQ(platform.requests("shop.test/login"), 0);
    EXPECT_EQ(portal.requests("127.0.0.1/"), 0);
}

// A store found open to everyone is made private before WebKit writes a cookie or a stored value in it.
TEST_F(BrowserWebKit, AStoreFoundOpenToEveryoneIsMadePrivateBeforeThePortalUsesIt) {
    FixtureServer portal("127.0.0.1", 80, [](std::string const&, std::string const&) -> Answer { return {.body = kPortalPage}; });
    ASSERT_TRUE(portal.listening());
    auto const folder = g_dir / "state" / "contract-portal";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "localstorage");
    // The store and its localstorage folder both start open to everyone (0777).
    for (auto const& made : {folder, folder / "localstorage"}) std::filesystem::permissions(made, std::filesystem::perms(0777));
    int code = run_app([&](shell::App& app) {
        EXPECT_EQ(open_portal(app, "http://127.0.0.1/"), (Json{{"opened", true}, {"origin", "http://127.0.0.1"}}));
        ASSERT_TRUE(eventually([&] { return portal_eval(app, "document.title") == "portal"; }));
        // Writes one stored value and one cookie, so the engine has reason to create files in the
        // store.
        EXPECT_EQ(portal_eval(app, "localStorage.setItem('kept', 'yes'); document.cookie = 'k=v; max-age=600'; 'set'"), "set");
    });
    EXPECT_EQ(code, 0);
    // WebKit wrote its files behind the private folder (its own new folders take the umask's mode)...
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0700));
    std::size_t files = 0;
    // Counts regular files anywhere in the store; at least one shows the engine wrote there during
    // the run.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder)) files += entry.is_regular_file();
    EXPECT_GE(files, 1u);
    // ...and the next preparation makes every folder in the store private too.
    ASSERT_TRUE(web_store::prepare(folder, 1));
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) continue;
        EXPECT_EQ(entry.status().permissions(), std::filesystem::perms(0700)) << entry.path();
    }
    EXPECT_EQ(std::filesystem::status(folder / "localstorage").permissions(), std::filesystem::perms(0700));
}

// ---- the command, end to end: the page's request, the stand-in service, a real platform view ----

Json browse(shell::App& app, Json request) {
    // Dispatches the marketing_browser command with the request and wraps the single reply as {ok,
    // value}, where ok is true only for a Value reply. An error reply's value carries its code,
    // for example {"code": "cancelled"}. It gives "no answer" on timeout.
    auto captured = std::make_shared<test_support::Captured>();
    auto call = test_support::invocation(app, "marketing_browser", Json{{"request", std::move(request)}}, captured);
    commands::dispatch_command(call);
    if (!eventually([&] { return captured->count() == 1; })) return "no answer";
    auto reply = captured->only();
    return Json{{"ok", reply.kind == shell::Reply::Kind::Value}, {"value", reply.value}};
}

// The stand-in service, naming the fixture host as every platform's.
struct StandInService : tavrelin_test::FwhService {
    // The FWH_MARKETING_HOST switch is shop.test, so every platform the service names points at
    // the fixture server.
    StandInService() : FwhService(Switches{{"FWH_MARKETING_HOST", "shop.test"}}) {}
};

// The platform browser of `app`, on the test hosts, talking to `service`, with `scripts` when given
// as the platforms' synchronisation scripts.
void manage_browser(shell::App& app, StandInService const& service, marketing_browser::ScriptSource scripts = {}) {
    // Registers a MarketingBrowser in the app's state, on the app's executor.
    auto browser = std::make_shared<marketing_browser::MarketingBrowser>(app.executor());
    browser->hosts = {"douyin.test", "verify.captcha.test"};
    // Reaches the service over loopback on its port with its token.
    browser->transport = marketing_browser::loopback_transport(service.port(), StandInService::kToken);
    // The browser's own scripts are replaced only when a source is given.
    if (scripts) browser->scripts = std::move(scripts);
    app.state().manage(browser);
}

TEST_F(BrowserWebKit, TheCommandOpensAPlatformFromTheServiceAndClearsItsSignIn) {
    FixtureServer platform("127.0.0.1", 443, platform_route, (g_dir / "server.pem").string(),
                           (g_dir / "server.key").string());
    ASSERT_TRUE(platform.listening());
    StandInService service;
    std::string const view = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    int code = run_app([&](shell::App& app) {
        manage_browser(app, service);
        Json opened;
        // Opening is retried until it succeeds, because the service may still be starting when the
        // first request goes out.
        ASSERT_TRUE(eventually([&] {
            opened = browse(app, {{"action", "open"}, {"view_id", view}, {"identity", ""}, {"platform", "shop"},
                                  {"bounds", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}}});
            return opened["ok"] == true;  // the service may still be starting
        })) << opened.dump();
        // A platform view's label is "marketing-" followed by the view id.
        std::string const label = "marketing-" + view;
        EXPECT_TRUE(app.web_views()->webview_exists(label));
        // The platform's address from the service is shop.test's root.
        ASSERT_TRUE(eventually([&] { return evaluate_text(app, label, "location.href") == "https://shop.test/"; }));
        EXPECT_EQ(evaluate_text(app, label, "typeof window.__TAVRELIN_SHELL__"), "undefined");

        // A layout with null bounds is accepted.
        auto layout = browse(app, {{"action", "layout"}, {"view_id", view}, {"identity", ""}, {"bounds", nullptr}});
        EXPECT_EQ(layout["ok"], true) << layout.dump();

        // Signing out answers with the action "sign-out" and closes the view.
        auto signed_out = browse(app, {{"action", "sign_out"}, {"view_id", view}, {"identity", ""}, {"platform", "shop"}});
        ASSERT_EQ(signed_out["ok"], true) << signed_out.dump();
        EXPECT_EQ(signed_out["value"]["action"], "sign-out");
        EXPECT_FALSE(app.web_views()->webview_exists(label));
        // Once the view is gone, a reload on its id answers with the cancelled code.
        auto gone = browse(app, {{"action", "reload"}, {"view_id", view}, {"identity", ""}});
        EXPECT_EQ(gone["value"], (Json{{"code", "cancelled"}}));
    });
    EXPECT_EQ(code, 0);
}


// ---- capture and synchronisation, end to end through the stand-in service ----

constexpr char kDataPage[] = R"(<!doctype html><meta charset="utf-8"><title>数据中心</title>
<script>setTimeout(() => { window.fixtureClient = { get: (path) => fetch(path).then((r) => r.json()) }; }, 50);</script>
<h1>overview</h1>
<table><tr><th>作品 名称</th><th>观看</th></tr>
<tr><td><img src="https://shop.test/cover.png" width="8" height="8" alt="">第一</td><td>12</td></tr>
<tr><td>第二</td><td>3</td></tr><tr><td>short row</td></tr></table>
<table style="display:none"><tr><th>hidden</th></tr><tr><td>x</td></tr></table>
<table style="visibility:hidden"><tr><th>invisible</th></tr><tr><td>y</td></tr></table>
<div role="grid"><div role="row"><span role="columnheader">日期</span><span role="columnheader">数</span></div>
<div role="row"><span role="gridcell">2026-12-12</span><span role="gridcell">5</span></div></div>
<table><tr><th>作品 名称</th><th>观看</th></tr>
<tr><td><img src="https://shop.test/cover.png" width="8" height="8" alt="">第一</td><td>12</td></tr>
<tr><td>第二</td><td>3</td></tr></table>
<table><tr><td>no heading</td></tr></table>
<form><input name="password" value="secret-value"></form>)";

// The state a fixture script keeps: made once, completed by its own reading of the fixture API.
constexpr char kFixtureReading[] = R"(
  if (window.__tavrelinAnalyticsSync) return window.__tavrelinAnalyticsSync;
  if (!window.fixtureClient) return { status: "running", phase: "page" };
  const state = { status: "running", phase: "profile" };
  window.__tavrelinAnalyticsSync = state;
  (async () => {
    const profile = await window.fixtureClient.get("/api/profile");
    state.phase = "overview";
    const overview = await window.fixtureClient.get("/api/overview?days=" + days);
    state.phase = "identity";
    if (withAccount) state.accountId = profile.uid;
    state.name = profile.nickname;
    state.period = overview.period;
    state.snapshot = { url: location.origin + "/", title: document.title.slice(0, 200), text: "观看数: " + overview.total,
      tables: [{ headers: ["日期", "观看数"], rows: overview.daily }], synchronized: true };
    state.status = "complete";
  })().catch(() => { state.status = "sync_failed"; });
  return state;
)";

// Function form: the browser calls it with days, and withAccount true makes it record accountId.
std::string const kFunctionFixture = std::string("function (days) { const withAccount = true;") + kFixtureReading + "}";
// Self-invoking form: days is fixed at 7 and no account id is recorded.
std::string const kSelfFixture =
    std::string("(() => { const days = 7; const withAccount = false;") + kFixtureReading + "})()";

// Only shop.test answers; any other host gets 404.
Answer data_route(std::string const& host, std::string const& path) {
    if (host != "shop.test") return {.status = 404, .body = "missing"};
    if (path == "/") return {.body = kDataPage};
    if (path == "/api/profile")
        return {.content_type = "application/json", .body = R"({"uid":"acct-1","nickname":"小店"})"};
    // "/api/overview?days=" is 19 characters, so substr(19) is the number. Days N gives N rows
    // ["day-1","1"] through ["day-N","N"] and a total of N(N+1)/2; for example, days=7 gives 28.
    if (path.starts_with("/api/overview?days=")) {
        int days = std::stoi(path.substr(19));
        Json daily = Json::array();
        for (int d = 1; d <= days; ++d) daily.push_back({"day-" + std::to_string(d), std::to_string(d)});
        return {.content_type = "application/json",
                .body = Json{{"period", std::to_string(days) + " days"}, {"total", std::to_string(days * (days + 1) / 2)},
                             {"daily", daily}}
                            .dump()};
    }
    return {.status = 404, .body = "missing"};
}

// Opens `platform`'s view (the service may still be starting) and gives its label.
std::string open_platform(shell::App& app, std::string const& view, std::string const& platform) {
    // Opens with identity "me", retrying while the service starts, and expects the value to be
    // exactly {ok: true}. The label is returned even when opening failed, and the EXPECTs report
    // the failure.
    Json opened;
    bool ok = eventually([&] {
        opened = browse(app, {{"action", "open"}, {"view_id", view}, {"identity", "me"}, {"platform", platform},
                              {"bounds", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}}});
        return opened["ok"] == true;
    });
    EXPECT_TRUE(ok) << opened.dump();
    EXPECT_EQ(opened["value"], (Json{{"ok", true}}));
    return "marketing-" + view;
}

// Repeats the action while it answers "running", for at most a minute; gives the last answer.
Json drive_sync(shell::App& app, std::string const& view, std::string const& action, int* runs) {
    // The answer that means "still running" is exactly {ok:true, value:{ok:true, sync:"running"}},
    // and any other answer, success or error, ends the loop. runs counts the calls, with a 60 s
    // bound.
    Json answer;
    *runs = 0;
    test_env::eventually([&] {
        ++*runs;
        answer = browse(app, {{"action", action}, {"view_id", view}, {"identity", "me"}});
        return answer != Json{{"ok", true}, {"value", {{"ok", true}, {"sync", "running"}}}};
    }, 60s, 20ms);
    return answer;
}

// Both script forms read the fixture API from inside the page and are polled until complete.
TEST_F(BrowserWebKit, FunctionAndSelfInvokingScriptsSynchroniseUntilTheServiceHasTheReport) {
    FixtureServer platform("127.0.0.1", 443, data_route, (g_dir / "server.pem").string(), (g_dir / "server.key").string());
    ASSERT_TRUE(platform.listening());
    StandInService service;
    int code = run_app([&](shell::App& app) {
        // douyin gets the function form and jd the self-invoking form; no other key has a script.
        manage_browser(app, service, [](std::string_view key) -> std::optional<std::string_view> {
            if (key == "douyin") return kFunctionFixture;
            if (key == "jd") return kSelfFixture;
            return std::nullopt;
        });

        // A function-form script over both periods: 7 days held, then 30 days, posted together.
        std::string const view = "67e55044-10b1-426f-9247-bb680e5fe0c8";
        auto label = open_platform(app, view, "douyin");
        int runs = 0;
        // sync_periods reads 7 days, then 30 days, and answers with both captures together.
        auto periods = drive_sync(app, view, "sync_periods", &runs);
        ASSERT_EQ(periods["ok"], true) << periods.dump();
        EXPECT_GE(runs, 3);  // at least: page not ready or running, 7 days complete, 30 days complete
        auto const& reply = periods["value"];
        EXPECT_EQ(reply["action"], "capture-periods");
        EXPECT_EQ(reply["platform"], "douyin");
        ASSERT_EQ(reply["captures"].size(), 2u);
        EXPECT_EQ(reply["captures"][0]["period"], "7 days");
        EXPECT_EQ(reply["captures"][0]["name"], "小店");
        // 28 is 1 + 2 + ... + 7, the overview total for days=7.
        EXPECT_EQ(reply["captures"][0]["text"], "观看数: 28");
        EXPECT_EQ(reply["captures"][0]["tables"][0]["rows"].size(), 7u);
        EXPECT_EQ(reply["captures"][1]["period"], "30 days");
        EXPECT_EQ(reply["captures"][1]["tables"][0]["rows"].size(), 30u);
        EXPECT_EQ(reply["captures"][1]["tables"][0]["headers"], (Json{"日期", "观看数"}));
        // Each period's overview was read exactly once, even though it was polled several times.
        EXPECT_EQ(platform.requests("shop.test/api/overview?days=7"), 1);
        EXPECT_EQ(platform.requests("shop.test/api/overview?days=30"), 1);
        // After both periods were read, no slot remains in the page.
        EXPECT_EQ(evaluate_text(app, label, "typeof window.__tavrelinAnalyticsSync"), "undefined");
        // 30 days are refused for a self-invoking platform, and periods of jd are unsupported.
        auto refused = browse(app, {{"action", "sync"}, {"view_id", view}, {"identity", "me"}, {"days", 14}});
        EXPECT_EQ(refused["value"], (Json{{"code", "unsupported"}}));

        // A self-invoking script, one capture.
        std::string const other = "0b1fa8f5-7b06-4f56-8d0c-5f0f6c2c1a11";
        // The jd view's open answer is checked inside open_platform.
        open_platform(app, other, "jd");
        auto synced = drive_sync(app, other, "sync", &runs);
        ASSERT_EQ(synced["ok"], true) << synced.dump();
        EXPECT_EQ(synced["value"]["action"], "capture");
        EXPECT_EQ(synced["value"]["platform"], "jd");
        ASSERT_EQ(synced["value"]["captures"].size(), 1u);
        EXPECT_EQ(synced["value"]["captures"][0]["period"], "7 days");
        EXPECT_EQ(synced["value"]["captures"][0]["tables"][0]["rows"].size(), 7u);
        // sync_periods on the jd view is answered with the unsupported code.
        auto periods_jd = browse(app, {{"action", "sync_periods"}, {"view_id", other}, {"identity", "me"}});
        EXPECT_EQ(periods_jd["value"], (Json{{"code", "unsupported"}}));
    });
    EXPECT_EQ(code, 0);
}

TEST_F(BrowserWebKit, ACaptureTakesTheVisibleTablesOfTheRenderedPage) {
    FixtureServer platform("127.0.0.1", 443, data_route, (g_dir / "server.pem").string(), (g_dir / "server.key").string());
    ASSERT_TRUE(platform.listening());
    StandInService service;
    int code = run_app([&](shell::App& app) {
        manage_browser(app, service);
        std::string const view = "67e55044-10b1-426f-9247-bb680e5fe0c8";
        open_platform(app, view, "shop");
        // The name and period come from the request and come back unchanged in the capture.
        auto captured = browse(app, {{"action", "capture"}, {"view_id", view}, {"identity", "me"}, {"name", "作品"},
                                     {"period", "近7天"}});
        ASSERT_EQ(captured["ok"], true) << captured.dump();
        auto const& shown = captured["value"]["captures"][0];
        EXPECT_EQ(shown["name"], "作品");
        EXPECT_EQ(shown["period"], "近7天");
        // The first table (its short row dropped, a cover for its first row) and the grid; hidden
        // tables, the duplicate and the table without a heading row are left out.
        Json const expected = Json::parse(R"([
          {"covers":["https://shop.test/cover.png",""],"headers":["作品 名称","观看"],"rows":[["第一","12"],["第二","3"]]},
          {"headers":["日期","数"],"rows":[["2026-12-12","5"]]}])");
        // Only the tables the existing comment describes are kept. "covers" holds one URL per row,
        // "" where a row has no image.
        EXPECT_EQ(shown["tables"], expected);
        EXPECT_NE(shown["text"].get<std::string>().find("overview"), std::string::npos);
        // The password input's value never reaches the captured text.
        EXPECT_EQ(shown["text"].get<std::string>().find("secret-value"), std::string::npos);
        // seen.body is what the service received, parsed as JSON; its snapshot carries the page's
        // title and address.
        auto seen = Json::parse(captured["value"]["seen"]["body"].get<std::string>());
        EXPECT_EQ(seen["snapshot"]["title"], "数据中心");
        EXPECT_EQ(seen["snapshot"]["url"], "https://shop.test/");

        // A report's tables replace the page's and its name is added.
        auto reported = browse(app, {{"action", "capture"}, {"view_id", view}, {"identity", "me"},
                                     {"report", {{"name", "报表"}, {"tables", Json::parse(R"([{"headers":["a"],"rows":[["1"]]}])")}}}});
        ASSERT_EQ(reported["ok"], true) << reported.dump();
        EXPECT_EQ(reported["value"]["captures"][0]["reportName"], "报表");
        EXPECT_EQ(reported["value"]["captures"][0]["tables"], Json::parse(R"([{"headers":["a"],"rows":[["1"]]}])"));
        // A report with an empty name is refused with the browser code.
        auto empty_name = browse(app, {{"action", "capture"}, {"view_id", view}, {"identity", "me"},
                                       {"report", {{"name", ""}, {"tables", Json::array()}}}});
        EXPECT_EQ(empty_name["value"], (Json{{"code", "browser"}}));
    });
    EXPECT_EQ(code, 0);
}

// ---- the platforms' own scripts, end to end ----

// The Asia/Shanghai day `offset` days from today, as "YYYY-MM-DD".
std::string shanghai_day(int offset) {
    // Adds 8 hours and formats in UTC, which gives the Asia/Shanghai calendar date with no
    // time-zone lookup. At 17:00 UTC it is already 01:00 the next day in Shanghai, so offset 0
    // gives the next UTC date.
    std::time_t at = std::time(nullptr) + 8 * 3600 + std::time_t(offset) * 86400;
    std::tm parts{};
    ::gmtime_r(&at, &parts);
    // 16 bytes hold "YYYY-MM-DD" and its terminating NUL, which take 11.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// pinduoduo's page client: its requests go to the fixture server as GETs of the same path.
constexpr char kMerchantPage[] = R"(<!doctype html><meta charset="utf-8"><title>商家后台</title><p>数据</p>
<script>setTimeout(() => {
  const ask = (path, params) => fetch(path + "?" + new URLSearchParams({ page: String(params.pageNum || 0) }))
    .then((r) => r.json());
  window.__mms = { fetch: { get: ask, post: ask } };
}, 50);</script>)";

// Both platforms on shop.test: "/" leads to douyin's data page; pinduoduo's script goes on to its own.
Answer platforms_route(std::string const& host, std::string const& path) {
    // Only shop.test answers; any other host gets 404.
    if (host != "shop.test") return {.status = 404, .body = "missing"};
    auto json = [](Json const& value) { return Answer{.content_type = "application/json", .body = value.dump()}; };
    // The query is stripped for matching, so /api/x?page=0 and /api/x take the same route. The
    // server still counts requests by the full path, as the pinduoduo checks show.
    auto const route = path.substr(0, path.find('?'));
    // "/" redirects to douyin's data page, which becomes the snapshot's URL.
    if (route == "/") return {.status = 302, .headers = {{"Location", "/creator-micro/data-center/operation"}}};
    if (route == "/creator-micro/data-center/operation")
        return {.body = "<!doctype html><meta charset=\"utf-8\"><title>创作者中心</title><p>数据中心</p>"};
    if (route == "/web/api/media/user/info/")
        return json({{"status_code", 0}, {"user", {{"uid", "u-100"}, {"nickname", " 小店主 "}, {"total_favorited", 4321}}}});
    if (route == "/janus/douyin/creator/data/overview/dashboard") {
        Json trends = Json::array();
        // 30 days of trend ending yesterday, each with its date written without dashes (YYYYMMDD)
        // and the value "5".
        for (int offset = -30; offset <= -1; ++offset) {
            auto day = shanghai_day(offset);
            std::erase(day, '-');
            trends.push_back({{"date_time", day}, {"value", "5"}});
        }
        return json({{"status_code", 0},
                     {"metrics", {{{"english_metric_name", "play_cnt"}, {"metric_value", "700"}, {"trends", trends}},
                                  {{"english_metric_name", "digg_cnt"}, {"metric_value", 35}}}}});
    }
    if (route == "/janus/douyin/creator/data/overview/dashboard/fans")
        return json({{"status_code", 0}, {"metrics", {{{"english_metric_name", "total_fans_cnt"}, {"metric_value", "900"}}}}});
    if (route == "/web/api/creator/item/list") {
        // One item published two days ago, in Unix seconds; the capture shows it as that Shanghai
        // day.
        Json item = {{"id", "w-1"}, {"create_time", std::time(nullptr) - 2 * 86400}, {"description", "作品一"},
                     {"metrics", {{"view_count", 10}, {"like_count", "2"}, {"comment_count", 1}, {"share_count", 0}}},
                     {"cover", {{"url_list", {"https://shop.test/w-1.jpg"}}}}};
        return json({{"status_code", 0}, {"has_more", false}, {"items", {item}}});
    }
    if (route == "/sycm/evaluation/overview") return {.body = kMerchantPage};
    // Seven days ending yesterday, computed for every route from here on.
    Json period = Json::array();
    for (int offset = -7; offset <= -1; ++offset) period.push_back(shanghai_day(offset));
    if (route == "/earth/api/mallInfo/commonMallInfo") return json({{"mall_id", 8800}, {"mall_name", " 拼店 "}});
    // The ready time is yesterday in both answers, once as a bare JSON string and once as an
    // object.
    if (route == "/sydney/api/mallInfo/queryMallDataPageReadyTime") return json(shanghai_day(-1));
    if (route == "/sydney/api/mallFlow/queryMallFlowOverViewReadyTime") return json({{"readyTime", shanghai_day(-1)}});
    if (route == "/sydney/api/mallTrade/queryMallTradeList") {
        Json days = Json::array();
        for (auto const& day : period)
            days.push_back({{"stateDate", day}, {"payOrdrAmt", "100"}, {"payOrdrCnt", 2}, {"payOrdrUsrCnt", 1}});
        return json({{"dayList", days}});
    }
    if (route == "/sydney/api/mallFlow/queryMallFlowOverViewList") {
        Json list = Json::array();
        for (auto const& day : period) list.push_back({{"statDate", day}, {"uv", 10}, {"pv", 20}});
        return json({{"list", list}});
    }
    if (route == "/sydney/api/mallFlow/queryMallFlowOverView") return json({{"payUvRto", "0.1"}});
    if (route == "/sydney/api/goodsDataShow/queryGoodsDetailVOList")
        return json({{"totalNum", 1},
                     {"goodsDetailList", {{{"goodsId", "11"}, {"goodsName", "好物"}, {"payOrdrAmt", "10.5"},
                                           {"payOrdrGoodsQty", 2}, {"goodsVcr", "0.5"}}}}});
    return {.status = 404, .body = "missing"};
}

TEST_F(BrowserWebKit, ThePlatformsOwnScriptsSynchroniseUntilTheServiceHasTheReport) {
    FixtureServer platform("127.0.0.1", 443, platforms_route, (g_dir / "server.pem").string(),
                           (g_dir / "server.key").string());
    ASSERT_TRUE(platform.listening());
    StandInService service;
    int code = run_app([&](shell::App& app) {
        manage_browser(app, service, [](std::string_view key) -> std::optional<std::string_view> {
            if (key == "douyin") return joined::script_douyin;
            if (key == "pinduoduo") return joined::script_pinduoduo;
            return std::nullopt;
        });
        // Yesterday is the last day of every period read in this test.
        std::string const last = shanghai_day(-1);

        // douyin: a function of the days.
        std::string const view = "67e55044-10b1-426f-9247-bb680e5fe0c8";
        open_platform(app, view, "douyin");
        int runs = 0;
        auto synced = drive_sync(app, view, "sync", &runs);
        ASSERT_EQ(synced["ok"], true) << synced.dump();
        EXPECT_GE(runs, 2);  // at least: running, then complete
        EXPECT_EQ(synced["value"]["action"], "capture");
        EXPECT_EQ(synced["value"]["platform"], "douyin");
        ASSERT_EQ(synced["value"]["captures"].size(), 1u);
        auto const& shown = synced["value"]["captures"][0];
        EXPECT_EQ(shown["name"], "小店主");
        // The period runs from 7 days ago to yesterday, joined by " 至 ".
        EXPECT_EQ(shown["period"], shanghai_day(-7) + " 至 " + last);
        // The nickname is trimmed of its spaces; the text lists the plays, likes, fans and total
        // likes from the answers above.
        EXPECT_EQ(shown["text"], "观看数: 700\n点赞数: 35\n粉丝总数: 900\n累计获赞: 4321");
        ASSERT_EQ(shown["tables"].size(), 2u);
        EXPECT_EQ(shown["tables"][0]["headers"], (Json{"日期", "观看数"}));
        ASSERT_EQ(shown["tables"][0]["rows"].size(), 7u);  // the 30 days of the series cut to the period
        // The last row is yesterday, with the trend's value 5.
        EXPECT_EQ(shown["tables"][0]["rows"][6], (Json{last, "5"}));
        EXPECT_EQ(shown["tables"][1], (Json{{"covers", {"https://shop.test/w-1.jpg"}},
                                            {"headers", {"作品名称", "发布时间", "观看", "点赞", "评论", "分享"}},
                                            {"rows", {{"作品一", shanghai_day(-2), "10", "2", "1", "0"}}}}));
        auto seen = Json::parse(synced["value"]["seen"]["body"].get<std::string>());
        EXPECT_EQ(seen["snapshot"]["url"], "https://shop.test/creator-micro/data-center/operation");
        EXPECT_EQ(seen["snapshot"]["title"], "创作者中心");
        EXPECT_EQ(platform.requests("shop.test/web/api/media/user/info/"), 2);  // before and after the reading
        EXPECT_EQ(platform.requests("shop.test/janus/douyin/creator/data/overview/dashboard"), 1);
        EXPECT_EQ(platform.requests("shop.test/janus/douyin/creator/data/overview/dashboard/fans?recent_days=7"), 1);

        // pinduoduo: self-invoking, through the page's own client.
        std::string const other = "0b1fa8f5-7b06-4f56-8d0c-5f0f6c2c1a11";
        open_platform(app, other, "pinduoduo");
        auto merchant = drive_sync(app, other, "sync", &runs);
        ASSERT_EQ(merchant["ok"], true) << merchant.dump();
        EXPECT_EQ(merchant["value"]["platform"], "pinduoduo");
        ASSERT_EQ(merchant["value"]["captures"].size(), 1u);
        auto const& report = merchant["value"]["captures"][0];
        EXPECT_EQ(report["name"], "拼店");
        EXPECT_EQ(report["period"], shanghai_day(-7) + " 至 " + last);
        // 700 is 7 days × 100, 14 is 7 × 2 orders, 10.00% comes from payUvRto 0.1, 140 is 7 × 20
        // page views, and 2 and 1 come from the goods list.
        EXPECT_EQ(report["text"], "成交金额: 700\n成交订单数: 14\n成交转化率: 10.00%\n浏览量: 140\n成交商品件数: 2\n有表现商品数: 1");
        ASSERT_EQ(report["tables"].size(), 6u);  // five daily tables and the products
        EXPECT_EQ(report["tables"][0]["headers"], (Json{"日期", "成交金额"}));
        EXPECT_EQ(report["tables"][0]["rows"].size(), 7u);
        // goodsVcr "0.5" shows as "50.00%"; fields the answer lacks stay "".
        EXPECT_EQ(report["tables"][5]["rows"], (Json{{"11", "好物", "10.5", "", "", "2", "", "", "50.00%", ""}}));
        auto merchant_seen = Json::parse(merchant["value"]["seen"]["body"].get<std::string>());
        EXPECT_EQ(merchant_seen["snapshot"]["url"], "https://shop.test/sycm/evaluation/overview");
        EXPECT_EQ(platform.requests("shop.test/sycm/evaluation/overview"), 1);
        // The mall info was read twice, each time with page=0, because the page client sends
        // pageNum or 0.
        EXPECT_EQ(platform.requests("shop.test/earth/api/mallInfo/commonMallInfo?page=0"), 2);
        // The goods list was asked for its first page once.
        EXPECT_EQ(platform.requests("shop.test/sydney/api/goodsDataShow/queryGoodsDetailVOList?page=1"), 1);
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
