// The platform view: one child web view over the main window in which the user signs in to an
// outside merchant or creator platform. Builds it on its profile's own data store, places it on
// the page's rectangle, decides what it may load, which pop-ups it follows and which downloads it
// keeps, runs scripts in it, waits for its pages to load and clears its sign-in.
//
//     auto page = TRY(marketing_webview::create(env, "marketing-" + view_id, url, profile_id, folder, domains, bounds));
//     TRY(marketing_webview::place(env, page.label, bounds));
//     auto value = TRY(marketing_webview::evaluate(env, page.label, script));
//
// Every failure is one of two code texts: "bounds" (an unusable rectangle) and "browser", except
// that create() refusing the view's store folder answers the reason (see web_store.h), which
// callers report as a "browser" failure with that detail.
// Threads: the operations block their caller (for up to 10 seconds) and are called from the
// blocking pool, never from the main thread, whose work they wait for. The view's handlers run on
// the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/net/url.h"
#include "core/runtime/clock.h"
#include "core/runtime/notifier.h"
#include "core/runtime/runtime.h"
#include "core/text/json.h"
#include "shell/web_view_host.h"

namespace marketing_webview {

using tavrelin_core::Json;
using tavrelin_core::Result;

inline constexpr std::string_view kBoundsError = "bounds";
inline constexpr std::string_view kBrowserError = "browser";

inline constexpr std::chrono::seconds kWait{10};               // script result, page load, sign-in erasure
inline constexpr std::chrono::milliseconds kCookiePoll{50};
inline constexpr std::size_t kMaxScriptResultBytes = 700'000;
inline constexpr double kMinimumSide = 1;                      // logical points
inline constexpr std::string_view kReportFolderPrefix = "Tavrelin-report-";
inline constexpr std::string_view kMainLabel = "main";

// Where the view goes, in logical points from the top-left corner of the main window's content.
struct Bounds {
    double x = 0, y = 0, width = 0, height = 0;
};

// Reads a rectangle written as {x, y, width, height} (each key once; other keys ignored) or as an
// array of exactly four numbers. The error is the JSON reader's text, naming "struct Bounds".
[[nodiscard]] Result<Bounds> read_bounds(Json const& value);

// The platform hosts the handlers know by name. Build settings; tests give their own.
struct PlatformHosts {
    std::string douyin_domain;
    std::string douyin_captcha_host;
};
[[nodiscard]] PlatformHosts const& built_platform_hosts();

// What the operations need of the program: the web-view host, the runtime for the tasks the
// handlers start, the clock the waits run on, and the platform hosts.
struct Environment {
    shell::WebViewHost& host;
    tavrelin_core::Executor& executor;
    std::shared_ptr<tavrelin_core::Clock> clock;
    PlatformHosts hosts;
};

// One live platform view. Dropping it does not close the view.
struct Page {
    std::string label;
    std::shared_ptr<std::atomic<bool>> loaded;
    // Woken by each finished load; keeps one wake-up given while nobody waits, for the next waiter.
    std::shared_ptr<tavrelin_core::Notifier> notifier;
};

// The navigation rule: exactly "about:blank", or an https URL without credentials on port 443
// whose host is one of `domains` or ends with "." followed by one of them (byte for byte; each
// entry is compared in its ASCII form, lower-cased and in punycode, as hosts are read).
[[nodiscard]] bool navigation_allowed(tavrelin_core::net::Url const& url, std::vector<std::string> const& domains);

// The 16-byte store identifier of a profile id of exactly 64 hexadecimal digits; none otherwise.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> store_identifier(std::string_view profile_id);

// The view's handlers as create() installs them (exposed for tests of their decisions).
[[nodiscard]] shell::ChildViewHandlers make_handlers(Environment const& env, std::string const& label,
                                                     std::vector<std::string> const& domains, Page const& page);

// Builds the view on the main window, its store in `data_folder` (made 0700 with its parent
// folder when missing, and refused when anything in it is a link or a special file), and places
// it. See the steps in marketing_webview.cpp.
[[nodiscard]] Result<Page> create(Environment const& env, std::string const& label,
                                  tavrelin_core::net::Url const& first_url, std::string_view profile_id,
                                  std::filesystem::path const& data_folder, std::vector<std::string> domains,
                                  Bounds const& bounds);

// Places the view on the rectangle clamped to the main window, or hides it (no rectangle, or one
// smaller than 1 point after clamping).
[[nodiscard]] Result<void> place(Environment const& env, std::string const& label, std::optional<Bounds> const& bounds);

// Where a script runs: in the page's own world (where the page's scripts and what they leave are
// within reach), or in a world of its own that shares only the document, so that nothing the page
// changes in its built-ins alters what the script does.
enum class ScriptWorld { Page, Isolated };
inline constexpr std::string_view kIsolatedWorld = "tavrelin-reader";

// Runs a script, one expression, in the view and reads its value: at most 10 seconds, 700,000
// bytes of JSON text. The page turns the value into text and hands back none longer than 700,000
// code units, so a larger value never leaves it.
[[nodiscard]] Result<Json> evaluate(Environment const& env, std::string const& label, std::string const& script,
                                    ScriptWorld world = ScriptWorld::Page);

// Waits until the page's latest load has finished, at most 10 seconds.
[[nodiscard]] Result<void> ready(Environment const& env, Page const& page);

// Clears everything the view's store keeps, then waits until its cookie list is empty, within 10 s.
[[nodiscard]] Result<void> clear_login(Environment const& env, std::string const& label);

}  // namespace marketing_webview
