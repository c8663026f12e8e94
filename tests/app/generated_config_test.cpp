#include "src/app/generated_config.h"

#include <gtest/gtest.h>

#include <set>

#include "core/text/text.h"

using generated_config::shell_command_allowed;

TEST(GeneratedConfig, IdentityAndVersion) {
    auto context = generated_config::inner("140.0.0", false).value();
    EXPECT_EQ(context.product_name, "Pinuva");
    EXPECT_EQ(context.identifier, "com.tavrelin.desktop.fwh.media");
    EXPECT_EQ(context.identifier.size(), 30u);
    EXPECT_EQ(context.version, (generated_config::Version{140, 0, 0}));
    // The program's version is the one the project declares.
    EXPECT_EQ(generated_config::kVersion, TAVRELIN_TEST_PROJECT_VERSION);
    auto const built = generated_config::inner().value();
    auto const declared = generated_config::parse_version(TAVRELIN_TEST_PROJECT_VERSION);
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(built.version, *declared);
    EXPECT_EQ(context.entry_url, "tavrelin://localhost/index.html");
    EXPECT_EQ(generated_config::inner("140.0.0", true).value().entry_url, "http://127.0.0.1:1420/");
    EXPECT_EQ(context.bundle_icons,
              (std::vector<std::string>{"icons/media/icon.png", "icons/media/icon.icns", "icons/media/icon.ico"}));
}

TEST(GeneratedConfig, VersionTextsThatDoNotParseFailAssembly) {
    for (auto text : {"", "140", "140.0", "140.0.0.1", "140.0.x", "01.0.0", "1..0", "-1.0.0", "140.0.0-"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(generated_config::inner(text, false).has_value());
    }
    EXPECT_TRUE(generated_config::parse_version("0.10.3").has_value());
}

TEST(GeneratedConfig, UpdaterBlockHoldsTheCommittedPublicKeyAndAnUnresolvableHttpsPlaceholder) {
    auto updater = generated_config::inner().value().updater;
    ASSERT_TRUE(updater["pubkey"].is_string());
    auto pubkey = updater["pubkey"].get<std::string>();
    EXPECT_EQ(pubkey.size(), 152u);
    auto decoded = tavrelin_core::base64_decode(pubkey);
    ASSERT_TRUE(decoded.has_value());
    std::string text(decoded->begin(), decoded->end());
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
    auto first_line_end = text.find('\n');
    ASSERT_NE(first_line_end, std::string::npos);
    auto key_line = text.substr(first_line_end + 1);
    EXPECT_EQ(key_line.back(), '\n');
    auto key = tavrelin_core::base64_decode(key_line.substr(0, key_line.size() - 1));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
    EXPECT_EQ(updater["insecure_transport"], false);
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    auto endpoint = updater["endpoints"][0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_NE(endpoint.find(".invalid/"), std::string::npos);
    EXPECT_TRUE(endpoint.ends_with("/latest.json"));
    EXPECT_EQ(updater["windows"]["install_mode"], "passive");
}

TEST(GeneratedConfig, GrantsOneHundredAndTwoDistinctShellCommands) {
    std::set<std::string> names;
    for (auto const& grant : generated_config::main_window_grants())
        for (auto command : grant.commands) names.insert(std::string(grant.group) + "|" + std::string(command));
    EXPECT_EQ(names.size(), 102u);
    EXPECT_EQ(generated_config::granted_command_count(), 102u);
}

TEST(GeneratedConfig, PermissionMatrix) {
    struct Case {
        const char* label;
        const char* origin;
        const char* command;
        bool allowed;
    };
    const Case cases[] = {
        {"main", "tavrelin://localhost", "plugin:dialog|open", true},
        {"main", "tavrelin://localhost", "plugin:event|listen", true},
        {"main", "tavrelin://localhost", "plugin:window|unminimize", true},
        {"main", "tavrelin://localhost", "plugin:autostart|is_enabled", true},
        {"main", "tavrelin://localhost", "plugin:app|version", true},
        {"main", "https://example.com", "plugin:dialog|open", false},
        {"contract-portal", "tavrelin://localhost", "plugin:event|listen", false},
        {"main", "tavrelin://localhost", "plugin:updater|check", false},
        {"main", "tavrelin://localhost", "plugin:updater|download_and_install", false},
        {"main", "tavrelin://localhost", "plugin:window|close", false},
        {"main", "tavrelin://localhost", "plugin:window|set_title", false},
        {"main", "tavrelin://localhost", "plugin:dialog|open|x", false},
        {"main", "tavrelin://localhost", "plugin:dialog", false},
        {"main", "tavrelin://localhost", "dialog|open", false},
        {"main", "tavrelin://localhost", "plugin:fs|read_file", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " @ " + c.origin + " " + c.command);
        EXPECT_EQ(shell_command_allowed({c.label, c.origin, c.label}, c.command, false), c.allowed);
    }
    // A child view with another label inside window main gets nothing, even on the app origin.
    EXPECT_FALSE(shell_command_allowed({"marketing-browser", "tavrelin://localhost", "main"}, "plugin:event|listen", false));
    EXPECT_TRUE(shell_command_allowed({"main", "http://127.0.0.1:1420", "main"}, "plugin:dialog|open", true));
    EXPECT_FALSE(shell_command_allowed({"main", "http://127.0.0.1:1420", "main"}, "plugin:dialog|open", false));
}
