/*
 * Builds the process-wide channel selection slot. A Once wraps a loader so that its result,
 * success or failure, becomes the Slot that every caller shares. get_settings and set_channel then
 * run their work on the selection under its lock through with_selection.
 */
#include "src/updates/update_selection.h"

#include "core/fs/state_dir.h"
#include "update_build_config.h"

namespace update_selection {

std::string_view const UPDATE_MANIFEST_URL = TAVRELIN_UPDATE_MANIFEST_URL;

Once::Once(std::function<Result<update_channel::Selection>()> load)
    : tavrelin_core::Once<Slot>([load = std::move(load)]() -> Slot {
          auto loaded = load();
          // A failed load is kept as the slot's error, so every later caller sees the same text.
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

}  // namespace update_selection
