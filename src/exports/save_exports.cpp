#include "src/exports/save_exports.h"

#include "core/text/json.h"
#include "core/text/text.h"
#include "src/exports/export_name.h"
#include "src/exports/export_support.h"

namespace media_export {
namespace {

// Exactly one JSON document, white space around it allowed. A byte-order mark is not JSON.
bool one_json_document(std::span<const std::uint8_t> content) {
    if (content.size() >= 3 && content[0] == 0xEF && content[1] == 0xBB && content[2] == 0xBF) return false;
    return tavrelin_core::Json::accept(content.begin(), content.end());
}

}  // namespace

tavrelin_core::Result<std::string> validate(std::string_view name, std::span<const std::uint8_t> content) {
    if (content.empty() || content.size() > kMaxBytes) return tavrelin_core::fail("Invalid media export size.");
    auto filter = export_name::media_extension(name);
    if (!filter) return tavrelin_core::fail("Invalid media filename.");
    if (*filter == "json") {
        if (content.size() > kMaxJsonBytes) return tavrelin_core::fail("Invalid media filename.");
        if (!one_json_document(content)) return tavrelin_core::fail("Invalid JSON export.");
    }
    return *filter;
}

tavrelin_core::Result<std::optional<std::string>> write_selected(shell::SavePath const& chosen,
                                                                std::span<const std::uint8_t> content) {
    if (!chosen) return std::optional<std::string>();
    auto path = exports::chosen_path(*chosen);
    if (!path || !exports::write_in_place(*path, content)) return tavrelin_core::fail("Could not save this result.");
    return std::optional<std::string>(tavrelin_core::path_text(*path));
}

}  // namespace media_export

namespace contract_export {

tavrelin_core::Result<std::string> validate(std::string_view name, std::uint64_t length) {
    if (length == 0 || length > kMaxBytes) return tavrelin_core::fail("Invalid contract export size.");
    if (!export_name::acceptable_characters(name, 1, 255)) return tavrelin_core::fail("Invalid contract filename.");
    auto extension = export_name::contract_extension(name);
    if (!extension) return tavrelin_core::fail("Unsupported contract file format.");
    return *extension;
}

tavrelin_core::Result<bool> write_selected(shell::SavePath const& chosen, std::span<const std::uint8_t> content) {
    if (!chosen) return false;
    auto path = exports::chosen_path(*chosen);
    if (!path || !exports::write_in_place(*path, content)) return tavrelin_core::fail("Could not save this contract file.");
    return true;
}

}  // namespace contract_export

namespace transcript_export {

tavrelin_core::Result<std::string> validate(std::string_view name, std::uint64_t length) {
    if (length > kMaxBytes) return tavrelin_core::fail("Transcript export exceeds 2 MiB.");
    auto extension = export_name::transcript_extension(name);
    if (!extension) return tavrelin_core::fail("Invalid transcript filename.");
    return *extension;
}

tavrelin_core::Result<bool> write_selected(shell::SavePath const& chosen, std::string_view text) {
    if (!chosen) return false;
    auto path = exports::chosen_path(*chosen);
    auto bytes = std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
    if (!path || !exports::write_in_place(*path, bytes)) return tavrelin_core::fail("Could not save the transcript.");
    return true;
}

}  // namespace transcript_export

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
