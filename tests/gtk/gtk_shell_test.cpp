// The GTK window shell with real WebKit windows (run under Xvfb): fixture pages served from the
// application's scheme drive the bridge and report what they saw through one "report" command.
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "loopback_server.h"
#include "shell/bridge_message.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gtk_internal.h"
#include "src/brand/desktop_brand.h"
#include "src/app/generated_config.h"
#include "tests/support/test_env.h"

namespace {

using shell::Json;
using namespace std::chrono_literals;

// This is the origin of the main window's pages and the only default entry of Fixture::origins.
// shell_command_allowed always checks grants as a caller at this origin, and the "caller" replies
// are compared against it.
constexpr char kAppOrigin[] = "tavrelin://localhost";
// The same text as `tricky` in kBridgeChecks: a quote, a backslash, a closing script tag, a
// comment opener and non-ASCII characters. An escape done wrongly anywhere between page and
// handler makes the echoed or emitted value differ from it.
constexpr char kTricky[] = "quote \" backslash \\ </script> <!-- \u667a\u80fd";

// Ends the app with code 99 if the page never reports (a failed test, never a slow one: 30 s).
class Watchdog {
public:
    // The thread waits on a condition variable whose predicate is always false, so the wait ends
    // only when the 30 s pass or the stop token is triggered. jthread's destructor requests a stop
    // and joins, so destroying the Watchdog ends the thread at once. Only a real timeout, with no
    // stop requested, asks the app to exit with 99.
    explicit Watchdog(shell::App& app)
        : m_thread([&app](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              if (!wake.wait_for(lock, stop, 30s, [] { return false; })) {
                  if (!stop.stop_requested()) app.request_exit(99);
              }
          }) {}

private:
    std::jthread m_thread;
};

// Builds a GTK app with one main window showing a given URL and serves `files` on the app scheme.
// It sends each invocation through `commands` and then the built-in names in handle, and keeps the
// page's report and every run event for the test to check after run returns. Tests fill files,
// origins, policy, commands and after_setup before calling run.
struct Fixture {
    // Keys are the paths the scheme handler is asked for, such as "/index.html". A path that is
    // not here makes serve_asset answer nothing, which the page sees as a 404 (results.missing).
    std::map<std::string, std::pair<std::string, std::string>> files;  // path -> (content type, body)
    // Serves as the app's origins and as the origins shell_command_allowed accepts. A test that
    // loads the main window from a loopback server appends that server's origin here.
    std::vector<std::string> origins = {kAppOrigin};
    // Empty unless a test sets it. It is handed to the shell config, which sends it as a header
    // with HTML documents only.
    std::string content_security_policy;
    // Set on the main window as its initialization script. Pages check for 42 to see that it ran
    // before their own scripts, and its absence on other origins shows it was not injected there.
    std::string init_script = "window.__FIXTURE_INIT__ = 42;";
    // Runs inside setup after the main window was created and before the loop starts, so it can
    // look that window up or open others.
    std::function<void(shell::App&)> after_setup;
    // Extra program commands; return true when taken.
    std::function<bool(shell::Invocation&)> commands;

    // Set only by the "report" command. It stays empty when the page never reports, and tests
    // assert that it is present.
    std::optional<Json> report;
    std::vector<shell::RunEvent> events;
    // Tests expect zero, which shows that messages read on a worker are still handed to the
    // handler on the main thread.
    int off_main_invocations = 0;  // invocations the handler was given off the main thread

    // Returns the app's exit code: 0 once the page reported, 99 from the watchdog, or -1 when the
    // builder refuses the config. The Fixture must outlive the call, because the handler, the
    // asset server and the grant check all capture `this`.
    int run(std::string const& main_url) {
        auto builder = shell::gtk::make_builder();
        builder->set_invoke_handler([this](shell::Invocation& invocation) { return handle(invocation); });
        std::unique_ptr<Watchdog> watchdog;
        // The watchdog is made here because the App exists only from setup on. `main_url` is
        // captured by value, since setup may run after this frame's arguments are no longer in
        // reach.
        builder->set_setup([&, main_url](shell::App& app) -> shell::Result<void> {
            watchdog = std::make_unique<Watchdog>(app);
            shell::WindowSettings main;
            main.label = "main";
            main.content.url = main_url;
            main.title = "Fixture window";
            main.width = 800;
            main.height = 600;
            main.min_width = 400;
            main.min_height = 300;
            main.initialization_script = init_script;
            // A window that cannot be created ends setup with its error, so the loop never starts.
            TRY(app.create_window(main));
            if (after_setup) after_setup(app);
            return {};
        });
        shell::ShellConfig config;
        config.product_name = "Fixture";
        config.identifier = "com.example.fixture";
        config.version = "1.2.3";
        config.app_scheme = "tavrelin";
        config.app_origins = origins;
        config.content_security_policy = content_security_policy;
        // Copies the stored body into the byte vector of a ServedAsset, with the stored content
        // type. An unknown path gives nullopt.
        config.serve_asset = [this](std::string_view path) -> std::optional<shell::ServedAsset> {
            auto found = files.find(std::string(path));
            if (found == files.end()) return std::nullopt;
            auto const& [type, body] = found->second;
            return shell::ServedAsset{std::vector<std::uint8_t>(body.begin(), body.end()), type};
        };
        // Replies to these two names go over the byte path. The "streamed" handler of the
        // byte-path test checks caller.byte_path for this reason.
        config.byte_path_commands = {"streamed", "bytes_reply_on_path"};
        // Grants a shell command only to the window labelled "main", at one of the listed origins,
        // and only when the generated grant table grants that name to a main caller at kAppOrigin.
        // A false answer is what the page sees as a refusal, as with "plugin:updater|check".
        config.shell_command_allowed = [this](shell::Caller const& caller, std::string_view name) {
            return caller.label == "main" && caller.window_label == "main" &&
                   std::find(origins.begin(), origins.end(), caller.origin) != origins.end() &&
                   generated_config::shell_command_allowed(shell::Caller{"main", kAppOrigin, "main"}, name, false);
        };
        auto app = builder->build(std::move(config));
        if (!app) return -1;
        int code = (*app)->run([this](shell::App&, shell::RunEvent const& event) { events.push_back(event); });
        // Stops the watchdog's thread before run returns, so it cannot ask an app that is already
        // gone to exit.
        watchdog.reset();
        return code;
    }

    // Returns false for a name that neither `commands` nor the built-ins take, and the page then
    // sees "Command <name> not found" (not_mine). Tests' commands are tried first, so they can
    // take any name.
    bool handle(shell::Invocation& invocation) {
        auto const& name = invocation.name;
        auto* app = invocation.app;
        if (!app->is_main_thread()) ++off_main_invocations;
        if (commands && commands(invocation)) return true;
        // Answers first and only then asks to exit with 0, so the page's promise settles and run
        // returns 0 only after a report arrived.
        if (name == "report") {
            report = std::get<Json>(invocation.args);
            invocation.reply.answer(shell::Reply::ok(nullptr));
            app->request_exit(0);
            return true;
        }
        if (name == "echo") {
            invocation.reply.answer(shell::Reply::ok(std::get<Json>(invocation.args)));
            return true;
        }
        // The error text holds a quote and a closing script tag, so the escaping of error replies
        // is checked as well as that of values.
        if (name == "fail_string") {
            invocation.reply.answer(shell::Reply::error("no \"luck\" </script>"));
            return true;
        }
        // An object error; the page checks that it arrives as the plain object, not wrapped in an
        // Error.
        if (name == "fail_object") {
            invocation.reply.answer(shell::Reply::error(Json{{"code", "E_FIXTURE"}, {"detail", "a \"detail\""}}));
            return true;
        }
        // Raw bytes, including 255 and 128, which the page must receive as an ArrayBuffer rather
        // than as JSON.
        if (name == "bytes_reply") {
            invocation.reply.answer(shell::Reply::raw({0, 1, 2, 255, 128}));
            return true;
        }
        // args holds Bytes only when the page passed binary data. The page sends a subarray
        // starting at offset 1, so [8, 7, 0, 255] shows that only the view's bytes were sent, not
        // the whole buffer.
        if (name == "bytes_args") {
            auto const* bytes = std::get_if<shell::Bytes>(&invocation.args);
            invocation.reply.answer(bytes ? shell::Reply::ok(Json(*bytes)) : shell::Reply::error("not bytes"));
            return true;
        }
        // The invocation is moved into a shared_ptr because the worker's task outlives this call.
        // The worker writes is_main_thread into the answer, which the tests expect to be false.
        if (name == "async_echo") {
            // Answered from a worker thread.
            auto task = std::make_shared<shell::Invocation>(std::move(invocation));
            app->executor().spawn([app, task] {
                Json value = std::get<Json>(task->args);
                value["on_main"] = app->is_main_thread();
                task->reply.answer(shell::Reply::ok(std::move(value)));
            });
            return true;
        }
        // The reply is moved into a local that is destroyed, unanswered, at the end of this block.
        // The page then gets shell::kInternalError instead of waiting forever.
        if (name == "dropped") {
            auto taken = std::move(invocation.reply);
            return true;
        }
        // Answers what the shell recorded about the caller and ignores the arguments. The page
        // passes a label and an origin of its own to show that message fields never replace them.
        if (name == "caller") {
            auto const& caller = invocation.caller;
            invocation.reply.answer(shell::Reply::ok(
                Json{{"label", caller.label}, {"origin", caller.origin}, {"window", caller.window_label}}));
            return true;
        }
        // The page awaits this invoke and then listens for the next event, so the emit must be
        // queued before the answer for the page to see it first.
        if (name == "emit") {
            // Emitted from a worker, answered after the emit was queued.
            auto task = std::make_shared<shell::Invocation>(std::move(invocation));
            app->executor().spawn([app, task] {
                auto const& args = std::get<Json>(task->args);
                app->emit(args.at("event").get<std::string>(), args.at("payload"));
                task->reply.answer(shell::Reply::ok(nullptr));
            });
            return true;
        }
        return false;
    }
};

// Both helpers give a (content type, body) pair for Fixture::files. The module type is what lets
// `<script type="module">` load the checks.
std::pair<std::string, std::string> html(std::string body) { return {"text/html", std::move(body)}; }
std::pair<std::string, std::string> module(std::string body) { return {"text/javascript", std::move(body)}; }

// The inline script copies __FIXTURE_INIT__ before the module runs, so init_at_start shows that
// the initialization script ran before the page's first script.
constexpr char kBridgePage[] = R"(<!doctype html><meta charset="utf-8"><title>fixture</title>
<script>window.__INLINE_SAW_INIT__ = window.__FIXTURE_INIT__;</script>
<script type="module" src="checks.js"></script>)";

