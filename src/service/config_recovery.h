// Recovery of the local service's damaged configuration documents.
//
// A document counts as damaged only when two independent signs agree: a line of the service log's
// tail names the document's marker together with "Error"/"error", and the document itself no longer
// parses as what it should be. A repair moves the confirmed documents, unchanged, out of the
// service home into a new private backup folder there; nothing is deleted or rewritten.
//
// Links are never followed: the home must be a real folder, no component below it may be a link,
// and the moves go through directory handles opened without following links, so a folder swapped
// for a link between the check and the move cannot redirect a move outside the home.
// Threads: a repair waits on the disk and the service: a blocking-pool task, service-changes queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "src/bridge/commands.h"

namespace sidecar_process {
struct ServerProcess;
}

namespace config_recovery {

using tavrelin_core::Result;

// Both the log tail read and the largest document handled.
inline constexpr std::uint64_t kByteLimit = 8388608;
// The largest YAML document parsed. Real settings and credentials files are a few kilobytes; the
// YAML parser's time and memory grow steeply with nesting (megabytes of "[" take tens of seconds and
// gigabytes), so a larger YAML document is never parsed and is never confirmed as damaged.
inline constexpr std::uint64_t kYamlByteLimit = 1048576;

struct KnownDocument {
    std::string_view path;    // relative to the service home
    std::string_view marker;  // the name the service's error lines give it
};

// In the order every list of documents keeps.
inline constexpr KnownDocument kDocuments[] = {
    {"settings.yaml", "settings-file"},
    {".credentials.yaml", "credentials-local"},
    {"tavrelin/product-state.json", "tavrelin-product-state"},
};

inline constexpr std::string_view kHomeNotDirectory = "Configuration home must be a regular directory";
inline constexpr std::string_view kLinked = "Linked configuration paths cannot be repaired";
inline constexpr std::string_view kNotRegular = "Configuration is not a supported regular document";
inline constexpr std::string_view kNothingConfirmed = "No malformed startup configuration was confirmed";
inline constexpr std::string_view kNeedsExitedService = "Configuration repair requires an exited local service";
inline constexpr std::string_view kBackupPrefix = "config-recovery-";

// The service home: the folder "harness" of this edition's state directory.
[[nodiscard]] std::filesystem::path service_home();

// The most bytes of the document at `relative` that are read and parsed: kByteLimit for a ".json"
// name, kYamlByteLimit for the others.
[[nodiscard]] std::uint64_t parse_limit(std::string_view relative);

// Whether `content` is sound for the document at `relative`: a ".json" name must hold one JSON
// object; any other name one YAML document that is a mapping or empty. YAML of more than
// kYamlByteLimit bytes is not parsed and counts as sound, so it is never confirmed as damaged.
[[nodiscard]] bool document_is_sound(std::string_view relative, std::string_view content);

// The document's full path when it is safe to move: the home a real folder, no link on the way, and
// the document a regular file of at most kByteLimit bytes. Otherwise the reason.
[[nodiscard]] Result<std::filesystem::path> regular_document(std::filesystem::path const& home,
                                                             std::string_view relative);

// The confirmed damaged documents, relative paths in kDocuments order. Never fails: whatever cannot
// be read counts as not confirmed.
[[nodiscard]] std::vector<std::string> repairable_documents(std::filesystem::path const& home,
                                                            std::filesystem::path const& log_path);

// renameat(2) as the repair calls it: 0, or the error number. Tests replace it to make a move fail.
using Renamer = std::function<int(int from_dir, char const* from, int to_dir, char const* to)>;
[[nodiscard]] int system_rename(int from_dir, char const* from, int to_dir, char const* to);

// Confirms the damage again and moves the documents into a new 0700 backup folder in the home; a
// failed move rolls back the moves made. The backup folder's path as text, or the failure's message.
[[nodiscard]] Result<std::string> repair(std::filesystem::path const& home, std::filesystem::path const& log_path,
                                         Renamer const& rename = system_rename);

// Moves the listed documents (already confirmed) into a new 0700 backup folder in the home, as
// repair does after its confirmation; kNothingConfirmed for an empty list. Parses nothing.
[[nodiscard]] Result<std::string> move_aside(std::filesystem::path const& home, std::vector<std::string> const& documents,
                                             Renamer const& rename = system_rename);

// The command's work on the held service: requires an exited, cleanly stopped service, repairs
// `home`, and notes a failed repair in the service log (never creating it). The documents are
// confirmed with no lock held; the moves happen under the process slot's lock, only while it still
// holds that exited, stopped service.
[[nodiscard]] Result<std::string> repair_server_configuration(sidecar_process::ServerProcess& server, std::filesystem::path const& home,
                                                              Renamer const& rename = system_rename);

// Command: moves the confirmed damaged documents aside; answers the backup folder's path.
commands::CommandResult repair_startup_configuration(commands::CommandContext& context);

}  // namespace config_recovery
