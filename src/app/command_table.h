// The program's command table and the dispatch of an admitted invocation through it.
#pragma once

#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "shell/invocation.h"
#include "src/bridge/commands.h"

namespace commands {

// The whole table, grouped by feature.
[[nodiscard]] std::span<const CommandEntry> table();
[[nodiscard]] CommandEntry const* find(std::string_view name);
// The names of the rows the page always asks on the bridge's byte path (BridgePath::Bytes), in table order.
[[nodiscard]] std::vector<std::string> byte_path_names();

// Routes one admitted invocation. False (the reply untouched) when the name is not in the table;
// otherwise true, and the invocation is answered exactly once: before the return for a Sync row,
// from a task on the app's executor for an Async row.
bool dispatch_command(shell::Invocation& invocation);

// The turns of the commands that stop and start the local service; the first launch of the
// service takes the first turn, so they run after it.
[[nodiscard]] RowQueue& service_changes();

}  // namespace commands
