// The native surfaces of the brand: tray labels and menus, the application menu, the tray image,
// the application icon's render and PNG, and the tray language's sources.
#include "src/brand/desktop_brand.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <thread>

#include "build_config.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/fs/state_dir.h"
#include "core/text/text.h"

namespace desktop_brand {

std::string_view const kEnterpriseServiceUrl = TAVRELIN_ENTERPRISE_SERVICE_URL;

namespace {

bool blank(std::string_view text) { return tavrelin_core::trim_unicode(text).empty(); }

// A ring with a filled centre, black, drawn only in its alpha channel with soft edges.
shell::Image draw_tray_glyph() {
    constexpr std::uint32_t kSize = kTrayGlyphSide;
    shell::Image glyph{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
    constexpr double kCentre = (kSize - 1) / 2.0;
    auto coverage = [](double distance, double radius) { return std::clamp(radius + 0.5 - distance, 0.0, 1.0); };
    for (std::uint32_t y = 0; y < kSize; ++y)
        for (std::uint32_t x = 0; x < kSize; ++x) {
            double distance = std::hypot(x - kCentre, y - kCentre);
            double ring = coverage(distance, 19.0) - coverage(distance, 15.0);
            double alpha = std::max(ring, coverage(distance, 9.0));
            glyph.rgba[(y * kSize + x) * 4 + 3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
        }
    return glyph;
}

// A preference file of the state folder, read without following a link or waiting on a FIFO, and
// only when it is a regular file with one link of at most `max_bytes`; nothing otherwise.
std::optional<std::string> read_preference_file(std::filesystem::path const& path, std::uint64_t max_bytes) {
    using tavrelin_core::ReadOptions;
    auto text = tavrelin_core::read_whole(path, {.links = ReadOptions::Links::Refuse,
                                                 .waiting = ReadOptions::Waiting::NonBlocking,
                                                 .regular_only = true,
                                                 .single_link = true,
                                                 .max_bytes = max_bytes});
    if (!text) return std::nullopt;
    return std::move(*text);
}

// ---- Lanczos3 ----

constexpr double kLobes = 3.0;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    double a = std::numbers::pi * x;
    return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < kLobes ? sinc(x) * sinc(x / kLobes) : 0.0; }

// The source samples and weights of one output sample along one axis. The weights add up to 1,
// so a uniform run of samples stays exactly that value.
struct Taps {
    std::size_t first = 0;
    std::vector<double> weights;
};

std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t target) {
    double const ratio = static_cast<double>(source) / target;
    // Shrinking widens the kernel by the ratio, so every source sample counts.
    double const stretch = std::max(ratio, 1.0);
    double const support = kLobes * stretch;
    std::vector<Taps> all(target);
    for (std::uint32_t i = 0; i < target; ++i) {
        double const centre = (i + 0.5) * ratio;  // in source coordinates, sample j at j + 0.5
        auto left = static_cast<std::int64_t>(std::floor(centre - support));
        auto right = static_cast<std::int64_t>(std::ceil(centre + support));
        left = std::max<std::int64_t>(left, 0);
        right = std::min<std::int64_t>(right, source);
        Taps taps{static_cast<std::size_t>(left), {}};
        double sum = 0;
        for (auto j = left; j < right; ++j) {
            double weight = lanczos3((static_cast<double>(j) + 0.5 - centre) / stretch);
            taps.weights.push_back(weight);
            sum += weight;
        }
        if (std::abs(sum) < 1e-12) {
            // No sample in reach carries weight: the nearest one alone.
            auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, source - 1);
            taps = {static_cast<std::size_t>(nearest), {1.0}};
        } else {
            for (auto& weight : taps.weights) weight /= sum;
        }
        all[i] = std::move(taps);
    }
    return all;
}

// Runs body(first, last) over [0, count) in bands on up to four threads: the render of a large logo
// runs during start-up, before the window exists. Every row is computed alone, in the same order of
// operations, so the bands change nothing in the result.
template <class Body>
void for_each_band(std::uint32_t count, std::size_t work_per_item, Body const& body) {
    constexpr std::size_t kWorkPerThread = 1 << 16;
    std::size_t const wanted = std::size_t{count} * work_per_item / kWorkPerThread;
    auto const threads = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(std::min<std::size_t>(wanted, std::thread::hardware_concurrency()), 1, 4));
    if (threads <= 1) return body(0u, count);
    std::vector<std::jthread> helpers;
    std::uint32_t const band = (count + threads - 1) / threads;
    for (std::uint32_t first = band; first < count; first += band)
        helpers.emplace_back([&body, first, last = std::min(count, first + band)] { body(first, last); });
    body(0u, std::min(count, band));
}

