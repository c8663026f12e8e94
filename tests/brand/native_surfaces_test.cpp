// The native surfaces of the brand and the three commands, against the recording shell: menus by
// locale, the tray image, the application icon's render and its hop to the main thread, the brand
// change in its steps, the tray language and the window colours.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/fake_app.h"
#include "src/brand/brand_commands.h"
#include "src/brand/window_appearance.h"
#include "src/brand/desktop_brand.h"
#include "tests/app/invoke_support.h"
#include "tests/brand/png_fixture.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using desktop_brand::BrandPolicy;
using desktop_brand::StartupBrand;
using desktop_brand::ThemePolicy;
using png_fixture::PngShape;
using shell::Json;
using test_env::ScopedEnv;
using test_env::TempDir;

// The name that the title, tooltip and menus fall back to once the brand is cleared. The clearing
// cases compare against it.
constexpr char kDefault[] = "Halvesta智能助手";

using test_env::slurp;

// Builds a width by height image in which every pixel is the given RGBA value. It serves as a logo
// whose colour must survive resampling unchanged.
shell::Image uniform(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> pixel) {
    shell::Image image{width, height, {}};
    // The pixel count is widened to std::size_t before multiplying so that width times height
    // cannot wrap in 32 bits. A 3 x 2 image ends up with 24 bytes.
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) image.rgba.insert(image.rgba.end(), pixel.begin(), pixel.end());
    return image;
}

// ---- labels and menus ----------------------------------------------------------------------------

struct MenuCase {
    // Passed to both menu builders as given. The two flags below record which of the two prefix
    // tests it passes.
    std::string locale;
    // True when the locale starts with "zh" in any letter case, so "ZH-CN" and "Zh-TW" count but
    // "z" and "" do not.
    bool tray_chinese;  // the case-insensitive test: tray items and the quit item
    // True only when the locale starts with lower-case "zh". So "ZH-CN" gets English about and
    // hide items while its tray is Chinese.
    bool about_chinese; // the case-sensitive test: about and hide
};

// Runs each locale through both menu builders and checks ids, kinds, enabled state and texts. The
// name mixes Latin, an underscore and Chinese to show that it is inserted verbatim.
TEST(Menus, FollowTheTwoLocaleTestsWithTheNameAsGiven) {
    MenuCase const cases[] = {
        {"zh-CN", true, true}, {"ZH-CN", true, false}, {"zh_CN.UTF-8", true, true}, {"zh", true, true},
        {"Zh-TW", true, false}, {"en-US", false, false}, {"", false, false}, {"z", false, false},
    };
    std::string const name = "Acme_企业";
    for (auto const& c : cases) {
        SCOPED_TRACE("locale \"" + c.locale + "\"");
        auto tray = desktop_brand::tray_menu(c.locale, name);
        std::vector<std::string> ids, texts;
        for (auto const& item : tray.items) {
            ids.push_back(item.id);
            texts.push_back(item.text);
            EXPECT_EQ(item.kind, shell::MenuItem::Kind::Normal);
            EXPECT_TRUE(item.enabled);
        }
        // The ids are the same in every locale; only the texts change.
        EXPECT_EQ(ids, (std::vector<std::string>{"open", "new_conversation", "settings", "quit"}));
        auto expected_texts = c.tray_chinese
                                  ? std::vector<std::string>{"打开 " + name, "新建任务", "设置", "退出 " + name}
                                  : std::vector<std::string>{"Open " + name, "New task", "Settings", "Quit " + name};
        EXPECT_EQ(texts, expected_texts);

        // The application menu is a single submenu titled with the name.
        auto bar = desktop_brand::application_menu_model(c.locale, name);
        ASSERT_EQ(bar.items.size(), 1u);
        auto const& app = bar.items[0];
        EXPECT_EQ(app.kind, shell::MenuItem::Kind::Submenu);
        EXPECT_EQ(app.id, "enterprise-app");
        EXPECT_EQ(app.text, name);
        EXPECT_TRUE(app.enabled);
        using K = shell::MenuItem::Kind;
        std::vector<K> kinds;
        for (auto const& item : app.children) kinds.push_back(item.kind);
        // The nine children are fixed. Index 0 is about, 4 is hide and 8 is quit, the three whose
        // texts carry the name.
        EXPECT_EQ(kinds, (std::vector<K>{K::About, K::Separator, K::Services, K::Separator, K::Hide, K::HideOthers,
                                         K::ShowAll, K::Separator, K::Quit}));
        EXPECT_EQ(app.children[0].text, (c.about_chinese ? "关于 " : "About ") + name);
        EXPECT_EQ(app.children[0].about_name, name);
        EXPECT_EQ(app.children[4].text, (c.about_chinese ? "隐藏 " : "Hide ") + name);
        // The quit item follows the case-insensitive tray test, not the about test. So "ZH-CN"
        // gives a Chinese quit under an English about.
        EXPECT_EQ(app.children[8].text, (c.tray_chinese ? "退出 " : "Quit ") + name);
    }
}

// application_menu installs the model through the shell. Once the shell's set_app_menu is made to
// fail, it returns that failure's text as its error.
TEST(Menus, ApplicationMenuIsInstalledOrGivesTheShellsError) {
    shell::FakeApp app;
    ASSERT_TRUE(desktop_brand::application_menu(app, "en-US", "Acme").has_value());
    ASSERT_TRUE(app.app_menu().has_value());
    EXPECT_EQ(app.app_menu()->items.at(0).id, "enterprise-app");
    app.fail("set_app_menu", "menu bar refused");
    EXPECT_EQ(desktop_brand::application_menu(app, "en-US", "Acme").error(), "menu bar refused");
}

// ---- tray image ----------------------------------------------------------------------------------

TEST(TrayIcon, IsTheLogoElseTheDefaultWindowIconElseTheTemplateGlyph) {
    // The tray image is chosen in this order: a given logo as is, else the shell's default window
    // icon, else a drawn 44 x 44 template glyph.
    shell::FakeApp app;
    auto logo = uniform(3, 2, {1, 2, 3, 4});
    auto fallback = uniform(5, 5, {9, 9, 9, 255});

    auto with_logo = desktop_brand::tray_icon(app, logo);
    EXPECT_EQ(with_logo.image.rgba, logo.rgba);
    EXPECT_FALSE(with_logo.is_template);

    // With no logo and no default window icon yet, the glyph is returned. 44 x 44 pixels at 4
    // bytes each make the 7744 bytes checked below.
    auto glyph = desktop_brand::tray_icon(app, std::nullopt);
    EXPECT_TRUE(glyph.is_template);
    EXPECT_EQ(glyph.image.width, 44u);
    EXPECT_EQ(glyph.image.height, 44u);
    EXPECT_EQ(glyph.image.rgba.size(), 7744u);
    bool some_opaque = false, some_clear = false;
    // Starting at index 3 and stepping by 4 visits only the alpha bytes. The glyph must have both
    // fully opaque and fully clear pixels.
    for (std::size_t i = 3; i < glyph.image.rgba.size(); i += 4) {
        some_opaque |= glyph.image.rgba[i] == 255;
        some_clear |= glyph.image.rgba[i] == 0;
    }
    EXPECT_TRUE(some_opaque && some_clear) << "a mark drawn in the alpha channel";

    // Once a default window icon exists it wins over the glyph and is not marked as a template.
    app.set_default_window_icon(fallback);
    auto from_config = desktop_brand::tray_icon(app, std::nullopt);
    EXPECT_EQ(from_config.image.width, 5u);
    EXPECT_FALSE(from_config.is_template);
}

