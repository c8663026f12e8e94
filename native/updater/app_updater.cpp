/*
 * Runs the updater's two network steps, each over a new HTTPS-only client. check fetches the
 * manifest, and read_manifest turns it into an offer only when its version is newer than the
 * running one. download streams the offered installer into a spool under a size limit while
 * reporting progress, then reads it back and checks its minisign signature. AppUpdater::build
 * validates the config first, so both steps can rely on an https endpoint, a parsed running
 * version and a non-empty key.
 */
#include "native/updater/app_updater.h"

#include <sys/utsname.h>

#include "core/net/curl_client.h"
#include "core/net/url.h"
#include "core/text/text.h"
#include "native/updater/http.h"
#include "native/updater/minisign.h"
#include "native/updater/spool.h"

namespace tavrelin_updater {
namespace {

using tavrelin_core::fail;
using tavrelin_core::Json;
using tavrelin_core::Result;

// Each request gets a new client. It uses the configured timeout and trust anchor and accepts only
// https, both for the first address and for each of at most kMaxRedirects redirects.
Result<std::unique_ptr<tavrelin_core::net::CurlHttpClient>> client_for(UpdaterConfig const& config) {
    return tavrelin_core::net::CurlHttpClient::create({
        .timeout = config.timeout,
        .redirects = tavrelin_core::net::RedirectPolicy::follow_https(kMaxRedirects),
        .schemes = tavrelin_core::net::Schemes::HttpsOnly,
        .trust_anchor = config.trust_anchor,
        .receive_buffer = kReceiveBuffer,
    });
}

constexpr std::string_view kManifestKeys[] = {"version", "platforms", "notes", "pub_date"};
// `platforms` is required too, but only once the offered version is newer.
constexpr tavrelin_core::RecordForm kManifestForm{"struct UpdateManifest", kManifestKeys, 1,
                                                  tavrelin_core::RecordForm::Arrays::Refused};
constexpr std::string_view kEntryKeys[] = {"url", "signature"};
constexpr tavrelin_core::RecordForm kEntryForm{"struct PlatformEntry", kEntryKeys, 2,
                                               tavrelin_core::RecordForm::Arrays::Refused};

// A reason the manifest could not be read, said as such.
std::unexpected<std::string> invalid(std::string const& reason) { return fail("Invalid update manifest: " + reason); }
// Passes a successful read through unchanged and prefixes a failed one's message with "Invalid
// update manifest: ".
template <class T>
Result<T> in_manifest(Result<T> read) {
    if (!read) return invalid(read.error());
    return read;
}

}  // namespace

std::string platform_key() {
    utsname name{};
    if (::uname(&name) != 0) return "linux-unknown";
    return std::string("linux-") + name.machine;
}

Result<std::optional<OfferedUpdate>> read_manifest(std::string_view text, SemanticVersion const& current,
                                                   std::string const& target) {
    using tavrelin_core::Record;
    auto manifest = TRY(in_manifest(tavrelin_core::parse_json(text)));
    auto const record = TRY(in_manifest(Record::read(manifest, kManifestForm)));
    auto const version_text = TRY(in_manifest(record.text("version")));
    auto version = TRY(in_manifest(parse_semantic_version(version_text)));
    // The version is compared before platforms is read, so a manifest that is not newer needs no
    // platforms. With 1.4.0 running, 1.4.0 or 1.3.9 gives nothing and 1.4.1 goes on.
    if (compare(version, current) != std::strong_ordering::greater) return std::nullopt;

    OfferedUpdate update;
    update.version = version.text();
    update.notes = TRY(in_manifest(record.optional_text("notes")));
    update.pub_date = TRY(in_manifest(record.optional_text("pub_date")));
    Json const* platforms = record.member("platforms");
    if (!platforms) return invalid(tavrelin_core::missing_field("platforms"));
    if (!platforms->is_object()) return invalid(tavrelin_core::invalid_type(*platforms, "an object"));
    Json const* entry = tavrelin_core::find_member(*platforms, target);
    // A newer version with no entry for this target is an error, not "no update", and its message
    // has no manifest prefix.
    if (!entry) return fail("The update " + update.version + " has no installer for " + target);
    auto const installer = TRY(in_manifest(Record::read(*entry, kEntryForm)));
    update.download_url = TRY(in_manifest(installer.text("url")));
    update.signature = TRY(in_manifest(installer.text("signature")));
    update.manifest = std::move(manifest);
    return update;
}

Result<AppUpdater> AppUpdater::build(UpdaterConfig config) {
    // The checks run in this order and the first failure is reported; the parsed version is stored
    // so check never parses it again.
    if (!tavrelin_core::net::has_https_scheme(config.endpoint)) return fail("Update checks require HTTPS.");
    auto current = parse_semantic_version(config.current_version);
    if (!current) return fail("The running version cannot be compared: " + current.error());
    if (config.public_key.empty()) return fail("Update signing key is not configured.");
    return AppUpdater(std::move(config), std::move(*current));
}

Result<std::optional<OfferedUpdate>> AppUpdater::check() const {
    auto client = client_for(m_config);
    if (!client) return fail("Update check failed: " + client.error());
    auto response = (*client)->get(m_config.endpoint, {{"Accept", "application/json"}, {"Accept-Encoding", "identity"}});
    if (!response) return fail("Update check failed: " + response.error());
    int const status = (*response)->status();
    if (status == 204) return std::nullopt;
    // Any status other than 200 or 204 fails: 4xx and 5xx with their status text, and anything
    // else, such as a 3xx, as an unexpected status.
    if (status != 200) {
        return fail("Update check failed: " + (status >= 400 && status < 600 ? tavrelin_core::net::http_status_error(status)
                                                                             : "unexpected HTTP status " + std::to_string(status)));
    }
    // The body is bounded by kMaxManifestSize, 1 MiB.
    auto body = read_bounded(**response, kMaxManifestSize);
    if (!body) return fail("Update check failed: " + body.error());
    return read_manifest(std::string_view(reinterpret_cast<char const*>(body->data()), body->size()), m_current,
                         m_config.target);
}

Result<std::vector<std::uint8_t>> AppUpdater::download(OfferedUpdate const& update, ChunkCallback const& on_chunk,
                                                       FinishCallback const& on_finish) const {
    // The URL comes from the manifest, so its scheme is checked here before any connection is
    // made.
    if (!tavrelin_core::net::has_https_scheme(update.download_url)) return fail("Update downloads require HTTPS.");
    std::string const too_large = "Update download exceeds the size limit of " + std::to_string(m_config.max_download) + " bytes";
    auto client = client_for(m_config);
    if (!client) return fail("Update download failed: " + client.error());
    auto response = (*client)->get(update.download_url,
                                   {{"Accept", "application/octet-stream"}, {"Accept-Encoding", "identity"}});
    if (!response) return fail("Update download failed: " + response.error());
    int const status = (*response)->status();
    if (status != 200) {
        return fail("Update download failed: " + (status >= 400 && status < 600 ? tavrelin_core::net::http_status_error(status)
                                                                                : "unexpected HTTP status " + std::to_string(status)));
    }
    auto const declared = (*response)->content_length();
    // A declared length over the limit is refused before any spool exists; without a declared
    // length, only the loop's check applies.
    if (declared && *declared > m_config.max_download) return fail(too_large);
    auto spool = Spool::create(m_config.spool_folder);
    if (!spool) return fail("Update download failed: " + spool.error());
    // Received bytes are reported in pieces of at least kProgressStep (the last may be smaller), so
    // a large installer gives hundreds of progress reports, not one per network read.
    std::uint64_t unreported = 0;
    while (true) {
        auto frame = (*response)->next_frame();
        if (!frame) return fail("Update download failed: " + frame.error());
        if (!*frame) break;
        // Written as a subtraction so it cannot overflow: every append passes this check first, so
        // spool->size() never exceeds max_download. With a limit of 100, 90 bytes spooled and a
        // 20-byte frame, 20 > 10 refuses.
        if ((*frame)->size() > m_config.max_download - spool->size()) return fail(too_large);
        if (auto written = spool->append(**frame); !written) return fail("Update download failed: " + written.error());
        unreported += (*frame)->size();
        // With 100 KiB frames the counter reaches 300 KiB on the third frame, which is reported as
        // one 300 KiB piece before the counter resets.
        if (unreported >= kProgressStep) {
            if (on_chunk) on_chunk(unreported, declared);
            unreported = 0;
        }
    }
    // The remainder below kProgressStep is reported once after the end, so the reported lengths
    // sum to the bytes received.
    if (unreported > 0 && on_chunk) on_chunk(unreported, declared);
    // This applies only when a length was declared; otherwise the body is taken at whatever size
    // it ended.
    if (declared && spool->size() != *declared) return fail("Update download failed: the answer ended early");
    // Runs before the read-back and the signature check, so it does not mean the bytes were
    // accepted.
    if (on_finish) on_finish();
    auto bytes = spool->read_all();
    if (!bytes) return fail("Update download failed: " + bytes.error());
    // Only bytes that pass this check are returned.
    if (auto verified = verify(*bytes, update.signature, m_config.public_key); !verified)
        return fail("Update signature check failed: " + verified.error());
    return std::move(*bytes);
}

}  // namespace tavrelin_updater
