/*
 * FakeApp stands in for the shell's application in tests. Window, tray, dialog, icon, menu, emit
 * and exit operations each append a text entry to a journal kept under one mutex. An operation
 * fails with a given error when fail named its operation. Work posted from any thread waits in a
 * ManualExecutor that run_pending drains, and run loops on that queue until request_exit's posted
 * task stores an exit code. FakeDialogs answers each dialog on that queue from answers queued
 * beforehand, so a test queues them before it runs pending work.
 */
#include "shell/fake_app.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace shell {

FakeWindow::FakeWindow(FakeApp& app, WindowSettings settings) : m_app(app), m_settings(std::move(settings)) {}

// The entry is "op:label" plus ":detail" when there is one: set_title on window "main" with "Hi"
// journals "set_title:main:Hi". The failure lookup uses `op` alone, so fail("show", …) fails show
// on every window, and the entry is journalled even then.
Result<void> FakeWindow::record(std::string_view op, std::string_view detail) {
    std::string entry = std::string(op) + ":" + m_settings.label;
    if (!detail.empty()) entry += ":" + std::string(detail);
    return m_app.record(std::move(entry), op);
}

Result<void> FakeWindow::show() {
    // TRY returns an injected failure before the state changes, so a failed show leaves the
    // window's visibility as it was.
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
// eval_script returns nothing, so an injected "eval" failure is only journalled.
void FakeWindow::eval_script(std::string_view script) { (void)record("eval", script); }
// The window stays in the app's map; fake_window then gives null for its label, and create_window
// may replace it.
void FakeWindow::destroy() {
    (void)record("destroy");
    m_visible = false;
    m_destroyed = true;
}

void FakeWindow::request_close() {
    (void)record("close_requested");
    // A close handler that answers true keeps the window; without a handler, or when it answers
    // false, the window is destroyed.
    if (m_on_close && m_on_close()) return;
    destroy();
}

Result<void> FakeTray::set_image(std::optional<Image> const& image, bool is_template) {
    // A 32 by 32 template image gives the entry "tray_image:<id>:32x32:template"; no image gives
    // "none".
    std::string detail = image ? std::to_string(image->width) + "x" + std::to_string(image->height) : "none";
    if (is_template) detail += ":template";
    TRY(m_app.record("tray_image:" + m_settings.id + ":" + detail, "tray_image"));
    m_settings.image = image;
    m_settings.image_is_template = is_template;
    return {};
}
Result<void> FakeTray::set_tooltip(std::string_view tooltip) {
    TRY(m_app.record("tray_tooltip:" + m_settings.id + ":" + std::string(tooltip), "tray_tooltip"));
    m_settings.tooltip = tooltip;
    return {};
}
Result<void> FakeTray::set_menu(Menu const& menu) {
    TRY(m_app.record("tray_menu:" + m_settings.id, "tray_menu"));
    m_settings.menu = menu;
    return {};
}
// raise and click call the settings' callbacks at once on the calling thread, and do nothing when
// a callback is not set.
void FakeTray::raise(TrayEvent event) const {
    if (m_settings.on_tray_event) m_settings.on_tray_event(event);
}
void FakeTray::click(std::string const& menu_item_id) const {
    if (m_settings.on_menu_event) m_settings.on_menu_event(menu_item_id);
}

template <class T>
Result<T> FakeDialogs::next(std::deque<Result<T>>& answers) {
    std::lock_guard lock(m_mutex);
    if (answers.empty()) return tavrelin_core::fail("the fake dialogs service has no answer queued");
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

void FakeDialogs::open(OpenDialogOptions options, Done<PickedPaths> done) {
    // The options are kept and the dialog journalled on the posted queue, so `done` runs wherever
    // run_pending runs. A failure injected for "dialog_open" answers that error and leaves the
    // queued answers for later dialogs.
    m_app.post([this, options = std::move(options), done = std::move(done)] {
        {
            std::lock_guard lock(m_mutex);
            m_opened.push_back(options);
        }
        if (auto shown = m_app.record("dialog_open:" + options.title, "dialog_open"); !shown)
            return done(tavrelin_core::fail(shown.error()));
        done(next(m_open_answers));
    });
}

void FakeDialogs::save(SaveDialogOptions options, Done<SavePath> done) {
    m_app.post([this, options = std::move(options), done = std::move(done)] {
        {
            std::lock_guard lock(m_mutex);
            m_saved.push_back(options);
        }
        if (auto shown = m_app.record("dialog_save:" + options.suggested_name, "dialog_save"); !shown)
            return done(tavrelin_core::fail(shown.error()));
        done(next(m_save_answers));
    });
}

void FakeDialogs::message(MessageDialogOptions options, Done<bool> done) {
    m_app.post([this, options = std::move(options), done = std::move(done)] {
        {
            std::lock_guard lock(m_mutex);
            m_messages.push_back(options);
        }
        if (auto shown = m_app.record("dialog_message:" + options.message, "dialog_message"); !shown)
            return done(tavrelin_core::fail(shown.error()));
        done(next(m_message_answers));
    });
}

void FakeDialogs::answer_open(Result<PickedPaths> answer) {
    std::lock_guard lock(m_mutex);
    m_open_answers.push_back(std::move(answer));
}
void FakeDialogs::answer_save(Result<SavePath> answer) {
    std::lock_guard lock(m_mutex);
    m_save_answers.push_back(std::move(answer));
}
void FakeDialogs::answer_message(Result<bool> answer) {
    std::lock_guard lock(m_mutex);
    m_message_answers.push_back(std::move(answer));
}
std::vector<OpenDialogOptions> FakeDialogs::opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}
std::vector<SaveDialogOptions> FakeDialogs::saved() const {
    std::lock_guard lock(m_mutex);
    return m_saved;
}
std::vector<MessageDialogOptions> FakeDialogs::messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}
// The main thread is the one that constructed the FakeApp, so the *_and_wait forms refuse there.
bool FakeDialogs::on_main_thread() const { return m_app.is_main_thread(); }

