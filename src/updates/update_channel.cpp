/*
 * Keeps the stored release-channel choice and turns it into a manifest endpoint. parse_preference
 * decodes the file's text through a strict record form, and save writes it back by atomic
 * replacement. Selection::load joins the file with whether this is a test installation, rewriting
 * the file for testers. endpoint_for derives the active channel's manifest URL from the base URL.
 * The two commands reach the process-wide selection only through update_selection.
 */
#include "src/updates/update_channel.h"

#include <cerrno>

#include "core/fs/atomic_file.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/net/curl_url.h"
#include "src/updates/update_selection.h"

namespace update_channel {
namespace {

using tavrelin_core::fail;
using tavrelin_core::Json;

// The file holds about thirty bytes; anything much larger is not ours.
constexpr std::uint64_t kMaxFileBytes = 64 * 1024;

std::string os_text(int error_number) { return tavrelin_core::os_error_text(error_number); }

// In the order of Channel's values.
constexpr std::string_view kChannels[] = {"stable", "beta"};
// The file's two keys, and no other.
constexpr std::string_view kPreferenceKeys[] = {"channel", "tester"};
// Both listed keys must be present, and arrays or any other key are refused, so a file with a
// third key fails to load rather than being partly read.
constexpr tavrelin_core::RecordForm kPreferenceForm{.name = "struct Preference",
                                                    .keys = kPreferenceKeys,
                                                    .required = 2,
                                                    .arrays = tavrelin_core::RecordForm::Arrays::Refused,
                                                    .unknown = tavrelin_core::RecordForm::Unknown::Refused};

// The texts of a failed replace, by step.
std::string save_error_text(tavrelin_core::ReplaceFailure const& failure) {
    // The reason is the OS text of the failed step's error number; the switch groups the steps
    // into four messages.
    auto const reason = os_text(failure.error_number);
    switch (failure.step) {
        case tavrelin_core::ReplaceStep::CreateTemporary:
        case tavrelin_core::ReplaceStep::SetMode: return "Cannot prepare update settings: " + reason;
        case tavrelin_core::ReplaceStep::Write: return "Cannot write update settings: " + reason;
        case tavrelin_core::ReplaceStep::Flush:
        case tavrelin_core::ReplaceStep::Close: return "Cannot flush update settings: " + reason;
        case tavrelin_core::ReplaceStep::BeforeRename:
        case tavrelin_core::ReplaceStep::Rename: return "Cannot save update settings: " + reason;
    }
    // Reached only for a step value outside the listed enumerators; it gives the generic save
    // text.
    return "Cannot save update settings: " + reason;
}

}  // namespace

// Indexes kChannels by the enum's underlying value (Stable 0 gives "stable", Beta 1 gives "beta"),
// so both lists must keep the same order.
std::string_view channel_name(Channel channel) { return kChannels[static_cast<std::size_t>(channel)]; }

Result<Channel> parse_channel(Json const& value) {
    // read_variant gives the index of the matching name, which maps back to Channel by the same
    // order.
    return static_cast<Channel>(TRY(tavrelin_core::read_variant(value, kChannels, "enum Channel")));
}

std::string to_json_text(Preference const& preference) {
    // Built by hand so the keys keep a fixed order with no spaces; {Beta, true} gives
    // {"channel":"beta","tester":true}.
    return std::string("{\"channel\":\"") + std::string(channel_name(preference.channel)) +
           "\",\"tester\":" + (preference.tester ? "true" : "false") + "}";
}

Result<Preference> parse_preference(std::string_view text) {
    // Duplicate keys are refused while parsing, so a repeated "channel" fails before the record
    // check.
    auto document = TRY(tavrelin_core::parse_json(text, tavrelin_core::Duplicates::Refuse));
    auto record = TRY(tavrelin_core::Record::read(document, kPreferenceForm));
    Preference preference;
    preference.channel = TRY(parse_channel(record.required("channel")));
    preference.tester = TRY(record.boolean("tester"));
    return preference;
}

Json to_json(Settings const& settings) {
    return Json{{"channel", channel_name(settings.channel)},
                {"active_channel", channel_name(settings.active_channel)},
                {"can_switch", settings.can_switch}};
}

Result<void> save(std::filesystem::path const& path, Preference const& preference) {
    auto const folder = path.parent_path();
    // A bare file name has an empty parent path, so "update-channel.json" alone is refused rather
    // than written into the working folder.
    if (folder.empty() || !path.has_filename()) return fail("Missing update settings directory");
    std::error_code created;
    // An already existing folder leaves the error code clear, so only a real creation failure
    // stops the save.
    std::filesystem::create_directories(folder, created);
    if (created) return fail("Cannot create update settings: " + os_text(created.value()));
    tavrelin_core::ReplaceOptions options;
    options.durability = tavrelin_core::Durability::Flush;
    options.temporary_name = tavrelin_core::TemporaryName::Short;
    options.exact_mode = true;
    options.error_text = save_error_text;
    return tavrelin_core::atomic_replace(path, to_json_text(preference), options);
}

Result<Selection> Selection::load(std::filesystem::path const& folder, bool test_installation) {
    using tavrelin_core::ReadOptions;
    auto path = folder / kFileName;
    // A link, FIFO or device in the file's place is refused, never followed or waited on, and so is
    // a file with other links (a file elsewhere).
    ReadOptions const options{.links = ReadOptions::Links::Refuse,
                              .waiting = ReadOptions::Waiting::NonBlocking,
                              .regular_only = true,
                              .single_link = true,
                              .max_bytes = kMaxFileBytes};
    auto text = tavrelin_core::read_whole(path, options);
    if (!text) {
        auto const& error = text.error();
        // Only a missing file counts as no choice yet. A normal installation gets stable without
        // writing anything; a test installation writes beta first, and load fails if that write
        // fails.
        if (error.kind == tavrelin_core::ReadError::Kind::Open && error.error_number == ENOENT) {
            if (!test_installation) return Selection(std::move(path), Channel::Stable, false);
            TRY(save(path, {Channel::Beta, true}));
            return Selection(std::move(path), Channel::Beta, true);
        }
        // Refusals by the read options (a link, a non-regular file, extra links, an oversized
        // file) get the reader's own text; other failures get the OS text.
        auto const reason = tavrelin_core::is_refusal(error)
                                ? tavrelin_core::read_error_text(std::string(kFileName), error, kMaxFileBytes)
                                : os_text(error.error_number);
        return fail("Cannot read update settings: " + reason);
    }
    auto preference = parse_preference(*text);
    if (!preference) return fail("Cannot read update settings: " + preference.error());
    // A test installation keeps its stored channel but has tester forced to true and written back
    // on every load.
    if (test_installation) {
        TRY(save(path, {preference->channel, true}));
        return Selection(std::move(path), preference->channel, true);
    }
    // A normal installation whose file names beta without tester is refused, not downgraded; a
    // file with tester true keeps the ability to switch.
    if (preference->channel == Channel::Beta && !preference->tester)
        return fail("Beta updates require a test installation");
    return Selection(std::move(path), preference->channel, preference->tester);
}

Result<std::string> endpoint_for(Channel active, std::string_view base) {
    std::string const text(base);
    auto url = tavrelin_core::net::read_curl_url(text);
    if (!url) return fail("Invalid update endpoint: " + url.error());
    // The scheme is checked on the parsed URL, but the suffix below is checked on the raw text;
    // that text ends with the path because query and fragment are refused here.
    bool const https = url->scheme == "https";
    if (!https || url->query_or_fragment || url->has_credentials())
        return fail("Update endpoint must be an HTTPS URL without credentials, query or fragment");
    constexpr std::string_view kManifestSuffix = "/latest.json";
    if (!base.ends_with(kManifestSuffix)) return fail("Invalid update manifest path");
    if (active == Channel::Stable) return text;
    return text.substr(0, text.size() - kManifestSuffix.size()) + "/beta/latest.json";
}

Result<std::string> Selection::endpoint(std::string_view base) const { return endpoint_for(m_active, base); }

Result<Settings> Selection::switch_to(Channel channel) {
    // The file is saved before m_saved changes, so a failed save leaves the selection as it was;
    // m_active is never touched, so endpoints keep using the channel chosen at load.
    if (!m_tester) return fail("This installation receives official updates only");
    TRY(save(m_path, {channel, true}));
    m_saved = channel;
    return settings();
}

commands::CommandResult get_update_channel(commands::CommandContext&) {
    auto settings = TRY(update_selection::get_settings(update_selection::update_selection()));
    return to_json(settings);
}

commands::CommandResult set_update_channel(commands::CommandContext& context) {
    // Only "stable" and "beta" are channels: any other value is refused as the argument's error.
    auto channel = parse_channel(Json(context.text("channel")));
    if (!channel) return commands::error_answer(context.invalid_arg("channel", channel.error()));
    auto settings = TRY(update_selection::set_channel(update_selection::update_selection(), *channel));
    return to_json(settings);
}

}  // namespace update_channel
