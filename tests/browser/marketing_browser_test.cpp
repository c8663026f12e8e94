// The platform browser command: its request reader, the local service's error mapping against the
// fwh stand-in (a real process on loopback), and its actions on the recording shell with a
// scripted service whose replies a test can hold back.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <deque>

#include "browser_test_support.h"
#include "core/base/random.h"
#include "shell/fake_app.h"
#include "src/browser/marketing_browser.h"
#include "src/browser/sync_scripts.h"
#include "tests/app/invoke_support.h"
#include "tests/support/fwh_service.h"

namespace {

namespace mb = marketing_browser;
using tavrelin_core::Json;
using tavrelin_core::SortedJson;

// ---- the request reader ----

TEST(MarketingRequest, ReadsObjectAndArrayFormsAndRefusesWithReaderTexts) {
    // Each case pairs a JSON text with a fragment of the reader's error text. Only a substring is
    // matched, because the full message carries more than the fragment.
    struct Case {
        char const* json;
        char const* error;  // part of the reader's text; null when it reads
    };
    // The object form ignores unknown keys such as "unknown". The array form must have exactly
    // nine positions, and bounds must have four. Days must fit an unsigned 32-bit value: -1 fails,
    // and so does 4294967296, which is one past 4294967295.
    Case const cases[] = {
        {R"({"action":"open","view_id":"v","identity":"","platform":"douyin","bounds":[1,2,3,4],"unknown":1})", nullptr},
        {R"({"action":"layout","view_id":"v","identity":"me","bounds":null})", nullptr},
        {R"(["sync","v","me",null,null,null,null,30,null])", nullptr},
        {R"(["sync","v","me"])", "expected struct Request with 9 elements"},
        {R"({"action":"fly","view_id":"v","identity":""})", "unknown variant `fly`"},
        {R"({"view_id":"v","identity":""})", "missing field `action`"},
        {R"({"action":"open","identity":""})", "missing field `view_id`"},
        {R"({"action":"open","view_id":"v"})", "missing field `identity`"},
        {R"({"action":"open","view_id":7,"identity":""})", "expected a string"},
        {R"({"action":"open","view_id":"v","identity":"","bounds":[1,2,3]})", "struct Bounds with 4 elements"},
        {R"({"action":"open","view_id":"v","identity":"","days":-1})", "expected u32"},
        {R"({"action":"open","view_id":"v","identity":"","days":4294967296})", "expected u32"},
        {R"("open")", "expected struct Request"},
    };
    // Each case parses its text fresh and is traced, so a failing case names its own JSON.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto request = mb::read_request(Json::parse(c.json));
        if (!c.error) {
            // gtest builds the streamed message only when the expectation fails, so error() is
            // read only on a failed read.
            EXPECT_TRUE(request) << request.error();
        } else {
            // ASSERT leaves the test on a successful read, so the error() below is never read from
            // a success.
            ASSERT_FALSE(request);
            EXPECT_NE(request.error().find(c.error), std::string::npos) << request.error();
        }
    }
    // In the array form the positions are action, view_id, identity, four that are null here,
    // days, and one more. The eighth element, 30, lands in days.
    auto array = mb::read_request(Json::parse(R"(["sync","v","me",null,null,null,null,30,null])")).value();
    EXPECT_EQ(array.action, mb::Action::Sync);
    EXPECT_EQ(array.days, 30u);
}

// Checks which view_id texts count as UUIDs: the usual spellings are accepted, while near misses
// such as a digit short or a non-hex letter are not.
TEST(MarketingRequest, ViewIdsReadAsUuidsInTheUsualForms) {
    struct Case {
        char const* text;
        bool uuid;
    };
    // Accepted: hyphenated, upper case, 32 bare hex digits, braced and "urn:uuid:" prefixed.
    // Refused: a plain name, 35 characters (one digit short), underscores, a 'g', an unclosed
    // brace and the empty text.
    Case const cases[] = {
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"67e5504410b1426f9247bb680e5fe0c8", true},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"view1", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
        {"67e55044_10b1_426f_9247_bb680e5fe0c8", false},
        {"67e5504410b1426f9247bb680e5fe0cg", false},
        {"{67e5504410b1426f9247bb680e5fe0c8", false},
        {"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mb::parses_as_uuid(c.text), c.uuid);
    }
}

// ---- the stand-in service ----

// The platform browser's transport to the stand-in.
std::shared_ptr<mb::AnalyticsTransport> transport_to(tavrelin_test::FwhService const& service) {
    // The transport is bound to the port the service listens on and to the token it expects.
    return mb::loopback_transport(service.port(), tavrelin_test::FwhService::kToken);
}

// A local service is started on loopback, and api() is run against it. Each platform name selects
// a reply, and the test checks the error code that reply maps to.
TEST(MarketingApi, MapsTheServicesFailuresAgainstTheStandIn) {
    tavrelin_test::FwhService service;
    auto transport = transport_to(service);
    struct Case {
        char const* action;
        char const* platform;
        char const* code;  // null: success
    };
    // The same failure can map differently by action. A 409 "periods" reply is "browser" for
    // native-check but "sync_failed" for capture-periods. A 409 "snapshot" reply is "browser" for
    // capture. The size cases show that capture-periods still takes what capture refuses at
    // 512001.
    Case const cases[] = {
        {"native-check", "fwh-fail-503-access", "company_unavailable"},
        {"native-check", "fwh-fail-403-access", "access"},
        {"native-check", "fwh-fail-503", "browser"},
        {"native-check", "fwh-fail-410-reopen", "reopen"},
        {"native-check", "fwh-fail-409-periods", "browser"},
        {"capture-periods", "fwh-fail-409-periods", "sync_failed"},
        {"capture-periods", "fwh-fail-409-snapshot", "sync_failed"},
        {"capture", "fwh-fail-409-snapshot", "browser"},
        {"native-check", "fwh-fail-422-no_metrics", "no_metrics"},
        {"native-check", "fwh-fail-500-other", "browser"},
        {"capture", "fwh-big-512000", nullptr},
        {"capture", "fwh-big-512001", "browser"},
        {"capture-periods", "fwh-big-512001", nullptr},
        {"capture-periods", "fwh-big-1024001", "browser"},
        {"native-check", "douyin", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.platform);
        // An empty user string is passed, and every failure here must come without a detail.
        auto reply = mb::api(*transport, "", SortedJson{{"action", c.action}, {"platform", c.platform}});
        if (c.code) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().code, c.code);
            EXPECT_FALSE(reply.error().detail);
        } else {
            EXPECT_TRUE(reply) << reply.error().code;
        }
    }
}

// The service echoes what it received, so the test can compare the exact bytes that were sent.
TEST(MarketingApi, SendsCompactSortedBodiesAndTheUserHeaderAlsoWhenEmpty) {
    tavrelin_test::FwhService service;
    auto transport = transport_to(service);
    // Keys are given out of order at both levels, so the echo shows whether they are sorted at
    // every depth.
    SortedJson body = {{"reconnect", false}, {"platform", "douyin"}, {"action", "native-open"}, {"z", {{"b", 1}, {"a", 2}}}};
    auto reply = mb::api(*transport, "", body).value();
    // The expected body has no spaces and keys in order: "action" before "platform", and "a"
    // before "b" inside "z".
    EXPECT_EQ(reply["seen"]["body"], R"({"action":"native-open","platform":"douyin","reconnect":false,"z":{"a":2,"b":1}})");
    // The header is sent even for an empty user, since the echo holds "" rather than lacking the
    // key.
    EXPECT_EQ(reply["seen"]["user"], "");
    EXPECT_EQ(reply["url"], "https://douyin.invalid/");
    auto named = mb::api(*transport, "user-7", SortedJson{{"action", "native-check"}}).value();
    EXPECT_EQ(named["seen"]["user"], "user-7");
    // A header value HTTP does not allow is refused before sending.
    EXPECT_EQ(mb::api(*transport, "x\r\nX-Evil: 1", SortedJson{{"action", "native-check"}}).error().code, "browser");
}

// ---- actions on the recording shell with a scripted service ----