// A module, so it can use top-level await. Each call is settled into {ok, value}, so one rejection
// does not stop the rest, and the script ends by invoking "report", which ends the app.
constexpr char kBridgeChecks[] = R"JS(
const shell = window.__TAVRELIN_SHELL__;
const tricky = "quote \" backslash \\ </script> <!-- \u667a\u80fd";
async function settle(promise) {
  try { return { ok: true, value: await promise }; } catch (error) { return { ok: false, value: error }; }
}
function once(event, trigger) {
  return new Promise((resolve) => { shell.listen(event, resolve).then(trigger); });
}
const results = {};
results.init_at_start = window.__INLINE_SAW_INIT__;
results.frozen = Object.isFrozen(shell) && (() => {
  try { window.__TAVRELIN_SHELL__ = null; } catch (error) {}
  return window.__TAVRELIN_SHELL__ === shell;
})();
results.echo = await settle(shell.invoke("echo", { text: tricky, list: [1, 2.5, null, true] }));
results.fail_string = await settle(shell.invoke("fail_string"));
const failed = await settle(shell.invoke("fail_object"));
results.fail_object = failed;
results.fail_object_is_error = failed.value instanceof Error;
const bytes = await settle(shell.invoke("bytes_reply"));
results.bytes_reply = { ok: bytes.ok, is_buffer: bytes.value instanceof ArrayBuffer,
                        bytes: bytes.value instanceof ArrayBuffer ? Array.from(new Uint8Array(bytes.value)) : null };
results.bytes_args = await settle(shell.invoke("bytes_args", new Uint8Array([9, 8, 7, 0, 255]).subarray(1)));
results.async_echo = await settle(shell.invoke("async_echo", { n: 5 }));
results.dropped = await settle(shell.invoke("dropped"));
results.not_mine = await settle(shell.invoke("not_mine"));
results.caller = await settle(shell.invoke("caller", { label: "evil", origin: "https://evil.example" }));
results.app_name = await settle(shell.invoke("plugin:app|name"));
results.app_version = await settle(shell.invoke("plugin:app|version"));
results.autostart = await settle(shell.invoke("plugin:autostart|enable"));
results.menu_new = await settle(shell.invoke("plugin:menu|new"));
results.updater = await settle(shell.invoke("plugin:updater|check"));

const seen = [];
const unlisten = await shell.listen("ping", (event) => seen.push(event));
await shell.invoke("emit", { event: "ping", payload: { text: tricky } });
await once("pong", () => shell.invoke("emit", { event: "pong", payload: 1 }));
unlisten();
await shell.invoke("emit", { event: "ping", payload: { text: "after unlisten" } });
await once("pong2", () => shell.invoke("emit", { event: "pong2", payload: 2 }));
results.events = seen;
results.page_emit = await once("own", () => shell.invoke("plugin:event|emit", { event: "own", payload: { a: 1 } }));

results.missing = await fetch("missing.txt").then((response) => response.status, () => "error");
results.other_host = await fetch("tavrelin://elsewhere/index.html").then((response) => response.status, () => "error");
await shell.invoke("report", results);
)JS";

// Builds the same {ok, value} shape that the page's settle() gives, for comparisons.
Json settled(bool ok, Json value) { return Json{{"ok", ok}, {"value", std::move(value)}}; }

TEST(GtkShellBridge, CarriesValuesErrorsBytesAndEventsExactly) {
    Fixture fixture;
    fixture.files["/index.html"] = html(kBridgePage);
    fixture.files["/checks.js"] = module(kBridgeChecks);
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0);
    ASSERT_TRUE(fixture.report.has_value());
    auto const& r = *fixture.report;

    EXPECT_EQ(r["init_at_start"], 42) << "the initialization script runs before the page's scripts";
    EXPECT_EQ(r["frozen"], true);
    EXPECT_EQ(r["echo"], settled(true, Json{{"text", kTricky}, {"list", Json::array({1, 2.5, nullptr, true})}}));
    EXPECT_EQ(r["fail_string"], settled(false, "no \"luck\" </script>"));
    EXPECT_EQ(r["fail_object"], settled(false, Json{{"code", "E_FIXTURE"}, {"detail", "a \"detail\""}}));
    // The rejected value is the error object itself, not an Error built from it.
    EXPECT_EQ(r["fail_object_is_error"], false);
    EXPECT_EQ(r["bytes_reply"], (Json{{"ok", true}, {"is_buffer", true}, {"bytes", {0, 1, 2, 255, 128}}}));
    EXPECT_EQ(r["bytes_args"], settled(true, Json::array({8, 7, 0, 255})));
    // on_main is false because async_echo answers from a worker task.
    EXPECT_EQ(r["async_echo"], settled(true, Json{{"n", 5}, {"on_main", false}}));
    EXPECT_EQ(r["dropped"], settled(false, std::string(shell::kInternalError)));
    EXPECT_EQ(r["not_mine"], settled(false, "Command not_mine not found"));
    EXPECT_EQ(r["caller"], settled(true, Json{{"label", "main"}, {"origin", kAppOrigin}, {"window", "main"}}))
        << "the caller comes from the view, never from the message";
    EXPECT_EQ(r["app_name"], settled(true, "Fixture"));
    EXPECT_EQ(r["app_version"], settled(true, "1.2.3"));
    // The autostart and menu commands answer the unsupported text, while the updater command,
    // refused by shell_command_allowed, answers the refused text.
    EXPECT_EQ(r["autostart"], settled(false, shell::shell_command_unsupported("plugin:autostart|enable")));
    EXPECT_EQ(r["menu_new"], settled(false, shell::shell_command_unsupported("plugin:menu|new")));
    EXPECT_EQ(r["updater"], settled(false, shell::shell_command_refused("plugin:updater|check")));

    // Only the first ping counts. The ping sent after unlisten is followed by a pong2 round trip
    // before `seen` is read, so a ping delivered after unlisten would have shown up here.
    ASSERT_EQ(r["events"].size(), 1u) << r["events"].dump();
    EXPECT_EQ(r["events"][0]["event"], "ping");
    EXPECT_EQ(r["events"][0]["payload"], (Json{{"text", kTricky}}));
    // An event the page emits through plugin:event|emit reaches its own listener.
    EXPECT_EQ(r["page_emit"]["payload"], (Json{{"a", 1}}));

    EXPECT_EQ(r["missing"], 404);
    // A fetch of another host on the app scheme must not succeed; a status or a network error both
    // pass.
    EXPECT_NE(r["other_host"], 200);
}

// Checks both ways. Every name the GTK shell carries out must be granted, and every granted name
// it does not carry out must answer the unsupported text when the page calls it.
TEST(GtkShellCommands, EveryGrantedNameIsCarriedOutOrAnswersThatLinuxDoesNotSupportIt) {
    shell::Caller const main{"main", kAppOrigin, "main"};
    auto const carried_out = shell::gtk::shell_command_names();
    for (auto name : carried_out) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(generated_config::shell_command_allowed(main, "plugin:" + std::string(name), false))
            << "carried out but never granted";
    }
    // Every other granted name, and the autostart ones (the fixture keeps no autostart entry).
    Json asked = Json::array();
    for (auto const& grant : generated_config::main_window_grants())
        for (auto command : grant.commands) {
            auto const name = std::string(grant.group) + "|" + std::string(command);
            // Autostart names are asked even when carried out, because this app registers no
            // autostart service, so they too must answer unsupported.
            if (grant.group == "autostart" || std::ranges::find(carried_out, name) == carried_out.end())
                asked.push_back("plugin:" + name);
        }
    // Guards against a grant table or a loop that yields almost nothing, which would make the
    // checks below pass with nothing checked.
    ASSERT_GT(asked.size(), 80u);
    Fixture fixture;
    // The names are written into the script as a JSON array literal and invoked one at a time,
    // each result keyed by its name.
    fixture.files["/index.html"] = html(R"(<!doctype html><script>
(async () => {
  const shell = window.__TAVRELIN_SHELL__;
  const answers = {};
  for (const name of )" + tavrelin_core::to_json_text(asked) + R"() {
    answers[name] = await shell.invoke(name).then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
  }
  await shell.invoke("report", answers);
})();
</script>)");
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0) << "99: the page never reported";
    ASSERT_TRUE(fixture.report.has_value());
    // One answer per name shows that every call settled and none was lost.
    ASSERT_EQ(fixture.report->size(), asked.size());
    for (auto const& name : asked) {
        SCOPED_TRACE(name.get<std::string>());
        EXPECT_EQ((*fixture.report)[name.get<std::string>()], settled(false, shell::shell_command_unsupported(name.get<std::string>())));
    }
}

TEST(GtkShellBridge, ALargeMessageOfACommandThatAnswersFromATaskArrivesWhole) {
    // Its message is read on a worker and handed back: the handler still gets it on the main thread.
    Fixture fixture;
    // The large value is a non-ASCII character repeated 8 * 1024 * 1024 times, sent through
    // async_echo beside a small echo, so the two messages are in flight at once.
    fixture.files["/index.html"] = html(R"(<!doctype html><script>
(async () => {
  const shell = window.__TAVRELIN_SHELL__;
  const text = "\u00e9".repeat(8 * 1024 * 1024);
  const [large, small] = await Promise.all([shell.invoke("async_echo", { text, n: 1 }), shell.invoke("echo", { n: 2 })]);
  await shell.invoke("report", { same: large.text === text, n: large.n, on_main: large.on_main, small });
})();
</script>)");
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0) << "99: the page never reported";
    ASSERT_TRUE(fixture.report.has_value());
    // on_main false is the worker's view inside async_echo. off_main_invocations stays 0 because
    // the handler itself still ran on the main thread.
    EXPECT_EQ(*fixture.report, (Json{{"same", true}, {"n", 1}, {"on_main", false}, {"small", {{"n", 2}}}}));
    EXPECT_EQ(fixture.off_main_invocations, 0);
}

TEST(GtkShellBridge, AShortReplyGivenAgainAndOthersBesideItEachReachTheirCall) {
    // The value of the last short reply is given again for the same text: each call still gets its
    // own answer, whether it repeats the one before, differs from it by a byte, or is an error.
    Fixture fixture;
    // [1, 1, 2, 1, 1] repeats a reply, changes it by one byte and returns to it. An error then
    // comes between two equal replies, and [3, 3, 4, 3] does the same with calls in flight
    // together.
    fixture.files["/index.html"] = html(R"(<!doctype html><script>
(async () => {
  const shell = window.__TAVRELIN_SHELL__;
  const seen = [];
  for (const n of [1, 1, 2, 1, 1]) seen.push(await shell.invoke("echo", { n }));
  seen.push(await shell.invoke("fail_string").catch((error) => ({ error })));
  seen.push(await shell.invoke("echo", { n: 1 }));
  seen.push(...(await Promise.all([3, 3, 4, 3].map((n) => shell.invoke("echo", { n })))));
  await shell.invoke("report", { seen });
})();
</script>)");
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0) << "99: the page never reported";
    ASSERT_TRUE(fixture.report.has_value());
    Json expected = Json::array();
    for (int n : {1, 1, 2, 1, 1}) expected.push_back({{"n", n}});
    expected.push_back({{"error", "no \"luck\" </script>"}});
    expected.push_back({{"n", 1}});
    for (int n : {3, 3, 4, 3}) expected.push_back({{"n", n}});
    EXPECT_EQ(*fixture.report, (Json{{"seen", expected}}));
}

