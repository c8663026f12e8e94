// Web views that show outside pages: child views laid over a window's own web view, each on a
// persistent web data store of its own. They get none of the application's page machinery: no
// command bridge, no injected globals, no application scheme. What a view may load, which pop-ups
// it follows and which downloads it keeps is decided by handlers the caller gives at creation.
//
// Backends: shell/gtk (WebKitGTK; views are overlay children of the window) and
// shell/fake_web_view_host.h (records every call, for headless tests).
//
// Threads: every member waits for the main thread, so it is called from a thread that may wait
// (the blocking pool), never from the main thread's own handlers nor from a worker, where it is
// refused with an error (App::call_on_main). Handlers are called on the main thread. Callbacks of
// evaluate, clear_data and cookie_count may come on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace shell {

using tavrelin_core::Result;

enum class LoadEvent { Started, Finished };

// What a child view asks its owner. Each handler may be empty (then: allow nothing, keep nothing).
struct ChildViewHandlers {
    std::function<void(LoadEvent)> on_load;
    // Every navigation of the view (its frames' too): true lets it happen.
    std::function<bool(std::string const& url)> on_navigation;
    // A page asked for a new window; the window itself is always refused by the host.
    std::function<void(std::string const& url)> on_new_window;
    // A download wants to start: its source URL and the path the host proposes (the download folder
    // joined with a single-component file name). The answer is the destination; none cancels it
    // without a report.
    std::function<std::optional<std::string>(std::string const& source_url, std::string const& proposed_path)>
        on_download;
    // A download that was allowed has ended.
    std::function<void(bool succeeded)> on_download_finished;
};

struct ChildViewSpec {
    std::string label;
    std::string url;       // the first address
    std::string data_dir;  // the view's persistent store; one store per folder, shared by its views
    std::array<std::uint8_t, 16> store_id{};  // a second name of the store, where the backend has one
    ChildViewHandlers handlers;
};

// Where and how a script runs in a view.
struct ScriptRun {
    // Empty: the page's own script world, whose objects the page's scripts share and may replace.
    // Otherwise an isolated world of that name: the same document, but script objects of its own.
    std::string world;
    // The longest JSON text of the value, in UTF-16 code units, that may come back.
    std::size_t max_json_units = 0;
};

// A window's inner size in physical pixels and its scale factor: physical pixels per logical point,
// the unit of its own page's coordinates (the page may be zoomed with the desktop's text scale).
struct InnerSize {
    double width = 0;
    double height = 0;
    double scale = 1;
};

class WebViewHost {
public:
    virtual ~WebViewHost() = default;

    [[nodiscard]] virtual bool window_exists(std::string_view window_label) = 0;
    // A web view of that label: a window's own view or a child view.
    [[nodiscard]] virtual bool webview_exists(std::string_view label) = 0;
    [[nodiscard]] virtual Result<InnerSize> inner_size(std::string_view window_label) = 0;
    // Makes the window's own web view keep filling the window while child views lie over it.
    virtual Result<void> set_autoresize(std::string_view webview_label) = 0;

    // Adds a child view over the window's own view at a logical position and size; it starts
    // loading child.url. The store folder must exist (the caller makes it, with its mode).
    virtual Result<void> add_child_view(std::string_view window_label, ChildViewSpec child, double x, double y,
                                        double width, double height) = 0;
    virtual Result<void> set_position(std::string_view label, double x, double y) = 0;
    virtual Result<void> set_size(std::string_view label, double width, double height) = 0;
    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> hide(std::string_view label) = 0;
    virtual Result<void> close(std::string_view label) = 0;
    virtual Result<void> reload(std::string_view label) = 0;
    virtual Result<void> load_uri(std::string_view label, std::string const& url) = 0;

    // Runs a script, one expression, in the view's page; `done` gets its value as JSON text, or none
    // when the script threw, its value has no JSON form, or that text is longer than the run allows.
    // The value is turned into text inside the page, so nothing longer ever leaves it. A failure to
    // hand the script over is the error; `done` may then never be called.
    virtual Result<void> evaluate(std::string_view label, std::string const& script, ScriptRun const& run,
                                  std::function<void(std::optional<std::string> json)> done) = 0;
    // Clears everything the view's store keeps (cookies, storage, caches).
    virtual Result<void> clear_data(std::string_view label, std::function<void(Result<void>)> done) = 0;
    // The number of cookies the view's store holds.
    virtual Result<void> cookie_count(std::string_view label, std::function<void(Result<std::size_t>)> done) = 0;
};

}  // namespace shell