// Answers each action from a function; a test can hold requests back until it releases them.
class ScriptedService final : public mb::AnalyticsTransport {
public:
    // native-open and native-sign-out get a connection built from the platform. For example,
    // platform "douyin" gives "conn-douyin", with a 64-character profile id and one allowed
    // domain. Every other action gets {"ok":true,"action":...}. Tests may replace this function
    // before sending.
    std::function<Reply(Json const& body)> answer = [](Json const& body) -> Reply {
        std::string action = body["action"];
        if (action == "native-open" || action == "native-sign-out")
            return {200, Json{{"connection_id", "conn-" + body["platform"].get<std::string>()},
                              {"profile_id", std::string(64, 'a')},
                              {"url", "https://shop.test/start"},
                              {"domains", {"shop.test"}}}
                             .dump()};
        return {200, Json{{"ok", true}, {"action", action}}.dump()};
    };

    // The body and identity are recorded and counted first. Then the call blocks while hold() is
    // in force, and only after that is the reply computed. The size argument is not used.
    tavrelin_core::Result<Reply> post(std::string const& identity, std::string const& body, std::size_t) override {
        std::unique_lock lock(m_mutex);
        m_bodies.push_back(body);
        m_identities.push_back(identity);
        ++m_arrived;
        // Waiters are woken on arrival, before any holding, so wait_for_requests sees a request
        // that is still held.
        m_changed.notify_all();
        // wait gives up the mutex while blocked, which lets release() take it and clear m_hold.
        m_changed.wait(lock, [&] { return !m_hold; });
        auto parsed = Json::parse(body);
        // The lock is dropped before answer runs, so a slow answer does not stop other posts,
        // release() or the readers.
        lock.unlock();
        return answer(parsed);
    }
    // Only requests that reach the wait after this call are held; a post already past its wait
    // goes on.
    void hold() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    // notify_all wakes every held post at once, and each then computes its own reply.
    void release() {
        std::lock_guard lock(m_mutex);
        m_hold = false;
        m_changed.notify_all();
    }
    // Arrivals are counted, not completions, so a held request already counts.
    void wait_for_requests(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_arrived >= count; });
    }
    // Actions come back in arrival order, parsed from the bodies that were recorded.
    std::vector<std::string> actions() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (auto const& body : m_bodies) out.push_back(Json::parse(body)["action"]);
        return out;
    }
    std::vector<std::string> bodies() {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold = false;
    // This is the total number of posts since construction. It is never reset, so the counts
    // passed to wait_for_requests are cumulative.
    std::size_t m_arrived = 0;
    std::vector<std::string> m_bodies;
    std::vector<std::string> m_identities;
};