// ---- render geometry -----------------------------------------------------------------------------

struct Box {
    // A pixel rectangle given by its top-left corner and its size.
    std::uint32_t x, y, width, height;
};

// The smallest box holding every pixel that is not fully transparent black.
Box painted_box(shell::Image const& canvas) {
    // Starts with an inverted box: left and top at the far edges, right and bottom at 0. Each
    // painted pixel widens it, and right and bottom are exclusive.
    std::uint32_t left = canvas.width, top = canvas.height, right = 0, bottom = 0;
    for (std::uint32_t y = 0; y < canvas.height; ++y)
        for (std::uint32_t x = 0; x < canvas.width; ++x) {
            auto const* p = &canvas.rgba[(std::size_t{y} * canvas.width + x) * 4];
            // A pixel counts as painted if any of its four channels is non-zero.
            if (p[0] || p[1] || p[2] || p[3]) {
                left = std::min(left, x), top = std::min(top, y);
                right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
            }
        }
    // right stays 0 only when no pixel was painted, since a painted pixel at x sets it to at least
    // x + 1. That case gives an empty box at the origin.
    if (right == 0) return {0, 0, 0, 0};
    return {left, top, right - left, bottom - top};
}

// The logo size fed to the render and the exact box expected on the canvas.
struct RenderCase {
    std::uint32_t width, height;
    Box box;  // where the resized logo lands on the 512 x 512 canvas
};

// The logo is scaled to fit a square inner area and centred, with a margin of a tenth of the
// canvas on each side. For 512 the margin is 512 / 10 = 51.2, taken as 51, which leaves 512 - 2 *
// 51 = 410.
TEST(Render, PlacesTheResizedLogoExactlyAndKeepsAUniformLogoUniform) {
    // Worked case: 394 x 352 scales by 410 / 394, so its height is 352 * 410 / 394 = 366.3, taken
    // as 366, and its top is (512 - 366) / 2 = 73. A 1 x 512 logo keeps one column at x = (512 -
    // 1) / 2 = 255.
    RenderCase const cases[] = {
        {394, 352, {51, 73, 410, 366}},  // the packaged logo's shape
        {1, 1, {51, 51, 410, 410}},
        {512, 1, {51, 255, 410, 1}},
        {1, 512, {255, 51, 1, 410}},
        {512, 512, {51, 51, 410, 410}},
        {3, 2, {51, 119, 410, 273}},     // 273.33 rounds down
        {2, 3, {119, 51, 273, 410}},
    };
    // Fully opaque, so resampling a uniform image must reproduce these exact bytes everywhere
    // inside the box.
    std::array<std::uint8_t, 4> const colour{200, 30, 90, 255};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto canvas = desktop_brand::render_icon_canvas(uniform(c.width, c.height, colour), 512);
        ASSERT_EQ(canvas.width, 512u);
        ASSERT_EQ(canvas.height, 512u);
        ASSERT_EQ(canvas.rgba.size(), 512u * 512u * 4u);
        auto box = painted_box(canvas);
        EXPECT_EQ(box.x, c.box.x);
        EXPECT_EQ(box.y, c.box.y);
        EXPECT_EQ(box.width, c.box.width);
        EXPECT_EQ(box.height, c.box.height);
        // Inside the box every pixel is exactly the logo's colour; outside, all four channels 0.
        std::size_t inside_off = 0, outside_off = 0;
        // Scans the whole canvas and counts the pixels that break the rule: inside but not equal
        // to the colour, or outside but not all zero.
        for (std::uint32_t y = 0; y < 512; ++y)
            for (std::uint32_t x = 0; x < 512; ++x) {
                auto const* p = &canvas.rgba[(std::size_t{y} * 512 + x) * 4];
                bool inside = x >= c.box.x && x < c.box.x + c.box.width && y >= c.box.y && y < c.box.y + c.box.height;
                if (inside) inside_off += !(p[0] == colour[0] && p[1] == colour[1] && p[2] == colour[2] && p[3] == colour[3]);
                else outside_off += (p[0] | p[1] | p[2] | p[3]) != 0;
            }
        EXPECT_EQ(inside_off, 0u);
        EXPECT_EQ(outside_off, 0u);
    }
}

// On a 64 canvas, 64 / 10 = 6.4 gives a margin of 6. A square 10 x 10 logo then fills 64 - 2 * 6 =
// 52 pixels.
TEST(Render, OtherCanvasSizesUseTheirOwnTenthAsMargin) {
    auto canvas = desktop_brand::render_icon_canvas(uniform(10, 10, {1, 1, 1, 1}), 64);
    auto box = painted_box(canvas);
    EXPECT_EQ(box.x, 6u);  // 64 - 2 * 6 = 52
    EXPECT_EQ(box.width, 52u);
}

// A 4 x 1 image of two black and two white opaque pixels is stretched to 410 wide. Nearest-pixel
// copying would give one jump; many in-between values show a filtered resample.
TEST(Render, ResamplesWithLanczosLobesRatherThanCopyingNearestPixels) {
    // A hard black-to-white edge: the transition spans many pixels, and with three lobes even the
    // outermost output pixels take a little of the far side.
    shell::Image edge{4, 1, {0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255}};
    auto canvas = desktop_brand::render_icon_canvas(edge, 512);
    // Row 255 lies inside the logo's band: 410 / 4 = 102.5 rows, rounded to 103, centred from (512
    // - 103) / 2 = 204.
    std::uint32_t const y = 255;
    std::vector<int> row;
    // Reads only the red channel of the 410 columns from the margin at 51 to column 460.
    for (std::uint32_t x = 51; x < 461; ++x) row.push_back(canvas.rgba[(std::size_t{y} * 512 + x) * 4]);
    int between = 0;
    for (int value : row) between += value > 0 && value < 255;
    EXPECT_GT(between, 1) << "a smooth transition";
    EXPECT_GT(between, 100);
    // The ends stay within 32 of pure black and pure white respectively.
    EXPECT_LT(row.front(), 32);
    EXPECT_GT(row.back(), 223);
    // The 4 x 1 logo becomes 410 x 103 and is symmetric about the edge.
    for (std::size_t x = 0; x < row.size(); ++x) EXPECT_NEAR(row[x], 255 - row[row.size() - 1 - x], 1) << x;
}

