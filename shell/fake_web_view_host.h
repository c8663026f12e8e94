// The recording WebViewHost for headless tests. Every call is written to journal() as
// "op:label[:detail]" in the order it came; any op can be made to fail; script results, store
// clearing and cookie counts are answered as the test scripts them; and the test fires the views'
// handlers as the page would (load events, navigations, pop-ups, downloads).
//
// Threads: every member may be called from any thread that may wait, as the real host's; one called
// on a worker (core/runtime's on_worker_thread) is refused as the real host refuses it, and
// journaled as "worker:op:label". Handlers run on the test's calling thread.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "shell/web_view_host.h"

namespace shell {

class FakeWebViewHost final : public WebViewHost {
public:
    struct View {
        ChildViewSpec child;
        std::string window;
        double x = 0, y = 0, width = 0, height = 0;
        bool visible = true;
        std::string url;  // the last address loaded
    };

    FakeWebViewHost();

    bool window_exists(std::string_view window_label) override;
    bool webview_exists(std::string_view label) override;
    Result<InnerSize> inner_size(std::string_view window_label) override;
    Result<void> set_autoresize(std::string_view webview_label) override;
    Result<void> add_child_view(std::string_view window_label, ChildViewSpec child, double x, double y, double width,
                                double height) override;
    Result<void> set_position(std::string_view label, double x, double y) override;
    Result<void> set_size(std::string_view label, double width, double height) override;
    Result<void> show(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    Result<void> close(std::string_view label) override;
    Result<void> reload(std::string_view label) override;
    Result<void> load_uri(std::string_view label, std::string const& url) override;
    Result<void> evaluate(std::string_view label, std::string const& script, ScriptRun const& run,
                          std::function<void(std::optional<std::string>)> done) override;
    Result<void> clear_data(std::string_view label, std::function<void(Result<void>)> done) override;
    Result<void> cookie_count(std::string_view label, std::function<void(Result<std::size_t>)> done) override;

    // ---- test controls ----
    // The main window (label "main", with its own web view "main") exists from the start; these
    // change that and its size.
    void set_window(std::string const& label, bool exists, bool has_own_view = true);
    void set_inner_size(InnerSize size);
    // Makes every later call of `op` (as in the journal: "add", "hide", "size", ...) fail with `error`.
    void fail(std::string op, std::string error = "the window shell failed");
    void clear_failure(std::string const& op);
    [[nodiscard]] std::vector<std::string> journal() const;
    void clear_journal();
    [[nodiscard]] std::optional<View> view(std::string const& label) const;

    // Scripts: evaluate() keeps its callbacks; the test answers them (any number of times).
    [[nodiscard]] std::size_t pending_evaluations() const;
    [[nodiscard]] std::string evaluated_script(std::size_t index) const;
    void answer_evaluation(std::size_t index, std::optional<std::string> json);
    // When set, every evaluate() answers at once with this value.
    void answer_evaluations_with(std::optional<std::optional<std::string>> json);
    // When set, every evaluate() answers at once with what the responder gives for its script
    // (none: kept for answer_evaluation, or the fixed answer above). Called under the host's lock.
    using Responder = std::function<std::optional<std::optional<std::string>>(std::string const& script)>;
    void answer_evaluations_by(Responder responder);
    // Every script evaluate() was given, in order, and how each was to run.
    [[nodiscard]] std::vector<std::string> scripts_run() const;
    [[nodiscard]] std::vector<ScriptRun> script_runs() const;
    // Store clearing answers at once with `result`; cookie counts come from the queue in order (the
    // last one repeats).
    void set_clear_result(Result<void> result);
    void queue_cookie_counts(std::vector<Result<std::size_t>> counts);

    // Handlers, fired as the view's page would. Each answers what the handler answered; a view that
    // does not exist gives the refusing answer.
    void fire_load(std::string const& label, LoadEvent event);
    bool fire_navigation(std::string const& label, std::string const& url);
    void fire_new_window(std::string const& label, std::string const& url);
    std::optional<std::string> fire_download(std::string const& label, std::string const& source_url,
                                             std::string const& proposed_path);
    void fire_download_finished(std::string const& label, bool succeeded);

    // What a call refused on a worker answers.
    static constexpr std::string_view kRefusedOnWorker = "refused: a worker may not wait on the main thread";

private:
    // With the lock held: true, and journaled, when the caller is a worker.
    bool refused_on_worker(std::string_view op, std::string_view label);
    Result<void> record(std::string const& op, std::string_view label, std::string const& detail = {});
    [[nodiscard]] std::optional<ChildViewHandlers> handlers(std::string const& label) const;

    mutable std::mutex m_mutex;
    std::map<std::string, bool, std::less<>> m_windows;  // label -> has its own web view
    InnerSize m_inner{1280, 800, 1};
    std::map<std::string, std::string, std::less<>> m_failures;
    std::vector<std::string> m_journal;
    std::map<std::string, View, std::less<>> m_views;
    std::vector<std::pair<std::string, std::function<void(std::optional<std::string>)>>> m_evaluations;
    std::optional<std::optional<std::string>> m_auto_answer;
    Responder m_responder;
    std::vector<std::string> m_scripts;
    std::vector<ScriptRun> m_script_runs;
    Result<void> m_clear_result;
    std::deque<Result<std::size_t>> m_cookie_counts;
};

}  // namespace shell