// Resizes straight (not premultiplied) RGBA, each channel on its own: rows first, then columns.
shell::Image lanczos3_resize(shell::Image const& image, std::uint32_t width, std::uint32_t height) {
    auto const columns = taps_for(image.width, width);
    auto const rows = taps_for(image.height, height);
    std::vector<double> wide(std::size_t{width} * image.height * 4);
    for_each_band(image.height, std::size_t{width} * columns.front().weights.size(), [&](std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t y = first; y < last; ++y) {
            std::uint8_t const* source_row = &image.rgba[std::size_t{y} * image.width * 4];
            for (std::uint32_t x = 0; x < width; ++x) {
                auto const& taps = columns[x];
                double* out = &wide[(std::size_t{y} * width + x) * 4];
                for (std::size_t k = 0; k < taps.weights.size(); ++k) {
                    std::uint8_t const* pixel = source_row + (taps.first + k) * 4;
                    for (int c = 0; c < 4; ++c) out[c] += taps.weights[k] * pixel[c];
                }
            }
        }
    });
    shell::Image resized{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for_each_band(height, std::size_t{width} * rows.front().weights.size(), [&](std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t y = first; y < last; ++y) {
            auto const& taps = rows[y];
            for (std::uint32_t x = 0; x < width; ++x) {
                double sum[4] = {0, 0, 0, 0};
                for (std::size_t k = 0; k < taps.weights.size(); ++k) {
                    double const* pixel = &wide[((taps.first + k) * width + x) * 4];
                    for (int c = 0; c < 4; ++c) sum[c] += taps.weights[k] * pixel[c];
                }
                std::uint8_t* out = &resized.rgba[(std::size_t{y} * width + x) * 4];
                for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(std::clamp(std::round(sum[c]), 0.0, 255.0));
            }
        }
    });
    return resized;
}

// ---- PNG writing ----

struct PngWriter {
    std::vector<std::uint8_t> bytes;
    std::string error;
};

[[noreturn]] void png_write_failed(png_structp png, png_const_charp message) {
    auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
    writer->error = message ? message : "PNG encoding failed";
    png_longjmp(png, 1);
}

void png_write_warning(png_structp, png_const_charp) {}

}  // namespace

Result<std::optional<shell::Image>> native_logo(StartupBrand const& brand) { return logo_image(brand.brand.logo_data_url); }

std::string preferred_tray_locale() {
    if (const char* lang = std::getenv("TAVRELIN_LANG"); lang && tavrelin_core::is_valid_utf8(lang) && !blank(lang))
        return lang;
    auto state_dir = tavrelin_core::state_dir_for(tavrelin_core::kProfile);
    if (auto stored = read_preference_file(state_dir / kTrayLocaleFile, kTrayLocaleByteLimit);
        stored && (*stored == "zh-CN" || *stored == "en-US"))
        return *stored;
    if (auto prefs = read_preference_file(state_dir / kPrefsFile, kPrefsByteLimit); prefs && tavrelin_core::is_valid_utf8(*prefs))
        if (auto json = tavrelin_core::parse_json(*prefs, tavrelin_core::Duplicates::Keep); json && json->is_object())
            if (auto locale = json->find("locale"); locale != json->end() && locale->is_string() &&
                                                     !blank(locale->get_ref<std::string const&>()))
                return locale->get<std::string>();
    if (const char* lang = std::getenv("LANG"); lang && tavrelin_core::is_valid_utf8(lang)) return lang;
    return "en-US";
}

Result<void> persist_tray_locale(std::filesystem::path const& state_dir, std::string_view locale) {
    std::error_code error;
    std::filesystem::create_directories(state_dir, error);
    if (error) return tavrelin_core::fail(tavrelin_core::os_error_text(error.value()));
    using namespace tavrelin_core;
    auto file = open_regular_for_writing(state_dir / kTrayLocaleFile, WriteMode::Truncate, CreateFile::Yes);
    if (!file) {
        if (file.error().kind == ReadError::Kind::NotRegular)
            return fail(read_error_text(kTrayLocaleFile, file.error(), kTrayLocaleByteLimit));
        return fail(os_error_text(file.error().error_number));
    }
    std::string_view text = tavrelin_core::ascii_lower(locale.substr(0, 2)) == "zh" ? "zh-CN" : "en-US";
    if (int failed = write_all(file->get(), text); failed != 0) return fail(os_error_text(failed));
    return {};
}

TrayLabels tray_labels(std::string_view locale, std::string_view name) {
    std::string n(name);
    if (tavrelin_core::ascii_lower(locale).starts_with("zh")) return {"打开 " + n, "新建任务", "设置", "退出 " + n};
    return {"Open " + n, "New task", "Settings", "Quit " + n};
}

shell::Menu tray_menu(std::string_view locale, std::string_view name) {
    auto labels = tray_labels(locale, name);
    using Kind = shell::MenuItem::Kind;
    return {{{Kind::Normal, "open", labels.open, true, {}},
             {Kind::Normal, "new_conversation", labels.new_task, true, {}},
             {Kind::Normal, "settings", labels.settings, true, {}},
             {Kind::Normal, "quit", labels.quit, true, {}}}};
}