// Renders a 1200 x 700 noisy logo to 512 and reduces it to a 64-bit digest that must equal a fixed
// value, so any change in the resampler's output bytes shows.
TEST(Render, ALargeNoisyLogoGivesTheSameBytesAsEver) {
    // Large enough to be resampled in bands on several threads; the digest is of the render made
    // one row after the other, so a band that is missed, repeated or computed differently shows.
    shell::Image noise{1200, 700, std::vector<std::uint8_t>(std::size_t{1200} * 700 * 4)};
    // A linear congruential generator with a fixed seed gives the same noise on every run. Its top
    // byte fills each channel in turn.
    std::uint32_t state = 12345;
    for (auto& byte : noise.rgba) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    auto canvas = desktop_brand::render_icon_canvas(noise, 512);
    // The digest folds every canvas byte in order, so a change in position shows as well as a
    // change in value.
    std::uint64_t digest = 1469598103934665603ull;  // FNV-1a
    for (auto byte : canvas.rgba) digest = (digest ^ byte) * 1099511628211ull;
    EXPECT_EQ(digest, 39902886683213700ull);
}

// encode_png turns an RGBA canvas into PNG bytes. Wrapping them as a data URL and reading them
// back with logo_image must give the same size and pixels.
TEST(EncodePng, WritesAn8BitRgbaPngThatTheBrandReaderDecodesBack) {
    // logo_image returns a result holding an optional image, hence the two levels checked below.
    auto packaged = desktop_brand::logo_image(desktop_brand::packaged_brand().brand.logo_data_url);
    ASSERT_TRUE(packaged.has_value() && packaged->has_value());
    auto canvas = desktop_brand::render_icon_canvas(**packaged, 512);
    auto png = desktop_brand::encode_png(canvas);
    ASSERT_TRUE(png.has_value()) << png.error();
    auto back = desktop_brand::logo_image(png_fixture::data_url(*png));
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->width, 512u);
    EXPECT_EQ((*back)->rgba, canvas.rgba);
    // A 2 x 2 image needs 16 bytes, so a 3-byte buffer is refused.
    EXPECT_FALSE(desktop_brand::encode_png(shell::Image{2, 2, {1, 2, 3}}).has_value());
}

// ---- the application icon ------------------------------------------------------------------------

TEST(ApplicationIcon, OnTheMainThreadRunsAtOnceWithThe512Png) {
    // On this FakeApp the calling thread is the main thread, so the icon is set directly and
    // nothing is queued.
    shell::FakeApp app;
    // Any logo is rendered onto a 512 x 512 canvas, whatever its own size, hence the size in the
    // journal entry.
    auto done = desktop_brand::application_icon(app, uniform(394, 352, {10, 20, 30, 255}));
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(app.journal(), (std::vector<std::string>{"app_icon:512x512"}));
    EXPECT_EQ(app.queued(), 0u);
    // Passing no logo clears the application icon, which the journal records as "none".
    ASSERT_TRUE(desktop_brand::application_icon(app, std::nullopt).has_value());
    EXPECT_EQ(app.journal().back(), "app_icon:none");
}

// The buffer is compared with the size the dimensions need before the shell is touched. A 4 x 4
// image needs 64 bytes, so 63 fails.
TEST(ApplicationIcon, RefusesAShortPixelBufferBeforeAnythingElse) {
    shell::FakeApp app;
    shell::Image short_logo{4, 4, std::vector<std::uint8_t>(63, 1)};
    EXPECT_EQ(desktop_brand::application_icon(app, short_logo).error(), "Invalid Dock icon pixels");
    // Four times 0xFFFFFFFF squared does not fit in 64 bits. It is refused with the same message
    // rather than being read as some small size.
    shell::Image huge{0xFFFFFFFF, 0xFFFFFFFF, std::vector<std::uint8_t>(4, 1)};  // the product overflows
    EXPECT_EQ(desktop_brand::application_icon(app, huge).error(), "Invalid Dock icon pixels");
    EXPECT_TRUE(app.journal().empty());
}

// From another thread the call posts a task to the main thread and blocks until that task sends
// back its result.
TEST(ApplicationIcon, FromAWorkerIsMarshalledToTheMainThreadAndWaitsForItsAnswer) {
    shell::FakeApp app;
    std::optional<tavrelin_core::Result<void>> result;
    std::jthread worker([&] { result = desktop_brand::application_icon(app, uniform(2, 2, {1, 2, 3, 4})); });
    // Waits until the worker's task is queued, since the worker thread may not have reached the
    // call yet.
    ASSERT_TRUE(test_env::eventually([&] { return app.queued() > 0; })) << "the worker posted no task";
    EXPECT_TRUE(app.journal().empty()) << "nothing happens before the main thread runs the task";
    // This thread acts as the main thread and runs the queued task, which unblocks the worker.
    app.run_pending();
    worker.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(app.journal(), (std::vector<std::string>{"app_icon:512x512"}));
}

// If the shell discards the posted task, the worker's wait ends with the closed-channel error
// instead of hanging.
TEST(ApplicationIcon, ATaskDroppedUnrunAnswersAClosedChannel) {
    shell::FakeApp app;
    std::optional<tavrelin_core::Result<void>> result;
    std::jthread worker([&] { result = desktop_brand::application_icon(app, std::nullopt); });
    ASSERT_TRUE(test_env::eventually([&] { return app.queued() > 0; })) << "the worker posted no task";
    app.drop_pending();
    worker.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error(), "receiving on a closed channel");
}

// When the shell's app_icon fails, an image is reported as a decode failure whatever the shell
// said. Clearing with no image passes the shell's own text through.
TEST(ApplicationIcon, APngTheShellCannotDecodeAndAShellErrorAreReported) {
    shell::FakeApp app;
    app.fail("app_icon", "icon refused");
    EXPECT_EQ(desktop_brand::application_icon(app, uniform(1, 1, {1, 1, 1, 1})).error(),
              "Dock icon PNG could not be decoded");
    EXPECT_EQ(desktop_brand::application_icon(app, std::nullopt).error(), "icon refused");
}

// ---- the commands against the recording shell ------------------------------------------------

constexpr commands::ArgSpec kBrandArgs[] = {{"enterprise", commands::ArgType::Text},
                                            {"brand", commands::ArgType::OptionalObject}};
