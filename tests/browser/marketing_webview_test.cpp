// The platform view's rules and operations on the recording web-view host and a manual clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "browser_test_support.h"
#include "core/base/random.h"
#include "src/browser/marketing_webview.h"

namespace {

namespace mw = marketing_webview;
using browser_test::Fixture;
using tavrelin_core::net::parse_url;

// Turns a URL string into the rule's verdict, so a string the URL reader refuses counts as not
// allowed and navigation_allowed only ever sees parsed URLs.
bool allowed(std::string const& url, std::vector<std::string> const& domains) {
    auto parsed = parse_url(url);
    return parsed && mw::navigation_allowed(*parsed, domains);
}

// The rows pin the rule down: https only, the default port (443, written or left out), no user or
// password part, and a host that equals a listed domain or ends in "." plus one. "about:blank" is
// allowed only bare. For example, "xshop.test" ends in "shop.test" but not in ".shop.test", so it
// is refused.
TEST(NavigationRule, AllowsHttpsOnPort443OnTheDomainsAndTheirSubdomains) {
    std::vector<std::string> const domains = {"shop.test", "UPPER.test"};
    struct Case {
        char const* url;
        bool allowed;
    };
    // "shop.test." with a trailing dot, an IP literal, and blob: or data: wrappers around a listed
    // host are all refused, even though the text looks close to an allowed address.
    Case const cases[] = {
        {"about:blank", true},
        {"about:blank#x", false},
        {"about:blank?x", false},
        {"about:srcdoc", false},
        {"https://shop.test/", true},
        {"https://shop.test:443/a?b#c", true},
        {"https://SHOP.test/", true},  // the reader lower-cases the host
        {"https://a.shop.test/", true},
        {"https://a.b.shop.test/x", true},
        {"https://xshop.test/", false},
        {"https://shop.test.evil/", false},
        {"https://shop.test./", false},
        {"http://shop.test/", false},
        {"https://shop.test:8443/", false},
        {"https://user@shop.test/", false},
        {"https://:pw@shop.test/", false},
        {"https://user:pw@shop.test/", false},
        {"wss://shop.test/", false},
        {"https://upper.test/", true},  // an entry is compared in its ASCII form, lower-cased
        {"https://a.UPPER.test/", true},
        {"blob:https://shop.test/x", false},
        {"data:text/html,x", false},
        {"https://10.0.0.1/", false},
    };
    // SCOPED_TRACE labels each failure with its URL, so a broken row can be found in the table.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(allowed(c.url, domains), c.allowed);
    }
}