TEST(GtkShellBridge, MessagesReachTheHandlerInTheOrderThePageSentThem) {
    // The first small ones are read on the main thread as they come; a large one is read on the
    // pool, taking longer, and the small ones after it follow it there: all still reach the handler
    // on the main thread in the order sent, and each reply reaches its call.
    Fixture fixture;
    std::vector<int> seen;
    // Each answer is the count of chunks seen so far. The page's answers equal 1 to 60 only when
    // every reply reached its own call and the handler saw the chunks in the order sent.
    fixture.commands = [&](shell::Invocation& invocation) {
        if (invocation.name != "chunk") return false;
        seen.push_back(std::get<Json>(invocation.args).at("n").get<int>());
        invocation.reply.answer(shell::Reply::ok(static_cast<int>(seen.size())));
        return true;
    };
    fixture.files["/index.html"] = html(R"(<!doctype html><script>
(async () => {
  const shell = window.__TAVRELIN_SHELL__;
  const large = "x".repeat(2 * 1024 * 1024);
  const calls = [];
  for (let n = 0; n < 60; ++n) calls.push(shell.invoke("chunk", n % 4 === 2 ? { n, large } : { n }));
  const answers = await Promise.all(calls);
  await shell.invoke("report", { answers });
})();
</script>)");
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0) << "99: the page never reported";
    ASSERT_TRUE(fixture.report.has_value());
    std::vector<int> sent(60);
    for (int n = 0; n < 60; ++n) sent[static_cast<std::size_t>(n)] = n;
    EXPECT_EQ(seen, sent);
    Json answers = Json::array();
    for (int n = 1; n <= 60; ++n) answers.push_back(n);
    EXPECT_EQ((*fixture.report)["answers"], answers);
    EXPECT_EQ(fixture.off_main_invocations, 0);
}

TEST(GtkShellScheme, SendsThePolicyWithHtmlDocumentsAndTheViewEnforcesItBesideTheMetaPolicy) {
    // The header allows one loopback port, the page's meta policy any: both apply, so only the
    // header's port is reached.
    gtk_test::LoopbackServer service("service");
    gtk_test::LoopbackServer elsewhere("elsewhere");
    // Connections are allowed only to the `service` server's origin. The other server shares its
    // host and differs only in port.
    std::string const policy = "default-src 'self'; script-src 'self'; connect-src 'self' " + service.origin() +
                               "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
    Fixture fixture;
    fixture.content_security_policy = policy;
    // The meta policy allows any port of 127.0.0.1. Both policies apply, so only what the header
    // allows is reached.
    fixture.files["/index.html"] = html(R"(<!doctype html><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; connect-src 'self' http://127.0.0.1:*">
<script type="module" src="checks.js"></script>)");
    fixture.files["/checks.js"] = module("const service = " + Json(service.origin() + "/ping").dump() +
                                         ";\nconst elsewhere = " + Json(elsewhere.origin() + "/ping").dump() + ";\n" +
                                         R"JS(
const violations = [];
document.addEventListener("securitypolicyviolation", (event) => violations.push(event.violatedDirective));
const policyOf = async (path) => (await fetch(path)).headers.get("Content-Security-Policy");
const reach = (url) => fetch(url, { mode: "no-cors" }).then(() => "reached", () => "blocked");
const results = { html: await policyOf("index.html"), script: await policyOf("checks.js") };
results.service = await reach(service);
results.elsewhere = await reach(elsewhere);
// The violation report is queued after the refused fetch settles: a few turns are given to it.
for (let turn = 0; turn < 100 && violations.length === 0; ++turn) {
  await new Promise((resolve) => setTimeout(resolve, 20));
}
results.violations = violations;
await window.__TAVRELIN_SHELL__.invoke("report", results);
)JS");
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0) << "99: the page never reported";
    ASSERT_TRUE(fixture.report.has_value());
    auto const& r = *fixture.report;
    // HTML documents carry exactly the configured policy, and checks.js carries none.
    EXPECT_EQ(r["html"], policy) << "an HTML document carries the configured policy";
    EXPECT_EQ(r["script"], nullptr) << "other assets carry none";
    EXPECT_EQ(r["service"], "reached");
    EXPECT_GE(service.requests(), 1);
    EXPECT_EQ(r["elsewhere"], "blocked");
    // Zero requests shows that the refusal came before any connection, not from a failed response.
    EXPECT_EQ(elsewhere.requests(), 0) << "another port of the same host was refused before any request";
    EXPECT_EQ(r["violations"], Json::array({"connect-src"}));
}

TEST(GtkShellNavigation, MainStaysOnItsOriginAndOpensNoWindows) {
    gtk_test::LoopbackServer outside("<!doctype html><title>outside</title>");
    Fixture fixture;
    // The page tries three ways to leave: a popup, an iframe and a top-level navigation, all to
    // the outside server. It reports after 500 ms, and it could not report if it had been
    // navigated away, since the outside page has no bridge.
    fixture.files["/index.html"] = html(R"(<!doctype html><meta charset="utf-8"><script>
const outside = )" + Json(outside.origin() + "/page").dump() + R"(;
const opened = window.open(outside + "?popup");
const frame = document.createElement("iframe");
frame.src = outside + "?frame";
document.documentElement.appendChild(frame);
location.href = outside + "?top";
setTimeout(() => {
  window.__TAVRELIN_SHELL__.invoke("report", { opened: opened === null, still: location.origin });
}, 500);
</script>)");
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0);
    ASSERT_TRUE(fixture.report.has_value()) << "the page was navigated away";
    EXPECT_EQ((*fixture.report)["opened"], true);
    EXPECT_EQ((*fixture.report)["still"], kAppOrigin);
    EXPECT_EQ(outside.requests(), 0) << "no top-level, frame or window navigation reached the outside server";
}

// The web view of the toplevel window titled `title`, or null.
WebKitWebView* web_view_titled(std::string_view title) {
    WebKitWebView* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    // Stops at the first window with that title that holds a web view.
    for (GList* at = all; at && !found; at = at->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(at->data)), std::string(title).c_str()) != 0) continue;
        GtkWidget* box = gtk_bin_get_child(GTK_BIN(at->data));
        if (!box || !GTK_IS_CONTAINER(box)) continue;
        GList* children = gtk_container_get_children(GTK_CONTAINER(box));
        for (GList* child = children; child; child = child->next) {
            // The window's own view fills an overlay (outside pages' child views lie over it).
            GtkWidget* widget = GTK_WIDGET(child->data);
            // Looks inside an overlay for the window's own view.
            if (GTK_IS_OVERLAY(widget)) widget = gtk_bin_get_child(GTK_BIN(widget));
            if (widget && WEBKIT_IS_WEB_VIEW(widget)) found = WEBKIT_WEB_VIEW(widget);
        }
        // Frees only the lists; their elements are widgets the lists do not own.
        g_list_free(children);
    }
    g_list_free(all);
    return found;
}

// Calls `done` from the event loop with the title of the view in window `window_title` once the
// page wrote a JSON object there.
void when_titled_json(std::string window_title, std::function<void(Json)> done) {
    // Owned by the timeout source: the destroy callback deletes it when the source is removed.
    struct Wait {
        std::string title;
        std::function<void(Json)> done;
    };
    // Polls every 50 ms on the default priority until the title starts with '{', then hands the
    // parsed object to `done` once and removes the source.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
            auto& wait = *static_cast<Wait*>(data);
            WebKitWebView* view = web_view_titled(wait.title);
            char const* text = view ? webkit_web_view_get_title(view) : nullptr;
            // A missing view, no title or a title not starting with '{' means the page has not
            // written its result yet, so polling goes on.
            if (!text || text[0] != '{') return G_SOURCE_CONTINUE;
            wait.done(Json::parse(text));
            return G_SOURCE_REMOVE;
        },
        new Wait{std::move(window_title), std::move(done)}, [](gpointer data) { delete static_cast<Wait*>(data); });
}

TEST(GtkShellUserScripts, AreInjectedOnTheExactOwnOriginsOnly) {
    // The second server has the same host and another port: WebKit's allow-list cannot tell them
    // apart, the injected guard must. Its page posts on the channel itself and writes what it saw
    // into its title.
    gtk_test::LoopbackServer own(R"(<!doctype html><script>
window.__TAVRELIN_SHELL__.invoke("report_own", { init: window.__FIXTURE_INIT__ });
</script>)");
    // The other page posts on the raw channel, writes what it saw into its title and never uses
    // the bridge.
    gtk_test::LoopbackServer other(R"(<!doctype html><script>
(async () => {
  const seen = { shell: typeof window.__TAVRELIN_SHELL__, init: typeof window.__FIXTURE_INIT__ };
  seen.reply = JSON.parse(await window.webkit.messageHandlers.tavrelin.postMessage(
      JSON.stringify({ cmd: "report_other", args: {} })));
  document.title = JSON.stringify(seen);
})();
</script>)");
    Fixture fixture;
    // Only the first server's exact origin is added, so the main window on it gets the bridge and
    // the init script.
    fixture.origins.push_back(own.origin());
    std::map<std::string, std::pair<shell::Caller, Json>> reports;
    shell::App* app_seen = nullptr;
    // Records each report under its name with the caller the shell gave. The exit is asked for
    // once two entries are in: report_own and the other page's title, read by when_titled_json.
    fixture.commands = [&](shell::Invocation& invocation) {
        if (invocation.name != "report_own" && invocation.name != "report_other") return false;
        reports[invocation.name] = {invocation.caller, std::get<Json>(invocation.args)};
        invocation.reply.answer(shell::Reply::ok(nullptr));
        if (reports.size() == 2) invocation.app->request_exit(0);
        return true;
    };
    // Opens the second window on the other server with the same initialization script, so a
    // missing init value there shows it was not injected.
    fixture.after_setup = [&](shell::App& app) {
        app_seen = &app;
        shell::WindowSettings settings;
        settings.label = "other";
        settings.title = "other";
        settings.content.url = other.origin() + "/";
        settings.initialization_script = fixture.init_script;
        ASSERT_TRUE(app.create_window(settings).has_value());
        when_titled_json("other", [&](Json seen) {
            reports["other_page"] = {shell::Caller{}, std::move(seen)};
            if (reports.size() == 2) app_seen->request_exit(0);
        });
    };
    ASSERT_EQ(fixture.run(own.origin() + "/"), 0);
    ASSERT_EQ(reports.size(), 2u);
    // The other page's raw post must not reach any command, so its second entry comes from the
    // title.
    EXPECT_FALSE(reports.contains("report_other")) << "a post without the bridge reached a handler";

    auto const& [own_caller, own_report] = reports["report_own"];
    EXPECT_EQ(own_caller.label, "main");
    EXPECT_EQ(own_caller.origin, own.origin());
    EXPECT_EQ(own_report["init"], 42);

    auto const& other_report = reports["other_page"].second;
    EXPECT_EQ(other_report["shell"], "undefined");
    EXPECT_EQ(other_report["init"], "undefined");
    // The channel answers a post without the bridge's secret with the refusal JSON, which the page
    // parsed from the reply text.
    EXPECT_EQ(other_report["reply"], (Json{{"ok", false}, {"error", shell::kRemoteRefused}}));
}

