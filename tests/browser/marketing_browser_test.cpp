// The platform browser command: its request reader, the local service's error mapping against the
// fwh stand-in (a real process on loopback), and its actions on the recording shell with a
// scripted service whose replies a test can hold back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include "browser_test_support.h"
#include "core/base/random.h"
#include "shell/fake_app.h"
#include "src/browser/marketing_browser.h"

namespace {

namespace mb = marketing_browser;
using tavrelin_core::Json;
using tavrelin_core::SortedJson;

// ---- the request reader ----

TEST(MarketingRequest, ReadsObjectAndArrayFormsAndRefusesWithReaderTexts) {
    struct Case {
        char const* json;
        char const* error;  // part of the reader's text; null when it reads
    };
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
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto request = mb::read_request(Json::parse(c.json));
        if (!c.error) {
            EXPECT_TRUE(request) << request.error();
        } else {
            ASSERT_FALSE(request);
            EXPECT_NE(request.error().find(c.error), std::string::npos) << request.error();
        }
    }
    auto array = mb::read_request(Json::parse(R"(["sync","v","me",null,null,null,null,30,null])")).value();
    EXPECT_EQ(array.action, mb::Action::Sync);
    EXPECT_EQ(array.days, 30u);
}

TEST(MarketingRequest, ViewIdsReadAsUuidsInTheUsualForms) {
    struct Case {
        char const* text;
        bool uuid;
    };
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

class StandIn {
public:
    StandIn() : m_token(tavrelin_core::api_token()) {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::close(probe);
        std::string port = std::to_string(m_port);
        std::string token = "TAVRELIN_API_TOKEN=" + m_token;
        m_pid = ::fork();
        if (m_pid == 0) {
            char const* env[] = {token.c_str(), nullptr};
            ::execle(TAVRELIN_FWH_STANDIN, TAVRELIN_FWH_STANDIN, "--profile", "tavrelin", "--no-open", "--host",
                     "127.0.0.1", "--port", port.c_str(), static_cast<char*>(nullptr), env);
            ::_exit(127);
        }
        // Ready once it accepts a connection.
        for (int i = 0; i < 500; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            address.sin_port = htons(m_port);
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~StandIn() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::shared_ptr<mb::AnalyticsTransport> transport() const { return mb::loopback_transport(m_port, m_token); }

private:
    std::string m_token;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

TEST(MarketingApi, MapsTheServicesFailuresAgainstTheStandIn) {
    StandIn service;
    auto transport = service.transport();
    struct Case {
        char const* action;
        char const* platform;
        char const* code;  // null: success
    };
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

TEST(MarketingApi, SendsCompactSortedBodiesAndTheUserHeaderAlsoWhenEmpty) {
    StandIn service;
    auto transport = service.transport();
    SortedJson body = {{"reconnect", false}, {"platform", "douyin"}, {"action", "native-open"}, {"z", {{"b", 1}, {"a", 2}}}};
    auto reply = mb::api(*transport, "", body).value();
    EXPECT_EQ(reply["seen"]["body"], R"({"action":"native-open","platform":"douyin","reconnect":false,"z":{"a":2,"b":1}})");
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

    tavrelin_core::Result<Reply> post(std::string const& identity, std::string const& body, std::size_t) override {
        std::unique_lock lock(m_mutex);
        m_bodies.push_back(body);
        m_identities.push_back(identity);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_hold; });
        auto parsed = Json::parse(body);
        lock.unlock();
        return answer(parsed);
    }
    void hold() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_hold = false;
        m_changed.notify_all();
    }
    void wait_for_requests(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_arrived >= count; });
    }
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
    std::size_t m_arrived = 0;
    std::vector<std::string> m_bodies;
    std::vector<std::string> m_identities;
};