// Hosts and entries are matched after conversion to their ASCII form. A Unicode host, its ASCII
// spelling, a subdomain, and the ideographic full stop as a separator all match the same entry.
TEST(NavigationRule, ComparesInternationalHostsAndEntriesInTheirAsciiForm) {
    // The entries include one with an invalid byte and an empty one. Neither may match anything,
    // and the empty entry must not let a host ending in "." through.
    std::vector<std::string> const domains = {"例子.测试", "xn--fiqs8s.test", "bad\xff.test", "БАНК.РФ", "EXAMPLE.com", ""};
    struct Case {
        char const* url;
        bool allowed;
    };
    Case const cases[] = {
        {"https://例子.测试/", true},
        {"https://xn--fsqu00a.xn--0zwm56d/", true},
        {"https://店.例子.测试/a", true},
        {"https://例子。测试/", true},
        {"https://中国.test/", true},
        {"https://www.xn--fiqs8s.test/", true},
        {"https://例子.测试.evil/", false},
        {"https://xn--fsqu00a.test/", false},
        {"https://bad\xff.test/", false},
        {"https://xn--a.例子.测试/", false},  // not a valid name: refused by the reader
        // Upper-case entries, international and ASCII alike, are lowered before they are compared.
        {"https://банк.рф/", true},
        {"https://БАНК.РФ/", true},
        {"https://www.xn--80ab2al.xn--p1ai/", true},
        {"https://example.com/", true},
        {"https://EXAMPLE.COM/a", true},
        {"https://shop.example.com/", true},
        {"https://example.com.evil/", false},
        // An entry without an ASCII form (the empty one) names no host, not a host ending in ".".
        {"https://evil.test./", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(allowed(c.url, domains), c.allowed);
    }
}

// read_bounds takes either an object with the four named fields, where extra keys are ignored, or
// an array of exactly four numbers. The error texts are compared word for word, so any change to
// the reader's messages breaks these rows.
TEST(Bounds, ReadsObjectAndArrayFormsWithTheReadersTexts) {
    using tavrelin_core::Json;
    struct Case {
        char const* json;
        bool ok;
        char const* error;
    };
    Case const cases[] = {
        {R"({"x":1,"y":2,"width":3,"height":4})", true, ""},
        {R"({"x":1,"y":2,"width":3,"height":4,"other":"ignored"})", true, ""},
        {R"([1,2,3,4])", true, ""},
        {R"([1.5,-2,3e2,0])", true, ""},
        {R"([1,2,3])", false, "invalid length 3, expected struct Bounds with 4 elements"},
        {R"([1,2,3,4,5])", false, "invalid length 5, expected fewer elements in array"},
        {R"({"x":1,"y":2,"width":3})", false, "missing field `height`"},
        {R"({"x":"1","y":2,"width":3,"height":4})", false, "invalid type: string, expected f64"},
        {R"({"x":1,"y":2,"width":true,"height":4})", false, "invalid type: boolean, expected f64"},
        {R"("x")", false, "invalid type: string, expected struct Bounds"},
        {R"([1,2,null,4])", false, "invalid type: null, expected f64"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto bounds = mw::read_bounds(Json::parse(c.json));
        // The streamed message reads error() only when no value came back, so an unexpected
        // failure prints its reason.
        ASSERT_EQ(bounds.has_value(), c.ok) << (bounds ? "" : bounds.error());
        if (!c.ok) {
            EXPECT_EQ(bounds.error(), c.error);
        }
    }
    // The array form is read in x, y, width, height order, and number forms such as 3e2 are read
    // as ordinary doubles (300).
    auto read = mw::read_bounds(Json::parse("[1.5,-2,300,0]")).value();
    EXPECT_EQ(read.x, 1.5);
    EXPECT_EQ(read.y, -2);
    EXPECT_EQ(read.width, 300);
    EXPECT_EQ(read.height, 0);
}

// A profile id must be exactly 64 hex digits, in either case. Only the first 32 digits become the
// 16 bytes, so ids that differ only in their last 32 digits ("f…" vs "0…") give the same
// identifier.
TEST(StoreIdentifier, TakesTheFirst32DigitsOfA64DigitProfileId) {
    std::string lower = std::string("00112233445566778899aabbccddeeff") + std::string(32, 'f');
    std::string upper = std::string("00112233445566778899AABBCCDDEEFF") + std::string(32, '0');
    std::array<std::uint8_t, 16> const expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(mw::store_identifier(lower), expected);
    EXPECT_EQ(mw::store_identifier(upper), expected);
    // A 63-digit id, a 65-digit id, or a non-hex digit in position 64 each give no identifier.
    EXPECT_FALSE(mw::store_identifier(lower.substr(0, 63)));
    EXPECT_FALSE(mw::store_identifier(lower + "0"));
    EXPECT_FALSE(mw::store_identifier(lower.substr(0, 63) + "g"));
}

// ---- create and place ----

TEST(Create, ChecksRectangleThenProfileAndAddsNothingOnFailure) {
    Fixture f;
    struct Case {
        mw::Bounds bounds;
        std::string profile;
        char const* error;
    };
    double const nan = std::nan("");
    // Non-finite or negative sizes and positions fail with "bounds". The "zz" row shows the
    // rectangle is checked before the profile, since a bad profile alone gives "browser" (63
    // digits, or a trailing "g").
    Case const cases[] = {
        {{0, 0, nan, 10}, f.profile, "bounds"},
        {{0, 0, 10, -1}, f.profile, "bounds"},
        {{INFINITY, 0, 10, 10}, f.profile, "bounds"},
        {{0, 0, -0.5, 10}, "zz", "bounds"},  // the rectangle is checked first
        {{0, 0, 10, 10}, f.profile.substr(0, 63), "browser"},
        {{0, 0, 10, 10}, f.profile.substr(0, 63) + "g", "browser"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.profile);
        auto page = mw::create(f.env(), "marketing-a", f.url("https://shop.test/"), c.profile, f.data_folder(),
                               {"shop.test"}, c.bounds);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), c.error);
    }
    // A failed check must happen before any host call and before the data folder is made.
    EXPECT_TRUE(f.host.journal().empty());
    EXPECT_FALSE(std::filesystem::exists(f.data_folder()));
}

