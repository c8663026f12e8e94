/*
 * Build-time configuration: a strict version parser, assembly of the application Context from
 * constants and build macros, and the allow-list of window-shell commands. The no-argument inner()
 * passes kVersion and the build's dev-server flag to inner(version, dev_server). That overload
 * parses the version, picks the entry URL, decodes the packaged logo into the default icon and
 * builds the updater JSON block. kGrants pairs each group name with its command names.
 * shell_command_allowed checks the caller's labels and origin first, then matches
 * "plugin:group|command" against kGrants.
 */
#include "src/app/generated_config.h"

#include <array>
#include <charconv>

#include "build_config.h"
#include "core/text/text.h"
#include "src/brand/desktop_brand.h"

namespace generated_config {

using tavrelin_core::Result;

// Comes from the build's TAVRELIN_VERSION macro. inner() fails if this text is not exactly three
// dot-separated numbers.
std::string_view const kVersion = TAVRELIN_VERSION;

namespace {

using namespace std::string_view_literals;

// The core default sets plus the single window permissions, dialog:default and autostart:default.
constexpr std::array kApp = {"version"sv, "name"sv, "shell_version"sv, "identifier"sv, "bundle_type"sv,
                             "register_listener"sv, "remove_listener"sv, "supports_multiple_windows"sv};
// Each array lists the commands allowed in one group. A name counts only together with its group,
// so set_icon in kMenu does not allow tray's set_icon.
constexpr std::array kEvent = {"listen"sv, "unlisten"sv, "emit"sv, "emit_to"sv};
constexpr std::array kImage = {"new"sv, "from_bytes"sv, "from_path"sv, "rgba"sv, "size"sv};
constexpr std::array kMenu = {"new"sv, "append"sv, "prepend"sv, "insert"sv, "remove"sv, "remove_at"sv,
                              "items"sv, "get"sv, "popup"sv, "create_default"sv, "set_as_app_menu"sv,
                              "set_as_window_menu"sv, "text"sv, "set_text"sv, "is_enabled"sv, "set_enabled"sv,
                              "set_accelerator"sv, "set_as_windows_menu_for_nsapp"sv,
                              "set_as_help_menu_for_nsapp"sv, "is_checked"sv, "set_checked"sv, "set_icon"sv};
constexpr std::array kPath = {"resolve_directory"sv, "resolve"sv, "normalize"sv, "join"sv,
                              "dirname"sv, "extname"sv, "basename"sv, "is_absolute"sv};
constexpr std::array kResources = {"close"sv};
constexpr std::array kTray = {"new"sv, "get_by_id"sv, "remove_by_id"sv, "set_icon"sv, "set_menu"sv,
                              "set_tooltip"sv, "set_title"sv, "set_visible"sv, "set_temp_dir_path"sv,
                              "set_icon_as_template"sv, "set_icon_with_as_template"sv,
                              "set_show_menu_on_left_click"sv};
constexpr std::array kWebview = {"get_all_webviews"sv, "webview_position"sv, "webview_size"sv,
                                 "internal_toggle_devtools"sv};
constexpr std::array kWindow = {
    "get_all_windows"sv, "scale_factor"sv, "inner_position"sv, "outer_position"sv, "inner_size"sv,
    "outer_size"sv, "is_fullscreen"sv, "is_minimized"sv, "is_maximized"sv, "is_focused"sv, "is_decorated"sv,
    "is_resizable"sv, "is_maximizable"sv, "is_minimizable"sv, "is_closable"sv, "is_visible"sv, "is_enabled"sv,
    "title"sv, "current_monitor"sv, "primary_monitor"sv, "monitor_from_point"sv, "available_monitors"sv,
    "cursor_position"sv, "theme"sv, "is_always_on_top"sv, "activity_name"sv, "scene_identifier"sv,
    "internal_toggle_maximize"sv,
    // The four single permissions.
    "hide"sv, "show"sv, "set_focus"sv, "unminimize"sv};
constexpr std::array kDialog = {"message"sv, "open"sv, "save"sv};
constexpr std::array kAutostart = {"enable"sv, "disable"sv, "is_enabled"sv};

// Group names are compared byte for byte with the text between "plugin:" and "|". A group missing
// from this list admits no command at all.
constexpr std::array kGrants = {
    Grant{"app", kApp},       Grant{"event", kEvent},         Grant{"image", kImage},
    Grant{"menu", kMenu},     Grant{"path", kPath},           Grant{"resources", kResources},
    Grant{"tray", kTray},     Grant{"webview", kWebview},     Grant{"window", kWindow},
    Grant{"dialog", kDialog}, Grant{"autostart", kAutostart},
};

// The only entry placed in the updater block's "endpoints" array.
constexpr std::string_view kPlaceholderEndpoint = "https://updates.tavrelin.invalid/latest.json";

}  // namespace

// Accepts exactly MAJOR.MINOR.PATCH in plain decimal. "1.2.3" parses; "1.2" fails (no second dot);
// "01.2.3" fails (leading zero); "1..3" fails (empty part); "1.2.3-beta" fails (from_chars stops
// before "-beta"); a part too large for unsigned also fails.
Result<Version> parse_version(std::string_view text) {
    Version version;
    unsigned* parts[] = {&version.major, &version.minor, &version.patch};
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        // The first two parts end at the next dot. The third part takes everything left, so any
        // trailing text falls into the patch part and is rejected below.
        auto end = i < 2 ? rest.find('.') : rest.size();
        if (end == std::string_view::npos) return tavrelin_core::fail("invalid version " + std::string(text));
        auto part = rest.substr(0, end);
        bool leading_zero = part.size() > 1 && part[0] == '0';
        auto [ptr, error] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
        if (part.empty() || leading_zero || error != std::errc{} || ptr != part.data() + part.size())
            return tavrelin_core::fail("invalid version " + std::string(text));
        // Removes the part and its dot for the first two parts. After the third part, rest is
        // empty.
        rest.remove_prefix(i < 2 ? end + 1 : end);
    }
    return version;
}

