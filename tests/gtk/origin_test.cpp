#include <gtest/gtest.h>

#include "shell/gtk/origin.h"

namespace {

using shell::gtk::origin_of;

struct OriginCase {
    char const* uri;
    char const* origin;
};

TEST(PageOrigin, IsSchemeHostAndPortWithoutTheDefaultPort) {
    OriginCase const cases[] = {
        {"tavrelin://localhost/index.html#selftest", "tavrelin://localhost"},
        {"TAVRELIN://LocalHost/a/b?c=d", "tavrelin://localhost"},
        {"http://127.0.0.1:1420/", "http://127.0.0.1:1420"},
        {"http://127.0.0.1:80/x", "http://127.0.0.1"},
        {"https://example.com:443/", "https://example.com"},
        {"https://example.com:8443/", "https://example.com:8443"},
        {"http://user:pw@example.com/", "http://example.com"},
        {"blob:tavrelin://localhost/5b1c", "tavrelin://localhost"},
        {"about:blank", "null"},
        {"data:text/html,<p>hi</p>", "null"},
        {"file:///etc/passwd", "null"},
        {"not a uri", "null"},
        {"", "null"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(origin_of(c.uri), c.origin);
    }
}

TEST(NavigationPolicy, StaysOnlyOnTheGivenOriginsAndBlankPages) {
    std::vector<std::string> const origins = {"tavrelin://localhost", "http://127.0.0.1:1420"};
    EXPECT_TRUE(shell::gtk::navigation_stays_on("tavrelin://localhost/settings", origins));
    EXPECT_TRUE(shell::gtk::navigation_stays_on("http://127.0.0.1:1420/#x", origins));
    EXPECT_TRUE(shell::gtk::navigation_stays_on("about:blank", origins));
    EXPECT_FALSE(shell::gtk::navigation_stays_on("http://127.0.0.1:1421/", origins));
    EXPECT_FALSE(shell::gtk::navigation_stays_on("tavrelin://elsewhere/", origins));
    EXPECT_FALSE(shell::gtk::navigation_stays_on("https://localhost/", origins));
    EXPECT_FALSE(shell::gtk::navigation_stays_on("data:text/html,x", origins));
    EXPECT_FALSE(shell::gtk::navigation_stays_on("javascript:alert(1)", origins));
}

TEST(UserScriptAllowList, DropsPortsAndSaysSo) {
    auto plain = shell::gtk::user_script_allow_list({"tavrelin://localhost"});
    EXPECT_EQ(plain.patterns, std::vector<std::string>{"tavrelin://localhost/*"});
    EXPECT_FALSE(plain.widened);

    auto dev = shell::gtk::user_script_allow_list({"tavrelin://localhost", "http://127.0.0.1:1420"});
    EXPECT_EQ(dev.patterns, (std::vector<std::string>{"tavrelin://localhost/*", "http://127.0.0.1/*"}));
    EXPECT_TRUE(dev.widened);
}

TEST(UserScriptGuard, RunsTheScriptOnlyOnTheExactOrigins) {
    auto text = shell::gtk::guard_script("window.x = 1;", {"tavrelin://localhost", "http://127.0.0.1:1420"});
    EXPECT_EQ(text, "if ([\"tavrelin://localhost\",\"http://127.0.0.1:1420\"].indexOf(location.origin) !== -1) {\n"
                    "window.x = 1;\n}\n");
}

}  // namespace