// The add call carries the requested position unclamped, at -50,20. Placement then reads the
// window size, and because the 0.5-point width is under one point, it hides the view instead of
// positioning it.
TEST(Create, AddsThenPlacesInOrderWithPrivateStoreFolders) {
    Fixture f;
    auto page = mw::create(f.env(), "marketing-a", f.url("https://shop.test/start"), f.profile, f.data_folder(),
                           {"shop.test"}, {-50, 20, 0.5, 300});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(f.host.journal(), (std::vector<std::string>{
                                    "autoresize:main",
                                    "add:marketing-a:https://shop.test/start@-50,20,1x300",
                                    "inner_size:main",
                                    "hide:marketing-a",  // 0.5 wide: hidden after clamping
                                }));
    auto view = f.host.view("marketing-a").value();
    EXPECT_EQ(view.child.data_dir, f.data_folder().string());
    EXPECT_EQ(view.child.store_id, mw::store_identifier(f.profile).value());
    EXPECT_FALSE(view.visible);
    // Both the data folder and its parent must end up owner-only (0700). Masking with 07777 drops
    // the file-type bits from st_mode.
    for (auto const& folder : {f.data_folder().parent_path(), f.data_folder()}) {
        struct stat metadata {};
        ASSERT_EQ(::stat(folder.c_str(), &metadata), 0);
        EXPECT_EQ(metadata.st_mode & 07777, 0700u) << folder;
    }
    // A newly created page has not loaded yet: the flag only turns true on a Finished load event.
    EXPECT_FALSE(page->loaded->load());
}

TEST(Create, ToleratesAMissingMainViewButNotAMissingMainWindow) {
    Fixture f;
    // The window exists without a main view, so create skips the autoresize call and the first
    // journal entry is the add.
    f.host.set_window("main", true, false);
    auto page = mw::create(f.env(), "marketing-a", f.url("https://shop.test/"), f.profile, f.data_folder(),
                           {"shop.test"}, {0, 0, 100, 100});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(f.host.journal().front(), "add:marketing-a:https://shop.test/@0,0,100x100");

    Fixture g;
    // With no main window at all, create fails with "browser" before asking the host for anything.
    g.host.set_window("main", false);
    auto none = mw::create(g.env(), "marketing-a", g.url("https://shop.test/"), g.profile, g.data_folder(),
                           {"shop.test"}, {0, 0, 100, 100});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "browser");
    EXPECT_TRUE(g.host.journal().empty());
}

TEST(Create, ClosesTheNewViewWhenPlacingFails) {
    Fixture f;
    // Making the size step fail shows that a view added but not placed is closed again. It is
    // never shown and is gone from the host afterwards.
    f.host.fail("size");
    auto page = mw::create(f.env(), "marketing-a", f.url("https://shop.test/"), f.profile, f.data_folder(),
                           {"shop.test"}, {0, 0, 100, 100});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "browser");
    auto journal = f.host.journal();
    EXPECT_EQ(journal.back(), "close:marketing-a");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "show:marketing-a"), 0);
    EXPECT_FALSE(f.host.view("marketing-a"));
}

TEST(Create, FailsWhenAutoresizeOrAddingFails) {
    // Each op gets a fresh Fixture, so one failure setting cannot leak into the next case.
    for (std::string op : {"autoresize", "add"}) {
        Fixture f;
        f.host.fail(op);
        auto page = mw::create(f.env(), "marketing-a", f.url("https://shop.test/"), f.profile, f.data_folder(),
                               {"shop.test"}, {0, 0, 100, 100});
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), "browser") << op;
        EXPECT_FALSE(f.host.view("marketing-a"));
    }
}

