// A headless window shell that records what the program asks of it, for tests and benchmarks.
// Posted functions wait in a queue until the test calls run_pending() (or run() drains them); every
// window, tray and menu operation is written to journal() as "op:label[:detail]", and any operation
// can be made to fail.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/app.h"
#include "shell/fake_web_view_host.h"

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
    void on_close_requested(std::function<bool()> handler) override { m_on_close = std::move(handler); }
    void destroy() override;

    [[nodiscard]] WindowSettings const& settings() const { return m_settings; }
    [[nodiscard]] bool destroyed() const { return m_destroyed; }
    // What the close button does: asks the handler, and closes unless it keeps the window open.
    void request_close();

private:
    Result<void> record(std::string_view op, std::string_view detail = {});
    FakeApp& m_app;
    WindowSettings m_settings;
    bool m_visible = true;
    bool m_destroyed = false;
    std::function<bool()> m_on_close;
};

class FakeTray final : public Tray {
public:
    FakeTray(FakeApp& app, TraySettings settings) : m_app(app), m_settings(std::move(settings)) {}
    Result<void> set_image(std::optional<Image> const& image, bool is_template) override;
    Result<void> set_tooltip(std::string_view tooltip) override;
    Result<void> set_menu(Menu const& menu) override;
    [[nodiscard]] TraySettings const& settings() const { return m_settings; }
    // Simulates the user: a tray event, or a click on a menu item.
    void raise(TrayEvent event) const;
    void click(std::string const& menu_item_id) const;

private:
    FakeApp& m_app;
    TraySettings m_settings;
};

// Answers dialogs with what the test queued, in order for each kind of dialog. Like the real one it
// shows (journal "dialog_open:<title>", "dialog_save:<suggested name>", "dialog_message:<message>")
// and answers on the main thread, so nothing happens until the test runs what was posted. A dialog
// with no answer queued, or whose op was made to fail, answers an error.
class FakeDialogs final : public Dialogs {
public:
    explicit FakeDialogs(FakeApp& app) : m_app(app) {}
    void open(OpenDialogOptions options, Done<PickedPaths> done) override;
    void save(SaveDialogOptions options, Done<SavePath> done) override;
    void message(MessageDialogOptions options, Done<bool> done) override;

    // Test controls: the next answers, and the options of every dialog shown so far.
    void answer_open(Result<PickedPaths> answer);
    void answer_save(Result<SavePath> answer);
    void answer_message(Result<bool> answer);
    [[nodiscard]] std::vector<OpenDialogOptions> opened() const;
    [[nodiscard]] std::vector<SaveDialogOptions> saved() const;
    [[nodiscard]] std::vector<MessageDialogOptions> messages() const;

protected:
    [[nodiscard]] bool on_main_thread() const override;

private:
    template <class T>
    Result<T> next(std::deque<Result<T>>& answers);
    FakeApp& m_app;
    mutable std::mutex m_mutex;
    std::deque<Result<PickedPaths>> m_open_answers;
    std::deque<Result<SavePath>> m_save_answers;
    std::deque<Result<bool>> m_message_answers;
    std::vector<OpenDialogOptions> m_opened;
    std::vector<SaveDialogOptions> m_saved;
    std::vector<MessageDialogOptions> m_messages;
};

class FakeApp final : public App {
public:
    // With no executor given, async work queues in a ManualExecutor that the test drains.
    explicit FakeApp(std::unique_ptr<tavrelin_core::Executor> executor = nullptr);

    [[nodiscard]] bool is_main_thread() const override { return std::this_thread::get_id() == m_main_thread; }
    void post(std::function<void()> fn) override;
    [[nodiscard]] tavrelin_core::Executor& executor() override { return *m_executor; }
    Result<void> reveal() override { return record("reveal", "reveal"); }
    [[nodiscard]] Window* window(std::string_view label) override;
    Result<void> create_window(WindowSettings const& settings) override;
    void emit(std::string_view event, Json payload) override;
    Result<void> create_tray(TraySettings settings) override;
    [[nodiscard]] Tray* tray(std::string_view id) override;
    Result<void> set_app_menu(Menu const& menu) override;
    // Journal "app_icon:none", or "app_icon:{width}x{height}" read from the PNG's header; bytes that
    // are not a PNG are recorded as "app_icon:undecodable" and refused.
    Result<void> set_application_icon(std::optional<std::vector<std::uint8_t>> const& png) override;
    [[nodiscard]] std::optional<Image> const& default_window_icon() const override { return m_default_icon; }
    void request_exit(int code) override;
    // Runs the setup step (when one was given), raises Ready, then runs posted functions until an
    // exit is requested; raises ExitRequested and Exit and returns the code (101 when setup fails).
    int run(std::function<void(App&, RunEvent const&)> on_event) override;