TEST(GtkShellBridge, AnOpaqueFrameThatPostsItselfIsRefusedAndThePagesBridgeStillWorks) {
    // The frame is sandboxed (an opaque origin) inside the application's own page: it cannot reach
    // the page's bridge, only the channel, and a message there without the bridge's secret is
    // refused before anything of it is read.
    Fixture fixture;
    fixture.files["/index.html"] = html(R"(<!doctype html><meta charset="utf-8">
<iframe sandbox="allow-scripts" src="frame.html"></iframe>
<script type="module" src="page.js"></script>)");
    // The sandboxed frame posts three messages on the channel itself: one with no secret, one with
    // a made-up secret, and one naming a shell command. It sends the replies to its parent.
    fixture.files["/frame.html"] = html(R"(<!doctype html><meta charset="utf-8"><script>
const channel = window.webkit.messageHandlers.tavrelin;
const post = (message) => channel.postMessage(JSON.stringify(message)).then((reply) => reply, (error) => "threw " + error);
(async () => {
  const guessed = "0".repeat(64);
  parent.postMessage({
    origin: String(window.origin),
    shell: typeof window.__TAVRELIN_SHELL__,
    plain: await post({ cmd: "frame_command", args: {} }),
    guessed: await post({ secret: guessed, cmd: "frame_command", args: {} }),
    shell_command: await post({ cmd: "plugin:app|name", args: {} }),
  }, "*");
})();
</script>)");
    // Waits for the frame's replies, then sets Object.prototype.toJSON to record any object with
    // an own "secret" property that JSON.stringify meets. The page's own echo then shows whether
    // the bridge passes its secret through page-visible serialization.
    fixture.files["/page.js"] = module(R"JS(
const shell = window.__TAVRELIN_SHELL__;
const fromFrame = await new Promise((resolve) => window.addEventListener("message", (event) => resolve(event.data)));
// The page's own scripts cannot catch the secret on its way out either.
const leaked = [];
Object.prototype.toJSON = function () {
  if (Object.prototype.hasOwnProperty.call(this, "secret")) leaked.push(String(this.secret));
  return this;
};
const own = await shell.invoke("echo", { text: "still works" });
delete Object.prototype.toJSON;
await shell.invoke("report", { fromFrame, own, leaked });
)JS");
    int frame_commands = 0;
    fixture.commands = [&](shell::Invocation& invocation) {
        if (invocation.name != "frame_command") return false;
        ++frame_commands;
        invocation.reply.answer(shell::Reply::ok("ran"));
        return true;
    };
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0) << "99: the page never reported";
    ASSERT_TRUE(fixture.report.has_value());
    auto const& r = *fixture.report;
    // The channel's replies reach the frame as text, so the refusal is compared in its dumped
    // form.
    Json const refused = Json{{"ok", false}, {"error", shell::kRemoteRefused}}.dump();
    EXPECT_EQ(r["fromFrame"]["origin"], "null") << "the frame's origin is opaque";
    EXPECT_EQ(r["fromFrame"]["shell"], "undefined");
    EXPECT_EQ(r["fromFrame"]["plain"], refused);
    EXPECT_EQ(r["fromFrame"]["guessed"], refused);
    EXPECT_EQ(r["fromFrame"]["shell_command"], refused);
    EXPECT_EQ(frame_commands, 0) << "no message of the frame reached a command";
    EXPECT_EQ(r["own"], (Json{{"text", "still works"}}));
    EXPECT_EQ(r["leaked"], Json::array()) << "the page saw the secret";
}

// Answers `pieces` pieces of `piece` bytes (byte i of the whole is i % 251), then the end or `error`.
class CountingStream final : public shell::ByteStream {
public:
    CountingStream(std::size_t pieces, std::size_t piece, std::optional<std::string> error)
        : m_left(pieces), m_piece(piece), m_error(std::move(error)) {}
    // nullopt when an error is set, so a failing reply never claims a total it will not deliver.
    // Otherwise it gives the bytes still left, e.g. 300 pieces of 65536 give 19660800 before the
    // first next().
    std::optional<std::uint64_t> size() const override {
        if (m_error) return std::nullopt;
        return m_left * m_piece;
    }
    // After the last piece it returns the error, if any, or nullopt to end the stream. An error
    // therefore comes only after every piece was given.
    std::expected<std::optional<shell::Bytes>, Json> next() override {
        if (m_left == 0) {
            if (m_error) return std::unexpected(Json(*m_error));
            return std::nullopt;
        }
        --m_left;
        shell::Bytes piece(m_piece);
        // m_at runs across pieces, so the pattern goes on where the last piece stopped. With
        // 65536-byte pieces the second starts with 65536 % 251 = 25.
        for (auto& byte : piece) byte = static_cast<std::uint8_t>(m_at++ % 251);
        return piece;
    }

private:
    std::size_t m_left;
    std::size_t m_piece;
    std::optional<std::string> m_error;
    std::uint64_t m_at = 0;
};

TEST(GtkShellBridge, TheBytePathCarriesBytesInOrderAndStreamsRepliesAndRefusesWithoutTheSecret) {
    Fixture fixture;
    fixture.files["/index.html"] = html(R"(<!doctype html><script type="module" src="checks.js"></script>)");
    // The script sends 64 chunks of 100003 bytes at once and checks that streamed replies have the
    // i % 251 pattern. It also posts to the byte path itself without the secret, and with GET.
    fixture.files["/checks.js"] = module(R"JS(
const shell = window.__TAVRELIN_SHELL__;
async function settle(promise) {
  try { return { ok: true, value: await promise }; } catch (error) { return { ok: false, value: error }; }
}
const checked = (buffer) => {
  if (!(buffer instanceof ArrayBuffer)) return "not a buffer";
  const view = new Uint8Array(buffer);
  for (let i = 0; i < view.length; i++) if (view[i] !== i % 251) return "byte " + i + " differs";
  return view.length;
};
const r = {};
// 64 chunks sent at once arrive in the order they were sent.
const chunk = (i) => new Uint8Array(100003).fill(i);
const sent = [];
for (let i = 0; i < 64; i++)
  sent.push(shell.invoke("collect", { index: i, bytes: chunk(i), tail: new Uint8Array([i]) }));
r.collected = (await Promise.all(sent)).every((answer, i) => answer === i);
r.whole = await settle(shell.invoke("collect_whole", new Uint8Array([1, 2, 3]).buffer));
// Longer than a piece of the path: it comes in several.
r.streamed = await settle(shell.invoke("streamed", { pieces: 300, piece: 65536 }).then(checked));
r.unknown_size = await settle(shell.invoke("streamed", { pieces: 5, piece: 1000, unknown: true }).then(checked));
r.failed = await settle(shell.invoke("streamed", { pieces: 3, piece: 1000, error: "gone \"mid-way\"" }));
r.empty = await settle(shell.invoke("streamed", { pieces: 0, piece: 1 }).then(checked));
r.bytes_reply = await settle(shell.invoke("bytes_reply_on_path").then((b) => Array.from(new Uint8Array(b))));
r.error = await settle(shell.invoke("fail_string", { bytes: new Uint8Array(2) }));
r.not_mine = await settle(shell.invoke("not_mine", { bytes: new Uint8Array(2) }));
r.caller = await settle(shell.invoke("caller", { bytes: new Uint8Array(2) }));
// The page's own requests to the path, without the bridge's secret or with wrong lengths.
const ask = (init) =>
  fetch("tavrelin://localhost/.bridge", init).then(async (response) => [response.status, await response.text()]);
const body = new TextEncoder().encode('{"cmd":"collect_whole","bytes":0}');
const lengths = { "X-Tavrelin-Head": String(body.length), "X-Tavrelin-Length": String(body.length) };
r.no_secret = await ask({ method: "POST", body, headers: lengths });
r.guessed = await ask({ method: "POST", body, headers: { ...lengths, "X-Tavrelin-Secret": "0".repeat(64) } });
r.get = await ask({ method: "GET" });
await shell.invoke("report", r);
)JS");
    // Holds each chunk's index and its size, or 0 when any byte differs from the index, so both
    // order and content are checked below.
    std::vector<std::pair<std::int64_t, std::size_t>> collected;
    int whole_calls = 0;
    fixture.commands = [&](shell::Invocation& invocation) {
        auto const& name = invocation.name;
        if (name == "collect") {
            auto const& args = std::get<Json>(invocation.args);
            auto const& bytes = args.at("bytes").get_binary();
            auto const index = args.at("index").get<std::int64_t>();
            bool const same = std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == index; });
            collected.emplace_back(index, same ? bytes.size() : 0);
            // Answers the chunk's position in arrival order. The page requires answer i to equal
            // i, which holds only when arrival order is send order.
            invocation.reply.answer(shell::Reply::ok(static_cast<std::int64_t>(collected.size() - 1)));
            return true;
        }
        if (name == "collect_whole") {
            ++whole_calls;
            auto const* bytes = std::get_if<shell::Bytes>(&invocation.args);
            invocation.reply.answer(bytes ? shell::Reply::ok(Json(*bytes)) : shell::Reply::error("not bytes"));
            return true;
        }
        // Checks that the shell marks replies of a byte_path_commands name as going over the byte
        // path.
        if (name == "streamed") {
            EXPECT_TRUE(invocation.caller.byte_path);
            auto const& args = std::get<Json>(invocation.args);
            std::optional<std::string> error;
            if (args.contains("error")) error = args["error"].get<std::string>();
            auto stream = std::make_shared<CountingStream>(args["pieces"].get<std::size_t>(),
                                                           args["piece"].get<std::size_t>(), error);
            if (args.contains("unknown")) stream = std::make_shared<CountingStream>(5, 1000, std::nullopt);
            invocation.reply.answer(shell::Reply::streamed(std::move(stream)));
            return true;
        }
        if (name == "bytes_reply_on_path") {
            invocation.reply.answer(shell::Reply::raw({0, 1, 2, 255, 128}));
            return true;
        }
        return false;
    };
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0) << "99: the page never reported";
    ASSERT_TRUE(fixture.report.has_value());
    auto const& r = *fixture.report;
    EXPECT_EQ(r["collected"], true);
    ASSERT_EQ(collected.size(), 64u);
    for (std::size_t i = 0; i < collected.size(); ++i) {
        EXPECT_EQ(collected[i].first, static_cast<std::int64_t>(i)) << "delivered in the order sent";
        EXPECT_EQ(collected[i].second, 100003u) << "the bytes arrived as sent";
    }
    EXPECT_EQ(r["whole"], settled(true, Json::array({1, 2, 3})));
    // 300 pieces of 65536 bytes, longer than one piece of the path, arrive whole and in pattern.
    EXPECT_EQ(r["streamed"], settled(true, 300 * 65536));
    EXPECT_EQ(r["unknown_size"], settled(true, 5000));
    // The error set on the stream reaches the page as a rejection with its text, after three
    // pieces were already read.
    EXPECT_EQ(r["failed"], settled(false, "gone \"mid-way\""));
    // A stream of zero pieces answers an empty ArrayBuffer, so checked() gives 0.
    EXPECT_EQ(r["empty"], settled(true, 0));
    EXPECT_EQ(r["bytes_reply"], settled(true, Json::array({0, 1, 2, 255, 128})));
    EXPECT_EQ(r["error"], settled(false, "no \"luck\" </script>"));
    EXPECT_EQ(r["not_mine"], settled(false, "Command not_mine not found"));
    EXPECT_EQ(r["caller"], settled(true, Json{{"label", "main"}, {"origin", kAppOrigin}, {"window", "main"}}));
    Json const refused = Json{{"ok", false}, {"error", shell::kRemoteRefused}}.dump();
    // Both requests without the real secret answer 403 with the refusal body.
    EXPECT_EQ(r["no_secret"], Json::array({403, refused}));
    EXPECT_EQ(r["guessed"], Json::array({403, refused}));
    EXPECT_EQ(r["get"][0], 405);
    // Only the bridge's own collect_whole call ran. The requests without the secret never reached
    // it.
    EXPECT_EQ(whole_calls, 1) << "no request without the secret reached a command";
}