// The window is 2000 by 1200 physical pixels at scale 2, or 1000 by 600 points. A negative origin
// moves to 0 and keeps its size. An overhanging rectangle is cut: 900 + 300 becomes a width of
// 100, and 500 + 200 a height of 100. A remaining width under one point, such as 1000 - 999.5 =
// 0.5, hides the view. No bounds hides it too. Invalid bounds fail without any host call.
TEST(Place, ClampsToTheWindowInLogicalPoints) {
    struct Case {
        std::optional<mw::Bounds> bounds;
        std::vector<std::string> calls;  // after inner_size
        char const* error;
    };
    double const nan = std::nan("");
    // The window: 2000 x 1200 physical pixels at scale 2, so 1000 x 600 logical points.
    std::vector<Case> const cases = {
        {mw::Bounds{10, 20, 300, 200}, {"position:v:10,20", "size:v:300x200", "show:v"}, nullptr},
        {mw::Bounds{-50, 0, 300, 200}, {"position:v:0,0", "size:v:300x200", "show:v"}, nullptr},
        {mw::Bounds{900, 500, 300, 200}, {"position:v:900,500", "size:v:100x100", "show:v"}, nullptr},
        {mw::Bounds{2000, 0, 300, 200}, {"hide:v"}, nullptr},
        {mw::Bounds{999.5, 0, 300, 200}, {"hide:v"}, nullptr},
        {mw::Bounds{0, 0, 0.5, 200}, {"hide:v"}, nullptr},
        {mw::Bounds{0, 0, 1, 1}, {"position:v:0,0", "size:v:1x1", "show:v"}, nullptr},
        {mw::Bounds{0.25, 0.5, 10.75, 20.125}, {"position:v:0.25,0.5", "size:v:10.75x20.125", "show:v"}, nullptr},
        {std::nullopt, {"hide:v"}, nullptr},
        {mw::Bounds{nan, 0, 10, 10}, {}, "bounds"},
        {mw::Bounds{0, 0, -1, 10}, {}, "bounds"},
        {mw::Bounds{0, 0, 10, INFINITY}, {}, "bounds"},
    };
    for (auto const& c : cases) {
        Fixture f;
        // The third value is the scale that divides the pixel size to give the 1000 by 600 points
        // the rows expect.
        f.host.set_inner_size({2000, 1200, 2});
        f.add_view("v");
        auto placed = mw::place(f.env(), "v", c.bounds);
        auto journal = f.host.journal();
        // The rows list only the calls after the window-size read, so that leading entry is
        // dropped when present.
        if (!journal.empty() && journal.front() == "inner_size:main") journal.erase(journal.begin());
        SCOPED_TRACE(c.calls.empty() ? std::string("none") : c.calls.front());
        EXPECT_EQ(journal, c.calls);
        if (c.error) {
            ASSERT_FALSE(placed);
            EXPECT_EQ(placed.error(), c.error);
            EXPECT_TRUE(f.host.journal().empty());  // nothing asked of the host at all
        } else {
            EXPECT_TRUE(placed) << placed.error();
        }
    }
}

// Placement runs window size, position, size and show in that order. The first failure ends it
// with "browser", and its own call still appears in the journal.
TEST(Place, StopsAtTheFirstFailingStep) {
    struct Case {
        char const* failing;
        std::vector<std::string> calls;
    };
    Case const cases[] = {
        {"position", {"inner_size:main", "position:v:0,0"}},
        {"size", {"inner_size:main", "position:v:0,0", "size:v:10x10"}},
        {"show", {"inner_size:main", "position:v:0,0", "size:v:10x10", "show:v"}},
        {"inner_size", {"inner_size:main"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.failing);
        Fixture f;
        f.add_view("v");
        f.host.fail(c.failing);
        auto placed = mw::place(f.env(), "v", mw::Bounds{0, 0, 10, 10});
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error(), "browser");
        EXPECT_EQ(f.host.journal(), c.calls);
    }
    Fixture f;
    f.add_view("v");
    f.host.fail("hide");
    // Hiding goes through the host too, so a failed hide with no bounds reports "browser" as well.
    EXPECT_EQ(mw::place(f.env(), "v", std::nullopt).error(), "browser");
}

// ---- the handlers ----

