// set_window_appearance: the page's window colours. Linux windows keep the desktop theme's colours,
// so the command only checks its caller and its arguments.
//
// Threads: a synchronous command, run on the main thread inside the dispatch; it holds no lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/result.h"
#include "src/bridge/commands.h"

namespace window_appearance {

inline constexpr std::string_view kColorsInvalid = "Window colors must use #RRGGBB.";

// "#RRGGBB" (exactly seven bytes, hexadecimal digits in either case) as 0x00BBGGRR: red in the low
// byte, the order of an RGBA pixel's bytes in memory on a little-endian machine; else kColorsInvalid.
[[nodiscard]] tavrelin_core::Result<std::uint32_t> read_color(std::string_view color);

// The command body, as the command table calls it.
[[nodiscard]] commands::CommandResult set_window_appearance(commands::CommandContext& context);

}  // namespace window_appearance
