// The brand's logo on the desktop: the native logo and the application icon's render and PNG.
#include "src/brand/desktop_brand.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "build_config.h"
#include "src/brand/lanczos3.h"

namespace desktop_brand {

// The service URL is fixed by the build configuration's macro.
std::string_view const kEnterpriseServiceUrl = TAVRELIN_ENTERPRISE_SERVICE_URL;

// A brand without a logo yields an empty optional; a bad logo yields logo_image's error.
Result<std::optional<shell::Image>> native_logo(StartupBrand const& brand) { return logo_image(brand.brand.logo_data_url); }

shell::Image render_icon_canvas(shell::Image const& image, std::uint32_t size) {
    // Each side loses a margin of size / 10; at 512 that is 51, leaving an inner box of 410.
    std::uint32_t const inner = size - 2 * (size / 10);
    // The longer side fills the box: the 394 x 352 packaged logo scales by 410 / 394, giving 410 x
    // 366.
    double const scale = static_cast<double>(inner) / std::max(image.width, image.height);
    auto side = [scale](std::uint32_t length) {
        // At least 1 pixel, so a very thin image keeps one row or column.
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(length * scale)));
    };
    std::uint32_t const width = side(image.width), height = side(image.height);
    auto resized = lanczos3_resize(image, width, height);
    shell::Image canvas{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4, 0)};
    // Rounded-down centring: 410 x 366 on 512 lands at left 51, top 73; the min keeps an oversized
    // side from wrapping below zero.
    std::uint32_t const left = (size - std::min(width, size)) / 2, top = (size - std::min(height, size)) / 2;
    for (std::uint32_t y = 0; y < height && top + y < size; ++y) {
        std::size_t const run = std::size_t{std::min(width, size - left)} * 4;
        // Rows are copied, not blended, and cut at the canvas's right edge.
        std::copy_n(&resized.rgba[std::size_t{y} * width * 4], run, &canvas.rgba[(std::size_t{top + y} * size + left) * 4]);
    }
    return canvas;
}

Result<void> application_icon(shell::App& app, std::optional<shell::Image> const& logo) {
    std::optional<std::vector<std::uint8_t>> png;
    if (logo) {
        std::uint64_t pixels = 0, bytes = 0;
        // Refuses zero sides and products that overflow, and bytes shorter than width * height *
        // 4; surplus bytes are trimmed by the next line.
        if (__builtin_mul_overflow(std::uint64_t{logo->width}, std::uint64_t{logo->height}, &pixels) ||
            __builtin_mul_overflow(pixels, std::uint64_t{4}, &bytes) || logo->rgba.size() < bytes ||
            logo->width == 0 || logo->height == 0)
            return tavrelin_core::fail(std::string(kDockPixels));
        shell::Image exact{logo->width, logo->height, {logo->rgba.begin(), logo->rgba.begin() + static_cast<std::ptrdiff_t>(bytes)}};
        // Encoding runs before the hop, so its failure never reaches the main thread.
        png = TRY(encode_png(render_icon_canvas(exact, 512)));
    }
    // On the main thread the task runs at once, so this caller never waits on itself; a task the
    // shell drops unrun answers kClosedChannel.
    return app.call_on_main<Result<void>>(
        [&app, png = std::move(png)]() -> Result<void> {
            if (!app.is_main_thread()) return tavrelin_core::fail(std::string(kDockRequiresMain));
            auto set = app.set_application_icon(png);
            // Only a failed set with a PNG becomes kDockPngUndecodable; restoring the default
            // keeps the shell's own error.
            if (!set && png) return tavrelin_core::fail(std::string(kDockPngUndecodable));
            return set;
        },
        Result<void>(tavrelin_core::fail(std::string(kClosedChannel))));
}

}  // namespace desktop_brand