// Without an executor, a ManualExecutor is made and also kept in m_manual so that a test can drive
// it; the app owns the executor in either case.
FakeApp::FakeApp(std::unique_ptr<tavrelin_core::Executor> executor) : m_main_thread(std::this_thread::get_id()) {
    if (!executor) {
        auto manual = std::make_unique<tavrelin_core::ManualExecutor>();
        m_manual = manual.get();
        executor = std::move(manual);
    }
    m_executor = std::move(executor);
}

void FakeApp::post(std::function<void()> fn) {
    {
        // Spawning under the lock keeps drop_pending from swapping the queue in the middle of a
        // post; the notification after the lock wakes run's wait.
        std::lock_guard lock(m_mutex);
        m_posted->spawn(std::move(fn));
    }
    m_posted_cv.notify_all();
}

std::size_t FakeApp::run_pending() {
    std::shared_ptr<tavrelin_core::ManualExecutor> posted;
    {
        // The queue is copied under the lock and run outside it, because tasks call record and
        // post, which take m_mutex. A drop_pending during the run keeps this queue alive until the
        // run ends.
        std::lock_guard lock(m_mutex);
        posted = m_posted;
    }
    return posted->run_all();
}

std::size_t FakeApp::queued() const {
    std::lock_guard lock(m_mutex);
    return m_posted->pending();
}

Window* FakeApp::window(std::string_view label) { return fake_window(label); }

FakeWindow* FakeApp::fake_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    // A destroyed window reads as absent.
    return found == m_windows.end() || found->second->destroyed() ? nullptr : found->second.get();
}

Result<void> FakeApp::create_window(WindowSettings const& settings) {
    // record takes m_mutex itself, so it is called before the lock is taken here. A live window
    // with the same label fails after its entry is journalled; a destroyed one is replaced.
    TRY(record("create_window:" + settings.label, "create_window"));
    std::lock_guard lock(m_mutex);
    if (auto found = m_windows.find(settings.label); found != m_windows.end() && !found->second->destroyed())
        return tavrelin_core::fail("a window labelled " + settings.label + " exists");
    m_windows[settings.label] = std::make_unique<FakeWindow>(*this, settings);
    return {};
}

void FakeApp::emit(std::string_view event, Json payload) {
    (void)record("emit:" + std::string(event) + ":" + tavrelin_core::to_json_text(payload), "emit");
}

Result<void> FakeApp::create_tray(TraySettings settings) {
    TRY(record("create_tray:" + settings.id, "create_tray"));
    std::lock_guard lock(m_mutex);
    // The id is copied before the settings are moved. A tray with an id already in use is replaced
    // without an error.
    auto id = settings.id;
    m_trays[id] = std::make_unique<FakeTray>(*this, std::move(settings));
    return {};
}

Tray* FakeApp::tray(std::string_view id) { return fake_tray(id); }

FakeTray* FakeApp::fake_tray(std::string_view id) {
    std::lock_guard lock(m_mutex);
    auto found = m_trays.find(id);
    return found == m_trays.end() ? nullptr : found->second.get();
}

