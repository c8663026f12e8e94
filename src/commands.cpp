/*
 * Routes shell invocations to command bodies through a fixed table of names, run modes, argument
 * specs and handlers. dispatch_command finds the row by name, and check_args validates the JSON
 * payload against the row's specs before anything runs. Sync rows run on the calling thread; Async
 * rows move the invocation onto the app executor. Each body reads its arguments through
 * CommandContext accessors, which assume check_args has already accepted them, and answer turns
 * the body's result into the single reply. Rows whose body is not_available reply with an error
 * naming the command.
 */
#include "src/commands.h"

#include <array>
#include <exception>

#include "core/command_registry.h"
#include "src/community_plugins.h"
#include "src/config_recovery.h"
#include "src/keep_awake.h"
#include "src/organizer_commands.h"
#include "src/shell_commands.h"
#include "src/sidecar_process.h"
#include "src/startup_diagnostics.h"

namespace commands {
namespace {

using enum ArgType;

// Gives the empty kNoArgs span real constexpr storage to point into; its one element is never
// read.
constexpr ArgSpec kNone[] = {{"", Text}};  // placeholder storage; rows without keys use an empty span
// Each array lists a command's keys in the order check_args checks them, so the first failing key
// in this order is the one reported.
constexpr ArgSpec kPath[] = {{"path", Text}};
constexpr ArgSpec kRoot[] = {{"root", Text}};
constexpr ArgSpec kPlanId[] = {{"planId", Text}};
constexpr ArgSpec kJournalId[] = {{"journalId", Text}};
constexpr ArgSpec kEnabled[] = {{"enabled", Bool}};
constexpr ArgSpec kLocale[] = {{"locale", Text}};
constexpr ArgSpec kEntry[] = {{"entry", Object}};
constexpr ArgSpec kUrl[] = {{"url", Text}};
constexpr ArgSpec kEvent[] = {{"event", Object}};
constexpr ArgSpec kPlugin[] = {{"action", Text}, {"packageName", Text}};
constexpr ArgSpec kChannel[] = {{"channel", Text}};
constexpr ArgSpec kAppearance[] = {{"dark", Bool}, {"background", Text}, {"foreground", Text}};
// An OptionalObject key may be absent or null; when present, it must be an object.
constexpr ArgSpec kBrand[] = {{"enterprise", Text}, {"brand", OptionalObject}};
constexpr ArgSpec kReceipt[] = {{"receipt", Text}};
constexpr ArgSpec kSavedVideo[] = {{"path", Text}, {"folder", Bool}};
constexpr ArgSpec kAppend[] = {{"receipt", Text}, {"bytes", ByteArray}};
constexpr ArgSpec kName[] = {{"name", Text}};
// maxBytes may be absent or null; when present, it must be a non-negative integer.
constexpr ArgSpec kArtifact[] = {{"path", Text}, {"identity", Text}, {"maxBytes", OptionalU64}};
constexpr ArgSpec kKnowledge[] = {{"kind", Text}, {"id", Text}, {"name", Text}, {"identity", Text}, {"open", Bool}};
constexpr ArgSpec kNamedBytes[] = {{"name", Text}, {"bytes", ByteArray}};
constexpr ArgSpec kTranscript[] = {{"name", Text}, {"text", Text}};
constexpr ArgSpec kRequest[] = {{"request", Object}};

constexpr std::span<const ArgSpec> kNoArgs = std::span(kNone).first(0);

using enum Mode;

// The slash-command catalogue, written with its keys in byte order as the reader expects.
CommandResult get_command_registry(CommandContext&) { return Json(tavrelin_core::command_registry_json()); }

// Searched linearly by find, and exposed in this order by table(). Async rows run on the app
// executor, and Sync rows run inline on the dispatching thread.
constexpr CommandEntry kTable[] = {
    {"pick_folder", Async, kNoArgs, not_available},
    {"pick_material_files", Async, kNoArgs, not_available},
    {"open_project_directory", Async, kPath, not_available},
    {"plan_file_organization", Sync, kRoot, organizer_commands::plan_file_organization},
    {"execute_file_organization", Sync, kPlanId, organizer_commands::execute_file_organization},
    {"get_file_organizer_history", Sync, kNoArgs, organizer_commands::get_file_organizer_history},
    {"undo_file_organization", Sync, kJournalId, organizer_commands::undo_file_organization},
    {"get_autostart", Sync, kNoArgs, keep_awake::get_autostart},
    {"set_autostart", Sync, kEnabled, keep_awake::set_autostart},
    {"get_keep_awake", Sync, kNoArgs, keep_awake::get_keep_awake},
    {"set_keep_awake", Sync, kEnabled, keep_awake::set_keep_awake},
    {"set_tray_locale", Sync, kLocale, not_available},
    {"start_window_drag", Sync, kNoArgs, shell_commands::start_window_drag},
    {"open_contract_portal", Async, kEntry, not_available},
    {"open_external_url", Async, kUrl, not_available},
    {"get_command_registry", Sync, kNoArgs, get_command_registry},
    {"get_native_computer_permission_status", Sync, kNoArgs, shell_commands::get_native_computer_permission_status},
    {"request_native_computer_accessibility", Sync, kNoArgs, shell_commands::request_native_computer_accessibility},
    {"get_startup_diagnostics", Async, kNoArgs, startup_diagnostics::get_startup_diagnostics},
    {"record_startup_event", Sync, kEvent, startup_diagnostics::record_startup_event},
    {"repair_startup_configuration", Sync, kNoArgs, config_recovery::repair_startup_configuration},
    {"restart_sidecar", Sync, kNoArgs, sidecar_process::restart_sidecar},
    {"manage_community_plugin", Sync, kPlugin, community_plugins::manage_community_plugin},
    {"get_dictation_status", Async, kNoArgs, not_available},
    {"start_dictation", Async, kNoArgs, not_available},
    {"stop_dictation", Async, kNoArgs, not_available},
    {"cancel_dictation", Sync, kNoArgs, not_available},
    {"download_dictation_model", Async, kNoArgs, not_available},
    {"cancel_dictation_model_download", Sync, kNoArgs, not_available},
    {"verify_dictation_model", Async, kNoArgs, not_available},
    {"mark_dictation_test_passed", Async, kNoArgs, not_available},
    {"delete_dictation_model", Async, kNoArgs, not_available},
    {"dictation_level", Sync, kNoArgs, not_available},
    {"get_update_channel", Sync, kNoArgs, not_available},
    {"set_update_channel", Sync, kChannel, not_available},
    {"check_for_update", Async, kNoArgs, not_available},
    {"download_update", Async, kNoArgs, not_available},
    {"clear_pending_update", Sync, kNoArgs, not_available},
    {"install_update", Async, kNoArgs, not_available},
    {"set_window_appearance", Sync, kAppearance, not_available},
    {"set_desktop_brand", Sync, kBrand, not_available},
    {"abort_video_export", Sync, kReceipt, not_available},
    {"open_saved_video", Async, kSavedVideo, not_available},
    {"finish_video_export", Async, kReceipt, not_available},
    {"append_video_export", Sync, kAppend, not_available},
    {"begin_video_export", Async, kName, not_available},
    {"read_video_artifact", Async, kArtifact, not_available},
    {"export_knowledge_original", Async, kKnowledge, not_available},
    {"save_contract_file", Async, kNamedBytes, not_available},
    {"save_media_result", Async, kNamedBytes, not_available},
    {"save_transcript", Async, kTranscript, not_available},
    {"marketing_browser", Async, kRequest, not_available},
};

// Pairwise check at compile time; a repeated name stops the build, since find would only ever
// return the first row.
consteval bool names_are_unique() {
    for (std::size_t i = 0; i < std::size(kTable); ++i)
        for (std::size_t j = i + 1; j < std::size(kTable); ++j)
            if (kTable[i].name == kTable[j].name) return false;
    return true;
}
static_assert(names_are_unique(), "every command name appears once");

// For example, "invalid args `enabled` for command `set_autostart`: " followed by the reason.
std::string invalid(std::string_view name, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(reason);
}

// Echoes the value only for booleans and numbers, such as " `true`"; strings and containers are
// named by type alone.
std::string type_reason(Json const& value, std::string_view expected) {
    std::string shown;
    if (value.is_boolean() || value.is_number()) shown = " `" + tavrelin_core::to_json_text(value) + "`";
    return "invalid type: " + std::string(tavrelin_core::json_type_name(value)) + shown + ", expected " +
           std::string(expected);
}

// The reader's reason when `value` is not of `type`, or nothing.
std::optional<std::string> type_error(Json const& value, ArgType type) {
    switch (type) {
        case Text:
            if (!value.is_string()) return type_reason(value, "a string");
            return std::nullopt;
        case Bool:
            if (!value.is_boolean()) return type_reason(value, "a boolean");
            return std::nullopt;
        // Accepts unsigned integers and signed integers that are at least 0; -1 or 1.5 give
        // "invalid value: ..., expected a non-negative integer". A null never reaches here,
        // because check_args skips null optional keys.
        case OptionalU64:
            if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0))
                return std::nullopt;
            if (value.is_number())
                return "invalid value: " + tavrelin_core::to_json_text(value) + ", expected a non-negative integer";
            return type_reason(value, "a non-negative integer");
        case ByteArray:
            if (!value.is_array()) return type_reason(value, "an array of bytes");
            // The first bad element decides the message: 256 gives an "invalid value" reason,
            // while "a" gives a type reason. An empty array passes.
            for (auto const& element : value)
                if (!element.is_number_integer() || element.get<std::int64_t>() < 0 || element.get<std::int64_t>() > 255)
                    return element.is_number()
                               ? "invalid value: " + tavrelin_core::to_json_text(element) + ", expected a byte (0 to 255)"
                               : type_reason(element, "a byte (0 to 255)");
            return std::nullopt;
        case Object:
        case OptionalObject:
            if (!value.is_object()) return type_reason(value, "an object");
            return std::nullopt;
    }
    // Only reached for a value outside the listed enumerators, which is accepted.
    return std::nullopt;
}

