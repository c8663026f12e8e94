// The edition's brand: the record and its JSON form, the rules every brand must pass, the logo
// decoded into pixels, the file that keeps the brand chosen by the web interface, and the packaged
// brand in force when there is no valid file. Also the native surfaces built from the brand in
// force: window title, default icon, tray icon with its menu, and the application menu.
//
//     auto brand = desktop_brand::load(state_dir, desktop_brand::kEnterpriseServiceUrl)
//                      .value_or(desktop_brand::packaged_brand());
//     TRY(desktop_brand::validate(candidate, desktop_brand::kEnterpriseServiceUrl));
//     TRY(desktop_brand::save(state_dir, candidate));
//
// Threads: the record, file and logo functions hold no state and may run on any thread. The
// surfaces (menus, icons, the commands of brand_commands.h) are changed on the main thread;
// application_icon may be called from any thread and waits for the main thread's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/guarded.h"
#include "core/base/result.h"
#include "core/text/json.h"
#include "shell/app.h"

namespace desktop_brand {

using tavrelin_core::Json;
using tavrelin_core::Result;

// The brand's colour theme. Equal when both texts are equal byte for byte.
struct ThemePolicy {
    std::string color;  // "#" and six hexadecimal digits
    std::string mode;   // "dark", "light" or "system"

    bool operator==(ThemePolicy const&) const = default;
};

// What the desktop shows.
struct BrandPolicy {
    std::uint8_t schema_version = 1;     // only 1 is valid
    std::string name;                    // window title, tray tooltip and menu name
    std::string logo_data_url;           // empty, or "data:image/png;base64," and the PNG file in base64
    std::optional<ThemePolicy> theme;    // none when the brand has no theme

    bool operator==(BrandPolicy const&) const = default;
};

// The brand in force and the enterprise service it belongs to. Equal when every text is equal
// byte for byte, the versions are equal, and both have no theme or equal themes.
struct StartupBrand {
    std::string enterprise;  // the enterprise service's base URL
    BrandPolicy brand;

