// Installing an update on Linux: the application folder (the program and everything beside it) is
// replaced whole by the folder in a release archive, in one rename.
//
//   auto target = TRY(tavrelin_updater::install_target_of(program_path));   // before any download
//   auto receipt = TRY(tavrelin_updater::install_archive(target, bytes));
//
// A release archive (a gzip-compressed tar) holds one folder, "Pinuva/", and in it the list of what
// the release installs (kInstalledList). Only a folder that holds nothing beyond its own list is
// replaced: the user's files are never in the tree that is swapped out and later removed.
//
// The archive is extracted into a new 0700 staging folder beside the installed one, refusing
// anything that could write outside it or carry privileges: entries outside "Pinuva/", absolute
// names, "..", links leaving the tree, hard links, devices, FIFOs, sockets, set-user-ID and
// set-group-ID bits, and more entries or bytes than the limits. The program must be in it as an
// executable regular file, and the tree must hold nothing beyond its list. The staging folder is
// flushed to disk and swapped with the installed folder in one rename; the replaced tree is removed
// at the next start (remove_replaced_trees), entry by listed entry. On any failure the installed
// folder is untouched and no staging folder is left.
// Blocking: call from a worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tavrelin_updater {

// The one folder of a release archive.
inline constexpr std::string_view kArchiveFolder = "Pinuva";
// The list of what a release installed, in the application folder: one path a line, relative to
// the folder, "/" between components; the list does not name itself. Folders holding a listed path
// count as listed.
inline constexpr std::string_view kInstalledList = ".tavrelin-installed";
// The most a list may name, and its largest size.
inline constexpr std::size_t kMaxListedPaths = 100'000;
inline constexpr std::uint64_t kMaxInstalledListSize = 16ull << 20;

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

// The installation folder of the program at `program_path` (its folder), when this user may
// replace it (check_replaceable) and it holds only what a release installed there
// (check_only_installed). Every check an installation makes of the folder; run it before
// downloading.
[[nodiscard]] tavrelin_core::Result<InstallTarget> install_target_of(std::filesystem::path const& program_path);

// Checks that `root` is a folder this user owns and may replace: owned by the user, and writable
// together with the folder holding it. Anything else is a system-managed installation and is
// refused with a message that says so.
[[nodiscard]] tavrelin_core::Result<void> check_replaceable(std::filesystem::path const& root);

// Checks that `root` holds nothing beyond its list of installed files (read and walked without
// following links); else a message naming the folder and one entry that is not ours.
[[nodiscard]] tavrelin_core::Result<void> check_only_installed(std::filesystem::path const& root);

// Extracts `archive` into the existing empty folder `destination` under the rules above.
[[nodiscard]] tavrelin_core::Result<void> extract_archive(std::span<const std::uint8_t> archive,
                                                          std::filesystem::path const& destination,
                                                          ExtractLimits const& limits = {});

[[nodiscard]] tavrelin_core::Result<InstallReceipt> install_archive(InstallTarget const& target,
                                                                    std::span<const std::uint8_t> archive,
                                                                    ExtractLimits const& limits = {});

// Puts the replaced tree back in place of the new one (after a failed restart).
[[nodiscard]] tavrelin_core::Result<void> roll_back(InstallReceipt const& receipt);

struct RemovedTrees {
    std::size_t removed = 0;
    // One line for each leftover kept because it holds something its list does not name.
    std::vector<std::string> kept;
};

// Removes what earlier updates left beside `root`: replaced trees and abandoned staging folders
// ("{name}.tavrelin-old-*" and "{name}.tavrelin-update-*" folders owned by this user). Only what a
// leftover's own list names is removed (an empty leftover goes too); a leftover holding anything
// else keeps that and stays. Best effort.
RemovedTrees remove_replaced_trees(std::filesystem::path const& root);

}  // namespace tavrelin_updater
