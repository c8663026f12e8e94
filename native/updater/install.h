// Installing an update on Linux: the application folder (the program and everything beside it) is
// replaced whole by the folder in a release archive, in one rename.
//
//   auto receipt = TRY(tavrelin_updater::install_archive({.root = "/home/u/Pinuva", .program = "Pinuva"}, bytes));
//
// The archive (a gzip-compressed tar) is extracted into a new 0700 staging folder beside the
// installed one, refusing anything that could write outside it or carry privileges: absolute
// names, "..", links leaving the tree, hard links, devices, FIFOs, sockets, set-user-ID and
// set-group-ID bits, and more entries or bytes than the limits. The program must be in it as an
// executable regular file. The staging folder is flushed to disk and swapped with the installed
// folder in one rename; the replaced tree is removed at the next start (remove_replaced_trees).
// On any failure the installed folder is untouched and no staging folder is left.
// Blocking: call from a worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/base/result.h"

namespace tavrelin_updater {

struct InstallTarget {
    std::filesystem::path root;  // the installed application folder, absolute
    std::string program;         // the program's name inside it
};

struct ExtractLimits {
    std::uint64_t max_entries = 100'000;
    std::uint64_t max_bytes = 4ull << 30;  // the sum of the regular files' sizes
};

struct InstallReceipt {
    std::filesystem::path root;
    std::filesystem::path replaced;  // where the previous tree now is, until the next start
};

// The installation folder of the program at `program_path` (its folder), when it is one this user
// may replace: owned by the user, and writable together with the folder holding it. Anything else
// is a system-managed installation and is refused with a message that says so.
[[nodiscard]] tavrelin_core::Result<InstallTarget> install_target_of(std::filesystem::path const& program_path);

// Checks that `target.root` is a folder this user owns and may replace (see install_target_of).
[[nodiscard]] tavrelin_core::Result<void> check_replaceable(std::filesystem::path const& root);

// Extracts `archive` into the existing empty folder `destination` under the rules above.
[[nodiscard]] tavrelin_core::Result<void> extract_archive(std::span<const std::uint8_t> archive,
                                                          std::filesystem::path const& destination,
                                                          ExtractLimits const& limits = {});

[[nodiscard]] tavrelin_core::Result<InstallReceipt> install_archive(InstallTarget const& target,
                                                                    std::span<const std::uint8_t> archive,
                                                                    ExtractLimits const& limits = {});

// Puts the replaced tree back in place of the new one (after a failed restart).
[[nodiscard]] tavrelin_core::Result<void> roll_back(InstallReceipt const& receipt);

// Removes what earlier updates left beside `root`: replaced trees and abandoned staging folders
// ("{name}.tavrelin-old-*" and "{name}.tavrelin-update-*" folders owned by this user). Best effort; answers how many
// were removed.
std::size_t remove_replaced_trees(std::filesystem::path const& root);

}  // namespace tavrelin_updater