// Two hyphenated UUIDs used as view ids, so they pass the UUID check that runs before any lock.
constexpr char kA[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr char kB[] = "0b1fa8f5-7b06-4f56-8d0c-5f0f6c2c1a11";

// Members are initialised in declaration order: the view host comes from app, and the browser
// takes app's executor, so app must come before both.
struct Flow {
    browser_test::TempDir state;
    shell::FakeApp app;
    shell::FakeWebViewHost& host = app.use_fake_web_views();
    mb::MarketingBrowser browser{app.executor()};
    ScriptedService service;
    // This is a manual clock. Timed waits inside the browser move only when a test calls
    // advance().
    std::shared_ptr<tavrelin_core::ManualClock> clock = std::make_shared<tavrelin_core::ManualClock>();

    // The state directory is set before any action runs. The profile folders are later found under
    // it, as the symbolic-link test shows.
    Flow() {
        ::setenv("TAVRELIN_STATE_DIR", state.path().c_str(), 1);
        browser.hosts = {"douyin.test", "verify.captcha.test"};
        browser.clock = clock;
        // Pages finish loading as soon as they are asked to.
        host.answer_evaluations_with(std::optional<std::string>("null"));
    }
    ~Flow() { ::unsetenv("TAVRELIN_STATE_DIR"); }

    // By default the request is from owner "me", for platform douyin, with an 800x600 rectangle,
    // which the open test shows leads to reconnect true.
    static mb::Request request(mb::Action action, std::string view_id, std::string identity = "me",
                               std::optional<marketing_webview::Bounds> bounds = marketing_webview::Bounds{0, 0, 800, 600},
                               std::optional<std::string> platform = "douyin") {
        mb::Request r;
        r.action = action;
        r.view_id = std::move(view_id);
        r.identity = std::move(identity);
        r.bounds = bounds;
        r.platform = std::move(platform);
        return r;
    }
    // run() gets the scripted service as its transport, so every post in these tests is recorded
    // there.
    mb::BrowserResult<Json> send(mb::Request const& r) { return mb::run(browser, app, r, service); }
    auto send_async(mb::Request r) {
        // The request is copied into the task. The future's destructor waits for the task, and
        // tests declare futures after their Flow, so the Flow outlives each call.
        return std::async(std::launch::async, [this, r] { return send(r); });
    }
    // Success is shown as "ok", so results can be compared as plain codes.
    std::string code(mb::BrowserResult<Json> const& result) { return result ? "ok" : result.error().code; }
};

// Both refusals must leave the service, the view host and the page lock untouched.
TEST(MarketingBrowser, RefusesOtherCallersAndViewIdsThatAreNotUuidsBeforeAnyLock) {
    Flow f;
    // Another view's call stops at the caller guard, before the command.
    auto captured = std::make_shared<test_support::Captured>();
    // The request names kA, a valid id, so the refusal can come only from the caller and not from
    // the view id.
    auto call = test_support::invocation(f.app, "marketing_browser",
                                         Json{{"request", Json{{"action", "open"}, {"view_id", kA}}}}, captured);
    call.caller = {"probe", "tavrelin://localhost", "probe"};
    // The guarded dispatch reports the call as handled and answers with the remote-refused value.
    EXPECT_TRUE(test_support::dispatch_guarded(call));
    EXPECT_EQ(captured->only().value, Json(native_invoke::kRemoteRefused));
    // "view1" is not a UUID, so the close is refused with "access" before anything is queued or
    // posted.
    EXPECT_EQ(f.code(f.send(Flow::request(mb::Action::Close, "view1"))), "access");
    EXPECT_TRUE(f.service.actions().empty());
    EXPECT_TRUE(f.host.journal().empty());
    EXPECT_EQ(f.browser.page_lock.queued(), 0u);
}

// For each rectangle, the reconnect flag in the posted body and the size of the view that was
// added are checked.
TEST(MarketingBrowser, OpenSendsReconnectByTheRectangleAndCreatesTheView) {
    struct Case {
        std::optional<marketing_webview::Bounds> bounds;
        bool reconnect;
        char const* added;
    };
    double const nan = std::nan("");
    // No rectangle, or a zero width, sends reconnect false, and the view gets at least 1 in each
    // dimension (0x600 becomes 1x600). A full 800x600 sends true. A NaN width is posted with false
    // and then fails with "bounds", so the service is asked before the rectangle is refused.
    std::vector<Case> const cases = {
        {std::nullopt, false, "add:marketing-{id}:https://shop.test/start@0,0,1x1"},
        {marketing_webview::Bounds{0, 0, 0, 600}, false, "add:marketing-{id}:https://shop.test/start@0,0,1x600"},
        {marketing_webview::Bounds{0, 0, 800, 600}, true, "add:marketing-{id}:https://shop.test/start@0,0,800x600"},
        {marketing_webview::Bounds{0, 0, nan, 600}, false, nullptr},  // the rectangle is unusable: "bounds"
    };
    for (auto const& c : cases) {
        // A fresh Flow per case keeps posts and journal entries from earlier cases out of the
        // checks.
        Flow f;
        std::string const id = "67e5504410b1426f9247bb680e5fe0c8";  // 32 bare digits, used as sent
        auto result = f.send(Flow::request(mb::Action::Open, id, "me", c.bounds));
        // at(0) would throw if nothing had been posted, so the NaN case also proves the request
        // went out.
        auto body = Json::parse(f.service.bodies().at(0));
        EXPECT_EQ(body["reconnect"], c.reconnect);
        if (!c.added) {
            EXPECT_EQ(f.code(result), "bounds");
            continue;
        }
        ASSERT_TRUE(result) << result.error().code;
        std::string added = c.added;
        // The placeholder "{id}" is four characters long and is replaced by the id exactly as it
        // was sent.
        added.replace(added.find("{id}"), 4, id);
        auto journal = f.host.journal();
        EXPECT_NE(std::find(journal.begin(), journal.end(), added), journal.end()) << added;
        ASSERT_TRUE(f.browser.page);
        // The view label is "marketing-" plus the view id, and the connection recorded is the one
        // the default answer built for douyin.
        EXPECT_EQ(f.browser.page->webview.label, "marketing-" + id);
        EXPECT_EQ(f.browser.page->connection.connection_id, "conn-douyin");
    }
}

// The second open fails with "browser" because it has no platform. It still removes the view
// opened by the first open and leaves the page slot empty.
TEST(MarketingBrowser, OpenWithoutPlatformStillClosesViewsAndEmptiesTheSlot) {
    Flow f;
    ASSERT_TRUE(f.send(Flow::request(mb::Action::Open, kA)));
    ASSERT_TRUE(f.host.view(std::string("marketing-") + kA));
    auto result = f.send(Flow::request(mb::Action::Open, kA, "me", marketing_webview::Bounds{0, 0, 800, 600}, std::nullopt));
    EXPECT_EQ(f.code(result), "browser");
    EXPECT_FALSE(f.host.view(std::string("marketing-") + kA));
    EXPECT_FALSE(f.browser.page);
}

// The start address must be https, on a host in the reply's domains, with no other port. Each case
// is "cancelled", and no view is added.
TEST(MarketingBrowser, AConnectionAddressThatIsNotHttpsOrOutsideItsDomainsIsCancelled) {
    for (std::string url : {"http://shop.test/", "https://evil.test/", "https://shop.test:8443/"}) {
        SCOPED_TRACE(url);
        Flow f;
        f.service.answer = [url](Json const&) -> mb::AnalyticsTransport::Reply {
            return {200, Json{{"connection_id", "c"}, {"profile_id", std::string(64, 'a')}, {"url", url},
                              {"domains", {"shop.test"}}}
                             .dump()};
        };
        EXPECT_EQ(f.code(f.send(Flow::request(mb::Action::Open, kA))), "cancelled");
        EXPECT_TRUE(f.host.journal().empty());
    }
    Flow g;
    // The reply comes in array form, which is read, but its profile id "short" is not 64
    // characters long.
    g.service.answer = [](Json const&) -> mb::AnalyticsTransport::Reply { return {200, R"(["c","short","https://shop.test/",["shop.test"]])"}; };
    EXPECT_EQ(g.code(g.send(Flow::request(mb::Action::Open, kA))), "browser");  // the profile id is refused by create
}

// A's native-open is held, so a newer open for B takes ownership while A still waits for the
// service.
TEST(MarketingBrowser, ASecondOpenCancelsTheFirstThatWaitsForTheService) {
    Flow f;
    f.service.hold();
    auto first = f.send_async(Flow::request(mb::Action::Open, kA));
    // This waits until A's request is at the service, so B is sent only after A holds the page
    // lock.
    f.service.wait_for_requests(1);
    auto second = f.send_async(Flow::request(mb::Action::Open, kB));
    // B's owner change is in; it waits for the page lock A holds.
    EXPECT_TRUE(test_env::eventually([&] { return f.browser.page_lock.queued() >= 2; }));
    // Once released, A gets its reply but is no longer the wanted view, so it answers "cancelled"
    // and leaves no view.
    f.service.release();
    EXPECT_EQ(f.code(first.get()), "cancelled");
    auto b = second.get();
    ASSERT_TRUE(b) << b.error().code;
    EXPECT_FALSE(f.host.view(std::string("marketing-") + kA));
    EXPECT_TRUE(f.host.view(std::string("marketing-") + kB));
    EXPECT_EQ(f.browser.page->view_id, kB);
}

// A reload is held at the service while it holds the page lock. Layout and close are checked to
// answer without waiting for it.
TEST(MarketingBrowser, CloseAndLayoutAnswerWhileAnActionHoldsThePageLock) {
    Flow f;
    ASSERT_TRUE(f.send(Flow::request(mb::Action::Open, kA)));
    // A reload waits for the service while holding the page lock.
    f.service.hold();
    auto reload = f.send_async(Flow::request(mb::Action::Reload, kA));
    // There are two arrivals: the open's native-open and the reload's own request, which is now
    // held.
    f.service.wait_for_requests(2);
    // Only the reload is in the lock's queue; the layout and close below never join it.
    ASSERT_EQ(f.browser.page_lock.queued(), 1u);
    EXPECT_TRUE(f.send(Flow::request(mb::Action::Layout, kA, "me", marketing_webview::Bounds{10, 10, 100, 100})));
    // The default rectangle is used, but the identity is not the owner's, so the layout is
    // "cancelled".
    EXPECT_EQ(f.code(f.send(Flow::request(mb::Action::Layout, kA, "someone else"))), "cancelled");
    EXPECT_TRUE(f.send(Flow::request(mb::Action::Close, kA)));
    EXPECT_FALSE(f.host.view(std::string("marketing-") + kA));
    f.service.release();
    // The close removed the owner's view while the reload waited, so its late reply ends in
    // "cancelled".
    EXPECT_EQ(f.code(reload.get()), "cancelled");
    // close for an id nobody owns answers success and closes nothing.
    f.host.clear_journal();
    EXPECT_TRUE(f.send(Flow::request(mb::Action::Close, kB)));
    EXPECT_TRUE(f.host.journal().empty());
}

// A reload waits on the clock for a load that never comes. Sixteen opens then queue behind it, and
// close and layout must still answer within the bound.
TEST(MarketingBrowser, CloseAndLayoutAnswerAtOnceWhileManyOpensQueueBehindAPageThatNeverLoads) {
    Flow f;
    ASSERT_TRUE(f.send(Flow::request(mb::Action::Open, kA)));
    auto const label_a = std::string("marketing-") + kA;
    // The first load is marked finished, so only the reload's own load is left waiting.
    f.host.fire_load(label_a, shell::LoadEvent::Finished);
    // The reload holds the page lock, waiting for a page that never finishes loading.
    auto reload = f.send_async(Flow::request(mb::Action::Reload, kA));
    // This waits until the reload sleeps on the manual clock, which means it holds the page lock.
    f.clock->wait_for_sleepers(1);
    // Sixteen opens queue behind it, each waiting on a thread of its own, as on the blocking pool.
    std::vector<std::string> ids;
    std::vector<std::future<mb::BrowserResult<Json>>> opens;
    for (int i = 0; i < 16; ++i) {
        ids.push_back(tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4()));
        opens.push_back(f.send_async(Flow::request(mb::Action::Open, ids.back())));
    }
    // Seventeen are queued: the reload plus the sixteen opens.
    EXPECT_TRUE(test_env::eventually([&] { return f.browser.page_lock.queued() >= 17; }));

    // layout and close take no turn in that queue.
    auto answered_soon = [&](mb::Request const& r) {
        auto answer = f.send_async(r);
        EXPECT_EQ(answer.wait_for(test_env::kWaitBound), std::future_status::ready);
        return answer.get();
    };
    for (auto const& id : ids) {
        // A layout for a queued open's id is "cancelled" because its view does not exist yet. A
        // close for it answers "ok" at once.
        EXPECT_EQ(f.code(answered_soon(Flow::request(mb::Action::Layout, id))), "cancelled");  // not shown yet
        EXPECT_EQ(f.code(answered_soon(Flow::request(mb::Action::Close, id))), "ok");
    }
    EXPECT_EQ(f.code(answered_soon(Flow::request(mb::Action::Close, kA))), "ok");
    // The queue is still at 17, so none of the closes or layouts took a turn in it.
    EXPECT_EQ(f.browser.page_lock.queued(), 17u);

    // The load's wait ends; every queued open then answers in turn: none is wanted any more.
    f.clock->advance(marketing_webview::kWait);
    EXPECT_EQ(f.code(reload.get()), "browser");
    // Each open gets its turn, finds its id closed, answers "cancelled" and adds no view.
    for (auto& open : opens) EXPECT_EQ(f.code(open.get()), "cancelled");
    EXPECT_EQ(f.browser.page_lock.queued(), 0u);
    for (auto const& id : ids) EXPECT_FALSE(f.host.view("marketing-" + id));
}

// The same behaviour is checked through the command table, with the runtime's thread pools in
// place of one thread per call.
TEST(MarketingBrowser, ThroughTheTableLayoutAndCloseAnswerWhileSixteenOpensWaitOnASilentService) {
    // As the page's calls arrive: dispatched by the command table onto the runtime's pools.
    browser_test::TempDir state;
    // ScopedEnv undoes the variable when the test ends, as Flow's destructor does.
    test_env::ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.path().string());
    shell::FakeApp app(std::make_unique<tavrelin_core::Runtime>(2));
    app.use_fake_web_views().answer_evaluations_with(std::optional<std::string>("null"));
    auto browser = std::make_shared<mb::MarketingBrowser>(app.executor());
    auto service = std::make_shared<ScriptedService>();
    // The browser is given the scripted service as its transport, because here run() is reached
    // through the table rather than through Flow::send.
    browser->transport = service;
    browser->hosts = {"douyin.test", "verify.captcha.test"};
    // The browser is registered in the app state, where the dispatched command looks for it.
    ASSERT_TRUE(app.state().manage(browser));
    service->hold();
    std::vector<std::shared_ptr<test_support::Captured>> sent;
    // Every call sent so far must have exactly one captured answer.
    auto all_answered = [&] {
        return std::ranges::all_of(sent, [](auto const& call) { return call->count() == 1; });
    };
    // Whatever fails, the held requests end, and every call has answered before the shell goes.
    struct Settle {
        std::function<void()> settle;
        ~Settle() { settle(); }
    } const settle{[&] {
        service->release();
        EXPECT_TRUE(test_env::eventually(all_answered));
    }};
    // Each call is dispatched through the table and its capture is kept, so all_answered can check
    // it later.
    auto send = [&](Json request) {
        auto captured = std::make_shared<test_support::Captured>();
        auto call = test_support::invocation(app, "marketing_browser", Json{{"request", std::move(request)}}, captured);
        EXPECT_TRUE(commands::dispatch_command(call));
        sent.push_back(captured);
        return captured;
    };
    auto object = [](std::string const& action, std::string const& view_id) {
        return Json{{"action", action}, {"view_id", view_id}, {"identity", "me"}, {"platform", "douyin"}};
    };
    std::vector<std::shared_ptr<test_support::Captured>> opens;
    // Each open gets a fresh random UUID, so no two opens share a view id.
    auto open = [&] { opens.push_back(send(object("open", tavrelin_core::uuid_hyphenated(tavrelin_core::uuid_v4())))); };
    // The first open waits on the service, holding the page lock, before the others are sent: an
    // open whose turn of the lock comes after a newer open's owner change answers "cancelled" at
    // once, and the row's calls begin in whatever order the pool runs them.
    open();
    // Only after the first open's request is at the service are the other fifteen sent.
    ASSERT_TRUE(test_env::eventually([&] { return service->actions().size() == 1; }));
    for (int i = 1; i < 16; ++i) open();
    // As many as the row runs at once wait for the lock; the rest wait in the lane without a thread.
    ASSERT_TRUE(test_env::eventually([&] {
        // Exactly one request has reached the service, and the lock's queue has exactly
        // kRowThreads entries. The remaining opens wait in the lane without a thread.
        return service->actions().size() == 1 && browser->page_lock.queued() == commands::kRowThreads;
    }));

    struct Case {
        Json request;
        Json answer;
    };
    // A close in object form and a close in the nine-position array form both answer {"ok":true}.
    // The layout's error arrives as an object with just its code.
    Case const cases[] = {
        {object("close", kA), Json{{"ok", true}}},
        {Json::array({"close", kB, "me", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}), Json{{"ok", true}}},
        {object("layout", kA), Json{{"code", "cancelled"}}},  // nobody's view is shown yet
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request.dump());
        auto answer = send(c.request);
        // If this waits too long, the call was queued behind the opens.
        ASSERT_TRUE(test_env::eventually([&] { return answer->count() == 1; })) << "it waited behind the opens";
        EXPECT_EQ(answer->only().value, c.answer);
    }
    // The opens still queue behind each other, none beyond the row's lane.
    EXPECT_EQ(browser->page_lock.queued(), commands::kRowThreads);
    // The opens are still held at the service or queued, so none of them has answered.
    for (auto const& open : opens) EXPECT_EQ(open->count(), 0u);
}