TEST(Handlers, CaptchaPageIsAllowedOnlyForNavigationsWhenDouyinIsListed) {
    // The captcha page is allowed only when the list holds the domain in hosts.douyin_domain. It
    // must be https on the default port, with no user part, the exact captcha host, and exactly
    // the path "/verifycenter/captcha/v2". A query or fragment may follow, but a trailing slash or
    // a subdomain is refused.
    Fixture f;
    std::string const captcha = "https://verify.captcha.test/verifycenter/captcha/v2?from=x#y";
    struct Case {
        std::vector<std::string> domains;
        std::string url;
        bool allowed;
    };
    std::vector<Case> const cases = {
        {{"douyin.test"}, captcha, true},
        {{"douyin.test"}, "https://verify.captcha.test:443/verifycenter/captcha/v2", true},
        {{"douyin.test"}, "https://verify.captcha.test/verifycenter/captcha/v2/", false},
        {{"douyin.test"}, "https://verify.captcha.test:8443/verifycenter/captcha/v2", false},
        {{"douyin.test"}, "https://u:p@verify.captcha.test/verifycenter/captcha/v2", false},
        {{"douyin.test"}, "http://verify.captcha.test/verifycenter/captcha/v2", false},
        {{"douyin.test"}, "https://x.verify.captcha.test/verifycenter/captcha/v2", false},
        {{"shop.test"}, captcha, false},
        {{"shop.test", "douyin.test"}, captcha, true},
        {{"douyin.test"}, "https://creator.douyin.test/creator-micro/home", true},
    };
    // The captcha host lies outside the Douyin domain in these tests, as it does on the platform.
    f.hosts.douyin_captcha_host = "verify.captcha.test";
    f.hosts.douyin_domain = "douyin.test";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        // Each case builds its own page with a fresh loaded flag and notifier, because
        // make_handlers is bound to the page it is given.
        mw::Page page{"v", std::make_shared<std::atomic<bool>>(false), std::make_shared<tavrelin_core::Notifier>(f.executor)};
        auto handlers = mw::make_handlers(f.env(), "v", c.domains, page);
        EXPECT_EQ(handlers.on_navigation(c.url), c.allowed);
    }
    // The captcha exception is for navigations only: a new window there is dropped.
    f.add_view("v", {"douyin.test"});
    f.host.clear_journal();
    // A new window aimed at the captcha page queues no task (run_all returns 0) and makes no host
    // call, even though a navigation there is allowed.
    f.host.fire_new_window("v", captcha);
    EXPECT_EQ(f.executor.run_all(), 0u);
    EXPECT_TRUE(f.host.journal().empty());
}

TEST(Handlers, NewWindowsAreFollowedInTheSameViewOnlyForAllowedAddresses) {
    Fixture f;
    f.add_view("v", {"shop.test"});
    f.host.clear_journal();
    // Refused new-window requests queue nothing at all: nothing runs and the host sees no call.
    f.host.fire_new_window("v", "https://evil.test/");
    f.host.fire_new_window("v", "http://shop.test/");
    EXPECT_EQ(f.executor.run_all(), 0u);
    EXPECT_TRUE(f.host.journal().empty());
    // The load waits for the main thread, so it runs on the blocking pool (at once here), never
    // on a worker.
    f.host.fire_new_window("v", "https://login.shop.test/sso");
    // The allowed address is loaded into the same view by a queued task, not at the moment the
    // event fires.
    f.executor.run_all();
    EXPECT_EQ(f.host.journal(), std::vector<std::string>{"load:v:https://login.shop.test/sso"});

    // A view that is gone is left alone.
    ASSERT_TRUE(f.host.close("v"));
    f.host.clear_journal();
    // The task for a closed view makes no host call.
    f.host.fire_new_window("v", "https://shop.test/again");
    f.executor.run_all();
    EXPECT_TRUE(f.host.journal().empty());
}

