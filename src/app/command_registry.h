// The catalogue of the local agent service's slash commands, built in as constant data and served
// to the web interface unchanged by get_command_registry.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/text/json.h"
#include "src/bridge/commands.h"

namespace command_registry {

enum class CommandCategory { conversation, model_and_access, tools, account, system };
enum class CommandTransport { native, rest, app_server, session };

struct CommandSpec {
    std::string_view name;
    std::span<const std::string_view> aliases;
    std::string_view usage;
    std::string_view summary;
    std::string_view summary_zh;
    CommandCategory category;
    CommandTransport transport;
    std::string_view target;
    bool read_only;
    bool requires_thread;
};

[[nodiscard]] std::span<const CommandSpec> commands();
[[nodiscard]] std::string_view to_string(CommandCategory category);
[[nodiscard]] std::string_view to_string(CommandTransport transport);

// {"commands":[…],"schema_version":2}, every object's members in ascending byte order of their keys.
[[nodiscard]] tavrelin_core::SortedJson command_registry_json();

// Answers command_registry_json(), its keys in byte order as the page's reader expects.
commands::CommandResult get_command_registry(commands::CommandContext& context);

}  // namespace command_registry
