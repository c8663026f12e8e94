/*
 * Decides whether a navigation keeps a view on the application's origins, and builds URL patterns
 * for user scripts limited to those origins. Patterns cannot carry a port, so
 * user_script_allow_list drops it and sets `widened`; the caller then wraps the script with
 * guard_script, which checks location.origin exactly in the page.
 */
#include "shell/gtk/origin.h"

#include "core/net/url.h"
#include "core/text/json.h"

namespace shell::gtk {

bool navigation_stays_on(std::string_view uri, std::vector<std::string> const& origins, std::string_view app_scheme) {
    if (uri == "about:blank" || uri == "about:srcdoc") return true;
    auto origin = tavrelin_core::net::web_origin(uri, app_scheme);
    for (auto const& allowed : origins)
        if (origin == allowed) return true;
    return false;
}

AllowList user_script_allow_list(std::vector<std::string> const& origins) {
    AllowList list;
    for (auto const& origin : origins) {
        auto url = tavrelin_core::net::parse_url(origin);
        // An origin that fails to parse or has no host adds no pattern.
        if (!url || !url->host) continue;
        if (url->port) list.widened = true;
        list.patterns.push_back(url->scheme + "://" + *url->host + "/*");
    }
    return list;
}

std::string guard_script(std::string_view script, std::vector<std::string> const& origins) {
    tavrelin_core::Json allowed = tavrelin_core::Json::array();
    for (auto const& origin : origins) allowed.push_back(origin);
    // The origins go in as JSON text, so any quotes in them are escaped.
    return "if (" + tavrelin_core::to_json_text(allowed) + ".indexOf(location.origin) !== -1) {\n" +
           std::string(script) + "\n}\n";
}

}  // namespace shell::gtk