    [[nodiscard]] Autostart* autostart() override { return m_autostart.get(); }
    [[nodiscard]] Dialogs* dialogs() override { return m_dialogs.get(); }
    [[nodiscard]] WebViewHost* web_views() override { return m_web_views.get(); }

    // Test controls.
    void set_autostart(std::unique_ptr<Autostart> service) { m_autostart = std::move(service); }
    // Registers the scriptable dialogs service (once) and returns it.
    FakeDialogs& use_fake_dialogs();
    // Registers the recording web-view host (once) and returns it.
    FakeWebViewHost& use_fake_web_views();
    void set_setup(std::function<Result<void>(App&)> setup) { m_setup = std::move(setup); }
    void set_default_window_icon(std::optional<Image> icon) { m_default_icon = std::move(icon); }
    // Removes the tray icon with this id, as if the shell had none.
    void remove_tray(std::string_view id);
    std::size_t run_pending();
    // Drops what is queued without running it, as a shell whose loop has ended does.
    std::size_t drop_pending();
    // The PNG of the last set_application_icon, if it had one.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> application_icon() const;
    [[nodiscard]] std::size_t queued() const;  // posted functions waiting to run
    [[nodiscard]] std::vector<std::string> journal() const;
    void clear_journal();
    void fail(std::string op, std::string error);  // op as in the journal, e.g. "show" or "create_window"
    // The live window with that label; a destroyed one is gone.
    [[nodiscard]] FakeWindow* fake_window(std::string_view label);
    [[nodiscard]] FakeTray* fake_tray(std::string_view id);
    [[nodiscard]] std::optional<Menu> app_menu() const { return m_app_menu; }
    [[nodiscard]] tavrelin_core::ManualExecutor* manual_executor() { return m_manual; }
    [[nodiscard]] std::optional<int> exit_code() const;

private:
    friend class FakeWindow;
    friend class FakeTray;
    friend class FakeDialogs;
    Result<void> record(std::string entry, std::string_view op);

    std::thread::id m_main_thread;
    std::unique_ptr<tavrelin_core::Executor> m_executor;
    tavrelin_core::ManualExecutor* m_manual = nullptr;
    std::function<Result<void>(App&)> m_setup;
    mutable std::mutex m_mutex;
    std::condition_variable m_posted_cv;
    // Posted functions, run by run_pending() and run(); drop_pending() puts an empty queue in its place.
    std::shared_ptr<tavrelin_core::ManualExecutor> m_posted = std::make_shared<tavrelin_core::ManualExecutor>();
    std::vector<std::string> m_journal;
    std::map<std::string, std::string, std::less<>> m_failures;
    std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> m_windows;
    std::map<std::string, std::unique_ptr<FakeTray>, std::less<>> m_trays;
    std::optional<Menu> m_app_menu;
    std::optional<Image> m_default_icon;
    std::optional<std::vector<std::uint8_t>> m_application_icon;
    std::unique_ptr<Autostart> m_autostart;
    std::unique_ptr<FakeDialogs> m_dialogs;
    std::unique_ptr<FakeWebViewHost> m_web_views;
    std::optional<int> m_exit_code;
};

// Records what start-up asks of the builder; build() gives a FakeApp (or the configured error), with
// the fake dialogs service when a Dialogs service was added.
class FakeAppBuilder final : public AppBuilder {
public:
    void add_service(Service service) override { services.push_back(std::move(service)); }
    void set_invoke_handler(InvokeHandler handler) override { invoke_handler = std::move(handler); }
    void set_setup(std::function<Result<void>(App&)> setup) override { this->setup = std::move(setup); }
    Result<std::unique_ptr<App>> build(ShellConfig config) override;

    std::vector<Service> services;
    InvokeHandler invoke_handler;
    std::function<Result<void>(App&)> setup;
    std::optional<ShellConfig> config;
    std::optional<std::string> build_error;      // when set, build() fails with it
    std::function<void(FakeApp&)> before_run;    // lets a test act on the built app
    FakeApp* built = nullptr;
};

}  // namespace shell