// The 2000 requests fire far faster than loads complete. The test only requires that every journal
// entry is a load, that there are at most 2000 of them, and that the view ends on the last
// address, so folding earlier requests away is allowed.
TEST(Handlers, AFloodOfNewWindowsLoadsOffTheWorkersAndEndsOnTheLastAddress) {
    // A real runtime: the handler fires on this thread (the main thread's part), the loads go to
    // the pools. Requests that come faster than the view loads fold into the latest.
    shell::FakeWebViewHost host;
    tavrelin_core::Runtime runtime(2);
    browser_test::Fixture f;
    marketing_webview::Environment env{host, runtime, f.clock, f.hosts};
    mw::Page page{"v", std::make_shared<std::atomic<bool>>(false), std::make_shared<tavrelin_core::Notifier>(runtime)};
    shell::ChildViewSpec child{.label = "v", .url = "https://shop.test/", .data_dir = f.data_folder().string(),
                              .handlers = mw::make_handlers(env, "v", {"shop.test"}, page)};
    ASSERT_TRUE(host.add_child_view("main", std::move(child), 0, 0, 10, 10));
    host.clear_journal();
    constexpr int kRequests = 2000;
    for (int i = 1; i <= kRequests; ++i) host.fire_new_window("v", "https://shop.test/" + std::to_string(i));
    std::string const last = "https://shop.test/" + std::to_string(kRequests);
    // eventually polls until the last URL shows up. A stricter check on how many loads ran would
    // depend on timing.
    test_env::eventually([&] { return host.view("v")->url == last; });
    EXPECT_EQ(host.view("v")->url, last);
    auto const journal = host.journal();
    EXPECT_FALSE(journal.empty());
    EXPECT_LE(journal.size(), static_cast<std::size_t>(kRequests));
    for (auto const& entry : journal) EXPECT_TRUE(entry.starts_with("load:v:")) << entry;
}

// A download is kept only if its source (plain, or inside blob:) passes the navigation rule, its
// file name has a non-empty stem with a csv or xlsx extension in any case, and the proposed parent
// folder exists. A kept file goes into a fresh folder beneath that parent.
TEST(Handlers, KeepsOnlySpreadsheetsFromThePlatformInANewReportFolder) {
    Fixture f;
    auto downloads = f.dir / "Downloads";
    std::filesystem::create_directory(downloads);
    f.add_view("v", {"shop.test"});
    struct Case {
        std::string source;
        std::string proposed;
        bool kept;
    };
    std::vector<Case> const cases = {
        {"https://shop.test/report", (downloads / "X.XLSX").string(), true},
        {"https://a.shop.test/r.csv", (downloads / "r.csv").string(), true},
        {"blob:https://shop.test/0f8b4a8e-1111-4222-8333-444455556666", (downloads / "b.xlsx").string(), true},
        {"https://shop.test/report", (downloads / "X.pdf").string(), false},
        {"https://shop.test/report", (downloads / "xlsx").string(), false},
        {"https://shop.test/report", (downloads / ".xlsx").string(), false},
        {"https://evil.test/report", (downloads / "X.xlsx").string(), false},
        {"http://shop.test/report", (downloads / "X.xlsx").string(), false},
        {"blob:http://shop.test/x", (downloads / "b.xlsx").string(), false},
        {"blob:https://evil.test/x", (downloads / "b.xlsx").string(), false},
        {"data:text/csv,a", (downloads / "d.csv").string(), false},
        {"about:blank", (downloads / "d.csv").string(), false},
        {"https://shop.test/report", "X.xlsx", false},                                   // no parent
        {"https://shop.test/report", (f.dir / "missing" / "X.xlsx").string(), false},  // parent missing
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.proposed);
        auto destination = f.host.fire_download("v", c.source, c.proposed);
        ASSERT_EQ(destination.has_value(), c.kept);
        if (!c.kept) continue;
        std::filesystem::path path(*destination);
        // The file keeps its proposed name; only the folder between it and Downloads is new.
        EXPECT_EQ(path.filename(), std::filesystem::path(c.proposed).filename());
        EXPECT_EQ(path.parent_path().parent_path(), downloads);
        auto folder = path.parent_path().filename().string();
        // The folder name is a 16-character prefix followed by a 36-character hyphenated UUID.
        ASSERT_EQ(folder.size(), std::string("Tavrelin-report-").size() + 36) << folder;
        EXPECT_TRUE(folder.starts_with("Tavrelin-report-"));
        {
            tavrelin_core::Uuid id{};
            EXPECT_TRUE(tavrelin_core::parse_uuid(folder.substr(16), id));
            // The high nibble of byte 6 is the UUID version, and it must be 4. The round trip
            // through uuid_hyphenated shows the text is lower case.
            EXPECT_EQ(id[6] >> 4, 4);
            EXPECT_EQ(folder.substr(16), tavrelin_core::uuid_hyphenated(id));  // lower case
        }
        EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
    }
    // Two downloads of one name land in two folders.
    auto first = f.host.fire_download("v", "https://shop.test/r", (downloads / "same.csv").string()).value();
    auto second = f.host.fire_download("v", "https://shop.test/r", (downloads / "same.csv").string()).value();
    // Each download gets its own folder, so two files with one name never collide.
    EXPECT_NE(std::filesystem::path(first).parent_path(), std::filesystem::path(second).parent_path());
    // Refused downloads made no folder.
    std::size_t folders = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator(downloads)) ++folders;
    // Five folders: three from the kept table rows and two from the same.csv pair. Any folder made
    // for a refused download would raise the count.
    EXPECT_EQ(folders, 5u);
}

