#include "src/updates/update_selection.h"

#include "core/fs/state_dir.h"
#include "update_build_config.h"

namespace update_selection {

std::string_view const UPDATE_MANIFEST_URL = TAVRELIN_UPDATE_MANIFEST_URL;

Once::Once(std::function<Result<update_channel::Selection>()> load)
    : tavrelin_core::Once<Slot>([load = std::move(load)]() -> Slot {
          auto loaded = load();
          if (!loaded) return tavrelin_core::fail(std::move(loaded.error()));
          return std::make_shared<tavrelin_core::Guarded<update_channel::Selection>>(std::move(*loaded));
      }) {}

Slot const& update_selection() {
    static Once s_selection([] {
        return update_channel::Selection::load(tavrelin_core::state_dir_for(tavrelin_core::kProfile), kTestInstallation);
    });
    return s_selection.get();
}

Result<update_channel::Settings> get_settings(Slot const& slot) {
    return with_selection(slot, [](update_channel::Selection& selection) -> Result<update_channel::Settings> {
        return selection.settings();
    });
}

Result<update_channel::Settings> set_channel(Slot const& slot, update_channel::Channel channel) {
    return with_selection(slot, [channel](update_channel::Selection& selection) { return selection.switch_to(channel); });
}

commands::CommandResult get_update_channel(commands::CommandContext&) {
    auto settings = TRY(get_settings(update_selection()));
    return update_channel::to_json(settings);
}

commands::CommandResult set_update_channel(commands::CommandContext& context) {
    // Only "stable" and "beta" are channels: any other value is refused as the argument's error.
    auto channel = update_channel::parse_channel(tavrelin_core::Json(context.text("channel")));
    if (!channel) return commands::error_answer(context.invalid_arg("channel", channel.error()));
    auto settings = TRY(set_channel(update_selection(), *channel));
    return update_channel::to_json(settings);
}

}  // namespace update_selection
