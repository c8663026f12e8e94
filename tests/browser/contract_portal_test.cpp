// The contract portal's entry checks and window policy, and its command on the recording shell.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "browser_test_support.h"
#include "src/app/command_table.h"
#include "src/browser/contract_portal.h"
#include "tests/app/invoke_support.h"

namespace {

namespace cp = contract_portal;
using tavrelin_core::Json;

// Version 1, kind "web" and mode "external" form the accepted policy, so only the URL and origins
// vary between cases.
cp::ContractPortalEntry entry(std::string url, std::vector<std::string> origins = {}) {
    return {1, "web", std::move(url), "external", std::move(origins)};
}

// One table covers every check; each answer is either the accepted origin or the exact refusal
// message, compared as text.
TEST(ContractPortalEntry, ValidatesPolicyUrlAndOriginsInOrder) {
    struct Case {
        cp::ContractPortalEntry entry;
        char const* answer;  // the origin, or the message
    };
    // The URL is always invalid here, so if the policy fields were not checked first these cases
    // would answer "Invalid contract portal URL" instead.
    auto with = [](std::uint16_t version, std::string kind, std::string mode) {
        return cp::ContractPortalEntry{version, std::move(kind), "not a url", std::move(mode), {}};
    };
    // Sixteen origins pass and seventeen are refused, which pins the limit between them; the "bad"
    // case with seventeen shows the URL error is reported before the count.
    std::vector<std::string> sixteen, seventeen;
    for (int i = 0; i < 16; ++i) sixteen.push_back("https://10.0.0." + std::to_string(i + 1));
    seventeen = sixteen;
    seventeen.push_back("https://10.0.1.1");
    std::vector<Case> const cases = {
        {with(2, "web", "external"), "Unsupported contract portal policy"},
        {with(1, "Web", "external"), "Unsupported contract portal policy"},
        {with(1, "web", "sso"), "Unsupported contract portal policy"},
        {entry("not a url"), "Invalid contract portal URL"},
        {entry("http://10.1.2.3:8080/app?x=1#top"), "http://10.1.2.3:8080"},
        {entry("  https://portal.test/a  "), "https://portal.test"},
        {entry("http://LOCALHOST:3000/"), "http://localhost:3000"},
        {entry("http://[::1]:8080/"), "http://[::1]:8080"},
        {entry("http://[fd12::5]/"), "http://[fd12::5]"},
        {entry("http://[2001:db8::1]/"), "Plain HTTP contract portals must use a private or loopback IP address"},
        {entry("http://example.com/"), "Plain HTTP contract portals must use a private or loopback IP address"},
        {entry("ftp://10.0.0.1/"), "Contract portal URL must use http:// or https://"},
        {entry("file:///tmp/portal.html"), "Contract portal URL must use http:// or https://"},
        {entry("https://user@portal.test/"), "Contract portal URL must not contain credentials"},
        {entry("https://:pw@portal.test/"), "Contract portal URL must not contain credentials"},
        {entry("https://portal.test/", {"https://10.0.0.5/x"}), "Contract portal allowed origins must not contain paths or queries"},
        {entry("https://portal.test/", {"https://10.0.0.5?"}), "Contract portal allowed origins must not contain paths or queries"},
        {entry("https://portal.test/", {"https://10.0.0.5/#"}), "Contract portal allowed origins must not contain paths or queries"},
        {entry("https://portal.test/", {"nope"}), "Invalid contract portal allowed origin"},
        {entry("https://portal.test/", {"http://8.8.8.8"}), "Plain HTTP contract portals must use a private or loopback IP address"},
        {entry("https://portal.test/", {"ftp://10.0.0.5"}), "Contract portal URL must use http:// or https://"},
        {entry("https://portal.test/", sixteen), "https://portal.test"},
        {entry("https://portal.test/", seventeen), "Contract portal policy has too many allowed origins"},
        {entry("bad", seventeen), "Invalid contract portal URL"},  // the start URL comes first
        // International names, in their ASCII form; names that are not valid stay refused.
        {entry("https://例子.测试/合同"), "https://xn--fsqu00a.xn--0zwm56d"},
        {entry("https://xn--fsqu00a.xn--0zwm56d:8443/"), "https://xn--fsqu00a.xn--0zwm56d:8443"},
        {entry("https://例子.测试/", {"https://合同.例子.测试"}), "https://xn--fsqu00a.xn--0zwm56d"},
        {entry("https://xn--a.test/"), "Invalid contract portal URL"},
        {entry("https://a\u200db.test/"), "Invalid contract portal URL"},
        {entry("https://例子.测试/", {"https://xn--a.test"}), "Invalid contract portal allowed origin"},
        {entry("http://例子.测试/"), "Plain HTTP contract portals must use a private or loopback IP address"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.entry.url);
        auto checked = cp::validate_contract_portal_entry(c.entry);
        // On success the origin and on failure the error text are both plain strings, so one
        // column serves both outcomes.
        EXPECT_EQ(checked ? checked->origin : checked.error(), c.answer);
    }
}

// A trailing slash with spaces around it, the default port 443 and an uppercase scheme all
// normalise to the same origin, leaving a set of one.
TEST(ContractPortalEntry, EquivalentOriginsCollapse) {
    auto checked =
        cp::validate_contract_portal_entry(entry("https://10.0.0.5/start", {"https://10.0.0.5", " https://10.0.0.5/ ",
                                                                             "https://10.0.0.5:443", "HTTPS://10.0.0.5"}));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->origins, (std::set<std::string>{"https://10.0.0.5"}));
}