    bool operator==(StartupBrand const&) const = default;
};

// The brand held while the application runs: the brand in force, none after a clear. Locked for
// the whole of a brand or language change, so the two never interleave.
struct DesktopBrand {
    static constexpr std::string_view kStateName = "Desktop brand";
    explicit DesktopBrand(std::optional<StartupBrand> brand) : in_force(std::move(brand)) {}
    tavrelin_core::Guarded<std::optional<StartupBrand>> in_force;
};

// The enterprise service of this edition, fixed at build time: an https origin.
extern std::string_view const kEnterpriseServiceUrl;
inline constexpr std::string_view kPackagedName = "Halvesta智能助手";
inline constexpr std::string_view kTrayId = "tavrelin-tray";

inline constexpr std::string_view kFileName = "desktop-brand.json";  // in the state folder
inline constexpr std::uint64_t kMaxFileBytes = 7'010'000;
inline constexpr std::size_t kMaxLogoUrlBytes = 7'000'000;
inline constexpr std::size_t kMaxEnterpriseBytes = 2'048;
inline constexpr std::size_t kMaxNameCharacters = 160;  // Unicode scalar values
inline constexpr std::uint32_t kMaxLogoSide = 512;      // pixels, each side 1 to this
// The chunk data libpng may buffer for one logo; the pixel buffer is counted apart.
inline constexpr std::size_t kPngChunkMemoryLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kLogoPrefix = "data:image/png;base64,";

// The messages of validate and logo_image.
inline constexpr std::string_view kEnterpriseMismatch = "Desktop brand does not match the enterprise service";
inline constexpr std::string_view kNameInvalid = "Desktop brand name is invalid";
inline constexpr std::string_view kThemeInvalid = "Desktop brand theme is invalid";
inline constexpr std::string_view kLogoTooLarge = "Brand logo is too large";
inline constexpr std::string_view kLogoNotPng = "Native brand logos require normalized PNG";
inline constexpr std::string_view kLogoNotNormalized = "Brand logo must be a normalized RGBA PNG up to 512 pixels";

// Compact JSON: no spaces or line breaks, non-ASCII written as UTF-8. Keys in this order:
// enterprise, brand; schema_version, name, logo_data_url, then theme only when there is one;
// color, mode. Invalid UTF-8 in a text is written as U+FFFD.
[[nodiscard]] std::string to_json_text(StartupBrand const& brand);

// Readers of the records from JSON values: an object with its keys in any order (unknown keys
// skipped, every known key required except theme, which may also be null), or an array of the
// values in field order (BrandPolicy takes 3 or 4). Errors are the reader's short English reasons.
[[nodiscard]] Result<ThemePolicy> read_theme_policy(Json const& value);
[[nodiscard]] Result<BrandPolicy> read_brand_policy(Json const& value);
[[nodiscard]] Result<StartupBrand> read_startup_brand(Json const& value);
// One StartupBrand from a whole document: exactly one JSON value with white space around it,
// duplicate keys refused.
[[nodiscard]] Result<StartupBrand> parse_startup_brand(std::string_view text);

// The rules every brand must pass, checked in this order, the first failure being the result: the
// enterprise address parses as an absolute URL (the parser's message); it is http or https, at most
// 2,048 bytes, without credentials, query or fragment, and byte for byte `expected` unless that is
// empty (kEnterpriseMismatch); schema 1 and a name that is valid UTF-8, not blank, at most 160
// characters, without control characters (kNameInvalid); the theme, when present (kThemeInvalid);
// the logo decodes (logo_image's message).
[[nodiscard]] Result<void> validate(StartupBrand const& brand, std::string_view expected);

// The logo of a data URL as RGBA pixels: none for an empty text; kLogoTooLarge from 7,000,001
// bytes on, measured before anything is decoded; kLogoNotPng without the exact PNG prefix; the
// base64 decoder's message ("Invalid symbol 32, offset 5.", "Invalid input length: 7",
// "Invalid last symbol 66, offset 3.", "Invalid padding"); libpng's message for a PNG it cannot
// read, a chunk longer than kPngChunkMemoryLimit included; kLogoNotNormalized unless 8-bit RGBA
// with both sides 1 to 512, checked before the pixel buffer exists; "IDAT: Too much image data"
// when the image data inflates past what the header's rows need, found before the rows are
// decoded and without inflating the surplus. Ancillary chunks are skipped unread; interlaced PNGs
// are de-interlaced.
[[nodiscard]] Result<std::optional<shell::Image>> logo_image(std::string_view data_url);

// The brand kept in `folder` for `expected`: only when kFileName is a regular file (never followed
// through a link or waited on), at most kMaxFileBytes (its size checked before it is read), holds
// one StartupBrand and passes validate. Never fails and never changes the file. A file refused for
// its kind or size (a link, FIFO, folder, device, or over the bound) is named on standard error.
[[nodiscard]] std::optional<StartupBrand> load(std::filesystem::path const& folder, std::string_view expected);

// Keeps `brand` in `folder` (created with missing parents): written to a new 0600 temporary file
// ".tmp" + six letters and digits, flushed, and renamed onto kFileName. Without a brand the file
// is removed; a missing file is success. Errors are the system's text, or "failed to persist
// temporary file: " and the system's text when the rename fails (the temporary file is removed).
[[nodiscard]] Result<void> save(std::filesystem::path const& folder, std::optional<StartupBrand> const& brand);

// The PNG file of the packaged logo (394 x 352, 8-bit RGBA), built into the program.
[[nodiscard]] std::span<const std::uint8_t> packaged_logo();
// kEnterpriseServiceUrl with schema 1, kPackagedName, the packaged logo as a data URL, no theme.
[[nodiscard]] StartupBrand packaged_brand();

// The brand's logo for native surfaces: logo_image of its data URL (none when it has no logo).
[[nodiscard]] Result<std::optional<shell::Image>> native_logo(StartupBrand const& brand);

// The title, tooltip and menu name when no brand is in force.
inline constexpr std::string_view kDefaultTitle = "Halvesta智能助手";

// Messages of the native surfaces and of the commands (brand_commands.h).
using tavrelin_core::kPoisonedLock;
inline constexpr std::string_view kBrandingRequiresMain = "Desktop branding requires the main window";
inline constexpr std::string_view kTrayUnavailable = "Desktop tray is unavailable";
inline constexpr std::string_view kDockPixels = "Invalid Dock icon pixels";
inline constexpr std::string_view kDockRequiresMain = "Dock icon requires the main thread";
inline constexpr std::string_view kDockPngUndecodable = "Dock icon PNG could not be decoded";
inline constexpr std::string_view kClosedChannel = "receiving on a closed channel";
inline constexpr std::string_view kUnsupportedTrayLocale = "Unsupported tray locale";
inline constexpr std::string_view kTrayNotAvailable = "Desktop tray is not available";

// The largest "tray-locale" and "prefs.json" read. The first holds a language tag, the second a
// few preferences; the bounds keep a hostile file from filling memory.
inline constexpr std::uint64_t kTrayLocaleByteLimit = 4096;
inline constexpr std::uint64_t kPrefsByteLimit = 1048576;
inline constexpr std::string_view kTrayLocaleFile = "tray-locale";
inline constexpr std::string_view kPrefsFile = "prefs.json";

// The language of the tray and menus, first found of: TAVRELIN_LANG (when valid UTF-8 and not
// blank, untrimmed), the file "tray-locale" (exactly "zh-CN" or "en-US"), the string "locale" of
// "prefs.json" (when not blank), LANG (even empty), else "en-US". Both files are skipped unless
// they are regular files within their bounds (no link followed, no waiting on a FIFO). Never fails.
[[nodiscard]] std::string preferred_tray_locale();
// Writes "tray-locale" in `state_dir` (created with missing parents), replacing it whole and
// flushed: "zh-CN" when the locale begins with "zh" in any case, else "en-US". A link or special
// file in its place is refused. Errors are the system's text.
[[nodiscard]] Result<void> persist_tray_locale(std::filesystem::path const& state_dir, std::string_view locale);

struct TrayLabels {
    std::string open, new_task, settings, quit;
    bool operator==(TrayLabels const&) const = default;
};
// Chinese when the locale, lower-cased in ASCII, begins with "zh"; English otherwise. The name is
// inserted as given.
[[nodiscard]] TrayLabels tray_labels(std::string_view locale, std::string_view name);

// Four enabled items without separators: open, new_conversation, settings, quit.
[[nodiscard]] shell::Menu tray_menu(std::string_view locale, std::string_view name);

// The menu bar: the submenu "enterprise-app" titled with the name, holding about, separator,
// services, separator, hide, hide others, show all, separator, quit. About and hide are Chinese only
// when the locale's first two bytes are exactly "zh" (case-sensitive); quit follows tray_labels
// (case-insensitive). A Linux window shell's default menu bar is empty, so the submenu is all of it.
[[nodiscard]] shell::Menu application_menu_model(std::string_view locale, std::string_view name);
// Installs application_menu_model in place of the menu bar shown before; the shell's error.
[[nodiscard]] Result<void> application_menu(shell::App& app, std::string_view locale, std::string_view name);

// The built-in 44 x 44 tray glyph, shown as a template (drawn from its alpha channel alone).
inline constexpr std::uint32_t kTrayGlyphSide = 44;
[[nodiscard]] shell::Image const& tray_template_glyph();

struct TrayImage {
    shell::Image image;
    bool is_template = false;
};
// The logo (not a template); else the application's default window icon (not a template); else
// the built-in glyph (a template). Never fails.
[[nodiscard]] TrayImage tray_icon(shell::App const& app, std::optional<shell::Image> const& logo);

// The application icon's canvas: a size x size transparent canvas with the image resized (Lanczos3,
// normalised weights, separable) into the inner box size - 2 * floor(size / 10), keeping its aspect,
// and copied (not blended) at the centre, rounded down. The image must hold width * height * 4 bytes.
[[nodiscard]] shell::Image render_icon_canvas(shell::Image const& image, std::uint32_t size);

// An 8-bit RGBA PNG of the image, libpng's default compression and filters; libpng's message.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_png(shell::Image const& image);

// Sets the application's own icon: the logo rendered at 512 and encoded as PNG (kDockPixels when
// its pixel bytes are short), or none to restore the default. The change runs as a task on the
// main thread: at once when the caller is on it, else queued while the caller waits for the answer
// (kDockRequiresMain, kDockPngUndecodable, the shell's text, or kClosedChannel when the task is
// dropped unrun).
[[nodiscard]] Result<void> application_icon(shell::App& app, std::optional<shell::Image> const& logo);

}  // namespace desktop_brand