// The page's own requests to the byte path with the bridge's secret (given by the command
// "secret"), so it can do what the page's bridge never does: lie about lengths, and leave streams.
constexpr char kRawBytePath[] = R"JS(
const shell = window.__TAVRELIN_SHELL__;
const secret = await shell.invoke("secret");
const encode = (text) => new TextEncoder().encode(text);
const raw = (headers, body) =>
  fetch("tavrelin://localhost/.bridge", { method: "POST", body, cache: "no-store",
                                          headers: { "X-Tavrelin-Secret": secret, ...headers } });
// A request whose head is `head` and whose body is the head and `rest`, declaring `length` bytes.
const command = (head, rest = new Uint8Array(0), length = null) => {
  const text = encode(head);
  const body = new Uint8Array(text.length + rest.length);
  body.set(text, 0);
  body.set(rest, text.length);
  return raw({ "X-Tavrelin-Head": String(text.length), "X-Tavrelin-Length": String(length ?? body.length) }, body);
};
const status = async (response) => [response.status, await response.text()];
)JS";

TEST(GtkShellBridge, TheBytePathHoldsWhatArrivesWhateverLengthItsHeadersDeclare) {
    Fixture fixture;
    fixture.files["/index.html"] = html(R"(<!doctype html><script type="module" src="checks.js"></script>)");
    // The bound is the shell's kMaxBody, written into the script, so the lying lengths are exactly
    // the largest the path accepts and that bound plus one.
    fixture.files["/checks.js"] = module(std::string(kRawBytePath) + R"JS(
const r = {};
const declared = )JS" + std::to_string(shell::bridge_message::kMaxBody) + R"JS(;
// Eight requests at once, each declaring the largest body the path takes and sending 47 bytes.
const head = '{"cmd":"collect_whole","bytes":12}';
const lying = [];
for (let i = 0; i < 8; i++) lying.push(command(head, new Uint8Array(12), declared).then(status));
r.lying = await Promise.all(lying);
// Declaring fewer bytes than sent, and more than the path takes.
r.short = await command(head, new Uint8Array(12), 40).then(status);
r.over = await command(head, new Uint8Array(12), declared + 1).then(status);
// The same request, true: it still arrives.
r.true = await command(head, new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])).then(status);
// The page's bridge refuses a body over the bound itself.
r.bridge_over = await shell.invoke("collect_whole", new Uint8Array(declared)).then(() => "sent", (error) => error);
await shell.invoke("report", r);
)JS");
    // "secret" hands the page the bridge secret through a cast to GtkApp, so the page can write
    // raw requests that the bridge itself would never make.
    int whole_calls = 0;
    fixture.commands = [&](shell::Invocation& invocation) {
        if (invocation.name == "secret") {
            invocation.reply.answer(shell::Reply::ok(static_cast<shell::gtk::GtkApp*>(invocation.app)->bridge_secret()));
            return true;
        }
        if (invocation.name != "collect_whole") return false;
        ++whole_calls;
        auto const* bytes = std::get_if<shell::Bytes>(&invocation.args);
        invocation.reply.answer(bytes ? shell::Reply::ok(static_cast<std::int64_t>(bytes->size()))
                                      : shell::Reply::error("not bytes"));
        return true;
    };
    // From a window already up and running, so the growth is the requests' alone.
    std::uint64_t before = 0;
    // Peak resident memory is reset once the window is up, so the growth measured afterwards comes
    // from the requests alone.
    fixture.after_setup = [&](shell::App&) {
        test_env::reset_peak_resident();
        before = test_env::peak_resident_kib();
    };
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0) << "99: the page never reported";
    auto const growth_mib = test_env::growth_mib(before, test_env::peak_resident_kib());
    ASSERT_TRUE(fixture.report.has_value());
    auto const& r = *fixture.report;
    // A body that is not what its headers say is answered as a malformed message; a length over the
    // bound is refused before anything is read.
    auto const malformed = [](int status) {
        return Json::array({status, Json{{"ok", false}, {"error", shell::bridge_message::kMalformed}}.dump()});
    };
    ASSERT_EQ(r["lying"].size(), 8u);
    // A body shorter than its declared length is answered with status 200 and the malformed
    // refusal, without a command being run.
    for (auto const& answer : r["lying"]) EXPECT_EQ(answer, malformed(200));
    EXPECT_EQ(r["short"], malformed(200));
    // A declared length over the bound is refused with 400 before the body is read.
    EXPECT_EQ(r["over"], malformed(400));
    // The same request with matching lengths reaches collect_whole, which answers the size, 12.
    EXPECT_EQ(r["true"], Json::array({200, Json{{"ok", true}, {"value", 12}}.dump()}));
    // The page's bridge refuses a body of kMaxBody bytes itself, so whole_calls stays at the one
    // true request.
    EXPECT_EQ(r["bridge_over"], shell::bridge_message::kMalformed);
    EXPECT_EQ(whole_calls, 1);
    // Eight declared bodies of 513 MiB: holding any of them would show here.
    if (!test_env::kAddressSanitizer) {
        EXPECT_LT(growth_mib, 256u) << "the declared lengths were allocated";
    }
    std::printf("[figure] peak growth with eight lying lengths: %llu MiB\n", static_cast<unsigned long long>(growth_mib));
}

// Counts the streams alive, so a test sees which ones the byte path let go.
std::atomic<int> g_live_streams{0};
// Wraps a CountingStream of 65536-byte pieces and counts itself in g_live_streams from
// construction to destruction, so a test can see how many streams the shell still holds.
class LiveStream final : public shell::ByteStream {
public:
    explicit LiveStream(std::size_t pieces) : m_inner(pieces, 65536, std::nullopt) { ++g_live_streams; }
    ~LiveStream() override { --g_live_streams; }
    std::optional<std::uint64_t> size() const override { return m_inner.size(); }
    std::expected<std::optional<shell::Bytes>, Json> next() override { return m_inner.next(); }

private:
    CountingStream m_inner;
};

TEST(GtkShellBridge, AViewKeepsFewStreamsAndItsRequestsTakeTurns) {
    Fixture fixture;
    fixture.files["/index.html"] = html(R"(<!doctype html><script type="module" src="checks.js"></script>)");
    // The page leaves twenty streamed replies after their first piece. It then resumes the oldest
    // and the newest with X-Tavrelin-More, leaves twenty more unread, and sends forty held
    // requests at once.
    fixture.files["/checks.js"] = module(std::string(kRawBytePath) + R"JS(
const r = {};
// Twenty streamed replies whose first piece is taken and never the rest.
const left = [];
for (let i = 0; i < 20; i++) {
  const response = await command('{"cmd":"streamed","args":{"pieces":64},"byteArgs":[]}');
  left.push([response.headers.get("X-Tavrelin-More"), (await response.arrayBuffer()).byteLength]);
}
r.first_pieces = left.every(([more, length]) => more !== null && length > 0);
r.live_after_leaving = await shell.invoke("live");
const more = (id) => raw({ "X-Tavrelin-More": id });
// The oldest went to make room; the newest still answers where it stopped.
r.oldest = await more(left[0][0]).then(status);
const next = new Uint8Array(await (await more(left[19][0])).arrayBuffer());
r.newest_goes_on = next.length > 0 && next[0] === left[19][1] % 251;
// The page's bridge still streams a whole reply beside them.
const whole = await shell.invoke("streamed", { pieces: 64 });
r.whole = whole.byteLength;
r.live_at_end = await shell.invoke("live");
// Twenty more whose answer the page never reads: their turns still end.
const unread = [];
for (let i = 0; i < 20; i++)
  unread.push(await command('{"cmd":"streamed","args":{"pieces":64},"byteArgs":[]}'));
r.unread = unread.every((response) => response.status === 200);
// Forty requests at once: sixteen run at a time, answered in the order sent.
const held = [];
for (let i = 0; i < 40; i++) held.push(shell.invoke("hold", { i, bytes: new Uint8Array(1) }));
r.held = await Promise.all(held);
await shell.invoke("report", r);
)JS");
    // Invocations kept unanswered until the timer below answers them. This vector outlives the
    // run, as the timer holds a pointer to it.
    std::vector<shell::Invocation> held;
    std::size_t most_held = 0;
    std::vector<std::int64_t> order;
    fixture.commands = [&](shell::Invocation& invocation) {
        auto const& name = invocation.name;
        if (name == "secret") {
            invocation.reply.answer(shell::Reply::ok(static_cast<shell::gtk::GtkApp*>(invocation.app)->bridge_secret()));
            return true;
        }
        if (name == "streamed") {
            auto const& args = std::get<Json>(invocation.args);
            invocation.reply.answer(shell::Reply::streamed(std::make_shared<LiveStream>(args["pieces"].get<std::size_t>())));
            return true;
        }
        if (name == "live") {
            invocation.reply.answer(shell::Reply::ok(g_live_streams.load()));
            return true;
        }
        if (name == "hold") {
            order.push_back(std::get<Json>(invocation.args).at("i").get<std::int64_t>());
            held.push_back(std::move(invocation));
            most_held = std::max(most_held, held.size());
            // A timer is set whenever the list goes from empty to one, so held requests are
            // answered in batches 200 ms apart while others fill their turns.
            if (held.size() == 1) {
                // Answered together a little later, so the turns fill up meanwhile.
                g_timeout_add(200, [](gpointer data) -> gboolean {
                    auto& list = *static_cast<std::vector<shell::Invocation>*>(data);
                    for (auto& invocation : std::exchange(list, {}))
                        invocation.reply.answer(shell::Reply::ok(std::get<Json>(invocation.args).at("i")));
                    return G_SOURCE_REMOVE;
                }, &held);
            }
            return true;
        }
        return false;
    };
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0) << "99: the page never reported";
    ASSERT_TRUE(fixture.report.has_value());
    auto const& r = *fixture.report;
    EXPECT_EQ(r["first_pieces"], true);
    // At most 16 leftover streams stay alive, which shows that older ones were let go to make
    // room.
    EXPECT_LE(r["live_after_leaving"].get<int>(), 16) << "every stream left open was kept";
    // The oldest stream was dropped to make room, so resuming it answers 400 with the malformed
    // refusal.
    EXPECT_EQ(r["oldest"], Json::array({400, Json{{"ok", false}, {"error", shell::bridge_message::kMalformed}}.dump()}));
    // The newest resumes where it stopped: its next byte is the first piece's length % 251, e.g.
    // 65536 % 251 = 25.
    EXPECT_EQ(r["newest_goes_on"], true);
    EXPECT_EQ(r["whole"], 64 * 65536);
    EXPECT_LE(r["live_at_end"].get<int>(), 16);
    EXPECT_EQ(r["unread"], true);
    Json sent = Json::array();
    for (int i = 0; i < 40; ++i) sent.push_back(i);
    EXPECT_EQ(r["held"], sent);
    // The handler saw the holds in the order sent, and the page got each one's own index back.
    EXPECT_EQ(order, sent.get<std::vector<std::int64_t>>());
    // How many fill their turns before the timer answers depends on the machine's speed (10 under
    // the sanitizer build); the bound is what a view's turns promise.
    EXPECT_LE(most_held, 16u) << "requests of one view ran at once beyond their turns";
}

