// The process-wide update channel selection, loaded once on its first use from any thread and then
// fixed until the process ends (a failed load too); the two channel commands (update_channel.h)
// work on it. The load reads a file and a change writes and flushes one: both commands run on the
// blocking pool, one at a time in the order they came, so the main thread never waits on them or on
// the selection's lock.
//
//   auto const& slot = update_selection::update_selection();
//   if (!slot) return fail(slot.error());
//   auto endpoint = TRY(update_selection::with_selection(*slot, [](auto& s) { return s.endpoint(...); }));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/guarded.h"
#include "core/base/once.h"
#include "core/base/result.h"
#include "src/updates/update_channel.h"

namespace update_selection {

using tavrelin_core::Result;

// The edition's base manifest URL, fixed when the program is built.
extern std::string_view const UPDATE_MANIFEST_URL;
// Every installation of this build is a test installation.
inline constexpr bool kTestInstallation = true;

using SharedSelection = std::shared_ptr<tavrelin_core::Guarded<update_channel::Selection>>;
// A loaded selection behind its mutex, or the text its load failed with.
using Slot = Result<SharedSelection>;

// The selection loaded once: concurrent first users wait for the one load and all see its result.
class Once : public tavrelin_core::Once<Slot> {
public:
    explicit Once(std::function<Result<update_channel::Selection>()> load);
};

// The process-wide selection: the state folder's file with the test switch on.
[[nodiscard]] Slot const& update_selection();

// Runs fn(Selection&) under the selection's lock; the slot's load error, or the poisoned-lock text.
template <class Fn>
auto with_selection(Slot const& slot, Fn&& fn) -> Result<std::remove_cvref_t<decltype(*fn(std::declval<update_channel::Selection&>()))>> {
    if (!slot) return tavrelin_core::fail(slot.error());
    return (**slot).with_lock_checked(std::forward<Fn>(fn));
}

// The two commands' work on a given slot.
[[nodiscard]] Result<update_channel::Settings> get_settings(Slot const& slot);
[[nodiscard]] Result<update_channel::Settings> set_channel(Slot const& slot, update_channel::Channel channel);

}  // namespace update_selection
