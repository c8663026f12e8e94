// The command table: every command of the program, one row each, grouped by feature.
#include "src/app/command_table.h"

#include <array>
#include <string>
#include <vector>

#include "src/app/command_registry.h"
#include "src/brand/brand_commands.h"
#include "src/brand/window_appearance.h"
#include "src/bridge/shell_commands.h"
#include "src/browser/contract_portal.h"
#include "src/browser/marketing_browser.h"
#include "src/exports/external_links.h"
#include "src/exports/local_downloads.h"
#include "src/exports/pickers.h"
#include "src/exports/save_exports.h"
#include "src/exports/video_export.h"
#include "src/dictation/dictation_commands.h"
#include "src/organizer/organizer_commands.h"
#include "src/service/community_plugins.h"
#include "src/service/config_recovery.h"
#include "src/service/sidecar_process.h"
#include "src/service/startup_diagnostics.h"
#include "src/system/autostart_commands.h"
#include "src/system/keep_awake.h"
#include "src/updates/update_commands.h"
#include "src/updates/update_channel.h"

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
constexpr ArgSpec kRequest[] = {{"request", ObjectOrArray}};

constexpr std::span<const ArgSpec> kNoArgs = std::span(kNone).first(0);

using enum Mode;
using enum BridgePath;
using enum Touches;

// Rows that wait while they hold a piece of state take turns in the order they came, as they did
// when they ran on the main thread, and wait for no lock of the main thread's: the commands that
// stop and start the local service, the keep-awake switch (its tool's start takes a moment, and
// it flushes desktop.json and its folder to disk), and the writes of video exports (a chunk's
// write, the last flush, a temporary file's removal).
// Keep-awake's reading row only looks at memory: with no switch queued or running it answers at once.
RowQueue g_service_changes;
RowQueue g_keep_awake;
RowQueue g_video_files;
// The organizer's commands read and write its journal folder (settling a pending journal first),
// and each may take seconds on a large folder: they keep the order the page sent them in.
RowQueue g_organizer;
// Preferences whose change writes a file and flushes it and its folder to disk (the brand's rows:
// the brand and the tray language): the flush follows the disk, so it never runs on the main
// thread, and a reading row queues behind a change before it. The brand's changes also hop to the
// main thread for the window, tray and menus.
RowQueue g_autostart;
RowQueue g_update_channel;
RowQueue g_brand;

