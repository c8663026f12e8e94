#include "shell/fake_app.h"

namespace shell {

FakeWindow::FakeWindow(FakeApp& app, WindowSettings settings) : m_app(app), m_settings(std::move(settings)) {}

Result<void> FakeWindow::record(std::string_view op, std::string_view detail) {
    std::string entry = std::string(op) + ":" + m_settings.label;
    if (!detail.empty()) entry += ":" + std::string(detail);
    return m_app.record(std::move(entry), op);
}

Result<void> FakeWindow::show() {
    TRY(record("show"));
    m_visible = true;
    return {};
}
Result<void> FakeWindow::hide() {
    TRY(record("hide"));
    m_visible = false;
    return {};
}
Result<void> FakeWindow::unminimize() { return record("unminimize"); }
Result<void> FakeWindow::set_focus() { return record("set_focus"); }
Result<void> FakeWindow::set_title(std::string_view title) {
    TRY(record("set_title", title));
    m_settings.title = title;
    return {};
}
Result<void> FakeWindow::set_icon(Image const& icon) {
    TRY(record("set_icon", std::to_string(icon.width) + "x" + std::to_string(icon.height)));
    m_settings.icon = icon;
    return {};
}
Result<void> FakeWindow::start_drag() { return record("start_drag"); }
void FakeWindow::eval_script(std::string_view script) { (void)record("eval", script); }

FakeApp::FakeApp(std::unique_ptr<tavrelin_core::Executor> executor) : m_main_thread(std::this_thread::get_id()) {
    if (!executor) {
        auto manual = std::make_unique<tavrelin_core::ManualExecutor>();
        m_manual = manual.get();
        executor = std::move(manual);
    }
    m_executor = std::move(executor);
}

void FakeApp::post(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(fn));
}

std::size_t FakeApp::run_pending() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(m_mutex);
            if (m_posted.empty()) return ran;
            fn = std::move(m_posted.front());
            m_posted.pop_front();
        }
        fn();
        ++ran;
    }
}

Window* FakeApp::window(std::string_view label) { return fake_window(label); }

FakeWindow* FakeApp::fake_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

Result<void> FakeApp::create_window(WindowSettings const& settings) {
    TRY(record("create_window:" + settings.label, "create_window"));
    std::lock_guard lock(m_mutex);
    if (m_windows.contains(settings.label)) return tavrelin_core::fail("a window labelled " + settings.label + " exists");
    m_windows.emplace(settings.label, std::make_unique<FakeWindow>(*this, settings));
    return {};
}

void FakeApp::emit(std::string_view event, Json payload) {
    (void)record("emit:" + std::string(event) + ":" + tavrelin_core::to_json_text(payload), "emit");
}

void FakeApp::request_exit(int code) {
    post([this, code] {
        (void)record("exit:" + std::to_string(code), "exit");
        m_exit_code = code;
    });
}

Result<void> FakeApp::record(std::string entry, std::string_view op) {
    std::lock_guard lock(m_mutex);
    m_journal.push_back(std::move(entry));
    if (auto failure = m_failures.find(op); failure != m_failures.end())
        return tavrelin_core::fail(failure->second);
    return {};
}

std::vector<std::string> FakeApp::journal() const {
    std::lock_guard lock(m_mutex);
    return m_journal;
}

void FakeApp::clear_journal() {
    std::lock_guard lock(m_mutex);
    m_journal.clear();
}

void FakeApp::fail(std::string op, std::string error) {
    std::lock_guard lock(m_mutex);
    m_failures[std::move(op)] = std::move(error);
}

}  // namespace shell