shell::Menu application_menu_model(std::string_view locale, std::string_view name) {
    using Kind = shell::MenuItem::Kind;
    std::string n(name);
    // About and hide take the exact, case-sensitive "zh" test; quit the tray's case-insensitive one.
    bool chinese = locale.substr(0, 2) == "zh";
    shell::MenuItem about{Kind::About, "", (chinese ? "关于 " : "About ") + n, true, {}};
    about.about_name = n;
    shell::MenuItem separator{Kind::Separator, "", "", true, {}};
    shell::MenuItem submenu{Kind::Submenu, "enterprise-app", n, true,
                            {std::move(about),
                             separator,
                             {Kind::Services, "", "", true, {}},
                             separator,
                             {Kind::Hide, "", (chinese ? "隐藏 " : "Hide ") + n, true, {}},
                             {Kind::HideOthers, "", "", true, {}},
                             {Kind::ShowAll, "", "", true, {}},
                             separator,
                             {Kind::Quit, "", tray_labels(locale, name).quit, true, {}}}};
    return {{std::move(submenu)}};
}

Result<void> application_menu(shell::App& app, std::string_view locale, std::string_view name) {
    return app.set_app_menu(application_menu_model(locale, name));
}

shell::Image const& tray_template_glyph() {
    static shell::Image const glyph = draw_tray_glyph();
    return glyph;
}

TrayImage tray_icon(shell::App const& app, std::optional<shell::Image> const& logo) {
    if (logo) return {*logo, false};
    if (auto const& fallback = app.default_window_icon()) return {*fallback, false};
    return {tray_template_glyph(), true};
}

shell::Image render_icon_canvas(shell::Image const& image, std::uint32_t size) {
    std::uint32_t const inner = size - 2 * (size / 10);
    double const scale = static_cast<double>(inner) / std::max(image.width, image.height);
    auto side = [scale](std::uint32_t length) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(length * scale)));
    };
    std::uint32_t const width = side(image.width), height = side(image.height);
    auto resized = lanczos3_resize(image, width, height);
    shell::Image canvas{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4, 0)};
    std::uint32_t const left = (size - std::min(width, size)) / 2, top = (size - std::min(height, size)) / 2;
    for (std::uint32_t y = 0; y < height && top + y < size; ++y) {
        std::size_t const run = std::size_t{std::min(width, size - left)} * 4;
        std::copy_n(&resized.rgba[std::size_t{y} * width * 4], run, &canvas.rgba[(std::size_t{top + y} * size + left) * 4]);
    }
    return canvas;
}

Result<std::vector<std::uint8_t>> encode_png(shell::Image const& image) {
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return tavrelin_core::fail("Invalid image dimensions");
    PngWriter writer;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, png_write_failed, png_write_warning);
    if (!png) return tavrelin_core::fail("PNG encoder unavailable");
    png_infop info = png_create_info_struct(png);
    std::vector<png_const_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = &image.rgba[std::size_t{y} * image.width * 4];
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return tavrelin_core::fail(writer.error);
    }
    if (!info) png_error(png, "PNG encoder unavailable");
    png_set_write_fn(
        png, &writer,
        [](png_structp p, png_bytep data, std::size_t length) {
            auto* sink = static_cast<PngWriter*>(png_get_io_ptr(p));
            sink->bytes.insert(sink->bytes.end(), data, data + length);
        },
        nullptr);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(writer.bytes);
}

Result<void> application_icon(shell::App& app, std::optional<shell::Image> const& logo) {
    std::optional<std::vector<std::uint8_t>> png;
    if (logo) {
        std::uint64_t pixels = 0, bytes = 0;
        if (__builtin_mul_overflow(std::uint64_t{logo->width}, std::uint64_t{logo->height}, &pixels) ||
            __builtin_mul_overflow(pixels, std::uint64_t{4}, &bytes) || logo->rgba.size() < bytes ||
            logo->width == 0 || logo->height == 0)
            return tavrelin_core::fail(std::string(kDockPixels));
        shell::Image exact{logo->width, logo->height, {logo->rgba.begin(), logo->rgba.begin() + static_cast<std::ptrdiff_t>(bytes)}};
        png = TRY(encode_png(render_icon_canvas(exact, 512)));
    }
    // On the main thread the task runs at once, so this caller never waits on itself; a task the
    // shell drops unrun answers kClosedChannel.
    return app.call_on_main<Result<void>>(
        [&app, png = std::move(png)]() -> Result<void> {
            if (!app.is_main_thread()) return tavrelin_core::fail(std::string(kDockRequiresMain));
            auto set = app.set_application_icon(png);
            if (!set && png) return tavrelin_core::fail(std::string(kDockPngUndecodable));
            return set;
        },
        Result<void>(tavrelin_core::fail(std::string(kClosedChannel))));
}

}  // namespace desktop_brand
