// Files fetched from the local agent service over loopback http, with the launch's token:
// export_knowledge_original saves a knowledge document where the user chooses (panel first, then
// the download) or opens a copy of it from the application cache; read_video_artifact answers the
// bytes of one of the service's MP4 results.
//
// Each call makes its own client (no proxy, no redirect, one time-out for the whole exchange) and
// holds the body in memory, checked against its limit before each piece is added. Every failure
// answers one fixed message; no underlying error text is passed on.
//
// Threads: both are asynchronous; the panel, the HTTP exchange, the write and the opener run on the
// blocking pool.
#pragma once

#include "src/bridge/commands.h"

namespace local_downloads {
commands::CommandResult export_knowledge_original(commands::CommandContext& context);
commands::CommandResult read_video_artifact(commands::CommandContext& context);
}  // namespace local_downloads
