// The synchronisation scripts built into the program: one per platform key, of the form the
// platform browser evaluates (a function of the number of days, or a self-invoking expression).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "src/browser/sync_scripts.h"

namespace {

struct Case {
    std::string_view key;
    bool function_of_days;
};

Case const built[] = {
    {"douyin", true}, {"channels", true}, {"xiaohongshu", true},
    {"jd", false},    {"taobao", false},  {"pinduoduo", false},
};

TEST(SyncScripts, EachPlatformHasItsScriptInItsForm) {
    for (auto const& c : built) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_TRUE(sync_scripts::known(c.key));
        EXPECT_EQ(sync_scripts::takes_days(c.key), c.function_of_days);
        auto const text = sync_scripts::script_for(c.key);
        ASSERT_TRUE(text.has_value());
        ASSERT_GT(text->size(), 100U);
        if (c.function_of_days) {
            EXPECT_TRUE(text->starts_with("(function (days) {\n"));
            EXPECT_TRUE(text->ends_with("\nreturn main(days);\n})"));
        } else {
            EXPECT_TRUE(text->starts_with("(function () {\n"));
            EXPECT_TRUE(text->ends_with("\nreturn main();\n})()"));
        }
        // The page slot the state is kept in, and the hosts as a JSON object.
        EXPECT_NE(text->find("__tavrelinAnalyticsSync"), std::string_view::npos);
        EXPECT_NE(text->find("\nconst HOSTS = {\""), std::string_view::npos);
    }
}

// The script tests run the joined files of the same build; the program must carry exactly those.
TEST(SyncScripts, TheProgramCarriesTheTestedText) {
    for (auto const& c : built) {
        SCOPED_TRACE(std::string(c.key));
        std::ifstream file(std::string(TAVRELIN_SYNC_SCRIPTS_DIR) + "/" + std::string(c.key) + ".js", std::ios::binary);
        ASSERT_TRUE(file.good());
        std::ostringstream text;
        text << file.rdbuf();
        EXPECT_EQ(sync_scripts::script_for(c.key), text.str());
    }
}

TEST(SyncScripts, OtherKeysHaveNone) {
    for (std::string_view key : {"", "Douyin", "kuaishou", "douyin ", "weibo", "jd\n"}) {
        EXPECT_FALSE(sync_scripts::script_for(key).has_value()) << key;
        EXPECT_FALSE(sync_scripts::known(key)) << key;
        EXPECT_FALSE(sync_scripts::takes_days(key)) << key;
    }
}

// The capture script is its file's one expression, byte for byte (the file ends with a line feed).
TEST(SyncScripts, TheProgramCarriesTheCaptureFile) {
    std::ifstream file(TAVRELIN_CAPTURE_SCRIPT, std::ios::binary);
    ASSERT_TRUE(file.good());
    std::ostringstream text;
    text << file.rdbuf();
    ASSERT_TRUE(text.str().ends_with("})()\n"));
    EXPECT_EQ(sync_scripts::capture_script(), text.str().substr(0, text.str().size() - 1));
    EXPECT_TRUE(sync_scripts::capture_script().starts_with("(() => {\n"));
}

}  // namespace
