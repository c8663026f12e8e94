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
using commands::error_answer;
using tavrelin_core::Json;
using tavrelin_core::Result;
using Bytes = std::span<const std::uint8_t>;


Json answer(bool saved) { return Json(saved); }
Json answer(std::optional<std::string> const& saved) { return saved ? Json(*saved) : Json(nullptr); }

// What sets one save command apart: its texts, its panel, and how its content is read, checked
// and written. `Saved` is what the write answers (the page gets it as JSON).
template <class Content, class Saved>
struct SaveCommand {
    char const* failed;    // the panel could not be shown, or the write failed
    bool standalone;       // the panel has no parent window
    Content (*read)(CommandContext const&);
    Result<std::string> (*validate)(std::string_view name, Content content);
    Result<Saved> (*write)(shell::SavePath const& chosen, Content content);
};

constexpr SaveCommand<Bytes, std::optional<std::string>> kMedia{
    "Could not save this result.", false,
    [](CommandContext const& context) { return context.byte_array("bytes"); },
    media_export::validate, media_export::write_selected};

constexpr SaveCommand<Bytes, bool> kContract{
    "Could not save this contract file.", false,
    [](CommandContext const& context) { return context.byte_array("bytes"); },
    [](std::string_view name, Bytes content) { return contract_export::validate(name, content.size()); },
    contract_export::write_selected};

constexpr SaveCommand<std::string_view, bool> kTranscript{
    "Could not save the transcript.", true,
    [](CommandContext const& context) { return std::string_view(context.text("text")); },
    [](std::string_view name, std::string_view text) { return transcript_export::validate(name, text.size()); },
    transcript_export::write_selected};

// `validate` is checked before any panel; the panel and the write are one piece
// of work, whose failure (or exception) is the command's `failed` text.
template <class Content, class Saved>
CommandResult save_with_panel(CommandContext& context, SaveCommand<Content, Saved> const& command) {
    auto const& name = context.text("name");
    auto content = command.read(context);
    auto filter = command.validate(name, content);
    if (!filter) return error_answer(filter.error());
    auto* dialogs = context.app().dialogs();
    auto saved = exports::or_failed(
        [&]() -> Result<Saved> {
            shell::SaveDialogOptions panel{.title = {},
                                           .folder = {},
                                           .suggested_name = name,
                                           .filters = {{*filter, {*filter}}},
                                           .standalone = command.standalone};
            auto chosen = exports::ask_save(dialogs, std::move(panel));
            if (!chosen) return tavrelin_core::fail(command.failed);
            return command.write(*chosen, content);
        },
        command.failed);
    if (!saved) return error_answer(saved.error());
    return answer(*saved);
}

}  // namespace

CommandResult save_media_result(CommandContext& context) { return save_with_panel(context, kMedia); }
CommandResult save_contract_file(CommandContext& context) { return save_with_panel(context, kContract); }
CommandResult save_transcript(CommandContext& context) { return save_with_panel(context, kTranscript); }

}  // namespace save_exports