// The ideographic full stop spelling normalises to the same ASCII name as the first origin, so
// three inputs give two entries; navigation then converts a Unicode URL before the lookup.
TEST(ContractPortalEntry, InternationalOriginsAreComparedInTheirAsciiForm) {
    auto checked = cp::validate_contract_portal_entry(
        entry("https://例子.测试/start", {"https://xn--fsqu00a.xn--0zwm56d", "https://例子。测试/", "https://合同.例子.测试"}));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->origins,
              (std::set<std::string>{"https://xn--fsqu00a.xn--0zwm56d", "https://xn--8pri.xn--fsqu00a.xn--0zwm56d"}));
    EXPECT_TRUE(cp::contract_navigation_allowed("https://xn--fsqu00a.xn--0zwm56d/x",
                                                checked->origins));
    EXPECT_TRUE(cp::contract_navigation_allowed("https://合同.例子.测试/y", checked->origins));
    // A sibling name under the same parent is not in the set and is refused; only exact origins
    // match, never a parent domain.
    EXPECT_FALSE(cp::contract_navigation_allowed("https://其他.例子.测试/", checked->origins));
}

TEST(PrivateHttpHost, BoundariesOfTheRanges) {
    struct Case {
        char const* url;
        bool allowed;
    };
    Case const cases[] = {
        {"http://localhost/", true},        {"http://LocalHost/", true},         {"http://localhost.test/", false},
        {"http://127.0.0.1/", true},        {"http://127.255.255.255/", true},   {"http://128.0.0.1/", false},
        {"http://10.0.0.0/", true},         {"http://10.255.255.255/", true},    {"http://11.0.0.0/", false},
        {"http://172.15.255.255/", false},  {"http://172.16.0.0/", true},        {"http://172.31.255.255/", true},
        {"http://172.32.0.0/", false},      {"http://192.168.0.0/", true},       {"http://192.168.255.255/", true},
        {"http://192.169.0.0/", false},     {"http://192.167.255.255/", false},  {"http://2130706433/", true},
        {"http://[::1]/", true},            {"http://[::2]/", false},            {"http://[::]/", false},
        {"http://[fc00::]/", true},         {"http://[fdff:ffff::1]/", true},    {"http://[fbff::]/", false},
        {"http://[fe80::]/", true},         {"http://[febf:ffff::]/", true},     {"http://[fec0::]/", false},
        {"http://[::ffff:10.0.0.1]/", false}, {"http://[::ffff:127.0.0.1]/", false}, {"http://example.com/", false},
        {"http://8.8.8.8/", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        // `.value()` means every URL in the table must parse; one that did not would throw rather
        // than fail the comparison.
        EXPECT_EQ(cp::private_http_host(tavrelin_core::net::parse_url(c.url).value()), c.allowed);
    }
}

// The same table drives both the navigation and the download check, so the two must agree on each
// URL: port 443 matches the default, a blob URL passes only when its inner origin is in the set,
// and every other scheme is refused.
TEST(ContractNavigation, AllowsTheSetsOriginsAndBlobsMadeThere) {
    std::set<std::string> const origins = {"https://10.0.0.5", "http://127.0.0.1:8080"};
    struct Case {
        char const* url;
        bool allowed;
    };
    Case const cases[] = {
        {"https://10.0.0.5/any/path?q#f", true},
        {"https://10.0.0.5:443/", true},
        {"https://10.0.0.5:8443/", false},
        {"http://10.0.0.5/", false},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.0.0.1/x", false},
        {"blob:https://10.0.0.5/0f8b4a8e-1111-4222-8333-444455556666", true},
        {"blob:https://10.0.0.6/x", false},
        {"blob:null/x", false},
        {"data:text/plain,x", false},
        {"about:blank", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ws://10.0.0.5/", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(cp::contract_navigation_allowed(c.url, origins), c.allowed);
        EXPECT_EQ(cp::contract_download_allowed(c.url, origins), c.allowed);
    }
}

// ---- the command on the recording shell ----

struct CommandFixture {
    browser_test::TempDir state;
    shell::FakeApp app;
    // The variable is set after `state` and `app` are built and removed in the destructor so it
    // does not leak into later tests in the same process; the last test shows the command keeps
    // its store under this folder.
    CommandFixture() { ::setenv("TAVRELIN_STATE_DIR", state.path().c_str(), 1); }
    ~CommandFixture() { ::unsetenv("TAVRELIN_STATE_DIR"); }

    // Work the command queued on the executor is drained before the app's pending tasks, so the
    // reply has been captured by the time `only()` reads it.
    shell::Reply open(Json entry, std::string label = "main") {
        auto captured = std::make_shared<test_support::Captured>();
        auto call = test_support::invocation(app, "open_contract_portal", Json{{"entry", std::move(entry)}}, captured,
                                             std::move(label));
        EXPECT_TRUE(commands::dispatch_command(call));
        app.manual_executor()->run_all();
        app.run_pending();
        return captured->only();
    }
};

// The "extra" key shows that unknown fields are tolerated; "allowed_origins" is omitted entirely
// unless origins are given.
Json entry_json(std::string url, Json origins = nullptr) {
    Json json = {{"schema_version", 1}, {"kind", "web"}, {"url", std::move(url)}, {"auth_mode", "external"}, {"extra", 1}};
    if (!origins.is_null()) json["allowed_origins"] = std::move(origins);
    return json;
}

// The first open builds the window, confined to the start origin plus the listed origins; a second
// open with another URL only brings that window forward.
TEST(OpenContractPortal, BuildsAConfinedWindowThenBringsItForwardWithoutNavigating) {
    CommandFixture f;
    auto first = f.open(entry_json("https://portal.test/app", Json::array({"https://files.portal.test"})));
    ASSERT_EQ(first.kind, shell::Reply::Kind::Value) << first.value.dump();
    EXPECT_EQ(first.value, (Json{{"opened", true}, {"origin", "https://portal.test"}}));
    auto* window = f.app.fake_window("contract-portal");
    ASSERT_NE(window, nullptr);
    auto const& settings = window->settings();
    EXPECT_EQ(settings.title, "tavrelin-fwh · Contract Management");
    EXPECT_EQ(settings.content.url, "https://portal.test/app");
    EXPECT_EQ(std::tie(settings.width, settings.height, settings.min_width, settings.min_height),
              std::make_tuple(1280, 820, 900, 600));
    EXPECT_TRUE(settings.initialization_script.empty());
    ASSERT_TRUE(settings.outside);
    EXPECT_TRUE(settings.outside->on_navigation("https://files.portal.test/doc"));
    EXPECT_FALSE(settings.outside->on_navigation("https://evil.test/"));
    EXPECT_TRUE(settings.outside->on_download("blob:https://portal.test/x"));
    EXPECT_FALSE(settings.outside->on_download("data:application/pdf,x"));
    struct stat metadata {};
    // The outside data folder must exist once the window is built, with owner-only permissions
    // 0700.
    ASSERT_EQ(::stat(settings.outside->data_dir.c_str(), &metadata), 0);
    EXPECT_EQ(metadata.st_mode & 07777, 0700u);

    f.app.clear_journal();
    // The journal still records all three calls, and the reply below is still a value, so a
    // failing show neither stops the sequence nor becomes an error.
    f.app.fail("show", "not now");  // failures while bringing it forward are ignored
    auto again = f.open(entry_json("https://other.test/"));
    ASSERT_EQ(again.kind, shell::Reply::Kind::Value) << again.value.dump();
    // The reply reports the new entry's origin even though the window keeps its old page and
    // origin set.
    EXPECT_EQ(again.value["origin"], "https://other.test");
    EXPECT_EQ(f.app.journal(), (std::vector<std::string>{"show:contract-portal", "unminimize:contract-portal",
                                                          "set_focus:contract-portal"}));
    // The old page and set stay.
    EXPECT_EQ(window->settings().content.url, "https://portal.test/app");
    EXPECT_FALSE(window->settings().outside->on_navigation("https://other.test/"));
}

// Closing emits contract-portal-closed before the window is destroyed and the label is freed, so
// the next open builds a fresh window on the new URL.
TEST(OpenContractPortal, ClosingTheWindowTellsThePageAndTheNextOpenBuildsItAnew) {
    CommandFixture f;
    ASSERT_EQ(f.open(entry_json("https://portal.test/")).kind, shell::Reply::Kind::Value);
    f.app.clear_journal();
    f.app.fake_window("contract-portal")->request_close();  // its own close button
    f.app.run_pending();
    EXPECT_EQ(f.app.journal(), (std::vector<std::string>{"close_requested:contract-portal",
                                                          "emit:contract-portal-closed:{}", "destroy:contract-portal"}));
    EXPECT_EQ(f.app.fake_window("contract-portal"), nullptr);

    auto again = f.open(entry_json("https://other.test/"));
    ASSERT_EQ(again.kind, shell::Reply::Kind::Value) << again.value.dump();
    auto* window = f.app.fake_window("contract-portal");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->settings().content.url, "https://other.test/");
    f.app.clear_journal();
    window->request_close();
    // The event is second in the journal, after close_requested, on the rebuilt window too, so
    // each new window gets its own close handling.
    EXPECT_EQ(f.app.journal().at(1), "emit:contract-portal-closed:{}");
}

TEST(OpenContractPortal, AnswersValidationAndBuildFailuresAsText) {
    CommandFixture f;
    auto refused = f.open(entry_json("http://example.com/"));
    ASSERT_EQ(refused.kind, shell::Reply::Kind::Error);
    EXPECT_EQ(refused.value, "Plain HTTP contract portals must use a private or loopback IP address");
    // A refused entry makes no shell call at all; validation runs before any window work.
    EXPECT_TRUE(f.app.journal().empty());

    f.app.fail("create_window", "the label is in use");
    auto failed = f.open(entry_json("https://portal.test/"));
    ASSERT_EQ(failed.kind, shell::Reply::Kind::Error);
    // Build failures are wrapped as "Could not open contract portal (…)", with the shell's message
    // inside.
    EXPECT_EQ(failed.value, "Could not open contract portal (the label is in use)");

    Json bad = entry_json("https://portal.test/");
    // The value 70000 exceeds the 16-bit version field's maximum of 65535, so parsing fails with a
    // message that names the field.
    bad["schema_version"] = 70000;
    auto malformed = f.open(bad);
    ASSERT_EQ(malformed.kind, shell::Reply::Kind::Error);
    EXPECT_NE(malformed.value.get<std::string>().find("schema_version"), std::string::npos);
}

TEST(OpenContractPortal, RefusesAStoreThatLeadsOutsideNamingThePath) {
    CommandFixture f;
    // A store that leads outside is refused, naming the path; no window is built on it.
    browser_test::TempDir outside;
    // The store folder under the state directory is replaced by a symbolic link to another
    // temporary folder.
    std::filesystem::create_directory_symlink(outside.path(), f.state.path() / "contract-portal");
    auto linked = f.open(entry_json("https://portal.test/"));
    ASSERT_EQ(linked.kind, shell::Reply::Kind::Error);
    EXPECT_EQ(linked.value, "Could not open contract portal (" + (f.state.path() / "contract-portal").string() +
                                " is a symbolic link and is not followed)");
    EXPECT_EQ(f.app.fake_window("contract-portal"), nullptr);
    // The linked-to folder stays empty, so nothing was created or written through the link before
    // the refusal.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

}  // namespace