constexpr char kA[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr char kB[] = "0b1fa8f5-7b06-4f56-8d0c-5f0f6c2c1a11";

struct Flow {
    browser_test::TempDir state;
    shell::FakeApp app;
    shell::FakeWebViewHost& host = app.use_fake_web_views();
    mb::MarketingBrowser browser;
    ScriptedService service;
    std::shared_ptr<tavrelin_core::ManualClock> clock = std::make_shared<tavrelin_core::ManualClock>();

    Flow() {
        ::setenv("TAVRELIN_STATE_DIR", state.path.c_str(), 1);
        browser.hosts = {"douyin.test", "verify.captcha.test"};
        browser.clock = clock;
        // Pages finish loading as soon as they are asked to.
        host.answer_evaluations_with(std::optional<std::string>("null"));
    }
    ~Flow() { ::unsetenv("TAVRELIN_STATE_DIR"); }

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
    mb::BrowserResult<Json> send(mb::Request const& r, std::string caller = "main") {
        return mb::run(browser, app, caller, r, service);
    }
    auto send_async(mb::Request r) {
        return std::async(std::launch::async, [this, r] { return send(r); });
    }
    std::string code(mb::BrowserResult<Json> const& result) { return result ? "ok" : result.error().code; }
};

TEST(MarketingBrowser, RefusesOtherCallersAndViewIdsThatAreNotUuidsBeforeAnyLock) {
    Flow f;
    EXPECT_EQ(f.code(f.send(Flow::request(mb::Action::Open, kA), "probe")), "access");
    EXPECT_EQ(f.code(f.send(Flow::request(mb::Action::Close, "view1"))), "access");
    EXPECT_TRUE(f.service.actions().empty());
    EXPECT_TRUE(f.host.journal().empty());
    EXPECT_EQ(f.browser.page_lock.queued(), 0u);
}

TEST(MarketingBrowser, OpenSendsReconnectByTheRectangleAndCreatesTheView) {
    struct Case {
        std::optional<marketing_webview::Bounds> bounds;
        bool reconnect;
        char const* added;
    };
    double const nan = std::nan("");
    std::vector<Case> const cases = {
        {std::nullopt, false, "add:marketing-{id}:https://shop.test/start@0,0,1x1"},
        {marketing_webview::Bounds{0, 0, 0, 600}, false, "add:marketing-{id}:https://shop.test/start@0,0,1x600"},
        {marketing_webview::Bounds{0, 0, 800, 600}, true, "add:marketing-{id}:https://shop.test/start@0,0,800x600"},
        {marketing_webview::Bounds{0, 0, nan, 600}, false, nullptr},  // the rectangle is unusable: "bounds"
    };
    for (auto const& c : cases) {
        Flow f;
        std::string const id = "67e5504410b1426f9247bb680e5fe0c8";  // 32 bare digits, used as sent
        auto result = f.send(Flow::request(mb::Action::Open, id, "me", c.bounds));
        auto body = Json::parse(f.service.bodies().at(0));
        EXPECT_EQ(body["reconnect"], c.reconnect);
        if (!c.added) {
            EXPECT_EQ(f.code(result), "bounds");
            continue;
        }
        ASSERT_TRUE(result) << result.error().code;
        std::string added = c.added;
        added.replace(added.find("{id}"), 4, id);
        auto journal = f.host.journal();
        EXPECT_NE(std::find(journal.begin(), journal.end(), added), journal.end()) << added;
        ASSERT_TRUE(f.browser.page);
        EXPECT_EQ(f.browser.page->webview.label, "marketing-" + id);
        EXPECT_EQ(f.browser.page->connection.connection_id, "conn-douyin");
    }
}

TEST(MarketingBrowser, OpenWithoutPlatformStillClosesViewsAndEmptiesTheSlot) {
    Flow f;
    ASSERT_TRUE(f.send(Flow::request(mb::Action::Open, kA)));
    ASSERT_TRUE(f.host.view(std::string("marketing-") + kA));
    auto result = f.send(Flow::request(mb::Action::Open, kA, "me", marketing_webview::Bounds{0, 0, 800, 600}, std::nullopt));
    EXPECT_EQ(f.code(result), "browser");
    EXPECT_FALSE(f.host.view(std::string("marketing-") + kA));
    EXPECT_FALSE(f.browser.page);
}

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
    g.service.answer = [](Json const&) -> mb::AnalyticsTransport::Reply { return {200, R"(["c","short","https://shop.test/",["shop.test"]])"}; };
    EXPECT_EQ(g.code(g.send(Flow::request(mb::Action::Open, kA))), "browser");  // the profile id is refused by create
}

TEST(MarketingBrowser, ASecondOpenCancelsTheFirstThatWaitsForTheService) {
    Flow f;
    f.service.hold();
    auto first = f.send_async(Flow::request(mb::Action::Open, kA));
    f.service.wait_for_requests(1);
    auto second = f.send_async(Flow::request(mb::Action::Open, kB));
    // B's owner change is in; it waits for the page lock A holds.
    while (f.browser.page_lock.queued() < 2) std::this_thread::yield();
    f.service.release();
    EXPECT_EQ(f.code(first.get()), "cancelled");
    auto b = second.get();
    ASSERT_TRUE(b) << b.error().code;
    EXPECT_FALSE(f.host.view(std::string("marketing-") + kA));
    EXPECT_TRUE(f.host.view(std::string("marketing-") + kB));
    EXPECT_EQ(f.browser.page->view_id, kB);
}

TEST(MarketingBrowser, CloseAndLayoutAnswerWhileAnActionHoldsThePageLock) {
    Flow f;
    ASSERT_TRUE(f.send(Flow::request(mb::Action::Open, kA)));
    // A reload waits for the service while holding the page lock.
    f.service.hold();
    auto reload = f.send_async(Flow::request(mb::Action::Reload, kA));
    f.service.wait_for_requests(2);
    ASSERT_EQ(f.browser.page_lock.queued(), 1u);
    EXPECT_TRUE(f.send(Flow::request(mb::Action::Layout, kA, "me", marketing_webview::Bounds{10, 10, 100, 100})));
    EXPECT_EQ(f.code(f.send(Flow::request(mb::Action::Layout, kA, "someone else"))), "cancelled");
    EXPECT_TRUE(f.send(Flow::request(mb::Action::Close, kA)));
    EXPECT_FALSE(f.host.view(std::string("marketing-") + kA));
    f.service.release();
    EXPECT_EQ(f.code(reload.get()), "cancelled");
    // close for an id nobody owns answers success and closes nothing.
    f.host.clear_journal();
    EXPECT_TRUE(f.send(Flow::request(mb::Action::Close, kB)));
    EXPECT_TRUE(f.host.journal().empty());
}

TEST(MarketingBrowser, CloseDuringOpenLeavesNoView) {
    Flow f;
    f.service.hold();
    auto open = f.send_async(Flow::request(mb::Action::Open, kA));
    f.service.wait_for_requests(1);
    EXPECT_TRUE(f.send(Flow::request(mb::Action::Close, kA)));
    f.service.release();
    EXPECT_EQ(f.code(open.get()), "cancelled");
    EXPECT_FALSE(f.host.view(std::string("marketing-") + kA));
}

TEST(MarketingBrowser, PageActionsNeedTheLivePageOfTheSameOwner) {
    Flow f;
    ASSERT_TRUE(f.send(Flow::request(mb::Action::Open, kA, "me")));
    EXPECT_EQ(f.code(f.send(Flow::request(mb::Action::Reload, kB))), "cancelled");  // not pending
    // Pending for A again, under another identity: the page is still the first owner's.
    auto other = Flow::request(mb::Action::Open, kA, "other", marketing_webview::Bounds{0, 0, 800, 600}, std::nullopt);
    EXPECT_EQ(f.code(f.send(other)), "browser");
    EXPECT_EQ(f.code(f.send(Flow::request(mb::Action::Reload, kA, "other"))), "reopen");
    // Reload of the live page: native-check, then the view reloads.
    Flow g;
    ASSERT_TRUE(g.send(Flow::request(mb::Action::Open, kA)));
    g.host.fire_load(std::string("marketing-") + kA, shell::LoadEvent::Finished);
    g.host.clear_journal();
    auto reload = g.send_async(Flow::request(mb::Action::Reload, kA));
    g.clock->wait_for_sleepers(1);  // waiting for the reloaded page
    g.host.fire_load(std::string("marketing-") + kA, shell::LoadEvent::Finished);
    ASSERT_TRUE(reload.get());
    EXPECT_EQ(g.host.journal(), std::vector<std::string>{std::string("reload:marketing-") + kA});
    EXPECT_EQ(g.service.actions().back(), "native-check");
    EXPECT_EQ(Json::parse(g.service.bodies().back())["connection_id"], "conn-douyin");
    // Capture and synchronisation are not built: an honest "browser" with a detail.
    auto capture = g.send(Flow::request(mb::Action::Capture, kA));
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().code, "browser");
    EXPECT_EQ(capture.error().detail, "marketing_browser capture is not available in this build");
}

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
    auto result = f.send(Flow::request(mb::Action::Disconnect, kA, "me", std::nullopt));
    ASSERT_TRUE(result) << result.error().code;
    EXPECT_EQ(*result, (Json{{"done", "disconnect"}, {"connection_id", "new-conn"}}));
    auto journal = f.host.journal();
    EXPECT_EQ(journal.front(), std::string("autoresize:main"));
    EXPECT_NE(std::find(journal.begin(), journal.end(), std::string("add:marketing-") + kA + ":about:blank@0,0,1x1"),
              journal.end());
    EXPECT_EQ(journal.back(), std::string("close:marketing-") + kA);
    EXPECT_EQ(f.service.actions(), (std::vector<std::string>{"native-open", "disconnect"}));
    EXPECT_FALSE(f.browser.metadata.with_lock([](mb::Metadata& m) { return m.desired(kA); }));
}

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
    EXPECT_EQ(f.service.actions(), std::vector<std::string>{"native-sign-out"});
    EXPECT_FALSE(f.browser.metadata.with_lock([](mb::Metadata& m) { return m.desired(kA) || m.owns(kA, "me"); }));
}

}  // namespace