// A symbolic link is planted in the profile folder, and the open must refuse it and write nothing
// through it.
TEST(MarketingBrowser, AnOpenOnAStoreThatLeadsOutsideSaysWhichPathWasRefused) {
    Flow f;
    browser_test::TempDir outside;
    // The folder name is the 64-character profile id that the default native-open answer returns.
    auto folder = f.state.path() / "marketing-webview" / std::string(64, 'a');
    std::filesystem::create_directories(folder);
    // The link points to a file that does not exist in another temporary directory.
    std::filesystem::create_symlink(outside.path() / "cookies", folder / "cookies.sqlite");
    auto result = f.send(Flow::request(mb::Action::Open, kA));
    ASSERT_FALSE(result);
    // This failure carries a detail naming the refused path, unlike the mapped service errors,
    // which have none.
    EXPECT_EQ(result.error().to_json(),
              (Json{{"code", "browser"},
                    {"detail", (folder / "cookies.sqlite").string() + " is a symbolic link and is not followed"}}));
    EXPECT_FALSE(f.host.view(std::string("marketing-") + kA));
    // The link's target directory stays empty, so nothing was created through the link.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST(MarketingBrowser, CloseDuringOpenLeavesNoView) {
    Flow f;
    f.service.hold();
    auto open = f.send_async(Flow::request(mb::Action::Open, kA));
    f.service.wait_for_requests(1);
    // The close answers at once, while the open's native-open is still held.
    EXPECT_TRUE(f.send(Flow::request(mb::Action::Close, kA)));
    f.service.release();
    // The released open finds its view closed and answers "cancelled" without adding a view.
    EXPECT_EQ(f.code(open.get()), "cancelled");
    EXPECT_FALSE(f.host.view(std::string("marketing-") + kA));
}

TEST(MarketingBrowser, PageActionsNeedTheLivePageOfTheSameOwner) {
    Flow f;
    ASSERT_TRUE(f.send(Flow::request(mb::Action::Open, kA, "me")));
    // Nobody opened kB, so a reload of it is "cancelled".
    EXPECT_EQ(f.code(f.send(Flow::request(mb::Action::Reload, kB))), "cancelled");  // not pending
    // Pending for A again, under another identity: the page is still the first owner's.
    auto other = Flow::request(mb::Action::Open, kA, "other", marketing_webview::Bounds{0, 0, 800, 600}, std::nullopt);
    EXPECT_EQ(f.code(f.send(other)), "browser");
    // The live page still belongs to "me", so a reload by "other" is answered "reopen".
    EXPECT_EQ(f.code(f.send(Flow::request(mb::Action::Reload, kA, "other"))), "reopen");
    // Reload of the live page: native-check, then the view reloads.
    Flow g;
    ASSERT_TRUE(g.send(Flow::request(mb::Action::Open, kA)));
    // The first load finishes, and the journal is cleared, so only the reload's own entries are
    // compared.
    g.host.fire_load(std::string("marketing-") + kA, shell::LoadEvent::Finished);
    g.host.clear_journal();
    auto reload = g.send_async(Flow::request(mb::Action::Reload, kA));
    g.clock->wait_for_sleepers(1);  // waiting for the reloaded page
    g.host.fire_load(std::string("marketing-") + kA, shell::LoadEvent::Finished);
    ASSERT_TRUE(reload.get());
    // The reload adds exactly one journal entry, the reload of A's view.
    EXPECT_EQ(g.host.journal(), std::vector<std::string>{std::string("reload:marketing-") + kA});
    EXPECT_EQ(g.service.actions().back(), "native-check");
    // The native-check carries the connection id that the open received.
    EXPECT_EQ(Json::parse(g.service.bodies().back())["connection_id"], "conn-douyin");
}