// The single argument of set_tray_locale.
constexpr commands::ArgSpec kLocaleArgs[] = {{"locale", commands::ArgType::Text}};
// set_window_appearance takes a flag and two colour texts.
constexpr commands::ArgSpec kAppearanceArgs[] = {{"dark", commands::ArgType::Bool},
                                                 {"background", commands::ArgType::Text},
                                                 {"foreground", commands::ArgType::Text}};
// As the program's table has them: on the blocking pool, one queue for both (the recording shell's
// manual executor runs blocking work at once on the calling thread).
commands::RowQueue g_brand_changes;
// Both brand commands share this queue. So in the off-main-thread case a locale change sent after
// a brand change is handled after it.
constexpr commands::CommandEntry kSetBrand{"set_desktop_brand", commands::Mode::Blocking, kBrandArgs,
                                           brand_commands::set_desktop_brand, &g_brand_changes};
constexpr commands::CommandEntry kSetLocale{"set_tray_locale", commands::Mode::Blocking, kLocaleArgs,
                                            brand_commands::set_tray_locale, &g_brand_changes};
// Sync and without a queue, so it answers on the calling thread.
constexpr commands::CommandEntry kSetAppearance{"set_window_appearance", commands::Mode::Sync, kAppearanceArgs,
                                                window_appearance::set_window_appearance};

// The enterprise service URL that a non-null brand's enterprise text must match.
std::string own_enterprise() { return std::string(desktop_brand::kEnterpriseServiceUrl); }

// Builds the object form of a brand policy. The logo defaults to empty text, and the theme key is
// added only when a theme is given.
Json policy_json(std::string name, std::string logo = "", std::optional<ThemePolicy> theme = std::nullopt) {
    Json policy{{"schema_version", 1}, {"name", std::move(name)}, {"logo_data_url", std::move(logo)}};
    if (theme) policy["theme"] = Json{{"color", theme->color}, {"mode", theme->mode}};
    return policy;
}

// The application after start-up: main window, tray, the brand in force registered; the journal
// cleared so a test sees only what its command did.
class BrandScene : public testing::Test {
protected:
    // Holds the state folder; TAVRELIN_STATE_DIR points the brand and locale files into it.
    TempDir m_state;
    ScopedEnv m_state_env{"TAVRELIN_STATE_DIR", m_state.path().string()};
    // Unset, so the language comes from LANG, en-US, and the menus start in English.
    ScopedEnv m_lang{"TAVRELIN_LANG", std::nullopt};
    ScopedEnv m_posix_lang{"LANG", "en-US"};
    shell::FakeApp m_app;
    std::shared_ptr<desktop_brand::DesktopBrand> m_brand;
    // The brand registered at start-up, with no logo and no theme. Refusal cases compare the state
    // against it.
    StartupBrand m_start{own_enterprise(), {1, "Start 品牌", "", std::nullopt}};

    void SetUp() override {
        // The shared holder is managed by the shell so that the commands can look it up.
        m_brand = std::make_shared<desktop_brand::DesktopBrand>(m_start);
        m_app.state().manage(m_brand);
        ASSERT_TRUE(m_app.create_window({.label = "main", .content = {}, .title = "Start 品牌"}).has_value());
        shell::TraySettings tray;
        tray.id = "tavrelin-tray";
        tray.tooltip = "Start 品牌";
        ASSERT_TRUE(m_app.create_tray(tray).has_value());
        // Otherwise the setup calls would appear in every case's journal.
        m_app.clear_journal();
    }

    // Dispatches a command as if it came from the web view with this label and returns the one
    // reply it produced. The guard refuses any label but "main".
    shell::Reply call(commands::CommandEntry const& entry, Json args, std::string label = "main") {
        auto captured = std::make_shared<test_support::Captured>();
        auto invocation = test_support::invocation(m_app, std::string(entry.name), std::move(args), captured, label);
        // Through the caller guard, as the program calls.
        (void)native_invoke::main_only([&entry](shell::Invocation& admitted) {
            commands::dispatch_entry(entry, admitted);
            return true;
        })(invocation);
        // Every path through a command must answer exactly once.
        EXPECT_EQ(captured->count(), 1u);
        return captured->only();
    }

    // A copy of the brand in force, taken under the holder's lock; nullopt after a clear.
    std::optional<StartupBrand> in_force() {
        return m_brand->in_force.with_lock([](auto const& held) { return held; });
    }
    fs::path brand_file() const { return m_state.path() / "desktop-brand.json"; }
    fs::path locale_file() const { return m_state.path() / "tray-locale"; }
};

// Checks for an error reply whose value is exactly the given text.
void expect_error(shell::Reply const& reply, std::string const& text) {
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Error);
    EXPECT_EQ(reply.value, Json(text));
}

// A brand change sets title, window icon, app icon, tray image, tooltip, tray menu and application
// menu in that order. It then writes the file with mode 0600, then stores the new state.
TEST_F(BrandScene, ANewBrandReachesEverySurfaceInOrderThenTheFileThenTheState) {
    auto logo = png_fixture::data_url(png_fixture::encode(PngShape{3, 2}));
    // Trailing slashes on the enterprise text are removed before it is compared with the service,
    // so the appended "///" still matches.
    auto reply = call(kSetBrand, Json{{"enterprise", own_enterprise() + "///"},
                                      {"brand", policy_json("Acme_企业", logo, ThemePolicy{"#112233", "dark"})}});
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Value) << reply.value;
    EXPECT_EQ(reply.value, Json(nullptr));
    // The window and tray icons keep the 3 x 2 logo size, while the application icon is rendered
    // at 512 x 512.
    EXPECT_EQ(m_app.journal(), (std::vector<std::string>{"set_title:main:Acme_企业", "set_icon:main:3x2",
                                                         "app_icon:512x512", "tray_image:tavrelin-tray:3x2",
                                                         "tray_tooltip:tavrelin-tray:Acme_企业",
                                                         "tray_menu:tavrelin-tray", "set_app_menu"}));
    EXPECT_EQ(m_app.fake_tray("tavrelin-tray")->settings().menu.items[0].text, "Open Acme_企业");
    EXPECT_EQ(m_app.app_menu()->items[0].text, "Acme_企业");
    // The stored state keeps the enterprise without the trailing slashes.
    StartupBrand expected{own_enterprise(), {1, "Acme_企业", logo, ThemePolicy{"#112233", "dark"}}};
    EXPECT_EQ(in_force(), expected);
    EXPECT_EQ(slurp(brand_file()), desktop_brand::to_json_text(expected));
    struct stat info {};
    ASSERT_EQ(::stat(brand_file().c_str(), &info), 0);
    // Only the owner may read or write the brand file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The brand argument may also be an array read in order as schema version, name and logo. Too
