#include "shell/gtk/origin.h"

#include <glib.h>

#include "core/text/json.h"
#include "core/text/text.h"

namespace shell::gtk {

namespace {

int default_port(std::string const& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

}  // namespace

std::string origin_of(std::string_view uri_text) {
    std::string text(uri_text);
    if (text.rfind("blob:", 0) == 0) return origin_of(std::string_view(text).substr(5));
    GError* error = nullptr;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
    if (!uri) {
        g_clear_error(&error);
        return "null";
    }
    std::string origin = "null";
    char const* host = g_uri_get_host(uri);
    if (host && *host) {
        char const* scheme_text = g_uri_get_scheme(uri);
        std::string scheme = tavrelin_core::ascii_lower(scheme_text ? scheme_text : "");
        origin = scheme + "://" + tavrelin_core::ascii_lower(host);
        int port = g_uri_get_port(uri);
        if (port != -1 && port != default_port(scheme)) origin.append(":").append(std::to_string(port));
    }
    g_uri_unref(uri);
    return origin;
}

bool navigation_stays_on(std::string_view uri, std::vector<std::string> const& origins) {
    if (uri == "about:blank" || uri == "about:srcdoc") return true;
    auto origin = origin_of(uri);
    for (auto const& allowed : origins)
        if (origin == allowed) return true;
    return false;
}

AllowList user_script_allow_list(std::vector<std::string> const& origins) {
    AllowList list;
    for (auto const& origin : origins) {
        auto scheme_end = origin.find("://");
        if (scheme_end == std::string::npos) continue;
        auto port_at = origin.find(':', scheme_end + 3);
        std::string host_origin = origin;
        if (port_at != std::string::npos) {
            host_origin = origin.substr(0, port_at);
            list.widened = true;
        }
        list.patterns.push_back(host_origin + "/*");
    }
    return list;
}

std::string guard_script(std::string_view script, std::vector<std::string> const& origins) {
    tavrelin_core::Json allowed = tavrelin_core::Json::array();
    for (auto const& origin : origins) allowed.push_back(origin);
    return "if (" + tavrelin_core::to_json_text(allowed) + ".indexOf(location.origin) !== -1) {\n" +
           std::string(script) + "\n}\n";
}

}  // namespace shell::gtk