TEST(GtkShellBridge, RequestsStalledOnOneCommandLeaveTheOtherCommandsOfTheBytePathTheirTurns) {
    Fixture fixture;
    fixture.files["/index.html"] = html(R"(<!doctype html><script type="module" src="checks.js"></script>)");
    // The page fills sixteen turns with stalled calls and polls "held" until all sixteen are in.
    // It then sends twenty collect_whole calls, which must be answered while the stall lasts.
    fixture.files["/checks.js"] = module(R"JS(
const shell = window.__TAVRELIN_SHELL__;
const r = {};
// Thirty reads of a peer that never answers: sixteen are held, the rest wait behind them.
const stalled = [];
for (let i = 0; i < 30; i++) stalled.push(shell.invoke("stalled", { i, bytes: new Uint8Array(1) }));
while ((await shell.invoke("held")) < 16) await new Promise((resolve) => setTimeout(resolve, 5));
// Other commands of the path still answer, and in the order sent.
const others = [];
for (let i = 0; i < 20; i++) others.push(shell.invoke("collect_whole", new Uint8Array([i, 1, 2])));
r.others = (await Promise.all(others)).map((bytes) => bytes[0]);
r.held_meanwhile = await shell.invoke("held");
// Once the peer answers, every stalled read is answered, in the order sent.
await shell.invoke("release");
r.stalled = await Promise.all(stalled);
await shell.invoke("report", r);
)JS");
    std::vector<shell::Invocation> held;
    std::vector<std::int64_t> order;
    bool released = false;
    fixture.commands = [&](shell::Invocation& invocation) {
        auto const& name = invocation.name;
        // Before release, a stalled call is kept unanswered. After it, calls still waiting their
        // turn (30 - 16 = 14) are answered as soon as they come.
        if (name == "stalled") {
            order.push_back(std::get<Json>(invocation.args).at("i").get<std::int64_t>());
            if (released) invocation.reply.answer(shell::Reply::ok(order.back()));
            else held.push_back(std::move(invocation));
            return true;
        }
        if (name == "held") {
            invocation.reply.answer(shell::Reply::ok(held.size()));
            return true;
        }
        // Answers every held call in arrival order and sets `released`, so the fourteen that were
        // queued behind them answer at once.
        if (name == "release") {
            released = true;
            for (auto& stalled : std::exchange(held, {}))
                stalled.reply.answer(shell::Reply::ok(std::get<Json>(stalled.args).at("i")));
            invocation.reply.answer(shell::Reply::ok(nullptr));
            return true;
        }
        if (name == "collect_whole") {
            auto const* bytes = std::get_if<shell::Bytes>(&invocation.args);
            invocation.reply.answer(bytes ? shell::Reply::ok(Json(*bytes)) : shell::Reply::error("not bytes"));
            return true;
        }
        return false;
    };
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0) << "99: a command waited behind another's stall";
    ASSERT_TRUE(fixture.report.has_value());
    auto const& r = *fixture.report;
    Json others = Json::array();
    for (int i = 0; i < 20; ++i) others.push_back(i);
    EXPECT_EQ(r["others"], others);
    // Exactly 16 held while the other commands ran: the stalled command took no more turns than
    // its own.
    EXPECT_EQ(r["held_meanwhile"], 16) << "a stalled command ran beyond its turns";
    Json stalled = Json::array();
    for (int i = 0; i < 30; ++i) stalled.push_back(i);
    EXPECT_EQ(r["stalled"], stalled);
    EXPECT_EQ(order, stalled.get<std::vector<std::int64_t>>());
}

TEST(GtkShellWindow, OperatesOnItsWindowAndRunsScriptsInItsPage) {
    Fixture fixture;
    fixture.files["/index.html"] = html(R"(<!doctype html><title>page title</title><script>
window.__TAVRELIN_SHELL__.invoke("page_ready");
</script>)");
    std::vector<std::string> problems;
    // Checks the window API from setup. A second "main" is refused, a drag with no button held
    // fails, hide and show change visible(), and a 4x4 icon with no pixels is refused.
    fixture.after_setup = [&](shell::App& app) {
        auto* window = app.window("main");
        if (!window || window->label() != "main") return problems.push_back("window main not found by label");
        if (app.window("nope")) problems.push_back("an unknown label found a window");
        if (app.create_window(shell::WindowSettings{.label = "main"})) problems.push_back("a second main was created");
        if (window->start_drag()) problems.push_back("a drag started with no button held");
        if (!window->hide() || window->visible()) problems.push_back("hide");
        if (!window->show() || !window->visible()) problems.push_back("show");
        if (!window->unminimize() || !window->set_focus() || !window->set_title("Renamed")) problems.push_back("ops");
        if (window->set_icon(shell::Image{4, 4, {}})) problems.push_back("an empty icon was accepted");
    };
    // eval_script runs page code that reports document.title, which shows the script ran inside
    // the main window's page.
    fixture.commands = [&](shell::Invocation& invocation) {
        if (invocation.name != "page_ready") return false;
        invocation.app->window("main")->eval_script(
            "window.__TAVRELIN_SHELL__.invoke('report', { evaluated: document.title });");
        invocation.reply.answer(shell::Reply::ok(nullptr));
        return true;
    };
    ASSERT_EQ(fixture.run("tavrelin://localhost/index.html"), 0);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_TRUE(fixture.report.has_value());
    EXPECT_EQ((*fixture.report)["evaluated"], "page title");
}

// ---- the loop, without pages ----

int run_headless(std::function<shell::Result<void>(shell::App&)> setup, std::vector<shell::RunEvent>& events,
                 std::vector<shell::Service> services = {}) {
    // Builds an app with no window and no invoke handler, registering `services` before setup. It
    // returns -1 when the build fails, otherwise the loop's exit code.
    auto builder = shell::gtk::make_builder();
    for (auto& service : services) builder->add_service(std::move(service));
    builder->set_setup(std::move(setup));
    shell::ShellConfig config;
    config.app_scheme = "tavrelin";
    config.app_origins = {kAppOrigin};
    auto app = builder->build(std::move(config));
    if (!app) return -1;
    return (*app)->run([&](shell::App&, shell::RunEvent const& event) { events.push_back(event); });
}

// Four threads each post 2000 functions. Each thread's functions must run on the main thread in
// the order that thread posted them.
TEST(GtkShellLoop, RunsPostedFunctionsInOrderFromAnyThread) {
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> off_main{0};
    std::vector<std::jthread> posters;
    std::vector<shell::RunEvent> events;
    int code = run_headless(
        [&](shell::App& app) -> shell::Result<void> {
            for (int t = 0; t < kThreads; ++t)
                posters.emplace_back([&, t] {
                    for (int i = 0; i < kEach; ++i)
                        app.post([&, t, i] {
                            if (!app.is_main_thread()) ++off_main;
                            seen[t].push_back(i);
                            // Thread 0's last function joins every poster from the main thread.
                            // The exit posted afterwards is queued behind every post of the
                            // now-joined threads, so all of them run first.
                            if (t == 0 && i == kEach - 1) {
                                // Everything else is checked once all posters are done.
                                for (auto& poster : posters) poster.join();
                                app.post([&app] { app.request_exit(0); });
                            }
                        });
                });
            return {};
        },
        events);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(off_main.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach)) << "thread " << t;
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(GtkShellLoop, ExitRaisesReadyThenExitRequestedAndExitWithTheCode) {
    std::vector<shell::RunEvent> events;
    int code = run_headless(
        [](shell::App& app) -> shell::Result<void> {
            // The exit is asked for from another thread, which shows that request_exit works off
            // the main thread too.
            std::thread([&app] { app.request_exit(7); }).detach();
            return {};
        },
        events);
    EXPECT_EQ(code, 7);
    // Ready, then ExitRequested with the code, then Exit with the same code, and nothing else.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, shell::RunEventKind::Ready);
    EXPECT_EQ(events[1].kind, shell::RunEventKind::ExitRequested);
    EXPECT_EQ(events[1].code, 7);
    EXPECT_EQ(events[2].kind, shell::RunEventKind::Exit);
    EXPECT_EQ(events[2].code, 7);
}

TEST(GtkShellLoop, SigtermLeavesThroughTheExitPathWithCodeZero) {
    std::vector<shell::RunEvent> events;
    int code = run_headless(
        [](shell::App&) -> shell::Result<void> {
            // Raised during setup; the shell turns it into an exit request with code 0 and the
            // usual events.
            std::raise(SIGTERM);
            return {};
        },
        events);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, shell::RunEventKind::ExitRequested);
    EXPECT_EQ(events[2].kind, shell::RunEventKind::Exit);
}

TEST(GtkShellLoop, TerminationSignalsStayHandledUntilTheWorkersAreJoined) {
    // A worker still busy after the loop has ended (as a cancelled download removing its partial
    // file is): a second SIGTERM meanwhile must not end the process with the default action.
    std::atomic<bool> default_action = false;
    std::vector<shell::RunEvent> events;
    int code = run_headless(
        [&](shell::App& app) -> shell::Result<void> {
            // Busy for a second, looking at SIGTERM's action all the while.
            app.executor().spawn_blocking([&default_action] {
                test_env::eventually([&] {
                    struct sigaction current {};
                    ::sigaction(SIGTERM, nullptr, &current);
                    if (current.sa_handler == SIG_DFL) default_action = true;
                    return default_action.load();
                }, 1s, 5ms);
            });
            // The exit is asked for at once, so the loop ends while the worker is still checking,
            // and the process must keep its handler until it is joined.
            app.request_exit(0);
            return {};
        },
        events);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(default_action) << "SIGTERM had its default action while a worker was still running";
}