Result<void> FakeApp::set_app_menu(Menu const& menu) {
    TRY(record("set_app_menu", "set_app_menu"));
    m_app_menu = menu;
    return {};
}

Result<void> FakeApp::set_application_icon(std::optional<std::vector<std::uint8_t>> const& png) {
    if (!png) {
        TRY(record("app_icon:none", "app_icon"));
    } else {
        // The width and height of the PNG's header chunk, which follows the 8-byte signature.
        static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        auto const& bytes = *png;
        auto be32 = [&bytes](std::size_t at) {
            return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
                   std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
        };
        bool decodable = bytes.size() >= 24 && std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()) &&
                         std::string_view(reinterpret_cast<char const*>(&bytes[12]), 4) == "IHDR";
        // An undecodable image is journalled and refused even with no failure injected, and the
        // stored icon is kept.
        if (!decodable) {
            (void)record("app_icon:undecodable", "app_icon");
            return tavrelin_core::fail("not a PNG image");
        }
        TRY(record("app_icon:" + std::to_string(be32(16)) + "x" + std::to_string(be32(20)), "app_icon"));
    }
    std::lock_guard lock(m_mutex);
    m_application_icon = png;
    return {};
}

std::optional<std::vector<std::uint8_t>> FakeApp::application_icon() const {
    std::lock_guard lock(m_mutex);
    return m_application_icon;
}

void FakeApp::remove_tray(std::string_view id) {
    std::lock_guard lock(m_mutex);
    if (auto found = m_trays.find(id); found != m_trays.end()) m_trays.erase(found);
}

std::size_t FakeApp::drop_pending() {
    std::shared_ptr<tavrelin_core::ManualExecutor> dropped;
    {
        std::lock_guard lock(m_mutex);
        // A fresh queue takes the place of the old one, so the dropped tasks never run. They are
        // destroyed outside the lock, because a destroyed task may drop a dialog's `done`
        // unanswered, and whatever that sets off may take m_mutex.
        dropped = std::exchange(m_posted, std::make_shared<tavrelin_core::ManualExecutor>());
    }
    return dropped->pending();  // destroyed here, outside the lock
}

void FakeApp::request_exit(int code) {
    // The exit happens only when run_pending reaches this task. Only the first code is kept, so
    // later requests are journalled but do not change it.
    post([this, code] {
        (void)record("exit:" + std::to_string(code), "exit");
        std::lock_guard lock(m_mutex);
        if (!m_exit_code) m_exit_code = code;
    });
}

FakeDialogs& FakeApp::use_fake_dialogs() {
    // The fake is made on first use and then kept, so repeated calls give the same object.
    if (!m_dialogs) m_dialogs = std::make_unique<FakeDialogs>(*this);
    return *m_dialogs;
}

FakeWebViewHost& FakeApp::use_fake_web_views() {
    if (!m_web_views) m_web_views = std::make_unique<FakeWebViewHost>();
    return *m_web_views;
}

std::optional<int> FakeApp::exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

int FakeApp::run(std::function<void(App&, RunEvent const&)> on_event) {
    // A failing setup is reported and run returns kSetupFailedExitCode without a Ready event.
    if (m_setup) {
        if (auto ready = m_setup(*this); !ready) {
            report_setup_failure(ready.error());
            return kSetupFailedExitCode;
        }
    }
    on_event(*this, {RunEventKind::Ready});
    for (;;) {
        run_pending();
        std::unique_lock lock(m_mutex);
        if (m_exit_code) break;
        // The wait ends when a task is pending or an exit code is set; the loop then drains the
        // queue again before it checks the code.
        m_posted_cv.wait(lock, [this] { return m_posted->pending() > 0 || m_exit_code.has_value(); });
    }
    // The loop's lock went out of scope at the break, so exit_code can take the mutex again.
    int code = *exit_code();
    on_event(*this, {RunEventKind::ExitRequested, code});
    on_event(*this, {RunEventKind::Exit, code});
    return code;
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

Result<std::unique_ptr<App>> FakeAppBuilder::build(ShellConfig shell_config) {
    // The config is stored even when build_error makes the build fail. `built` points into the app
    // owned by the returned pointer, and before_run sees the app before the caller does.
    config = std::move(shell_config);
    if (build_error) return tavrelin_core::fail(*build_error);
    auto app = std::make_unique<FakeApp>();
    app->set_setup(setup);
    app->set_default_window_icon(config->default_window_icon);
    for (auto const& service : services)
        if (service.kind == ServiceKind::Dialogs) app->use_fake_dialogs();
    built = app.get();
    if (before_run) before_run(*app);
    return app;
}

}  // namespace shell
