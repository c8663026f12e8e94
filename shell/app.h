// The application handle: what the program asks of the window shell. Backends: shell/gtk (the real
// GTK/WebKitGTK one) and shell/fake_app.h (records every call, for headless tests).
//
// Threads: post() may be called from any thread; everything that touches a window or a web view
// runs on the main thread only (post to get there).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/state_registry.h"

namespace shell {

using tavrelin_core::Json;
using tavrelin_core::Result;

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// Where a window's web view loads its page from.
struct WindowContent {
    std::string url;  // an absolute URL; the application's own pages use its origin
};

struct WindowSettings {
    std::string label;  // of the window and of its web view
    WindowContent content;
    std::string title;
    int width = 0, height = 0;          // inner size, logical pixels
    int min_width = 0, min_height = 0;  // minimum inner size
    std::string initialization_script;  // runs in the top frame before the page's own scripts
    std::optional<Image> icon;
    // Title-bar fields kept from the window model; GTK windows keep their normal decorations.
    bool transparent_title_bar = false;
    int buttons_x = 0, buttons_y = 0;
};

// A native window with its web view. Main thread only.
class Window {
public:
    virtual ~Window() = default;
    [[nodiscard]] virtual std::string const& label() const = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> set_title(std::string_view title) = 0;
    virtual Result<void> set_icon(Image const& icon) = 0;
    // Starts a native move of the window with the pointer (from the last button press).
    virtual Result<void> start_drag() = 0;
    // Runs a script in the window's web view; fire and forget.
    virtual void eval_script(std::string_view script) = 0;
    [[nodiscard]] virtual bool visible() const = 0;
};

class App {
public:
    virtual ~App() = default;

    [[nodiscard]] virtual bool is_main_thread() const = 0;
    // Queues fn to run on the main thread, in FIFO order with every other posted function.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn at once when already on the main thread, else posts it.
    void run_on_main(std::function<void()> fn) {
        if (is_main_thread()) fn();
        else post(std::move(fn));
    }

    [[nodiscard]] StateRegistry& state() { return m_state; }
    [[nodiscard]] virtual tavrelin_core::Executor& executor() = 0;

    // Main thread only.
    [[nodiscard]] virtual Window* window(std::string_view label) = 0;
    virtual Result<void> create_window(WindowSettings const& settings) = 0;

    // Sends an event to the listeners of the main web view's page; from any thread.
    virtual void emit(std::string_view event, Json payload) = 0;

    // Ends the event loop through the normal exit path (exit-requested, then exit); from any thread.
    virtual void request_exit(int code) = 0;

private:
    StateRegistry m_state;
};

}  // namespace shell
