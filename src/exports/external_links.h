// Outside links: open_external_url opens a checked web or mail link with the desktop's default
// application (the export services' opener). Nothing is kept between calls and nothing is written.
//
// Threads: the command is asynchronous and waits for the opener on the blocking pool.
#pragma once

#include <string_view>

#include "core/base/result.h"
#include "src/bridge/commands.h"

namespace external_links {

inline constexpr std::string_view kLinkRefused = "Only web and mail links can be opened externally";

// Nothing, or kLinkRefused: no control character or space in the raw text, an absolute URL (read as
// browsers read it, by core/net/url) whose lowered scheme is http, https or mailto, no user name or
// password, and a host unless mailto.
[[nodiscard]] tavrelin_core::Result<void> validate_external_url(std::string_view url);

// Command open_external_url (`url`): null once the opener has it, or the refusal or the opener's
// failure.
commands::CommandResult open_external_url(commands::CommandContext& context);

}  // namespace external_links
