/*
 * Checks the application configuration that generated_config assembles: identity, version parsing,
 * the updater block, the main window's command grants and the permission check
 * shell_command_allowed. inner(version, dev) builds the context and yields no value when the
 * version text does not parse, and its dev flag switches the entry page to the development server.
 * The grant table is checked in two directions. Every grant must name a command in a separately
 * written list of the shell's commands, and every command found in the GTK backend's source table
 * must be allowed for the main view. A matrix of label, origin and command cases then pins which
 * calls pass.
 */
#include "src/app/generated_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "core/text/text.h"
#include "tests/support/test_env.h"

using generated_config::shell_command_allowed;

TEST(GeneratedConfig, IdentityAndVersion) {
    // value() throws if assembly failed, so the test stops here instead of reading fields of a
    // missing context.
    auto context = generated_config::inner("140.0.0", false).value();
    EXPECT_EQ(context.product_name, "Pinuva");
    EXPECT_EQ(context.identifier, "com.tavrelin.desktop.fwh.media");
    // The length is pinned as well as the text, so a changed identifier has to be updated in both
    // places.
    EXPECT_EQ(context.identifier.size(), 30u);
    EXPECT_EQ(context.version, (generated_config::Version{140, 0, 0}));
    // The program's version is the one the project declares.
    EXPECT_EQ(generated_config::kVersion, TAVRELIN_TEST_PROJECT_VERSION);
    // inner() without arguments uses the built-in version. Parsing the declared project version
    // the same way and comparing the two catches a built-in version that has drifted from the
    // project's.
    auto const built = generated_config::inner().value();
    auto const declared = generated_config::parse_version(TAVRELIN_TEST_PROJECT_VERSION);
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(built.version, *declared);
    EXPECT_EQ(context.entry_url, "tavrelin://localhost/index.html");
    // A development build swaps the custom-scheme entry page for the root of the development
    // server on port 1420.
    EXPECT_EQ(generated_config::inner("140.0.0", true).value().entry_url, "http://127.0.0.1:1420/");
    EXPECT_EQ(context.bundle_icons,
              (std::vector<std::string>{"icons/media/icon.png", "icons/media/icon.icns", "icons/media/icon.ico"}));
}

