/*
 * Checks a link, then hands it to the desktop opener and waits for the outcome on the calling
 * thread. The check always runs first, so a refused link never reaches the opener.
 */
#include "src/exports/external_links.h"

#include "core/net/url.h"
#include "core/process/opener.h"
#include "src/exports/exports.h"

namespace external_links {

using commands::CommandContext;
using commands::CommandResult;
using commands::error_answer;
using tavrelin_core::Json;

tavrelin_core::Result<void> validate_external_url(std::string_view url) {
    auto refused = [] { return tavrelin_core::fail(std::string(kLinkRefused)); };
    // Bytes are tested raw, before parsing, so spaces, tabs, newlines and other controls are
    // refused even where the URL parser would drop or accept them.
    for (char c : url) {
        auto const u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return refused();
    }
    auto parsed = tavrelin_core::net::parse_url(url);
    if (!parsed) return refused();
    // Links such as "ftp:" or "file:" fail here, whatever else they hold.
    if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto") return refused();
    if (parsed->has_credentials()) return refused();
    if (parsed->scheme != "mailto" && (!parsed->host || parsed->host->empty())) return refused();
    return {};
}

CommandResult open_external_url(CommandContext& context) {
    auto const& url = context.text("url");
    if (auto valid = validate_external_url(url); !valid) return error_answer(valid.error());
    auto* opener = exports::services().opener;
    // A throw from the opener becomes the launch message. An opener that answers without success
    // gives the different open message on the next check.
    auto opened = exports::or_failed(
        [&]() -> tavrelin_core::Result<bool> {
            return tavrelin_core::open_and_wait(*opener, {.target = url, .reveal = false}).has_value();
        },
        "Could not launch the default browser");
    if (!opened) return error_answer(opened.error());
    if (!*opened) return error_answer("Could not open the default browser");
    return Json(nullptr);
}

}  // namespace external_links