// A cookie count of zero is queued for the view. The answer then returns the action and connection
// id it received, so the test can see which connection the disconnect used.
TEST(MarketingBrowser, DisconnectErasesTheSignInThenTellsTheServiceWithTheNewConnection) {
    Flow f;
    f.host.queue_cookie_counts({0});
    f.service.answer = [](Json const& body) -> mb::AnalyticsTransport::Reply {
        if (body["action"] == "native-open")
            return {200, Json{{"connection_id", "new-conn"}, {"profile_id", std::string(64, 'b')},
                              {"url", "https://shop.test/"}, {"domains", {"shop.test"}}}
                             .dump()};
        return {200, Json{{"done", body["action"]}, {"connection_id", body["connection_id"]}}.dump()};
    };
    // No rectangle is given, so the view is added off screen at 1x1 with about:blank.
    auto result = f.send(Flow::request(mb::Action::Disconnect, kA, "me", std::nullopt));
    ASSERT_TRUE(result) << result.error().code;
    EXPECT_EQ(*result, (Json{{"done", "disconnect"}, {"connection_id", "new-conn"}}));
    auto journal = f.host.journal();
    // The first journal entry is autoresize of the main view, and the last is the close of A's
    // view.
    EXPECT_EQ(journal.front(), std::string("autoresize:main"));
    EXPECT_NE(std::find(journal.begin(), journal.end(), std::string("add:marketing-") + kA + ":about:blank@0,0,1x1"),
              journal.end());
    EXPECT_EQ(journal.back(), std::string("close:marketing-") + kA);
    // Two posts are made: native-open to get the new connection, then the disconnect itself.
    EXPECT_EQ(f.service.actions(), (std::vector<std::string>{"native-open", "disconnect"}));
    EXPECT_FALSE(f.browser.metadata.with_lock([](mb::Metadata& m) { return m.desired(kA); }));
}

