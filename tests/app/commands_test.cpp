/*
 * Tests the command table and its dispatcher through a fake application. It covers name matching,
 * argument checking and its error texts, where each row's work runs (inside the dispatch, on a
 * worker or on the blocking pool), exactly-once replies, per-row thread limits and in-order
 * queues. Most tests build an invocation with invocation(), dispatch it, then drain the fake's
 * manual executor so that queued tasks run on the test thread. A few use a real Runtime and poll
 * for answers. Globals such as g_gate and g_switched carry state between the test bodies and the
 * tests that check them.
 */
#include "src/app/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/fs/atomic_file.h"
#include "core/text/json.h"
#include "invoke_support.h"
#include "shell/autostart.h"
#include "src/exports/exports.h"
#include "src/organizer/organizer_commands.h"
#include "src/service/sidecar_process.h"
#include "src/system/keep_awake.h"
#include "tests/support/fake_opener.h"
#include "tests/support/test_env.h"

using commands::Mode;
using shell::Json;
using test_support::Captured;
using test_support::invocation;

namespace {

// Dispatches one call from the main view and runs any task it queued; returns the one reply.
shell::Reply call(std::string name, shell::Payload args) {
    // A fresh FakeApp per call, so no state carries from one call to the next; run_all drains any
    // task the dispatch queued before the reply is read.
    shell::FakeApp app;
    auto captured = std::make_shared<Captured>();
    auto inv = invocation(app, std::move(name), std::move(args), captured);
    // A false result would mean the name was not found, as the name-matching test shows, and the
    // reply would be left pending.
    EXPECT_TRUE(commands::dispatch_command(inv));
    app.manual_executor()->run_all();
    EXPECT_EQ(captured->count(), 1u);
    // only() is read after the count check, so a missing or duplicated reply fails the test.
    return captured->only();
}

std::string error_text(shell::Reply const& reply) {
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Error);
    // A non-string error value is dumped, so a comparison against expected text still shows a
    // readable mismatch.
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
}

}  // namespace

TEST(CommandTable, NamesMatchOnlyWholeAndCaseSensitive) {
    // Each name differs from a real one only by case, a trailing space, truncation or being empty.
    for (std::string name : {"Start_window_drag", "start_window_drag ", "start_window", "", "START_WINDOW_DRAG"}) {
        SCOPED_TRACE("[" + name + "]");
        shell::FakeApp app;
        auto captured = std::make_shared<Captured>();
        auto inv = invocation(app, name, Json::object(), captured);
        EXPECT_FALSE(commands::dispatch_command(inv));
        // The reply is left for the bridge, which answers with the name as sent.
        EXPECT_TRUE(inv.reply.pending());
        // command_not_found quotes the name exactly as sent, so the empty name gives "Command  not
        // found" with two spaces.
        EXPECT_EQ(shell::command_not_found(name), "Command " + name + " not found");
    }
}

