// Lanczos3 resizing of straight (not premultiplied) RGBA images: normalised weights, separable,
// each channel on its own; a large image is resized in bands on several threads.
#pragma once

#include <cstdint>

#include "shell/app.h"

namespace desktop_brand {

// The image at width x height (each at least 1); it must hold width * height * 4 bytes.
[[nodiscard]] shell::Image lanczos3_resize(shell::Image const& image, std::uint32_t width, std::uint32_t height);

}  // namespace desktop_brand