constexpr CommandEntry kTable[] = {
    // Pickers, project folders and outside links.
    {"pick_folder", Blocking, kNoArgs, pickers::pick_folder},
    {"pick_material_files", Blocking, kNoArgs, pickers::pick_material_files},
    {"open_project_directory", Blocking, kPath, pickers::open_project_directory},
    {"open_external_url", Blocking, kUrl, external_links::open_external_url},

    // File organizer. Its answers list every file of a folder (2.3 MB for 10,000 files).
    {"plan_file_organization", Blocking, kRoot, organizer_commands::plan_file_organization, &g_organizer, Bytes},
    {"execute_file_organization", Blocking, kPlanId, organizer_commands::execute_file_organization, &g_organizer,
     Bytes},
    {"get_file_organizer_history", Blocking, kNoArgs, organizer_commands::get_file_organizer_history, &g_organizer,
     Bytes},
    {"undo_file_organization", Blocking, kJournalId, organizer_commands::undo_file_organization, &g_organizer, Bytes},

    // Launch at login and keep-awake.
    {"get_autostart", Blocking, kNoArgs, autostart_commands::get_autostart, &g_autostart},
    {"set_autostart", Blocking, kEnabled, autostart_commands::set_autostart, &g_autostart},
    {"get_keep_awake", Blocking, kNoArgs, keep_awake::get_keep_awake, &g_keep_awake, Message, MemoryOnly},
    {"set_keep_awake", Blocking, kEnabled, keep_awake::set_keep_awake, &g_keep_awake},

    // Window, tray and brand.
    {"start_window_drag", Sync, kNoArgs, shell_commands::start_window_drag},
    {"get_native_computer_permission_status", Sync, kNoArgs, shell_commands::get_native_computer_permission_status},
    {"request_native_computer_accessibility", Sync, kNoArgs, shell_commands::request_native_computer_accessibility},
    {"set_tray_locale", Blocking, kLocale, brand_commands::set_tray_locale, &g_brand},
    {"set_window_appearance", Sync, kAppearance, window_appearance::set_window_appearance},
    {"set_desktop_brand", Blocking, kBrand, brand_commands::set_desktop_brand, &g_brand},

    // Local agent service: slash commands, start-up diagnostics, restarts and plugins.
    {"get_command_registry", Sync, kNoArgs, command_registry::get_command_registry},
    {"get_startup_diagnostics", Blocking, kNoArgs, startup_diagnostics::get_startup_diagnostics},
    {"record_startup_event", Sync, kEvent, startup_diagnostics::record_startup_event},
    {"repair_startup_configuration", Blocking, kNoArgs, config_recovery::repair_startup_configuration,
     &g_service_changes},
    {"restart_sidecar", Blocking, kNoArgs, sidecar_process::restart_sidecar, &g_service_changes},
    {"manage_community_plugin", Blocking, kPlugin, community_plugins::manage_community_plugin, &g_service_changes},

    // Contract portal and marketing browser.
    {"open_contract_portal", Blocking, kEntry, contract_portal::open_contract_portal},
    {"marketing_browser", Blocking, kRequest, marketing_browser::marketing_browser, nullptr, Message, Anything,
     marketing_browser::prompt},

    // Dictation.
    {"get_dictation_status", Blocking, kNoArgs, dictation_commands::get_dictation_status},
    {"start_dictation", Blocking, kNoArgs, dictation_commands::start_dictation},
    {"stop_dictation", Blocking, kNoArgs, dictation_commands::stop_dictation},
    {"cancel_dictation", Sync, kNoArgs, dictation_commands::cancel_dictation},
    {"download_dictation_model", Blocking, kNoArgs, dictation_commands::download_dictation_model},
    {"cancel_dictation_model_download", Sync, kNoArgs, dictation_commands::cancel_dictation_model_download},
    {"verify_dictation_model", Blocking, kNoArgs, dictation_commands::verify_dictation_model},
    {"mark_dictation_test_passed", Blocking, kNoArgs, dictation_commands::mark_dictation_test_passed},
    {"delete_dictation_model", Blocking, kNoArgs, dictation_commands::delete_dictation_model},
    {"dictation_level", Sync, kNoArgs, dictation_commands::dictation_level},

    // Updates.
    {"get_update_channel", Blocking, kNoArgs, update_channel::get_update_channel, &g_update_channel},
    {"set_update_channel", Blocking, kChannel, update_channel::set_update_channel, &g_update_channel},
    {"check_for_update", Blocking, kNoArgs, update_commands::check_for_update},
    {"download_update", Blocking, kNoArgs, update_commands::download_update},
    {"clear_pending_update", Sync, kNoArgs, update_commands::clear_pending_update},
    {"install_update", Blocking, kNoArgs, update_commands::install_update},

    // Exports: streaming video, local-service downloads and save-panel exports.
    {"begin_video_export", Blocking, kName, video_export::begin_video_export},
    {"append_video_export", Blocking, kAppend, video_export::append_video_export, &g_video_files},
    {"finish_video_export", Blocking, kReceipt, video_export::finish_video_export, &g_video_files},
    {"abort_video_export", Blocking, kReceipt, video_export::abort_video_export, &g_video_files},
    {"open_saved_video", Blocking, kSavedVideo, video_export::open_saved_video},
    {"read_video_artifact", Blocking, kArtifact, local_downloads::read_video_artifact, nullptr, Bytes},
    {"export_knowledge_original", Blocking, kKnowledge, local_downloads::export_knowledge_original},
    {"save_contract_file", Blocking, kNamedBytes, save_exports::save_contract_file},
    {"save_media_result", Blocking, kNamedBytes, save_exports::save_media_result},
    {"save_transcript", Blocking, kTranscript, save_exports::save_transcript},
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

RowQueue& service_changes() { return g_service_changes; }

std::vector<std::string> byte_path_names() {
    std::vector<std::string> names;
    for (auto const& entry : kTable)
        if (entry.bridge_path == BridgePath::Bytes) names.emplace_back(entry.name);
    return names;
}

}  // namespace commands
