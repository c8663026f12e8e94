// The release channel updates come from: the stored choice in "update-channel.json", the selection
// fixed at its first load, and the manifest endpoint of the channel in force.
//
//   auto selection = TRY(update_channel::Selection::load(state_dir, /*test_installation=*/true));
//   auto endpoint = TRY(selection.endpoint(update_channel::kManifestUrl));
//
// Threads: plain values; the process-wide selection (update_selection.h) guards its own, and the two
// channel commands work on it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/text/json.h"
#include "src/bridge/commands.h"

namespace update_channel {

using tavrelin_core::Result;

enum class Channel { Stable, Beta };

// "stable" or "beta".
[[nodiscard]] std::string_view channel_name(Channel channel);
// The channel a page or a file names; the reader's reason otherwise.
[[nodiscard]] Result<Channel> parse_channel(tavrelin_core::Json const& value);

inline constexpr std::string_view kFileName = "update-channel.json";

// The file's content: exactly the keys `channel` and `tester`, in that order.
struct Preference {
    Channel channel = Channel::Stable;
    bool tester = false;
    friend bool operator==(Preference const&, Preference const&) = default;
};

// The compact text of the file: {"channel":"beta","tester":true}.
[[nodiscard]] std::string to_json_text(Preference const& preference);
// Reads the file's text; a third key, a repeated or missing key or a wrong value gives the reader's
// reason.
[[nodiscard]] Result<Preference> parse_preference(std::string_view text);

// The answer of both channel commands.
struct Settings {
    Channel channel = Channel::Stable;
    Channel active_channel = Channel::Stable;
    bool can_switch = false;
    friend bool operator==(Settings const&, Settings const&) = default;
};
[[nodiscard]] tavrelin_core::Json to_json(Settings const& settings);

// Writes the file in one step: the folder (and its missing ancestors) is created, the text goes to an
// owner-only ".tmpXXXXXX" file beside it, is flushed to disk and renamed over `path`. On failure the
// old file stays as it was and no temporary file remains.
[[nodiscard]] Result<void> save(std::filesystem::path const& path, Preference const& preference);

class Selection {
public:
    // Reads `folder`/update-channel.json. A test installation becomes a tester: a missing file is
    // written as beta, and a readable one is written back with `tester` true. A damaged file is never
    // repaired.
    [[nodiscard]] static Result<Selection> load(std::filesystem::path const& folder, bool test_installation);

    // The manifest endpoint of the active channel for the base manifest URL `base`.
    [[nodiscard]] Result<std::string> endpoint(std::string_view base) const;

    [[nodiscard]] Settings settings() const { return {m_saved, m_active, m_tester}; }
    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }
    [[nodiscard]] Channel saved() const { return m_saved; }
    [[nodiscard]] Channel active() const { return m_active; }
    [[nodiscard]] bool tester() const { return m_tester; }

    // Saves `channel` (a tester's choice) and takes it as the saved channel; the active channel stays.
    // The selection is unchanged when saving fails.
    [[nodiscard]] Result<Settings> switch_to(Channel channel);

private:
    Selection(std::filesystem::path path, Channel saved, bool tester)
        : m_path(std::move(path)), m_saved(saved), m_tester(tester), m_active(saved) {}

    std::filesystem::path m_path;
    Channel m_saved;
    bool m_tester;
    Channel m_active;
};

// The manifest endpoint for `active` from the base manifest URL `base`.
[[nodiscard]] Result<std::string> endpoint_for(Channel active, std::string_view base);

// Commands on the process-wide selection: get_update_channel (no keys) and set_update_channel
// (`channel`: "stable" or "beta"); both answer the Settings.
[[nodiscard]] commands::CommandResult get_update_channel(commands::CommandContext& context);
[[nodiscard]] commands::CommandResult set_update_channel(commands::CommandContext& context);

}  // namespace update_channel
