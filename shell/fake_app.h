// A headless window shell that records what the program asks of it, for tests and benchmarks.
// Posted functions wait in a queue until the test calls run_pending(); every window operation is
// written to journal() as "op:label[:detail]", and any operation can be made to fail.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <deque>
#include <thread>

#include "shell/app.h"

namespace shell {

class FakeApp;

class FakeWindow final : public Window {
public:
    FakeWindow(FakeApp& app, WindowSettings settings);
    [[nodiscard]] std::string const& label() const override { return m_settings.label; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<void> set_title(std::string_view title) override;
    Result<void> set_icon(Image const& icon) override;
    Result<void> start_drag() override;
    void eval_script(std::string_view script) override;
    [[nodiscard]] bool visible() const override { return m_visible; }

    [[nodiscard]] WindowSettings const& settings() const { return m_settings; }

private:
    Result<void> record(std::string_view op, std::string_view detail = {});
    FakeApp& m_app;
    WindowSettings m_settings;
    bool m_visible = true;
};

class FakeApp final : public App {
public:
    // With no executor given, async work queues in a ManualExecutor that the test drains.
    explicit FakeApp(std::unique_ptr<tavrelin_core::Executor> executor = nullptr);

    [[nodiscard]] bool is_main_thread() const override { return std::this_thread::get_id() == m_main_thread; }
    void post(std::function<void()> fn) override;
    [[nodiscard]] tavrelin_core::Executor& executor() override { return *m_executor; }
    [[nodiscard]] Window* window(std::string_view label) override;
    Result<void> create_window(WindowSettings const& settings) override;
    void emit(std::string_view event, Json payload) override;
    void request_exit(int code) override;

    // Test controls.
    std::size_t run_pending();
    [[nodiscard]] std::vector<std::string> journal() const;
    void clear_journal();
    void fail(std::string op, std::string error);  // op as in the journal, e.g. "show" or "create_window"
    [[nodiscard]] FakeWindow* fake_window(std::string_view label);
    [[nodiscard]] tavrelin_core::ManualExecutor* manual_executor() { return m_manual; }
    [[nodiscard]] std::optional<int> exit_code() const { return m_exit_code; }

private:
    friend class FakeWindow;
    Result<void> record(std::string entry, std::string_view op);

    std::thread::id m_main_thread;
    std::unique_ptr<tavrelin_core::Executor> m_executor;
    tavrelin_core::ManualExecutor* m_manual = nullptr;
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_posted;
    std::vector<std::string> m_journal;
    std::map<std::string, std::string, std::less<>> m_failures;
    std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> m_windows;
    std::optional<int> m_exit_code;
};

}  // namespace shell
