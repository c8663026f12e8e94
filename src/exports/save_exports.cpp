#include "src/exports/save_exports.h"

#include "core/text/json.h"
#include "src/exports/contract_export.h"
#include "src/exports/exports.h"
#include "src/exports/media_export.h"
#include "src/exports/transcript_export.h"

namespace save_exports {
namespace {

using commands::CommandContext;
using commands::CommandResult;
using tavrelin_core::Json;

std::unexpected<Json> error(std::string text) { return std::unexpected(Json(std::move(text))); }

bool from_main(CommandContext const& context) { return context.caller().label == shell::kMainLabel; }

shell::SaveDialogOptions panel(std::string const& name, std::string const& filter, bool standalone) {
    return {.title = {}, .folder = {}, .suggested_name = name, .filters = {{filter, {filter}}}, .standalone = standalone};
}

}  // namespace

CommandResult save_media_result(CommandContext& context) {
    if (!from_main(context)) return error("Media export requires the main window.");
    auto const& name = context.text("name");
    auto content = context.byte_array("bytes");
    auto filter = media_export::validate(name, content);
    if (!filter) return error(filter.error());
    auto* dialogs = context.app().dialogs();
    constexpr char kFailed[] = "Could not save this result.";
    auto saved = exports::or_failed(
        [&]() -> tavrelin_core::Result<std::optional<std::string>> {
            auto chosen = exports::ask_save(dialogs, panel(name, *filter, false));
            if (!chosen) return tavrelin_core::fail(kFailed);
            return media_export::write_selected(*chosen, content);
        },
        kFailed);
    if (!saved) return error(saved.error());
    return *saved ? Json(**saved) : Json(nullptr);
}

CommandResult save_contract_file(CommandContext& context) {
    if (!from_main(context)) return error("Contract export requires the main window.");
    auto const& name = context.text("name");
    auto content = context.byte_array("bytes");
    auto filter = contract_export::validate(name, content.size());
    if (!filter) return error(filter.error());
    auto* dialogs = context.app().dialogs();
    constexpr char kFailed[] = "Could not save this contract file.";
    auto saved = exports::or_failed(
        [&]() -> tavrelin_core::Result<bool> {
            auto chosen = exports::ask_save(dialogs, panel(name, *filter, false));
            if (!chosen) return tavrelin_core::fail(kFailed);
            return contract_export::write_selected(*chosen, content);
        },
        kFailed);
    if (!saved) return error(saved.error());
    return Json(*saved);
}

CommandResult save_transcript(CommandContext& context) {
    if (!from_main(context)) return error("Transcript export requires the main window.");
    auto const& name = context.text("name");
    auto const& text = context.text("text");
    auto filter = transcript_export::validate(name, text.size());
    if (!filter) return error(filter.error());
    auto* dialogs = context.app().dialogs();
    constexpr char kFailed[] = "Could not save the transcript.";
    auto saved = exports::or_failed(
        [&]() -> tavrelin_core::Result<bool> {
            auto chosen = exports::ask_save(dialogs, panel(name, *filter, true));
            if (!chosen) return tavrelin_core::fail(kFailed);
            return transcript_export::write_selected(*chosen, text);
        },
        kFailed);
    if (!saved) return error(saved.error());
    return Json(*saved);
}

}  // namespace save_exports