// short an array, or a plain string, fails with a message naming the `brand` key.
TEST_F(BrandScene, ThePolicyMayComeInPositionalFormAndAnUnreadableOneNamesTheKey) {
    auto reply = call(kSetBrand, Json{{"enterprise", own_enterprise()}, {"brand", Json::array({1, "Acme", ""})}});
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Value) << reply.value;
    EXPECT_EQ(in_force()->brand.name, "Acme");
    m_app.clear_journal();
    // Lacks the logo element, so it cannot be read.
    auto refused = call(kSetBrand, Json{{"enterprise", own_enterprise()}, {"brand", Json::array({1, "Acme"})}});
    ASSERT_EQ(refused.kind, shell::Reply::Kind::Error);
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid args `brand` for command `set_desktop_brand`: "))
        << refused.value;
    auto text = call(kSetBrand, Json{{"enterprise", own_enterprise()}, {"brand", "text"}});
    EXPECT_EQ(text.value, Json("invalid args `brand` for command `set_desktop_brand`: invalid type: string, expected an object"));
    // Unreadable arguments are refused before any surface is touched.
    EXPECT_TRUE(m_app.journal().empty());
}

TEST_F(BrandScene, TheMenusTakeTheLanguageInForceAtTheTimeOfTheChange) {
    ScopedEnv lang("TAVRELIN_LANG", "zh-CN");
    ASSERT_EQ(call(kSetBrand, Json{{"enterprise", own_enterprise()}, {"brand", policy_json("Acme")}}).kind,
              shell::Reply::Kind::Value);
    EXPECT_EQ(m_app.fake_tray("tavrelin-tray")->settings().menu.items[3].text, "退出 Acme");
    EXPECT_EQ(m_app.app_menu()->items[0].children[0].text, "关于 Acme");
}

struct RefusedCase {
    std::string what;
    std::string label;
    Json args;
    std::string error;
};

// Each refusal here comes before any surface or the file is touched. So the journal stays empty,
// and state and file match the start.
TEST_F(BrandScene, RefusalsBeforeTheLockTouchNothing) {
    std::string const own = own_enterprise();
    RefusedCase const cases[] = {
        {"another web view, valid brand", "contract-portal", Json{{"enterprise", own}, {"brand", policy_json("Acme")}},
         std::string(native_invoke::kRemoteRefused)},
        {"another web view, invalid brand", "contract-portal", Json{{"enterprise", "nonsense"}, {"brand", policy_json("")}},
         std::string(native_invoke::kRemoteRefused)},
        {"another web view, clearing", "probe", Json{{"enterprise", ""}, {"brand", nullptr}},
         std::string(native_invoke::kRemoteRefused)},
        {"another service", "main", Json{{"enterprise", "https://other.example"}, {"brand", policy_json("Acme")}},
         "Desktop brand does not match the enterprise service"},
        {"only slashes", "main", Json{{"enterprise", "///"}, {"brand", policy_json("Acme")}}, "Bad scheme"},
        {"blank name", "main", Json{{"enterprise", own}, {"brand", policy_json("   ")}}, "Desktop brand name is invalid"},
        {"bad theme", "main", Json{{"enterprise", own}, {"brand", policy_json("Acme", "", ThemePolicy{"#FFF", "dark"})}},
         "Desktop brand theme is invalid"},
        {"a JPEG logo", "main", Json{{"enterprise", own}, {"brand", policy_json("Acme", "data:image/jpeg;base64,AAAA")}},
         "Native brand logos require normalized PNG"},
        {"an RGB logo", "main",
         Json{{"enterprise", own},
              {"brand", policy_json("Acme", png_fixture::data_url(png_fixture::encode(PngShape{2, 2, PNG_COLOR_TYPE_RGB})))}},
         "Brand logo must be a normalized RGBA PNG up to 512 pixels"},
    };
    // Saving a file first shows that refusals neither rewrite nor remove it.
    ASSERT_TRUE(desktop_brand::save(m_state.path(), m_start).has_value());
    auto const before = slurp(brand_file());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Calls from another web view are refused by the guard whatever their arguments, even a
        // clear.
        expect_error(call(kSetBrand, c.args, c.label), c.error);
        EXPECT_TRUE(m_app.journal().empty());
        EXPECT_EQ(in_force(), m_start);
        EXPECT_EQ(slurp(brand_file()), before);
    }
}

// Sending the brand already in force returns a value with no shell call and no write.
TEST_F(BrandScene, TheBrandInForceSentAgainMakesNoCallAndLeavesTheFileAlone) {
    ASSERT_TRUE(desktop_brand::save(m_state.path(), m_start).has_value());
    struct stat before {};
    ASSERT_EQ(::stat(brand_file().c_str(), &before), 0);
    // Trailing slashes are stripped first, so this is the brand in force byte for byte.
    auto reply = call(kSetBrand, Json{{"enterprise", own_enterprise() + "/"}, {"brand", policy_json("Start 品牌")}});
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Value);
    EXPECT_TRUE(m_app.journal().empty());
    struct stat after {};
    ASSERT_EQ(::stat(brand_file().c_str(), &after), 0);
    // A rewrite would replace the file and change its inode or modification time. Equal values
    // show it was left alone.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// Clearing puts the default name and the shell's default window icon on each surface, removes the
// file and sets the state to none.
TEST_F(BrandScene, ClearingShowsTheDefaultsRemovesTheFileAndASecondClearDoesNothing) {
    ASSERT_TRUE(desktop_brand::save(m_state.path(), m_start).has_value());
    auto fallback = uniform(8, 8, {5, 5, 5, 255});
    m_app.set_default_window_icon(fallback);
    // With a null brand any enterprise text is accepted, even a malformed one.
    auto reply = call(kSetBrand, Json{{"enterprise", "::not a url::"}, {"brand", nullptr}});
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Value) << reply.value;
    EXPECT_EQ(m_app.journal(),
              (std::vector<std::string>{"set_title:main:Halvesta智能助手", "set_icon:main:8x8", "app_icon:none",
                                        "tray_image:tavrelin-tray:8x8", "tray_tooltip:tavrelin-tray:Halvesta智能助手",
                                        "tray_menu:tavrelin-tray", "set_app_menu"}));
    EXPECT_EQ(m_app.fake_tray("tavrelin-tray")->settings().menu.items[0].text, std::string("Open ") + kDefault);
    EXPECT_FALSE(fs::exists(brand_file()));
    EXPECT_EQ(in_force(), std::nullopt);

    m_app.clear_journal();
    // The brand is already cleared, so the second clear has nothing to apply and calls nothing.
    EXPECT_EQ(call(kSetBrand, Json{{"enterprise", ""}}).kind, shell::Reply::Kind::Value);  // brand absent: null
    EXPECT_TRUE(m_app.journal().empty());
}