// Started clears the flag and Finished sets it, so a later Started marks the page not loaded
// again.
TEST(Handlers, LoadEventsDriveTheLoadedFlagAndWakeAWaiter) {
    Fixture f;
    auto page = f.add_view("v");
    f.host.fire_load("v", shell::LoadEvent::Started);
    EXPECT_FALSE(page.loaded->load());
    f.host.fire_load("v", shell::LoadEvent::Finished);
    EXPECT_TRUE(page.loaded->load());
    f.host.fire_load("v", shell::LoadEvent::Started);
    EXPECT_FALSE(page.loaded->load());
}

// ---- evaluate, ready, clear_login on the manual clock ----

TEST(Evaluate, TheFirstAnswerWinsAndTheValueIsRead) {
    Fixture f;
    f.add_view("v");
    // in_thread runs evaluate on another thread. wait_for_sleepers(1) returns once that thread is
    // waiting on the manual clock, so the script has already been handed to the host.
    auto result = f.in_thread([&] { return mw::evaluate(f.env(), "v", "1+1"); });
    f.wait_for_sleepers(1);
    ASSERT_EQ(f.host.pending_evaluations(), 1u);
    EXPECT_EQ(f.host.evaluated_script(0), "1+1");
    f.host.answer_evaluation(0, R"({"a":[1,2]})");
    // This second answer to the same evaluation is ignored: the value read is the first answer's
    // object.
    f.host.answer_evaluation(0, "3");
    auto value = result.get();
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ((*value)["a"][1], 2);
}

TEST(Evaluate, LimitsTextSizeAndRefusesNonJsonAndNoValue) {
    struct Case {
        std::optional<std::string> answer;
        bool ok;
    };
    // The limit is 700,000 characters of answer text. just_fits is a quote, 699,998 letters and a
    // quote, for exactly 700,000. one_more is 700,001.
    std::string const just_fits = "\"" + std::string(700'000 - 2, 'a') + "\"";
    std::string const one_more = "\"" + std::string(700'001 - 2, 'a') + "\"";
    std::vector<Case> const cases = {
        {just_fits, true}, {one_more, false}, {"not json", false}, {std::nullopt, false}, {"null", true}, {"{}", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer ? c.answer->substr(0, 10) : "none");
        Fixture f;
        f.add_view("v");
        f.host.answer_evaluations_with(c.answer);
        auto value = mw::evaluate(f.env(), "v", "x");
        EXPECT_EQ(value.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(value.error(), "browser");
        }
    }
}

TEST(Evaluate, GivesUpAfterTenSecondsAndWhenTheScriptCannotBeHandedOver) {
    Fixture f;
    f.add_view("v");
    auto result = f.in_thread([&] { return mw::evaluate(f.env(), "v", "x"); });
    f.wait_for_sleepers(1);
    // After 9999 ms the evaluation is still waiting. The one remaining millisecond reaches the
    // 10-second limit and it returns "browser".
    f.clock->advance(std::chrono::milliseconds(9999));
    EXPECT_EQ(f.clock->sleepers(), 1u);
    f.clock->advance(std::chrono::milliseconds(1));
    auto value = result.get();
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), "browser");
    // A late answer after the time-out goes nowhere.
    f.host.answer_evaluation(0, "1");

    Fixture g;
    g.add_view("v");
    g.host.fail("evaluate");
    EXPECT_EQ(mw::evaluate(g.env(), "v", "x").error(), "browser");
}

