// The stand-in's platform analytics endpoint, POST /v1/marketing/analytics (see fwh.cpp for the
// token check). It answers each action the way the platform browser expects, and a few platform
// names script failures for tests:
//   "fwh-fail-<status>[-<code>]"  that status with {"code": "<code>"} (or {} without a code)
//   "fwh-big-<bytes>"             a 200 reply of exactly that many bytes
//   "fwh-host-<host>"             a connection whose address and one allowed domain are that host,
//                                 as written (FWH_MARKETING_HOST does the same for every platform)
//   "fwh-outside-<host>"          a connection whose address is on that host, which its one allowed
//                                 domain ("elsewhere.invalid") does not cover
// Every reply also tells what the request carried: "seen": {"body": the raw body text, "user":
// the X-Tavrelin-User header or null when it was missing}.
// "capture" and "capture-periods" are checked as a service would before it keeps them (a snapshot
// object with a list of tables; exactly two period captures) and refused with 409 and the code
// "snapshot" or "periods"; accepted ones are answered with what the screen shows of them:
// {"ok": true, "action", "platform", "captures": [{"name", "period", "text", "tables"}, ...]}.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

struct MarketingAnswer {
    int status;
    std::string body;
};

namespace {

std::string profile_for(std::string const& platform) {
    // 64 hexadecimal digits, fixed per platform, so a platform keeps its store across launches.
    std::string hex;
    for (unsigned char c : platform) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0xF];
    }
    while (hex.size() < 64) hex += "0";
    return hex.substr(0, 64);
}

// The part of a capture the screen shows; none when it is not one a service would keep.
std::optional<nlohmann::json> shown_capture(nlohmann::json const& name, nlohmann::json const& period,
                                            nlohmann::json const& snapshot) {
    using nlohmann::json;
    auto text_or_null = [](json const& value) { return value.is_null() || value.is_string(); };
    if (!text_or_null(name) || !text_or_null(period) || !snapshot.is_object()) return std::nullopt;
    auto tables = snapshot.find("tables");
    if (tables == snapshot.end() || !tables->is_array()) return std::nullopt;
    for (auto const& table : *tables)
        if (!table.is_object() || !table.contains("headers") || !table["headers"].is_array() || !table.contains("rows") ||
            !table["rows"].is_array())
            return std::nullopt;
    json shown = {{"name", name}, {"period", period}, {"text", snapshot.value("text", "")}, {"tables", *tables}};
    if (snapshot.contains("reportName")) shown["reportName"] = snapshot["reportName"];
    return shown;
}

}  // namespace

MarketingAnswer marketing_answer(std::string const& body, std::map<std::string, std::string> const& headers) {
    using nlohmann::json;
    json seen = {{"body", body}, {"user", nullptr}};
    if (auto user = headers.find("x-tavrelin-user"); user != headers.end()) seen["user"] = user->second;
    auto request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("action") || !request["action"].is_string())
        return {400, json{{"code", "bad_request"}, {"seen", seen}}.dump()};
    std::string const action = request["action"];
    std::string const platform = request.value("platform", "");
    if (platform.rfind("fwh-fail-", 0) == 0) {
        auto rest = platform.substr(9);
        auto dash = rest.find('-');
        json reply = {{"seen", seen}};
        if (dash != std::string::npos) reply["code"] = rest.substr(dash + 1);
        return {std::stoi(rest.substr(0, dash)), reply.dump()};
    }
    if (platform.rfind("fwh-big-", 0) == 0) {
        auto size = std::stoul(platform.substr(8));
        std::string text = json{{"ok", true}, {"pad", ""}}.dump();
        std::string padded = "{\"ok\":true,\"pad\":\"" + std::string(size > text.size() ? size - text.size() : 0, 'x') + "\"}";
        return {200, padded};
    }
    if (action == "native-open" || action == "native-sign-out") {
        std::string host = platform + ".invalid";
        if (auto configured = std::getenv("FWH_MARKETING_HOST"); configured && *configured) host = configured;
        std::string domain;
        if (platform.rfind("fwh-host-", 0) == 0) host = platform.substr(9);
        if (platform.rfind("fwh-outside-", 0) == 0) {
            host = platform.substr(12);
            domain = "elsewhere.invalid";
        }
        return {200, json{{"connection_id", "fwh-" + action + "-" + platform},
                          {"profile_id", profile_for(platform)},
                          {"url", "https://" + host + "/"},
                          {"domains", json::array({domain.empty() ? host : domain})},
                          {"seen", seen}}
                         .dump()};
    }
    if (action == "capture" || action == "capture-periods") {
        bool const periods = action == "capture-periods";
        json const refused = {{"code", periods ? "periods" : "snapshot"}, {"seen", seen}};
        if (!request.contains("connection_id") || !request["connection_id"].is_string()) return {409, refused.dump()};
        json captures = json::array();
        if (periods) {
            if (!request.contains("captures") || !request["captures"].is_array() || request["captures"].size() != 2)
                return {409, refused.dump()};
            for (auto const& capture : request["captures"]) {
                if (!capture.is_object() || capture.size() != 3) return {409, refused.dump()};
                auto shown = shown_capture(capture.value("name", json()), capture.value("period", json()),
                                           capture.value("snapshot", json()));
                if (!shown) return {409, refused.dump()};
                captures.push_back(*shown);
            }
        } else {
            auto shown = shown_capture(request.value("name", json()), request.value("period", json()),
                                       request.value("snapshot", json()));
            if (!shown) return {409, refused.dump()};
            captures.push_back(*shown);
        }
        return {200, json{{"ok", true}, {"action", action}, {"platform", platform}, {"captures", captures}, {"seen", seen}}
                         .dump()};
    }
    return {200, json{{"ok", true}, {"action", action}, {"seen", seen}}.dump()};
}
