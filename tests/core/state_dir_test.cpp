/*
 * Checks how the state folder and the application cache folder are derived from environment
 * variables. Each case sets its variables for one scope with ScopedEnv and compares the returned
 * path's native bytes with the expected text. Every table row sets both variables it depends on,
 * with nullopt meaning unset, so one row cannot leak into the next. Separate tests show that the
 * environment is read again at each call and that neither function creates anything where it
 * points.
 */
#include "core/fs/state_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/core/core_test_support.h"

namespace {

using core_test::ScopedEnv;
using tavrelin_core::state_dir_for;

// One row of the state-folder table. A nullopt variable is unset during the case, while an empty
// string sets it to empty. The table tells these apart because HOME unset gives "./.config/..."
// but HOME empty gives a bare ".config/...".
struct EnvCase {
    char const* name;
    std::optional<std::string> state_dir;
    std::optional<std::string> home;
    std::string profile;
    std::string expected;
};

// Paths compare element-wise ("/h//x" == "/h/x"), so the exact bytes are compared instead.
TEST(StateDir, FollowsTheEnvironmentTable) {
    std::string const media = "tavrelin-fwh-media";
    // A non-empty override comes back byte for byte, relative or with a trailing slash, and
    // whatever the profile or HOME. An empty override counts as unset and falls back to
    // HOME/.config/<profile>. A trailing slash on HOME does not double the separator.
    std::vector<EnvCase> const cases = {
        {"override is the whole folder", "/srv/state", "/h", media, "/srv/state"},
        {"override ignores the profile", "/srv/state", "/h", "another-profile", "/srv/state"},
        {"override without HOME", "/srv/state", std::nullopt, media, "/srv/state"},
        {"relative override stays relative", "rel/state", "/h", media, "rel/state"},
        {"override with trailing slash kept", "/srv/state/", "/h", media, "/srv/state/"},
        {"empty override is unset", "", "/h", media, "/h/.config/tavrelin-fwh-media"},
        {"home without trailing slash", std::nullopt, "/h", media, "/h/.config/tavrelin-fwh-media"},
        {"home with trailing slash", std::nullopt, "/h/", media, "/h/.config/tavrelin-fwh-media"},
        {"home unset", std::nullopt, std::nullopt, media, "./.config/tavrelin-fwh-media"},
        {"home empty", std::nullopt, "", media, ".config/tavrelin-fwh-media"},
        {"empty override and home unset", "", std::nullopt, media, "./.config/tavrelin-fwh-media"},
        {"other profile under home", std::nullopt, "/h", "another-profile", "/h/.config/another-profile"},
        {"override with invalid UTF-8 bytes", "/tmp/st\xff\xfe-\xc3(", "/h", media, "/tmp/st\xff\xfe-\xc3("},
        {"home with invalid UTF-8 bytes", std::nullopt, "/h\xff", media, "/h\xff/.config/tavrelin-fwh-media"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set anew for each row, so no value from the previous row can remain.
        // The later test relies on these being restored when the loop body's scope ends.
        ScopedEnv state("TAVRELIN_STATE_DIR", c.state_dir);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(state_dir_for(c.profile).native(), c.expected);
    }
}

// The function is called again after every change. A result kept from an earlier call would fail
// the second, third or last expectation.
TEST(StateDir, ReadsTheEnvironmentAtEveryCall) {
    ScopedEnv home("HOME", "/first");
    ScopedEnv state("TAVRELIN_STATE_DIR", std::nullopt);
    EXPECT_EQ(state_dir_for("p").native(), "/first/.config/p");
    {
        ScopedEnv changed("HOME", "/second");
        EXPECT_EQ(state_dir_for("p").native(), "/second/.config/p");
        // Set after HOME has changed, within the same scope, the override replaces the whole
        // HOME-based path.
        ScopedEnv override_dir("TAVRELIN_STATE_DIR", "/third");
        EXPECT_EQ(state_dir_for("p").native(), "/third");
    }
    // Both inner ScopedEnv objects have ended here, so HOME is back to its first value and the
    // override is unset again.
    EXPECT_EQ(state_dir_for("p").native(), "/first/.config/p");
}

TEST(StateDir, CreatesNothing) {
    // HOME points at an empty temporary folder. The call must return the path beneath it while the
    // folder stays empty, so state_dir_for only computes a path.
    core_test::TempDir dir;
    ScopedEnv state("TAVRELIN_STATE_DIR", std::nullopt);
    ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(state_dir_for("tavrelin-fwh-media"), dir.path() / ".config" / "tavrelin-fwh-media");
    EXPECT_TRUE(dir.names().empty());
}

// An absolute XDG_CACHE_HOME is the base. A relative or empty one is ignored in favour of
// HOME/.cache. When HOME is then relative, empty or unset, there is no answer at all.
TEST(ApplicationCacheDir, FollowsTheXdgRules) {
    struct Case {
        char const* name;
        std::optional<std::string> cache_home;
        std::optional<std::string> home;
        std::optional<std::string> expected;
    };
    std::string const id = "com.tavrelin.desktop.fwh.media";
    std::vector<Case> const cases = {
        {"cache home", "/c", "/h", "/c/" + id},
        {"cache home with trailing slash", "/c/", "/h", "/c/" + id},
        {"cache home with invalid UTF-8 bytes", "/c\xff", "/h", "/c\xff/" + id},
        {"relative cache home is ignored", "rel", "/h", "/h/.cache/" + id},
        {"empty cache home is ignored", "", "/h", "/h/.cache/" + id},
        {"unset cache home", std::nullopt, "/h", "/h/.cache/" + id},
        {"relative home gives none", std::nullopt, "h", std::nullopt},
        {"empty home gives none", "", "", std::nullopt},
        {"nothing set gives none", std::nullopt, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv cache("XDG_CACHE_HOME", c.cache_home);
        ScopedEnv home("HOME", c.home);
        auto found = tavrelin_core::application_cache_dir();
        // ASSERT ends the test on a mismatch, which also keeps *c.expected below from being read
        // on a row whose expected value is nullopt.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->native(), *c.expected);
        }
    }
}

TEST(ApplicationCacheDir, CreatesNothing) {
    core_test::TempDir dir;
    ScopedEnv cache("XDG_CACHE_HOME", dir.path().string());
    // Given an argument, the result is the cache base joined with that argument, and nothing is
    // created in the folder.
    EXPECT_EQ(tavrelin_core::application_cache_dir("x"), dir.path() / "x");
    EXPECT_TRUE(dir.names().empty());
}

}  // namespace
