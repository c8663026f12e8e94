// The folders of the web data stores that outside pages get (each platform profile's, the contract
// portal's). The web view layer opens the files of a store by path (its cookie database among
// them), so a link or a special file put in a store would make it write outside our folders, or
// hang on a FIFO; a hard link would make it write a file elsewhere. Before a store's path is handed
// over, its folders, new or found existing, are made private (0700) through handles that never
// follow a link, and everything the store holds is checked: folders of this user's (made 0700 too)
// and regular files of this user's with one link only.
//
//     auto folder = TRY(web_store::prepare(state_dir / "marketing-webview" / profile_id, 2));
//
// Threads: reads the disk; call it where waiting on the disk is allowed (never the main thread).
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/base/result.h"

namespace web_store {

// At most this many entries are looked at in one store; a store holding more is refused.
inline constexpr std::size_t kMaxEntries = 1'000'000;
// And at most this many folders deep.
inline constexpr std::size_t kMaxDepth = 64;

// Makes the store folder `folder` ready for the web view layer. Its last `own_levels` components are
// ours (tavrelin_core::open_private_folders): each is made when missing, opened without following a
// link, owner-checked and set to 0700; the folders above them are made when missing, as the user's
// own. Then every entry in the store, at any depth, must be a folder of this user's (set to 0700)
// or a regular file of this user's with one link. The error names the refused path, as the careful
// reads do ("{path} is a symbolic link and is not followed", "{path} is not a regular file", "{path}
// has more than one link and is not used", "{path} belongs to another user").
[[nodiscard]] tavrelin_core::Result<void> prepare(std::filesystem::path const& folder, std::size_t own_levels);

}  // namespace web_store