// A failing setup gives kSetupFailedExitCode and prints the error on stderr. It raises no event,
// not even Ready.
TEST(GtkShellLoop, AFailedSetupReportsAndExitsWith101WithoutEvents) {
    std::vector<shell::RunEvent> events;
    testing::internal::CaptureStderr();
    int code = run_headless([](shell::App&) -> shell::Result<void> { return tavrelin_core::fail("no brand"); }, events);
    auto error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, shell::kSetupFailedExitCode);
    EXPECT_NE(error.find("Failed to setup app: no brand\n"), std::string::npos) << error;
    EXPECT_TRUE(events.empty());
}

TEST(GtkShellTray, IsCreatedWithoutATrayHostAndKeepsItsIconPrivate) {
    // A runtime folder of this test's own (GLib reads the variable once, on first use).
    test_env::TempDir runtime;
    std::string const runtime_folder = runtime.path().string();
    ::setenv("XDG_RUNTIME_DIR", runtime_folder.c_str(), 1);
    std::vector<shell::RunEvent> events;
    std::string icon_folder;
    std::vector<std::string> problems;
    int code = run_headless(
        [&](shell::App& app) -> shell::Result<void> {
            shell::Image image{2, 2, std::vector<std::uint8_t>(16, 200)};
            shell::TraySettings tray;
            tray.id = "fixture-tray";
            tray.tooltip = "Fixture";
            tray.image = image;
            // Four items are given, but the Services item is left out on this platform, so the
            // menu has three widgets: open, the separator and quit.
            tray.menu.items = {{shell::MenuItem::Kind::Normal, "open", "Open Acme_Corp"},
                               {shell::MenuItem::Kind::Separator},
                               {shell::MenuItem::Kind::Services},
                               {shell::MenuItem::Kind::Quit, "quit", "Quit"}};
            TRY(app.create_tray(tray));
            // Labels reach the indicator's exporter as mnemonic text with "_" doubled, so a brand
            // name shows as written; the macOS-only items are left out.
            auto* gtk_tray = static_cast<shell::gtk::GtkShellTray*>(app.tray("fixture-tray"));
            GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_tray->menu_widget()));
            if (g_list_length(items) != 3) problems.push_back("expected three menu items");
            auto* first = GTK_MENU_ITEM(items->data);
            // A label with one underscore must come back with it doubled and with use_underline
            // set, so the underscore is shown rather than read as a mnemonic.
            if (std::string(gtk_menu_item_get_label(first)) != "Open Acme__Corp" || !gtk_menu_item_get_use_underline(first))
                problems.push_back(std::string("the label is ") + gtk_menu_item_get_label(first));
            g_list_free(items);
            // The application icon from a PNG; bytes that are not one are refused; none restores.
            auto png = desktop_brand::encode_png(image);
            if (!png) return tavrelin_core::fail(png.error());
            TRY(app.set_application_icon(*png));
            // The PNG becomes the one default icon, with the image's width of 2.
            GList* icons = gtk_window_get_default_icon_list();
            if (g_list_length(icons) != 1 || gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)) != 2)
                problems.push_back("the default icon is not the PNG's image");
            g_list_free(icons);
            // These bytes begin like a PNG signature but are not a whole PNG, so they must be
            // refused.
            if (app.set_application_icon(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 1, 2, 3}))
                problems.push_back("bytes that are not a PNG were accepted");
            // nullopt clears the default icon, which the next list must show.
            TRY(app.set_application_icon(std::nullopt));
            icons = gtk_window_get_default_icon_list();
            if (icons) problems.push_back("no default icon was configured, yet one remains");
            g_list_free(icons);
            if (!app.tray("fixture-tray")) problems.push_back("tray not found by id");
            TRY(app.tray("fixture-tray")->set_tooltip("Fixture 2"));
            TRY(app.tray("fixture-tray")->set_image(image, true));
            // The same image again is the same file; another image is a second file.
            TRY(app.tray("fixture-tray")->set_image(shell::Image{2, 2, std::vector<std::uint8_t>(16, 90)}, false));
            TRY(app.set_app_menu(tray.menu));
            std::string runtime = g_get_user_runtime_dir();
            // Confirms GLib took the variable set above, so the icon folder is looked for in this
            // test's own folder.
            if (runtime != runtime_folder) problems.push_back("the runtime folder is " + runtime);
            for (auto const& entry : std::filesystem::directory_iterator(runtime))
                if (entry.path().filename().string().starts_with("tavrelin-icons-")) icon_folder = entry.path();
            struct stat info {};
            if (icon_folder.empty() || ::stat(icon_folder.c_str(), &info) != 0 || (info.st_mode & 0777) != 0700)
                problems.push_back("the icon folder is not private (0700)");
            std::vector<std::string> names;
            if (!icon_folder.empty())
                for (auto const& entry : std::filesystem::directory_iterator(icon_folder)) {
                    names.push_back(entry.path().filename().string());
                    struct stat file {};
                    if (::stat(entry.path().c_str(), &file) != 0 || (file.st_mode & 0777) != 0600)
                        problems.push_back("the icon file " + names.back() + " is not 0600");
                }
            // Icon files are named after their content: "tray-", sixteen hex digits, ".png".
            std::regex content_name("tray-[0-9a-f]{16}\\.png");
            for (auto const& name : names)
                if (!std::regex_match(name, content_name)) problems.push_back("not named after its content: " + name);
            if (names.size() != 2) problems.push_back("expected one PNG file per distinct image, found " + std::to_string(names.size()));
            app.request_exit(0);
            return {};
        },
        events);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_FALSE(icon_folder.empty());
    // Checked after run returns, because the app removes the folder at exit.
    EXPECT_FALSE(std::filesystem::exists(icon_folder)) << "the icon folder is removed at exit";
}

TEST(GtkShellTray, ItsIconFolderIsInTheIconThemeSearchPathBeforeTheIndicatorLooksForIt) {
    // Without a tray host the indicator falls back to a status icon, whose search for the icon
    // folder in the default theme's path reads past the end of that list unless the folder is in it
    // (a crash of the whole program under AddressSanitizer).
    test_env::TempDir runtime;
    std::string const runtime_folder = runtime.path().string();
    ::setenv("XDG_RUNTIME_DIR", runtime_folder.c_str(), 1);
    std::vector<shell::RunEvent> events;
    std::vector<std::string> icon_folders;
    std::vector<std::string> search_path;
    int code = run_headless(
        [&](shell::App& app) -> shell::Result<void> {
            shell::Image image{2, 2, std::vector<std::uint8_t>(16, 200)};
            shell::TraySettings tray;
            tray.id = "fixture-tray";
            tray.tooltip = "Fixture";
            tray.image = image;
            TRY(app.create_tray(tray));
            // The image is set again after creation. Its folder must still be listed only once in
            // the search path.
            TRY(app.tray("fixture-tray")->set_image(image, false));
            for (auto const& entry : std::filesystem::directory_iterator(g_get_user_runtime_dir()))
                if (entry.path().filename().string().starts_with("tavrelin-icons-")) icon_folders.push_back(entry.path());
            gchar** paths = nullptr;
            gint count = 0;
            gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
            for (gint i = 0; i < count; ++i) search_path.emplace_back(paths[i]);
            g_strfreev(paths);
            app.request_exit(0);
            return {};
        },
        events);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(icon_folders.size(), 1u);
    EXPECT_EQ(std::count(search_path.begin(), search_path.end(), icon_folders.front()), 1)
        << "listed once, however often the image changes";
}

TEST(GtkShellTray, WithoutAUsableRuntimeFolderTheAppMakesAPrivateOneForItsIconsAndTheWebEngine) {
    // As after su without -l: the runtime folder is missing, or is not a folder. The app then makes
    // a private runtime folder of its own in the temporary folder (WebKit's sandbox would otherwise
    // leave its folders in the cache), the tray's icons go there, and it is all removed at the exit.
    test_env::TempDir scratch_folder;
    std::string const scratch = scratch_folder.path().string();
    auto const not_a_folder = std::filesystem::path(scratch) / "a-file";
    { std::ofstream(not_a_folder) << "x"; }
    // A runtime folder that is missing, one that is a plain file, and a relative path: in each,
    // the app must make its own private runtime folder.
    struct Case {
        char const* what;
        std::string runtime;
    };
    Case const cases[] = {
        {"missing", scratch + "/missing/run"},
        {"a file", not_a_folder.string()},
        {"relative", "relative/run"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = std::filesystem::path(scratch) / (std::string("state-") + c.what);
        ::setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
        ::setenv("TAVRELIN_STATE_DIR", state.c_str(), 1);
        std::vector<shell::RunEvent> events;
        std::optional<shell::Result<void>> created;
        std::string runtime;   // XDG_RUNTIME_DIR while the app runs
        std::vector<std::filesystem::path> icon_folders;
        std::vector<unsigned> modes;  // of the runtime folder and the icon folders, while the app runs
        int code = run_headless(
            [&](shell::App& app) -> shell::Result<void> {
                shell::TraySettings tray;
                tray.id = "fixture-tray";
                tray.tooltip = "Fixture";
                tray.image = shell::Image{2, 2, std::vector<std::uint8_t>(16, 200)};
                created = app.create_tray(tray);
                // The app has replaced XDG_RUNTIME_DIR by this point, so this reads its own
                // runtime folder.
                runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
                std::error_code error;
                for (auto const& entry : std::filesystem::directory_iterator(runtime, error))
                    if (entry.path().filename().string().starts_with("tavrelin-icons-")) icon_folders.push_back(entry.path());
                for (auto const& folder : std::vector<std::filesystem::path>{runtime}) {
                    struct stat info {};
                    // 1 stands for a failed stat; it can never equal 0700.
                    modes.push_back(::stat(folder.c_str(), &info) == 0 ? info.st_mode & 0777 : 1);
                }
                for (auto const& folder : icon_folders) {
                    struct stat info {};
                    modes.push_back(::stat(folder.c_str(), &info) == 0 ? info.st_mode & 0777 : 1);
                }
                app.request_exit(0);
                return {};
            },
            events);
        EXPECT_EQ(code, 0);
        ASSERT_TRUE(created.has_value());
        EXPECT_TRUE(created->has_value()) << created->error();
        // The replacement folder sits directly in the system's temporary folder.
        EXPECT_EQ(std::filesystem::path(runtime).parent_path(), std::filesystem::temp_directory_path());
        EXPECT_TRUE(std::filesystem::path(runtime).filename().string().starts_with("pinuva-runtime-")) << runtime;
        ASSERT_EQ(icon_folders.size(), 1u);
        EXPECT_EQ(modes, (std::vector<unsigned>{0700, 0700})) << "the runtime and icon folders are private";
        EXPECT_FALSE(std::filesystem::exists(runtime)) << "removed at exit";
        EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR") ? std::string(std::getenv("XDG_RUNTIME_DIR")) : "", c.runtime)
            << "the variable is as it was once the app has gone";
        // Nothing was put into the state folder, which the test points at a per-case path.
        EXPECT_FALSE(std::filesystem::exists(state / "run")) << "nothing in the state folder";
    }
    ::unsetenv("TAVRELIN_STATE_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
}

// ---- native dialogs ----

shell::Service dialogs_service() {
    return {.kind = shell::ServiceKind::Dialogs, .on_second_instance = {}, .autostart_name = {}};
}

// The dialog window titled `title` once it is on screen. No desktop portal runs here, so a
// GtkFileChooserNative shows GTK's own file chooser dialog.
GtkWindow* mapped_dialog(std::string const& title) {
    // Takes only dialogs that are mapped and titled exactly `title`. When several match, the last
    // one in the toplevel list wins.
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* at = all; at; at = at->next) {
        auto* window = GTK_WINDOW(at->data);
        if (GTK_IS_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
            title == (gtk_window_get_title(window) ? gtk_window_get_title(window) : ""))
            found = window;
    }
    g_list_free(all);
    return found;
}

// Calls `act` from the event loop once the dialog titled `title` is on screen (the watchdog of
// the caller ends a test where it never comes).
void when_shown(std::string title, std::function<void(GtkWindow*)> act) {
    // Owned by the timeout source and deleted when it is removed. `act` runs once, on the first 50
    // ms poll that finds the dialog.
    struct Wait {
        std::string title;
        std::function<void(GtkWindow*)> act;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
            auto& wait = *static_cast<Wait*>(data);
            GtkWindow* dialog = mapped_dialog(wait.title);
            if (!dialog) return G_SOURCE_CONTINUE;
            wait.act(dialog);
            return G_SOURCE_REMOVE;
        },
        new Wait{std::move(title), std::move(act)}, [](gpointer data) { delete static_cast<Wait*>(data); });
}