// The notifier keeps at most one permit. Two notify calls before a wait let exactly one wait_until
// succeed, even with a deadline of now, and the second wait then finds nothing.
TEST(Ready, ANotificationBeforeTheWaitIsNotMissed) {
    Fixture f;
    auto page = f.add_view("v");
    // The load finishes before anyone waits: the flag and the kept permit carry it.
    f.host.fire_load("v", shell::LoadEvent::Finished);
    // ready returns at once because the Finished event already set the flag before the wait began.
    EXPECT_TRUE(mw::ready(f.env(), page));

    // The permit kept alone wakes a waiter that then sees the flag.
    tavrelin_core::Notifier signal(f.executor);
    signal.notify();
    signal.notify();  // never more than one
    EXPECT_TRUE(signal.wait_until(*f.clock, f.clock->now()));
    EXPECT_FALSE(signal.wait_until(*f.clock, f.clock->now()));
}

TEST(Ready, WaitsForTheLoadAndGivesUpAtTenSeconds) {
    Fixture f;
    auto page = f.add_view("v");
    auto waited = f.in_thread([&] { return mw::ready(f.env(), page); });
    f.wait_for_sleepers(1);
    f.host.fire_load("v", shell::LoadEvent::Started);
    // The load finishes 5 seconds into the wait, inside the 10-second limit.
    f.clock->advance(std::chrono::seconds(5));
    f.host.fire_load("v", shell::LoadEvent::Finished);
    EXPECT_TRUE(waited.get());

    // Started clears the flag again, so this second wait has no finished load to find. It ends
    // with "browser" when the clock reaches 10 seconds.
    f.host.fire_load("v", shell::LoadEvent::Started);
    auto timed_out = f.in_thread([&] { return mw::ready(f.env(), page); });
    f.wait_for_sleepers(1);
    f.clock->advance(std::chrono::seconds(10));
    auto result = timed_out.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "browser");
}

TEST(ClearLogin, PollsTheCookieListUntilItIsEmpty) {
    Fixture f;
    f.add_view("v");
    // The cookie reads return 3, then 1, then 0. That means two 50 ms pauses and three reads after
    // the clear, which matches the loop's two clock advances.
    f.host.queue_cookie_counts({3, 1, 0});
    auto cleared = f.in_thread([&] { return mw::clear_login(f.env(), "v"); });
    for (int poll = 0; poll < 2; ++poll) {
        f.wait_for_sleepers(1);
        f.clock->advance(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(cleared.get());
    EXPECT_EQ(f.host.journal(), (std::vector<std::string>{"clear:v", "cookies:v", "cookies:v", "cookies:v"}));
}

TEST(ClearLogin, FailsWhenClearingOrReadingFailsOrCookiesStay) {
    {
        Fixture f;
        f.add_view("v");
        // When the clear itself fails, no cookie read follows.
        f.host.set_clear_result(tavrelin_core::fail("no"));
        EXPECT_EQ(mw::clear_login(f.env(), "v").error(), "browser");
        EXPECT_EQ(f.host.journal(), std::vector<std::string>{"clear:v"});
    }
    {
        Fixture f;
        f.add_view("v");
        f.host.queue_cookie_counts({tavrelin_core::fail("unreadable")});
        EXPECT_EQ(mw::clear_login(f.env(), "v").error(), "browser");
    }
    {
        Fixture f;
        f.add_view("v");
        f.host.queue_cookie_counts({2});
        auto cleared = f.in_thread([&] { return mw::clear_login(f.env(), "v"); });
        // 10 s of 50 ms pauses between reads, then the erasure has failed.
        for (int pause = 0; pause < 200; ++pause) {
            f.wait_for_sleepers(1);
            f.clock->advance(std::chrono::milliseconds(50));
        }
        auto result = cleared.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "browser");
        auto journal = f.host.journal();
        EXPECT_EQ(std::count(journal.begin(), journal.end(), "cookies:v"), 200);
    }
}

}  // namespace
