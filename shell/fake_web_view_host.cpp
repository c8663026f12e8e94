/*
 * Implements the recording web-view host. Each WebViewHost call takes m_mutex, journals itself
 * through record() (or is refused when made on a worker thread), then checks that its window or
 * view is known and changes m_windows or m_views. A failure set with fail() is returned after the
 * journal entry is written, so failed calls still show in the journal. Results of evaluate,
 * clear_data and cookie_count are chosen under the lock, but their callbacks run after it is
 * released, on the calling thread. The fire_* controls copy a view's handlers under the lock and
 * call them outside it.
 */
#include "shell/fake_web_view_host.h"

#include <sstream>

#include "core/runtime/runtime.h"

namespace shell {

namespace {

// Uses the stream's default formatting, six significant digits: 40 gives "40", 10.5 gives "10.5"
// and 1234567 gives "1.23457e+06".
std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

// "main" is entered with has_own_view true, so webview_exists("main") is true without any
// add_child_view call.
FakeWebViewHost::FakeWebViewHost() : m_clear_result() { m_windows.emplace("main", true); }

// The caller must hold m_mutex. The worker check comes first, so a refused call journals
// "worker:op:label" and not the normal entry. Example: record("position", "side", "10,20")
// journals "position:side:10,20", and an empty detail leaves just "position:side".
Result<void> FakeWebViewHost::record(std::string const& op, std::string_view label, std::string const& detail) {
    if (refused_on_worker(op, label)) return tavrelin_core::fail(std::string(kRefusedOnWorker));
    std::string entry = op + ":" + std::string(label);
    if (!detail.empty()) entry += ":" + detail;
    m_journal.push_back(entry);
    if (auto found = m_failures.find(op); found != m_failures.end()) return tavrelin_core::fail(found->second);
    return {};
}

bool FakeWebViewHost::refused_on_worker(std::string_view op, std::string_view label) {
    if (!tavrelin_core::on_worker_thread()) return false;
    m_journal.push_back("worker:" + std::string(op) + ":" + std::string(label));
    return true;
}

// Neither this nor webview_exists goes through record(), so they write no normal journal entry and
// ignore fail(). Only a worker refusal is journaled, and it answers false.
bool FakeWebViewHost::window_exists(std::string_view window_label) {
    std::lock_guard lock(m_mutex);
    if (refused_on_worker("window_exists", window_label)) return false;
    return m_windows.contains(window_label);
}

bool FakeWebViewHost::webview_exists(std::string_view label) {
    std::lock_guard lock(m_mutex);
    if (refused_on_worker("webview_exists", label)) return false;
    // A window whose flag is true counts as a web view under its own label; otherwise only child
    // views added by add_child_view count.
    if (auto found = m_windows.find(label); found != m_windows.end() && found->second) return true;
    return m_views.contains(label);
}

Result<InnerSize> FakeWebViewHost::inner_size(std::string_view window_label) {
    std::lock_guard lock(m_mutex);
    // The entry is journaled before the window check, so asking about a missing window still
    // leaves "inner_size:<label>" behind. Every window answers the same m_inner.
    TRY(record("inner_size", window_label));
    if (!m_windows.contains(window_label)) return tavrelin_core::fail("no such window");
    return m_inner;
}

Result<void> FakeWebViewHost::set_autoresize(std::string_view webview_label) {
    std::lock_guard lock(m_mutex);
    // Only journals; it does not check that the view exists.
    return record("autoresize", webview_label);
}

Result<void> FakeWebViewHost::add_child_view(std::string_view window_label, ChildViewSpec child, double x, double y,
                                             double width, double height) {
    std::lock_guard lock(m_mutex);
    // The entry carries the child's label, not the window's. Example: url "page.html" at 0,40
    // sized 300 by 200 journals "add:side:page.html@0,40,300x200".
    TRY(record("add", child.label, child.url + "@" + number(x) + "," + number(y) + "," + number(width) + "x" + number(height)));
    if (!m_windows.contains(window_label)) return tavrelin_core::fail("no such window");
    // A duplicate label fails after being journaled and leaves the existing view unchanged.
    if (m_views.contains(child.label)) return tavrelin_core::fail("a web view labelled " + child.label + " already exists");
    // The view keeps a copy of the whole spec, handlers included, which fire_* later call. url
    // starts as the spec's address and changes only through load_uri.
    View view{.child = child, .window = std::string(window_label), .x = x, .y = y, .width = width, .height = height,
              .visible = true, .url = child.url};
    m_views.emplace(child.label, std::move(view));
    return {};
}

Result<void> FakeWebViewHost::set_position(std::string_view label, double x, double y) {
    std::lock_guard lock(m_mutex);
    TRY(record("position", label, number(x) + "," + number(y)));
    auto found = m_views.find(label);
    if (found == m_views.end()) return tavrelin_core::fail("no such web view");
    found->second.x = x;
    found->second.y = y;
    return {};
}

Result<void> FakeWebViewHost::set_size(std::string_view label, double width, double height) {
    std::lock_guard lock(m_mutex);
    TRY(record("size", label, number(width) + "x" + number(height)));
    auto found = m_views.find(label);
    if (found == m_views.end()) return tavrelin_core::fail("no such web view");
    found->second.width = width;
    found->second.height = height;
    return {};
}

Result<void> FakeWebViewHost::show(std::string_view label) {
    std::lock_guard lock(m_mutex);
    TRY(record("show", label));
    auto found = m_views.find(label);
    if (found == m_views.end()) return tavrelin_core::fail("no such web view");
    found->second.visible = true;
    return {};
}

Result<void> FakeWebViewHost::hide(std::string_view label) {
    std::lock_guard lock(m_mutex);
    TRY(record("hide", label));
    auto found = m_views.find(label);
    if (found == m_views.end()) return tavrelin_core::fail("no such web view");
    found->second.visible = false;
    return {};
}

Result<void> FakeWebViewHost::close(std::string_view label) {
    std::lock_guard lock(m_mutex);
    TRY(record("close", label));
    auto found = m_views.find(label);
    if (found == m_views.end()) return tavrelin_core::fail("no such web view");
    // Later calls with this label fail with "no such web view" until add_child_view adds it again.
    m_views.erase(found);
    return {};
}

Result<void> FakeWebViewHost::reload(std::string_view label) {
    std::lock_guard lock(m_mutex);
    TRY(record("reload", label));
    // Journals and checks existence only; no view state changes.
    if (!m_views.contains(label)) return tavrelin_core::fail("no such web view");
    return {};
}

Result<void> FakeWebViewHost::load_uri(std::string_view label, std::string const& url) {
    std::lock_guard lock(m_mutex);
    TRY(record("load", label, url));
    auto found = m_views.find(label);
    if (found == m_views.end()) return tavrelin_core::fail("no such web view");
    found->second.url = url;
    return {};
}

Result<void> FakeWebViewHost::evaluate(std::string_view label, std::string const& script, ScriptRun const& run,
                                       std::function<void(std::optional<std::string>)> done) {
    // Outer empty means no answer yet; an inner empty is an answer with no value.
    std::optional<std::optional<std::string>> answer;
    {
        std::lock_guard lock(m_mutex);
        TRY(record("evaluate", label));
        if (!m_views.contains(label)) return tavrelin_core::fail("no such web view");
        // The fixed answer is taken first, and the responder replaces it only when it gives
        // something. The responder runs under the lock, so it must not call back into the host.
        answer = m_auto_answer;
        // Every script is recorded, including those answered at once.
        m_scripts.push_back(script);
        m_script_runs.push_back(run);
        if (m_responder)
            if (auto given = m_responder(script)) answer = std::move(given);
        // Only unanswered scripts keep their callback, so indices for answer_evaluation count
        // these alone.
        if (!answer) m_evaluations.emplace_back(script, std::move(done));
    }
    // Runs after the lock is released, so done may call the host again without deadlocking.
    if (answer) done(*answer);
    return {};
}

Result<void> FakeWebViewHost::clear_data(std::string_view label, std::function<void(Result<void>)> done) {
    Result<void> result;
    {
        std::lock_guard lock(m_mutex);
        TRY(record("clear", label));
        if (!m_views.contains(label)) return tavrelin_core::fail("no such web view");
        result = m_clear_result;
    }
    done(result);
    return {};
}

Result<void> FakeWebViewHost::cookie_count(std::string_view label, std::function<void(Result<std::size_t>)> done) {
    // With nothing queued, every call answers 0.
    Result<std::size_t> count = 0;
    {
        std::lock_guard lock(m_mutex);
        TRY(record("cookies", label));
        if (!m_views.contains(label)) return tavrelin_core::fail("no such web view");
        if (!m_cookie_counts.empty()) {
            count = m_cookie_counts.front();
            // The front is popped only while more entries remain, so the last one repeats: with
            // the queue {3, 5}, calls answer 3, 5, 5 and so on.
            if (m_cookie_counts.size() > 1) m_cookie_counts.pop_front();
        }
    }
    done(count);
    return {};
}

void FakeWebViewHost::set_window(std::string const& label, bool exists, bool has_own_view) {
    std::lock_guard lock(m_mutex);
    // m_views is left as it is, so removing a window keeps any child views placed in it.
    if (exists) m_windows[label] = has_own_view;
    else m_windows.erase(label);
}

void FakeWebViewHost::set_inner_size(InnerSize size) {
    std::lock_guard lock(m_mutex);
    m_inner = size;
}

void FakeWebViewHost::fail(std::string op, std::string error) {
    std::lock_guard lock(m_mutex);
    // A later call for the same op replaces the earlier error. The key is matched against the
    // journal op, such as "add", not the method name.
    m_failures[std::move(op)] = std::move(error);
}

void FakeWebViewHost::clear_failure(std::string const& op) {
    std::lock_guard lock(m_mutex);
    m_failures.erase(op);
}

std::vector<std::string> FakeWebViewHost::journal() const {
    std::lock_guard lock(m_mutex);
    return m_journal;
}

void FakeWebViewHost::clear_journal() {
    std::lock_guard lock(m_mutex);
    m_journal.clear();
}

std::optional<FakeWebViewHost::View> FakeWebViewHost::view(std::string const& label) const {
    std::lock_guard lock(m_mutex);
    auto found = m_views.find(label);
    if (found == m_views.end()) return std::nullopt;
    return found->second;
}

std::size_t FakeWebViewHost::pending_evaluations() const {
    std::lock_guard lock(m_mutex);
    return m_evaluations.size();
}

std::string FakeWebViewHost::evaluated_script(std::size_t index) const {
    std::lock_guard lock(m_mutex);
    // An out-of-range index gives an empty string.
    return index < m_evaluations.size() ? m_evaluations[index].first : std::string();
}

void FakeWebViewHost::answer_evaluation(std::size_t index, std::optional<std::string> json) {
    std::function<void(std::optional<std::string>)> done;
    {
        std::lock_guard lock(m_mutex);
        // Answering does not remove the entry, so one index can be answered more than once. The
        // callback is copied so that it runs outside the lock.
        if (index >= m_evaluations.size()) return;
        done = m_evaluations[index].second;
    }
    done(std::move(json));
}

void FakeWebViewHost::answer_evaluations_with(std::optional<std::optional<std::string>> json) {
    std::lock_guard lock(m_mutex);
    // Passing nullopt goes back to keeping callbacks, while an engaged empty inner value answers
    // every script with no value.
    m_auto_answer = std::move(json);
}

void FakeWebViewHost::answer_evaluations_by(Responder responder) {
    std::lock_guard lock(m_mutex);
    m_responder = std::move(responder);
}

std::vector<std::string> FakeWebViewHost::scripts_run() const {
    std::lock_guard lock(m_mutex);
    return m_scripts;
}

std::vector<ScriptRun> FakeWebViewHost::script_runs() const {
    std::lock_guard lock(m_mutex);
    return m_script_runs;
}

void FakeWebViewHost::set_clear_result(Result<void> result) {
    std::lock_guard lock(m_mutex);
    m_clear_result = std::move(result);
}

void FakeWebViewHost::queue_cookie_counts(std::vector<Result<std::size_t>> counts) {
    std::lock_guard lock(m_mutex);
    // Replaces the whole queue, including any entries not yet used.
    m_cookie_counts.assign(counts.begin(), counts.end());
}

std::optional<ChildViewHandlers> FakeWebViewHost::handlers(std::string const& label) const {
    std::lock_guard lock(m_mutex);
    auto found = m_views.find(label);
    if (found == m_views.end()) return std::nullopt;
    // A copy, so the fire_* methods call handlers without the lock held and a handler may call
    // back into the host.
    return found->second.child.handlers;
}

void FakeWebViewHost::fire_load(std::string const& label, LoadEvent event) {
    if (auto h = handlers(label); h && h->on_load) h->on_load(event);
}

bool FakeWebViewHost::fire_navigation(std::string const& label, std::string const& url) {
    auto h = handlers(label);
    // A missing view or handler gives false.
    return h && h->on_navigation && h->on_navigation(url);
}

void FakeWebViewHost::fire_new_window(std::string const& label, std::string const& url) {
    if (auto h = handlers(label); h && h->on_new_window) h->on_new_window(url);
}

std::optional<std::string> FakeWebViewHost::fire_download(std::string const& label, std::string const& source_url,
                                                          std::string const& proposed_path) {
    auto h = handlers(label);
    // A missing view or handler gives no path.
    if (!h || !h->on_download) return std::nullopt;
    return h->on_download(source_url, proposed_path);
}

void FakeWebViewHost::fire_download_finished(std::string const& label, bool succeeded) {
    if (auto h = handlers(label); h && h->on_download_finished) h->on_download_finished(succeeded);
}

}  // namespace shell
