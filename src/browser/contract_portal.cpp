/*
 * Checks a contract portal description sent by the page and opens a window limited to the origins
 * it allows. read_entry turns the JSON record into a ContractPortalEntry.
 * validate_contract_portal_entry then parses the start URL and each allowed origin through
 * managed_web_origin into a CheckedEntry. open_contract_portal prepares the portal's web store,
 * then on the main thread either brings an open portal window forward or creates one whose
 * navigation and download callbacks test URLs against the checked origin set.
 */
#include "src/browser/contract_portal.h"

#include <arpa/inet.h>

#include <array>
#include <limits>

#include "core/fs/state_dir.h"
#include "core/text/text.h"
#include "src/browser/web_store.h"

namespace contract_portal {

namespace {

using tavrelin_core::fail;
using tavrelin_core::net::HostKind;
using tavrelin_core::net::Url;

// read_entry reads the first four keys through required readers and allowed_origins through
// optional_texts, so an entry may leave the origin list out.
constexpr std::string_view kEntryKeys[] = {"schema_version", "kind", "url", "auth_mode", "allowed_origins"};
constexpr tavrelin_core::RecordForm kEntryForm{"struct ContractPortalEntry", kEntryKeys, 4,
                                               tavrelin_core::RecordForm::Arrays::Refused};

// Both the start URL and each allowed origin are trimmed with trim_unicode before parsing, so
// surrounding whitespace does not make them invalid.
std::string_view trimmed(std::string const& text) { return tavrelin_core::trim_unicode(text); }

bool in_ipv4_private_ranges(std::string const& dotted) {
    in_addr address{};
    if (::inet_pton(AF_INET, dotted.c_str(), &address) != 1) return false;
    std::uint32_t const a = ntohl(address.s_addr);
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

// ::1 is fifteen zero bytes followed by 1. The mask 0xFE accepts a first byte of fc or fd, and
// link-local needs a first byte of fe with the second byte's top two bits equal to 10.
bool in_ipv6_private_ranges(std::string const& text) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
    std::array<unsigned char, 16> loopback{};
    loopback[15] = 1;
    if (bytes == loopback) return true;
    if ((bytes[0] & 0xFE) == 0xFC) return true;                       // fc00::/7
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;             // fe80::/10
}

}  // namespace

Result<ContractPortalEntry> read_entry(Json const& value) {
    auto record = TRY(tavrelin_core::Record::read(value, kEntryForm));
    ContractPortalEntry entry;
    // The page is told which field is out of range.
    auto version = record.unsigned_integer("schema_version", std::numeric_limits<std::uint16_t>::max(), "u16");
    // Whatever the reader's reason, the answer names u16, so a version of 70000 and a version
    // given as a string get the same text.
    if (!version) return fail("invalid value for `schema_version`, expected u16");
    entry.schema_version = static_cast<std::uint16_t>(*version);
    entry.kind = TRY(record.text("kind"));
    entry.url = TRY(record.text("url"));
    entry.auth_mode = TRY(record.text("auth_mode"));
    entry.allowed_origins = TRY(record.optional_texts("allowed_origins"));
    return entry;
}

bool private_http_host(Url const& url) {
    // A host-less URL is never private. A domain counts only when it is exactly localhost, and an
    // opaque host never counts.
    if (!url.host) return false;
    switch (url.host_kind) {
        case HostKind::Domain: return *url.host == "localhost";  // the reader lower-cased it
        case HostKind::Ipv4: return in_ipv4_private_ranges(*url.host);
        case HostKind::Ipv6: return in_ipv6_private_ranges(url.host_name());
        case HostKind::Opaque: return false;
    }
    // Reached only for a HostKind value outside the four cases.
    return false;
}

Result<std::string> managed_web_origin(Url const& url, bool bare_origin) {
    if ((url.scheme != "https" && url.scheme != "http") || !url.host || url.host->empty())
        return fail("Contract portal URL must use http:// or https://");
    if (url.has_credentials()) return fail("Contract portal URL must not contain credentials");
    if (url.scheme == "http" && !private_http_host(url))
        return fail("Plain HTTP contract portals must use a private or loopback IP address");
    if (bare_origin && (url.path != "/" || url.query || url.fragment))
        return fail("Contract portal allowed origins must not contain paths or queries");
    return tavrelin_core::net::web_origin(url);
}

Result<CheckedEntry> validate_contract_portal_entry(ContractPortalEntry const& entry) {
    // A wrong value in any one of the three fields gives the same generic error.
    if (entry.schema_version != 1 || entry.kind != "web" || entry.auth_mode != "external")
        return fail("Unsupported contract portal policy");
    auto start = tavrelin_core::net::parse_url(trimmed(entry.url));
    if (!start) return fail("Invalid contract portal URL");
    // Checked before the record is built: leaving a braced initialiser early would skip the
    // destruction of the members already made.
    auto origin = TRY(managed_web_origin(*start, false));
    // The start URL's own origin is always a member of the set, so the portal may always navigate
    // within it.
    CheckedEntry checked{*start, std::move(origin), {}};
    checked.origins.insert(checked.origin);
    // The count is checked before any item is parsed, so 17 entries fail even when all are valid.
    // Duplicates count toward the limit, although the set keeps each origin once.
    if (entry.allowed_origins.size() > kMaxAllowedOrigins)
        return fail("Contract portal policy has too many allowed origins");
    // The first item that does not parse, or that is not a bare http(s) origin, ends validation
    // with its error.
    for (auto const& text : entry.allowed_origins) {
        auto origin = tavrelin_core::net::parse_url(trimmed(text));
        if (!origin) return fail("Invalid contract portal allowed origin");
        checked.origins.insert(TRY(managed_web_origin(*origin, true)));
    }
    return checked;
}

bool contract_navigation_allowed(std::string_view text, std::set<std::string> const& origins) {
    // The set holds only http and https origins (managed_web_origin's); a blob URL gives the origin
    // inside it, and every other URL an origin the set cannot hold.
    return origins.contains(tavrelin_core::net::web_origin(text));
}

bool contract_download_allowed(std::string_view url, std::set<std::string> const& origins) {
    return contract_navigation_allowed(url, origins);
}

std::filesystem::path portal_data_folder() { return tavrelin_core::state_dir_for(tavrelin_core::kProfile) / "contract-portal"; }

commands::CommandResult open_contract_portal(commands::CommandContext& context) {
    auto entry = read_entry(context.object("entry"));
    // A record the reader refused is answered through invalid_arg naming `entry`. The validator's
    // messages go to the page unchanged.
    if (!entry) return commands::error_answer(context.invalid_arg("entry", entry.error()));
    auto checked = validate_contract_portal_entry(*entry);
    if (!checked) return commands::error_answer(checked.error());
    std::string const origin = checked->origin;
    auto& app = context.app();
    // The portal's store, made ready off the main thread: private, and holding nothing that leads
    // outside, before a window opens on it.
    auto const folder = portal_data_folder();
    // The store is prepared even when a portal window is already open. Its result is only
    // consulted when a new window must be made, so a failed preparation does not block bringing an
    // open window forward.
    auto const prepared = web_store::prepare(folder, 1);

    // The lambda captures locals by reference. call_on_main hands back the lambda's result in
    // `opened`, which this body uses before returning.
    auto opened = app.call_on_main<Result<void>>(
        [&app, &checked, &folder, &prepared]() -> Result<void> {
            if (auto* window = app.window(kLabel)) {
                // An open portal is brought forward as it is: its page and origins stay.
                (void)window->show();
                (void)window->unminimize();
                (void)window->set_focus();
                return {};
            }
            // Only a new window needs the store, and the preparation's reason becomes the failure.
            if (!prepared) return fail(prepared.error());
            shell::WindowSettings settings;
            settings.label = std::string(kLabel);
            settings.content.url = checked->start.href();
            settings.title = std::string(kTitle);
            settings.width = kWidth;
            settings.height = kHeight;
            settings.min_width = kMinWidth;
            settings.min_height = kMinHeight;
            // Each callback holds its own copy of the origin set, so the window's policy does not
            // refer to this call's locals.
            settings.outside = shell::OutsidePage{
                .data_dir = folder.string(),
                .on_navigation = [origins = checked->origins](std::string const& url) {
                    return contract_navigation_allowed(url, origins);
                },
                .on_download = [origins = checked->origins](std::string const& url) {
                    return contract_download_allowed(url, origins);
                },
            };
            TRY(app.create_window(settings));
            // The page follows the window: it is told when the user closes it.
            if (auto* window = app.window(kLabel))
                window->on_close_requested([&app] {
                    app.emit(kClosedEvent, Json::object());
                    return false;
                });
            return {};
        },
        tavrelin_core::fail(std::string("the application is closing")));
    // Every failure from the main-thread call, whether from the store, window creation or the
    // fallback, is wrapped in one message with its reason in parentheses.
    if (!opened) return commands::error_answer("Could not open contract portal (" + opened.error() + ")");
    // The answer reports the checked start origin, even when an already open window was only
    // brought forward with its earlier page.
    return Json{{"opened", true}, {"origin", origin}};
}

}  // namespace contract_portal
