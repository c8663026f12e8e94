// The tray's image: the logo, the default window icon, or the built-in glyph.
#include <algorithm>
#include <cmath>
#include <vector>

#include "src/brand/desktop_brand.h"

namespace desktop_brand {
namespace {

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

}  // namespace

shell::Image const& tray_template_glyph() {
    static shell::Image const glyph = draw_tray_glyph();
    return glyph;
}

TrayImage tray_icon(shell::App const& app, std::optional<shell::Image> const& logo) {
    if (logo) return {*logo, false};
    if (auto const& fallback = app.default_window_icon()) return {*fallback, false};
    return {tray_template_glyph(), true};
}

}  // namespace desktop_brand
