// The brand logo's PNG decoder, given the bytes as the page sends them (a base64 data URL), and the
// data URL reader given the bytes as text. A logo that decodes is 8-bit RGBA of 1 to 512 pixels a
// side with exactly its pixels' bytes; anything else is refused with a message.
#include <span>
#include <string>

#include "core/text/text.h"
#include "src/brand/desktop_brand.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void expect_sound(tavrelin_core::Result<std::optional<shell::Image>> const& logo) {
    if (!logo) {
        FUZZ_EXPECT(!logo.error().empty());
        return;
    }
    if (!*logo) return;
    auto const& image = **logo;
    FUZZ_EXPECT(image.width >= 1 && image.width <= desktop_brand::kMaxLogoSide);
    FUZZ_EXPECT(image.height >= 1 && image.height <= desktop_brand::kMaxLogoSide);
    FUZZ_EXPECT(image.rgba.size() == std::size_t{image.width} * image.height * 4);
}

}  // namespace

TAVRELIN_FUZZ_TARGET {
    std::string url(desktop_brand::kLogoPrefix);
    url += tavrelin_core::base64_encode(std::span(data, size));
    auto logo = desktop_brand::logo_image(url);
    expect_sound(logo);
    if (size > 0) FUZZ_EXPECT(!logo || logo->has_value());

    expect_sound(desktop_brand::logo_image(fuzz_check::text(data, size)));
    return 0;
}
