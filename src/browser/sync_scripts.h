// The scripts the program carries, each a single self-contained JavaScript expression made at
// build time from the files in src/browser/sync (joined by sync/join.py, which holds the one list
// of platforms): one synchronisation script per platform key, and the capture script.
#pragma once

#include <optional>
#include <string_view>

namespace sync_scripts {

// The script text of a platform key exactly as built into the program; none for any other key.
// A platform whose script takes days has a function expression of one parameter (the number of
// days); the others' scripts are self-invoking expressions.
[[nodiscard]] std::optional<std::string_view> script_for(std::string_view platform_key);
// Whether the program carries a script for the key.
[[nodiscard]] bool known(std::string_view platform_key);
// Whether the key's script is a function of the number of days (7 or 30); false for other keys.
[[nodiscard]] bool takes_days(std::string_view platform_key);

// The capture script: reads what the platform page shows (its visible tables, the cover images of
// their works, the title and the text) and never form values or page state. Evaluated in the
// platform view as one expression; its value is {url, title, text, tables}.
[[nodiscard]] std::string_view capture_script();

}  // namespace sync_scripts