// The queued cookie count of 3 does not fall to zero here. The loop waits for the sign-out's sleep
// and advances 50 ms each time: 200 times 50 ms is 10 seconds of clock time.
TEST(MarketingBrowser, ADisconnectWhoseErasureTimesOutClosesForgetsAndTellsNothing) {
    Flow f;
    f.host.queue_cookie_counts({3});
    auto disconnect = f.send_async(Flow::request(mb::Action::SignOut, kA, "me", std::nullopt));
    for (int pause = 0; pause < 200; ++pause) {
        f.clock->wait_for_sleepers(1);
        f.clock->advance(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(f.code(disconnect.get()), "browser");
    EXPECT_FALSE(f.host.view(std::string("marketing-") + kA));
    // Only native-sign-out was posted, with no disconnect report after the failed erasure.
    EXPECT_EQ(f.service.actions(), std::vector<std::string>{"native-sign-out"});
    // After the failure, A is neither wanted nor owned by "me".
    EXPECT_FALSE(f.browser.metadata.with_lock([](mb::Metadata& m) { return m.desired(kA) || m.owns(kA, "me"); }));
}

// ---- capture and synchronisation ----

constexpr char kFunctionScript[] = "function (days) { return days; }";
// A self-running script, used for the platforms that take no days.
constexpr char kSelfScript[] = "(() => 7)()";
// The script that removes the page's sync slot. It is matched by exact text, so both sides must
// spell it the same way.
constexpr char kDeleteSlot[] = "delete window.__tavrelinAnalyticsSync, true";

// Platforms that take days get the function script; jd, taobao and pinduoduo get the self-running
// one; any other key gets none.
std::optional<std::string_view> fixture_scripts(std::string_view key) {
    if (sync_scripts::takes_days(key)) return std::string_view(kFunctionScript);
    if (key == "jd" || key == "taobao" || key == "pinduoduo") return std::string_view(kSelfScript);
    return std::nullopt;
}

// Platforms that take days have the function wrapped and called with the days, 7 when none are
// given. Only 7 and 30 pass. Self-running platforms take no days or 7. Keys are case-sensitive, so
// "Douyin" and "" are refused.
TEST(MarketingSync, SynchronizationScriptChoosesTheFormAndRefusesOtherPeriods) {
    struct Case {
        char const* platform;
        std::optional<std::uint32_t> days;
        std::string text;  // empty: "unsupported"
    };
    std::string const fn = kFunctionScript;
    Case const cases[] = {
        {"douyin", std::nullopt, "(" + fn + ")(7)"},
        {"douyin", 7, "(" + fn + ")(7)"},
        {"channels", 30, "(" + fn + ")(30)"},
        {"xiaohongshu", 30, "(" + fn + ")(30)"},
        {"douyin", 14, ""},
        {"douyin", 0, ""},
        {"jd", std::nullopt, kSelfScript},
        {"taobao", 7, kSelfScript},
        {"pinduoduo", 7, kSelfScript},
        {"jd", 30, ""},
        {"pinduoduo", 30, ""},
        {"foo", std::nullopt, ""},
        {"Douyin", std::nullopt, ""},
        {"", 7, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + (c.days ? std::to_string(*c.days) : "none"));
        // The script source is passed in, so the test decides which scripts exist.
        auto text = mb::synchronization_script(c.platform, c.days, fixture_scripts);
        if (c.text.empty()) {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().code, "unsupported");
            // Unsupported comes without a detail.
            EXPECT_FALSE(text.error().detail);
        } else {
            ASSERT_TRUE(text);
            EXPECT_EQ(*text, c.text);
        }
    }
    // A platform whose script the program does not carry is unsupported too.
    EXPECT_EQ(mb::synchronization_script("douyin", 7, [](std::string_view) { return std::optional<std::string_view>(); })
                  .error()
                  .code,
              "unsupported");
}

// The detail has four '/'-separated fields: phase (default "page"), kind, HTTP status and response
// code. A missing or unusable value leaves its field empty, so the text always has three slashes.
TEST(MarketingSync, FailureDetailsAreAlwaysFourFields) {
    struct Case {
        char const* state;
        char const* detail;
    };
    // A phase of "login" is written as "page". A formatReason of "cursor" is appended as
    // "format-cursor", but "shape" is not. The HTTP status keeps 404 and 0 but drops 1.5 and -3.
    // The response code keeps both 64-bit limits but drops 2^63, "7" and null. Non-objects give
    // "page/request//".
    Case const cases[] = {
        {R"({"status":"ready"})", "page/request//"},
        {R"({"status":"sync_format","phase":"works","formatReason":"cursor","responseCode":-1})", "works/format-cursor//-1"},
        {R"({"status":"sync_format","phase":"works","formatReason":"shape"})", "works/format//"},
        {R"({"status":"sync_format","phase":"overview"})", "overview/format//"},
        {R"({"status":"sync_failed","phase":"login","httpStatus":404})", "page/request/404/"},
        {R"({"status":"sync_failed","phase":"identity","httpStatus":1.5,"responseCode":"7"})", "identity/request//"},
        {R"({"status":"sync_failed","phase":"profile","httpStatus":-3,"responseCode":9223372036854775807})",
         "profile/request//9223372036854775807"},
        {R"({"status":"sync_failed","httpStatus":0,"responseCode":9223372036854775808})", "page/request/0/"},
        {R"({"status":"sync_failed","responseCode":-9223372036854775808})", "page/request//-9223372036854775808"},
        {R"({"status":"sync_failed","responseCode":null,"formatReason":"id"})", "page/request//"},
        {R"({"status":"weird","phase":"works","formatReason":"id"})", "works/request//"},
        {R"({"status":7})", "page/request//"},
        {R"(null)", "page/request//"},
        {R"([1,2])", "page/request//"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(mb::failure_detail(Json::parse(c.state)), c.detail);
    }
}

// The first state is held. A second state for the same account returns the two in arrival order
// and empties the batch.
TEST(MarketingSync, PeriodBatchHoldsThenPairsTheSameAccount) {
    mb::PeriodBatch batch;
    auto state = [](Json account, char const* period) { return Json{{"accountId", account}, {"period", period}}; };
    // value() holds no pair, since the first period is only held.
    EXPECT_FALSE(batch.accept(state("a", "7")).value());
    EXPECT_FALSE(batch.empty());
    auto pair = batch.accept(state("a", "30")).value();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first["period"], "7");
    EXPECT_EQ(pair->second["period"], "30");
    EXPECT_TRUE(batch.empty());
    // Another account drops both; so does a state without an account, held or not.
    ASSERT_TRUE(batch.accept(state("a", "7")));
    // A different account fails with "sync_failed" and drops the held state too.
    EXPECT_EQ(batch.accept(state("b", "30")).error().code, "sync_failed");
    EXPECT_TRUE(batch.empty());
    // An empty, null or numeric account fails even when nothing is held.
    for (Json account : {Json(""), Json(nullptr), Json(7)}) {
        EXPECT_EQ(batch.accept(state(account, "7")).error().code, "sync_failed");
        EXPECT_TRUE(batch.empty());
    }
    ASSERT_TRUE(batch.accept(state("a", "7")));
    // A state with no accountId at all fails and empties the held batch.
    EXPECT_EQ(batch.accept(Json{{"period", "30"}}).error().code, "sync_failed");
    EXPECT_TRUE(batch.empty());
}

// Only name, period and snapshot are kept; status and accountId are dropped.
TEST(MarketingSync, CapturePayloadHasExactlyItsThreeKeys) {
    auto full = mb::capture_payload(Json{{"status", "complete"}, {"name", "shop"}, {"period", "2026-12-06 至 2026-12-12"},
                                         {"snapshot", {{"tables", Json::array()}}}, {"accountId", "a"}});
    EXPECT_EQ(full, (Json{{"name", "shop"}, {"period", "2026-12-06 至 2026-12-12"}, {"snapshot", {{"tables", Json::array()}}}}));
    // Keys that are missing come out as null rather than being left out.
    EXPECT_EQ(mb::capture_payload(Json{{"status", "complete"}}),
              (Json{{"name", nullptr}, {"period", nullptr}, {"snapshot", nullptr}}));
}

// A live page whose scripts answer from a queue of states; the capture script and the deletion of
// the slot answer as set.
struct SyncFlow : Flow {
    // This mutex guards the queued states and the two set results, since evaluations are answered
    // on the browser's threads while tests push states.
    std::mutex mutex;
    std::deque<std::string> states;
    std::optional<std::string> capture_result = R"({"url":"https://shop.test/data","title":"t","text":"x","tables":[]})";
    std::optional<std::string> delete_result = "true";

    explicit SyncFlow(std::string platform = "douyin") {
        browser.scripts = fixture_scripts;
        // The capture script and the slot deletion always get their set results. Other scripts
        // take the next queued state.
        host.answer_evaluations_by([this](std::string const& script) -> std::optional<std::optional<std::string>> {
            std::lock_guard lock(mutex);
            if (script == kDeleteSlot) return delete_result;
            if (script == sync_scripts::capture_script()) return capture_result;
            if (states.empty()) return std::nullopt;  // no answer yet
            auto state = states.front();
            states.pop_front();
            return std::optional<std::string>(state);
        });
        // The page is opened for the given platform and then marked loaded, so later actions find
        // a live, loaded page.
        auto opened = send(Flow::request(mb::Action::Open, kA, "me", marketing_webview::Bounds{0, 0, 800, 600}, platform));
        EXPECT_TRUE(opened) << opened.error().code;
        host.answer_evaluations_with(std::nullopt);
        host.fire_load(std::string("marketing-") + kA, shell::LoadEvent::Finished);
    }
    // Nothing was evaluated: the state given is dropped.
    mb::BrowserResult<Json> refused(mb::Action action, std::optional<std::uint32_t> days = {}) {
        // No state is queued, so a script that did run would get no answer.
        auto r = Flow::request(action, kA);
        r.days = days;
        return send(r);
    }
    // The state is queued before sending, so the sync script's evaluation finds it.
    mb::BrowserResult<Json> run_with(mb::Action action, std::string state, std::optional<std::uint32_t> days = {}) {
        {
            std::lock_guard lock(mutex);
            states.push_back(std::move(state));
        }
        auto r = Flow::request(action, kA);
        r.days = days;
        return send(r);
    }
    // The scripts evaluated, without the capture script and the slot deletion.
    std::vector<std::string> sync_scripts() {
        std::vector<std::string> out;
        for (auto const& script : host.scripts_run())
            if (script != kDeleteSlot && script != sync_scripts::capture_script()) out.push_back(script);
        return out;
    }
    std::string last_sync_script() { return sync_scripts().back(); }
    // Each recorded body whose action matches is parsed again, in arrival order.
    std::vector<Json> posted(char const* action) {
        std::vector<Json> out;
        for (auto const& body : service.bodies())
            if (Json::parse(body)["action"] == action) out.push_back(Json::parse(body));
        return out;
    }
};

// Builds a completed state for one period. A null account leaves accountId out, which the batch
// refuses.
std::string complete(char const* account, char const* period) {
    Json state = {{"status", "complete"}, {"phase", "identity"}, {"name", "shop"}, {"period", period},
                  {"snapshot", {{"url", "https://shop.test/data"}, {"title", "t"}, {"text", "观看数: 1"},
                                {"tables", Json::array()}, {"synchronized", true}}}};
    if (account) state["accountId"] = account;
    return state.dump();
}

TEST(MarketingSync, EachStatusGivesItsAnswerBatchEffectAndErrorLine) {
    struct Case {
        char const* platform;
        std::string state;
        std::string answer;  // "sync:<status>" or the error code
        std::optional<std::string> detail;
        // For the periods platforms, this records whether the held 7-day state survives the case,
        // which the follow-up run shows as a 30-day script.
        bool batch_kept;      // for the periods platforms: the next sync_periods runs 30 days
        char const* line;     // the standard-error line, or null
    };
    // "ready" is a plain answer for taobao but a failure for douyin. "running" and
    // "sync_store_unavailable" keep the held 7-day state, and every other case drops it. The error
    // line names only the phase, and a non-object state such as 42 counts as phase "page".
    std::vector<Case> const cases = {
        {"douyin", R"({"status":"running","phase":"profile"})", "sync:running", {}, true, nullptr},
        {"douyin", R"({"status":"login"})", "sync:login", {}, false, nullptr},
        {"taobao", R"({"status":"ready"})", "sync:ready", {}, false, nullptr},
        {"douyin", R"({"status":"ready"})", "sync_failed", "page/request//", false,
         "Marketing synchronization could not complete: page\n"},
        {"douyin", R"({"status":"sync_limit","phase":"works"})", "sync_limit", {}, false, nullptr},
        {"douyin", R"({"status":"sync_access"})", "sync_access", {}, false, nullptr},
        {"douyin", R"({"status":"sync_store_unavailable"})", "sync_store_unavailable", {}, true, nullptr},
        {"douyin", R"({"status":"sync_format","phase":"works","formatReason":"cursor","responseCode":-1})",
         "sync_failed", "works/format-cursor//-1", false, "Marketing synchronization could not complete: works\n"},
        {"douyin", R"({"status":"sync_failed","phase":"overview","httpStatus":502})", "sync_failed",
         "overview/request/502/", false, "Marketing synchronization could not complete: overview\n"},
        {"douyin", R"({"phase":"profile"})", "sync_failed", "profile/request//", false,
         "Marketing synchronization could not complete: profile\n"},
        {"douyin", "42", "sync_failed", "page/request//", false, "Marketing synchronization could not complete: page\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state);
        SyncFlow f(c.platform);
        bool const periods = sync_scripts::takes_days(c.platform);
        if (periods) {
            // The 7-day result is held first.
            auto held = f.run_with(mb::Action::SyncPeriods, complete("acc", "7 days"));
            ASSERT_TRUE(held) << held.error().code;
            EXPECT_EQ(*held, (Json{{"ok", true}, {"sync", "running"}}));
        }
        ::testing::internal::CaptureStderr();
        auto result = f.run_with(periods ? mb::Action::SyncPeriods : mb::Action::Sync, c.state);
        auto line = ::testing::internal::GetCapturedStderr();
        if (c.answer.starts_with("sync:")) {
            ASSERT_TRUE(result) << result.error().code;
            EXPECT_EQ(*result, (Json{{"ok", true}, {"sync", c.answer.substr(5)}}));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, c.answer);
            EXPECT_EQ(result.error().detail, c.detail);
            if (c.detail) {
                EXPECT_EQ(result.error().to_json(), (Json{{"code", c.answer}, {"detail", *c.detail}}));
            }
        }
        EXPECT_EQ(line, c.line ? c.line : "");
        EXPECT_TRUE(f.posted("capture").empty());
        EXPECT_TRUE(f.posted("capture-periods").empty());
        if (periods) {
            (void)f.run_with(mb::Action::SyncPeriods, R"({"status":"running"})");
            EXPECT_TRUE(f.last_sync_script().ends_with(c.batch_kept ? ")(30)" : ")(7)")) << f.last_sync_script();
        }
    }
}

// The first period is held, and only the second makes one capture-periods post with both periods.
TEST(MarketingSync, TwoPeriodsOfOneAccountArePostedTogetherSevenDaysFirst) {
    SyncFlow f;
    auto first = f.run_with(mb::Action::SyncPeriods, complete("acc", "2026-12-06 至 2026-12-12"));
    ASSERT_TRUE(first) << first.error().code;
    EXPECT_EQ(*first, (Json{{"ok", true}, {"sync", "running"}}));
    EXPECT_TRUE(f.posted("capture-periods").empty());
    EXPECT_EQ(f.sync_scripts().back(), std::string("(") + kFunctionScript + ")(7)");
    // The default answer echoes the action, so the reply shows the service's body returned
    // unchanged.
    auto second = f.run_with(mb::Action::SyncPeriods, complete("acc", "2026-11-13 至 2026-12-12"));
    ASSERT_TRUE(second) << second.error().code;
    EXPECT_EQ((*second)["action"], "capture-periods");  // the service's reply, unchanged
    EXPECT_TRUE(f.last_sync_script().ends_with(")(30)"));
    auto posted = f.posted("capture-periods");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["platform"], "douyin");
    EXPECT_EQ(posted[0]["connection_id"], "conn-douyin");
    ASSERT_EQ(posted[0]["captures"].size(), 2u);
    EXPECT_EQ(posted[0]["captures"][0]["period"], "2026-12-06 至 2026-12-12");
    EXPECT_EQ(posted[0]["captures"][1]["period"], "2026-11-13 至 2026-12-12");
    // Each capture has just name, period and snapshot, as capture_payload leaves them.
    EXPECT_EQ(posted[0]["captures"][0].size(), 3u);
    EXPECT_EQ(posted[0]["captures"][0]["snapshot"]["synchronized"], true);
    // The slot was deleted after each completion, before anything was posted.
    auto scripts = f.host.scripts_run();
    // Two slot deletions were run, one for each completed period.
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), std::string(kDeleteSlot)), 2);
    // The batch is empty again: the next run is a 7-day one.
    (void)f.run_with(mb::Action::SyncPeriods, R"({"status":"running"})");
    EXPECT_TRUE(f.last_sync_script().ends_with(")(7)"));
}

