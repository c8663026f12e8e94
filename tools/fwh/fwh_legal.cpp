// The stand-in's contract module: GET /v1/modules/legal/entry (see fwh.cpp for the token check)
// answers whether a contract portal is configured and its entry, as the service does:
//     {"configured": true, "entry": {"schema_version": 1, "kind": "web", "url": ...,
//                                    "auth_mode": "external", "allowed_origins": [...]}}
//     {"configured": false, "entry": null}
// The portal is the stand-in's own page, GET /legal/portal on its address (plain http on loopback,
// which the portal window allows), unless the environment names another:
//   FWH_LEGAL_PORTAL_URL        the portal's start URL; empty: no portal is configured
//   FWH_LEGAL_PORTAL_ORIGINS    further allowed origins, separated by commas
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

std::string legal_entry_body(std::uint16_t port) {
    char const* url = std::getenv("FWH_LEGAL_PORTAL_URL");
    if (url && *url == '\0') return nlohmann::json{{"configured", false}, {"entry", nullptr}}.dump();
    auto origins = nlohmann::json::array();
    if (char const* listed = std::getenv("FWH_LEGAL_PORTAL_ORIGINS")) {
        std::string_view rest = listed;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto origin = rest.substr(0, comma);
            if (!origin.empty()) origins.push_back(std::string(origin));
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        }
    }
    std::string start = "http://127.0.0.1:";
    start += std::to_string(port);
    start += "/legal/portal";
    nlohmann::json entry = {
        {"schema_version", 1},
        {"kind", "web"},
        {"url", url ? std::string(url) : start},
        {"auth_mode", "external"},
        {"allowed_origins", origins},
    };
    return nlohmann::json{{"configured", true}, {"entry", entry}}.dump();
}

std::string legal_portal_page() {
    return "<!doctype html><meta charset=\"utf-8\"><title>Contract Management</title>"
           "<h1>Contract Management</h1><p>The stand-in service's contract portal.</p>";
}
