#include "src/service/bundled_workflows.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "bundled_workflow_release.h"
#include "core/fs/atomic_file.h"
#include "core/fs/file_io.h"
#include "core/fs/folder_listing.h"
#include "core/fs/os_error.h"
#include "core/fs/path_parts.h"
#include "core/text/text.h"
#include "src/service/sidecar_process.h"
#include "src/service/yaml_documents.h"

namespace bundled_workflows {
namespace {

namespace fs = std::filesystem;
using tavrelin_core::fail;
using tavrelin_core::Json;
using tavrelin_core::os_error_text;
using tavrelin_core::OsErrorFormat;
using tavrelin_core::read_whole;
using tavrelin_core::ReadOptions;
using tavrelin_core::Result;

constexpr std::string_view kMissingSidecarDirectory = "Missing desktop sidecar directory";
constexpr std::string_view kPackageMissing = "Bundled workflow package is missing; reinstall the desktop update";
constexpr std::string_view kChecksumFailed = "Bundled workflow checksum failed; reinstall the desktop update";
constexpr std::string_view kNotActivated = "Workflow installation did not activate the bundled version";
constexpr std::string_view kInstallFailed =
    "Bundled workflow installation failed. Check the network and restart the local service; saved tasks are retained.";
constexpr std::string_view kUnreadableMetadata = "Cannot read workflow update metadata";
constexpr std::string_view kLinkedDirectory = "Linked workflow directories cannot be checked for updates";
constexpr std::string_view kMissingWorkflowDirectory = "Missing workflow directory";
constexpr std::string_view kBadPatchFile = "Cannot check workflow configuration before updating";
constexpr std::string_view kRelativeWorkspace = "Local video workspace must be absolute";
constexpr std::string_view kUnknownState = "Unknown workflow state; update installation deferred";
constexpr std::string_view kLocalVideoId = "tavrelin-local-video";
constexpr std::string_view kRunPrefix = "run_local_";

using tavrelin_core::find_member;

constexpr std::string_view kReleaseKeys[] = {"package", "version", "file", "sha256"};
constexpr tavrelin_core::RecordForm kReleaseForm{"struct Release", kReleaseKeys, 4,
                                                 tavrelin_core::RecordForm::Arrays::Refused};

bool is_text(Json const* value, std::string_view expected) {
    return value && value->is_string() && value->get_ref<std::string const&>() == expected;
}

std::string forward_slashes(std::string text) {
    for (auto& c : text)
        if (c == '\\') c = '/';
    return text;
}

struct Places {
    fs::path packages;
    fs::path copy;
    fs::path record;
    fs::path profile;
};

Places places(fs::path const& state_dir, Release const& release) {
    auto packages = state_dir / "workflow-packages";
    return Places{
        .packages = packages,
        .copy = packages / (release.sha256 + ".tgz"),
        .record = packages / "installed.json",
        .profile = state_dir / "harness" / "profiles" / "tavrelin",
    };
}

// The careful read of a file the state folder holds: no link followed, no waiting on a FIFO, a
// regular file with one link of at most `max_bytes`.
std::expected<std::string, tavrelin_core::ReadError> read_state_file(fs::path const& path, std::uint64_t max_bytes) {
    return read_whole(path, {.links = ReadOptions::Links::Refuse,
                             .waiting = ReadOptions::Waiting::NonBlocking,
                             .regular_only = true,
                             .single_link = true,
                             .max_bytes = max_bytes});
}

// The system's text for a plain failure; a refused link, special file or oversized file says so.
std::string read_failure_text(fs::path const& path, tavrelin_core::ReadError const& error, std::uint64_t max_bytes) {
    if (!tavrelin_core::is_refusal(error)) return os_error_text(error.error_number, OsErrorFormat::Plain);
    return tavrelin_core::read_error_text(tavrelin_core::path_text(path), error, max_bytes);
}

// One whole JSON value from a file, read as read_json says, links treated as `links` says: a file
// of the state folder (links refused) must also have one link.
Result<Json> read_json_file(fs::path const& path, ReadOptions::Links links) {
    auto text = read_whole(path, {.links = links,
                                  .waiting = ReadOptions::Waiting::NonBlocking,
                                  .regular_only = true,
                                  .single_link = links == ReadOptions::Links::Refuse,
                                  .max_bytes = kJsonByteLimit});
    if (!text) return fail(read_failure_text(path, text.error(), kJsonByteLimit));
    auto value = tavrelin_core::parse_json(*text, tavrelin_core::Duplicates::Keep);
    if (!value) return fail(std::string(kUnreadableMetadata));
    return std::move(*value);
}

// Record, copy and profile all show this release. The copy must hold the delivered archive's
// bytes, already checked against the digest; it is read no further than the archive's size.
bool current(Places const& at, Release const& release, std::string const& archive) {
    auto record = read_json(at.record);
    if (!record || !is_text(find_member(*record, "sha256"), release.sha256)) return false;
    auto copy = read_state_file(at.copy, archive.size());
    if (!copy || *copy != archive) return false;
    return installed(at.profile, release, at.copy);
}

// --- YAML of the plugin patch file ---

bool all_of(std::string_view text, bool (*accept)(char)) {
    if (text.empty()) return false;
    for (char c : text)
        if (!accept(c)) return false;
    return true;
}
bool is_octal(char c) { return c >= '0' && c <= '7'; }
using tavrelin_core::is_ascii_digit;

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view text) {
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    auto exponent = text.find_first_of("eE");
    auto mantissa = text.substr(0, exponent);
    if (exponent != std::string_view::npos) {
        auto power = text.substr(exponent + 1);
        if (!power.empty() && (power[0] == '-' || power[0] == '+')) power.remove_prefix(1);
        if (!all_of(power, is_ascii_digit)) return false;
    }
    auto dot = mantissa.find('.');
    if (dot == std::string_view::npos) return all_of(mantissa, is_ascii_digit);
    auto whole = mantissa.substr(0, dot);
    auto fraction = mantissa.substr(dot + 1);
    if (whole.empty()) return all_of(fraction, is_ascii_digit);
    return all_of(whole, is_ascii_digit) && (fraction.empty() || all_of(fraction, is_ascii_digit));
}

// A plain scalar that the YAML core schema reads as null, a bool, an int or a float, not as text.
bool core_non_text(std::string_view value) {
    for (std::string_view word : {"", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
                                  ".nan", ".NaN", ".NAN"})
        if (value == word) return true;
    auto unsigned_part = value;
    if (!unsigned_part.empty() && (unsigned_part[0] == '-' || unsigned_part[0] == '+')) unsigned_part.remove_prefix(1);
    for (std::string_view word : {".inf", ".Inf", ".INF"})
        if (unsigned_part == word) return true;
    if (value.starts_with("0o") && all_of(value.substr(2), is_octal)) return true;
    if (value.starts_with("0x") && all_of(value.substr(2), tavrelin_core::is_hex_digit)) return true;
    return is_core_float(value);  // also covers [-+]?[0-9]+
}

// The scalar's text, or nothing when it is not a text. Tags are disregarded: a quoted scalar is
// text, any other counts as the plain scalar it is, read by the core schema. (yaml-cpp keeps no
// quoting for a tagged scalar, so a tagged quoted number counts as a number.)
std::optional<std::string> yaml_text(YAML::Node const& node) {
    if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
    if (node.Tag() == "!") return node.Scalar();
    if (core_non_text(node.Scalar())) return std::nullopt;
    return node.Scalar();
}

// The member `key` of a mapping through a const node, so the lookup never inserts it.
YAML::Node const lookup(YAML::Node const& mapping, std::string_view key) {
    if (!mapping.IsDefined() || !mapping.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    return mapping[std::string(key)];
}

// The workspaces named by the patch file, in order.
Result<std::vector<fs::path>> configured_workspaces(std::string const& text) {
    yaml_documents::FirstDocument documents;
    try {
        documents = yaml_documents::first_document(text);
    } catch (YAML::Exception const&) {
        return fail(std::string(kBadPatchFile));
    }
    if (documents.count != 1) return fail(std::string(kBadPatchFile));
    std::vector<fs::path> workspaces;
    YAML::Node const document = documents.node;
    if (!document.IsSequence()) return workspaces;
    try {
        for (std::size_t i = 0; i < document.size(); ++i) {
            YAML::Node const entry = document[i];
            if (!entry.IsMap()) continue;
            auto id = yaml_text(lookup(entry, "id"));
            if (!id || *id != kLocalVideoId) continue;
            auto workspace = yaml_text(lookup(lookup(entry, "config"), "workspace"));
            if (!workspace || workspace->empty()) continue;
            if (!workspace->starts_with('/')) return fail(std::string(kRelativeWorkspace));
            workspaces.emplace_back(*workspace);
        }
    } catch (YAML::Exception const&) {
        return fail(std::string(kBadPatchFile));
    }
    return workspaces;
}

Result<void> check_manifest(fs::path const& manifest) {
    // A run's manifest may be a link, as its workspace and versions folders may; it is still read
    // only when it is a regular file within the bound, and never waited on.
    auto value = TRY(read_json_file(manifest, ReadOptions::Links::Follow));
    auto const* status = find_member(value, "status");
    if (!status || !status->is_string()) return fail(std::string(kUnknownState));
    auto const& text = status->get_ref<std::string const&>();
    if (text == "queued" || text == "paused" || text == "running") return fail(std::string(kBusy));
    if (text == "failed" || text == "completed" || text == "cancelled" || text == "waiting_approval") return {};
    return fail(std::string(kUnknownState));
}

Result<void> check_workspace(fs::path const& workspace) {
    for (auto const& project : TRY(directories(workspace)))
        for (auto const& version : TRY(directories(project / "versions")))
            for (auto const& run : TRY(directories(version)))
                if (tavrelin_core::path_text(run.filename()).starts_with(kRunPrefix))
                    TRY(check_manifest(run / "manifest.json"));
    return {};
}

}  // namespace

std::string_view release_manifest() { return kBundledWorkflowRelease; }

Result<Release> read_release(std::string_view manifest) {
    auto value = TRY(tavrelin_core::parse_json(manifest, tavrelin_core::Duplicates::Refuse));
    auto record = TRY(tavrelin_core::Record::read(value, kReleaseForm));
    Release release;
    release.package = TRY(record.text("package"));
    release.version = TRY(record.text("version"));
    release.file = TRY(record.text("file"));
    release.sha256 = TRY(record.text("sha256"));
    return release;
}

// GLib's digest: the package is checked at every start, and OpenSSL's first digest sets up its
// algorithm tables, about 2 MiB of the process's memory, for an archive of a few kilobytes.
std::string sha256_hex(std::string_view bytes) {
    auto* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    if (!checksum) return {};
    auto const* data = reinterpret_cast<guchar const*>(bytes.data());
    // In pieces, as the length GLib takes is signed.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece)
        g_checksum_update(checksum, data + at, static_cast<gssize>(std::min(kPiece, bytes.size() - at)));
    std::string hex = g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    return hex;
}

Result<void> synchronize(fs::path const& executable, fs::path const& state_dir) {
    return synchronize(executable, state_dir, child_process::startup_environment());
}

Result<void> synchronize(fs::path const& executable, fs::path const& state_dir,
                         child_process::Environment const& parent) {
    return sync_with(executable, state_dir, plugin_manager_installer(executable, state_dir, parent));
}

Result<void> sync_with(fs::path const& executable, fs::path const& state_dir, Installer const& installer) {
    return sync_with(release_manifest(), executable, state_dir, installer);
}

Result<void> sync_with(std::string_view manifest, fs::path const& executable, fs::path const& state_dir,
                       Installer const& installer) {
    auto release = TRY(read_release(manifest));
    auto folder = tavrelin_core::split_parent(executable);
    if (!folder) return fail(std::string(kMissingSidecarDirectory));
    auto archive = read_whole(folder->folder / "workflows" / release.file);
    if (!archive) return fail(std::string(kPackageMissing));
    // Checked before anything of the state directory is read or touched.
    if (sha256_hex(*archive) != release.sha256) return fail(std::string(kChecksumFailed));

    auto const at = places(state_dir, release);
    if (current(at, release, *archive)) return {};

    // A busy run defers the installation to the next launch; the service starts as it is.
    if (auto idle = require_idle(state_dir); !idle) {
        if (idle.error() == kBusy) return {};
        return fail(idle.error());
    }
    std::error_code error;
    fs::create_directories(at.packages, error);
    if (error) return fail(os_error_text(error.value(), OsErrorFormat::Plain));
    TRY(atomic_bytes(at.copy, *archive));
    TRY(installer(at.copy));
    if (!installed(at.profile, release, at.copy)) return fail(std::string(kNotActivated));
    // Written last, after the activation is confirmed, so any earlier failure repeats the install.
    Json record{{"package", release.package}, {"sha256", release.sha256}, {"version", release.version}};
    return atomic_bytes(at.record, tavrelin_core::to_json_text(record));
}

std::vector<std::string> install_arguments(fs::path const& copy) {
    return {"plugin", "--profile", "tavrelin", "add", "--ignore-scripts", "--workspace-root", "--save-exact",
            copy.native()};
}

child_process::Environment install_environment(child_process::Environment const& parent, fs::path const& executable,
                                               fs::path const& state_dir) {
    child_process::Environment command = parent;
    sidecar_process::configure_bundled_media_tools(command, parent, executable);
    sidecar_process::configure_direct_network(command);
    command.set("TAVRELIN_STATE_DIR", state_dir.native());
    command.set("FWH_HOME", (state_dir / "harness").native());
    command.set("TAVRELIN_PROFILE_CHECK", "1");
    process_group::mark_child(command);
    return command;
}

Installer plugin_manager_installer(fs::path const& executable, fs::path const& state_dir,
                                   child_process::Environment const& parent) {
    return [executable, environment = install_environment(parent, executable, state_dir)](
               fs::path const& copy) -> Result<void> {
        // Standard streams on the null device: nothing it prints is read, so it cannot stall on a
        // pipe. The program's quit ends the wait (and the installer's process group).
        auto run = child_process::run_tool(executable.native(), install_arguments(copy), environment, false);
        if (!run) {
            if (run.error() == tavrelin_core::kQuitting) return fail(run.error());
            return fail("Cannot install bundled workflow: " + run.error());
        }
        if (!child_process::exited_cleanly(run->status)) return fail(std::string(kInstallFailed));
        return {};
    };
}

bool installed(fs::path const& profile, Release const& release, fs::path const& copy) {
    auto manifest = read_json(profile / "package.json");
    if (!manifest) return false;
    auto module = read_json(profile / "node_modules" / release.package / "package.json");
    if (!module) return false;
    auto const* dependencies = find_member(*manifest, "dependencies");
    auto const* dependency = dependencies ? find_member(*dependencies, release.package) : nullptr;
    if (!dependency || !dependency->is_string()) return false;
    auto expected = "file:" + tavrelin_core::path_text(copy);
    if (forward_slashes(dependency->get<std::string>()) != forward_slashes(expected)) return false;

    Json const* bundles = find_member(*manifest, "fwh");
    bundles = bundles ? find_member(*bundles, "profile") : nullptr;
    bundles = bundles ? find_member(*bundles, "bundles") : nullptr;
    if (!bundles || !bundles->is_array()) return false;
    bool listed = false;
    for (auto const& element : *bundles) listed = listed || is_text(&element, release.package);
    if (!listed) return false;
    return is_text(find_member(*module, "name"), release.package) && is_text(find_member(*module, "version"), release.version);
}

Result<Json> read_json(fs::path const& path) { return read_json_file(path, ReadOptions::Links::Refuse); }

Result<std::vector<fs::path>> directories(fs::path const& folder) {
    auto listing = tavrelin_core::FolderListing::open(AT_FDCWD, folder, ReadOptions::Links::Follow);
    if (!listing) {
        if (listing.error() == ENOENT) return std::vector<fs::path>{};
        return fail(os_error_text(listing.error(), OsErrorFormat::Plain));
    }
    std::vector<fs::path> found;
    while (auto entry = listing->next()) {
        auto type = listing->type_of(*entry);
        if (!type) return fail(os_error_text(type.error(), OsErrorFormat::Plain));
        if (*type == DT_LNK) return fail(std::string(kLinkedDirectory));
        if (*type == DT_DIR) found.push_back(folder / std::string(entry->name));
    }
    if (listing->error() != 0) return fail(os_error_text(listing->error(), OsErrorFormat::Plain));
    return found;
}

Result<void> atomic_bytes(fs::path const& path, std::string_view bytes) {
    auto split = tavrelin_core::split_parent(path);
    if (!split) return fail(std::string(kMissingWorkflowDirectory));
    tavrelin_core::ReplaceOptions options{
        .durability = tavrelin_core::Durability::Flush,
        .temporary_name = tavrelin_core::TemporaryName::Short,
        .exact_mode = true,
        .error_text = tavrelin_core::temporary_file_error_text,
    };
    // The file is written through its folder's handle, opened without following a link, so a
    // folder swapped for a link cannot send the write outside the state folder.
    auto folder = tavrelin_core::open_folder_no_follow(AT_FDCWD, split->folder.empty() ? "." : split->folder);
    if (!folder && folder.error() == ELOOP)
        return fail(tavrelin_core::read_error_text(tavrelin_core::path_text(split->folder),
                                                   {tavrelin_core::ReadError::Kind::Open, ELOOP}, 0));
    // Any other failure is met again, and worded, by the replace itself.
    if (!folder) return tavrelin_core::atomic_replace(path, bytes, options);
    options.at = folder->get();
    options.folder_in_texts = split->folder;
    return tavrelin_core::atomic_replace(split->name, bytes, options);
}

Result<void> require_idle(fs::path const& state_dir) {
    std::vector<fs::path> workspaces{state_dir / "harness" / "tavrelin" / "local-video"};
    auto const patch_path = state_dir / "harness" / "profiles" / "tavrelin" / "revezo.patch.yml";
    auto patch = read_state_file(patch_path, kPatchByteLimit);
    if (patch) {
        auto configured = TRY(configured_workspaces(*patch));
        workspaces.insert(workspaces.end(), configured.begin(), configured.end());
    } else if (patch.error().kind != tavrelin_core::ReadError::Kind::Open || patch.error().error_number != ENOENT) {
        return fail(read_failure_text(patch_path, patch.error(), kPatchByteLimit));
    }
    for (auto const& workspace : workspaces) TRY(check_workspace(workspace));
    return {};
}

}  // namespace bundled_workflows
