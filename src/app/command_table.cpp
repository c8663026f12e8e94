// The command table: every command of the program, one row each, in its documented order.
#include "src/app/command_table.h"

#include <array>

#include "src/app/command_registry.h"
#include "src/brand/brand_commands.h"
#include "src/bridge/shell_commands.h"
#include "src/dictation/voice_input.h"
#include "src/organizer/organizer_commands.h"
#include "src/service/community_plugins.h"
#include "src/service/config_recovery.h"
#include "src/service/sidecar_process.h"
#include "src/service/startup_diagnostics.h"
#include "src/system/keep_awake.h"
#include "src/updates/update_selection.h"

namespace commands {
namespace {

using enum ArgType;

constexpr ArgSpec kNone[] = {{"", Text}};  // placeholder storage; rows without keys use an empty span
constexpr ArgSpec kPath[] = {{"path", Text}};
constexpr ArgSpec kRoot[] = {{"root", Text}};
constexpr ArgSpec kPlanId[] = {{"planId", Text}};
constexpr ArgSpec kJournalId[] = {{"journalId", Text}};
constexpr ArgSpec kEnabled[] = {{"enabled", Bool}};
constexpr ArgSpec kLocale[] = {{"locale", Text}};
constexpr ArgSpec kEntry[] = {{"entry", Object}};
constexpr ArgSpec kUrl[] = {{"url", Text}};
constexpr ArgSpec kEvent[] = {{"event", ObjectOrArray}};
constexpr ArgSpec kPlugin[] = {{"action", Text}, {"packageName", Text}};
constexpr ArgSpec kChannel[] = {{"channel", Text}};
constexpr ArgSpec kAppearance[] = {{"dark", Bool}, {"background", Text}, {"foreground", Text}};
constexpr ArgSpec kBrand[] = {{"enterprise", Text}, {"brand", OptionalObject}};
constexpr ArgSpec kReceipt[] = {{"receipt", Text}};
constexpr ArgSpec kSavedVideo[] = {{"path", Text}, {"folder", Bool}};
constexpr ArgSpec kAppend[] = {{"receipt", Text}, {"bytes", ByteArray}};
constexpr ArgSpec kName[] = {{"name", Text}};
constexpr ArgSpec kArtifact[] = {{"path", Text}, {"identity", Text}, {"maxBytes", OptionalU64}};
constexpr ArgSpec kKnowledge[] = {{"kind", Text}, {"id", Text}, {"name", Text}, {"identity", Text}, {"open", Bool}};
constexpr ArgSpec kNamedBytes[] = {{"name", Text}, {"bytes", ByteArray}};
constexpr ArgSpec kTranscript[] = {{"name", Text}, {"text", Text}};
constexpr ArgSpec kRequest[] = {{"request", Object}};

constexpr std::span<const ArgSpec> kNoArgs = std::span(kNone).first(0);

using enum Mode;

// The slash-command catalogue, written with its keys in byte order as the reader expects.
CommandResult get_command_registry(CommandContext&) { return Json(tavrelin_core::command_registry_json()); }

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
    {"set_tray_locale", Sync, kLocale, desktop_brand::set_tray_locale},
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
    {"get_dictation_status", Async, kNoArgs, voice_input::get_dictation_status},
    {"start_dictation", Async, kNoArgs, voice_input::start_dictation},
    {"stop_dictation", Async, kNoArgs, voice_input::stop_dictation},
    {"cancel_dictation", Sync, kNoArgs, voice_input::cancel_dictation},
    {"download_dictation_model", Async, kNoArgs, voice_input::download_dictation_model},
    {"cancel_dictation_model_download", Sync, kNoArgs, voice_input::cancel_dictation_model_download},
    {"verify_dictation_model", Async, kNoArgs, voice_input::verify_dictation_model},
    {"mark_dictation_test_passed", Async, kNoArgs, voice_input::mark_dictation_test_passed},
    {"delete_dictation_model", Async, kNoArgs, voice_input::delete_dictation_model},
    {"dictation_level", Sync, kNoArgs, voice_input::dictation_level},
    {"get_update_channel", Sync, kNoArgs, update_selection::get_update_channel},
    {"set_update_channel", Sync, kChannel, update_selection::set_update_channel},
    {"check_for_update", Async, kNoArgs, not_available},
    {"download_update", Async, kNoArgs, not_available},
    {"clear_pending_update", Sync, kNoArgs, not_available},
    {"install_update", Async, kNoArgs, not_available},
    {"set_window_appearance", Sync, kAppearance, desktop_brand::set_window_appearance},
    {"set_desktop_brand", Sync, kBrand, desktop_brand::set_desktop_brand},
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

consteval bool names_are_unique() {
    for (std::size_t i = 0; i < std::size(kTable); ++i)
        for (std::size_t j = i + 1; j < std::size(kTable); ++j)
            if (kTable[i].name == kTable[j].name) return false;
    return true;
}
static_assert(names_are_unique(), "every command name appears once");

}  // namespace

std::span<const CommandEntry> table() { return kTable; }

CommandEntry const* find(std::string_view name) {
    for (auto const& entry : kTable)
        if (entry.name == name) return &entry;
    return nullptr;
}

bool dispatch_command(shell::Invocation& invocation) {
    auto const* entry = find(invocation.name);
    if (!entry) return false;
    dispatch_entry(*entry, invocation);
    return true;
}

}  // namespace commands