TEST(MarketingSync, AMismatchOrAMissingAccountFailsAndStartsAgainWithSevenDays) {
    {
        SyncFlow f;
        ASSERT_TRUE(f.run_with(mb::Action::SyncPeriods, complete("acc", "7")));
        auto mismatch = f.run_with(mb::Action::SyncPeriods, complete("other", "30"));
        ASSERT_FALSE(mismatch);
        // A batch failure has no detail, so to_json has only the code.
        EXPECT_EQ(mismatch.error().to_json(), (Json{{"code", "sync_failed"}}));
        (void)f.run_with(mb::Action::SyncPeriods, R"({"status":"running"})");
        EXPECT_TRUE(f.last_sync_script().ends_with(")(7)"));
        EXPECT_TRUE(f.posted("capture-periods").empty());
    }
    {
        SyncFlow f;
        auto missing = f.run_with(mb::Action::SyncPeriods, complete(nullptr, "7"));
        EXPECT_EQ(f.code(missing), "sync_failed");
        (void)f.run_with(mb::Action::SyncPeriods, R"({"status":"running"})");
        EXPECT_TRUE(f.last_sync_script().ends_with(")(7)"));
    }
    {
        // A sync between the two periods empties the batch.
        SyncFlow f;
        ASSERT_TRUE(f.run_with(mb::Action::SyncPeriods, complete("acc", "7")));
        // A plain sync run between the two periods empties the batch.
        ASSERT_TRUE(f.run_with(mb::Action::Sync, R"({"status":"running"})"));
        (void)f.run_with(mb::Action::SyncPeriods, R"({"status":"running"})");
        EXPECT_TRUE(f.last_sync_script().ends_with(")(7)"));
    }
    {
        // So does a reload.
        SyncFlow f;
        ASSERT_TRUE(f.run_with(mb::Action::SyncPeriods, complete("acc", "7")));
        // The reload waits for a load, so it runs aside. Once it sleeps on the clock, the load is
        // fired.
        auto reload = f.send_async(Flow::request(mb::Action::Reload, kA));
        f.clock->wait_for_sleepers(1);
        f.host.fire_load(std::string("marketing-") + kA, shell::LoadEvent::Finished);
        ASSERT_TRUE(reload.get());
        (void)f.run_with(mb::Action::SyncPeriods, R"({"status":"running"})");
        EXPECT_TRUE(f.last_sync_script().ends_with(")(7)"));
    }
}

TEST(MarketingSync, SyncPostsOneCaptureWithNullForMissingKeys) {
    SyncFlow f;
    // A completed state with only a snapshot posts null for name and period.
    auto result = f.run_with(mb::Action::Sync, R"({"status":"complete","snapshot":{"tables":[]}})");
    ASSERT_TRUE(result) << result.error().code;
    EXPECT_EQ((*result)["action"], "capture");
    auto posted = f.posted("capture");
    ASSERT_EQ(posted.size(), 1u);
    // The posted capture is the payload plus action, platform and connection_id.
    EXPECT_EQ(posted[0], (Json{{"action", "capture"}, {"connection_id", "conn-douyin"}, {"name", nullptr},
                               {"period", nullptr}, {"platform", "douyin"}, {"snapshot", {{"tables", Json::array()}}}}));
    EXPECT_EQ(f.sync_scripts().back(), std::string("(") + kFunctionScript + ")(7)");
    // The slot that cannot be deleted ends the action before anything is posted.
    f.delete_result = std::nullopt;
    EXPECT_EQ(f.code(f.run_with(mb::Action::Sync, complete("acc", "7"))), "browser");
    EXPECT_EQ(f.posted("capture").size(), 1u);
}

// jd refuses both the periods run and 30 days, and douyin refuses 14; no script is evaluated. A
// platform with no script is refused as well.
TEST(MarketingSync, UnsupportedPeriodsAndPlatformsRunNoScript) {
    {
        SyncFlow f("jd");
        EXPECT_EQ(f.code(f.refused(mb::Action::SyncPeriods)), "unsupported");
        EXPECT_EQ(f.code(f.refused(mb::Action::Sync, 30)), "unsupported");
        EXPECT_TRUE(f.sync_scripts().empty());
        // With no days, jd runs its self-running script as it is.
        ASSERT_TRUE(f.run_with(mb::Action::Sync, R"({"status":"running"})"));
        EXPECT_EQ(f.last_sync_script(), kSelfScript);
    }
    {
        SyncFlow f("douyin");
        EXPECT_EQ(f.code(f.refused(mb::Action::Sync, 14)), "unsupported");
        EXPECT_TRUE(f.sync_scripts().empty());
        ASSERT_TRUE(f.run_with(mb::Action::Sync, R"({"status":"running"})", 30));
        EXPECT_TRUE(f.last_sync_script().ends_with(")(30)"));
    }
    {
        SyncFlow f("shop");  // a platform without a script
        EXPECT_EQ(f.code(f.refused(mb::Action::Sync)), "unsupported");
    }
}