// With no default window icon, the window icon is left as it is (no set_icon) and the tray shows
// the 44 x 44 template glyph.
TEST_F(BrandScene, ClearingWithoutADefaultIconLeavesTheWindowIconAndShowsTheGlyph) {
    ASSERT_EQ(call(kSetBrand, Json{{"enterprise", ""}, {"brand", nullptr}}).kind, shell::Reply::Kind::Value);
    EXPECT_EQ(m_app.journal(),
              (std::vector<std::string>{"set_title:main:Halvesta智能助手", "app_icon:none",
                                        "tray_image:tavrelin-tray:44x44:template",
                                        "tray_tooltip:tavrelin-tray:Halvesta智能助手", "tray_menu:tavrelin-tray",
                                        "set_app_menu"}));
}

// The tray's absence is found after the window title and icon are set but before the application
// icon. The change ends there, and what was already done stays.
TEST_F(BrandScene, AMissingTrayFailsAfterTitleAndIconAndKeepsTheOldFileAndState) {
    ASSERT_TRUE(desktop_brand::save(m_state.path(), m_start).has_value());
    auto const before = slurp(brand_file());
    m_app.remove_tray("tavrelin-tray");
    auto logo = png_fixture::data_url(png_fixture::encode(PngShape{4, 4}));
    expect_error(call(kSetBrand, Json{{"enterprise", own_enterprise()}, {"brand", policy_json("Acme", logo)}}),
                 "Desktop tray is unavailable");
    // The application icon is never reached.
    EXPECT_EQ(m_app.journal(), (std::vector<std::string>{"set_title:main:Acme", "set_icon:main:4x4"}));
    EXPECT_EQ(m_app.fake_window("main")->settings().title, "Acme") << "nothing is undone";
    EXPECT_EQ(slurp(brand_file()), before);
    EXPECT_EQ(in_force(), m_start);
}

// One shell operation made to fail, and what the change must report.
struct LaterFailure {
    std::string op;  // the journal op made to fail
    std::string error;
    std::size_t calls;  // journal entries made, the failing one included
};

// A failure at any surface stops the change: earlier surfaces stay changed and later ones are not
// called. Neither the file nor the state is written.
TEST_F(BrandScene, ALaterSurfaceFailureIsTheAnswerAndNothingIsUndone) {
    LaterFailure const cases[] = {
        {"set_title", "title refused", 1}, {"set_icon", "icon refused", 2},
        {"app_icon", "Dock icon PNG could not be decoded", 3}, {"tray_image", "image refused", 4},
        {"tray_tooltip", "tooltip refused", 5}, {"tray_menu", "menu refused", 6}, {"set_app_menu", "bar refused", 7},
    };
    auto logo = png_fixture::data_url(png_fixture::encode(PngShape{2, 2}));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.op);
        // A fresh app per case so each journal starts empty; the fixture's window and tray are not
        // used here.
        shell::FakeApp app;
        app.state().manage(std::make_shared<desktop_brand::DesktopBrand>(m_start));
        ASSERT_TRUE(app.create_window({.label = "main", .content = {}, .title = "Start"}).has_value());
        ASSERT_TRUE(app.create_tray({.id = "tavrelin-tray"}).has_value());
        app.clear_journal();
        // The application icon's failure is reported as a decode failure, so the shell's own text
        // is not what the case expects.
        app.fail(c.op, c.op == "app_icon" ? "shell text" : c.error);
        auto* holder = app.state().get<desktop_brand::DesktopBrand>();
        // Called directly, without argument parsing, with a caller description and the state
        // folder.
        auto done = brand_commands::change_desktop_brand(app, *holder, {"main", "tavrelin://localhost", "main"},
                                                        own_enterprise(), BrandPolicy{1, "Acme", logo, std::nullopt},
                                                        m_state.path());
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(app.journal().size(), c.calls);
        // The fixture never saved a file, so its absence shows the failed change wrote none.
        EXPECT_FALSE(fs::exists(brand_file()));
        EXPECT_EQ(holder->in_force.with_lock([](auto const& held) { return held; }), m_start);
    }
}

// The file is written after every surface. When the write fails, all surfaces have changed, but
// the state in force stays the start-up brand.
TEST_F(BrandScene, AFileThatCannotBeWrittenKeepsTheOldStateAfterEverySurfaceChanged) {
    fs::create_directories(brand_file());  // a folder in the file's place: the rename fails
    auto reply = call(kSetBrand, Json{{"enterprise", own_enterprise()}, {"brand", policy_json("Acme")}});
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Error);
    EXPECT_TRUE(reply.value.get<std::string>().starts_with("failed to persist temporary file: ")) << reply.value;
    EXPECT_EQ(m_app.journal().back(), "set_app_menu");
    EXPECT_EQ(in_force(), m_start);
}

// Throwing inside with_lock leaves the lock poisoned. Both commands that take it later answer with
// this message and touch no surface.
TEST_F(BrandScene, APoisonedLockIsAnsweredWithItsMessage) {
    try {
        m_brand->in_force.with_lock([](auto&) { throw std::runtime_error("failed inside"); });
    } catch (std::runtime_error const&) {
    }
    expect_error(call(kSetBrand, Json{{"enterprise", own_enterprise()}, {"brand", policy_json("Acme")}}),
                 "poisoned lock: another task failed inside");
    expect_error(call(kSetLocale, Json{{"locale", "zh-CN"}}), "poisoned lock: another task failed inside");
    EXPECT_TRUE(m_app.journal().empty());
}

// An app with no DesktopBrand managed: the command answers with an error instead of failing on a
// missing holder.
TEST_F(BrandScene, WithoutTheStateRegisteredTheCommandsSaySo) {
    shell::FakeApp bare;
    auto captured = std::make_shared<test_support::Captured>();
    auto invocation = test_support::invocation(bare, "set_tray_locale", Json{{"locale", "en-US"}}, captured);
    // Dispatched straight, without the guard, so the call reaches the state lookup.
    commands::dispatch_entry(kSetLocale, invocation);
    EXPECT_EQ(captured->only().value, Json("Desktop brand state is unavailable"));
}

// ---- tray language -------------------------------------------------------------------------------

