/*
 * Checks the arguments of the window colour command. It reads the dark flag and both colour
 * strings, parses each as #RRGGBB through read_color, and fails with the first parse error.
 * Otherwise it answers JSON null and changes no window.
 */
#include "src/brand/window_appearance.h"

#include "core/text/text.h"

namespace window_appearance {

using tavrelin_core::Json;

tavrelin_core::Result<std::uint32_t> read_color(std::string_view color) {
    if (color.size() != 7 || color[0] != '#') return tavrelin_core::fail(std::string(kColorsInvalid));
    std::uint32_t rgb = 0;
    for (char c : color.substr(1)) {
        int value = tavrelin_core::hex_digit_value(c);
        if (value < 0) return tavrelin_core::fail(std::string(kColorsInvalid));
        rgb = rgb << 4 | static_cast<std::uint32_t>(value);
    }
    // For "#1A2B3C", rgb is 0x1A2B3C, so red 0x1A, green 0x2B and blue 0x3C give 0x3C2B1A.
    std::uint32_t const red = rgb >> 16 & 0xFF, green = rgb >> 8 & 0xFF, blue = rgb & 0xFF;
    return red | green << 8 | blue << 16;
}

commands::CommandResult set_window_appearance(commands::CommandContext& context) {
    (void)context.boolean("dark");  // read so the row's argument is taken; nothing on Linux uses it
    auto const& background = context.text("background");
    auto const& foreground = context.text("foreground");
    for (auto const* color : {&background, &foreground}) TRY(read_color(*color));
    return Json(nullptr);
}

}  // namespace window_appearance
