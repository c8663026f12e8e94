/*
 * Holds a fixed table of slash commands, one row each, with a name, aliases, usage line, English
 * and Chinese summaries, category, transport, target and two flags. commands() exposes the table
 * as a span. command_registry_json turns every row, in table order, into one JSON object, using
 * the to_string overloads for the two enum fields. get_command_registry answers with that JSON.
 * All data is constant with static storage, and nothing here changes state.
 */
#include "src/app/command_registry.h"

namespace command_registry {
namespace {

using tavrelin_core::SortedJson;

// Each alias list is a named array with static storage because CommandSpec only holds a span over
// it, and the span must stay valid for the program's life. Rows written with {} get an empty span,
// which is serialized as [].
constexpr std::string_view kModelAliases[] = {"/models"};
constexpr std::string_view kPermissionsAliases[] = {"/mode"};
constexpr std::string_view kNewAliases[] = {"/clear"};
constexpr std::string_view kSessionsAliases[] = {"/history"};
constexpr std::string_view kFilesAliases[] = {"/add-dir"};
constexpr std::string_view kQuitAliases[] = {"/exit"};

// Row fields follow CommandSpec's order: name, aliases, usage, summary, summary_zh, category,
// transport, target, read_only, requires_thread. What target holds depends on transport: native
// rows give a local keyword, rest rows a path (one contains {thread_id}), and app_server rows a
// method name. Row order here is the order of the JSON "commands" array.
constexpr CommandSpec kCommands[] = {
    {"/status", {}, "/status", "Show the active Tavrelin runtime and thread status",
     "查看本地运行时、当前会话和模型状态", CommandCategory::system, CommandTransport::native, "status", true, false},
    {"/doctor", {}, "/doctor", "Check the installation and explain how to fix common problems",
     "检查安装状态，并给出常见问题修复建议", CommandCategory::system, CommandTransport::native, "doctor", true, false},
    {"/update", {}, "/update [check]", "Check for and install an official Tavrelin CLI update",
     "检查并安装官方 Tavrelin CLI 更新", CommandCategory::system, CommandTransport::native, "update", false, false},
    {"/settings", {}, "/settings", "Show the effective local model and privacy settings",
     "查看当前生效的模型与隐私设置", CommandCategory::system, CommandTransport::rest, "/v1/settings", true, false},
    {"/model", kModelAliases, "/model [MODEL]", "Show or change the active model",
     "查看或切换当前模型", CommandCategory::model_and_access, CommandTransport::rest, "/v1/settings/default-model", false, false},
    {"/permissions", kPermissionsAliases, "/permissions [plan|interactive|auto]", "Show or change the current thread approval mode",
     "查看或切换当前会话的审批模式", CommandCategory::model_and_access, CommandTransport::app_server, "tavrelin/thread/permissions/set", false, true},
    {"/new", kNewAliases, "/new", "Start a fresh conversation in the current workspace",
     "在当前工作区开始一个新会话", CommandCategory::conversation, CommandTransport::app_server, "thread/start", false, false},
    {"/sessions", kSessionsAliases, "/sessions [QUERY]", "List or search recent conversations",
     "列出或搜索最近会话", CommandCategory::conversation, CommandTransport::app_server, "thread/list", true, false},
    {"/resume", {}, "/resume [THREAD_ID]", "Choose and resume an existing Tavrelin conversation",
     "选择并继续已有的 Tavrelin 会话", CommandCategory::conversation, CommandTransport::app_server, "thread/resume", false, false},
    {"/fork", {}, "/fork [THREAD_ID]", "Branch from a conversation without changing the original",
     "从会话创建分支，不改动原会话", CommandCategory::conversation, CommandTransport::app_server, "thread/fork", false, true},
    {"/rename", {}, "/rename TITLE", "Rename the current conversation",
     "重命名当前会话", CommandCategory::conversation, CommandTransport::app_server, "thread/name/set", false, true},
    {"/stop", {}, "/stop", "Interrupt the active turn safely",
     "安全停止当前正在执行的任务", CommandCategory::conversation, CommandTransport::app_server, "turn/interrupt", false, true},
    {"/compact", {}, "/compact", "Summarize older messages to free context space",
     "总结较早消息，释放上下文空间", CommandCategory::conversation, CommandTransport::app_server, "tavrelin/thread/compact", false, true},
    {"/skills", {}, "/skills [QUERY]", "List or search Skills visible to the local runtime",
     "列出或搜索本机可用技能", CommandCategory::tools, CommandTransport::rest, "/v1/skills", true, false},
    {"/plugins", {}, "/plugins", "Show the runtime, providers, Skills, agents, and modules in one catalog",
     "统一查看运行时、模型、技能、Agent 与业务模块", CommandCategory::tools, CommandTransport::rest, "/v1/plugins", true, false},
    {"/skill", {}, "/skill NAME [TASK]", "Run a Skill in the current conversation",
     "在当前会话中运行一个技能", CommandCategory::tools, CommandTransport::app_server, "turn/start", false, true},
    {"/mcp", {}, "/mcp", "List configured MCP servers and their state",
     "查看已配置的 MCP 服务及连接状态", CommandCategory::tools, CommandTransport::rest, "/v1/mcp", true, false},
    {"/files", kFilesAliases, "/files [add|add-readonly|remove PATH]", "Show or change folders available to this conversation",
     "查看或调整当前会话可访问的文件夹", CommandCategory::tools, CommandTransport::rest, "/v1/sessions/{thread_id}/roots", false, true},
    {"/login", {}, "/login [EMAIL]", "Sign in to the configured Tavrelin company account",
     "登录已配置的 Tavrelin 企业账号", CommandCategory::account, CommandTransport::rest, "/v1/account/login", false, false},
    {"/logout", {}, "/logout", "Sign out of the Tavrelin company account",
     "退出 Tavrelin 企业账号", CommandCategory::account, CommandTransport::rest, "/v1/account/logout", false, false},
    {"/account", {}, "/account", "Show company account and module access",
     "查看企业账号与模块权限", CommandCategory::account, CommandTransport::rest, "/v1/account/status", true, false},
    {"/help", {}, "/help [QUERY]", "Browse or search available commands",
     "浏览或搜索可用命令", CommandCategory::system, CommandTransport::native, "help", true, false},
    {"/quit", kQuitAliases, "/quit", "Exit the interactive CLI",
     "退出交互式 CLI", CommandCategory::system, CommandTransport::native, "quit", true, false},
};

}  // namespace

// A view over the 23 rows of kCommands. It stays valid because the array is static.
std::span<const CommandSpec> commands() { return kCommands; }

std::string_view to_string(CommandCategory category) {
    // These strings are the wire values of "category" in the registry JSON, so renaming one
    // changes what the page reads.
    switch (category) {
        case CommandCategory::conversation: return "conversation";
        case CommandCategory::model_and_access: return "model_and_access";
        case CommandCategory::tools: return "tools";
        case CommandCategory::account: return "account";
        case CommandCategory::system: return "system";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to the enum. Such
    // a value falls back to "system".
    return "system";
}

std::string_view to_string(CommandTransport transport) {
    switch (transport) {
        case CommandTransport::native: return "native";
        case CommandTransport::rest: return "rest";
        case CommandTransport::app_server: return "app_server";
        // No row in kCommands uses session, so this value never appears in the registry JSON.
        case CommandTransport::session: return "session";
    }
    // Same fallback rule as the category overload: an out-of-range value reads as "native".
    return "native";
}

SortedJson command_registry_json() {
    // SortedJson orders every object's keys by byte value, so the output order does not depend on
    // the order the members are written below.
    SortedJson list = SortedJson::array();
    for (auto const& command : kCommands) {
        SortedJson aliases = SortedJson::array();
        // Each alias view becomes a JSON string. A row with no aliases yields an empty array, not
        // a missing key.
        for (auto alias : command.aliases) aliases.push_back(alias);
        // For example, the /model row becomes
        // {"aliases":["/models"],"category":"model_and_access","name":"/model","read_only":false,"requires_thread":false,...,"transport":"rest"},
        // with its keys sorted.
        list.push_back({{"name", command.name},
                        {"aliases", std::move(aliases)},
                        {"usage", command.usage},
                        {"summary", command.summary},
                        {"summary_zh", command.summary_zh},
                        {"category", to_string(command.category)},
                        {"transport", to_string(command.transport)},
                        {"target", command.target},
                        {"read_only", command.read_only},
                        {"requires_thread", command.requires_thread}});
    }
    // Because keys are sorted, "commands" comes before "schema_version" in the output. A reader
    // that checks the schema version should compare it with 2.
    return {{"schema_version", 2}, {"commands", std::move(list)}};
}

// The context is not read. Each call rebuilds the JSON from the constant table, so every answer is
// the same.
commands::CommandResult get_command_registry(commands::CommandContext&) {
    return tavrelin_core::Json(command_registry_json());
}

}  // namespace command_registry