TEST_F(BrandScene, SetTrayLocaleRebuildsBothMenusWithTheNameInForceAndKeepsTheLocale) {
    // Rebuilds the tray and application menus for the new locale with the name in force, and
    // returns true. It writes the locale to the tray-locale file, which preferred_tray_locale then
    // reads back because TAVRELIN_LANG is unset.
    auto reply = call(kSetLocale, Json{{"locale", "zh-CN"}});
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Value) << reply.value;
    EXPECT_EQ(reply.value, Json(true));
    // Only the two menus change; title and icons are not touched.
    EXPECT_EQ(m_app.journal(), (std::vector<std::string>{"tray_menu:tavrelin-tray", "set_app_menu"}));
    std::vector<std::string> texts;
    for (auto const& item : m_app.fake_tray("tavrelin-tray")->settings().menu.items) texts.push_back(item.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"打开 Start 品牌", "新建任务", "设置", "退出 Start 品牌"}));
    auto const bar = m_app.app_menu()->items[0].children;
    EXPECT_EQ(bar[0].text, "关于 Start 品牌");
    EXPECT_EQ(bar[4].text, "隐藏 Start 品牌");
    EXPECT_EQ(bar[8].text, "退出 Start 品牌");
    EXPECT_EQ(slurp(locale_file()), "zh-CN");
    EXPECT_EQ(desktop_brand::preferred_tray_locale(), "zh-CN");

    // After a clear the name is the default one.
    ASSERT_EQ(call(kSetBrand, Json{{"enterprise", ""}, {"brand", nullptr}}).kind, shell::Reply::Kind::Value);
    m_app.clear_journal();
    // After the clear the name in force is the default one.
    ASSERT_EQ(call(kSetLocale, Json{{"locale", "en-US"}}).value, Json(true));
    EXPECT_EQ(m_app.fake_tray("tavrelin-tray")->settings().menu.items[0].text, std::string("Open ") + kDefault);
    EXPECT_EQ(slurp(locale_file()), "en-US");
}

// Only the exact texts "zh-CN" and "en-US" are accepted. Other cases, bare languages, empty text
// and a trailing newline are refused with no menu change and no file.
TEST_F(BrandScene, SetTrayLocaleRefusalsWriteNothing) {
    for (std::string locale : {"zh-cn", "zh", "en", "en-GB", "ZH-CN", "", "zh-CN\n"}) {
        SCOPED_TRACE(locale);
        expect_error(call(kSetLocale, Json{{"locale", locale}}), "Unsupported tray locale");
        EXPECT_TRUE(m_app.journal().empty());
        EXPECT_FALSE(fs::exists(locale_file()));
    }
    // A missing tray is refused before any menu is built.
    m_app.remove_tray("tavrelin-tray");
    expect_error(call(kSetLocale, Json{{"locale", "zh-CN"}}), "Desktop tray is not available");
    EXPECT_TRUE(m_app.journal().empty());
    EXPECT_FALSE(fs::exists(locale_file()));
}

// The tray menu is set before the application menu. When the latter fails, the tray keeps its new
// Chinese items and the locale file is not written.
TEST_F(BrandScene, SetTrayLocaleKeepsTheTrayMenuWhenTheApplicationMenuFails) {
    m_app.fail("set_app_menu", "bar refused");
    expect_error(call(kSetLocale, Json{{"locale", "zh-CN"}}), "bar refused");
    EXPECT_EQ(m_app.fake_tray("tavrelin-tray")->settings().menu.items[1].text, "新建任务");
    EXPECT_FALSE(fs::exists(locale_file()));
}

// persist_tray_locale creates missing folders and stores one of two five-byte values. It writes
// "zh-CN" when the locale starts with "zh" in any case, else "en-US", even for empty text.
TEST(PersistTrayLocale, CreatesTheFolderAndWritesFiveBytesWhole) {
    TempDir root;
    auto folder = root.path() / "a" / "b";
    struct Case {
        std::string locale, stored;
    };
    for (auto const& c : {Case{"zh-CN", "zh-CN"}, Case{"ZH_tw", "zh-CN"}, Case{"en-US", "en-US"}, Case{"fr", "en-US"},
                          Case{"", "en-US"}}) {
        ASSERT_TRUE(desktop_brand::persist_tray_locale(folder, c.locale).has_value());
        EXPECT_EQ(slurp(folder / "tray-locale"), c.stored) << c.locale;
    }
    // A link in the file's place is not followed.
    fs::remove(folder / "tray-locale");
    // A symlink to a missing target stands where the file goes. The write must fail without
    // creating that target.
    fs::create_symlink(root.path() / "elsewhere", folder / "tray-locale");
    EXPECT_FALSE(desktop_brand::persist_tray_locale(folder, "zh-CN").has_value());
    EXPECT_FALSE(fs::exists(root.path() / "elsewhere"));
    // A file in the folder's place.
    std::ofstream(root.path() / "file") << "x";
    auto blocked = desktop_brand::persist_tray_locale(root.path() / "file" / "sub", "zh-CN");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
}

// One combination of sources: the two variables, the tray-locale file and prefs.json, with nullopt
// meaning absent, plus the expected locale.
struct PrecedenceCase {
    std::string what;
    std::optional<std::string> tavrelin_lang, lang, tray_locale, prefs;
    std::string expected;
};

// TAVRELIN_LANG is taken as is unless blank. The tray-locale file counts only when it is exactly
// an accepted locale, and prefs.json only when it is an object with a non-blank string locale.
// Then comes LANG, even if empty, and otherwise en-US.
TEST(PreferredTrayLocale, TakesTheFirstSourceThatGivesAValue) {
    std::vector<PrecedenceCase> const cases = {
        {"the variable wins, untrimmed", " zh-TW ", "en-US", "en-US", R"({"locale":"en-US"})", " zh-TW "},
        {"a blank variable: the file", "   ", "fr_FR.UTF-8", "zh-CN", std::nullopt, "zh-CN"},
        {"the file with a line end is ignored: prefs", std::nullopt, "fr", "zh-CN\n", R"({"locale":"zh-TW"})", "zh-TW"},
        {"the file in another case is ignored: LANG", std::nullopt, "de_DE.UTF-8", "ZH-CN", std::nullopt, "de_DE.UTF-8"},
        {"prefs not an object: LANG", std::nullopt, "ja", std::nullopt, R"(["zh-CN"])", "ja"},
        {"prefs locale blank: LANG", std::nullopt, "ja", std::nullopt, R"({"locale":"  "})", "ja"},
        {"prefs locale not a string: LANG", std::nullopt, "ja", std::nullopt, R"({"locale":1})", "ja"},
        {"prefs malformed: LANG", std::nullopt, "ja", std::nullopt, R"({"locale":)", "ja"},
        {"prefs untrimmed", std::nullopt, "ja", std::nullopt, R"({"locale":" zh "})", " zh "},
        {"LANG empty is taken", std::nullopt, "", std::nullopt, std::nullopt, ""},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "en-US"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        // Each case gets its own empty state folder so files from one case do not reach the next.
        ScopedEnv state_env("TAVRELIN_STATE_DIR", state.path().string());
        ScopedEnv tavrelin_lang("TAVRELIN_LANG", c.tavrelin_lang);
        ScopedEnv lang("LANG", c.lang);
        // Binary mode writes the text byte for byte, trailing newline included.
        if (c.tray_locale) std::ofstream(state.path() / "tray-locale", std::ios::binary) << *c.tray_locale;
        if (c.prefs) std::ofstream(state.path() / "prefs.json", std::ios::binary) << *c.prefs;
        EXPECT_EQ(desktop_brand::preferred_tray_locale(), c.expected);
        // The menus only test the prefix: an empty locale gives English.
        if (c.expected.empty()) {
            EXPECT_EQ(desktop_brand::tray_labels(c.expected, "X").quit, "Quit X");
        }
    }
}