// Keys of these types may be absent or null; every other type is required.
bool optional(ArgType type) { return type == OptionalU64 || type == OptionalObject; }

// A static empty object, so args_json can return a reference for a bytes payload that outlives the
// call.
Json const kEmptyObject = Json::object();

Json const& args_json(shell::Payload const& payload) {
    auto const* json = std::get_if<Json>(&payload);
    return json ? *json : kEmptyObject;
}

// Success carries its reply; failure sends its JSON error as the reply's error.
void answer(shell::ReplyHandle& reply, CommandResult result) {
    if (result) reply.answer(std::move(result->reply));
    else reply.answer(shell::Reply::error(std::move(result.error())));
}

// Checks the arguments, runs the body, and answers; no exception leaves it.
void run_entry(CommandEntry const& entry, shell::Invocation& invocation) {
    try {
        // Validation comes before the context is built, because the accessors dereference lookups
        // without checking them.
        if (auto error = check_args(entry, invocation.args)) {
            invocation.reply.answer(shell::Reply::error(*error));
            return;
        }
        // The context refers to the invocation's arguments; for Async rows, the task's shared copy
        // keeps them alive while the body runs.
        CommandContext context(entry.name, args_json(invocation.args), invocation.caller, *invocation.app);
        answer(invocation.reply, entry.body(context));
    } catch (std::exception const& error) {
        invocation.reply.answer(shell::Reply::error(std::string("internal error: ") + error.what()));
    } catch (...) {
        // Anything else that is thrown gets the shell's generic internal-error text.
        invocation.reply.answer(shell::Reply::error(std::string(shell::kInternalError)));
    }
}

}  // namespace