// Covers a sync whose script never answers and one whose owner closes the view while it runs.
TEST(MarketingSync, AScriptWithoutAnAnswerOrACloseDuringItEndsTheRun) {
    SyncFlow f;
    // No answer within 10 seconds: "browser".
    auto silent = f.send_async(Flow::request(mb::Action::Sync, kA));
    f.clock->wait_for_sleepers(1);
    f.clock->advance(std::chrono::seconds(10));
    EXPECT_EQ(f.code(silent.get()), "browser");
    // The owner closed while the script ran: "cancelled", nothing posted.
    f.host.answer_evaluations_by([&](std::string const& script) -> std::optional<std::optional<std::string>> {
        if (script == kDeleteSlot) return std::optional<std::string>("true");
        f.browser.metadata.with_lock([](mb::Metadata& m) { m.close(kA); });
        return std::optional<std::string>(complete("acc", "7"));
    });
    EXPECT_EQ(f.code(f.send(Flow::request(mb::Action::Sync, kA))), "cancelled");
    EXPECT_TRUE(f.posted("capture").empty());
}

// The report limits are checked only after the page's capture script has run. Both the name's byte
// length and the tables' compact JSON size are limited.
TEST(MarketingCapture, TheReportsLimitsAreCheckedAfterThePageIsReadAndNothingIsPostedOnFailure) {
    std::string chinese;
    for (int i = 0; i < 200; ++i) chinese += "报";
    struct Case {
        std::string name;
        Json tables;
        bool posted;
    };
    // A 600-byte name is posted, but one at 603 bytes or an empty name is refused. A string of
    // 199,998 x's dumps to 200,000 bytes with its two quotes and is posted; one more x is refused.
    std::vector<Case> const cases = {
        {chinese, Json::array(), true},                              // 600 bytes
        {chinese + "报", Json::array(), false},                     // 603 bytes
        {"", Json::array(), false},
        {"r", Json(std::string(199'998, 'x')), true},                // exactly 200,000 bytes of compact JSON
        {"r", Json(std::string(199'999, 'x')), false},
        {"r", Json::parse(R"([{"headers":["a"],"rows":[["1"]]}])"), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name.size());
        SyncFlow f;
        auto r = Flow::request(mb::Action::Capture, kA);
        r.name = "report";
        r.report = mb::Report{c.name, c.tables};
        auto result = f.send(r);
        // The page was read (after native-check) whatever the report.
        auto scripts = f.host.scripts_run();
        // The capture script was the last script run, whichever way the limits went.
        EXPECT_EQ(scripts.back(), sync_scripts::capture_script());
        auto captures = f.posted("capture");
        if (!c.posted) {
            EXPECT_EQ(f.code(result), "browser");
            EXPECT_TRUE(captures.empty());
            continue;
        }
        ASSERT_TRUE(result) << result.error().code;
        ASSERT_EQ(captures.size(), 1u);
        // The report's name and tables go into the snapshot, while url comes from the page. The
        // request's name becomes the capture's name.
        EXPECT_EQ(captures[0]["snapshot"]["reportName"], c.name);
        EXPECT_EQ(captures[0]["snapshot"]["tables"], c.tables);
        EXPECT_EQ(captures[0]["snapshot"]["url"], "https://shop.test/data");
        EXPECT_EQ(captures[0]["name"], "report");
        EXPECT_EQ(captures[0]["period"], nullptr);
    }
}

// The page result must be an object with string url and title. An empty text is accepted. A
// missing title, a number title, a null url, a missing text and tables, an array or no result at
// all each fail with "browser".
TEST(MarketingCapture, ThePageResultNeedsTextUrlTitleAndText) {
    struct Case {
        std::optional<std::string> result;
        bool posted;
    };
    Case const cases[] = {
        {R"({"url":"https://shop.test/","title":"t","text":"","tables":[{"headers":["a"],"rows":[["1"]]}]})", true},
        {R"({"url":"https://shop.test/","text":"","tables":[]})", false},
        {R"({"url":"https://shop.test/","title":3,"text":"","tables":[]})", false},
        {R"({"url":null,"title":"t","text":"","tables":[]})", false},
        {R"({"url":"u","title":"t"})", false},
        {R"(["u","t","x",[]])", false},
        {std::nullopt, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.result.value_or("(no result)"));
        SyncFlow f;
        f.capture_result = c.result;
        auto result = f.send(Flow::request(mb::Action::Capture, kA));
        // native-check is always posted before the page is read, and capture only when the result
        // is usable.
        EXPECT_EQ(f.service.actions(), c.posted ? (std::vector<std::string>{"native-open", "native-check", "capture"})
                                                : (std::vector<std::string>{"native-open", "native-check"}));
        if (!c.posted) {
            EXPECT_EQ(f.code(result), "browser");
            continue;
        }
        auto capture = f.posted("capture").at(0);
        // Compared as sorted JSON, the snapshot is the page result exactly.
        EXPECT_EQ(SortedJson(capture["snapshot"]), SortedJson::parse(*c.result));  // the page's own tables, no report name
        EXPECT_EQ(capture["name"], nullptr);
    }
}

// The capture and a sync run are checked for the world each script ran in and the result bound
// each was given.
TEST(MarketingCapture, TheCaptureRunsApartFromThePagesScriptsAndEveryValueIsBoundedInThePage) {
    SyncFlow f;
    f.states = {R"({"status":"complete","name":"n","period":"p","snapshot":{}})"};
    ASSERT_TRUE(f.send(Flow::request(mb::Action::Capture, kA)));
    ASSERT_TRUE(f.send(Flow::request(mb::Action::Sync, kA)));
    auto scripts = f.host.scripts_run();
    auto runs = f.host.script_runs();
    // There is one run record per script evaluated, in the same order.
    ASSERT_EQ(scripts.size(), runs.size());
    std::size_t captures = 0;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(scripts[i].substr(0, 40));
        bool const capture = scripts[i] == sync_scripts::capture_script();
        captures += capture;
        // The capture in a world of its own; the synchronisation where the page's slot is.
        EXPECT_EQ(runs[i].world, capture ? std::string(marketing_webview::kIsolatedWorld) : std::string());
        EXPECT_EQ(runs[i].max_json_units, marketing_webview::kMaxScriptResultBytes);
    }
    EXPECT_EQ(captures, 1u);
    // The sync completion ends with the slot deletion.
    EXPECT_EQ(scripts.back(), kDeleteSlot);
}

// The report may be an object with extra keys, or a [name, tables] pair whose tables can be any
// JSON. null means no report, and a bare string is refused.
TEST(MarketingRequest, ReadsTheReportAsAnObjectOrAPair) {
    // The given report text is spliced into an otherwise valid capture request.
    auto read = [](char const* report) {
        return mb::read_request(Json::parse(std::string(R"({"action":"capture","view_id":"v","identity":"","report":)") +
                                            report + "}"));
    };
    auto object = read(R"({"name":"r","tables":[1],"other":true})").value();
    EXPECT_EQ(object.report->name, "r");
    EXPECT_EQ(object.report->tables, Json::parse("[1]"));
    EXPECT_EQ(read(R"(["r",{"a":1}])").value().report->tables, Json::parse(R"({"a":1})"));
    EXPECT_FALSE(read("null").value().report);
    EXPECT_NE(read(R"({"name":"r"})").error().find("missing field `tables`"), std::string::npos);
    EXPECT_NE(read(R"({"tables":[]})").error().find("missing field `name`"), std::string::npos);
    EXPECT_NE(read(R"({"name":1,"tables":[]})").error().find("expected a string"), std::string::npos);
    EXPECT_NE(read(R"(["r"])").error().find("struct Report with 2 elements"), std::string::npos);
    EXPECT_FALSE(read(R"("r")"));
}

}  // namespace