// Gives the dialogs a parent window. Its title, "Dialog parent", is what gtk_window_of looks for.
shell::Result<void> open_main_window(shell::App& app) {
    shell::WindowSettings main;
    main.label = "main";
    main.content.url = std::string(kAppOrigin) + "/index.html";
    main.title = "Dialog parent";
    main.width = 640;
    main.height = 480;
    return app.create_window(main);
}

// The label only checks that a shell window exists. The GTK window is then found by the fixed
// title "Dialog parent", so this works only for windows made by open_main_window.
GtkWindow* gtk_window_of(shell::App& app, std::string_view label) {
    // The GTK window behind a shell window: the toplevel titled as the test named it.
    GtkWindow* found = nullptr;
    auto* window = app.window(label);
    if (!window) return nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* at = all; at; at = at->next)
        if (!GTK_IS_DIALOG(at->data) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(at->data)), "Dialog parent") == 0)
            found = GTK_WINDOW(at->data);
    g_list_free(all);
    return found;
}

TEST(GtkShellDialogs, AreOfferedOnlyAsARegisteredService) {
    std::vector<shell::RunEvent> events;
    bool without = true, with = false;
    run_headless(
        [&](shell::App& app) -> shell::Result<void> {
            without = app.dialogs() == nullptr;
            app.request_exit(0);
            return {};
        },
        events);
    run_headless(
        [&](shell::App& app) -> shell::Result<void> {
            with = app.dialogs() != nullptr;
            app.request_exit(0);
            return {};
        },
        events, {dialogs_service()});
    EXPECT_TRUE(without);
    EXPECT_TRUE(with);
}

// A blocking worker waits for a folder picker, and the main loop closes the picker once it is
// mapped. The worker then sets the answer and asks to exit, and the test checks the dialog's
// parent, its modality and its folder action.
TEST(GtkShellDialogs, AWorkerWaitsForTheFolderPickerAndGetsTheCancelOfItsClosing) {
    std::vector<shell::RunEvent> events;
    std::promise<shell::Result<shell::PickedPaths>> answered;
    auto answer = answered.get_future();
    bool modal_to_main = false, modal = false, folders = false, on_main = true;
    std::unique_ptr<Watchdog> watchdog;
    int code = run_headless(
        [&](shell::App& app) -> shell::Result<void> {
            watchdog = std::make_unique<Watchdog>(app);
            TRY(open_main_window(app));
            app.executor().spawn_blocking([&app, &answered, &on_main] {
                on_main = app.is_main_thread();
                answered.set_value(app.dialogs()->open_and_wait({.title = "Pick a test folder", .folders = true}));
                app.request_exit(0);
            });
            when_shown("Pick a test folder", [&](GtkWindow* dialog) {
                modal_to_main = gtk_window_get_transient_for(dialog) == gtk_window_of(app, "main");
                modal = gtk_window_get_modal(dialog);
                folders = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
                gtk_window_close(dialog);  // as the dialog's close button does
            });
            return {};
        },
        events, {dialogs_service()});
    watchdog.reset();
    EXPECT_EQ(code, 0) << "99: the dialog never answered";
    // The promise was set before the worker asked to exit, so the answer is ready without waiting.
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    auto picked = answer.get();
    ASSERT_TRUE(picked.has_value()) << picked.error();
    EXPECT_FALSE(picked->has_value()) << "a cancelled picker answers no path";
    EXPECT_FALSE(on_main);
    EXPECT_TRUE(modal_to_main) << "the dialog belongs to the main window";
    EXPECT_TRUE(modal);
    EXPECT_TRUE(folders);
}

TEST(GtkShellDialogs, TheSavePanelSuggestsTheNameAndItsCancelButtonAnswersNoPath) {
    test_env::TempDir saves;
    std::string const folder = saves.path().string();
    std::vector<shell::RunEvent> events;
    std::optional<shell::Result<shell::SavePath>> saved;
    std::string suggested;
    std::unique_ptr<Watchdog> watchdog;
    int code = run_headless(
        [&](shell::App& app) -> shell::Result<void> {
            watchdog = std::make_unique<Watchdog>(app);
            TRY(open_main_window(app));
            app.dialogs()->save({.title = "Export the test report", .folder = folder, .suggested_name = "report.txt"},
                                [&](shell::Result<shell::SavePath> answer) {
                                    saved = std::move(answer);
                                    app.request_exit(0);
                                });
            when_shown("Export the test report", [&](GtkWindow* dialog) {
                char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
                suggested = name ? name : "";
                g_free(name);
                // Clicking the Cancel button answers a value holding no path, not an error.
                gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL)));
            });
            return {};
        },
        events, {dialogs_service()});
    watchdog.reset();
    EXPECT_EQ(code, 0) << "99: the dialog never answered";
    EXPECT_EQ(suggested, "report.txt");
    ASSERT_TRUE(saved.has_value());
    ASSERT_TRUE(saved->has_value()) << saved->error();
    EXPECT_FALSE(saved->value().has_value()) << "a cancelled panel answers no path";
}

// The exit is asked for while the message is on screen. The waiting worker must get
// kDialogUnavailable, and the promise is shared so the worker's task keeps it alive.
TEST(GtkShellDialogs, AnExitWhileADialogIsOpenAnswersTheWaitingWorker) {
    std::vector<shell::RunEvent> events;
    auto answered = std::make_shared<std::promise<shell::Result<bool>>>();
    auto answer = answered->get_future();
    std::unique_ptr<Watchdog> watchdog;
    int code = run_headless(
        [&](shell::App& app) -> shell::Result<void> {
            watchdog = std::make_unique<Watchdog>(app);
            TRY(open_main_window(app));
            app.executor().spawn_blocking([&app, answered] {
                answered->set_value(app.dialogs()->message_and_wait({.title = "Still there", .message = "Quit now"}));
            });
            when_shown("Still there", [&app](GtkWindow*) { app.request_exit(0); });
            return {};
        },
        events, {dialogs_service()});
    watchdog.reset();
    EXPECT_EQ(code, 0) << "99: the message never showed";
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "the worker was joined with its answer";
    auto result = answer.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), shell::kDialogUnavailable);
}

// ---- window drag ----

#ifdef TAVRELIN_TEST_XDOTOOL
TEST(GtkShellWindow, ADragRequestFromThePressOnThePageReachesGtk) {
    // No window manager runs here, so GDK carries the move out itself: it grabs the pointer and
    // moves the window with it until the button comes up.
    Fixture fixture;
    // A press anywhere on the page asks for a drag. page_ready starts the run once the page can
    // receive the press.
    fixture.files["/index.html"] = html(R"(<!doctype html><body style="margin:0;height:100vh"><script>
document.addEventListener("mousedown", () => window.__TAVRELIN_SHELL__.invoke("drag"));
window.__TAVRELIN_SHELL__.invoke("page_ready");
</script>)");
    std::optional<bool> delivered;
    bool grabbed = false;
    int start_x = 0, start_y = 0, moved_x = 0, moved_y = 0;
    // Runs xdotool without waiting, so the loop keeps turning while the pointer moves.
    auto xdotool = [](std::string const& arguments) {
        g_spawn_command_line_async((std::string(TAVRELIN_TEST_XDOTOOL) + " " + arguments).c_str(), nullptr);
    };
    // The GTK window is found by the title Fixture::run gives the main window.
    fixture.commands = [&](shell::Invocation& invocation) {
        auto* app = invocation.app;
        GtkWindow* window = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* at = all; at; at = at->next)
            if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(at->data)), "Fixture window") == 0) window = GTK_WINDOW(at->data);
        g_list_free(all);
        if (invocation.name == "page_ready") {
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &start_x, &start_y);
            // The user presses the primary button on the page.
            xdotool("mousemove --sync " + std::to_string(start_x + 200) + " " + std::to_string(start_y + 200) +
                    " mousedown 1");
        } else if (invocation.name == "drag") {
            // With the primary button held, start_drag succeeds, unlike the press-less drag that
            // the window test refuses.
            delivered = app->window("main")->start_drag().has_value();
            GdkDisplay* display = gdk_display_get_default();
            grabbed = gdk_display_device_is_grabbed(display, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
            // The pointer moves with the button held, then lets go.
            xdotool("mousemove_relative --sync 60 40 sleep 0.2 mouseup 1");
            // Polls every 50 ms until the window's origin changes, then asks to exit with 0. If it
            // never moves, the watchdog ends the run with 99.
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, 50,
                [](gpointer data) -> gboolean {
                    auto& check = *static_cast<std::function<bool()>*>(data);
                    return check() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
                },
                new std::function<bool()>([&, window, app] {
                    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &moved_x, &moved_y);
                    if (moved_x == start_x && moved_y == start_y) return false;
                    app->request_exit(0);
                    return true;
                }),
                [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
        } else {
            return false;
        }
        invocation.reply.answer(shell::Reply::ok(nullptr));
        return true;
    };
    EXPECT_EQ(fixture.run("tavrelin://localhost/index.html"), 0) << "99: the window never moved";
    ASSERT_TRUE(delivered.has_value()) << "the page's press never asked for a drag";
    EXPECT_TRUE(*delivered);
    EXPECT_TRUE(grabbed) << "GTK took the pointer for the move";
    // The window moved by exactly the pointer's relative move of 60 and 40.
    EXPECT_EQ(moved_x - start_x, 60);
    EXPECT_EQ(moved_y - start_y, 40);
}
#endif

}  // namespace
