/*
 * Checks three origin helpers of the GTK shell: whether a navigation stays on a list of allowed
 * origins or a blank page, how those origins become user-script match patterns, and how a script
 * is wrapped so it runs only where location.origin matches one of them exactly.
 */
#include <gtest/gtest.h>

#include "shell/gtk/origin.h"

namespace {

TEST(NavigationPolicy, StaysOnlyOnTheGivenOriginsAndBlankPages) {
    std::vector<std::string> const origins = {"tavrelin://localhost", "http://127.0.0.1:1420"};
    struct Case {
        char const* uri;
        bool stays;
    };
    // A URI stays only when its scheme, host and port match an allowed origin, compared without
    // regard to case; a blob URL counts by the origin inside it. Another port, a missing host,
    // https for http, or an empty string leaves.
    Case const cases[] = {
        {"tavrelin://localhost/settings", true},
        {"TAVRELIN://LocalHost/a?b", true},
        {"blob:tavrelin://localhost/5b1c", true},
        {"http://127.0.0.1:1420/#x", true},
        {"http://0x7f.1:1420/", true},  // the same address, as the engine itself writes it
        {"about:blank", true},
        {"about:srcdoc", true},
        {"http://127.0.0.1:1421/", false},
        {"tavrelin://elsewhere/", false},
        {"tavrelin:///index.html", false},
        {"https://localhost/", false},
        {"other://localhost/", false},
        {"blob:other://localhost/x", false},
        {"file:///etc/passwd", false},
        {"data:text/html,x", false},
        {"javascript:alert(1)", false},
        {"about:blankx", false},
        {"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(shell::gtk::navigation_stays_on(c.uri, origins, "tavrelin"), c.stays);
    }
}

TEST(UserScriptAllowList, DropsPortsAndSaysSo) {
    auto plain = shell::gtk::user_script_allow_list({"tavrelin://localhost"});
    EXPECT_EQ(plain.patterns, std::vector<std::string>{"tavrelin://localhost/*"});
    EXPECT_FALSE(plain.widened);

    auto dev = shell::gtk::user_script_allow_list({"tavrelin://localhost", "http://127.0.0.1:1420"});
    EXPECT_EQ(dev.patterns, (std::vector<std::string>{"tavrelin://localhost/*", "http://127.0.0.1/*"}));
    EXPECT_TRUE(dev.widened);

    auto none = shell::gtk::user_script_allow_list({"null", "not an origin"});
    EXPECT_TRUE(none.patterns.empty());
    EXPECT_FALSE(none.widened);
}

TEST(UserScriptGuard, RunsTheScriptOnlyOnTheExactOrigins) {
    auto text = shell::gtk::guard_script("window.x = 1;", {"tavrelin://localhost", "http://127.0.0.1:1420"});
    EXPECT_EQ(text, "if ([\"tavrelin://localhost\",\"http://127.0.0.1:1420\"].indexOf(location.origin) !== -1) {\n"
                    "window.x = 1;\n}\n");
}

}  // namespace
