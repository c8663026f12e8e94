#include "src/browser/sync_scripts.h"

namespace sync_scripts {

// No script is built into the program yet: every platform key has none.
std::optional<std::string_view> script_for(std::string_view) { return std::nullopt; }

}  // namespace sync_scripts
