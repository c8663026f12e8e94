/*
 * Finds a platform key in the built-in table `platforms` by a linear scan, then answers that
 * entry's script, whether the key is known and whether its script takes days; the capture script
 * is returned as built.
 */
#include "src/browser/sync_scripts.h"

#include <optional>
#include <string_view>

namespace sync_scripts {
namespace {

// script_<key>, capture_script_text and the table `platforms` (made by src/browser/sync/join.py).
#include "sync/sync_scripts.inc"

// The first entry whose key equals `key` exactly, or null when no entry matches.
Platform const* find(std::string_view key) {
    for (auto const& platform : platforms)
        if (platform.key == key) return &platform;
    return nullptr;
}

}  // namespace

std::optional<std::string_view> script_for(std::string_view platform_key) {
    if (auto const* platform = find(platform_key)) return platform->script;
    return std::nullopt;
}

bool known(std::string_view platform_key) { return find(platform_key) != nullptr; }

bool takes_days(std::string_view platform_key) {
    auto const* platform = find(platform_key);
    // An unknown key gives false instead of reading through a null entry.
    return platform && platform->takes_days;
}

std::string_view capture_script() { return capture_script_text; }

}  // namespace sync_scripts