TEST(GeneratedConfig, VersionTextsThatDoNotParseFailAssembly) {
    // Each of these texts is rejected: empty, fewer or more than three parts, a non-digit part, a
    // multi-digit part with a leading zero ("01"), an empty part ("1..0"), a sign, or a trailing
    // hyphen.
    for (auto text : {"", "140", "140.0", "140.0.0.1", "140.0.x", "01.0.0", "1..0", "-1.0.0", "140.0.0-"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(generated_config::inner(text, false).has_value());
    }
    // A leading zero is refused only on a multi-digit part: here "0" and "10" both parse.
    EXPECT_TRUE(generated_config::parse_version("0.10.3").has_value());
}

TEST(GeneratedConfig, UpdaterBlockHoldsTheCommittedPublicKeyAndAnUnresolvableHttpsPlaceholder) {
    auto updater = generated_config::inner().value().updater;
    // Indexing with operator[] yields null for a missing key, so the type check guards the
    // get<std::string>() below.
    ASSERT_TRUE(updater["pubkey"].is_string());
    auto pubkey = updater["pubkey"].get<std::string>();
    // The key is base64 of a two-line text: a comment line, then a base64 key line that ends in a
    // newline.
    EXPECT_EQ(pubkey.size(), 152u);
    auto decoded = tavrelin_core::base64_decode(pubkey);
    ASSERT_TRUE(decoded.has_value());
    std::string text(decoded->begin(), decoded->end());
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
    auto first_line_end = text.find('\n');
    ASSERT_NE(first_line_end, std::string::npos);
    // Everything after the first newline is the key line. Its trailing '\n' is dropped before the
    // inner decode.
    auto key_line = text.substr(first_line_end + 1);
    EXPECT_EQ(key_line.back(), '\n');
    auto key = tavrelin_core::base64_decode(key_line.substr(0, key_line.size() - 1));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
    // The single endpoint must use https, and its host ends in ".invalid", a reserved top-level
    // domain that never resolves, so no update can be fetched from it.
    EXPECT_EQ(updater["insecure_transport"], false);
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    auto endpoint = updater["endpoints"][0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_NE(endpoint.find(".invalid/"), std::string::npos);
    EXPECT_TRUE(endpoint.ends_with("/latest.json"));
    EXPECT_EQ(updater["windows"]["install_mode"], "passive");
}

// Entries are keyed "group|command", so a name shared by two groups counts twice and a repeat
// within one group counts once.
TEST(GeneratedConfig, GrantsOneHundredAndTwoDistinctShellCommands) {
    std::set<std::string> names;
    for (auto const& grant : generated_config::main_window_grants())
        for (auto command : grant.commands) names.insert(std::string(grant.group) + "|" + std::string(command));
    // The set must hold 102 distinct pairs, and that count must equal what granted_command_count()
    // reports.
    EXPECT_EQ(names.size(), 102u);
    EXPECT_EQ(generated_config::granted_command_count(), 102u);
}

namespace {

// The window shell's own commands by group, as the shell names them; written apart from the grant
// table so that a misspelled grant (which would silently grant nothing) shows as a difference.
const std::map<std::string, std::vector<std::string>> kShellCommandNames = {
    {"app", {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
             "supports_multiple_windows"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
              "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
              "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
              "set_checked", "set_icon"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"resources", {"close"}},
    {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
              "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
              "set_show_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
                "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
                "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
                "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
                "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize", "hide",
                "show", "set_focus", "unminimize"}},
    {"dialog", {"message", "open", "save"}},
    {"autostart", {"enable", "disable", "is_enabled"}},
};

// True only when the group is a key of the map and the command appears in that group's list, found
// by a linear search.
bool known_shell_command(std::string const& group, std::string const& command) {
    auto found = kShellCommandNames.find(group);
    return found != kShellCommandNames.end() &&
           std::find(found->second.begin(), found->second.end(), command) != found->second.end();
}

// "group|command" of every shell command the GTK backend carries out, read from its table's rows.
std::vector<std::string> implemented_shell_commands() {
    // The backend's source file is read at test time from the path that
    // TAVRELIN_WINDOW_COMMANDS_SOURCE names.
    std::string const source = test_env::slurp(TAVRELIN_WINDOW_COMMANDS_SOURCE);
    std::vector<std::string> names;
    // Matches the start of a table row such as {"window|hide", and captures the quoted lower-case
    // group|command pair before the comma and space.
    std::regex compared(R"re(\{"([a-z_]+\|[a-z_]+)", )re");
    for (std::sregex_iterator at(source.begin(), source.end(), compared), end; at != end; ++at)
        names.push_back((*at)[1].str());
    return names;
}

}  // namespace

TEST(GeneratedConfig, EveryGrantIsAKnownShellCommandAndEveryImplementedOneIsGranted) {
    for (auto const& grant : generated_config::main_window_grants())
        for (auto command : grant.commands) {
            SCOPED_TRACE(std::string(grant.group) + "|" + std::string(command));
            EXPECT_TRUE(known_shell_command(std::string(grant.group), std::string(command)))
                << "granted, but the window shell has no such command";
        }

    auto implemented = implemented_shell_commands();
    // Requiring at least 16 matches keeps a regex that finds nothing from letting the loop below
    // pass without checking anything.
    EXPECT_GE(implemented.size(), 16u) << "the backend's commands were not found in " TAVRELIN_WINDOW_COMMANDS_SOURCE;
    // The view label and the window label are both "main", on the app origin: the one caller the
    // grants serve.
    shell::Caller const main{"main", "tavrelin://localhost", "main"};
    for (auto const& name : implemented) {
        SCOPED_TRACE(name);
        // The regex admits exactly one '|', so the text before it is the group and the text after
        // it is the command.
        auto bar = name.find('|');
        EXPECT_TRUE(known_shell_command(name.substr(0, bar), name.substr(bar + 1)));
        // Commands are asked for in the "plugin:group|command" form, and false marks a
        // non-development build.
        EXPECT_TRUE(shell_command_allowed(main, "plugin:" + name, false)) << "implemented but never granted";
    }
}

TEST(GeneratedConfig, PermissionMatrix) {
    struct Case {
        const char* label;
        const char* origin;
        const char* command;
        bool allowed;
    };
    // Rows besides the allowed ones cover a foreign origin, another label, ungranted updater and
    // window commands, malformed names (an extra segment, no command, no "plugin:" prefix) and a
    // plugin with no grants.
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
        // The case's label serves as both the view label and the window label.
        EXPECT_EQ(shell_command_allowed({c.label, c.origin, c.label}, c.command, false), c.allowed);
    }
    // A child view with another label inside window main gets nothing, even on the app origin.
    EXPECT_FALSE(shell_command_allowed({"marketing-browser", "tavrelin://localhost", "main"}, "plugin:event|listen", false));
    // The development server's origin passes only when the third argument says this is a
    // development build.
    EXPECT_TRUE(shell_command_allowed({"main", "http://127.0.0.1:1420", "main"}, "plugin:dialog|open", true));
    EXPECT_FALSE(shell_command_allowed({"main", "http://127.0.0.1:1420", "main"}, "plugin:dialog|open", false));
}