TEST(CommandTable, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
    struct Case {
        const char* name;
        shell::Payload args;
        std::string expected;
    };
    // Each expected text has three parts: the key as the page spells it, the command, and a reason
    // whose wording depends on whether the key is missing, of the wrong type or out of range.
    const Case cases[] = {
        {"execute_file_organization", Json{{"plan_id", "x"}},
         "invalid args `planId` for command `execute_file_organization`: command execute_file_organization "
         "missing required key planId"},
        {"manage_community_plugin", Json::object(),
         "invalid args `action` for command `manage_community_plugin`: command manage_community_plugin missing "
         "required key action"},
        {"manage_community_plugin", Json{{"action", "add"}},
         "invalid args `packageName` for command `manage_community_plugin`: command manage_community_plugin "
         "missing required key packageName"},
        {"set_keep_awake", Json{{"enabled", 1}},
         "invalid args `enabled` for command `set_keep_awake`: invalid type: number `1`, expected a boolean"},
        {"set_keep_awake", Json{{"enabled", "true"}},
         "invalid args `enabled` for command `set_keep_awake`: invalid type: string, expected a boolean"},
        {"plan_file_organization", Json{{"root", nullptr}},
         "invalid args `root` for command `plan_file_organization`: invalid type: null, expected a string"},
        {"read_video_artifact", Json{{"path", "p"}, {"identity", "u"}, {"maxBytes", -1}},
         "invalid args `maxBytes` for command `read_video_artifact`: invalid value: -1, expected a non-negative "
         "integer"},
        {"read_video_artifact", Json{{"path", "p"}, {"identity", "u"}, {"maxBytes", "10"}},
         "invalid args `maxBytes` for command `read_video_artifact`: invalid type: string, expected a non-negative "
         "integer"},
        {"append_video_export", Json{{"receipt", "r"}, {"bytes", {1, 256}}},
         "invalid args `bytes` for command `append_video_export`: invalid value: 256, expected a byte (0 to 255)"},
        {"append_video_export", Json{{"receipt", "r"}, {"bytes", {"a"}}},
         "invalid args `bytes` for command `append_video_export`: invalid type: string, expected a byte (0 to 255)"},
        {"set_desktop_brand", Json{{"enterprise", "e"}, {"brand", "b"}},
         "invalid args `brand` for command `set_desktop_brand`: invalid type: string, expected an object"},
        {"open_contract_portal", Json{{"entry", Json::array()}},
         "invalid args `entry` for command `open_contract_portal`: invalid type: array, expected an object"},
        {"record_startup_event", Json{{"event", "health"}},
         "invalid args `event` for command `record_startup_event`: invalid type: string, expected an object"},
        {"record_startup_event", Json{{"event", 5}},
         "invalid args `event` for command `record_startup_event`: invalid type: number `5`, expected an object"},
        {"record_startup_event", Json{{"event", nullptr}},
         "invalid args `event` for command `record_startup_event`: invalid type: null, expected an object"},
        // An array reaches the event's reader, which wants exactly five members.
        {"record_startup_event", Json{{"event", Json::array({"health", "ok"})}},
         "invalid args `event` for command `record_startup_event`: invalid length 2, expected struct StartupEvent with "
         "5 elements"},
        {"execute_file_organization", shell::Bytes{1, 2, 3},
         "invalid args `planId` for command `execute_file_organization`: command execute_file_organization "
         "expected a value for key planId but the IPC call used a bytes payload"},
        // An argument value that is not an object has none of the keys.
        {"set_autostart", Json::array({true}),
         "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(error_text(call(c.name, c.args)), c.expected);
    }
}

TEST(CommandTable, AcceptedArgumentsReachTheBody) {
    // Whatever the body answers, it is not the table's argument error.
    struct Case {
        const char* name;
        shell::Payload args;
    };
    // Each case passes the check: optional keys absent or null, zero, the byte bounds 0 and 255,
    // unknown extra keys, or arguments that are an array or bytes for a row declaring no keys.
    const Case cases[] = {
        {"read_video_artifact", Json{{"path", "p"}, {"identity", "u"}}},
        {"read_video_artifact", Json{{"path", "p"}, {"identity", "u"}, {"maxBytes", nullptr}}},
        {"read_video_artifact", Json{{"path", "p"}, {"identity", "u"}, {"maxBytes", 0}}},
        {"set_desktop_brand", Json{{"enterprise", "e"}}},
        {"set_desktop_brand", Json{{"enterprise", "e"}, {"brand", nullptr}}},
        {"get_keep_awake", Json{{"x", 1}}},
        {"get_keep_awake", Json::array()},
        {"get_keep_awake", shell::Bytes{7}},
        {"append_video_export", Json{{"receipt", "r"}, {"bytes", {0, 255}}}},
        {"set_autostart", Json{{"enabled", false}, {"extra", "ignored"}}},
        {"record_startup_event", Json{{"event", Json::array({"health", "ok", 1, 2, nullptr})}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call(c.name, c.args);
        // The body may still fail for its own reasons, such as missing state in a fresh app; only
        // an argument error fails the test.
        if (reply.kind == shell::Reply::Kind::Error) {
            EXPECT_FALSE(reply.value.get<std::string>().starts_with("invalid args")) << reply.value;
        }
    }
    // A command whose feature is not built yet (whichever that is) says so.
    for (auto const& entry : commands::table()) {
        // Only an unimplemented row with no declared keys can take an empty object without an
        // argument error first; the first such row is enough.
        if (entry.body != &commands::not_available || !entry.args.empty()) continue;
        EXPECT_EQ(error_text(call(std::string(entry.name), Json::object())),
                  std::string(entry.name) + " is not available in this build");
        break;
    }
}

namespace {
commands::CommandResult answers_later(commands::CommandContext&) { return Json("later"); }
// A row with no declared keys whose body answers at once, run as Async to show that the answer
// still waits for its task.
constexpr commands::CommandEntry kLater{"answers_later", Mode::Async, {}, answers_later};
}  // namespace

TEST(CommandTable, AsyncCommandAnswersFromItsTaskNotFromTheDispatch) {
    shell::FakeApp app;
    auto captured = std::make_shared<Captured>();
    auto inv = invocation(app, std::string(kLater.name), Json::object(), captured);
    commands::dispatch_entry(kLater, inv);
    // After the dispatch, one task is queued and nothing has answered; run_all then runs that task
    // on this thread.
    EXPECT_EQ(captured->count(), 0u);
    EXPECT_EQ(app.manual_executor()->pending(), 1u);
    app.manual_executor()->run_all();
    ASSERT_EQ(captured->count(), 1u);
    EXPECT_EQ(captured->only().value, "later");
}

// Rows whose bodies read or write files (a load-once of a system file, a write flushed to disk)
// run where waiting is allowed: never on the main thread nor on the workers. A change and the rows
// that read what it changed share one queue, so they keep the order the page sent them in.
TEST(CommandTable, RowsThatTouchTheDiskRunOnTheBlockingPoolWithTheirReadersInOrder) {
    struct Case {
        char const* name;
        char const* queued_with;  // another row of the same queue, or nullptr for none
    };
    // Each changing row is paired with a reader of the state it changes; a null partner means only
    // the row's mode and what it touches are checked.
    Case const cases[] = {
        {"get_dictation_status", nullptr},        {"mark_dictation_test_passed", nullptr},
        {"set_autostart", "get_autostart"},       {"set_update_channel", "get_update_channel"},
        {"set_desktop_brand", "set_tray_locale"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const* row = commands::find(c.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->mode, Mode::Blocking);
        // Anything, rather than MemoryOnly, keeps these rows off the in-dispatch shortcut that
        // memory-only readers of a free queue take.
        EXPECT_EQ(row->touches, commands::Touches::Anything);
        if (!c.queued_with) continue;
        auto const* other = commands::find(c.queued_with);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->mode, Mode::Blocking);
        EXPECT_EQ(other->touches, commands::Touches::Anything);
        // A shared, non-null queue is what keeps a read from overtaking the change dispatched
        // before it.
        EXPECT_NE(row->queue, nullptr);
        EXPECT_EQ(row->queue, other->queue);
    }
}

TEST(CommandTable, SyncCommandAnswersBeforeTheDispatchReturns) {
    shell::FakeApp app;
    auto captured = std::make_shared<Captured>();
    // A Sync row: the reply is captured within dispatch_command, and nothing is left on the
    // executor.
    auto inv = invocation(app, "get_native_computer_permission_status", Json::object(), captured);
    EXPECT_TRUE(commands::dispatch_command(inv));
    EXPECT_EQ(captured->count(), 1u);
    EXPECT_EQ(app.manual_executor()->pending(), 0u);
}

namespace {
// throwing_other throws an int rather than an exception type, so the non-exception catch path is
// taken too.
commands::CommandResult throwing_body(commands::CommandContext&) { throw std::runtime_error("boom"); }
commands::CommandResult throwing_other(commands::CommandContext&) { throw 42; }
constexpr commands::CommandEntry kThrowingSync{"throws", Mode::Sync, {}, throwing_body};
constexpr commands::CommandEntry kThrowingAsync{"throws_later", Mode::Async, {}, throwing_other};
}  // namespace

TEST(CommandTable, BodyThatThrowsIsAnsweredExactlyOnceWithAnInternalError) {
    for (auto const* entry : {&kThrowingSync, &kThrowingAsync}) {
        SCOPED_TRACE(entry->name);
        shell::FakeApp app;
        auto captured = std::make_shared<Captured>();
        auto inv = invocation(app, std::string(entry->name), Json::object(), captured);
        commands::dispatch_entry(*entry, inv);
        app.manual_executor()->run_all();
        ASSERT_EQ(captured->count(), 1u);
        // Both the std::exception and the int throw become a single error that starts with
        // "internal error".
        EXPECT_TRUE(error_text(captured->only()).starts_with("internal error"));
    }
}

TEST(ReplyHandle, AnswersOnceAndADroppedHandleAnswersAnInternalError) {
    auto captured = std::make_shared<Captured>();
    {
        shell::ReplyHandle handle(std::make_unique<test_support::CaptureSink>(captured));
        handle.answer(shell::Reply::ok(true));
        // Every answer after the first is ignored; moving the handle carries its answered state,
        // so destroying the moved-to handle sends nothing more.
        handle.answer(shell::Reply::ok(false));  // ignored
        shell::ReplyHandle moved = std::move(handle);
        EXPECT_FALSE(moved.pending());
    }
    ASSERT_EQ(captured->count(), 1u);
    EXPECT_EQ(captured->only().value, Json(true));

    auto dropped = std::make_shared<Captured>();
    { shell::ReplyHandle handle(std::make_unique<test_support::CaptureSink>(dropped)); }
    ASSERT_EQ(dropped->count(), 1u);
    EXPECT_EQ(dropped->only().kind, shell::Reply::Kind::Error);
    EXPECT_EQ(dropped->only().value, Json(std::string(shell::kInternalError)));
}

TEST(CommandTable, ManyAsyncCommandsOnRealWorkersAreEachAnsweredOnce) {
    constexpr int kCalls = 200;
    // The links open through a fake: no browser starts.
    tavrelin_test::FakeOpener opener;
    exports::ScopedExportServices services({.opener = &opener});
    struct Counter final : shell::ReplySink {
        std::vector<std::atomic<int>>* answers;
        int index;
        std::atomic<int>* total;
        std::condition_variable* done;
        std::mutex* mutex;
        void deliver(shell::Reply) override {
            (*answers)[index]++;
            std::lock_guard lock(*mutex);
            if (++*total == kCalls) done->notify_all();
        }
    };
    std::vector<std::atomic<int>> answers(kCalls);
    std::atomic<int> total = 0;
    std::condition_variable done;
    std::mutex mutex;
    {
        // A real Runtime gives actual worker threads in place of the fake's manual executor.
        shell::FakeApp app(std::make_unique<tavrelin_core::Runtime>());
        for (int i = 0; i < kCalls; ++i) {
            auto sink = std::make_unique<Counter>();
            sink->answers = &answers;
            sink->index = i;
            sink->total = &total;
            sink->done = &done;
            sink->mutex = &mutex;
            shell::Invocation inv;
            // The two commands alternate, each with the same url argument; only the number of
            // answers matters, not their content.
            inv.name = i % 2 ? "pick_folder" : "open_external_url";
            inv.args = Json{{"url", "https://example.com"}};
            inv.caller = {"main", test_support::kAppOrigin, "main"};
            inv.app = &app;
            inv.reply = shell::ReplyHandle(std::move(sink));
            ASSERT_TRUE(commands::dispatch_command(inv));
        }
        std::unique_lock lock(mutex);
        // The predicate rechecks the total, so a notify sent before the wait begins is not lost.
        done.wait(lock, [&] { return total == kCalls; });
    }  // the runtime joins its workers here
    // Each index counted exactly once: no call was dropped, and none was answered twice across the
    // worker threads.
    for (auto const& count : answers) EXPECT_EQ(count, 1);
}

TEST(CommandRegistry, ServesTheCatalogueSortedAndStable) {
    // The first call carries an unknown key to show that the row ignores it; both answers must
    // serialise to identical text.
    auto first = call("get_command_registry", Json{{"ignored", true}});
    auto second = call("get_command_registry", Json::object());
    ASSERT_EQ(first.kind, shell::Reply::Kind::Value);
    auto text = tavrelin_core::to_json_text(first.value);
    EXPECT_EQ(text, tavrelin_core::to_json_text(second.value));
    // The prefix and suffix pin the first and last entries and show keys in alphabetical order,
    // both within an entry and at the top level.
    EXPECT_TRUE(text.starts_with(R"({"commands":[{"aliases":[],"category":"system","name":"/status","read_only":true,)"
                                 R"("requires_thread":false,"summary":"Show the active Tavrelin runtime and thread status",)"));
    EXPECT_TRUE(text.ends_with(R"("target":"quit","transport":"native","usage":"/quit"}],"schema_version":2})"));
    auto const& commands = first.value["commands"];
    // 23 entries with 23 distinct names, so no name repeats.
    ASSERT_EQ(commands.size(), 23u);
    std::set<std::string> names;
    for (auto const& entry : commands) {
        names.insert(entry["name"].get<std::string>());
        EXPECT_TRUE(entry["aliases"].is_array());
    }
    EXPECT_EQ(names.size(), 23u);
    // Fixed positions pin the catalogue's order, so a reordered or changed entry shows here.
    EXPECT_EQ(commands[17]["name"], "/files");
    EXPECT_EQ(commands[17]["target"], "/v1/sessions/{thread_id}/roots");
    EXPECT_EQ(commands[17]["aliases"], Json::array({"/add-dir"}));
    EXPECT_EQ(commands[5]["usage"], "/permissions [plan|interactive|auto]");
}

namespace {

// Arguments made from a row: every declared key, with a value of its type.
Json arguments_for(commands::CommandEntry const& entry) {
    // The simplest value of each type: empty text, false, zero, the two byte bounds, or an empty
    // object.
    Json args = Json::object();
    for (auto const& arg : entry.args) {
        std::string const key(arg.key);
        switch (arg.type) {
            case commands::ArgType::Text: args[key] = ""; break;
            case commands::ArgType::Bool: args[key] = false; break;
            case commands::ArgType::OptionalU64: args[key] = 0; break;
            case commands::ArgType::ByteArray: args[key] = Json::array({0, 255}); break;
            case commands::ArgType::Object:
            case commands::ArgType::OptionalObject:
            case commands::ArgType::ObjectOrArray: args[key] = Json::object(); break;
        }
    }
    return args;
}

// The shared state every body asks for: far enough for each to reach its reads, never far enough
// to start a process (the service executable does not exist and keep-awake is only ever turned off).
void give_every_state(shell::FakeApp& app, std::filesystem::path const& folder) {
    app.state().manage(std::make_shared<sidecar_process::ServerProcess>(
        folder / "absent" / "fwh", folder / "logs" / "farowend-harness.log", std::string(64, 'a'), 1,
        sidecar_process::ServerLaunch{}));
    app.state().manage(std::make_shared<keep_awake::KeepAwake>(child_process::Environment{}));
    app.state().manage(std::make_shared<organizer_commands::OrganizerPlans>());
    // The autostart file lies in the temporary folder, so set_autostart writes nothing outside it.
    app.set_autostart(std::make_unique<shell::Autostart>("Pinuva", "/usr/bin/pinuva", folder / "autostart" / "pinuva.desktop"));
}

// Counts where the dispatch sends a row's work and holds it until run_all; then runs tasks as the
// manual executor does, blocking work at once on the calling thread.
class CountingExecutor final : public tavrelin_core::Executor {
public:
    void spawn(tavrelin_core::Task task) override {
        ++workers;
        m_queue.spawn(std::move(task));
    }
    // While holding, blocking tasks are kept aside so the test can see that nothing answered yet.
    // During run_all the hold is off, so blocking work spawned by a running task goes to the
    // manual executor, which runs it at once.
    void spawn_blocking(tavrelin_core::Task task) override {
        ++blocking;
        if (m_holding) m_held.push_back(std::move(task));
        else m_queue.spawn_blocking(std::move(task));
    }
    void run_all() {
        m_holding = false;
        // Held tasks run first, in the order they were spawned, then whatever the manual queue
        // holds.
        for (auto& task : std::exchange(m_held, {})) task();
        m_queue.run_all();
        m_holding = true;
    }

    int workers = 0;
    int blocking = 0;

private:
    tavrelin_core::ManualExecutor m_queue;
    std::vector<tavrelin_core::Task> m_held;
    bool m_holding = true;
};

bool lower_snake_case(std::string_view name) {
    // Lowercase letters and underscores only, with no underscore at either end: "get_autostart"
    // passes, while "_get", "Get" and "get2" fail.
    return !name.empty() && name.front() != '_' && name.back() != '_' &&
           std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool lower_camel_case(std::string_view key) {
    // Starts with a lowercase letter, then letters only: "planId" passes, while "plan_id" and
    // "PlanId" fail.
    return !key.empty() && key.front() >= 'a' && key.front() <= 'z' &&
           std::ranges::all_of(key, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

constexpr commands::ArgSpec kLabelArg[] = {{"label", commands::ArgType::Text}};

commands::CommandResult reads_an_undeclared_key(commands::CommandContext& context) {
    return Json(context.text("label") + context.text("other"));
}
commands::CommandResult reads_a_key_with_another_type(commands::CommandContext& context) {
    return Json(context.boolean("label"));
}
// Both rows declare only label, as text. The first body reads an undeclared key and the second
// reads label as a boolean; the later test shows each read recorded as undeclared and thrown.
constexpr commands::CommandEntry kUndeclared{"reads_undeclared", Mode::Sync, kLabelArg, reads_an_undeclared_key};
constexpr commands::CommandEntry kMistyped{"reads_mistyped", Mode::Async, kLabelArg, reads_a_key_with_another_type};

}  // namespace

// Every implemented body, run with arguments made from its row and with the shared state it needs,
// reads exactly the keys its row declares: a body asking for another key fails here, not in use.
TEST(CommandTable, EveryBodyReadsOnlyTheKeysItsRowDeclares) {
    test_env::TempDir folder;
    // ScopedEnv points the state folder variable into the temporary folder while the test runs.
    test_env::ScopedEnv state_dir("TAVRELIN_STATE_DIR", (folder / "state").string());
    shell::FakeApp app;
    give_every_state(app, folder.path());
    shell::Caller const caller{"main", test_support::kAppOrigin, "main"};

    std::size_t driven = 0;
    for (auto const& entry : commands::table()) {
        // Unimplemented rows are skipped, since they only answer that they are unavailable.
        if (entry.body == &commands::not_available) continue;
        SCOPED_TRACE(std::string(entry.name));
        ++driven;
        auto args = arguments_for(entry);
        // The generated arguments must pass the row's own check, or the body would never run with
        // them.
        ASSERT_FALSE(commands::check_args(entry, args).has_value()) << *commands::check_args(entry, args);
        commands::CommandContext context(entry, args, caller, app);
        try {
            (void)entry.body(context);
        } catch (std::exception const& error) {
            ADD_FAILURE() << error.what();
        }
        // Runs any tasks the body left on the executor before the reads are checked.
        app.manual_executor()->run_all();
        EXPECT_TRUE(context.undeclared_reads().empty()) << "asked for `" << context.undeclared_reads().front() << "`";
        // Each declared key was read, so the body ran far enough for the check to mean something.
        for (auto const& arg : entry.args) {
            EXPECT_NE(std::ranges::find(context.declared_reads(), std::string(arg.key)), context.declared_reads().end())
                << "never read `" << arg.key << "`";
        }
    }
    EXPECT_GT(driven, 0u);
}

// Every row is found by its whole name alone, declares distinct keys, and is run as its mode says:
// a synchronous row answers within the dispatch, an asynchronous one from a worker task, a blocking
// one from the blocking pool (a memory-only reader of a free queue within the dispatch); each
// answers exactly once.
TEST(CommandTable, RoutesEveryRowByItsNameAndModeWithItsKeys) {
    test_env::TempDir folder;
    test_env::ScopedEnv state_dir("TAVRELIN_STATE_DIR", (folder / "state").string());
    // The app takes ownership; the reference stays usable for counting because the app lives for
    // the whole test.
    auto owned = std::make_unique<CountingExecutor>();
    auto& executor = *owned;
    shell::FakeApp app(std::move(owned));
    give_every_state(app, folder.path());

    std::set<std::string_view> names;
    for (auto const& entry : commands::table()) {
        SCOPED_TRACE(std::string(entry.name));
        EXPECT_TRUE(lower_snake_case(entry.name));
        EXPECT_TRUE(names.insert(entry.name).second) << "named twice";
        // find must return this very row, not merely a row of the same name.
        EXPECT_EQ(commands::find(entry.name), &entry);
        std::set<std::string_view> keys;
        for (auto const& arg : entry.args) {
            EXPECT_TRUE(lower_camel_case(arg.key)) << arg.key;
            EXPECT_TRUE(keys.insert(arg.key).second) << "`" << arg.key << "` declared twice";
        }

        // The counts are reset per row, so each row's figures show only its own dispatch.
        executor.workers = executor.blocking = 0;
        auto captured = std::make_shared<Captured>();
        auto inv = invocation(app, std::string(entry.name), arguments_for(entry), captured);
        ASSERT_TRUE(commands::dispatch_command(inv));
        switch (entry.mode) {
            case Mode::Sync: EXPECT_EQ(captured->count(), 1u); break;
            case Mode::Async:
                EXPECT_EQ(captured->count(), 0u);
                EXPECT_EQ(executor.workers, 1);
                EXPECT_EQ(executor.blocking, 0);
                break;
            case Mode::Blocking:
                // A memory-only reader of a free queue answers within the dispatch.
                EXPECT_EQ(captured->count(), entry.touches == commands::Touches::MemoryOnly ? 1u : 0u);
                EXPECT_EQ(executor.workers, 0);
                EXPECT_EQ(executor.blocking, entry.touches == commands::Touches::MemoryOnly ? 0 : 1);
                break;
        }
        // Draining runs the held blocking tasks and the queued worker tasks; every row must then
        // have exactly one answer.
        executor.run_all();
        EXPECT_EQ(captured->count(), 1u);
    }
    EXPECT_FALSE(names.empty());
}

TEST(CommandTable, AnUndeclaredReadIsRecordedAndAnsweredAsAnInternalError) {
    struct Case {
        commands::CommandEntry const* entry;
        std::string key;
    };
    const Case cases[] = {{&kUndeclared, "other"}, {&kMistyped, "label"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.entry->name));
        shell::FakeApp app;
        Json const args{{"label", "x"}};
        commands::CommandContext context(*c.entry, args, {"main", test_support::kAppOrigin, "main"}, app);
        // Called directly, the body throws logic_error, and the context records the offending key:
        // "other" for the undeclared read, "label" for the mistyped one.
        EXPECT_THROW((void)c.entry->body(context), std::logic_error);
        EXPECT_EQ(context.undeclared_reads(), std::vector<std::string>{c.key});

        auto captured = std::make_shared<Captured>();
        auto inv = invocation(app, std::string(c.entry->name), args, captured);
        commands::dispatch_entry(*c.entry, inv);
        app.manual_executor()->run_all();
        ASSERT_EQ(captured->count(), 1u);
        auto text = error_text(captured->only());
        EXPECT_TRUE(text.starts_with("internal error")) << text;
        // Dispatched, the same throw becomes one internal error whose text quotes the key in
        // backticks.
        EXPECT_NE(text.find("`" + c.key + "`"), std::string::npos) << text;
    }
}

TEST(CommandTable, AMissingSharedStateIsAnsweredTheSameWayByEveryCommand) {
    test_env::TempDir folder;
    struct Case {
        const char* name;
        Json args;
        std::string expected;
    };
    // Each call runs in a fresh FakeApp that manages no state; the arguments are valid, so the
    // argument check passes and each row reports its own unavailable state.
    const Case cases[] = {
        {"plan_file_organization", Json{{"root", folder.path().string()}}, "Organizer state is unavailable"},
        {"execute_file_organization", Json{{"planId", "x"}}, "Organizer state is unavailable"},
        {"get_keep_awake", Json::object(), "Keep-awake state is unavailable"},
        {"set_keep_awake", Json{{"enabled", false}}, "Keep-awake state is unavailable"},
        {"get_startup_diagnostics", Json::object(), "Local service state is unavailable"},
        {"record_startup_event",
         Json{{"event", {{"stage", "health"}, {"outcome", "begin"}, {"attempt", 1}, {"elapsed_ms", 0}}}},
         "Local service state is unavailable"},
        // The event's five members in order, as an array.
        {"record_startup_event", Json{{"event", Json::array({"account", "http_error", 2, 40, 503})}},
         "Local service state is unavailable"},
        {"repair_startup_configuration", Json::object(), "Local service state is unavailable"},
        {"restart_sidecar", Json::object(), "Local service state is unavailable"},
        {"manage_community_plugin", Json{{"action", "add"}, {"packageName", "x"}}, "Local service state is unavailable"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(call(c.name, c.args)), c.expected);
    }
}

// The web view's start-up event reaches the log in either of the forms its reader takes.
TEST(CommandTable, AStartupEventIsRecordedFromAnObjectOrAFiveMemberArray) {
    struct Case {
        const char* what;
        Json event;
    };
    const Case cases[] = {
        {"object", Json{{"stage", "account"}, {"outcome", "http_error"}, {"attempt", 2}, {"elapsed_ms", 40}, {"status", 503}}},
        {"array", Json::array({"account", "http_error", 2, 40, 503})},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        test_env::TempDir folder;
        auto const log = folder / "farowend-harness.log";
        { std::ofstream created(log); }
        shell::FakeApp app;
        app.state().manage(std::make_shared<sidecar_process::ServerProcess>(
            folder / "fwh", log, std::string(64, 'a'), 4242, sidecar_process::ServerLaunch{}));
        auto captured = std::make_shared<Captured>();
        auto inv = invocation(app, "record_startup_event", Json{{"event", c.event}}, captured);
        // This row answers within the dispatch, so the count is checked without running the
        // executor.
        EXPECT_TRUE(commands::dispatch_command(inv));
        ASSERT_EQ(captured->count(), 1u);
        EXPECT_EQ(captured->only().kind, shell::Reply::Kind::Value) << captured->only().value;
        EXPECT_EQ(captured->only().value, Json(nullptr));
        auto text = tavrelin_core::read_file(log).value_or("");
        // The logged request has its keys in alphabetical order, whichever form was sent.
        EXPECT_NE(text.find(R"("request":{"attempt":2,"elapsed_ms":40,"outcome":"http_error","stage":"account","status":503})"),
                  std::string::npos)
            << text;
    }
}

namespace {

// The JSON type a row declares for an argument key: T text, B bool, U optional non-negative
// integer, Y array of bytes, O object, o optional object, A object or array.
char type_code(commands::ArgType type) {
    switch (type) {
        case commands::ArgType::Text: return 'T';
        case commands::ArgType::Bool: return 'B';
        case commands::ArgType::OptionalU64: return 'U';
        case commands::ArgType::ByteArray: return 'Y';
        case commands::ArgType::Object: return 'O';
        case commands::ArgType::OptionalObject: return 'o';
        case commands::ArgType::ObjectOrArray: return 'A';
    }
    return '?';
}

// The value that each type's check accepts, used to fill the keys not under test; 'o' and 'A'
// share the default object.
Json valid_value(char type) {
    switch (type) {
        case 'T': return "x";
        case 'B': return true;
        case 'U': return 1;
        case 'Y': return Json::array({1, 2});
        default: return Json::object();
    }
}

bool accepts(char type, Json const& value) {
    switch (type) {
        case 'T': return value.is_string();
        case 'B': return value.is_boolean();
        // For U, null and any non-negative integer are accepted: 7 passes, while -7 and 2.5 are
        // tried as wrong values.
        case 'U': return value.is_null() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
        case 'Y': return value.is_array();
        case 'O': return value.is_object();
        case 'A': return value.is_object() || value.is_array();
        // The default covers 'o': an object, an array or null. For an optional object, only text,
        // booleans and numbers are tried as wrong values.
        default: return value.is_object() || value.is_array() || value.is_null();
    }
}

std::string expectation(char type) {
    switch (type) {
        case 'T': return "a string";
        case 'B': return "a boolean";
        case 'U': return "a non-negative integer";
        case 'Y': return "an array of bytes";
        // O, o and A all expect "an object" in the error text, even where an array is also
        // accepted.
        default: return "an object";
    }
}

}  // namespace

TEST(CommandTable, EveryArgumentKeyRefusesEveryOtherJsonType) {
    // One sample of each JSON kind, plus a negative and a fractional number for the U type.
    const Json samples[] = {"text", false, 7, -7, 2.5, Json::array({"a"}), Json{{"k", 1}}, nullptr};
    std::size_t rows_with_keys = 0;
    for (auto const& entry : commands::table()) {
        if (entry.args.empty()) continue;
        ++rows_with_keys;
        std::string const name(entry.name);
        SCOPED_TRACE(name);
        std::vector<std::string> keys;
        std::string types;
        for (auto const& arg : entry.args) {
            keys.emplace_back(arg.key);
            types.push_back(type_code(arg.type));
        }
        for (std::size_t k = 0; k < keys.size(); ++k) {
            std::string key = keys[k];
            // Optional keys get an extra check: the other keys valid, and this one first absent,
            // then null.
            if (types[k] == 'U' || types[k] == 'o') {
                // An optional key may be null or absent: no argument error names it.
                SCOPED_TRACE(key + " optional");
                Json args = Json::object();
                for (std::size_t i = 0; i < keys.size(); ++i)
                    if (i != k) args[keys[i]] = valid_value(types[i]);
                Json with_null = args;
                with_null[key] = nullptr;
                for (auto const& given : {args, with_null}) {
                    auto reply = call(name, given);
                    if (reply.kind == shell::Reply::Kind::Error) {
                        EXPECT_FALSE(error_text(reply).starts_with("invalid args `" + key + "`")) << error_text(reply);
                    }
                }
            }
            for (auto const& wrong : samples) {
                // Samples that the key's type accepts are skipped; every remaining one must be
                // refused.
                if (accepts(types[k], wrong)) continue;
                SCOPED_TRACE(key + " = " + wrong.dump());
                Json args = Json::object();
                // Only keys before k get valid values and later keys are left out, so the error
                // names k, relying on the check visiting keys in declared order.
                for (std::size_t before = 0; before < k; ++before) args[keys[before]] = valid_value(types[before]);
                args[key] = wrong;
                auto text = error_text(call(name, args));
                if (types[k] == 'U' && wrong.is_number()) {
                    // A number of the wrong kind is refused for its value.
                    EXPECT_EQ(text, "invalid args `" + key + "` for command `" + name + "`: invalid value: " +
                                        wrong.dump() + ", expected a non-negative integer");
                    continue;
                }
                // Booleans and numbers are quoted with their value, as in "invalid type: number
                // `7`"; strings, arrays, objects and null show only their kind.
                std::string shown = wrong.is_boolean() || wrong.is_number() ? " `" + wrong.dump() + "`" : "";
                EXPECT_EQ(text, "invalid args `" + key + "` for command `" + name + "`: invalid type: " +
                                    std::string(tavrelin_core::json_type_name(wrong)) + shown + ", expected " +
                                    expectation(types[k]));
            }
        }
    }
    EXPECT_GT(rows_with_keys, 0u);
}

TEST(CommandTable, ArgumentErrorsQuoteOnlyAShortPrefixOfAValue) {
    std::string const huge(1 << 20, 'x');
    // A quoted value is cut to kShownValueBytes bytes, followed by an ellipsis.
    std::string const cut = std::string(commands::kShownValueBytes, 'x') + "\u2026";
    // Builds a valid startup event, then adds or overrides members from extra, so that one member
    // at a time can be made wrong.
    auto event = [](Json stage, Json extra = Json::object()) {
        Json value{{"stage", std::move(stage)}, {"outcome", "begin"}, {"attempt", 1}, {"elapsed_ms", 0}};
        for (auto const& [key, member] : extra.items()) value[key] = member;
        return Json{{"event", std::move(value)}};
    };
    std::string const prefix = "invalid args `event` for command `record_startup_event`: ";
    std::string const stages = ", expected one of `health`, `account`";
    std::string const members = ", expected one of `stage`, `outcome`, `attempt`, `elapsed_ms`, `status`";
    struct Case {
        const char* what;
        Json args;
        std::string expected;
    };
    const Case cases[] = {
        {"a short value stays whole", event("bogus"), prefix + "unknown variant `bogus`" + stages},
        {"a long variant", event(huge), prefix + "unknown variant `" + cut + "`" + stages},
        {"a long field name", event("health", Json{{huge, 1}}), prefix + "unknown field `" + cut + "`" + members},
        {"a long multi-byte value is cut between characters",
         event(std::string(commands::kShownValueBytes - 1, 'x') + "\u00e9\u00e9"),
         prefix + "unknown variant `" + std::string(commands::kShownValueBytes - 1, 'x') + "\u2026`" + stages},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_text(call("record_startup_event", c.args)), c.expected);
    }
    // A value of the wrong type is named by its kind alone.
    Json attempt = event("health");
    // A megabyte string where u32 is expected: the error names only the type, so none of the value
    // appears.
    attempt["event"]["attempt"] = huge;
    EXPECT_EQ(error_text(call("record_startup_event", attempt)), prefix + "invalid type: string, expected u32");
    // A backtick of its own leaves the value outside any quotes: the reason is then cut as a whole.
    auto text = error_text(call("record_startup_event", event("`" + huge)));
    // The value starts with a backtick, so the quoted text begins with two backticks.
    EXPECT_TRUE(text.starts_with(prefix + "unknown variant ``xxx")) << text.substr(0, 200);
    // The reason is cut to kShownReasonBytes; the 3 extra bytes are the UTF-8 ellipsis.
    EXPECT_LE(text.size(), prefix.size() + commands::kShownReasonBytes + 3);
    EXPECT_TRUE(text.ends_with("\u2026"));
}

namespace {

using namespace std::chrono_literals;

// Waits for `count` answers; the bound only keeps a broken dispatch from hanging the suite.
bool answered(std::vector<std::shared_ptr<Captured>> const& calls, std::size_t count = 1) {
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        bool all = std::all_of(calls.begin(), calls.end(), [&](auto const& call) { return call->count() >= count; });
        if (all) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

constexpr commands::ArgSpec kNumber[] = {{"n", commands::ArgType::OptionalU64}};

// A blocking body that waits until the test opens the gate.
std::latch* g_gate = nullptr;
std::atomic<int> g_waiting_inside{0};
// The highest number of gated bodies seen inside at once.
std::atomic<int> g_waiting_most{0};
commands::CommandResult waits_for_the_gate(commands::CommandContext&) {
    int const inside = g_waiting_inside.fetch_add(1) + 1;
    int most = g_waiting_most.load();
    // Raises g_waiting_most to the current count unless another thread already set it higher; on
    // failure compare_exchange_weak reloads most, and the loop compares again.
    while (inside > most && !g_waiting_most.compare_exchange_weak(most, inside)) {}
    // Every gated call blocks here until the test counts the latch down.
    g_gate->wait();
    g_waiting_inside.fetch_sub(1);
    return Json("passed");
}
commands::CommandResult answers_at_once(commands::CommandContext&) { return Json("free"); }
constexpr commands::CommandEntry kWaiting{"waits", Mode::Blocking, {}, waits_for_the_gate};
constexpr commands::CommandEntry kQuick{"quick", Mode::Async, {}, answers_at_once};

// Blocking bodies of one queue: each notes its number and whether another ran beside it.
std::mutex g_turns_mutex;
std::vector<std::uint64_t> g_turns;
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
commands::CommandResult takes_its_turn(commands::CommandContext& context) {
    // A nonzero count before this call entered means another body of the queue is running beside
    // it.
    if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
    std::this_thread::sleep_for(1ms);  // long enough for another to come in if it could
    // An absent n counts as 0.
    auto n = context.optional_u64("n").value_or(0);
    {
        std::lock_guard lock(g_turns_mutex);
        g_turns.push_back(n);
    }
    g_inside.fetch_sub(1);
    return Json(n);
}
commands::RowQueue g_test_queue;
// Giving the row a queue is what makes its calls run one at a time, in order.
constexpr commands::CommandEntry kQueued{"queued", Mode::Blocking, kNumber, takes_its_turn, &g_test_queue};

// Dispatches without running anything and returns the capture, so the test can check the answer
// later.
std::shared_ptr<Captured> send(shell::App& app, commands::CommandEntry const& entry, Json args = Json::object()) {
    auto captured = std::make_shared<Captured>();
    auto inv = invocation(app, std::string(entry.name), std::move(args), captured);
    commands::dispatch_entry(entry, inv);
    return captured;
}

}  // namespace

namespace {
// A switch and its reader sharing a queue: the switch changes the state in its task; the reader
// only looks at it.
std::atomic<bool> g_switched{false};
commands::CommandResult flips_the_switch(commands::CommandContext& context) {
    // The change is made inside the task, so a reader running before the task would see the old
    // value.
    g_switched = context.boolean("enabled");
    return Json(g_switched.load());
}
commands::CommandResult reads_the_switch(commands::CommandContext&) { return Json(g_switched.load()); }
commands::RowQueue g_switch_queue;
constexpr commands::ArgSpec kEnabledArg[] = {{"enabled", commands::ArgType::Bool}};
constexpr commands::CommandEntry kFlip{"flip", Mode::Blocking, kEnabledArg, flips_the_switch, &g_switch_queue};
// Only kRead carries the MemoryOnly mark; kReadOnPool has the same body and queue without it.
constexpr commands::CommandEntry kRead{"read", Mode::Blocking, {}, reads_the_switch, &g_switch_queue,
                                       commands::BridgePath::Message, commands::Touches::MemoryOnly};
constexpr commands::CommandEntry kReadOnPool{"read_on_pool", Mode::Blocking, {}, reads_the_switch, &g_switch_queue};
}  // namespace

// A reading row that only looks at memory answers inside the dispatch while its queue is free,
// and waits its turn behind a change queued or running before it, so it sees that change.
TEST(CommandTable, AMemoryOnlyReaderAnswersAtOnceWhenItsQueueIsFreeAndAfterAChangeQueuedBeforeIt) {
    auto owned = std::make_unique<CountingExecutor>();  // pool work waits until run
    auto& pool = *owned;
    shell::FakeApp app(std::move(owned));
    g_switched = false;

    auto at_once = send(app, kRead);
    ASSERT_EQ(at_once->count(), 1u) << "a free queue's reader crossed to the pool";
    EXPECT_EQ(at_once->only().value, false);
    EXPECT_EQ(pool.blocking, 0);

    // A row of the queue without the mark still takes the pool.
    auto on_pool = send(app, kReadOnPool);
    // Without the mark, the same body waits for the pool even though its queue is free.
    EXPECT_EQ(on_pool->count(), 0u);
    pool.run_all();
    ASSERT_EQ(on_pool->count(), 1u);

    // A change queued before it: the readers wait their turn behind it and see it.
    for (bool const next : {true, false}) {
        SCOPED_TRACE(next);
        // The counting executor holds the flip, so both readers queued after it must wait rather
        // than answer at once.
        auto flip = send(app, kFlip, Json{{"enabled", next}});
        auto read = send(app, kRead);
        auto read_again = send(app, kRead);
        EXPECT_EQ(read->count(), 0u) << "the reader ran before the change queued in front of it";
        pool.run_all();
        ASSERT_EQ(flip->count(), 1u);
        ASSERT_EQ(read->count(), 1u);
        ASSERT_EQ(read_again->count(), 1u);
        EXPECT_EQ(read->only().value, next);
        EXPECT_EQ(read_again->only().value, next);
    }

    // The queue is free again: answered at once.
    auto after = send(app, kRead);
    ASSERT_EQ(after->count(), 1u);
    EXPECT_EQ(after->only().value, g_switched.load());
}

TEST(CommandTable, BlockingRowsWaitBesideEachOtherWhileTheTwoWorkersStayFree) {
    std::latch gate(1);
    g_gate = &gate;
    // Only two workers: if the 40 blocking calls took them, the quick async call could not be
    // answered until the gate opened.
    shell::FakeApp app(std::make_unique<tavrelin_core::Runtime>(2));
    std::vector<std::shared_ptr<Captured>> waiting;
    for (int i = 0; i < 40; ++i) waiting.push_back(send(app, kWaiting));
    auto quick = send(app, kQuick);
    ASSERT_TRUE(answered({quick})) << "an async command waited behind blocking ones";
    EXPECT_EQ(quick->only().value, "free");
    // The gated calls are still unanswered, so quick ran while they were blocked.
    for (auto const& call : waiting) EXPECT_EQ(call->count(), 0u);
    gate.count_down();
    ASSERT_TRUE(answered(waiting));
    for (auto const& call : waiting) EXPECT_EQ(call->only().value, "passed");
    EXPECT_EQ(app.queued(), 0u) << "nothing of theirs ran on the main thread";
}

TEST(CommandTable, EveryBlockingRowAtItsBoundTogetherLeavesMostOfTheBlockingPoolFree) {
    // Each row holds at most kRowThreads pool threads (and as many for its prompt calls); the whole
    // table at once must leave room for the pool's other work (transfers, the service, the web
    // views' loads), or one row's flood would again reach the pool's cap and queue in front of the others.
    std::size_t held = 0;
    for (auto const& entry : commands::table())
        if (entry.mode == Mode::Blocking) held += entry.queue ? 1 : commands::kRowThreads * (entry.prompt ? 2 : 1);
    std::printf("every Blocking row at its bound holds %zu of %zu threads\n", held, tavrelin_core::Runtime::kBlockingMax);
    EXPECT_LE(held, tavrelin_core::Runtime::kBlockingMax * 2 / 3);
}

TEST(CommandTable, OneBlockingRowHoldsAtMostItsShareOfThreadsAndTheRestQueueBehindIt) {
    std::latch gate(1);
    g_gate = &gate;
    g_waiting_most = 0;
    shell::FakeApp app(std::make_unique<tavrelin_core::Runtime>(2));
    std::vector<std::shared_ptr<Captured>> waiting;
    for (int i = 0; i < 40; ++i) waiting.push_back(send(app, kWaiting));
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    // Polls until kRowThreads calls are inside the body, bounded by the deadline.
    while (g_waiting_inside.load() < static_cast<int>(commands::kRowThreads) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // room for more than the share to start, if they could
    EXPECT_EQ(g_waiting_inside.load(), static_cast<int>(commands::kRowThreads));
    // Opening the gate lets the first batch finish and the queued calls follow.
    gate.count_down();
    ASSERT_TRUE(answered(waiting));
    // The peak recorded across the whole run equals the share, so no later batch exceeded it after
    // the gate opened.
    EXPECT_EQ(g_waiting_most.load(), static_cast<int>(commands::kRowThreads));
}

TEST(CommandTable, BlockingRowsOfOneQueueRunOneAtATimeInTheOrderDispatched) {
    constexpr std::uint64_t kCalls = 40;
    g_turns.clear();
    g_overlaps = 0;
    shell::FakeApp app(std::make_unique<tavrelin_core::Runtime>(2));
    std::vector<std::shared_ptr<Captured>> calls;
    // Each call carries its own index n, so the recorded order can be compared with the order
    // dispatched.
    for (std::uint64_t n = 0; n < kCalls; ++n) calls.push_back(send(app, kQueued, Json{{"n", n}}));
    ASSERT_TRUE(answered(calls));
    std::vector<std::uint64_t> expected;
    for (std::uint64_t n = 0; n < kCalls; ++n) {
        expected.push_back(n);
        EXPECT_EQ(calls[n]->only().value, n);
    }
    std::lock_guard lock(g_turns_mutex);
    EXPECT_EQ(g_turns, expected);
    // Zero overlaps shows the bodies never ran beside each other, even with two workers and the
    // blocking pool available.
    EXPECT_EQ(g_overlaps.load(), 0);
}
