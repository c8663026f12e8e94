// The one-shot save-panel exports: media results, contract documents and transcripts.
//
// Each command checks the caller (the main web view only), then `validate` checks the size and the
// name before any panel is shown; the panel and the write then run as one piece of work on the
// blocking pool. The write goes to the chosen place itself (created or truncated, written whole),
// with no temporary file: a failed write may leave a partial file, and a cancelled panel writes
// nothing.
//
// Threads: the commands are asynchronous; the panel and the write run on the blocking pool.
#pragma once

#include "src/bridge/commands.h"

namespace save_exports {
commands::CommandResult save_media_result(commands::CommandContext& context);
commands::CommandResult save_contract_file(commands::CommandContext& context);
commands::CommandResult save_transcript(commands::CommandContext& context);
}  // namespace save_exports
