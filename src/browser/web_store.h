// The folders of the web data stores (each platform profile's, the contract portal's, the main
// window's). The web view layer opens the files of a store by path (its cookie database among
// them), so a link or a special file put in a store would make it write outside our folders, or
// hang on a FIFO; a hard link would make it write a file elsewhere. Before a store's path is handed
// over, its folders, new or found existing, are made private (0700) through handles that never
// follow a link, and everything the store holds is checked: folders of this user's (made 0700 too)
// and regular files of this user's with one link only.
//
//     auto folder = TRY(web_store::prepare(state_dir / "marketing-webview" / profile_id, 2));
//
// Threads: reads the disk; call it where waiting on the disk is allowed (never the main thread once
// windows are up; the main window's store is prepared before its web view exists, with a bound).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/base/result.h"

namespace web_store {

// At most this many entries are looked at in one store; a store holding more is refused.
inline constexpr std::size_t kMaxEntries = 1'000'000;
// And at most this many folders deep.
inline constexpr std::size_t kMaxDepth = 64;
// A store checked before its window can come up (the main window's) is looked at with this bound
// instead: its pages are the application's own, so its store stays far below it.
inline constexpr std::size_t kWindowStoreMaxEntries = 20'000;

// Makes the store folder `folder` ready for the web view layer. Its last `own_levels` components are
// ours (tavrelin_core::open_private_folders): each is made when missing, opened without following a
// link, owner-checked and set to 0700; the folders above them are made when missing, as the user's
// own. Then every entry in the store, at any depth, must be a folder of this user's (set to 0700)
// or a regular file of this user's with one link. The error names the refused path, as the careful
// reads do ("{path} is a symbolic link and is not followed", "{path} is not a regular file", "{path}
// has more than one link and is not used", "{path} belongs to another user"). A store of more than
// `max_entries` entries is refused.
[[nodiscard]] tavrelin_core::Result<void> prepare(std::filesystem::path const& folder, std::size_t own_levels,
                                                  std::size_t max_entries = kMaxEntries);

// A store that must be there for a window to come up (the main window's): the folder `name` of the
// state folder `state`, prepared as above (the one level ours). One that is refused is not emptied
// or repaired: it is moved aside, still in the state folder, as "{name}.refused-XXXXXX" (never over
// anything), and a new store is made in its place.
struct SetAside {
    // The store to hand over; empty when none could be made (the window then keeps no web data).
    std::filesystem::path folder;
    // Empty when the store found was used; else one line: why it was refused and what was done.
    std::string notice;
};
[[nodiscard]] SetAside prepare_or_set_aside(std::filesystem::path const& state, std::string const& name,
                                            std::size_t max_entries);

}  // namespace web_store