// ---- window colours ------------------------------------------------------------------------------

TEST(WindowColor, ReadsRrggbbIntoTheLowBytesInBlueGreenRedOrder) {
    // "#112233" puts red 0x11 in the lowest byte, green 0x22 in the next and blue 0x33 in the
    // third, giving 0x00332211.
    EXPECT_EQ(window_appearance::read_color("#112233").value(), 0x00332211u);
    EXPECT_EQ(window_appearance::read_color("#FFFFFF").value(), 0x00FFFFFFu);
    EXPECT_EQ(window_appearance::read_color("#000000").value(), 0u);
    EXPECT_EQ(window_appearance::read_color("#aBcDeF").value(), 0x00EFCDABu);
    // Refused inputs: three digits, no hash, seven digits, a non-hex digit, empty text, a lone
    // hash, a leading space, an inner space and a full-width hash sign.
    for (std::string bad : {"#FFF", "112233", "#1122334", "#11223G", "", "#", " #112233", "#11 233", "＃112233"})
        EXPECT_EQ(window_appearance::read_color(bad).error(), "Window colors must use #RRGGBB.") << bad;
}

// set_window_appearance validates both colours and returns null without any shell call. From a web
// view other than main it is refused before its arguments are checked.
TEST_F(BrandScene, SetWindowAppearanceOnlyChecksItsArguments) {
    auto ok = call(kSetAppearance, Json{{"dark", true}, {"background", "#FFFFFF"}, {"foreground", "#000000"}});
    EXPECT_EQ(ok.kind, shell::Reply::Kind::Value);
    EXPECT_EQ(ok.value, Json(nullptr));
    expect_error(call(kSetAppearance, Json{{"dark", false}, {"background", "#FFF"}, {"foreground", "#000000"}}),
                 "Window colors must use #RRGGBB.");
    expect_error(call(kSetAppearance, Json{{"dark", false}, {"background", "#FFFFFF"}, {"foreground", "#FFF"}}),
                 "Window colors must use #RRGGBB.");
    // Both colours are bad here, yet the guard's refusal comes first.
    expect_error(call(kSetAppearance, Json{{"dark", false}, {"background", "#FFF"}, {"foreground", "bad"}}, "probe"),
                 std::string(native_invoke::kRemoteRefused));
    EXPECT_TRUE(m_app.journal().empty());
}

}  // namespace

// ---- off the main thread ---------------------------------------------------------------------

// On real pools the changes answer from the blocking pool: the main thread only runs the surface
// changes posted to it, and the file is written (and flushed) before the answer. A surface change
// the shell drops unrun (the application is going) answers a closed channel and keeps file and state.
TEST(BrandChangesOffTheMainThread, OnlyTheSurfacesRunOnTheMainThreadAndADroppedHopKeepsFileAndState) {
    // Same setup as the fixture, but the app runs a runtime with two worker threads, so blocking
    // commands run off the calling thread.
    TempDir state;
    ScopedEnv state_env{"TAVRELIN_STATE_DIR", state.path().string()};
    ScopedEnv lang{"TAVRELIN_LANG", std::nullopt};
    ScopedEnv posix_lang{"LANG", "en-US"};
    shell::FakeApp app(std::make_unique<tavrelin_core::Runtime>(2));
    StartupBrand start{own_enterprise(), {1, "Start", "", std::nullopt}};
    auto brand = std::make_shared<desktop_brand::DesktopBrand>(start);
    app.state().manage(brand);
    ASSERT_TRUE(app.create_window({.label = "main", .content = {}, .title = "Start"}).has_value());
    shell::TraySettings tray;
    tray.id = "tavrelin-tray";
    ASSERT_TRUE(app.create_tray(tray).has_value());
    auto const file = state.path() / "desktop-brand.json";
    auto in_force = [&] { return brand->in_force.with_lock([](auto const& held) { return held; }); };
    // Dispatches without the guard and returns the capture, which a worker thread fills later.
    auto send = [&](commands::CommandEntry const& entry, Json args) {
        auto captured = std::make_shared<test_support::Captured>();
        auto invocation = test_support::invocation(app, std::string(entry.name), std::move(args), captured, "main");
        commands::dispatch_entry(entry, invocation);
        return captured;
    };

    // The main thread answers nothing itself; it runs what is posted until both have answered.
    auto renamed = send(kSetBrand, Json{{"enterprise", own_enterprise()}, {"brand", policy_json("Acme")}});
    auto relabelled = send(kSetLocale, Json{{"locale", "zh-CN"}});
    // The brand change waits for its surface step on the main thread, so it cannot answer before
    // posted tasks are run.
    EXPECT_EQ(renamed->count(), 0u);
    // This thread plays the main thread, running posted surface tasks until both commands have
    // answered.
    test_env::eventually([&] {
        app.run_pending();
        return renamed->count() > 0 && relabelled->count() > 0;
    });
    ASSERT_EQ(renamed->count(), 1u);
    ASSERT_EQ(relabelled->count(), 1u);
    EXPECT_EQ(renamed->only().value, Json(nullptr));
    EXPECT_EQ(relabelled->only().value, Json(true));
    EXPECT_EQ(app.fake_window("main")->settings().title, "Acme");
    // In the order sent: the brand's menu first, then the language's.
    EXPECT_EQ(app.fake_tray("tavrelin-tray")->settings().menu.items[0].text, "打开 Acme");
    StartupBrand expected{own_enterprise(), {1, "Acme", "", std::nullopt}};
    EXPECT_EQ(in_force(), expected);
    EXPECT_EQ(slurp(file), desktop_brand::to_json_text(expected));

    // The hop is dropped: nothing after it happens.
    auto dropped = send(kSetBrand, Json{{"enterprise", own_enterprise()}, {"brand", policy_json("Other")}});
    test_env::eventually([&] {
        app.drop_pending();
        return dropped->count() > 0;
    });
    ASSERT_EQ(dropped->count(), 1u);
    EXPECT_EQ(dropped->only().kind, shell::Reply::Kind::Error);
    EXPECT_EQ(dropped->only().value, Json("receiving on a closed channel"));
    // Neither the state, the file nor the title moves to the dropped brand.
    EXPECT_EQ(in_force(), expected);
    EXPECT_EQ(slurp(file), desktop_brand::to_json_text(expected));
    EXPECT_EQ(app.fake_window("main")->settings().title, "Acme");
}