// Builds a Context from the given inputs. dev_server picks the entry page: the dev-server origin
// plus "/" when true, or the app origin plus "/index.html" otherwise. authors is left empty.
Result<Context> inner(std::string_view version_text, bool dev_server) {
    Context context;
    context.product_name = kProductName;
    context.version_text = version_text;
    // Parsing the version is the only step that can fail. Every later field comes from constants.
    context.version = TRY(parse_version(version_text));
    context.identifier = kIdentifier;
    context.package_name = kPackageName;
    context.package_description = kPackageDescription;
    context.dev_server = dev_server;
    context.entry_url = dev_server ? std::string(kDevServerOrigin) + "/" : std::string(kAppOrigin) + "/index.html";
    context.bundle_icons = {"icons/media/icon.png", "icons/media/icon.icns", "icons/media/icon.ico"};
    // A logo that does not decode leaves default_window_icon empty and does not fail the assembly.
    if (auto icon = desktop_brand::logo_image(desktop_brand::packaged_brand().brand.logo_data_url); icon)
        context.default_window_icon = std::move(*icon);
    // The raw bytes of the build-time key text are base64-encoded as they are.
    std::string_view key_text = TAVRELIN_UPDATER_PUBLIC_KEY_TEXT;
    context.updater = {
        {"insecure_transport", false},
        {"endpoints", tavrelin_core::Json::array({kPlaceholderEndpoint})},
        {"pubkey", tavrelin_core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(key_text.data()),
                                                          key_text.size()))},
        {"windows", {{"install_mode", "passive"}}},
    };
    return context;
}

Result<Context> inner() { return inner(kVersion, TAVRELIN_DEV_SERVER); }

std::span<const Grant> main_window_grants() { return kGrants; }

// Counts every entry of every group, so a name listed in two groups counts twice. The current
// lists sum to 102.
std::size_t granted_command_count() {
    std::size_t count = 0;
    for (auto const& grant : kGrants) count += grant.commands.size();
    return count;
}

// Example: a caller labelled main, in window main, on the app origin, asking "plugin:window|hide"
// is allowed. "plugin:window|close", "window|hide" and "plugin:window" are refused. The command is
// everything after the first "|", so "plugin:window|hide|x" is also refused.
bool shell_command_allowed(shell::Caller const& caller, std::string_view name, bool dev_server) {
    // Identity is checked before the name is parsed. Any other web view, any other window or any
    // foreign origin is refused whatever the command.
    if (caller.label != kMainLabel || caller.window_label != kMainLabel || !is_app_origin(caller.origin, dev_server))
        return false;
    constexpr std::string_view kPrefix = "plugin:";
    if (!name.starts_with(kPrefix)) return false;
    name.remove_prefix(kPrefix.size());
    auto bar = name.find('|');
    if (bar == std::string_view::npos) return false;
    auto group = name.substr(0, bar);
    auto command = name.substr(bar + 1);
    for (auto const& grant : kGrants)
        if (grant.group == group)
            for (auto granted : grant.commands)
                if (granted == command) return true;
    return false;
}

bool shell_command_allowed(shell::Caller const& caller, std::string_view name) {
    // Uses the build's dev-server flag, which decides whether the dev-server origin counts as the
    // application's own origin.
    return shell_command_allowed(caller, name, TAVRELIN_DEV_SERVER);
}

}  // namespace generated_config