std::span<const CommandEntry> table() { return kTable; }

// Returns null for an unknown name; dispatch_command then reports false and leaves the invocation
// untouched.
CommandEntry const* find(std::string_view name) {
    for (auto const& entry : kTable)
        if (entry.name == name) return &entry;
    return nullptr;
}

std::optional<std::string> check_args(CommandEntry const& entry, shell::Payload const& payload) {
    // With no declared keys, any payload passes, including bytes and non-objects; such a body sees
    // an empty object.
    if (entry.args.empty()) return std::nullopt;  // a command without keys accepts any argument value
    if (std::holds_alternative<shell::Bytes>(payload)) {
        auto key = entry.args.front().key;
        return invalid(entry.name, key,
                       "command " + std::string(entry.name) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
    }
    // Bytes are ruled out above, so the payload is read as JSON; a non-object such as an array
    // makes every key count as missing.
    auto const& args = std::get<Json>(payload);
    for (auto const& arg : entry.args) {
        Json const* value = nullptr;
        if (args.is_object())
            if (auto found = args.find(arg.key); found != args.end()) value = &*found;
        // Absent and null are the same for optional keys. For a required key, absence gives
        // "missing required key", but an explicit null falls through to the type check, for
        // example "expected a string".
        if (!value || (value->is_null() && optional(arg.type))) {
            if (optional(arg.type)) continue;
            return invalid(entry.name, arg.key,
                           "command " + std::string(entry.name) + " missing required key " + std::string(arg.key));
        }
        if (auto reason = type_error(*value, arg.type)) return invalid(entry.name, arg.key, *reason);
    }
    return std::nullopt;
}

void dispatch_entry(CommandEntry const& entry, shell::Invocation& invocation) {
    // Sync runs here, on the caller's thread, so the reply is answered before dispatch returns.
    if (entry.mode == Mode::Sync) {
        run_entry(entry, invocation);
        return;
    }
    // The task owns the whole invocation; its arguments are read there, not here.
    auto owned = std::make_shared<shell::Invocation>(std::move(invocation));
    // Captures the entry by reference; rows of kTable have static storage, so the reference stays
    // valid while the task runs.
    owned->app->executor().spawn([&entry, owned] { run_entry(entry, *owned); });
}

bool dispatch_command(shell::Invocation& invocation) {
    auto const* entry = find(invocation.name);
    if (!entry) return false;
    dispatch_entry(*entry, invocation);
    return true;
}

CommandResult not_available(CommandContext& context) {
    // The error is a JSON string such as "start_dictation is not available in this build".
    return std::unexpected(Json(std::string(context.name()) + " is not available in this build"));
}

// The accessors below dereference find without an end check, so they may only be called for keys
// that check_args required and accepted.
std::string const& CommandContext::text(std::string_view key) const {
    return m_args.find(key)->get_ref<std::string const&>();
}
bool CommandContext::boolean(std::string_view key) const { return m_args.find(key)->get<bool>(); }
// Absent or null gives nothing; otherwise check_args has already ensured a non-negative integer.
std::optional<std::uint64_t> CommandContext::optional_u64(std::string_view key) const {
    auto found = m_args.find(key);
    if (found == m_args.end() || found->is_null()) return std::nullopt;
    return found->get<std::uint64_t>();
}
shell::Bytes CommandContext::byte_array(std::string_view key) const {
    auto const& array = *m_args.find(key);
    shell::Bytes bytes;
    bytes.reserve(array.size());
    // Values are known to be 0 to 255 from check_args, so the narrowing cast keeps each one
    // exactly.
    for (auto const& element : array) bytes.push_back(static_cast<std::uint8_t>(element.get<int>()));
    return bytes;
}
Json const& CommandContext::object(std::string_view key) const { return *m_args.find(key); }
// Null for an absent or null key; otherwise a pointer into the context's arguments.
Json const* CommandContext::optional_object(std::string_view key) const {
    auto found = m_args.find(key);
    return found == m_args.end() || found->is_null() ? nullptr : &*found;
}
// Same message format as the argument checks, with this command's name.
std::string CommandContext::invalid_arg(std::string_view key, std::string_view reason) const {
    return invalid(m_name, key, reason);
}

}  // namespace commands
